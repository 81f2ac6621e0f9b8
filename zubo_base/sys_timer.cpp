// System timers: the timer queue and the "sys_timer" thread that fires it.
#include "zubo_base/sys_timer.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/uni_time.h"

// One timer. node must stay the first member: the list stores &node, and find_locked, last_locked
// and ReleaseTimerQue cast or free that pointer as the whole node.
struct SysTimerNode {
  UniListHead node;
  uint64_t expiry_ms;  // on the extended clock of uni_get_system_time
  // Added to the current time by arm; 0 makes a started timer due at every pass.
  uint32_t interval_ms;
  // Set by a start, cleared by a stop and by a one-shot firing; only active timers are due.
  bool active;
  bool cyclic;
  SysTimerCallback callback;
  SysTimerId id;
  void* arg;
  // Compared with the pass in is_due, so a timer whose new expiry is already reached (interval 0,
  // a slow callback) fires at most once per DispatchTimerQue call.
  uint64_t fired_pass;  // the last pass that fired it
};

struct TimerQueue {
  UniListHead list;  // in the order of addition
  // Kept equal to the node count by add_locked and DeleteTimerFromQue; ids run from 1 to 65535, so
  // it fits 16 bits.
  uint16_t count;
  MutexHandle mutex;
  // Incremented under the mutex at the start of each DispatchTimerQue call; its value tags
  // fired_pass.
  uint64_t passes;
  SysTimerId firing;  // the timer whose callback runs now, 0 none
  // The thread that set firing; WaitTimerCallbackInQue returns at once on it, because waiting
  // inside its own callback would never end.
  std::thread::id dispatcher;
};

namespace {

// Sleep between passes, so a timer fires at the first pass at or after its expiry, up to this step
// plus a pass's length late.
constexpr uint32_t kPassMs = 10;
constexpr uint32_t kReleasePollMs = 10;
constexpr uint32_t kFiringPollMs = 1;
constexpr ThrdParam kTimerThrd{3072, 5, "sys_timer"};

// init_mutex serialises init and release; started gates the other entry points; thread_left is set
// by the thread as its last step, so release frees the queue only after the thread stops using it.
struct TimerService {
  std::mutex init_mutex;
  std::atomic<bool> started{false};
  TimerQueue* queue = nullptr;
  ThrdHandle thread = nullptr;
  std::atomic<bool> thread_left{false};
};

TimerService g_svc;

// Rejoins the split reading of uni_get_system_time: 12 s and 345 ms give 12345.
uint64_t now_ms() {
  uint32_t s = 0;
  uint32_t m = 0;
  uni_get_system_time(&s, &m);
  return static_cast<uint64_t>(s) * 1000 + m;
}

// Linear search from the head with the mutex held; null when no node has the id.
SysTimerNode* find_locked(TimerQueue* queue, SysTimerId id) {
  for (UniListHead* p = queue->list.next; p != &queue->list; p = p->next) {
    auto* n = reinterpret_cast<SysTimerNode*>(p);
    if (n->id == id) return n;
  }
  return nullptr;
}

// The newest node, since nodes are only added at the tail.
SysTimerNode* last_locked(TimerQueue* queue) {
  if (uni_list_empty(&queue->list)) return nullptr;
  return reinterpret_cast<SysTimerNode*>(queue->list.prev);
}

// Reads the clock afresh rather than using the pass's time, so a cyclic timer is rearmed
// interval_ms after its firing began.
void arm(SysTimerNode* n) { n->expiry_ms = now_ms() + n->interval_ms; }

// now is read once per pass, so a timer armed during that pass's callbacks gets a later expiry and
// waits for the next pass.
bool is_due(const SysTimerNode* n, uint64_t now, uint64_t pass) {
  return n->active && n->callback != nullptr && now >= n->expiry_ms && n->fired_pass != pass;
}

// Newest id 7 yields 8 if free; newest id 65535 yields 65536, past the range, so the scan from 1
// returns the lowest free id. Each probe walks the list, so a full scan may take 65535 walks.
int idle_id_locked(TimerQueue* queue, SysTimerId* out) {
  const SysTimerNode* last = last_locked(queue);
  const uint32_t next = last == nullptr ? 1u : last->id + 1u;
  if (next <= 0xFFFF && find_locked(queue, static_cast<SysTimerId>(next)) == nullptr) {
    *out = static_cast<SysTimerId>(next);
    return UNI_OK;
  }
  for (uint32_t id = 1; id <= 0xFFFF; ++id) {
    if (find_locked(queue, static_cast<SysTimerId>(id)) == nullptr) {
      *out = static_cast<SysTimerId>(id);
      return UNI_OK;
    }
  }
  return UNI_COM_ERROR;
}

int add_locked(TimerQueue* queue, uint32_t interval_ms, SysTimerCallback callback, SysTimerId id,
               void* arg) {
  // A taken id fails before anything is allocated.
  if (find_locked(queue, id) != nullptr) return UNI_TIMER_ID_EXIST;
  auto* n = static_cast<SysTimerNode*>(Malloc(sizeof(SysTimerNode)));
  if (n == nullptr) return UNI_MALLOC_FAILED;
  *n = SysTimerNode{};
  // The node was zero-filled above: inactive, one-shot, expiry 0 and fired_pass 0, so it does not
  // fire until started.
  n->interval_ms = interval_ms;
  n->callback = callback;
  n->id = id;
  n->arg = arg;
  // Tail insertion keeps the list in addition order, which is the firing order within a pass and
  // what last_locked relies on.
  uni_list_add_tail(&n->node, &queue->list);
  ++queue->count;
  return UNI_OK;
}

// Runs op on the node with that id under the queue mutex.
template <typename Op>
int with_timer(TimerQueue* queue, SysTimerId id, Op op) {
  // Id 0 is never assigned, so it is rejected without a search.
  if (queue == nullptr || id == 0) return UNI_INVALID_PARM;
  MutexGuard lock(queue->mutex);
  SysTimerNode* n = find_locked(queue, id);
  if (n == nullptr) return UNI_TIMER_ID_NOT_FOUND;
  // op runs with the mutex held.
  op(n);
  return UNI_OK;
}

bool service_started() {
  if (g_svc.started.load()) return true;
  PR_ERR("system timer has not been inited");
  return false;
}

void sys_timer_proc(void*) {
  PR_DEBUG("system timer process run.\n");
  TimerQueue* queue = g_svc.queue;
  if (queue == nullptr) {
    PR_ERR("sys timer handle init fail.\n");
  } else {
    while (GetThrdSta(g_svc.thread) == THRD_STA_RUNNING) {
      DispatchTimerQue(queue);
      uni_system_sleep(kPassMs);
    }
    PR_DEBUG("system timer process exit.\n");
  }
  // Set on both paths, including a missing queue, so the wait in system_timer_release ends once
  // the thread returns.
  g_svc.thread_left.store(true);
}

}  // namespace

