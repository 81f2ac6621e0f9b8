// What a frame from an indoor station does to the call state, the bus and the
// timers.
#include <thread>

#include "door_bus_fixture.h"
#include "tests/support/wait.h"

namespace {

using Strings = std::vector<std::string>;
using Timers = std::vector<std::pair<TimeTaskSlot, uint16_t>>;

// The station frame for one case, the setup run before it and every result checked afterwards.
// Timers not listed are not checked, and check defaults to doing nothing.
struct DispatchCase {
  const char* name;
  void (*setup)();
  const char* line;  // the station's frame
  uint16_t state;    // SystemMainState afterwards
  int door;          // gCurrentDoor afterwards
  Strings orders;    // queued as "order value1 value2 target"
  Strings frames;    // written to the bus at once
  Timers timers;
  Strings calls;     // calls into the neighbouring modules, in order
  void (*check)() = [] {};
};

// Setup for cases that need nothing beyond ResetCallState.
void Nothing() {}

// A case expects exactly one ring pulse on gpio 79 when its first listed timer is
// kRingOutputHoldOff with a running value. Every other case expects none.
const DispatchCase kCases[] = {
    {"trigger with value 2 changes nothing", Nothing, "02 10 12 10 10 10 10 15 10 11 98 03", 0, 0,
     {}, {}, {{kRingOutputHoldOff, kTimerStopped}}, {}},
    {"trigger while talking only switches the door", [] { SetSystemMainState(0x301); },
     "02 10 11 10 10 10 10 15 10 11 97 03", 0x301, 1, {}, {}, {{kRingOutputHoldOff, kTimerStopped}},
     {}},
    {"trigger for door 2 while idle rings door 2", [] { PushReady = 0; },
     "02 10 11 10 10 10 10 15 10 11 97 03", 0x102, 1, {}, {},
     {{kRingOutputHoldOff, 500}, {kCallTimeout, 3000}}, {},
     [] { EXPECT_EQ(gDeviceState.VideoActive, 1); }},
    {"take-up while a phone views answers with a monitor order",
     [] {
       gDeviceState.P2pViewerCount = 1;
       gCurrentDoor = 1;
       SetSystemMainState(0x202);
     },
     "02 18 10 10 10 10 10 15 10 11 9e 03", 0x202, 1, {}, {"02 16 11 10 10 10 10 10 10 15 9c 03"},
     {{kCallTimeout, 200}}, {}, [] { EXPECT_EQ(gDeviceState.TakeUpRoom, kNoTakeUpRoom); }},
    {"take-up records the station holding the call", Nothing, "02 18 10 10 10 10 10 15 10 11 9e 03",
     0, 0, {}, {}, {{kCallTimeout, 200}}, {}, [] { EXPECT_EQ(gDeviceState.TakeUpRoom, 1); }},
    {"take-up of a button call keeps its time-out",
     [] {
       DoorRingActive = 1;
       SetSystemMainState(0x101);
     },
     "02 18 10 10 10 10 10 15 10 11 9e 03", 0x101, 0, {}, {}, {{kCallTimeout, 3000}}, {}},
    {"unlock from a station not holding the call does nothing",
     [] { gDeviceState.TakeUpRoom = 1; }, "02 1d 10 10 10 10 10 15 10 12 a4 03", 0, 0, {}, {},
     {{kUnlockEndTimer, kTimerStopped}, {kUnlockRelayTimer, kTimerStopped}}, {}},
    {"unlock from the call holder", [] { gDeviceState.TakeUpRoom = 1; },
     "02 1d 10 10 10 10 10 15 10 11 a3 03", 0, 0, {"13 0 0 0"}, {},
     {{kUnlockEndTimer, 500}, {kUnlockRelayTimer, 500}},
     {"ReportDoorUnlockState 0 1", "PlayUnlockPrompt", "OsdPictureShow 0 50 400"},
     [] { EXPECT_TRUE(ShiftRegShadow() & kSrUnlockDoor1); }},
    {"unlock feedback 3 ends the unlock in 3 s", Nothing, "02 1e 13 10 10 10 10 15 10 11 a7 03", 0,
     0, {}, {}, {{kUnlockEndTimer, 300}}, {}},
    {"state query while talking at door 2",
     [] {
       gCurrentDoor = 1;
       SetSystemMainState(0x302);
     },
     "02 13 10 10 10 10 10 15 10 11 99 03", 0x302, 1, {}, {"02 21 10 15 10 12 10 11 10 15 ae 03"},
     {}, {}},
    {"state query 16 otherwise", Nothing, "02 20 10 10 10 10 10 15 10 11 a6 03", 0, 0, {},
     {"02 21 10 12 10 10 10 11 10 15 a9 03"}, {}, {}},
    {"frame for another target is dropped", Nothing, "02 13 10 10 10 10 10 13 10 11 97 03", 0, 0,
     {}, {}, {}, {}},
    {"floor model takes a frame for its room",
     [] {
       FloorModel = 1;
       // The next case uses the same address with a frame one byte apart, and that frame is
       // dropped.
       CodingAddress = 3581;
     },
     "02 13 10 10 10 10 10 45 68 21 b1 03", 0, 0, {}, {"02 21 10 12 10 10 10 41 68 25 c1 03"}, {},
     {}},
    {"floor model drops a frame for another room",
     [] {
       FloorModel = 1;
       CodingAddress = 3581;
     },
     "02 13 10 10 10 10 10 45 69 21 b2 03", 0, 0, {}, {}, {}, {}},
    {"take-off by the holder of a button call returns to the motion watch",
     [] {
       DoorRingActive = 1;
       gDeviceState.TakeUpRoom = 1;
       gCurrentDoor = 1;
       SetSystemMainState(0x102);
     },
     "02 15 10 10 10 10 10 15 10 11 9b 03", 0x201, 0, {"5 0 0 0", "6 0 0 0"}, {}, {},
     {"ResponedDoorbell 0 1", "ResponedDoorbell 1 1", "EndPromptPlayback", "ZuboMDMsgHandle 1"},
     [] {
       EXPECT_EQ(gDeviceState.TakeUpRoom, kNoTakeUpRoom);
       EXPECT_EQ(DoorRingActive, 0);
     }},
    {"take-off by another station is ignored",
     [] {
       gDeviceState.TakeUpRoom = 2;
       SetSystemMainState(0x101);
     },
     "02 15 10 10 10 10 10 15 10 11 9b 03", 0x101, 0, {}, {}, {}, {}},
    {"coded busy for this room", [] { CodingAddress = 3581; }, "02 33 ed 1e 10 10 10 10 10 10 9e 03",
     0x500, 0, {}, {}, {{kCallTimeout, kTimerStopped}}, {}},
    {"coded busy for another room", [] { CodingAddress = 3581; },
     "02 33 ee 1e 10 10 10 10 10 10 9f 03", 0, 0, {}, {}, {}, {}},
    {"floor address names floor and room block", [] { CodingAddress = 3581; },
     "02 3f 13 1c 10 10 10 10 10 10 ce 03", 0, 0, {}, {}, {}, {},
     [] {
       EXPECT_EQ(FloorModel, 1);
       EXPECT_EQ(CodingAddress, 123581);
       EXPECT_EQ(gDeviceState.DoorAddress, 30120001);
     }},
    {"coded take-off for this room while ringing",
     [] {
       CodingAddress = 3581;
       SetSystemMainState(0x101);
     },
     "02 3a b1 11 39 12 ed 1e 10 10 f2 03", 0, 0, {"5 0 0 0"}, {}, {{kCallTimeout, kTimerStopped}},
     {}},
    {"room address set during address learning",
     [] {
       FloorModel = 1;
       AddressLearnMode = 1;
       // A running key LED timer, so the case can see that the frame stops it.
       SetTimer(kKeyLedTimer, 700);
     },
     "02 3c 10 10 10 10 ed 1e 10 10 a7 03", 0, 0, {}, {"02 3e 10 10 10 10 ed 1e 10 10 a9 03"},
     {{kKeyLedTimer, kTimerStopped}}, {"SetLedStatus 0"},
     [] {
       EXPECT_EQ(CodingAddress, 3581);
       EXPECT_EQ(AddressLearnMode, 0);
       // The learned address is also stored, and LoadRoomAddress reads back 3581.
       int32_t stored = 0;
       EXPECT_EQ(LoadRoomAddress(&stored), 0);
       EXPECT_EQ(stored, 3581);
     }},
    {"room address outside address learning is ignored", [] { FloorModel = 1; },
     "02 3c 10 10 10 10 ed 1e 10 10 a7 03", 0, 0, {}, {}, {}, {},
     [] { EXPECT_EQ(CodingAddress, 0); }},
    {"coded ring for this room with a coded monitor open",
     [] {
       CodingAddress = 3581;
       gDeviceState.CodedMonitorActive = 1;
     },
     "02 34 ed 1e 10 10 b1 11 39 12 ec 03", 0x101, 0, {}, {},
     {{kRingOutputHoldOff, 300}, {kCodedTakeUpTimer, 200}}, {}},
};

// Stops every timer slot and resets call data and the shift register, so no case inherits
// another's state. The bus stays open across cases.
void ResetCallState() {
  for (int i = 0; i < kTimeTaskSlotCount; ++i) StopTimer(TimeTaskSlot(i));
  DoorBusTest::ResetCallData();
  ShiftRegInit();
}

using Dispatcher = DoorBusTest;

// For each case, setup runs first. Queued orders, station frames and recorded calls are then
// drained and the ring pulse count noted, so that only output caused by the delivered frame is
// compared.
TEST_F(Dispatcher, StationFrames) {
  OpenBus();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ResetCallState();
    c.setup();
    TakeOrders();
    StationFrames(10);
    ClearCalls();
    size_t pulses = EventsWith("gpio", "79 value 1").size();
    Deliver(c.line);
    EXPECT_EQ(gDeviceState.SystemMainState, c.state);
    EXPECT_EQ(gCurrentDoor, c.door);
    EXPECT_EQ(TakeOrders(), c.orders);
    // Waits up to 2 s for each expected frame, then 60 ms for more, so an extra frame fails the
    // comparison.
    EXPECT_EQ(StationFrames(60, c.frames.size()), c.frames);
    for (auto [slot, ticks] : c.timers) EXPECT_EQ(TimerValue(slot), ticks) << "slot " << slot;
    Strings calls;
    for (const auto& call : Calls()) calls.push_back(call.text);
    EXPECT_EQ(calls, c.calls);
    bool rings = c.timers.size() && c.timers[0].first == kRingOutputHoldOff &&
                 c.timers[0].second != kTimerStopped;
    EXPECT_EQ(EventsWith("gpio", "79 value 1").size() - pulses, rings ? 1u : 0u);
    c.check();
  }
}

