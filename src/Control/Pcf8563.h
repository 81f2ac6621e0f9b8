#pragma once
// PCF8563 real-time clock on I2C bus 1, address 0x51 (BCD registers).
#include <cstdint>

struct RtcTime {
  int32_t year;  // full year
  int32_t month;  // 1-12
  int32_t day;
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t weekday;  // 0-6
};

inline constexpr int kRtcBus = 1;
inline constexpr uint8_t kRtcAddress = 0x51;

int BcdToDec(uint8_t b);
uint8_t DecToBcd(int n);

// 0, or -1 when a register cannot be read, the clock reports a voltage drop
// (its time is not reliable) or a register is out of range.
int PCF8563_GetTime(RtcTime* time);
// Stops the clock, writes the time, starts the clock. 0, -1 for a time out of
// range (years 1900-2099) or a failed write.
int PCF8563_SetTime(const RtcTime* time);
