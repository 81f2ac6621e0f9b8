/*
 * Defines the shared call record, the call flags and the countdown-slot accessors. Every slot
 * starts stopped except the minute tick, which is armed at 6000 ticks (60 s at 10 ms).
 */
#include "src/Control/CallData.h"

namespace {

constexpr uint16_t kMinuteTicks = 6000;

}  // namespace

DeviceStateRecord::DeviceStateRecord() {
  for (auto& slot : TimeTaskTimers) slot = kTimerStopped;
  // Set after the loop so that it overrides the stop.
  TimeTaskTimers[kMinuteTick] = kMinuteTicks;
}

DeviceStateRecord gDeviceState;
std::atomic<uint8_t> gCurrentDoor{0};
std::atomic<uint8_t> UnlockDoor{0};
std::atomic<int32_t> DoorRingActive{0};
std::atomic<int32_t> MdRearmPending{0};
std::atomic<int32_t> PushDelay{0};
std::atomic<uint8_t> PushReady{1};
std::atomic<int32_t> KeyStep{0};
std::atomic<int32_t> SavedLedStatus{0};
std::atomic<int32_t> AddressLearnMode{0};
std::atomic<int32_t> MinuteCounter{0};
std::atomic<uint8_t> FloorModel{0};
std::atomic<int32_t> CodingAddress{0};

void SetTimer(TimeTaskSlot slot, uint16_t ticks) { gDeviceState.TimeTaskTimers[slot] = ticks; }
void StopTimer(TimeTaskSlot slot) { SetTimer(slot, kTimerStopped); }
uint16_t TimerValue(TimeTaskSlot slot) { return gDeviceState.TimeTaskTimers[slot]; }
bool TimerStopped(TimeTaskSlot slot) { return TimerValue(slot) == kTimerStopped; }
bool TimerRunning(TimeTaskSlot slot) {
  uint16_t v = TimerValue(slot);
  // 0 means run out but not stopped: 500 gives true, while 0 and 0xFFFF give false.
  return v != kTimerStopped && v != 0;
}

