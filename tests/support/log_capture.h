#pragma once
// The device log at debug level, collected into lines the test reads.
#include "tests/support/lines.h"
#include "zubo_adapter/uni_log.h"

namespace zubo_test {

// Never destroyed: device threads may still log while the process exits.
inline Lines& captured_log() {
  static Lines& lines = *new Lines;
  return lines;
}

// Creates the log manager at debug level writing into captured_log(): 0 or its error.
inline int capture_device_log(int line_size) {
  return uni_log_create_manage(LOG_LEVEL_DEBUG, line_size, [](const char* line) { captured_log().add(line); });
}

}  // namespace zubo_test
