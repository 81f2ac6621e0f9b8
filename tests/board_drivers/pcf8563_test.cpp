#include "src/Control/Pcf8563.h"

#include <cstring>

#include "driver_fixture.h"

namespace {

using Pcf8563Test = DriverFixture;

uint8_t Reg(uint8_t reg) { return BoardI2cReg(kRtcBus, kRtcAddress, -1, reg); }

TEST(Bcd, ConvertsBothWays) {
  for (int n = 0; n < 100; ++n) EXPECT_EQ(BcdToDec(DecToBcd(n)), n);
  EXPECT_EQ(DecToBcd(59), 0x59);
  EXPECT_EQ(BcdToDec(0x92), 92);
}

TEST_F(Pcf8563Test, TimeRoundTripsThroughTheBcdRegisters) {
  struct Case {
    RtcTime time;
    uint8_t monthReg;
    uint8_t yearReg;
  };
  const Case cases[] = {
      {{1999, 12, 31, 23, 59, 58, 5}, 0x92, 0x99},
      {{2000, 1, 1, 0, 0, 0, 6}, 0x01, 0x00},
      {{2024, 2, 29, 12, 34, 56, 4}, 0x02, 0x24},
      {{1900, 7, 15, 9, 5, 1, 0}, 0x87, 0x00},
      {{2099, 10, 9, 19, 45, 30, 3}, 0x10, 0x99},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(PCF8563_SetTime(&c.time), 0);
    EXPECT_EQ(Reg(7), c.monthReg) << c.time.year;
    EXPECT_EQ(Reg(8), c.yearReg) << c.time.year;
    EXPECT_EQ(Reg(2), DecToBcd(c.time.second));
    EXPECT_EQ(Reg(6), c.time.weekday);
    EXPECT_EQ(Reg(0), 0);  // running again
    RtcTime back{};
    ASSERT_EQ(PCF8563_GetTime(&back), 0);
    EXPECT_EQ(std::memcmp(&back, &c.time, sizeof back), 0) << c.time.year;
  }
  auto writes = BoardI2cWrites(kRtcBus, kRtcAddress);
  ASSERT_EQ(writes.size(), 9u * std::size(cases));
  EXPECT_EQ(writes.front(), "-1:00=20");
  EXPECT_EQ(writes[8], "-1:00=00");
}

TEST_F(Pcf8563Test, RegistersAreCheckedBeforeTheyGiveATime) {
  struct Case {
    uint8_t reg;
    uint8_t value;
    int rc;
  };
  // Start from 2023-06-15 10:20:30, weekday 4; change one register.
  const Case cases[] = {
      {2, 0x30, 0},  {2, 0xB0, -1}, {2, 0x5A, -1}, {2, 0x60, -1}, {3, 0xD9, 0},
      {4, 0x24, -1}, {4, 0xE3, 0},  {5, 0x00, -1}, {5, 0x32, -1}, {6, 0x07, -1},
      {6, 0xC6, 0},  {7, 0x00, -1}, {7, 0x13, -1}, {7, 0x92, 0},  {8, 0xA0, -1},
  };
  auto setBase = [] {
    const uint8_t base[] = {0, 0, 0x30, 0x20, 0x10, 0x15, 0x04, 0x06, 0x23};
    for (uint8_t r = 2; r <= 8; ++r) BoardSetI2cReg(kRtcBus, kRtcAddress, -1, r, base[r]);
  };
  for (const auto& c : cases) {
    setBase();
    BoardSetI2cReg(kRtcBus, kRtcAddress, -1, c.reg, c.value);
    RtcTime t{};
    EXPECT_EQ(PCF8563_GetTime(&t), c.rc) << int(c.reg) << "=" << int(c.value);
  }
  setBase();
  BoardSetI2cReg(kRtcBus, kRtcAddress, -1, 7, 0x92);
  RtcTime t{};
  ASSERT_EQ(PCF8563_GetTime(&t), 0);
  EXPECT_EQ(t.year, 1923);
  EXPECT_EQ(t.month, 12);
}

TEST_F(Pcf8563Test, RefusesTimesTheClockCannotHold) {
  const RtcTime bad[] = {
      {1899, 1, 1, 0, 0, 0, 0}, {2100, 1, 1, 0, 0, 0, 0}, {2020, 13, 1, 0, 0, 0, 0},
      {2020, 1, 0, 0, 0, 0, 0}, {2020, 1, 1, 24, 0, 0, 0}, {2020, 1, 1, 0, 60, 0, 0},
      {2020, 1, 1, 0, 0, 60, 0}, {2020, 1, 1, 0, 0, 0, 7},
  };
  for (const auto& t : bad) EXPECT_EQ(PCF8563_SetTime(&t), -1);
  EXPECT_TRUE(BoardI2cWrites(kRtcBus, kRtcAddress).empty());
}

TEST_F(Pcf8563Test, FailedTransfersAreReported) {
  BoardFailDevice("/dev/i2c-1");
  RtcTime t{2020, 1, 1, 0, 0, 0, 3};
  EXPECT_EQ(PCF8563_SetTime(&t), -1);
  EXPECT_EQ(PCF8563_GetTime(&t), -1);
  uint8_t v = 0;
  EXPECT_EQ(I2cReadReg(0, 0x33, 0, &v), -1);  // nothing answers there
  EXPECT_EQ(I2cWriteReg(2, kRtcAddress, 0, 0), -1);
}

}  // namespace
