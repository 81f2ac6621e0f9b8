// Countdown slots of the tick, the timers armed with each call state and the
// countdown actions.
#include <fstream>
#include <thread>

#include "door_bus_fixture.h"
#include "src/Control/TimeTask.h"
#include "src/Control/UserSettings.h"
#include "tests/support/new_process.h"

namespace {

using Strings = std::vector<std::string>;

// The minute tick counts its firings and re-arms itself with 6000.
TEST(CountdownSlots, StoppedTopBitFireAtZeroRearm) {
  // Each case arms kMinuteTick with start and runs ticks. fired is the growth of MinuteCounter and
  // after is the slot's value afterwards. Example: start 3 gives 1 left after two ticks; the third
  // tick fires and re-arms 6000.
  struct {
    const char* name;
    uint16_t start;
    int ticks;
    int fired;
    uint16_t after;
  } cases[] = {
      {"stopped never fires", kTimerStopped, 20, 0, kTimerStopped},
      {"top bit set does not count", 0x8003, 20, 0, 0x8003},
      {"1 fires in the next tick", 1, 1, 1, 6000},
      {"3 has not fired after 2 ticks", 3, 2, 0, 1},
      {"3 fires in the third tick and re-arms", 3, 3, 1, 6000},
      {"0 fires in the next tick", 0, 1, 1, 6000},
      {"re-armed slot counts on", 1, 5, 1, 5996},
  };
  // MinuteCounter is never reset here, so each case measures its own increase.
  for (const auto& c : cases) {
    int before = MinuteCounter;
    SetTimer(kMinuteTick, c.start);
    for (int i = 0; i < c.ticks; ++i) TimeTaskTick();
    EXPECT_EQ(MinuteCounter - before, c.fired) << c.name;
    EXPECT_EQ(TimerValue(kMinuteTick), c.after) << c.name;
  }
}

// A slot with no action goes from 1 to kTimerStopped, not to 0, and then stays idle.
TEST(CountdownSlots, SlotsWithoutActionStopAtZero) {
  for (TimeTaskSlot slot : {kAnalysisDelay, kGateRelayHoldOff, kPushWaitTimer, kTalkAudioHold}) {
    SetTimer(slot, 2);
    TimeTaskTick();
    EXPECT_EQ(TimerValue(slot), 1);
    TimeTaskTick();
    EXPECT_EQ(TimerValue(slot), kTimerStopped);
  }
}

// Runs in a fresh process, so timers armed by earlier tests cannot affect the start values
// checked.
TEST(CountdownSlots, StartState) {
  zubo_test::expect_in_new_process([] {
    for (int i = 0; i < kTimeTaskSlotCount; ++i)
      EXPECT_EQ(TimerValue(TimeTaskSlot(i)), i == kMinuteTick ? 6000 : kTimerStopped) << i;
  });
}

// SetSystemMainState arms the call timeout and the floor talk timer from the state and FloorModel,
// for example 4500 for plain ringing and 9000 for floor ringing. Preset 77 values show which slots
// it stops: the motion re-arm survives only with a high byte of 0 or 5, and the push wait only
// while ringing.
TEST(CallStateTimers, ArmedPerState) {
  struct {
    uint8_t floor;
    int pushDelay;
    uint16_t state;
    uint16_t callTimeout;
    uint16_t floorTalk;
  } cases[] = {
      {0, 1500, 0x101, 4500, kTimerStopped}, {0, 1500, 0x301, 9600, kTimerStopped},
      {0, 1500, 0x202, 9600, kTimerStopped}, {0, 1500, 0x000, kTimerStopped, kTimerStopped},
      {0, 1500, 0x500, kTimerStopped, kTimerStopped}, {1, 6000, 0x102, 9000, 12400},
      {1, 100, 0x302, 9600, 12400},          {1, 100, 0x500, kTimerStopped, 12400},
      {1, 100, 0x201, 9600, kTimerStopped},  {1, 100, 0x000, kTimerStopped, kTimerStopped},
  };
  for (const auto& c : cases) {
    FloorModel = c.floor;
    PushDelay = c.pushDelay;
    SetTimer(kMdRearmTimer, 77);
    SetTimer(kPushWaitTimer, 77);
    SetSystemMainState(c.state);
    EXPECT_EQ(gDeviceState.SystemMainState, c.state);
    EXPECT_EQ(TimerValue(kCallTimeout), c.callTimeout) << std::hex << c.state;
    EXPECT_EQ(TimerValue(kFloorTalkTimer), c.floorTalk) << std::hex << c.state;
    bool ringing = (c.state >> 8) == 1;
    EXPECT_EQ(TimerValue(kMdRearmTimer), (c.state >> 8) == 0 || (c.state >> 8) == 5 ? 77 : kTimerStopped);
    EXPECT_EQ(TimerValue(kPushWaitTimer), ringing ? 77 : kTimerStopped);
  }
  // The last case left the state at 0.
  EXPECT_EQ(GetSystemMainState(), 0);
  SetSystemMainState(0x302);
  // The getters split the state: the high byte gives the main state 0x300 and the low byte the
  // sub-state 2.
  EXPECT_EQ(GetSystemMainState(), 0x300);
  EXPECT_EQ(GetSystemSubState(), 2);
}

using CountdownActions = DoorBusTest;

// Runs ticks until the slot has fired (at most its value + 1 ticks).
void RunOut(TimeTaskSlot slot) {
  // A slot armed with 1 fires on the next tick, as the "1 fires in the next tick" case shows.
  SetTimer(slot, 1);
  TimeTaskTick();
}

// With a viewer present the timeout drops the state to 0 but queues no order and keeps video
// active; it also sets PushReady.
TEST_F(CountdownActions, CallTimeoutWithAViewerKeepsTheDoorPath) {
  SetSystemMainState(0x201);
  gDeviceState.P2pViewerCount = 1;
  gDeviceState.VideoActive = 1;
  PushReady = 0;
  RunOut(kCallTimeout);
  EXPECT_EQ(gDeviceState.SystemMainState, 0);
  EXPECT_EQ(TakeOrders(), Strings{});
  EXPECT_EQ(gDeviceState.VideoActive, 1);
  EXPECT_EQ(PushReady, 1);
}

// With MdRearmPending set, motion handling is turned on at once and the re-arm slot stays stopped.
// Otherwise the re-arm slot is armed from PushDelay: 3000 gives 500 and 2999 gives 3500.
TEST_F(CountdownActions, CallTimeoutRearmsMotionWatch) {
  struct {
    int mdRearmPending;
    int pushDelay;
    uint16_t mdRearm;
    size_t mdOn;
  } cases[] = {{1, 100, kTimerStopped, 1}, {0, 3000, 500, 0}, {0, 2999, 3500, 0}};
  // The re-arm slot comes after the call time-out: it counts once in the same tick.
  for (const auto& c : cases) {
    ClearCalls();
    MdRearmPending = c.mdRearmPending;
    PushDelay = c.pushDelay;
    SetSystemMainState(0x101);
    gDeviceState.VideoActive = 1;
    RunOut(kCallTimeout);
    EXPECT_EQ(gDeviceState.SystemMainState, 0);
    EXPECT_EQ(TakeOrders(), Strings{"5 0 0 0"});
    // The re-arm slot already counted once in the firing tick, so 500 is read back as 499.
    uint16_t rearm = c.mdRearm == kTimerStopped ? kTimerStopped : uint16_t(c.mdRearm - 1);
    EXPECT_EQ(TimerValue(kMdRearmTimer), rearm) << c.pushDelay;
    EXPECT_EQ(CallsOf("ZuboMDMsgHandle 1").size(), c.mdOn);
    EXPECT_EQ(CallsOf("ResponedDoorbell").size(), 2u);
    EXPECT_EQ(gDeviceState.VideoActive, 0);
  }
}

// An unlock drives the door-2 relay bit for 500 ticks and refuses a second unlock while it is on.
// When the slot fires, the bit is cleared and door index 1 is reported locked.
TEST_F(CountdownActions, UnlockRelayOffAfterItsTime) {
  gCurrentDoor = 1;
  ASSERT_EQ(UnlockCurrentDoor(), 0);
  EXPECT_EQ(TimerValue(kUnlockRelayTimer), 500);
  EXPECT_TRUE(ShiftRegShadow() & kSrUnlockDoor2);
  EXPECT_EQ(UnlockCurrentDoor(), -1);  // ignored while the relay is on
  RunOut(kUnlockRelayTimer);
  EXPECT_FALSE(ShiftRegShadow() & kSrUnlockDoor2);
  EXPECT_EQ(CallsOf("ReportDoorUnlockState"), Strings{"ReportDoorUnlockState 1 0"});
  EXPECT_EQ(CallsOf("PlayUnlockPrompt").size(), 1u);
}

// When a button call ends its unlock window, the unit goes back to watching door 1 (0x201) rather
// than to idle, and motion handling is turned on.
TEST_F(CountdownActions, UnlockEndOfAButtonCallReturnsToMotionWatch) {
  DoorRingActive = 1;
  gCurrentDoor = 1;
  SetSystemMainState(0x102);
  RunOut(kUnlockEndTimer);
  EXPECT_EQ(gDeviceState.SystemMainState, 0x201);
  EXPECT_EQ(gCurrentDoor, 0);
  EXPECT_EQ(TakeOrders(), (Strings{"5 0 0 0", "6 0 0 0"}));
  EXPECT_EQ(CallsOf("ReportDoorUnlockState"), Strings{"ReportDoorUnlockState 1 0"});
  EXPECT_EQ(CallsOf("ZuboMDMsgHandle"), Strings{"ZuboMDMsgHandle 1"});
}

// The floor talk timer ends the call: two orders are queued, and the door, take-up room and coded
// monitor flag are reset. PushReady is set.
TEST_F(CountdownActions, FloorCallEnd) {
  FloorModel = 1;
  gDeviceState.CodedMonitorActive = 1;
  gDeviceState.TakeUpRoom = kPhoneTakeUpRoom;
  gCurrentDoor = 1;
  SetSystemMainState(0x302);
  PushReady = 0;
  RunOut(kFloorTalkTimer);
  EXPECT_EQ(gDeviceState.SystemMainState, 0);
  EXPECT_EQ(TakeOrders(), (Strings{"42 0 0 1", "5 0 0 0"}));
  EXPECT_EQ(gCurrentDoor, 0);
  EXPECT_EQ(gDeviceState.TakeUpRoom, kNoTakeUpRoom);
  EXPECT_EQ(gDeviceState.CodedMonitorActive, 0);
  EXPECT_EQ(PushReady, 1);
}

// Both frames are written in the same tick, the coded order before the plain take-up.
TEST_F(CountdownActions, CodedTakeUpSendsTwoFramesAtOnce) {
  OpenBus();
  gDeviceState.DoorAddress = 30010001;
  CodingAddress = 3581;
  RunOut(kCodedTakeUpTimer);
  EXPECT_EQ(StationFrames(), (Strings{"02 36 b1 11 39 12 ed 1e 10 10 ee 03",
                                      "02 18 10 11 10 10 10 10 10 15 9e 03"}));
}

TEST_F(CountdownActions, CaptureWindowRequestsThePicture) {
  RunOut(kCaptureWindow);
  EXPECT_EQ(CallsOf("SetCaptureRequest").size(), 1u);
  EXPECT_EQ(TimerValue(kCaptureWindow), kTimerStopped);
}

// The IDR slot marks video active and requests one IDR. The image send slot sets PushReady and
// pushes the snapshot's content ("SNAP") without waiting for it, so the test waits for the push
// and then for the file's removal.
TEST_F(CountdownActions, IdrRequestAndImageSend) {
  RunOut(kIdrRequestTimer);
  EXPECT_EQ(gDeviceState.VideoActive, 1);
  EXPECT_EQ(CallsOf("VencRequestIdr").size(), 1u);
  write("/dev/demo_snapshot.jpg", "SNAP");
  PushReady = 0;
  RunOut(kImageSendTimer);
  EXPECT_EQ(PushReady, 1);
  ASSERT_NE(WaitCall("Doorbell", 2000), 0u);
  EXPECT_EQ(CallsOf("Doorbell"), Strings{"Doorbell 0 SNAP 1"});
  // Polls up to 100 times at 10 ms, since the snapshot is removed after the push.
  for (int i = 0; i < 100 && std::filesystem::exists(root + "/dev/demo_snapshot.jpg"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(root + "/dev/demo_snapshot.jpg"));
}

// Reaching 59 triggers nothing checked here. The tick that brings MinuteCounter to 60 starts a UTC
// sync, which is awaited because it runs in the background.
TEST_F(CountdownActions, ClockSyncEverySixtiethMinute) {
  MinuteCounter = 58;
  RunOut(kMinuteTick);
  EXPECT_EQ(TimerValue(kMinuteTick), 6000);
  EXPECT_EQ(MinuteCounter, 59);
  RunOut(kMinuteTick);
  EXPECT_NE(WaitCall("IPC_APP_Sync_Utc_Time", 2000), 0u);
  EXPECT_EQ(MinuteCounter, 60);
}

TEST_F(CountdownActions, ClockFromTheRealTimeClock) {
  ASSERT_EQ(SyncSystemTimeFromRtc(), 0);
  auto clock = EventsWith("clock", "set ");
  ASSERT_EQ(clock.size(), 1u);
  // The event text is "set " followed by the seconds value, so substr(4) leaves the number.
  long long set = std::stoll(clock[0].text.substr(4));
  EXPECT_LE(std::llabs(set - (long long)time(nullptr)), 2);  // the simulated clock runs with the host's
}

}  // namespace
