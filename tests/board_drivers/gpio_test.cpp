#include "src/Control/Gpio.h"

#include <fstream>

#include "driver_fixture.h"
#include "src/Control/ShiftReg.h"

namespace {

using GpioTest = DriverFixture;

std::string Direction(const std::string& root, int line) {
  std::ifstream in(root + "/sys/class/gpio/gpio" + std::to_string(line) + "/direction");
  std::string d;
  in >> d;
  return d;
}

TEST_F(GpioTest, InitExportsDirectsAndLevelsEveryLine) {
  GpioInit();
  EXPECT_EQ(BoardGpioExports(), (std::vector<std::string>{"78", "79", "52", "16", "66", "46"}));
  struct Case {
    int line;
    const char* direction;
    const char* level;
  };
  const Case cases[] = {
      {78, "out", "0"}, {79, "out", "0"}, {52, "out", "1"},
      {16, "out", "1"}, {66, "in", ""},   {46, "out", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Direction(root, c.line), c.direction) << c.line;
    EXPECT_EQ(BoardGpio(c.line), c.level) << c.line;
  }
  // The shift register is set up first and cleared.
  EXPECT_EQ(BoardShiftRegInitBytes(), (std::vector<uint8_t>{47, 45, 44}));
  EXPECT_EQ(BoardShiftRegWrites(), (std::vector<uint8_t>{0}));
}

TEST_F(GpioTest, SingleLineOperations) {
  GpioInit();
  SpeakerAmpEnable(1);
  EXPECT_EQ(BoardGpio(kGpioSpeakerAmp), "0");
  SpeakerAmpEnable(0);
  EXPECT_EQ(BoardGpio(kGpioSpeakerAmp), "1");
  SetMonitorLine(0);
  EXPECT_EQ(BoardGpio(kGpioMonitorLine), "0");
  Per_CtrComData(1);
  EXPECT_EQ(BoardGpio(kGpioDecoderChannel), "1");
  RingOutputPulse();
  EXPECT_EQ(BoardGpio(kGpioRingOutput), "0");
}

TEST_F(GpioTest, ReadsLevelsAnd255WhenTheLineCannotBeRead) {
  EXPECT_EQ(ReadSetupKey(), 255);
  GpioExport(kGpioSetupKey);
  EXPECT_EQ(ReadSetupKey(), 255);  // empty value file
  struct Case {
    const char* content;
    int level;
  };
  const Case cases[] = {{"0\n", 0}, {"1\n", 1}, {"1", 1}, {"12\n", 12}};
  for (const auto& c : cases) {
    BoardSetGpio(kGpioSetupKey, c.content);
    EXPECT_EQ(ReadSetupKey(), c.level) << c.content;
  }
}

}  // namespace
