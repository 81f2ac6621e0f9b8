/*
 * Exercises the system timer service and the timer queue under it through their integer return
 * codes, and times real firings against the steady clock. Tests that use the service call
 * system_timer_init first. Their callbacks record into a Firings, SelfReplacing or SlowCallback
 * object that is passed as the void* argument. A cyclic timer must therefore be deleted, and its
 * running callback waited out (finish), before that object leaves scope. Queue tests create and
 * release their own TimerQueue and run a pass themselves with DispatchTimerQue. Timing bounds
 * allow 1 ms early, for the coarser timer clock, and generous lateness for a loaded machine.
 */
#include "zubo_base/sys_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "tests/support/wait.h"
#include "zubo_adapter/uni_thread.h"

namespace {

using Clock = std::chrono::steady_clock;
using zubo_test::ms_since;
using zubo_test::wait_for;

// The timer clock counts whole milliseconds: a firing may come up to 1 ms
// before the due time measured on the finer test clock.
constexpr double kTickSlackMs = 1;

void noop(SysTimerId, void*) {}

// Deletes a timer and waits out its callback, so that the callback's argument
// may go out of scope.
void finish(SysTimerId id) {
  // Deleting first stops any further firing; the wait that follows covers a callback already
  // running, which delete does not wait for (see WaitForTheRunningCallbackAfterDelete).
  EXPECT_EQ(sys_delete_timer(id), 0);
  EXPECT_EQ(sys_wait_timer_callback(id), 0);
}

// Records when each firing happened, relative to a start point.
struct Firings {
  // Tests reset this just before starting the timer, so each entry in at_ms is measured from the
  // start call rather than from construction.
  Clock::time_point start = Clock::now();
  std::mutex mutex;
  // Written on the timer thread and read on the test thread, so every access goes through mutex.
  std::vector<double> at_ms;
  int busy_ms = 0;  // time each callback takes

  // The time is recorded before the busy sleep, so an entry marks when a firing began. The sleep
  // runs outside the lock, so count() and snapshot() are not blocked for busy_ms.
  static void callback(SysTimerId, void* arg) {
    auto* self = static_cast<Firings*>(arg);
    {
      std::lock_guard lock(self->mutex);
      self->at_ms.push_back(ms_since(self->start));
    }
    if (self->busy_ms > 0) uni_system_sleep(static_cast<uint32_t>(self->busy_ms));
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return at_ms.size();
  }
  // Returns a copy, so the test can index the values while the callback may still append.
  std::vector<double> snapshot() {
    std::lock_guard lock(mutex);
    return at_ms;
  }
};

// Before any system_timer_init, each service call returns -1, release included, and
// IsThisSysTimerRun reports 0. Id 1 stands in for any id, since no timer exists.
TEST(SysTimerTest, EveryCallBeforeInitFails) {
  SysTimerId id = 0;
  const std::vector<std::function<int()>> calls = {
      [&] { return sys_add_timer(noop, nullptr, &id); },
      [] { return sys_start_timer(1, 100, TIMER_ONCE); },
      [] { return sys_stop_timer(1); },
      [] { return sys_trigger_timer(1); },
      [] { return sys_delete_timer(1); },
      [] { return system_timer_release(); },
  };
  // The index is streamed so that a failing row can be found by its position in calls.
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i](), -1) << "call " << i;
  EXPECT_EQ(IsThisSysTimerRun(1), 0);
}

