/*
 * Runs named, detached threads sharing one stop flag and a live-thread count. Sleeps wake every 10
 * ms to check the flag, so StopAppThreads, which clears the flag and waits up to 10 s for the
 * count to reach zero, can cut them short.
 */
#include "src/Control/AppThread.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <thread>

namespace {

std::atomic<bool> gRunning{true};
std::atomic<int> gLiveThreads{0};

constexpr int kSleepStepMs = 10;

}  // namespace

void StartAppThread(const char* name, void (*fn)()) {
  // Counted before the thread exists, so a stop never sees zero while one is still starting.
  ++gLiveThreads;
  std::thread([name, fn] {
    char osName[16];  // the OS keeps 15 characters
    std::snprintf(osName, sizeof osName, "%s", name);
    pthread_setname_np(pthread_self(), osName);
    fn();
    --gLiveThreads;
  }).detach();
}

bool AppThreadsRunning() { return gRunning; }

bool AppSleepMs(int ms) {
  return AppSleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

bool AppSleepUntil(std::chrono::steady_clock::time_point end) {
  while (gRunning) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    // E.g. 25 ms left: it sleeps about 10, 10 and 5 ms, then returns true.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        left, std::chrono::milliseconds(kSleepStepMs)));
  }
  return false;
}

void StopAppThreads() {
  gRunning = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (gLiveThreads > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(kSleepStepMs));
  // All ended: threads started from now on run.
  if (gLiveThreads == 0) gRunning = true;
}
