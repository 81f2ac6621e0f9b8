// Work queue with its worker threads "wk_th-<n>".
#include "zubo_base/work_queue.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_list.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"

namespace {

constexpr int32_t kIdle = 1;
constexpr int32_t kRunning = 2;
constexpr uint16_t kZbStack = 2560;
constexpr int32_t kZbPriority = 3;
constexpr int kZbWorkers = 2;
// destroy polls each worker's left flag at this interval, in milliseconds, until the thread has
// left its loop.
constexpr uint32_t kStopPollMs = 1;

// A wake-up that is either posted or not: posting it twice wakes once.
class WakeSignal {
 public:
  // The flag is set under the mutex before notifying, so a wait() that has not started yet still
  // sees the post; several posts before one wait collapse into a single wake-up.
  void post() {
    {
      std::lock_guard lock(mutex_);
      posted_ = true;
    }
    cv_.notify_one();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate absorbs spurious wake-ups; clearing posted_ afterwards makes the next wait()
    // block until the next post().
    cv_.wait(lock, [this] { return posted_; });
    posted_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool posted_ = false;
};

struct WorkItem {
  UniListHead node;
  WorkFunc func;
  void* arg;
};

}  // namespace

// One thread's control block: run stays 1 while the loop should go on, left turns true as the
// thread's last act, and state tells work_queue_add whether this worker may be handed a job.
struct Worker {
  std::atomic<int> run{0};
  ThrdHandle thread = nullptr;
  WakeSignal wake;
  int32_t state = kIdle;  // guarded by the queue mutex
  WorkQueue* owner = nullptr;
  std::atomic<bool> left{false};
  char name[24] = {};
};

// The workers array lives until destroy, because each thread keeps a pointer to its own element.
struct WorkQueue {
  UniListHead list;
  MutexHandle mutex = nullptr;  // guards the list and the workers' states
  Worker* workers = nullptr;
  int count = 0;
};

namespace {

// Guards only g_zb_queue; the queue's own mutex guards the list and the workers' states.
std::mutex g_zb_mutex;
WorkQueue* g_zb_queue = nullptr;

void set_state(Worker* w, int32_t state) {
  MutexGuard lock(w->owner->mutex);
  w->state = state;
}

// The loop pulls at most one job per wake-up; the loop condition is checked only after a job, or
// an empty look at the list, has finished.
void __work_queue_thrd(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  WorkQueue* q = w->owner;
  set_state(w, kIdle);
  w->run.store(1);
  while (w->run.load() == 1) {
    w->wake.wait();
    WorkItem* item = nullptr;
    {
      MutexGuard lock(q->mutex);
      if (!uni_list_empty(&q->list)) {
        // The cast relies on node being WorkItem's first member, so the address of the list's
        // first node is the item's address.
        item = reinterpret_cast<WorkItem*>(q->list.next);
        uni_list_del(&item->node);
        w->state = kRunning;
      } else {
        w->state = kIdle;
      }
    }
    if (item == nullptr) continue;
    // work_queue_add skips a worker marked kRunning, so jobs queued while this one runs are found
    // only through this self-post; when the list turns out empty, the worker marks itself idle and
    // blocks.
    w->wake.post();  // look at the list again right after this job
    item->func(item->arg);
    Free(item);
    set_state(w, kIdle);
  }
  w->left.store(true);
}

// Ends the first started workers and frees the queue.
void destroy(WorkQueue* q, int started) {
  // A worker woken here may still take and run one queued job before it sees run at 0; the loop
  // waits for left before deleting the thread handle.
  for (int i = 0; i < started; ++i) {
    Worker& w = q->workers[i];
    w.run.store(0);
    w.wake.post();
    while (!w.left.load()) uni_system_sleep(kStopPollMs);
    DeleteThrdHandle(w.thread);
  }
  // With started at 0, this frees whatever create had allocated; the workers array is made before
  // the mutex, so both may be present or absent here.
  delete[] q->workers;
  if (q->mutex != nullptr) ReleaseMutex(q->mutex);
  delete q;
}

}  // namespace

int work_queue_create(WorkQueue** out, uint16_t stack_size, int32_t priority, int workers) {
  if (out == nullptr || workers <= 0) return UNI_INVALID_PARM;
  auto* q = new (std::nothrow) WorkQueue;
  if (q == nullptr) return UNI_MALLOC_FAILED;
  uni_list_init(&q->list);
  // Workers start with state kIdle, so a job added before a thread has run set_state can already
  // be assigned to it.
  q->workers = new (std::nothrow) Worker[workers];
  if (q->workers == nullptr) {
    destroy(q, 0);
    return UNI_MALLOC_FAILED;
  }
  q->count = workers;
  int rc = CreateMutexAndInit(&q->mutex);
  if (rc != UNI_OK) {
    destroy(q, 0);
    return rc;
  }
  for (int i = 0; i < workers; ++i) {
    Worker& w = q->workers[i];
    w.owner = q;
    snprintf(w.name, sizeof(w.name), "%s-%d", "wk_th", i);
    const ThrdParam param{stack_size, priority, w.name};
    // On a failed start, destroy(q, i) stops only the i threads already running; *out is written
    // only on full success.
    rc = CreateAndStart(&w.thread, nullptr, nullptr, __work_queue_thrd, &w, &param);
    if (rc != UNI_OK) {
      destroy(q, i);
      return rc;
    }
  }
  *out = q;
  return UNI_OK;
}

int work_queue_add(WorkQueue* queue, WorkFunc func, void* arg) {
  if (queue == nullptr || func == nullptr) return UNI_INVALID_PARM;
  // The item is released with Free by the worker after func returns; a job never picked up is not
  // freed by destroy.
  auto* item = static_cast<WorkItem*>(Malloc(sizeof(WorkItem)));
  if (item == nullptr) return UNI_MALLOC_FAILED;
  *item = WorkItem{{}, func, arg};
  // The first idle worker, if any, is marked busy and woken; with none idle, the job waits in the
  // list until a busy worker's self-post.
  MutexGuard lock(queue->mutex);
  uni_list_add_tail(&item->node, &queue->list);
  for (int i = 0; i < queue->count; ++i) {
    Worker& w = queue->workers[i];
    if (w.state == kIdle) {
      w.state = kRunning;  // woken: the next job goes to another idle worker
      w.wake.post();
      break;
    }
  }
  return UNI_OK;
}

int zb_work_queue_init() {
  // Repeated calls leave the first queue in place; a failed create leaves g_zb_queue null, so a
  // later call can try again.
  std::lock_guard lock(g_zb_mutex);
  if (g_zb_queue != nullptr) {
    PR_DEBUG("zb work queue is alreayd inited");
    return UNI_OK;
  }
  PR_DEBUG("init work queue. stack size:%d pro:%d num:%d", kZbStack, kZbPriority, kZbWorkers);
  const int rc = work_queue_create(&g_zb_queue, kZbStack, kZbPriority, kZbWorkers);
  if (rc != UNI_OK) {
    PR_ERR("zb work queue create fails. ret:%d", rc);
    return rc;
  }
  PR_DEBUG("zb work queue create success");
  return UNI_OK;
}

int zb_work_queue_add(WorkFunc func, void* arg) {
  WorkQueue* queue = nullptr;
  {
    std::lock_guard lock(g_zb_mutex);
    queue = g_zb_queue;
  }
  // The global lock is dropped before adding; nothing in this file destroys g_zb_queue once it is
  // set.
  if (queue == nullptr) {
    PR_ERR("zb work queue is NOT inited");
    return UNI_COM_ERROR;
  }
  const int rc = work_queue_add(queue, func, arg);
  if (rc != UNI_OK) {
    PR_ERR("zb work queue add fails. ret:%d", rc);
  } else {
    PR_DEBUG("zb work queue add success");
  }
  return rc;
}