// ---- Timer queue ----

int CreateTimerQueAndInit(TimerQueue** out) {
  if (out == nullptr) return UNI_INVALID_PARM;
  auto* q = static_cast<TimerQueue*>(Malloc(sizeof(TimerQueue)));
  if (q == nullptr) return UNI_MALLOC_FAILED;
  *q = TimerQueue{};
  // An empty circular list points to itself, which the loops' stop test and uni_list_empty rely
  // on.
  uni_list_init(&q->list);
  const int rc = CreateMutexAndInit(&q->mutex);
  // On failure the queue is freed and *out is left untouched.
  if (rc != UNI_OK) {
    Free(q);
    return rc;
  }
  *out = q;
  return UNI_OK;
}

int GetIdleTimerId(TimerQueue* queue, SysTimerId* out) {
  if (queue == nullptr || out == nullptr) return UNI_INVALID_PARM;
  // The id is only picked, not reserved; another caller may take it before AddTimerToQue, which
  // sys_add_timer avoids by doing both under one lock.
  MutexGuard lock(queue->mutex);
  return idle_id_locked(queue, out);
}

int AddTimerToQue(TimerQueue* queue, uint32_t interval_ms, SysTimerCallback callback,
                  SysTimerId id, void* arg) {
  // A null callback is refused here as well as skipped by is_due.
  if (queue == nullptr || callback == nullptr || id == 0) return UNI_INVALID_PARM;
  MutexGuard lock(queue->mutex);
  return add_locked(queue, interval_ms, callback, id, arg);
}

int DeleteTimerFromQue(TimerQueue* queue, SysTimerId id) {
  SysTimerNode* gone = nullptr;
  // Unlinked under the mutex but freed after with_timer returns, outside the lock; a running
  // callback is not affected, since the dispatcher copied what it needs.
  const int rc = with_timer(queue, id, [&](SysTimerNode* n) {
    uni_list_del(&n->node);
    --queue->count;
    gone = n;
  });
  Free(gone);
  return rc;
}

