// Message queues, timer messages and message modules.
#include "zubo_base/msg_queue.h"

#include <atomic>
#include <cstring>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"

namespace {

// The handler table starts with size 0, so ids become usable only after GetFreeMsgId grows it in
// steps of 4.
constexpr uint16_t kTableGrowth = 4;
constexpr int kSemMax = 1000;
// ReleaseMsgQue waits up to 10 polls of 10 ms, about 100 ms, for the loop to stop before leaving
// the freeing to it.
constexpr int kStopPolls = 10;
constexpr uint32_t kStopPollMs = 10;

// Transitions: stopped to running when the loop starts or in mmod_create, running to stop
// requested in ReleaseMsgQue, stop requested to kLoopFreesQueue when that wait runs out, and back
// to stopped when the loop exits.
constexpr int32_t kLoopRunning = 1;
constexpr int32_t kLoopStopRequested = 0;
constexpr int32_t kLoopStopped = -1;
constexpr int32_t kLoopFreesQueue = 2;  // the releaser gave up waiting; the loop frees on exit

// Marks an id handed out by GetFreeMsgId and not yet registered.
void reserved_slot(MsgData*) {}

// The field is a plain int32_t shared by the loop thread and the releasing thread; the loop and
// ReleaseMsgQue access it through this atomic view.
std::atomic_ref<int32_t> loop_state(MsgQueue* queue) {
  return std::atomic_ref<int32_t>(queue->loop_state);
}

// The node is linked and counted under the mutex, and the semaphore is posted after the lock is
// released, one post per node.
int post(MsgQueue* queue, uint16_t id, void* data, uint32_t len, bool urgent, bool owns_data) {
  if (queue == nullptr) return UNI_INVALID_PARM;
  auto* node = static_cast<MsgNode*>(Malloc(sizeof(MsgNode)));
  if (node == nullptr) return UNI_MALLOC_FAILED;
  *node = MsgNode{{}, {id, data, len}, owns_data};
  {
    MutexGuard lock(queue->mutex);
    if (urgent) {
      // Urgent messages go to the head, so the latest urgent post runs first: urgent A then urgent
      // B are handled B, then A.
      uni_list_add_head(&node->node, &queue->list);
    } else {
      uni_list_add_tail(&node->node, &queue->list);
    }
    ++queue->count;
  }
  return PostSemaphore(queue->sem);
}

// Unlinks the node; the queue mutex is held.
void unlink_locked(MsgQueue* queue, MsgNode* node) {
  uni_list_del(&node->node);
  --queue->count;
}

// Frees an undelivered message with the data it owns.
void drop(MsgNode* node) {
  // Timer expiries carry their TimerMsg as data and are posted without ownership, so dropping them
  // leaves the TimerMsg alive.
  if (node->owns_data) Free(node->msg.data);
  Free(node);
}

void free_queue(MsgQueue* queue) {
  Free(queue->handlers);
  while (!uni_list_empty(&queue->list)) {
    // The list head is the first member of MsgNode, so each link pointer is the node's allocation.
    UniListHead* p = queue->list.next;
    uni_list_del(p);
    Free(p);
  }
  Free(queue);
}

void timer_msg_expired(SysTimerId, void* arg) {
  auto* tm = static_cast<TimerMsg*>(arg);
  // Runs in the timer's context and only posts; the expiry carries the TimerMsg itself so the
  // trampoline can find the handler.
  post(tm->queue, tm->id, tm, sizeof(tm), false, false);
}

void timer_msg_trampoline(MsgData* msg) {
  // Registered for the timer's id; afterwards the loop frees only the node, never the TimerMsg.
  auto* tm = static_cast<TimerMsg*>(msg->data);
  tm->handler(tm);
}

void mmod_thrd_proc(void* arg) { MsgQueLoop(static_cast<MsgQueue*>(arg)); }

}  // namespace

// ---- Queue level ----

