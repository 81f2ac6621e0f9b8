/*
 * Tests the shift-register driver, whose one shadow byte holds LED, unlock relay, audio and video
 * path bits. Each setter changes its bits and shifts the whole byte out, and ShiftRegWrites()
 * records every byte shifted. Door-path selection also drives the decoder channel GPIO and decoder
 * register 0x14.
 */
#include "src/Control/ShiftReg.h"

#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "src/Control/Gpio.h"
#include "src/Control/Pr2000.h"

namespace {

// The driver's byte lives as long as the process: each test starts it as the
// application does at boot.
struct ShiftRegTest : DriverFixture {
  void SetUp() override {
    DriverFixture::SetUp();
    ShiftRegInit();
  }
};

TEST_F(ShiftRegTest, InitSetsUpTheDriverAndClearsTheByte) {
  SetLedOutput(0, 1);
  const size_t before = Events("hc595").size();
  ShiftRegInit();
  auto events = Events("hc595");
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(events[before], "init 2f 2d 2c");
  EXPECT_EQ(events[before + 1], "write 00");
  EXPECT_EQ(ShiftRegShadow(), 0);
}

TEST_F(ShiftRegTest, LedOutputsSetClearAndToggleTheirBits) {
  struct Step {
    int led;
    int value;
    uint8_t shadow;
  };
  // LED 0 is bit 0x04, LED 1 is 0x02 and LED 2 is 0x01. Value 255 toggles the bit, 0 clears it,
  // and any other value sets it, so 7 acts like 1. LED 3 changes nothing.
  const Step steps[] = {
      {0, 255, 0x04}, {0, 255, 0x00}, {1, 1, 0x02}, {2, 1, 0x03}, {1, 1, 0x03},
      {1, 0, 0x01},   {2, 255, 0x00}, {0, 1, 0x04}, {0, 7, 0x04}, {3, 1, 0x04},
  };
  for (const auto& s : steps) {
    SetLedOutput(s.led, s.value);
    EXPECT_EQ(ShiftRegShadow(), s.shadow) << s.led << "," << s.value;
    EXPECT_EQ(ShiftRegWrites().back(), s.shadow) << s.led << "," << s.value;
  }
}

TEST_F(ShiftRegTest, RelayAudioAndVideoBits) {
  struct Step {
    void (*op)();
    uint8_t shadow;
  };
  // Unlock relay 0 is 0x20 and relay 1 is 0x80, while relay 2 changes nothing. Audio path 0 sets
  // 0x40 and path 1 clears it. Video paths 0 and 1 are 0x08 and 0x10.
  const Step steps[] = {
      {[] { SetUnlockRelay(0, 1); }, 0x20},  {[] { SetUnlockRelay(1, 1); }, 0xA0},
      {[] { SetUnlockRelay(0, 0); }, 0x80},  {[] { SelectAudioPath(0); }, 0xC0},
      {[] { SelectAudioPath(1); }, 0x80},    {[] { SelectVideoPath(0, 1); }, 0x88},
      {[] { SelectVideoPath(1, 1); }, 0x98}, {[] { SelectVideoPath(0, 0); }, 0x90},
      {[] { SetUnlockRelay(2, 1); }, 0x90},  {[] { SetUnlockRelay(1, 0); }, 0x10},
  };
  for (const auto& s : steps) {
    s.op();
    EXPECT_EQ(ShiftRegShadow(), s.shadow);
  }
}

TEST_F(ShiftRegTest, DoorPathSwitchesDecoderVideoAndAudio) {
  GpioInit();
  SelectDoorPath(0, 1);
  // Door 0 sets both its video and audio bits, drives the decoder channel line high and puts 1 in
  // the low bits of decoder register 0x14. Door 1 sets only its video bit, drives the line low and
  // puts in 3.
  EXPECT_EQ(ShiftRegShadow(), kSrVideoDoor1 | kSrAudioDoor1);
  EXPECT_EQ(GpioLevel(kGpioDecoderChannel), "1");
  EXPECT_EQ(DecoderReg(0, 0x14) & 0x03, 1);

  SelectDoorPath(1, 1);
  EXPECT_EQ(ShiftRegShadow(), kSrVideoDoor2);
  EXPECT_EQ(GpioLevel(kGpioDecoderChannel), "0");
  EXPECT_EQ(DecoderReg(0, 0x14) & 0x03, 3);

  SelectDoorPath(1, 0);
  EXPECT_EQ(ShiftRegShadow(), 0);
}

TEST_F(ShiftRegTest, ConcurrentWritersLoseNoChange) {
  // Each thread owns one bit and flips it an even number of times, then sets it.
  constexpr int kRounds = 400;
  const std::vector<void (*)(int)> writers = {
      [](int on) { SetLedOutput(0, on); },     [](int on) { SetLedOutput(1, on); },
      [](int on) { SetLedOutput(2, on); },     [](int on) { SetUnlockRelay(0, on); },
      [](int on) { SetUnlockRelay(1, on); },   [](int on) { SelectVideoPath(0, on); },
      [](int on) { SelectVideoPath(1, on); },
  };
  const size_t before = ShiftRegWrites().size();
  std::vector<std::thread> threads;
  for (auto w : writers) {
    threads.emplace_back([w] {
      for (int i = 0; i < kRounds; ++i) w(i % 2 == 0);
      w(1);
    });
  }
  for (auto& t : threads) t.join();
  // 0xBF is the seven owned bits together: 0x07 for the LEDs, 0x18 for the video paths and 0xA0
  // for the relays. A lost update would leave one of them clear.
  EXPECT_EQ(ShiftRegShadow(), 0xBF);
  EXPECT_EQ(ShiftRegWrites().back(), 0xBF);
  // Each call shifts out exactly one byte, so seven threads give 7 × 401 writes.
  EXPECT_EQ(ShiftRegWrites().size(), before + writers.size() * (kRounds + 1));
}

}  // namespace
