// PCF8563 real-time clock at 0x51. ".board/rtc" keeps the offset from the host's
// calendar clock (seconds), the stop flag and the 16 registers, so the clock
// keeps its time across runs of the unit like the battery-backed chip.
#include <sys/time.h>

#include <ctime>
#include <sstream>

#include "platform/event_log.h"
#include "platform/host/sim_internal.h"

namespace {

constexpr uint8_t kStopBit = 0x20;
constexpr uint8_t kCenturyBit = 0x80;

struct RtcState {
  long long offset = 0;
  uint8_t regs[16] = {};
};

uint8_t to_bcd(int n) { return uint8_t((n / 10) << 4 | n % 10); }
int from_bcd(uint8_t b) { return (b & 0x0F) + (b >> 4) * 10; }

RtcState load() {
  RtcState st;
  std::istringstream in(sim_read_file(sim_state_path("rtc")).value_or(""));
  long long offset;
  if (!(in >> offset)) return st;
  st.offset = offset;
  for (auto& r : st.regs) {
    unsigned v = 0;
    in >> v;
    r = uint8_t(v);
  }
  return st;
}

void save(const RtcState& st) {
  std::string text = std::to_string(st.offset);
  for (uint8_t r : st.regs) text += " " + std::to_string(r);
  sim_write_file(sim_state_path("rtc"), text + "\n");
}

bool running(const RtcState& st) { return !(st.regs[0] & kStopBit); }

// Current time into registers 2-8.
void materialise(RtcState& st) {
  time_t t = time(nullptr) + time_t(st.offset);
  tm tm{};
  gmtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  st.regs[2] = to_bcd(tm.tm_sec);
  st.regs[3] = to_bcd(tm.tm_min);
  st.regs[4] = to_bcd(tm.tm_hour);
  st.regs[5] = to_bcd(tm.tm_mday);
  st.regs[6] = uint8_t(tm.tm_wday);
  st.regs[7] = uint8_t(to_bcd(tm.tm_mon + 1) | (year < 2000 ? kCenturyBit : 0));
  st.regs[8] = to_bcd(year % 100);
}

// Registers 2-8 become the clock's time from now on.
void take_registers(RtcState& st) {
  tm tm{};
  tm.tm_sec = from_bcd(st.regs[2] & 0x7F);
  tm.tm_min = from_bcd(st.regs[3] & 0x7F);
  tm.tm_hour = from_bcd(st.regs[4] & 0x3F);
  tm.tm_mday = from_bcd(st.regs[5] & 0x3F);
  tm.tm_mon = from_bcd(st.regs[7] & 0x1F) - 1;
  tm.tm_year = from_bcd(st.regs[8]) + ((st.regs[7] & kCenturyBit) ? 0 : 100);
  st.offset = (long long)timegm(&tm) - (long long)time(nullptr);
}

}  // namespace

uint8_t sim_rtc_read(uint8_t reg) {
  RtcState st = load();
  if (running(st)) materialise(st);
  return st.regs[reg & 0x0F];
}

void sim_rtc_write(uint8_t reg, uint8_t value) {
  reg &= 0x0F;
  plat_event("i2c", "i2c-1 0x51 0x%02x=0x%02x", reg, value);
  RtcState st = load();
  bool was_running = running(st);
  if (was_running) materialise(st);
  st.regs[reg] = value;
  bool time_reg = reg >= 2 && reg <= 8;
  if (running(st) && (time_reg || !was_running)) take_registers(st);
  save(st);
}