int CreateMsgQueAndInit(MsgQueue** out) {
  if (out == nullptr) {
    PR_ERR("create msg queue fails, invalid param");
    return UNI_INVALID_PARM;
  }
  auto* q = static_cast<MsgQueue*>(Malloc(sizeof(MsgQueue)));
  if (q == nullptr) {
    PR_ERR("malloc fails %d", static_cast<int>(sizeof(MsgQueue)));
    return UNI_MALLOC_FAILED;
  }
  *q = MsgQueue{};
  uni_list_init(&q->list);
  q->loop_state = kLoopStopped;
  if (CreateMutexAndInit(&q->mutex) != UNI_OK) {
    PR_ERR("create mutex fails");
    Free(q);
    return UNI_MALLOC_FAILED;
  }
  // Starts at 0: each post adds one and each WaitMessage takes one.
  const int rc = CreateAndInitSemaphore(&q->sem, 0, kSemMax);
  if (rc != UNI_OK) {
    PR_ERR("create semaphore fails");
    ReleaseMutex(q->mutex);
    Free(q);
    return rc;
  }
  *out = q;
  return UNI_OK;
}

int PostMessage(MsgQueue* queue, uint16_t id, void* data, uint32_t len) {
  // With owns_data true, an undelivered message has its data freed with Free.
  return post(queue, id, data, len, false, true);
}

int PostUrgentMessage(MsgQueue* queue, uint16_t id, void* data, uint32_t len) {
  return post(queue, id, data, len, true, true);
}

int RegisterMsgCb(MsgQueue* queue, uint16_t id, MsgCallback handler) {
  if (queue == nullptr || handler == nullptr) return UNI_INVALID_PARM;
  MutexGuard lock(queue->mutex);
  // Ids at or above table_size are rejected; on a fresh queue that is every id.
  if (id >= queue->table_size) return UNI_INVALID_PARM;
  // Replacing a reserved or registered slot does not count it again, so GetFreeMsgId followed by
  // RegisterMsgCb counts the id once.
  if (queue->handlers[id] == nullptr) ++queue->handler_count;
  queue->handlers[id] = handler;
  return UNI_OK;
}

int UnregisterMsgCb(MsgQueue* queue, uint16_t id) {
  if (queue == nullptr) return UNI_INVALID_PARM;
  UniListHead purged;
  uni_list_init(&purged);
  {
    MutexGuard lock(queue->mutex);
    if (id >= queue->table_size) return UNI_INVALID_PARM;
    if (queue->handlers[id] != nullptr) --queue->handler_count;
    queue->handlers[id] = nullptr;
    // p is advanced before the node moves to the purged list, since moving rewrites its links.
    for (UniListHead* p = queue->list.next; p != &queue->list;) {
      auto* node = reinterpret_cast<MsgNode*>(p);
      p = p->next;
      if (node->msg.id != id) continue;
      unlink_locked(queue, node);
      uni_list_add_tail(&node->node, &purged);
    }
  }
  // Freeing happens after the lock is released; the semaphore keeps its counts for the purged
  // nodes, which MsgQueLoop absorbs when a wake finds the list empty.
  while (!uni_list_empty(&purged)) {
    auto* node = reinterpret_cast<MsgNode*>(purged.next);
    uni_list_del(&node->node);
    drop(node);
  }
  return UNI_OK;
}

int GetFreeMsgId(MsgQueue* queue, uint16_t* out) {
  if (queue == nullptr || out == nullptr) return UNI_INVALID_PARM;
  MutexGuard lock(queue->mutex);
  // Reserved slots count as used, so growth starts only when every slot is taken: size 0 grows to
  // 4 and returns 0, and the fifth id grows the table to 8 and returns 4.
  if (queue->handler_count >= queue->table_size) {
    // Keeps table_size + 4 within uint16_t; the largest size reached is 65532.
    if (queue->table_size > UINT16_MAX - kTableGrowth) return UNI_COM_ERROR;
    const uint16_t size = queue->table_size + kTableGrowth;
    auto* table = static_cast<MsgCallback*>(Malloc(size * static_cast<int>(sizeof(MsgCallback))));
    if (table == nullptr) return UNI_MALLOC_FAILED;
    for (uint16_t i = 0; i < size; ++i) table[i] = i < queue->table_size ? queue->handlers[i] : nullptr;
    Free(queue->handlers);
    queue->handlers = table;
    queue->table_size = size;
  }
  for (uint16_t i = 0; i < queue->table_size; ++i) {
    if (queue->handlers[i] != nullptr) continue;
    // The placeholder makes the slot non-null, so a second caller cannot take the same id before
    // RegisterMsgCb.
    queue->handlers[i] = reserved_slot;
    ++queue->handler_count;
    *out = i;
    return UNI_OK;
  }
  return UNI_COM_ERROR;
}

