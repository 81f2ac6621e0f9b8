#pragma once
// Message queues with handler tables indexed by message id, timer messages that
// turn a system timer's expiry into a message, and message modules: a queue and
// the thread that runs its loop.
#include <cstdint>

#include "zubo_adapter/uni_error.h"
#include "zubo_adapter/uni_list.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/sys_timer.h"

// What a handler receives. The data is handed over with the post: the handler
// owns it. A message whose id has no handler has its data freed with Free.
struct MsgData {
  uint32_t id;
  void* data;
  uint32_t len;
};

using MsgCallback = void (*)(MsgData* msg);

struct MsgNode {
  UniListHead node;
  MsgData msg;
  bool owns_data;  // false for timer expiries, whose data is the TimerMsg
};

struct MsgQueue {
  UniListHead list;  // head runs next
  uint32_t count;
  MutexHandle mutex;  // guards the list, the count and the handler table
  SemHandle sem;      // counts queued messages
  MsgCallback* handlers;  // indexed by message id, null = free id
  uint16_t table_size;
  uint16_t handler_count;
  int32_t loop_state;  // 1 running, 0 stop requested, -1 stopped
};

struct MsgModule {
  ThrdHandle thread;
  MsgQueue* queue;
};

struct TimerMsg;
using TimerMsgCallback = void (*)(TimerMsg* tm);

struct TimerMsg {
  SysTimerId timer;
  MsgQueue* queue;
  TimerMsgCallback handler;
  uint16_t id;
  void* data;
};

// ---- Queue level ----
int CreateMsgQueAndInit(MsgQueue** out);
int PostMessage(MsgQueue* queue, uint16_t id, void* data, uint32_t len);
int PostUrgentMessage(MsgQueue* queue, uint16_t id, void* data, uint32_t len);
int RegisterMsgCb(MsgQueue* queue, uint16_t id, MsgCallback handler);
// Clears the slot and drops the messages still queued for it.
int UnregisterMsgCb(MsgQueue* queue, uint16_t id);
// Takes the lowest free id, growing the table by 4 when it is full. The id is
// reserved for the RegisterMsgCb that follows; messages to it are dropped until then.
int GetFreeMsgId(MsgQueue* queue, uint16_t* out);
int WaitMessage(MsgQueue* queue, MsgNode** out);
int GetFirstMsgFromQueue(MsgQueue* queue, MsgNode** out);
int GetMsgNodeFromQueue(MsgQueue* queue, uint16_t id, MsgNode** out);
int GetMsgNodeNum(MsgQueue* queue, uint32_t* out);
int DelAndFreeMsgNodeFromQueue(MsgQueue* queue, MsgNode* node);
int MsgQueLoop(MsgQueue* queue);
int ReleaseMsgQue(MsgQueue* queue);

// ---- Timer messages ----
int CreateTimerMsg(MsgQueue* queue, void* data, TimerMsgCallback handler, TimerMsg** out);
// interval_ms 0 keeps the last interval.
int StartTimerMsg(TimerMsg* tm, uint32_t interval_ms, SysTimerType type);
int StopTimerMsg(TimerMsg* tm);
int ReleaseTimerMsg(TimerMsg* tm);

// ---- Message modules ----
int mmod_create(MsgModule** out, ThrdCallback enter, ThrdCallback exit, const ThrdParam* param);
int mmod_post_msg(MsgModule* mod, uint16_t id, void* data, uint32_t len);
int mmod_post_urgent_msg(MsgModule* mod, uint16_t id, void* data, uint32_t len);
// Posts a copy; the caller keeps its buffer.
int mmod_post_msg_copy(MsgModule* mod, uint16_t id, const void* data, uint32_t len);
int mmod_reg_msgcb(MsgModule* mod, uint16_t id, MsgCallback handler);
int mmod_unreg_msgcb(MsgModule* mod, uint16_t id);
int mmod_get_free_msgid(MsgModule* mod, uint16_t* out);
int mmod_cr_tm_msg_hand(MsgModule* mod, void* data, TimerMsgCallback handler, TimerMsg** out);
int mmod_start_tm_msg(MsgModule* mod, TimerMsg* tm, uint32_t interval_ms, SysTimerType type);
int mmod_stop_tm_msg(MsgModule* mod, TimerMsg* tm);
int mmod_release_tm_msg(MsgModule* mod, TimerMsg* tm);
int mmod_release(MsgModule* mod);
