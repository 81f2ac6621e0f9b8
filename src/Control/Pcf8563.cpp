/*
 * Reads and sets the PCF8563 clock over I2C, one register at a time, through kFields, which ties
 * each time register to its mask, BCD coding, range and RtcTime member. A read fills the caller's
 * RtcTime only when every field passes. A set checks every field before it stops the clock, writes
 * the fields and restarts it.
 */
#include "src/Control/Pcf8563.h"

#include "src/Common/AppLog.h"
#include "src/Control/I2c.h"

namespace {

enum : uint8_t {
  kRegControl = 0,
  kRegSeconds = 2,
  kRegMinutes,
  kRegHours,
  kRegDay,
  kRegWeekday,
  kRegMonth,
  kRegYear,
};

constexpr uint8_t kClockStopped = 0x20;
constexpr uint8_t kVoltageLow = 0x80;
constexpr uint8_t kCentury1900 = 0x80;

struct Field {
  uint8_t reg;
  uint8_t mask;
  bool bcd;
  int min;
  int max;
  int32_t RtcTime::*member;
};

// Register, mask, coding and range of each field, in register order.
constexpr Field kFields[] = {
    {kRegSeconds, 0x7F, true, 0, 59, &RtcTime::second},
    {kRegMinutes, 0x7F, true, 0, 59, &RtcTime::minute},
    {kRegHours, 0x3F, true, 0, 23, &RtcTime::hour},
    {kRegDay, 0x3F, true, 1, 31, &RtcTime::day},
    {kRegWeekday, 0x3F, false, 0, 6, &RtcTime::weekday},
    {kRegMonth, 0x1F, true, 1, 12, &RtcTime::month},
    {kRegYear, 0xFF, true, 0, 99, &RtcTime::year},
};

// Each nibble must be a decimal digit; 0x5A fails because its low nibble is 10.
bool ValidBcd(uint8_t b) { return (b & 0x0F) <= 9 && (b >> 4) <= 9; }

int Read(uint8_t reg, uint8_t* out) { return I2cReadReg(kRtcBus, kRtcAddress, reg, out); }
int Write(uint8_t reg, uint8_t value) { return I2cWriteReg(kRtcBus, kRtcAddress, reg, value); }

}  // namespace

int BcdToDec(uint8_t b) { return (b & 0x0F) + (b >> 4) * 10; }

// Example: 59 gives 5 * 16 + 9 = 0x59; n must be 0 to 99 to fit two digits.
uint8_t DecToBcd(int n) { return static_cast<uint8_t>((n / 10) * 16 + n % 10); }

int PCF8563_GetTime(RtcTime* time) {
  // Indexed by register minus kRegSeconds, so slot 0 holds the seconds register, whose bit 7 is
  // the voltage-low flag.
  uint8_t regs[8] = {};
  for (const Field& f : kFields) {
    if (Read(f.reg, &regs[f.reg - kRegSeconds]) != 0) return -1;
  }
  if (regs[0] & kVoltageLow) return -1;
  RtcTime t{};
  for (const Field& f : kFields) {
    uint8_t raw = regs[f.reg - kRegSeconds] & f.mask;
    if (f.bcd && !ValidBcd(raw)) return -1;
    int value = f.bcd ? BcdToDec(raw) : raw;
    if (value < f.min || value > f.max) return -1;
    t.*f.member = value;
  }
  // Example: year register 0x24 with the month's century bit clear gives 24 + 2000 = 2024.
  t.year += (regs[kRegMonth - kRegSeconds] & kCentury1900) ? 1900 : 2000;
  *time = t;
  APP_LOG_INFO("%04d-%02d-%02d  %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
               t.second);
  return 0;
}

int PCF8563_SetTime(const RtcTime* time) {
  if (time->year < 1900 || time->year > 2099) return -1;
  RtcTime t = *time;
  // Example: 1999 becomes 99 and the month register gets the century bit.
  t.year %= 100;
  for (const Field& f : kFields) {
    if (t.*f.member < f.min || t.*f.member > f.max) return -1;
  }
  // A failed stop skips every field write.
  int rc = Write(kRegControl, kClockStopped);
  for (const Field& f : kFields) {
    if (rc != 0) break;
    uint8_t value = f.bcd ? DecToBcd(t.*f.member) : static_cast<uint8_t>(t.*f.member);
    if (f.reg == kRegMonth && time->year < 2000) value |= kCentury1900;
    rc = Write(f.reg, value);
  }
  // The restart is tried even after a failed write.
  int restart = Write(kRegControl, 0);
  return rc == 0 && restart == 0 ? 0 : -1;
}
