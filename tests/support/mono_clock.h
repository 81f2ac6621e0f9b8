#pragma once
// Moves the system's monotonic clock (uni_system_get_ms) forward to chosen seconds,
// through its test offset.
#include <gtest/gtest.h>

#include <cstdint>

#include "zubo_adapter/uni_thread.h"

namespace zubo_test {

class MonoClock {
 public:
  uint64_t now_s() const { return uni_system_get_ms() / 1000; }
  // The clock reads the start of second s (never backwards), so that the calls
  // made right after lie in that second; nothing moves while it reads s already.
  void set_second(uint64_t s) {
    const uint64_t cur = uni_system_get_ms();
    if (cur / 1000 == s) return;
    ASSERT_LT(cur, s * 1000);
    offset_ += s * 1000 + 1 - cur;
    uni_system_set_clock_offset_ms(offset_);
  }

 private:
  uint64_t offset_ = 0;
};

}  // namespace zubo_test
