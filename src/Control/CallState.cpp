/*
 * Changes the call state and everything tied to it. SetSystemMainState arms the call timers per
 * state: ringing waits the push delay plus 3000 ticks, monitoring and talking wait a fixed 9600,
 * idle and line busy stop them, and only a floor model gets the floor-talk timer. The rest derives
 * motion permissions from the settings, the SD card and FloorModel, drives the unlock relays
 * together with their bus orders, and loads the push delay.
 */
#include "src/Control/CallState.h"

#include "src/Control/BoardFiles.h"
#include "src/Control/DoorOrders.h"
#include "src/Control/DpHandler.h"
#include "src/Control/Gpio.h"
#include "src/Control/ShiftReg.h"
#include "src/Control/UserSettings.h"
#include "src/Media/audio.h"
#include "src/Media/sd_card.h"
#include "src/Media/video_analysis.h"

namespace {

constexpr uint16_t kRingingExtraTicks = 3000;
constexpr uint16_t kCallTicks = 9600;
constexpr uint16_t kFloorTalkTicks = 12400;
constexpr uint16_t kUnlockRelayTicks = 500;
constexpr uint16_t kRingOutputHoldOffTicks = 100;
constexpr int kSdMounted = 1;

}  // namespace

void SetSystemMainState(uint16_t state) {
  gDeviceState.SystemMainState = state;
  uint16_t main = state & 0xFF00;
  if (main == kStateRinging) {
    // E.g. a PushDelay of 100 gives 3100 ticks, 31 s; the most is 9000, which fits uint16_t.
    SetTimer(kCallTimeout, uint16_t(PushDelay + kRingingExtraTicks));
    StopTimer(kMdRearmTimer);
  } else if (main == kStateIdle || main == kStateLineBusy) {
    StopTimer(kPushWaitTimer);
    StopTimer(kCallTimeout);
  } else {
    StopTimer(kMdRearmTimer);
    StopTimer(kPushWaitTimer);
    SetTimer(kCallTimeout, kCallTicks);
  }
  bool floorCall = main == kStateRinging || main == kStateTalking || main == kStateLineBusy;
  if (FloorModel && floorCall) SetTimer(kFloorTalkTimer, kFloorTalkTicks);
  else StopTimer(kFloorTalkTimer);
}

int GetSystemMainState() { return gDeviceState.SystemMainState & 0xFF00; }
int GetSystemSubState() { return gDeviceState.SystemMainState & 0xFF; }

bool MotionAlarmAllowed() { return AlarmSettings.alarmOnOff && !FloorModel; }
bool MotionRecordAllowed() {
  return GetSDCardStatus() == kSdMounted && AlarmSettings.sdRecordOnOff && !FloorModel;
}
bool MotionProcessAllowed() { return !FloorModel; }
// Off a floor model, MotionProcessAllowed alone makes this true; on a floor model all three are
// false.
bool MotionHandlingAllowed() {
  return MotionAlarmAllowed() || MotionRecordAllowed() || MotionProcessAllowed();
}

void DoorMonitorSwitch(int door, int on) {
  SelectDoorPath(door, on);
  ComMonitorControl(door, on);
}

void ResumeMotionWatch() {
  SetSystemMainState(kStateMonitoring | 1);
  StopTimer(kIdrRequestTimer);
  gDeviceState.P2pViewerCount = 0;
  gCurrentDoor = 0;
  DoorMonitorSwitch(0, 1);
  ZuboMDMsgHandle(1);
}

int UnlockCurrentDoor() {
  if (TimerRunning(kUnlockRelayTimer)) return -1;
  PlayUnlockPrompt();
  uint8_t door = gCurrentDoor;
  // A door above 1 gets the prompt but no relay, and still returns 0.
  if (door <= 1) {
    SetUnlockRelay(door, 1);
    SetTimer(kUnlockRelayTimer, kUnlockRelayTicks);
    UnlockDoor = door;
  }
  return 0;
}

void DoorUnlock() {
  UnlockCurrentDoor();
  // The bus order goes out even when the local unlock was ignored.
  SendUnlockOrder(gCurrentDoor);
}

void GateUnlock() {
  GateRelayPulse();
  SendGateUnlockOrder();
}

void TriggerRingOutput() {
  RingOutputPulse();
  SetTimer(kRingOutputHoldOff, kRingOutputHoldOffTicks);
}

void ResetDoorbellState() {
  ResponedDoorbell(0, 1);
  ResponedDoorbell(1, 1);
  EndPromptPlayback();
}

void LoadCallSettings() {
  int ticks = 0;
  LoadPushDelay(&ticks);
  // E.g. 0 becomes 15 and 7000 becomes 6000.
  PushDelay = ticks < kPushDelayMin ? kPushDelayMin : ticks > kPushDelayMax ? kPushDelayMax : ticks;
}