// Queue return codes: -2 for a null callback, id 0 or a null queue; -401 for an id already in the
// queue; -402 for an id not in it. Id 5 is added first so that the duplicate case has something to
// collide with.
TEST(SysTimerTest, QueueRefusesBadArgumentsAndUnknownIds) {
  TimerQueue* q = nullptr;
  ASSERT_EQ(CreateTimerQueAndInit(&q), 0);
  ASSERT_EQ(AddTimerToQue(q, 0, noop, 5, nullptr), 0);
  struct Case {
    const char* what;
    int rc;
    int want;
  } cases[] = {
      {"add null callback", AddTimerToQue(q, 0, nullptr, 6, nullptr), -2},
      {"add id 0", AddTimerToQue(q, 0, noop, 0, nullptr), -2},
      {"add existing id", AddTimerToQue(q, 0, noop, 5, nullptr), -401},
      {"start unknown", StartTimerFromQue(q, 9, 10, TIMER_ONCE), -402},
      {"stop unknown", StopTimerFromQue(q, 9), -402},
      {"trigger unknown", TriggerTimerFromQue(q, 9), -402},
      {"delete unknown", DeleteTimerFromQue(q, 9), -402},
      {"start id 0", StartTimerFromQue(q, 0, 10, TIMER_ONCE), -2},
      {"null queue", StopTimerFromQue(nullptr, 5), -2},
      {"unknown is not running", IsThisTimerRun(q, 9), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
  EXPECT_EQ(ReleaseTimerQue(q), 0);
}

// Ids start at 1, and each add takes the one after the newest. Deleting the newest (3) makes the
// next add hand back 3.
TEST(SysTimerTest, IdsFollowTheNewestAndReuseTheNewestDeleted) {
  ASSERT_EQ(system_timer_init(), 0);
  SysTimerId ids[3] = {};
  for (SysTimerId& id : ids) ASSERT_EQ(sys_add_timer(noop, nullptr, &id), 0);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 2);
  EXPECT_EQ(ids[2], 3);
  ASSERT_EQ(sys_delete_timer(3), 0);
  SysTimerId again = 0;
  ASSERT_EQ(sys_add_timer(noop, nullptr, &again), 0);
  EXPECT_EQ(again, 3);
}

// At most three ids are held at once: keep, prev and next. prev is deleted only after next is
// added, so the deleted id is never the newest, and the reuse rule above does not keep ids low.
TEST(SysTimerTest, AddDeleteChurnNeverExhaustsIds) {
  ASSERT_EQ(system_timer_init(), 0);
  SysTimerId keep = 0;
  ASSERT_EQ(sys_add_timer(noop, nullptr, &keep), 0);  // id 1 stays taken throughout
  SysTimerId prev = 0;
  ASSERT_EQ(sys_add_timer(noop, nullptr, &prev), 0);
  for (int i = 0; i < 70000; ++i) {
    SysTimerId next = 0;
    ASSERT_EQ(sys_add_timer(noop, nullptr, &next), 0) << "round " << i;
    ASSERT_NE(next, 0);
    ASSERT_NE(next, keep);
    ASSERT_EQ(sys_delete_timer(prev), 0);
    prev = next;
  }
  // Past 65535 the lowest free id was taken again.
  EXPECT_LT(prev, 70000 - 65535 + 10);
}

TEST(SysTimerTest, OnceTimerFiresOnceOnTimeAndStops) {
  ASSERT_EQ(system_timer_init(), 0);
  Firings f;
  SysTimerId id = 0;
  ASSERT_EQ(sys_add_timer(Firings::callback, &f, &id), 0);
  // The timer counts as running only between its start and its single firing.
  EXPECT_EQ(IsThisSysTimerRun(id), 0);
  f.start = Clock::now();
  ASSERT_EQ(sys_start_timer(id, 250, TIMER_ONCE), 0);
  EXPECT_NE(IsThisSysTimerRun(id), 0);
  ASSERT_TRUE(wait_for([&] { return f.count() == 1; }));
  // A further 300 ms, longer than the 250 ms interval, gives a wrongful second firing time to show
  // up.
  uni_system_sleep(300);
  const auto at = f.snapshot();
  ASSERT_EQ(at.size(), 1u);
  EXPECT_GE(at[0], 250 - kTickSlackMs);
  EXPECT_LT(at[0], 250 + 150);  // one 10 ms pass plus a loaded machine
  EXPECT_EQ(IsThisSysTimerRun(id), 0);
}

TEST(SysTimerTest, CyclicTimerKeepsItsPeriodWithASlowCallback) {
  ASSERT_EQ(system_timer_init(), 0);
  Firings f;
  f.busy_ms = 150;
  SysTimerId id = 0;
  ASSERT_EQ(sys_add_timer(Firings::callback, &f, &id), 0);
  f.start = Clock::now();
  // A 200 ms period with a 150 ms callback leaves the callback shorter than the period, so on-time
  // firings never overlap.
  ASSERT_EQ(sys_start_timer(id, 200, TIMER_CYCLE), 0);
  ASSERT_TRUE(wait_for([&] { return f.count() >= 5; }));
  // The cycle would keep firing into f after the test returns; finish stops it and waits out a
  // running callback.
  finish(id);
  const auto at = f.snapshot();
  // Re-armed before the callback runs: the fifth firing is near 1000 ms, not 1600.
  EXPECT_GE(at[4], 1000 - kTickSlackMs);
  // Derivation: on time, the fifth firing is 5 × 200 = 1000 ms. Re-armed after the callback
  // instead, it would come at 200 + 4 × (200 + 150) = 1600 ms.
  EXPECT_LT(at[4], 1000 + 250);  // each re-arm adds up to one pass; 1600 when late
}

TEST(SysTimerTest, ZeroIntervalKeepsTheLastOne) {
  ASSERT_EQ(system_timer_init(), 0);
  Firings f;
  SysTimerId id = 0;
  ASSERT_EQ(sys_add_timer(Firings::callback, &f, &id), 0);
  ASSERT_EQ(sys_start_timer(id, 150, TIMER_ONCE), 0);
  ASSERT_TRUE(wait_for([&] { return f.count() == 1; }));
  f.start = Clock::now();
  // Interval 0 reuses the 150 ms given at the previous start, so the second firing still lands at
  // least 150 ms after this call.
  ASSERT_EQ(sys_start_timer(id, 0, TIMER_ONCE), 0);
  ASSERT_TRUE(wait_for([&] { return f.count() == 2; }));
  EXPECT_GE(f.snapshot()[1], 150 - kTickSlackMs);
}

// Triggering an armed timer fires it at once. Triggering one that was added but never started
// returns 0 and fires nothing.
TEST(SysTimerTest, TriggerFiresAnArmedTimerAndLeavesAStoppedOne) {
  ASSERT_EQ(system_timer_init(), 0);
  Firings armed;
  Firings stopped;
  SysTimerId a = 0;
  SysTimerId s = 0;
  ASSERT_EQ(sys_add_timer(Firings::callback, &armed, &a), 0);
  ASSERT_EQ(sys_add_timer(Firings::callback, &stopped, &s), 0);
  ASSERT_EQ(sys_start_timer(a, 60000, TIMER_ONCE), 0);
  armed.start = Clock::now();
  ASSERT_EQ(sys_trigger_timer(a), 0);
  ASSERT_EQ(sys_trigger_timer(s), 0);
  ASSERT_TRUE(wait_for([&] { return armed.count() == 1; }));
  EXPECT_LT(armed.snapshot()[0], 5000);  // now, not after its 60 s
  // Gives a wrongful firing of the stopped timer time to reach its counter.
  uni_system_sleep(50);
  EXPECT_EQ(stopped.count(), 0u);
}

TEST(SysTimerTest, DueTimesCarryAcrossTheMillisecondWrap) {
  ASSERT_EQ(system_timer_init(), 0);
  // Put the 32-bit clock 200 ms before its wrap.
  const uint64_t now = uni_system_get_ms();
  // Worked example: if now is 1000, the offset is 2^32 - 1200, and the clock then reads 2^32 -
  // 200. The first 500 ms due time lies 300 ms past the wrap. The mask keeps the offset within 32
  // bits.
  uni_system_set_clock_offset_ms(((1ull << 32) - 200 - now) & 0xFFFFFFFFull);
  uni_system_sleep(30);  // the timer thread reads the moved clock
  Firings f;
  SysTimerId id = 0;
  ASSERT_EQ(sys_add_timer(Firings::callback, &f, &id), 0);
  f.start = Clock::now();
  ASSERT_EQ(sys_start_timer(id, 500, TIMER_CYCLE), 0);
  // A 3 s limit instead of the default makes a lost carry fail quickly, not after 15 s.
  ASSERT_TRUE(wait_for([&] { return f.count() >= 2; }, 3000));
  finish(id);
  const auto at = f.snapshot();
  EXPECT_GE(at[0], 500 - kTickSlackMs);
  EXPECT_LT(at[0], 500 + 300);  // not about 49.7 days
  EXPECT_LT(at[1], 1000 + 400);
}

// The queue is driven by hand: one DispatchTimerQue pass over a cyclic timer with interval 0 must
// run its callback exactly once, even though the re-armed timer is due again at once.
TEST(SysTimerTest, PassFiresACyclicZeroIntervalTimerOnlyOnce) {
  TimerQueue* q = nullptr;
  ASSERT_EQ(CreateTimerQueAndInit(&q), 0);
  Firings f;
  ASSERT_EQ(AddTimerToQue(q, 0, Firings::callback, 1, &f), 0);
  ASSERT_EQ(StartTimerFromQue(q, 1, 0, TIMER_CYCLE), 0);
  ASSERT_EQ(DispatchTimerQue(q), 0);
  EXPECT_EQ(f.count(), 1u);
  EXPECT_EQ(ReleaseTimerQue(q), 0);
}

// A callback may delete its own timer and add another during the pass.
struct SelfReplacing {
  std::atomic<int> fired{0};
  std::atomic<SysTimerId> added{0};

  // Deletes its own, newest, timer and adds another, so the add is expected to return the same id.
  // fired shows whether the deleted cyclic timer fires again.
  static void callback(SysTimerId id, void* arg) {
    auto* self = static_cast<SelfReplacing*>(arg);
    ++self->fired;
    sys_delete_timer(id);
    SysTimerId next = 0;
    if (sys_add_timer(noop, nullptr, &next) == 0) self->added = next;
  }
};

TEST(SysTimerTest, CallbackMayDeleteItselfAndAddATimer) {
  ASSERT_EQ(system_timer_init(), 0);
  SelfReplacing s;
  SysTimerId id = 0;
  ASSERT_EQ(sys_add_timer(SelfReplacing::callback, &s, &id), 0);
  ASSERT_EQ(sys_start_timer(id, 20, TIMER_CYCLE), 0);
  // added is written last in the callback, so once it is set the callback's delete and add are
  // both done.
  ASSERT_TRUE(wait_for([&] { return s.added.load() != 0; }));
  // 60 ms spans three 20 ms periods, enough for a second firing to occur if the deleted cycle were
  // still armed.
  uni_system_sleep(60);
  EXPECT_EQ(s.fired.load(), 1);
  EXPECT_EQ(s.added.load(), id);  // the deleted newest id is given again
  EXPECT_EQ(IsThisSysTimerRun(id), 0);
}

struct SlowCallback {
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  // entered and returned bracket a 100 ms sleep, so the test can tell whether a wait returned
  // before the callback ended.
  static void callback(SysTimerId, void* arg) {
    auto* self = static_cast<SlowCallback*>(arg);
    self->entered = true;
    uni_system_sleep(100);
    self->returned = true;
  }
};

TEST(SysTimerTest, WaitForTheRunningCallbackAfterDelete) {
  ASSERT_EQ(system_timer_init(), 0);
  SlowCallback slow;
  SysTimerId id = 0;
  ASSERT_EQ(sys_add_timer(SlowCallback::callback, &slow, &id), 0);
  ASSERT_EQ(sys_start_timer(id, 10, TIMER_ONCE), 0);
  ASSERT_TRUE(wait_for([&] { return slow.entered.load(); }));
  ASSERT_EQ(sys_delete_timer(id), 0);
  // Delete returned while the callback is still inside its sleep, which is why finish follows
  // delete with a wait.
  EXPECT_FALSE(slow.returned.load());
  ASSERT_EQ(sys_wait_timer_callback(id), 0);
  EXPECT_TRUE(slow.returned.load());
}

TEST(SysTimerTest, ReleaseStopsTheServiceAndInitStartsItAgain) {
  ASSERT_EQ(system_timer_init(), 0);
  // A second init while the service runs also returns 0.
  ASSERT_EQ(system_timer_init(), 0);
  uni_system_sleep(50);  // a thread that has not started yet cannot be deleted
  ASSERT_EQ(system_timer_release(), 0);
  SysTimerId id = 0;
  EXPECT_EQ(sys_add_timer(noop, nullptr, &id), -1);
  ASSERT_EQ(system_timer_init(), 0);
  EXPECT_EQ(sys_add_timer(noop, nullptr, &id), 0);
  // After release and a new init, ids start again from 1.
  EXPECT_EQ(id, 1);
}

}  // namespace
