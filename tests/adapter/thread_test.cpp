/*
 * Tests the adapter thread wrapper with a probe body that records its OS thread name and the state
 * it sees, then spins until released. Log lines are captured to check the wrapper's messages.
 * Cases cover cutting names to ten characters, a returned thread that stays running and holds back
 * its exit callback until deleted, delete refused while the enter callback runs, deferred frees in
 * request order, and argument checks.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"

namespace {

// Never destroyed: detached threads may still log while the process exits.
std::mutex& g_lines_mutex = *new std::mutex;
std::vector<std::string>& g_lines = *new std::vector<std::string>;

// Log sink set in SetUp; lines are appended under the mutex, so test and worker threads can log at
// once.
void capture(const char* line, FILE*) {
  std::lock_guard lock(g_lines_mutex);
  g_lines.emplace_back(line);
}

// Index of the first captured line containing text, or -1.
int line_index(const std::string& text) {
  std::lock_guard lock(g_lines_mutex);
  for (size_t i = 0; i < g_lines.size(); ++i) {
    if (g_lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

template <typename Pred>
bool wait_for(Pred pred, int ms = 10000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

struct ThreadTest : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(uni_log_create_manage(LOG_LEVEL_DEBUG, 1024, [](const char*) {}), 0);
    ASSERT_EQ(uni_log_set_usr_output(capture), 0);
  }
};

struct Probe {
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
  std::string os_name;
  ThrdHandle* self = nullptr;
  // -9 until the body has read its state, so a wait can tell the read happened.
  std::atomic<int> seen_state{-9};
};

std::atomic<int> g_exit_calls{0};

void probe_body(void* arg) {
  auto* p = static_cast<Probe*>(arg);
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  p->os_name = name;
  p->seen_state = GetThrdSta(*p->self);
  while (!p->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  p->returned = true;
}

ThrdHandle start(Probe& probe, const char* name, ThrdCallback exit_cb = nullptr) {
  // Four static slots, taken one per call and never reused; the four calls in the tests below use
  // them all.
  static ThrdHandle handles[4];
  static int used = 0;
  ThrdHandle* slot = &handles[used++];
  probe.self = slot;
  const ThrdParam param{2048, 3, name};
  EXPECT_EQ(CreateAndStart(slot, nullptr, exit_cb, probe_body, &probe, &param), 0);
  return *slot;
}

TEST_F(ThreadTest, LongNameIsCutToTenCharactersForRecordAndOs) {
  Probe probe;
  ThrdHandle h = start(probe, "a_very_long_thread_name");
  ASSERT_TRUE(wait_for([&] { return probe.seen_state == THRD_STA_RUNNING; }));
  // A name over ten characters is cut to ten both for the OS and in the wrapper's log line.
  EXPECT_EQ(probe.os_name, "a_very_lon");
  probe.release = true;
  ASSERT_TRUE(wait_for([&] { return probe.returned.load(); }));
  EXPECT_NE(line_index("Thread:a_very_lon Exec Start"), -1);
  EXPECT_EQ(DeleteThrdHandle(h), 0);
}

TEST_F(ThreadTest, ReturnedThreadWaitsForDeleteBeforeItsExitCallback) {
  g_exit_calls = 0;
  Probe probe;
  probe.release = true;
  ThrdHandle h = start(probe, "quick", [] { ++g_exit_calls; });
  ASSERT_TRUE(wait_for([&] { return probe.returned.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(450));  // two poll cycles
  // After its function returns the thread still reports running, and the exit callback has not
  // run; both wait for DeleteThrdHandle.
  EXPECT_EQ(GetThrdSta(h), THRD_STA_RUNNING);
  EXPECT_EQ(g_exit_calls, 0);
  EXPECT_EQ(DeleteThrdHandle(h), 0);
  ASSERT_TRUE(wait_for([] { return g_exit_calls == 1; }));
  ASSERT_TRUE(wait_for([] { return line_index("Final Free Thread:quick") != -1; }));
}

TEST_F(ThreadTest, DeleteIsRefusedBeforeTheThreadRuns) {
  // A thread parked in its enter callback stays in state 0.
  static std::atomic<bool> leave_enter{false};
  Probe probe;
  probe.release = true;
  ThrdHandle h = nullptr;
  probe.self = &h;
  const ThrdParam param{2048, 3, "parked"};
  // The enter callback spins until leave_enter is set, holding the thread in the created state.
  ASSERT_EQ(CreateAndStart(&h, [] { while (!leave_enter) std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                           nullptr, probe_body, &probe, &param),
            0);
  EXPECT_EQ(GetThrdSta(h), THRD_STA_CREATED);
  // Delete is refused with -1 and the state is unchanged; once the function has returned, delete
  // succeeds.
  EXPECT_EQ(DeleteThrdHandle(h), -1);
  EXPECT_EQ(GetThrdSta(h), THRD_STA_CREATED);
  leave_enter = true;
  ASSERT_TRUE(wait_for([&] { return probe.returned.load(); }));
  EXPECT_EQ(DeleteThrdHandle(h), 0);
  EXPECT_EQ(DeleteThrdHandle(nullptr), -2);
}

TEST_F(ThreadTest, DeleteListIsFreedInRequestOrder) {
  Probe first;
  Probe second;
  ThrdHandle h1 = start(first, "first");
  ThrdHandle h2 = start(second, "second");
  second.release = true;
  // first is running and blocked; second has already returned.
  ASSERT_TRUE(wait_for([&] { return first.seen_state == 1 && second.returned; }));
  ASSERT_EQ(DeleteThrdHandle(h1), 0);  // still inside its function
  ASSERT_EQ(DeleteThrdHandle(h2), 0);
  ASSERT_TRUE(wait_for([] { return line_index("Thread:second Exec Finish") != -1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // second's free waits while first, whose delete was asked earlier, is still running; frees
  // follow the order deletes were requested.
  EXPECT_EQ(line_index("Final Free Thread:second"), -1);
  EXPECT_NE(line_index("Thread:first is still running.."), -1);
  first.release = true;
  ASSERT_TRUE(wait_for([] { return line_index("Final Free Thread:second") != -1; }));
  EXPECT_LT(line_index("Final Free Thread:first"), line_index("Final Free Thread:second"));
}

TEST_F(ThreadTest, InvalidArgumentsAreRefused) {
  ThrdHandle h = nullptr;
  const ThrdParam param{1024, 1, "x"};
  EXPECT_EQ(CreateAndStart(nullptr, nullptr, nullptr, probe_body, nullptr, &param), -2);
  EXPECT_EQ(CreateAndStart(&h, nullptr, nullptr, nullptr, nullptr, &param), -2);
  EXPECT_EQ(CreateAndStart(&h, nullptr, nullptr, probe_body, nullptr, nullptr), -2);
  // A null handle reads as state -1.
  EXPECT_EQ(GetThrdSta(nullptr), -1);
}

}  // namespace
