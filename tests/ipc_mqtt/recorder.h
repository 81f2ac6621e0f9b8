#pragma once
// Lines the tests of this folder collect from other threads (device log, targets).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "zubo_adapter/uni_log.h"

namespace ipc_mqtt_test {

struct Lines {
  std::mutex lock;
  std::vector<std::string> items;
  void add(const std::string& s) {
    std::lock_guard g(lock);
    items.push_back(s);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard g(lock);
    return items;
  }
  void clear() {
    std::lock_guard g(lock);
    items.clear();
  }
  // Lines holding what.
  size_t count(const std::string& what) {
    std::lock_guard g(lock);
    return static_cast<size_t>(std::count_if(items.begin(), items.end(),
                                             [&](const std::string& l) { return l.find(what) != std::string::npos; }));
  }
};

// The device log at debug level, every line into log (which lives for the process).
inline Lines* g_capture = nullptr;
inline void capture_log(Lines& log) {
  g_capture = &log;
  EXPECT_EQ(uni_log_create_manage(LOG_LEVEL_DEBUG, 1024, [](const char*) {}), 0);
  EXPECT_EQ(uni_log_set_level(LOG_LEVEL_DEBUG), 0);
  EXPECT_EQ(uni_log_set_usr_output([](const char* line, FILE*) { g_capture->add(line); }), 0);
}

}  // namespace ipc_mqtt_test