// Polls every kFiringPollMs and returns as soon as this id is not the one firing.
int WaitTimerCallbackInQue(TimerQueue* queue, SysTimerId id) {
  if (queue == nullptr || id == 0) return UNI_INVALID_PARM;
  for (;;) {
    {
      MutexGuard lock(queue->mutex);
      if (queue->firing != id || queue->dispatcher == std::this_thread::get_id()) return UNI_OK;
    }
    uni_system_sleep(kFiringPollMs);
  }
}

int StartTimerFromQue(TimerQueue* queue, SysTimerId id, uint32_t interval_ms, SysTimerType type) {
  return with_timer(queue, id, [&](SysTimerNode* n) {
    if (interval_ms != 0) n->interval_ms = interval_ms;
    // Arming comes first, so restarting an armed timer moves its expiry out again.
    arm(n);
    // Any type other than TIMER_ONCE makes it cyclic.
    n->cyclic = type != TIMER_ONCE;
    n->active = true;
  });
}

int StopTimerFromQue(TimerQueue* queue, SysTimerId id) {
  // The node and its interval stay, so a later start with interval 0 reuses the interval.
  return with_timer(queue, id, [](SysTimerNode* n) { n->active = false; });
}

int TriggerTimerFromQue(TimerQueue* queue, SysTimerId id) {
  // Expiry 0 is below any clock reading, so an active timer is due at the next pass; afterwards a
  // cyclic one rearms from that firing.
  return with_timer(queue, id, [](SysTimerNode* n) { n->expiry_ms = 0; });
}

// 0 also for a bad queue or an unknown id, since the result of with_timer is dropped.
int IsThisTimerRun(TimerQueue* queue, SysTimerId id) {
  bool active = false;
  with_timer(queue, id, [&](SysTimerNode* n) { active = n->active; });
  return active ? 1 : 0;
}

int DispatchTimerQue(TimerQueue* queue) {
  if (queue == nullptr) return UNI_INVALID_PARM;
  const uint64_t now = now_ms();
  uint64_t pass;
  {
    MutexGuard lock(queue->mutex);
    pass = ++queue->passes;
  }
  // Each round rescans from the head under the lock, takes the first due timer and calls it
  // unlocked, so callbacks may add, start, stop or delete timers; fired_pass keeps rescans from
  // firing one twice.
  for (;;) {
    SysTimerCallback callback = nullptr;
    SysTimerId id = 0;
    void* arg = nullptr;
    {
      MutexGuard lock(queue->mutex);
      for (UniListHead* p = queue->list.next; p != &queue->list; p = p->next) {
        auto* n = reinterpret_cast<SysTimerNode*>(p);
        if (!is_due(n, now, pass)) continue;
        n->fired_pass = pass;
        if (n->cyclic) {
          arm(n);  // before the callback, so a slow callback keeps the period
        } else {
          // Deactivated before the callback, so the callback may start it again.
          n->active = false;
        }
        // Copied under the lock so the call needs nothing from the node, which may be deleted
        // meanwhile.
        callback = n->callback;
        id = n->id;
        arg = n->arg;
        queue->firing = id;
        queue->dispatcher = std::this_thread::get_id();
        break;
      }
    }
    // No due timer left ends the pass.
    if (callback == nullptr) return UNI_OK;
    callback(id, arg);
    MutexGuard lock(queue->mutex);
    // Cleared after the callback returns, which ends any WaitTimerCallbackInQue waiting on this
    // id.
    queue->firing = 0;
  }
}

// No other thread may use the queue now; a failing mutex release returns before anything is freed.
// Nodes are freed through their list heads, which share the node's address.
int ReleaseTimerQue(TimerQueue* queue) {
  if (queue == nullptr) return UNI_INVALID_PARM;
  const int rc = ReleaseMutex(queue->mutex);
  if (rc != UNI_OK) return rc;
  while (!uni_list_empty(&queue->list)) {
    UniListHead* p = queue->list.next;
    uni_list_del(p);
    Free(p);
  }
  Free(queue);
  return UNI_OK;
}

// ---- Service ----

