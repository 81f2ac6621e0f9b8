#pragma once
// The 10 ms tick of call control: counts every countdown slot down and runs
// the slot's action in the tick in which it reaches 0.
#include "src/Control/CallState.h"

using TimeTaskAction = void (*)();

// Clock from the real-time clock, call settings, then TimeTaskThread.
void StartTimeTask();
// Sets the system time from the real-time clock. 0, or -1 when it cannot be read.
int SyncSystemTimeFromRtc();
// One tick over every slot, in slot order.
void TimeTaskTick();
// Action of a slot owned by another module (picture overlays, capture
// window); without one, the slot just stops at 0.
void TimeTaskSetAction(TimeTaskSlot slot, TimeTaskAction action);
