#pragma once
// Lines the tests of this folder collect from other threads (device log, targets).
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/lines.h"
#include "zubo_adapter/uni_log.h"

namespace ipc_mqtt_test {

using zubo_test::Lines;

// The device log at debug level, every line into log (which lives for the process).
inline Lines* g_capture = nullptr;
inline void capture_log(Lines& log) {
  g_capture = &log;
  EXPECT_EQ(uni_log_create_manage(LOG_LEVEL_DEBUG, 1024, [](const char*) {}), 0);
  EXPECT_EQ(uni_log_set_level(LOG_LEVEL_DEBUG), 0);
  EXPECT_EQ(uni_log_set_usr_output([](const char* line, FILE*) { g_capture->add(line); }), 0);
}

}  // namespace ipc_mqtt_test
