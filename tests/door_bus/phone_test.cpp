// Call state changes made by the phone and the cloud streamer.
#include "door_bus_fixture.h"
#include "src/Control/PhoneReactions.h"

namespace {

using Strings = std::vector<std::string>;
using PhoneReactions = DoorBusTest;

// With one alive session and gCurrentDoor 1, the expected state is 0x202, with the door in the low
// byte.
TEST_F(PhoneReactions, VideoStartMonitorsTheCurrentDoor) {
  gAnswers.aliveSessions = 1;
  gCurrentDoor = 1;
  Zubo_VideoStart();
  EXPECT_EQ(gDeviceState.SystemMainState, 0x202);
  EXPECT_EQ(gDeviceState.P2pViewerCount, 1);
  EXPECT_EQ(TimerValue(kIdrRequestTimer), 200);
  EXPECT_EQ(TimerValue(kCallTimeout), kTimerStopped);  // a phone monitor does not time out
  EXPECT_EQ(gDeviceState.VideoActive, 1);
  // Each RingBufferClean call is recorded once, so this counts the buffer clears made by one video
  // start.
  EXPECT_EQ(CallsOf("RingBufferClean").size(), 32u);
  EXPECT_EQ(CallsOf("VencRequestIdr").size(), 1u);
  // TakeOrders returns the queued orders as text, one string per order.
  EXPECT_EQ(TakeOrders(), Strings{"6 1 0 0"});
  EXPECT_EQ(read("/sys/class/gpio/gpio16/value").substr(0, 1), "0");  // amplifier on
}

// Ringing takes precedence: the state stays 0x101 and no IDR request is armed.
TEST_F(PhoneReactions, VideoStartWhileRingingKeepsTheRing) {
  SetSystemMainState(0x101);
  Zubo_VideoStart();
  EXPECT_EQ(gDeviceState.SystemMainState, 0x101);
  EXPECT_EQ(TimerValue(kIdrRequestTimer), kTimerStopped);
}

TEST_F(PhoneReactions, VideoStopWithTwoSessionsOnlyCounts) {
  gAnswers.aliveSessions = 2;
  gDeviceState.P2pViewerCount = 2;
  SetSystemMainState(0x201);
  Zubo_VideoStop();
  EXPECT_EQ(gDeviceState.P2pViewerCount, 1);
  EXPECT_EQ(gDeviceState.SystemMainState, 0x201);
  EXPECT_EQ(Calls().size(), 0u);
  EXPECT_EQ(TakeOrders(), Strings{});
}

// The last viewer leaving ends the view: state 0, door index back to 0, two orders queued and the
// take-up room cleared. Motion handling is turned on and the doorbell is answered twice.
TEST_F(PhoneReactions, LastVideoStopAtDoor2GoesBackToDoor1) {
  gAnswers.aliveSessions = 1;
  gCurrentDoor = 1;
  gDeviceState.TakeUpRoom = kPhoneTakeUpRoom;
  SetSystemMainState(0x202);
  Zubo_VideoStop();
  EXPECT_EQ(gDeviceState.SystemMainState, 0);
  EXPECT_EQ(gCurrentDoor, 0);
  EXPECT_EQ(TakeOrders(), (Strings{"5 0 0 0", "6 0 0 0"}));
  EXPECT_EQ(CallsOf("ZuboMDMsgHandle"), Strings{"ZuboMDMsgHandle 1"});
  EXPECT_EQ(CallsOf("ResponedDoorbell").size(), 2u);
  EXPECT_EQ(gDeviceState.TakeUpRoom, kNoTakeUpRoom);
}

// On a floor model the view ends by turning video off and hiding OSD row 0, without turning motion
// handling on.
TEST_F(PhoneReactions, LastVideoStopOnAFloorModelEndsTheView) {
  FloorModel = 1;
  gDeviceState.VideoActive = 1;
  SetSystemMainState(0x201);
  Zubo_VideoStop();
  EXPECT_EQ(gDeviceState.SystemMainState, 0);
  EXPECT_EQ(gDeviceState.VideoActive, 0);
  EXPECT_EQ(CallsOf("OsdPictureHide"), Strings{"OsdPictureHide 0"});
  EXPECT_EQ(CallsOf("ZuboMDMsgHandle"), Strings{});
}

// While ringing, a streaming start only stops a pending IDR request; no buffers are cleared and no
// order is queued.
TEST_F(PhoneReactions, StreamingStartWhileRingingLeavesThePath) {
  SetSystemMainState(0x101);
  SetTimer(kIdrRequestTimer, 50);
  Zubo_StreamingStart();
  EXPECT_EQ(TimerValue(kIdrRequestTimer), kTimerStopped);
  EXPECT_EQ(TakeOrders(), Strings{});
  EXPECT_EQ(CallsOf("RingBufferClean"), Strings{});
  EXPECT_EQ(gDeviceState.SystemMainState, 0x101);
}

// The state drops to 0 and one order is queued.
TEST_F(PhoneReactions, StreamingStopWithoutAlarmOrRecordingEndsTheView) {
  SetSystemMainState(0x201);
  Zubo_StreamingStop();  // motion processing alone does not keep the watch here
  EXPECT_EQ(gDeviceState.SystemMainState, 0);
  EXPECT_EQ(TakeOrders(), Strings{"5 0 0 0"});
}

// From 0x102 the call goes to 0x302: the high byte changes and the door byte is kept. The call
// timeout is rearmed with 9600 ticks.
TEST_F(PhoneReactions, TalkStartRecordsThePhoneAndTakesUp) {
  gCurrentDoor = 1;
  SetSystemMainState(0x102);
  Zubo_TalkStart();
  EXPECT_EQ(gDeviceState.TakeUpRoom, kPhoneTakeUpRoom);
  EXPECT_EQ(gDeviceState.SystemMainState, 0x302);
  EXPECT_EQ(TimerValue(kCallTimeout), 9600);
  EXPECT_EQ(TimerValue(kTalkAudioHold), 50);
  EXPECT_EQ(TakeOrders(), Strings{"8 1 1 0"});
  // Talk volume mode 0 is set twice on the plain installation.
  EXPECT_EQ(CallsOf("SetTalkVolume"), (Strings{"SetTalkVolume 0", "SetTalkVolume 0"}));
  EXPECT_EQ(CallsOf("StopPromptPlayback").size(), 1u);
}

// A take-up room that is already set, here 2, is not replaced by the phone.
TEST_F(PhoneReactions, TalkStartKeepsAStationHoldingTheCall) {
  gDeviceState.TakeUpRoom = 2;
  Zubo_TalkStart();
  EXPECT_EQ(gDeviceState.TakeUpRoom, 2);
}

// On a floor model the order sent depends on whether the door was ringing or being viewed. Both
// paths set CodedMonitorActive and use talk volume mode 1.
TEST_F(PhoneReactions, TalkStartOnAFloorModel) {
  struct {
    uint16_t state;
    Strings orders;
  } cases[] = {
      {0x101, {"38 0 0 1"}},  // ringing door 1: coded take-up only
      {0x201, {"58 0 0 0"}},  // viewing door 1: coded talk, no plain take-up
  };
  for (const auto& c : cases) {
    FloorModel = 1;
    gCurrentDoor = 0;
    gDeviceState.DoorAddress = 30010001;
    SetSystemMainState(c.state);
    // Calls are cleared per case, so the volume count of 2 belongs to this case alone.
    ClearCalls();
    Zubo_TalkStart();
    EXPECT_EQ(TakeOrders(), c.orders) << std::hex << c.state;
    EXPECT_EQ(gDeviceState.CodedMonitorActive, 1);
    EXPECT_EQ(CallsOf("SetTalkVolume 1").size(), 2u);
  }
}

}  // namespace
