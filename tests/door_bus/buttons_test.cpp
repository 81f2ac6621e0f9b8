// Door buttons, the set-up key and the doorbell push.
#include <thread>

#include "door_bus_fixture.h"
#include "src/Control/DoorButtons.h"
#include "src/Control/DoorbellPush.h"
#include "src/Control/TimeTask.h"

namespace {

using Strings = std::vector<std::string>;
using DoorButtons = DoorBusTest;

// With PushDelay 1500, a press while idle sets state 0x101, queues two orders, reports the
// doorbell, plays the ring tone and captures a picture. It also arms the call time-out at 4500,
// image sending at PushDelay and the push hold-off at 1000.
TEST_F(DoorButtons, PressWhileIdleRingsPushesAndReports) {
  PushDelay = 1500;
  DoorButtonPressed(0);
  EXPECT_EQ(gDeviceState.SystemMainState, 0x101);
  EXPECT_EQ(TakeOrders(), (Strings{"6 0 0 0", "0 0 0 0"}));  // door path on, then the trigger
  EXPECT_EQ(CallsOf("ResponedDoorbell"), Strings{"ResponedDoorbell 0 0"});
  EXPECT_EQ(CallsOf("PlayDoorRingTone"), Strings{"PlayDoorRingTone 0"});
  EXPECT_EQ(CallsOf("CapturePicture"), Strings{"CapturePicture 0"});
  EXPECT_EQ(TimerValue(kCallTimeout), 4500);
  EXPECT_EQ(TimerValue(kImageSendTimer), 1500);
  EXPECT_EQ(TimerValue(kPushHoldOffTimer), 1000);
  EXPECT_EQ(DoorRingActive, 1);
  EXPECT_EQ(MdRearmPending, 1);
  EXPECT_EQ(EventsWith("gpio", "79 value 1").size(), 1u);  // ring pulse
  EXPECT_EQ(EventsWith("gpio", "52 value 0").size(), 1u);  // door probe
  // Held, or pressed again within 10 s: rings on, no second trigger or push.
  ClearCalls();
  // The second press within the window pulses the ring output again but queues no orders and
  // captures nothing.
  DoorButtonPressed(0);
  EXPECT_EQ(TakeOrders(), Strings{});
  EXPECT_EQ(CallsOf("CapturePicture"), Strings{});
  EXPECT_EQ(EventsWith("gpio", "79 value 1").size(), 2u);
}

TEST_F(DoorButtons, Door2StopsTheRecording) {
  DoorButtonPressed(1);
  EXPECT_EQ(gDeviceState.SystemMainState, 0x102);
  EXPECT_EQ(gCurrentDoor, 1);
  EXPECT_EQ(TimerValue(kRecordStopTimer), kTimerStopped);
  EXPECT_EQ(TakeOrders(), (Strings{"6 1 0 0", "0 1 0 0"}));
}

// While kPushWaitTimer runs, PushMsgTrigger returns -1, captures nothing and leaves PushReady at
// 1, yet the hold-off is still armed at 1000.
TEST_F(DoorButtons, PushRefusedWhileThePreviousWaits) {
  SetTimer(kPushWaitTimer, 150);
  EXPECT_EQ(PushMsgTrigger(), -1);
  EXPECT_EQ(CallsOf("CapturePicture"), Strings{});
  EXPECT_EQ(PushReady, 1);
  EXPECT_EQ(TimerValue(kPushHoldOffTimer), 1000);
}

// A PushDelay of 0 falls back to 15 ticks for image sending. The push clears PushReady and arms
// the wait timer at 200.
TEST_F(DoorButtons, PushWithoutLoadedDelayUsesFifteenTicks) {
  ASSERT_EQ(PushDelay, 0);
  EXPECT_EQ(PushMsgTrigger(), 0);
  EXPECT_EQ(TimerValue(kImageSendTimer), 15);
  EXPECT_EQ(TimerValue(kPushWaitTimer), 200);
  EXPECT_EQ(PushReady, 0);
}

// A cancel made after BeginPushCycle lets the trigger capture a picture but leaves image sending
// stopped. The next BeginPushCycle clears it.
TEST_F(DoorButtons, TakeUpCancelsThePushOfItsOwnCycleOnly) {
  // The station answers the trigger frame before the push has been prepared.
  BeginPushCycle();
  CancelPendingPush();
  EXPECT_EQ(PushMsgTrigger(), 0);
  EXPECT_EQ(CallsOf("CapturePicture"), Strings{"CapturePicture 0"});
  EXPECT_EQ(TimerValue(kImageSendTimer), kTimerStopped);
  // That take-up does not reach the next call.
  BeginPushCycle();
  EXPECT_EQ(PushMsgTrigger(), 0);
  EXPECT_EQ(TimerValue(kImageSendTimer), 15);
}

// LoadCallSettings clamps the stored delay: 0 and negative values load as 15, 70000 loads as 6000,
// and 1500 is kept.
TEST_F(DoorButtons, PushDelayLoadedWithinTheKeyRange) {
  for (auto [stored, loaded] : {std::pair{"0", 15}, {"1500", 1500}, {"70000", 6000}, {"-3", 15}}) {
    write("/DeviceInfo/PushInfo.conf", stored);
    LoadCallSettings();
    EXPECT_EQ(PushDelay, loaded) << stored;
  }
}

using SetupKey = DoorBusTest;

// Each short press steps PushDelay through 100, 1500, 3000 and 6000 and lights one more LED. The
// fifth press keeps 6000, cuts the LED timer to 10 and sets KeyStep to 255. When the LED timer
// expires, the tick saves the delay and restores LED status 3.
TEST_F(SetupKey, ShortPressesStepThePushDelay) {
  gAnswers.ledStatus = 3;
  struct {
    int delay;
    uint8_t leds;  // shift-register LED bits lit
    uint16_t ledTimer;
  } steps[] = {
      {100, 0, 500},
      {1500, kSrLed0, 500},
      {3000, kSrLed0 | kSrLed1, 500},
      {6000, kSrLed0 | kSrLed1 | kSrLed2, 500},
      {6000, kSrLed0 | kSrLed1 | kSrLed2, 10},  // fifth press ends the selection
  };
  for (const auto& s : steps) {
    // Cleared before each press to show that every step sets PushReady back to 1.
    PushReady = 0;
    SetupKeyShortPress();
    EXPECT_EQ(PushDelay, s.delay);
    EXPECT_EQ(ShiftRegShadow() & (kSrLed0 | kSrLed1 | kSrLed2), s.leds);
    EXPECT_EQ(TimerValue(kKeyLedTimer), s.ledTimer);
    EXPECT_EQ(PushReady, 1);
  }
  EXPECT_EQ(KeyStep, 255);
  EXPECT_EQ(CallsOf("SetLedStatus"), Strings{"SetLedStatus 7"});
  // A value of 1 makes the next tick the timer's expiry.
  SetTimer(kKeyLedTimer, 1);
  TimeTaskTick();
  EXPECT_EQ(read("/DeviceInfo/PushInfo.conf"), "6000");
  EXPECT_EQ(KeyStep, 0);
  EXPECT_EQ(gAnswers.ledStatus, 3);  // the pattern from before the selection
}

// A floor model with no address enters address learning on a short press, with LED status 6 and a
// 1000-tick timer, instead of stepping the push delay.
TEST_F(SetupKey, FloorModelOfflineLearnsItsAddress) {
  FloorModel = 1;
  SetupKeyShortPress();
  EXPECT_EQ(AddressLearnMode, 1);
  EXPECT_EQ(gAnswers.ledStatus, 6);
  EXPECT_EQ(TimerValue(kKeyLedTimer), 1000);
  EXPECT_EQ(PushDelay, 0);
  SetTimer(kKeyLedTimer, 1);
  TimeTaskTick();  // no address came: learning ends
  EXPECT_EQ(AddressLearnMode, 0);
  EXPECT_EQ(gAnswers.ledStatus, 0);
}

// Holds the simulated setup key low for ms, releases it, then waits 250 ms for the detect thread
// to act on the release.
void PressKey(int ms) {
  ASSERT_EQ(sim_set_gpio_input(kGpioSetupKey, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  ASSERT_EQ(sim_set_gpio_input(kGpioSetupKey, 1), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

TEST_F(SetupKey, OnlyShortPressesStep) {
  StartDetectThreads();
  PressKey(250);  // 2 to 3 polls: the first step
  EXPECT_EQ(PushDelay, 100);
  EXPECT_EQ(KeyStep, 1);
  PressKey(700);  // 7 polls: neither short nor a reset
  EXPECT_EQ(KeyStep, 1);
  EXPECT_EQ(CallsOf("IPC_APP_reset_system_cb"), Strings{});
}

TEST_F(SetupKey, HeldThreeSecondsResetsWithoutRelease) {
  StartDetectThreads();
  // Gives the detect threads time to start polling before the key goes low.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_EQ(sim_set_gpio_input(kGpioSetupKey, 0), 0);
  uint64_t pressed = NowMs();
  uint64_t reset = WaitCall("IPC_APP_reset_system_cb", 5000);
  ASSERT_NE(reset, 0u);
  // The reset must come while the key is still held, between 2.9 and 3.6 s after the press.
  EXPECT_GE(reset - pressed, 2900u);
  EXPECT_LE(reset - pressed, 3600u);
  EXPECT_EQ(PushDelay, 0);  // not taken for a short press
}

}  // namespace
