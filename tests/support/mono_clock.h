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
  // The clock reads the middle of second s (never backwards).
  void set_second(uint64_t s) {
    const uint64_t target = s * 1000 + 500;
    const uint64_t cur = uni_system_get_ms();
    ASSERT_GE(target, cur);
    offset_ += target - cur;
    uni_system_set_clock_offset_ms(offset_);
  }

 private:
  uint64_t offset_ = 0;
};

}  // namespace zubo_test
