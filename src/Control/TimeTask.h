#pragma once
// The 10 ms tick of call control: counts every countdown slot down and runs
// the slot's action in the tick in which it reaches 0.
#include "src/Control/CallState.h"

// Clock from the real-time clock, call settings, then TimeTaskThread.
void StartTimeTask();
// Sets the system time from the real-time clock. 0, or -1 when it cannot be read.
int SyncSystemTimeFromRtc();
// One tick over every slot, in slot order; the picture overlays count their
// own display and blink countdowns in the same tick, after the IDR request.
void TimeTaskTick();
