/*
 * Drives the GPIO driver on a fresh simulated board and checks its effects through the event log
 * and the sysfs value files. Each test calls GpioInit before driving lines, except that the
 * setup-key test reads once before it to see the result for a missing line.
 */
#include "src/Control/Gpio.h"

#include "driver_fixture.h"

namespace {

using GpioTest = DriverFixture;

TEST_F(GpioTest, InitExportsDirectsAndLevelsEveryLine) {
  GpioInit();
  // Order matters: every export first, then each direction, then the initial levels.
  EXPECT_EQ(Events("gpio"), (std::vector<std::string>{
                                "export 78", "export 79", "export 52", "export 16", "export 66",
                                "export 46", "78 direction out", "79 direction out",
                                "52 direction out", "16 direction out", "66 direction in",
                                "46 direction out", "16 value 1", "52 value 1", "78 value 0",
                                "79 value 0"}));
  // The shift register is set up first and cleared.
  EXPECT_EQ(Events("hc595"), (std::vector<std::string>{"init 2f 2d 2c", "write 00"}));
  auto all = plat_events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().source, "hc595");
}

TEST_F(GpioTest, SingleLineOperations) {
  GpioInit();
  struct Step {
    void (*op)();
    int line;
    const char* level;
  };
  // The table fixes each call's required level; enabling the speaker amp expects "0" and disabling
  // it "1".
  const Step steps[] = {
      {[] { SpeakerAmpEnable(1); }, kGpioSpeakerAmp, "0"},
      {[] { SpeakerAmpEnable(0); }, kGpioSpeakerAmp, "1"},
      {[] { SetMonitorLine(0); }, kGpioMonitorLine, "0"},
      {[] { SetMonitorLine(1); }, kGpioMonitorLine, "1"},
      {[] { Per_CtrComData(1); }, kGpioDecoderChannel, "1"},
      {[] { Per_CtrComData(0); }, kGpioDecoderChannel, "0"},
  };
  for (const auto& s : steps) {
    s.op();
    EXPECT_EQ(GpioLevel(s.line), s.level) << s.line;
  }
}

TEST_F(GpioTest, RingPulseIsHighFor200Ms) {
  GpioInit();
  RingOutputPulse();
  std::vector<PlatEvent> pulse;
  for (const auto& e : plat_events()) {
    if (e.source == "gpio" && e.text.starts_with("79 value")) pulse.push_back(e);
  }
  ASSERT_EQ(pulse.size(), 3u);  // low at set-up, then the pulse
  EXPECT_EQ(pulse[1].text, "79 value 1");
  EXPECT_EQ(pulse[2].text, "79 value 0");
  // ms is the log timestamp; the high level must last at least 200 ms.
  EXPECT_GE(pulse[2].ms - pulse[1].ms, 200u);
  EXPECT_EQ(GpioLevel(kGpioRingOutput), "0");
}

TEST_F(GpioTest, SetupKeyLevelAnd255WhenTheLineIsMissing) {
  EXPECT_EQ(ReadSetupKey(), 255);
  GpioInit();
  EXPECT_EQ(ReadSetupKey(), 1);  // pulled up while released
  // The simulated input level is changed directly, and ReadSetupKey must follow it both ways.
  ASSERT_EQ(sim_set_gpio_input(kGpioSetupKey, 0), 0);
  EXPECT_EQ(ReadSetupKey(), 0);
  ASSERT_EQ(sim_set_gpio_input(kGpioSetupKey, 1), 0);
  EXPECT_EQ(ReadSetupKey(), 1);
}

}  // namespace
