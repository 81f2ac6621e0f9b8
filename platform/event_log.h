#pragma once
// Append-only log of what happened on the simulated board, with monotonic
// milliseconds. Kept in "<board root>/.board/events.log" so that tests and
// tools/board (another process) read the same entries.
#include <cstdint>
#include <string>
#include <vector>

struct PlatEvent {
  uint64_t ms;         // monotonic milliseconds
  std::string source;  // "cmd", "gpio", "hc595", "adc", "i2c", "serial", "link", "reboot", "clock", "mount", "packet"
  std::string text;
};

void plat_event(const char* source, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
std::vector<PlatEvent> plat_events();