int WaitMessage(MsgQueue* queue, MsgNode** out) {
  if (queue == nullptr || out == nullptr) return UNI_INVALID_PARM;
  for (;;) {
    const int rc = WaitSemaphore(queue->sem);
    if (rc == UNI_OK) break;
    // An interrupted wait is retried; any other failure is returned.
    if (rc != UNI_WAIT_SEM_FAILED || unw_get_errno() != UNW_EINTR) return rc;
  }
  return GetFirstMsgFromQueue(queue, out);
}

int GetFirstMsgFromQueue(MsgQueue* queue, MsgNode** out) {
  if (queue == nullptr || out == nullptr) return UNI_INVALID_PARM;
  MutexGuard lock(queue->mutex);
  if (uni_list_empty(&queue->list)) return UNI_MSG_LIST_EMPTY;
  *out = reinterpret_cast<MsgNode*>(queue->list.next);
  return UNI_OK;
}

int GetMsgNodeFromQueue(MsgQueue* queue, uint16_t id, MsgNode** out) {
  if (queue == nullptr || out == nullptr) return UNI_INVALID_PARM;
  MutexGuard lock(queue->mutex);
  for (UniListHead* p = queue->list.next; p != &queue->list; p = p->next) {
    auto* node = reinterpret_cast<MsgNode*>(p);
    if (node->msg.id == id) {
      *out = node;
      return UNI_OK;
    }
  }
  return UNI_MSG_NOT_FOUND;
}

int GetMsgNodeNum(MsgQueue* queue, uint32_t* out) {
  if (queue == nullptr || out == nullptr) return UNI_INVALID_PARM;
  MutexGuard lock(queue->mutex);
  *out = queue->count;
  return UNI_OK;
}

int DelAndFreeMsgNodeFromQueue(MsgQueue* queue, MsgNode* node) {
  if (queue == nullptr || node == nullptr) return UNI_INVALID_PARM;
  {
    MutexGuard lock(queue->mutex);
    unlink_locked(queue, node);
  }
  // Only the node is freed; the message data is left to the caller.
  Free(node);
  return UNI_OK;
}

int MsgQueLoop(MsgQueue* queue) {
  if (queue == nullptr) return UNI_INVALID_PARM;
  int32_t idle = kLoopStopped;  // mmod_create marks its loop running before the thread starts
  // This fails harmlessly when mmod_create already set running; when a release already requested a
  // stop, the loop body never runs.
  loop_state(queue).compare_exchange_strong(idle, kLoopRunning);
  while (loop_state(queue).load() == kLoopRunning) {
    MsgNode* node = nullptr;
    if (WaitMessage(queue, &node) != UNI_OK) continue;
    MsgCallback handler = nullptr;
    {
      // Taken again under the lock (a purge may have freed the node seen) and
      // unlinked before the handler runs, so that a handler may unregister its
      // own id or release its own timer message.
      MutexGuard lock(queue->mutex);
      // The semaphore can count nodes already purged by UnregisterMsgCb; continue leaves the
      // guard's scope, so the lock is released.
      if (uni_list_empty(&queue->list)) continue;
      node = reinterpret_cast<MsgNode*>(queue->list.next);
      unlink_locked(queue, node);
      // Ids outside the table, such as the wake-up message ReleaseMsgQue posts at table_size + 1,
      // get no handler.
      if (node->msg.id < queue->table_size) handler = queue->handlers[node->msg.id];
    }
    if (handler != nullptr && handler != reserved_slot) {
      handler(&node->msg);
      // The handler owns the data, so only the node is freed.
      Free(node);
    } else {
      drop(node);
    }
  }
  // Seeing the hand-over state means ReleaseMsgQue stopped waiting and left the freeing to the
  // loop.
  if (loop_state(queue).exchange(kLoopStopped) == kLoopFreesQueue) {
    ReleaseMutex(queue->mutex);
    ReleaseSemaphore(queue->sem);
    free_queue(queue);
  }
  return UNI_OK;
}

