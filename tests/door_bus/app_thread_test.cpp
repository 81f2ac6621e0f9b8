// Application threads: a stop ends them, and threads started after it run.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "src/Control/AppThread.h"
#include "tests/support/wait.h"

namespace {

// Atomic because CountLaps updates it on its own thread while the test reads it from the main
// thread.
std::atomic<int> g_laps{0};

// The loop ends only when AppSleepMs returns false, which the test expects once StopAppThreads is
// called.
void CountLaps() {
  while (AppSleepMs(5)) ++g_laps;
}

TEST(AppThreads, StopEndsThemAndLaterStartsRun) {
  StartAppThread("laps", CountLaps);
  ASSERT_TRUE(zubo_test::wait_for([] { return g_laps > 0; }));
  StopAppThreads();
  const int stopped = g_laps;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_laps, stopped) << "the thread ended";
  EXPECT_TRUE(AppThreadsRunning());

  // A thread started with the same name after the stop is expected to run.
  StartAppThread("laps", CountLaps);
  EXPECT_TRUE(zubo_test::wait_for([&] { return g_laps > stopped; })) << "a thread started after the stop runs";
  StopAppThreads();
}

}  // namespace
