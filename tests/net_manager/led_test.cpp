// LED patterns, LED events and the LED thread started by the board's init.
#include <gtest/gtest.h>

#include "net_fixture.h"
#include "src/Control/BoardInit.h"
#include "src/Control/LedStatus.h"
#include "src/Control/LedThread.h"
#include "src/Control/ShiftReg.h"

// Shared with the LED code: while nonzero, a step leaves the LED bits as they are, even during a
// reset.
extern std::atomic<int32_t> KeyStep;

namespace {

// The LED pattern, the key step and the reset flag are the process's: each
// test starts with them as a new process has them.
struct LedTest : NetTest {
  void SetUp() override {
    NetTest::SetUp();
    SetLedStatus(kLedIdleBlink);
    KeyStep = 0;
    ResetInProgress = 0;
  }
};

// The three LED bits of the shift register; every check here masks out the others.
constexpr uint8_t kLedBits = kSrLed0 | kSrLed1 | kSrLed2;

// Sets each LED through SetLedOutput to give a case its starting bits.
void ShowLeds(uint8_t bits) {
  SetLedOutput(0, (bits & kSrLed0) ? 1 : 0);
  SetLedOutput(1, (bits & kSrLed1) ? 1 : 0);
  SetLedOutput(2, (bits & kSrLed2) ? 1 : 0);
}

// Blink patterns work on what is already lit: idle blink drops the other LEDs and flips LED 0,
// fast blink flips LED 0 only, all blink flips all three, and an unknown pattern leaves the bits
// alone.
TEST_F(LedTest, EachPatternStepsItsLeds) {
  struct Case {
    const char* name;
    int pattern;
    uint8_t wired;
    int32_t key_step;
    int32_t reset;
    uint8_t start;              // LED bits before the first step
    std::vector<uint8_t> bits;  // LED bits after each step
    int step_ms;
  };
  const uint8_t led0 = kSrLed0, led1 = kSrLed1, led2 = kSrLed2;
  const Case cases[] = {
      {"idle blink", 0, 0, 0, 0, led1, {led0, 0, led0}, 800},
      {"hold", 1, 0, 0, 0, led1 | led2, {uint8_t(led1 | led2), uint8_t(led1 | led2)}, 500},
      {"online wired", 2, 1, 0, 0, led0 | led2, {led1, led1}, 500},
      {"online wifi", 2, 0, 0, 0, led0 | led1, {led2, led2}, 500},
      {"fast blink", 3, 0, 0, 0, led1, {uint8_t(led0 | led1), led1, uint8_t(led0 | led1)}, 80},
      {"all blink", 4, 0, 0, 0, led1, {uint8_t(led0 | led2), led1, uint8_t(led0 | led2)}, 500},
      {"all on", 5, 0, 0, 0, 0, {kLedBits, kLedBits}, 500},
      {"all fast blink", 6, 0, 0, 0, 0, {kLedBits, 0, kLedBits}, 80},
      {"key learn", 7, 0, 0, 0, led0, {led0, led0}, 500},
      {"unknown", 42, 0, 0, 0, led2, {led2, led2}, 500},
      {"key owns the leds", 5, 0, 2, 0, led0, {led0, led0}, 500},
      {"reset keeps them off", 5, 0, 0, 1, kLedBits, {0, 0}, 500},
      {"key before reset", 5, 0, 1, 1, kLedBits, {kLedBits}, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShowLeds(c.start);
    SetLedStatus(c.pattern);
    WiredMode = c.wired;
    KeyStep = c.key_step;
    ResetInProgress = c.reset;
    for (uint8_t want : c.bits) {
      // LedStep returns the delay before the next step: 800 for idle blink, 80 for the fast
      // patterns, 500 otherwise.
      EXPECT_EQ(LedStep(), c.step_ms);
      EXPECT_EQ(ShiftRegShadow() & kLedBits, want);
      // Each step also writes the register, so the last write must match the shadow.
      EXPECT_EQ(shift_writes().back() & kLedBits, want);
    }
  }
}

TEST_F(LedTest, EventsChooseThePattern) {
  // Resetting to 7 before each event exposes events that set no pattern: 2, 6 and 7 leave it
  // unchanged.
  const int want[] = {kLedIdleBlink, kLedFastBlink, 7, kLedFastBlink, kLedOnline, kLedFastBlink, 7, 7};
  for (int event = 0; event < int(std::size(want)); ++event) {
    SetLedStatus(7);
    IPC_APP_status_event(event);
    EXPECT_EQ(GetLedStatus(), want[event]) << event;
  }
}

// Times of the LED 0 changes written to the shift register.
std::vector<uint64_t> Led0Changes() {
  std::vector<uint64_t> times;
  int last = -1;
  for (const auto& e : plat_events()) {
    unsigned v = 0;
    if (e.source != "hc595" || std::sscanf(e.text.c_str(), "write %x", &v) != 1) continue;
    int on = (v & kSrLed0) ? 1 : 0;
    // The first write has no earlier state, so it is not counted as a change.
    if (on != last && last != -1) times.push_back(e.ms);
    last = on;
  }
  return times;
}

TEST_F(LedTest, BoardInitStartsTheLedThread) {
  BoardInit();
  EXPECT_EQ(events("hc595").at(0), "init 2f 2d 2c");
  EXPECT_FALSE(events("gpio").empty());
  ASSERT_TRUE(eventually([] { return Led0Changes().size() >= 2; }, 3000));
  auto slow = Led0Changes();
  // Idle blink steps every 800 ms, so two LED 0 changes lie 700 to 1200 ms apart.
  EXPECT_GE(slow[1] - slow[0], 700u);
  EXPECT_LE(slow[1] - slow[0], 1200u);

  IPC_APP_status_event(1);  // the sniffer: fast blink
  size_t from = Led0Changes().size();
  ASSERT_TRUE(eventually([&] { return Led0Changes().size() >= from + 6; }, 2000));
  auto fast = Led0Changes();
  // Measuring from the second new change leaves out a slow step that may still be running when the
  // event arrives.
  EXPECT_LE(fast.back() - fast[from + 1], 4 * 200u);

  WiredMode = 1;
  IPC_APP_status_event(4);  // online on Ethernet
  // Online on Ethernet lights LED 1 only.
  ASSERT_TRUE(eventually([] { return (ShiftRegShadow() & kLedBits) == kSrLed1; }, 2000));
}

}  // namespace