int system_timer_init() {
  std::lock_guard lock(g_svc.init_mutex);
  // A second init succeeds without creating anything.
  if (g_svc.started.load()) {
    PR_DEBUG("system timer has been inited");
    return UNI_OK;
  }
  int rc = CreateTimerQueAndInit(&g_svc.queue);
  if (rc != UNI_OK) {
    PR_ERR("create timer queue fails");
    return rc;
  }
  // Reset before the thread starts, so a flag left by an earlier release cannot let the next
  // release proceed early.
  g_svc.thread_left.store(false);
  // The queue is stored before the thread exists, so the thread finds it.
  rc = CreateAndStart(&g_svc.thread, nullptr, nullptr, sys_timer_proc, nullptr, &kTimerThrd);
  if (rc != UNI_OK) {
    PR_ERR("create timer thread fails");
    ReleaseTimerQue(g_svc.queue);
    g_svc.queue = nullptr;
    return rc;
  }
  // Set only after both steps succeeded; on failure started stays false and the queue pointer
  // null.
  g_svc.started.store(true);
  return UNI_OK;
}

int sys_add_timer(SysTimerCallback callback, void* arg, SysTimerId* out) {
  if (!service_started()) return UNI_COM_ERROR;
  if (callback == nullptr || out == nullptr) {
    PR_ERR("add timer fails, invild input");
    return UNI_INVALID_PARM;
  }
  TimerQueue* queue = g_svc.queue;
  MutexGuard lock(queue->mutex);  // the id is taken and queued in one step
  SysTimerId id = 0;
  int rc = idle_id_locked(queue, &id);
  if (rc != UNI_OK) {
    PR_ERR("Get Idle Timer Id Fails %d", rc);
    return rc;
  }
  // Interval 0 and inactive until sys_start_timer.
  rc = add_locked(queue, 0, callback, id, arg);
  if (rc != UNI_OK) {
    PR_ERR("add timer to queue fails %d", rc);
    return rc;
  }
  *out = id;
  return UNI_OK;
}

int sys_start_timer(SysTimerId id, uint32_t interval_ms, SysTimerType type) {
  if (!service_started()) return UNI_COM_ERROR;
  const int rc = StartTimerFromQue(g_svc.queue, id, interval_ms, type);
  if (rc != UNI_OK) PR_ERR("Start Timer Fails %d %d %d ret:%d", id, interval_ms, type, rc);
  return rc;
}

int sys_stop_timer(SysTimerId id) {
  if (!service_started()) return UNI_COM_ERROR;
  const int rc = StopTimerFromQue(g_svc.queue, id);
  if (rc != UNI_OK) PR_ERR("Stop Timer Fails %d ret:%d", id, rc);
  return rc;
}

int sys_trigger_timer(SysTimerId id) {
  if (!service_started()) return UNI_COM_ERROR;
  const int rc = TriggerTimerFromQue(g_svc.queue, id);
  if (rc != UNI_OK) PR_ERR("Trigger Timer Fails %d  ret:%d", id, rc);
  return rc;
}

int sys_delete_timer(SysTimerId id) {
  if (!service_started()) return UNI_COM_ERROR;
  const int rc = DeleteTimerFromQue(g_svc.queue, id);
  if (rc != UNI_OK) PR_ERR("Delete Timer Fails %d ret:%d", id, rc);
  return rc;
}

int sys_wait_timer_callback(SysTimerId id) {
  if (!service_started()) return UNI_COM_ERROR;
  return WaitTimerCallbackInQue(g_svc.queue, id);
}

int IsThisSysTimerRun(SysTimerId id) {
  if (!g_svc.started.load()) return 0;
  return IsThisTimerRun(g_svc.queue, id);
}

int system_timer_release() {
  // The same lock as init, so the two cannot interleave.
  std::lock_guard lock(g_svc.init_mutex);
  if (!service_started()) return UNI_COM_ERROR;
  int rc = DeleteThrdHandle(g_svc.thread);
  if (rc != UNI_OK) {
    PR_ERR("Delete System Timer Thread Fails. %d", rc);
    return rc;
  }
  // Cleared before the wait, so other calls fail from here on instead of reaching the queue being
  // freed.
  g_svc.started.store(false);
  PR_DEBUG("Delete System Timer Thread Success");
  while (!g_svc.thread_left.load()) uni_system_sleep(kReleasePollMs);
  // Freed only once thread_left showed the thread has returned.
  rc = ReleaseTimerQue(g_svc.queue);
  if (rc != UNI_OK) {
    PR_ERR("ReleaseTimerQue Fails. %d", rc);
    return rc;
  }
  PR_DEBUG("ReleaseTimerQue Success");
  g_svc.queue = nullptr;
  g_svc.thread = nullptr;
  return UNI_OK;
}