int ReleaseMsgQue(MsgQueue* queue) {
  if (queue == nullptr) return UNI_INVALID_PARM;
  int32_t state = kLoopRunning;
  // Only a running loop needs waking and waiting for; a stopped queue is freed directly below.
  if (loop_state(queue).compare_exchange_strong(state, kLoopStopRequested)) {
    // An urgent message with an id past the table wakes the loop, which drops it and then sees the
    // stop request.
    post(queue, static_cast<uint16_t>(queue->table_size + 1), nullptr, 0, true, false);
    for (int i = 0; i < kStopPolls && loop_state(queue).load() != kLoopStopped; ++i) {
      uni_system_sleep(kStopPollMs);
    }
    // The successful exchange left state at kLoopRunning, so the hand-over needs the
    // stop-requested value as its expected value.
    state = kLoopStopRequested;
    // Still inside a handler: the loop frees the queue when it leaves.
    if (loop_state(queue).compare_exchange_strong(state, kLoopFreesQueue)) return UNI_OK;
  }
  int rc = ReleaseMutex(queue->mutex);
  if (rc != UNI_OK) return rc;
  rc = ReleaseSemaphore(queue->sem);
  if (rc != UNI_OK) return rc;
  free_queue(queue);
  return UNI_OK;
}

// ---- Timer messages ----

int CreateTimerMsg(MsgQueue* queue, void* data, TimerMsgCallback handler, TimerMsg** out) {
  if (queue == nullptr || handler == nullptr || out == nullptr) return UNI_INVALID_PARM;
  uint16_t id = 0;
  int rc = GetFreeMsgId(queue, &id);
  if (rc != UNI_OK) return rc;
  auto* tm = static_cast<TimerMsg*>(Malloc(sizeof(TimerMsg)));
  // UnregisterMsgCb also frees the reserved id.
  if (tm == nullptr) {
    UnregisterMsgCb(queue, id);
    return UNI_MALLOC_FAILED;
  }
  *tm = TimerMsg{0, queue, handler, id, data};
  // tm->timer was set to 0 above, so the failure path can tell whether the timer was created.
  rc = sys_add_timer(timer_msg_expired, tm, &tm->timer);
  // The trampoline replaces the placeholder that GetFreeMsgId put in the slot.
  if (rc == UNI_OK) rc = RegisterMsgCb(queue, id, timer_msg_trampoline);
  if (rc != UNI_OK) {
    if (tm->timer != 0) sys_delete_timer(tm->timer);
    UnregisterMsgCb(queue, id);
    Free(tm);
    return rc;
  }
  *out = tm;
  return UNI_OK;
}

int StartTimerMsg(TimerMsg* tm, uint32_t interval_ms, SysTimerType type) {
  if (tm == nullptr) return UNI_INVALID_PARM;
  return sys_start_timer(tm->timer, interval_ms, type);
}

int StopTimerMsg(TimerMsg* tm) {
  if (tm == nullptr) return UNI_INVALID_PARM;
  // Expiries already queued are still delivered.
  return sys_stop_timer(tm->timer);
}

int ReleaseTimerMsg(TimerMsg* tm) {
  if (tm == nullptr) return UNI_INVALID_PARM;
  // The timer goes first so that no further expiry is posted (its callback
  // only posts, so waiting for it is safe); then the slot and the expiries
  // still queued for it.
  sys_delete_timer(tm->timer);
  sys_wait_timer_callback(tm->timer);
  // The purge must come before Free, since queued expiries carry tm as their data.
  UnregisterMsgCb(tm->queue, tm->id);
  Free(tm);
  return UNI_OK;
}

// ---- Message modules ----

