/*
 * Polls the door buttons and the set-up key on two threads that StartDetectThreads starts. The
 * ring thread checks both doors every 20 ms and passes each press to DoorButtonPressed. For an
 * idle unit it takes over the call: ringing state, monitor on, trigger order and ring DP. It then
 * plays the tone and runs the push unless the push hold-off timer is still counting. The key
 * thread counts 100 ms polls while the key reads 0. A release after 1 to 4 polls runs
 * SetupKeyShortPress, and a 30th held poll resets the system.
 */
#include "src/Control/DoorButtons.h"

#include <cstdio>

#include "src/Common/AppLog.h"
#include "src/Control/AppThread.h"
#include "src/Control/CallState.h"
#include "src/Control/DoorOrders.h"
#include "src/Control/DoorbellPush.h"
#include "src/Control/DpHandler.h"
#include "src/Control/Gpio.h"
#include "src/Control/LedStatus.h"
#include "src/Control/SarAdc.h"
#include "src/Control/SdkGlue.h"
#include "src/Control/ShiftReg.h"
#include "src/Media/audio.h"
#include "src/Media/mp4_record.h"

namespace {

constexpr int kRingPollMs = 20;
constexpr int kKeyPollMs = 100;
constexpr int kResetPolls = 29;    // held longer: factory reset
constexpr int kShortPressMax = 4;  // polls
constexpr int kLedCount = 3;
constexpr int kLearnLedPattern = 6;
constexpr int kDelayLedPattern = 7;
constexpr uint16_t kLearnTicks = 1000;
constexpr uint16_t kStepTicks = 500;
constexpr uint16_t kEndTicks = 10;
constexpr int kStepEnded = 255;

// Push-delay steps of the set-up key: LEDs lit (from LED 0) and the delay.
constexpr struct {
  int leds;
  int delay;
} kKeySteps[] = {{0, 100}, {1, 1500}, {2, 3000}, {3, 6000}};
constexpr int kKeyStepCount = int(sizeof kKeySteps / sizeof kKeySteps[0]);

void ShowLeds(int lit) {
  for (int led = 0; led < kLedCount; ++led) SetLedOutput(led, led < lit ? 1 : 0);
}

void RingDetectThread() {
  APP_LOG_THREAD_START();
  SarAdcInit();
  // The first reading of door 0 is discarded, and polling starts only after a 2 s wait.
  Per_GetRingStatus(0);
  AppSleepMs(2000);
  while (AppThreadsRunning()) {
    // A button that stays pressed calls DoorButtonPressed again on every 20 ms poll in which it
    // reads pressed.
    for (int door = 0; door < 2; ++door)
      if (Per_GetRingStatus(door)) DoorButtonPressed(door);
    AppSleepMs(kRingPollMs);
  }
}

void KeyDetectThred() {
  APP_LOG_THREAD_START();
  int polls = 0;
  while (AppSleepMs(kKeyPollMs)) {
    if (ReadSetupKey() == 0) {
      // The count passes 29 on the 30th held poll in a row, about 3 s at 100 ms a poll.
      if (++polls > kResetPolls) {
        IPC_APP_reset_system_cb(0);
        return;
      }
      continue;
    }
    // Example: a release after 3 polls (about 300 ms) is a short press. A release after 5 to 29
    // polls does nothing, and the count restarts either way.
    if (polls >= 1 && polls <= kShortPressMax) SetupKeyShortPress();
    polls = 0;
  }
}

}  // namespace

void DoorButtonPressed(int door) {
  BeginPushCycle();  // before the trigger frame: the stations may answer at once
  TriggerRingOutput();
  int state = GetSystemMainState();
  if (state != kStateTalking && state != kStateRinging) {
    bool held = ProbeDoorMonitor(door) != 0;
    APP_LOG_INFO("Door%d %s Monitor", door + 1, held ? "xxxxxxx" : "=======");
    gCurrentDoor = uint8_t(door);
    // The low bits carry door + 1, so door 0 rings as kStateRinging | 1 and door 1 as
    // kStateRinging | 2.
    SetSystemMainState(uint16_t(kStateRinging | (door + 1)));
    gDeviceState.VideoActive = 1;
    DoorMonitorSwitch(door, 1);
    DoorRingActive = 1;
    MdRearmPending = 1;
    SendOrderMsg(ComOrder_DeviceTriger, uint8_t(door), 0, 0);
    ResponedDoorbell(door, 0);
    if (door == 1) {
      StopTimer(kRecordStopTimer);
      MP4RecordStop();
    }
  }
  if (GetSystemMainState() != kStateTalking && gCurrentDoor == door) PlayDoorRingTone(door);
  // PushMsgTrigger starts this hold-off, so later polls repeat only the tone while it counts. The
  // call also blocks this polling thread for at least a second.
  if (!TimerStopped(kPushHoldOffTimer)) return;
  if (gCurrentDoor == door) PushMsgTrigger();
  uint16_t ringing = uint16_t(kStateRinging | (door + 1));
  if (gDeviceState.SystemMainState == ringing) SetSystemMainState(ringing);
}

void SetupKeyShortPress() {
  if (FloorModel && !IsMqttOnline()) {
    AddressLearnMode = 1;
    ShowLeds(0);
    SetLedStatus(kLearnLedPattern);
    SetTimer(kKeyLedTimer, kLearnTicks);
    return;
  }
  int step = KeyStep;
  if (step >= 0 && step < kKeyStepCount) {
    if (step == 0) {
      SavedLedStatus = GetLedStatus();
      SetLedStatus(kDelayLedPattern);
    }
    // Example: with KeyStep 2 the press lights LEDs 0 and 1, sets PushDelay to 3000 and moves
    // KeyStep to 3.
    ShowLeds(kKeySteps[step].leds);
    PushDelay = kKeySteps[step].delay;
    KeyStep = step + 1;
    SetTimer(kKeyLedTimer, kStepTicks);
  } else {
    // 255 stays out of range, so every later press lands here again while KeyStep keeps this
    // value.
    KeyStep = kStepEnded;
    SetTimer(kKeyLedTimer, kEndTicks);
  }
  PushReady = 1;
}

void StartDetectThreads() {
  StartAppThread("RingDetectThread", RingDetectThread);
  StartAppThread("KeyDetectThred", KeyDetectThred);
}
