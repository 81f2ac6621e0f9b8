/*
 * Appends timestamped events as "ms source text" lines to events.log in the simulator state
 * folder, parses them back, and lets callers poll until a matching event appears.
 */
#include "platform/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/host/sim_internal.h"
#include "platform/sim.h"

void plat_event(const char* source, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  // Formatted text beyond 1023 characters is cut off.
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::string line = std::to_string(sim_now_ms()) + " " + source + " ";
  // Line breaks become spaces so each event stays one line for plat_events.
  for (const char* p = text; *p; ++p) line += (*p == '\n' || *p == '\r') ? ' ' : *p;
  line += '\n';
  // One write per entry with O_APPEND keeps entries of several processes whole.
  int fd = ::open(sim_state_path("events.log").c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

std::vector<PlatEvent> plat_events() {
  std::vector<PlatEvent> events;
  auto text = sim_read_file(sim_state_path("events.log"));
  if (!text) return events;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    char* end = nullptr;
    uint64_t ms = std::strtoull(line.c_str(), &end, 10);
    size_t a = size_t(end - line.c_str());
    size_t b = line.find(' ', a + 1);
    // Lines without a leading number or a space after the source are skipped; "1200 mount umount
    // /mnt" parses as 1200, "mount" and "umount /mnt".
    if (a == 0 || a >= line.size() || line[a] != ' ' || b == std::string::npos) continue;
    events.push_back({ms, line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return events;
}

size_t sim_event_count() { return plat_events().size(); }

// Returns the index of the first event at or after from whose source matches and whose text
// contains text; taking sim_event_count() before acting keeps older events from matching. Polls
// every 10 ms, a timeout of zero or less checks once, and -1 means none came in time.
int sim_wait_event(const char* source, const char* text, int timeout_ms, size_t from) {
  uint64_t deadline = sim_now_ms() + uint64_t(timeout_ms > 0 ? timeout_ms : 0);
  for (;;) {
    auto events = plat_events();
    for (size_t i = from; i < events.size(); ++i)
      if (events[i].source == source && events[i].text.find(text) != std::string::npos)
        return int(i);
    if (sim_now_ms() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
