#pragma once
// System timers: millisecond timers with 10 ms resolution, fired by the
// "sys_timer" thread, and the timer queue behind them.
#include <cstdint>

#include "zubo_adapter/uni_error.h"

using SysTimerId = uint16_t;  // 0 is never a valid id
// 0 fires once, any other value fires cyclically.
using SysTimerType = int;
inline constexpr SysTimerType TIMER_ONCE = 0;
inline constexpr SysTimerType TIMER_CYCLE = 1;

using SysTimerCallback = void (*)(SysTimerId id, void* arg);

// ---- Service (every call returns UNI_COM_ERROR before system_timer_init) ----
int system_timer_init();
int sys_add_timer(SysTimerCallback callback, void* arg, SysTimerId* out);
// interval_ms 0 keeps the timer's last interval.
int sys_start_timer(SysTimerId id, uint32_t interval_ms, SysTimerType type);
int sys_stop_timer(SysTimerId id);
// Makes an armed timer due at the next pass; a stopped timer stays stopped.
int sys_trigger_timer(SysTimerId id);
int sys_delete_timer(SysTimerId id);
// Returns once no callback of the timer runs on another thread, so that its
// argument may be freed after sys_delete_timer. The caller must hold nothing
// the callback waits for.
int sys_wait_timer_callback(SysTimerId id);
// Non-zero while the timer is armed.
int IsThisSysTimerRun(SysTimerId id);
int system_timer_release();

// ---- Timer queue (used by the service) ----
struct TimerQueue;

int CreateTimerQueAndInit(TimerQueue** out);
// The id after the newest timer's; when that one is taken or past 65535, the
// lowest free id. UNI_COM_ERROR when all 65535 are in use.
int GetIdleTimerId(TimerQueue* queue, SysTimerId* out);
int AddTimerToQue(TimerQueue* queue, uint32_t interval_ms, SysTimerCallback callback,
                  SysTimerId id, void* arg);
int DeleteTimerFromQue(TimerQueue* queue, SysTimerId id);
int WaitTimerCallbackInQue(TimerQueue* queue, SysTimerId id);
int StartTimerFromQue(TimerQueue* queue, SysTimerId id, uint32_t interval_ms, SysTimerType type);
int StopTimerFromQue(TimerQueue* queue, SysTimerId id);
int TriggerTimerFromQue(TimerQueue* queue, SysTimerId id);
int IsThisTimerRun(TimerQueue* queue, SysTimerId id);
// One pass: fires every timer due at its start once, in list order.
int DispatchTimerQue(TimerQueue* queue);
int ReleaseTimerQue(TimerQueue* queue);
