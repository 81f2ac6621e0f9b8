/*
 * Runs the call-control timers: a thread wakes every 10 ms, and TimeTaskTick counts each slot of
 * gDeviceState.TimeTaskTimers down by one. When a slot reaches 0, its action in kActions runs in
 * that same tick; every action except the minute one stops its own slot, and a slot without an
 * action is simply stopped. Actions arm further slots with SetTimer in ticks of 10 ms, so 6000
 * ticks make one minute. StartTimeTask sets the clock from the real-time clock and loads the call
 * settings before the thread starts.
 */
#include "src/Control/TimeTask.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "platform/system.h"
#include "src/Common/AppLog.h"
#include "src/Common/LocalTime.h"
#include "src/Control/AppThread.h"
#include "src/Control/BoardFiles.h"
#include "src/Control/DoorOrders.h"
#include "src/Control/DoorbellPush.h"
#include "src/Control/DpHandler.h"
#include "src/Control/LedStatus.h"
#include "src/Control/Pcf8563.h"
#include "src/Control/SdkGlue.h"
#include "src/Control/ShiftReg.h"
#include "src/Media/audio.h"
#include "src/Media/mp4_record.h"
#include "src/Media/osd_overlay.h"
#include "src/Media/video_analysis.h"
#include "src/Media/video_pipeline.h"

namespace {

constexpr auto kTick = std::chrono::milliseconds(10);
constexpr auto kMaxLag = std::chrono::milliseconds(100);  // then the pace restarts: no burst of ticks
constexpr uint16_t kMinuteTicks = 6000;
constexpr int kSyncEveryMinutes = 60;
constexpr uint16_t kMdRearmShort = 500;
constexpr uint16_t kMdRearmLong = 3500;
constexpr int kLongPushDelay = 3000;

void Stop(TimeTaskSlot slot) { StopTimer(slot); }

void ClockSync() { IPC_APP_Sync_Utc_Time(); }

void ImageSendDue() {
  Stop(kImageSendTimer);
  PushReady = 1;
  StartSendImageThread();
}

void MinuteDue() {
  SetTimer(kMinuteTick, kMinuteTicks);
  // Every 60th minute starts a clock sync on its own thread, so the tick does not wait for the
  // cloud.
  if (++MinuteCounter % kSyncEveryMinutes == 0) StartAppThread("ClockSync", ClockSync);
}

void UnlockRelayDue() {
  Stop(kUnlockRelayTimer);
  SetUnlockRelay(UnlockDoor, 0);
  ReportDoorUnlockState(UnlockDoor, 0);
}

void FloorTalkDue() {
  Stop(kFloorTalkTimer);
  if (gDeviceState.CodedMonitorActive) {
    gDeviceState.CodedMonitorActive = 0;
    // A coded monitor session is taken off before the ordinary take-off order goes out.
    SendCodedOrderMsg(ComOrder_CodingTakeOff, 1);
  }
  SetSystemMainState(kStateIdle);
  SendOrderMsg(ComOrder_TakeOff, 0, 0, 0);
  SelectDoorPath(gCurrentDoor, 0);
  StopTimer(kIdrRequestTimer);
  gDeviceState.P2pViewerCount = 0;
  gCurrentDoor = 0;
  gDeviceState.VideoActive = 0;
  if (gDeviceState.TakeUpRoom == kPhoneTakeUpRoom) {
    ResetDoorbellState();
    gDeviceState.TakeUpRoom = kNoTakeUpRoom;
  }
  PushReady = 1;
}

void CallTimeoutDue() {
  Stop(kCallTimeout);
  SetSystemMainState(kStateIdle);
  if (gDeviceState.P2pViewerCount == 0) {
    DoorMonitorSwitch(gCurrentDoor, 0);
    ResetDoorbellState();
    if (MotionHandlingAllowed()) {
      if (MdRearmPending == 1) {
        MdRearmPending = 0;
        ZuboMDMsgHandle(1);
      } else {
        // A PushDelay of 3000 or more re-arms motion detection after 500 ticks (5 s); a shorter
        // delay waits 3500 ticks (35 s).
        SetTimer(kMdRearmTimer, PushDelay > kLongPushDelay - 1 ? kMdRearmShort : kMdRearmLong);
      }
    }
    gDeviceState.VideoActive = 0;
  }
  PushReady = 1;
}

void MdRearmDue() {
  Stop(kMdRearmTimer);
  if (MotionHandlingAllowed()) ZuboMDMsgHandle(1);
}

void IdrRequestDue() {
  Stop(kIdrRequestTimer);
  gDeviceState.VideoActive = 1;
  VencRequestIdr();
}

void KeyLedDue() {
  Stop(kKeyLedTimer);
  if (KeyStep != 0) {
    SavePushDelay(PushDelay);
    KeyStep = 0;
    SetLedStatus(SavedLedStatus);
  } else {
    SetLedStatus(0);
    AddressLearnMode = 0;
  }
}

void CodedTakeUpDue() {
  Stop(kCodedTakeUpTimer);
  SendCodedOrder(ComOrder_CodingTakeUp, uint32_t(gDeviceState.DoorAddress.load()),
                 uint32_t(CodingAddress.load()));
  SendTalkOrder(ComOrder_TakeUp, 0, 1, 0);
}

void UnlockEndDue() {
  Stop(kUnlockEndTimer);
  ReportDoorUnlockState(gCurrentDoor, 0);
  if (DoorRingActive != 1) return;
  DoorRingActive = 0;
  SetSystemMainState(kStateIdle);
  DoorMonitorSwitch(gCurrentDoor, 0);
  if (MotionHandlingAllowed()) ResumeMotionWatch();
}

void RecordStopDue() {
  Stop(kRecordStopTimer);
  MP4RecordStop();
}

void CaptureWindowDue() {
  Stop(kCaptureWindow);
  SetCaptureRequest();
}

void PromptJoinDue() {
  Stop(kPromptJoinTimer);
  EndPromptPlayback();
}

using SlotAction = void (*)();

// Actions in slot order; null: the slot stops at 0.
constexpr SlotAction kActions[kTimeTaskSlotCount] = {
    ImageSendDue,   MinuteDue,      UnlockRelayDue, FloorTalkDue,     CallTimeoutDue,
    MdRearmDue,     IdrRequestDue,  KeyLedDue,      CodedTakeUpDue,   UnlockEndDue,
    RecordStopDue,  nullptr,        nullptr,        nullptr,          nullptr,
    nullptr,        CaptureWindowDue, nullptr,      nullptr,          nullptr,
    PromptJoinDue,
};

// Counts the slot down; true when it reads 0 now. A concurrent re-arm wins.
bool CountDown(std::atomic<uint16_t>& slot) {
  uint16_t v = slot;
  // A slot with bit 15 set is left alone and never fires.
  if (v & 0x8000) return false;
  // Example: a slot holding 1 is swapped to 0 and fires now. A slot holding 0 is not swapped and
  // fires again on every tick until it is stopped or re-armed, which is why each action stops its
  // slot. If another thread rewrote the slot after the load, the swap fails and this tick skips
  // the slot.
  if (v > 0 && !slot.compare_exchange_strong(v, uint16_t(v - 1))) return false;
  return v <= 1;
}

void TimeTaskThread() {
  APP_LOG_THREAD_START();
  // Ticks keep a 10 ms pace on the monotonic clock, so countdowns hold their
  // durations however long the actions take.
  auto next = std::chrono::steady_clock::now();
  while (AppThreadsRunning()) {
    TimeTaskTick();
    next += kTick;
    auto now = std::chrono::steady_clock::now();
    if (now - next > kMaxLag) next = now;
    AppSleepUntil(next);
  }
}

}  // namespace

