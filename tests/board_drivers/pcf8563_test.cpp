/*
 * Tests the PCF8563 clock driver against a simulated bus. It covers BCD conversion, setting a time
 * and reading it back, range checks on register contents and on input times, and the return codes
 * of register transfers. Fixture tests read the chip's write log, and counts taken before each
 * call separate that call's writes from earlier ones.
 */
#include "src/Control/Pcf8563.h"

#include "driver_fixture.h"

namespace {

using Pcf8563Test = DriverFixture;

// The clock register as last written through the bus.
std::string LastWrite(uint8_t reg) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "0x%02x=", reg);
  std::string value;
  for (const auto& w : ChipWrites(kRtcAddress)) {
    // The prefix "0x%02x=" is always five characters, so substr(5) keeps only the value:
    // "0x07=0x92" gives "0x92". Later matches overwrite earlier ones, and a register never written
    // gives an empty string.
    if (w.starts_with(prefix)) value = w.substr(5);
  }
  return value;
}

TEST(Bcd, ConvertsBothWays) {
  // Each decimal digit takes one nibble, so 59 encodes as 0x59. Every value from 0 to 99 must
  // survive the round trip.
  for (int n = 0; n < 100; ++n) EXPECT_EQ(BcdToDec(DecToBcd(n)), n);
  EXPECT_EQ(DecToBcd(59), 0x59);
  EXPECT_EQ(BcdToDec(0x92), 92);
}

TEST_F(Pcf8563Test, TimeRoundTripsThroughTheBcdRegisters) {
  struct Case {
    RtcTime time;
    const char* monthReg;
    const char* yearReg;
  };
  // The month register carries a top bit for 1900s years: 1999-12 gives 0x92 (0x80 | 0x12) and
  // 1900-07 gives 0x87. Years 2000 to 2099 leave it clear. The year register holds only the last
  // two digits.
  const Case cases[] = {
      {{1999, 12, 31, 23, 59, 40, 5}, "0x92", "0x99"},
      {{2000, 1, 1, 0, 0, 0, 6}, "0x01", "0x00"},
      {{2024, 2, 29, 12, 34, 56, 4}, "0x02", "0x24"},
      {{1900, 7, 15, 9, 5, 1, 0}, "0x87", "0x00"},
      {{2099, 10, 9, 19, 45, 30, 5}, "0x10", "0x99"},
  };
  for (const auto& c : cases) {
    size_t before = ChipWrites(kRtcAddress).size();
    ASSERT_EQ(PCF8563_SetTime(&c.time), 0);
    auto writes = ChipWrites(kRtcAddress);
    // The count is exact, so any extra or dropped register write fails the case.
    ASSERT_EQ(writes.size() - before, 9u);
    EXPECT_EQ(writes[before], "0x00=0x20");  // stopped while set
    EXPECT_EQ(writes.back(), "0x00=0x00");
    EXPECT_EQ(LastWrite(7), c.monthReg) << c.time.year;
    EXPECT_EQ(LastWrite(8), c.yearReg) << c.time.year;

    RtcTime back{};
    ASSERT_EQ(PCF8563_GetTime(&back), 0);
    EXPECT_EQ(back.year, c.time.year);
    EXPECT_EQ(back.month, c.time.month);
    EXPECT_EQ(back.day, c.time.day);
    EXPECT_EQ(back.hour, c.time.hour);
    EXPECT_EQ(back.minute, c.time.minute);
    // The simulated clock keeps running after the restart, so the seconds may advance by up to two
    // between set and get.
    EXPECT_GE(back.second, c.time.second);  // the clock runs on
    EXPECT_LE(back.second, c.time.second + 2);
    EXPECT_EQ(back.weekday, c.time.weekday);
  }
}

TEST_F(Pcf8563Test, RegistersAreCheckedBeforeTheyGiveATime) {
  struct Case {
    uint8_t reg;
    uint8_t value;
    int rc;
  };
  // Start from 1923-06-15 10:20:30, weekday 4; change one register.
  const Case cases[] = {
      {2, 0x30, 0},  {2, 0xB0, -1}, {2, 0x5A, -1}, {2, 0x60, -1}, {3, 0xD9, 0},
      {4, 0x24, -1}, {4, 0xE3, 0},  {5, 0x00, -1}, {5, 0x32, -1}, {6, 0x07, -1},
      {6, 0xC6, 0},  {7, 0x00, -1}, {7, 0x13, -1}, {7, 0x12, 0},  {8, 0xA0, -1},
  };
  auto setStopped = [](uint8_t reg, uint8_t value) {
    // Registers 2 to 8 hold 1923-06-15 10:20:30, weekday 4. Month 0x86 is June with the top bit
    // set, which makes the year 1923.
    const uint8_t base[] = {0, 0, 0x30, 0x20, 0x10, 0x15, 0x04, 0x86, 0x23};
    RawWrite(kRtcAddress, 0, 0x20);  // stopped: the registers hold what is written
    // Only the register under test differs from base. A set top bit is refused in register 2
    // (0xB0) but ignored in registers 3 (0xD9), 4 (0xE3) and 6 (0xC6). Non-BCD nibbles such as
    // 0x5A are refused.
    for (uint8_t r = 2; r <= 8; ++r) RawWrite(kRtcAddress, r, r == reg ? value : base[r]);
  };
  for (const auto& c : cases) {
    setStopped(c.reg, c.value);
    RtcTime t{};
    EXPECT_EQ(PCF8563_GetTime(&t), c.rc) << int(c.reg) << "=" << int(c.value);
  }
  // The century comes from register 7's top bit and the two digits from register 8. So 0x92 gives
  // December and keeps 1923.
  setStopped(7, 0x92);
  RtcTime t{};
  ASSERT_EQ(PCF8563_GetTime(&t), 0);
  EXPECT_EQ(t.year, 1923);
  EXPECT_EQ(t.month, 12);
  EXPECT_EQ(t.day, 15);
  EXPECT_EQ(t.weekday, 4);
}

TEST_F(Pcf8563Test, RefusesTimesTheClockCannotHold) {
  const RtcTime bad[] = {
      {1899, 1, 1, 0, 0, 0, 0}, {2100, 1, 1, 0, 0, 0, 0}, {2020, 13, 1, 0, 0, 0, 0},
      {2020, 1, 0, 0, 0, 0, 0}, {2020, 1, 1, 24, 0, 0, 0}, {2020, 1, 1, 0, 60, 0, 0},
      {2020, 1, 1, 0, 0, 60, 0}, {2020, 1, 1, 0, 0, 0, 7},
  };
  for (const auto& t : bad) EXPECT_EQ(PCF8563_SetTime(&t), -1);
  // Every bad time is refused before any bus write, including the stop write to register 0.
  EXPECT_TRUE(ChipWrites(kRtcAddress).empty());
}

TEST_F(Pcf8563Test, FailedTransfersReturnMinusOne) {
  uint8_t v = 0;
  // Bus 0 has no device, and 0x33 on bus 1 does not answer. Only the clock on bus 1 succeeds.
  EXPECT_EQ(I2cReadReg(0, kRtcAddress, 2, &v), -1);  // bus 0 is empty
  EXPECT_EQ(I2cWriteReg(0, kRtcAddress, 2, 0), -1);
  EXPECT_EQ(I2cWriteReg(1, 0x33, 0, 0), -1);  // nothing answers there
  EXPECT_EQ(I2cWriteReg(2, kRtcAddress, 0, 0), -1);
  EXPECT_EQ(I2cReadReg(1, kRtcAddress, 2, &v), 0);
}

}  // namespace
