// Call log shared by the doubles.
#include "tests/iot_doubles/call_log.h"

#include <unistd.h>

#include <mutex>

namespace {

// One lock covers both the list and the fd, so lines reach the fd in the same order as they reach
// the list.
std::mutex g_lock;
std::vector<std::string> g_calls;
// Negative means no output; record_call then only appends to the list.
int g_fd = -1;

}  // namespace

namespace iot_double {

void record_call(const std::string& name) {
  std::lock_guard lock(g_lock);
  g_calls.push_back(name);
  if (g_fd >= 0) {
    const std::string line = "call " + name + "\n";
    (void)!write(g_fd, line.data(), line.size());
  }
}

// Returns a copy taken under the lock, so calls recorded later do not change it.
std::vector<std::string> recorded_calls() {
  std::lock_guard lock(g_lock);
  return g_calls;
}

void clear_calls() {
  std::lock_guard lock(g_lock);
  g_calls.clear();
}

void set_call_fd(int fd) {
  std::lock_guard lock(g_lock);
  g_fd = fd;
}

}  // namespace iot_double