void TimeTaskTick() {
  for (int i = 0; i < kTimeTaskSlotCount; ++i) {
    if (i == kIdrRequestTimer + 1) OsdPictureTick();
    if (!CountDown(gDeviceState.TimeTaskTimers[i])) continue;
    if (kActions[i]) kActions[i]();
    else StopTimer(TimeTaskSlot(i));
  }
  int16_t keepAlive = gDeviceState.RecordKeepAlive;
  // RecordKeepAlive drops by one per tick while it is positive; the compare-exchange keeps a
  // concurrent re-arm from being overwritten.
  if (keepAlive > 0) gDeviceState.RecordKeepAlive.compare_exchange_strong(keepAlive, int16_t(keepAlive - 1));
}

int SyncSystemTimeFromRtc() {
  RtcTime rtc{};
  if (PCF8563_GetTime(&rtc) != 0) return -1;
  // The RTC fields go through LocalTimeOf to give the seconds of timeval; microseconds are 0.
  timeval tv{LocalTimeOf(rtc.year, rtc.month, rtc.day, rtc.hour, rtc.minute, rtc.second), 0};
  return plat_settimeofday(&tv);
}

void StartTimeTask() {
  SyncSystemTimeFromRtc();
  LoadCallSettings();
  StartAppThread("TimeTaskThread", TimeTaskThread);
}