int mmod_create(MsgModule** out, ThrdCallback enter, ThrdCallback exit, const ThrdParam* param) {
  if (out == nullptr) return UNI_INVALID_PARM;
  // The system timer service is initialized on every module creation, before the queue.
  int rc = system_timer_init();
  if (rc != UNI_OK) return rc;
  auto* mod = static_cast<MsgModule*>(Malloc(sizeof(MsgModule)));
  if (mod == nullptr) return UNI_MALLOC_FAILED;
  *mod = MsgModule{};
  rc = CreateMsgQueAndInit(&mod->queue);
  if (rc == UNI_OK) {
    // Running from here on, so that a release right after creation waits for the loop.
    mod->queue->loop_state = kLoopRunning;
    rc = CreateAndStart(&mod->thread, enter, exit, mmod_thrd_proc, mod->queue, param);
    if (rc != UNI_OK) {
      // Back to stopped, so ReleaseMsgQue frees at once instead of waiting for a loop that never
      // started.
      mod->queue->loop_state = kLoopStopped;
      ReleaseMsgQue(mod->queue);
    }
  }
  if (rc != UNI_OK) {
    Free(mod);
    return rc;
  }
  *out = mod;
  return UNI_OK;
}

int mmod_post_msg(MsgModule* mod, uint16_t id, void* data, uint32_t len) {
  if (mod == nullptr) return UNI_INVALID_PARM;
  return PostMessage(mod->queue, id, data, len);
}

int mmod_post_urgent_msg(MsgModule* mod, uint16_t id, void* data, uint32_t len) {
  if (mod == nullptr) return UNI_INVALID_PARM;
  return PostUrgentMessage(mod->queue, id, data, len);
}

int mmod_post_msg_copy(MsgModule* mod, uint16_t id, const void* data, uint32_t len) {
  // Null data is accepted only with length 0, which posts a null pointer.
  if (mod == nullptr || (data == nullptr && len != 0)) return UNI_INVALID_PARM;
  void* copy = nullptr;
  if (len != 0) {
    copy = Malloc(static_cast<int>(len));
    if (copy == nullptr) return UNI_MALLOC_FAILED;
    memcpy(copy, data, len);
  }
  const int rc = PostMessage(mod->queue, id, copy, len);
  if (rc != UNI_OK) Free(copy);
  return rc;
}

int mmod_reg_msgcb(MsgModule* mod, uint16_t id, MsgCallback handler) {
  // The mmod_ functions check only the module and pass its queue to the queue-level calls.
  if (mod == nullptr) return UNI_INVALID_PARM;
  return RegisterMsgCb(mod->queue, id, handler);
}

int mmod_unreg_msgcb(MsgModule* mod, uint16_t id) {
  if (mod == nullptr) return UNI_INVALID_PARM;
  return UnregisterMsgCb(mod->queue, id);
}

int mmod_get_free_msgid(MsgModule* mod, uint16_t* out) {
  if (mod == nullptr) return UNI_INVALID_PARM;
  return GetFreeMsgId(mod->queue, out);
}

int mmod_cr_tm_msg_hand(MsgModule* mod, void* data, TimerMsgCallback handler, TimerMsg** out) {
  if (mod == nullptr) return UNI_INVALID_PARM;
  return CreateTimerMsg(mod->queue, data, handler, out);
}

int mmod_start_tm_msg(MsgModule* mod, TimerMsg* tm, uint32_t interval_ms, SysTimerType type) {
  if (mod == nullptr) return UNI_INVALID_PARM;
  return StartTimerMsg(tm, interval_ms, type);
}

int mmod_stop_tm_msg(MsgModule* mod, TimerMsg* tm) {
  if (mod == nullptr) return UNI_INVALID_PARM;
  return StopTimerMsg(tm);
}

int mmod_release_tm_msg(MsgModule* mod, TimerMsg* tm) {
  if (mod == nullptr) return UNI_INVALID_PARM;
  return ReleaseTimerMsg(tm);
}

int mmod_release(MsgModule* mod) {
  if (mod == nullptr) return UNI_INVALID_PARM;
  // A failed queue release keeps the module and its thread handle.
  const int rc = ReleaseMsgQue(mod->queue);
  if (rc != UNI_OK) return rc;
  DeleteThrdHandle(mod->thread);
  Free(mod);
  return UNI_OK;
}