// The picture capture follows the trigger later, so the test waits for it and for the push wait
// timer to start before checking the push timers.
TEST_F(Dispatcher, TriggerPushesAndReportsTheRingDp) {
  OpenBus();
  Deliver("02 10 10 10 10 10 10 15 10 11 96 03");
  EXPECT_EQ(gDeviceState.SystemMainState, 0x101);
  EXPECT_EQ(CallsOf("ResponedDoorbell"), Strings{"ResponedDoorbell 0 0"});
  ASSERT_NE(WaitCall("CapturePicture 0", 3000), 0u);
  ASSERT_TRUE(zubo_test::wait_for([] { return TimerValue(kPushWaitTimer) != kTimerStopped; }));
  EXPECT_EQ(PushReady, 0);
  EXPECT_EQ(TimerValue(kImageSendTimer), kPushDelayMin);  // power-on delay 0 pushes after 15 ticks
  EXPECT_EQ(TimerValue(kPushWaitTimer), 200);
  Deliver("02 18 10 10 10 10 10 15 10 11 9e 03");  // a station answers: no push
  EXPECT_EQ(TimerValue(kImageSendTimer), kTimerStopped);
}

// A take-up delivered 100 ms after the trigger, before the capture is seen, still lets the capture
// happen but leaves image sending stopped, and records station 1 as holding the call.
TEST_F(Dispatcher, TakeUpBeforeThePictureTimerIsArmedCancelsThePush) {
  OpenBus();
  Deliver("02 10 10 10 10 10 10 15 10 11 96 03");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Deliver("02 18 10 10 10 10 10 15 10 11 9e 03");
  ASSERT_NE(WaitCall("CapturePicture 0", 3000), 0u);
  // Waits after the capture so that a late arming of the image timer would show in the check
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(TimerValue(kImageSendTimer), kTimerStopped);
  EXPECT_EQ(gDeviceState.TakeUpRoom, 1);
}

}  // namespace
