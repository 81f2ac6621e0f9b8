#pragma once
// Call data of the door station: the call-state record with its countdown
// slots (10 ms ticks) and the process-wide call flags. Plain process-wide data
// shared by the tick, door-bus, button and key threads and the phone
// callbacks; every field is one atomic store.
#include <atomic>
#include <cstdint>

// High byte of SystemMainState; the low byte is the door of the call (1 or 2).
enum SystemMainStateValue : uint16_t {
  kStateIdle = 0x000,
  kStateRinging = 0x100,
  kStateMonitoring = 0x200,
  kStateTalking = 0x300,
  kStateLineBusy = 0x500,
};

// Countdown slots in 10 ms ticks, in the order the tick handles them.
enum TimeTaskSlot : int {
  kImageSendTimer,
  kMinuteTick,
  kUnlockRelayTimer,
  kFloorTalkTimer,
  kCallTimeout,
  kMdRearmTimer,
  kIdrRequestTimer,
  kKeyLedTimer,
  kCodedTakeUpTimer,
  kUnlockEndTimer,
  kRecordStopTimer,
  kAnalysisDelay,
  kParamFrameHoldOff,
  kGateRelayHoldOff,
  kRingOutputHoldOff,
  kMotionEventHoldOff,
  kCaptureWindow,
  kTalkAudioHold,
  kPushWaitTimer,
  kPushHoldOffTimer,
  kPromptJoinTimer,
  kTimeTaskSlotCount,
};

inline constexpr uint16_t kTimerStopped = 0xFFFF;  // any value with the top bit set does not count
inline constexpr uint8_t kNoTakeUpRoom = 255;
inline constexpr uint8_t kPhoneTakeUpRoom = 5;  // the unit itself, for the phone

struct DeviceStateRecord {
  DeviceStateRecord();
  std::atomic<int32_t> OrderQueueId{-1};
  std::atomic<uint16_t> SystemMainState{kStateIdle};
  std::atomic<int32_t> P2pViewerCount{0};
  std::atomic<int32_t> DoorAddress{0};
  std::atomic<uint8_t> TakeUpRoom{kNoTakeUpRoom};
  std::atomic<uint8_t> CodedMonitorActive{0};
  std::atomic<uint8_t> VideoActive{0};
  std::atomic<uint16_t> TimeTaskTimers[kTimeTaskSlotCount];
  std::atomic<int16_t> RecordKeepAlive{-1};  // the recorder's keep-alive, -1 idle; counts down only
};
extern DeviceStateRecord gDeviceState;

extern std::atomic<uint8_t> gCurrentDoor;  // 0 door 1, 1 door 2
extern std::atomic<uint8_t> UnlockDoor;    // door whose unlock relay is on
extern std::atomic<int32_t> DoorRingActive;  // the call was started by a door button here
extern std::atomic<int32_t> MdRearmPending;  // set by a button ring
extern std::atomic<int32_t> PushDelay;       // ticks from a doorbell press to the cloud push
extern std::atomic<uint8_t> PushReady;       // 1: no push pending
extern std::atomic<int32_t> KeyStep;
extern std::atomic<int32_t> SavedLedStatus;
extern std::atomic<int32_t> AddressLearnMode;
extern std::atomic<int32_t> MinuteCounter;
extern std::atomic<uint8_t> FloorModel;      // 1 once a floor-address frame named a floor
extern std::atomic<int32_t> CodingAddress;   // this unit's room address

inline constexpr int kPushDelayMin = 15;
inline constexpr int kPushDelayMax = 6000;

// Countdown slots.
void SetTimer(TimeTaskSlot slot, uint16_t ticks);
void StopTimer(TimeTaskSlot slot);
uint16_t TimerValue(TimeTaskSlot slot);
bool TimerStopped(TimeTaskSlot slot);  // exactly 0xFFFF
bool TimerRunning(TimeTaskSlot slot);  // neither stopped nor 0

