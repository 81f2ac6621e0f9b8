#pragma once
// Polling helpers for tests of threaded code.
#include <chrono>
#include <thread>

namespace zubo_test {

// Polls pred every 2 ms until it holds or ms have passed; its last value. The
// default leaves room for a machine loaded by a whole parallel test run.
template <typename Pred>
bool wait_for(Pred pred, int ms = 15000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace zubo_test
