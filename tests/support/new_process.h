#pragma once
// Checks of process-wide state as a new process finds it (a service not started
// yet, counters at their first value). The check runs in a new run of this test
// program that runs the current test alone up to this point: gtest's
// "threadsafe" death-test style, which starts the program again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace zubo_test {

inline void expect_in_new_process(const std::function<void()>& check) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        check();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace zubo_test
