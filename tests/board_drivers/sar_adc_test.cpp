/*
 * Tests the SAR ADC driver. It covers how the channel 2 reading maps to the two door-button
 * states, converter initialisation, and the order in which a door-monitor probe drives GPIO 52 and
 * the shift register around its reading.
 */
#include "src/Control/SarAdc.h"

#include <algorithm>

#include "driver_fixture.h"
#include "src/Control/Gpio.h"
#include "src/Control/ShiftReg.h"

namespace {

using SarAdcTest = DriverFixture;

TEST_F(SarAdcTest, DoorButtonThresholds) {
  struct Case {
    int value;
    int door1;
    int door2;
  };
  // Readings 401 to 599 give door 1, and 901 and up give door 2. Readings up to 400 and from 600
  // to 900 give neither.
  const Case cases[] = {
      {0, 0, 0},   {400, 0, 0}, {401, 1, 0}, {500, 1, 0},  {599, 1, 0},
      {600, 0, 0}, {900, 0, 0}, {901, 0, 1}, {1023, 0, 1},
  };
  for (const auto& c : cases) {
    sim_set_adc(2, c.value, 0);
    EXPECT_EQ(Per_GetRingStatus(0), c.door1) << c.value;
    EXPECT_EQ(Per_GetRingStatus(1), c.door2) << c.value;
  }
}

TEST_F(SarAdcTest, InitialisesTheConverter) {
  SarAdcInit();
  EXPECT_EQ(Events("adc"), std::vector<std::string>{"init"});
}

// Index of the first event of the source whose text is text, after from.
long IndexOf(const std::vector<PlatEvent>& events, const char* source, const char* text,
             long from) {
  for (long i = from + 1; i < static_cast<long>(events.size()); ++i) {
    if (events[i].source == source && events[i].text == text) return i;
  }
  return -1;
}

TEST_F(SarAdcTest, ProbeReadsTheButtonWithTheLineLowAndKeepsAnUnlock) {
  GpioInit();
  SetUnlockRelay(0, 1);
  sim_set_adc(2, 950, 0);
  EXPECT_EQ(ProbeDoorMonitor(1), 1);
  // The unlock bit set before the probe is back in the shift register afterwards.
  EXPECT_EQ(ShiftRegShadow(), kSrUnlockDoor1);

  auto events = plat_events();
  // The search starts at the first "write 20", which comes from the earlier SetUnlockRelay. Each
  // later step must follow it.
  long at = IndexOf(events, "hc595", "write 20", -1);
  const std::pair<const char*, const char*> order[] = {
      {"gpio", "52 value 0"}, {"hc595", "write 00"}, {"adc", "ch2 read 950"},
      {"gpio", "52 value 1"}, {"hc595", "write 20"},
  };
  for (const auto& [source, text] : order) {
    long next = IndexOf(events, source, text, at);
    EXPECT_GT(next, at) << source << " " << text;
    // std::max keeps the index from falling back to -1 when a step is not found, so later steps
    // still search from the last match.
    at = std::max(at, next);
  }
  auto low = IndexOf(events, "gpio", "52 value 0", -1);
  auto read = IndexOf(events, "adc", "ch2 read 950", low);
  ASSERT_GT(read, low);
  EXPECT_GE(events[read].ms - events[low].ms, 500u);
}

}  // namespace
