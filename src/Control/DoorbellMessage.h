#pragma once
// The leave-message doorbell driven by the SDK's doorbell-status messages
// ("accept", "stop", "heartbeat") and its timer. The press that starts it is
// not made by this unit (doorbell presses go through the doorbell push), so
// the pressed flag stays 0 unless set.
#include <signal.h>
#include <time.h>

#include <cstdint>

#include "src/Control/MotionEvents.h"

enum DoorbellMsgStateValue : int32_t {
  kDoorbellIdle = 0,
  kDoorbellWaiting = 1,    // for a message
  kDoorbellRecording = 2,  // a message
  kDoorbellTalking = 3,
};
enum DoorbellStatusEvent : int { kDoorbellAccept = 0, kDoorbellStop = 1, kDoorbellHeartbeat = 2 };

struct DoorbellMsgRecord {
  int32_t state;  // DoorbellMsgStateValue
  int32_t pressed;
  int32_t pressTime;  // seconds
  char snapshot[kSnapshotLimit];
  int32_t snapshotSize;
  timer_t timer;
  bool timerCreated;
};
extern DoorbellMsgRecord DoorbellMsgState;

// Called by name by the SDK: "accept" (and any other text) 0, "stop" 1,
// "heartbeat" 2, judged on their first 6, 4 and 9 characters. Returns 0.
int IPC_APP_doorbell_status_changed(const char* status);
void DoorbellStatusHandle(int event);
// Expiry of the record's timer.
void DoorbellTimerCallback(union sigval);

// A POSIX timer whose expiry runs callback on a new thread. 0 or -1.
int DoorbellTimerCreate(void (*callback)(union sigval), timer_t* timer);
// One-shot after ms milliseconds. 0 or -1.
int DoorbellTimerStart(timer_t timer, int ms);
void DoorbellTimerStop(timer_t timer);
