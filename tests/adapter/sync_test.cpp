/*
 * Tests the adapter mutex and semaphore wrappers: the mutex serialises four threads, the
 * semaphore's maximum is not enforced, a wait blocks until a post, and each call given null
 * returns -2.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zubo_adapter/uni_thread.h"

namespace {

TEST(MutexTest, SerialisesThreadsAndChecksArguments) {
  MutexHandle m = nullptr;
  ASSERT_EQ(CreateMutexAndInit(&m), 0);
  int counter = 0;
  std::vector<std::thread> threads;
  // Four threads of 10000 locked increments must total exactly 40000; a lost update would leave
  // less.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        MutexLock(m);
        ++counter;
        MutexUnLock(m);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
  EXPECT_EQ(ReleaseMutex(m), 0);
  EXPECT_EQ(CreateMutexAndInit(nullptr), -2);
  EXPECT_EQ(MutexLock(nullptr), -2);
  EXPECT_EQ(MutexUnLock(nullptr), -2);
  EXPECT_EQ(ReleaseMutex(nullptr), -2);
}

TEST(SemaphoreTest, MaximumIsNotEnforced) {
  SemHandle s = nullptr;
  ASSERT_EQ(CreateAndInitSemaphore(&s, 0, 1000), 0);
  // 1500 posts past the maximum of 1000 all succeed, and the 1500 waits then return without
  // blocking.
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(PostSemaphore(s), 0);
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(WaitSemaphore(s), 0);
  EXPECT_EQ(ReleaseSemaphore(s), 0);
}

TEST(SemaphoreTest, WaitBlocksUntilPosted) {
  SemHandle s = nullptr;
  ASSERT_EQ(CreateAndInitSemaphore(&s, 0, 1), 0);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    WaitSemaphore(s);
    woke = true;
  });
  // 50 ms with no post must leave the waiter blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(woke);
  PostSemaphore(s);
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(ReleaseSemaphore(s), 0);
  EXPECT_EQ(CreateAndInitSemaphore(nullptr, 0, 1), -2);
  EXPECT_EQ(WaitSemaphore(nullptr), -2);
  EXPECT_EQ(PostSemaphore(nullptr), -2);
  EXPECT_EQ(ReleaseSemaphore(nullptr), -2);
}

}  // namespace
