/*
 * Checks the shared event log: entries keep their order and source, hold one line of text, are
 * stored in a file under the board root and are visible across processes. sim_wait_event searches
 * from a start index for a matching entry, returning its index or -1 when the wait runs out.
 */
#include "platform/event_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/sim.h"
#include "tests/platform/board_fixture.h"

namespace {

using EventLogTest = BoardTest;

TEST_F(EventLogTest, EntriesKeepOrderSourceAndOneLineEach) {
  plat_event("gpio", "%d value %d", 78, 1);
  // An embedded newline becomes a space, so each entry stays one line.
  plat_event("cmd", "two\nlines");
  auto all = plat_events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].source, "gpio");
  EXPECT_EQ(all[0].text, "78 value 1");
  EXPECT_EQ(all[1].text, "two lines");
  EXPECT_LE(all[0].ms, all[1].ms);
  EXPECT_TRUE(std::filesystem::exists(root + "/.board/events.log"));
}

TEST_F(EventLogTest, AnotherProcessAppendsToTheSameLog) {
  plat_event("link", "before");
  pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < 50; ++i) plat_event("serial", "child %d", i);
    // _exit keeps the child from running the parent's test teardown and exit handlers.
    _exit(0);
  }
  for (int i = 0; i < 50; ++i) plat_event("gpio", "parent %d", i);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(events("serial").size(), 50u);
  EXPECT_EQ(events("gpio").size(), 50u);
  EXPECT_EQ(events("serial").back(), "child 49");
  // The index is at least 1 because the "before" entry sits at index 0.
  EXPECT_GE(sim_wait_event("serial", "child 7", 0), 1);
}

TEST_F(EventLogTest, WaitFindsLaterEntriesAndTimesOut) {
  plat_event("adc", "init");
  EXPECT_EQ(sim_wait_event("adc", "init", 0), 0);
  // The fourth argument starts the search after index 0, so the only "init" entry is skipped and
  // the 30 ms wait fails.
  EXPECT_EQ(sim_wait_event("adc", "init", 30, 1), -1);
  EXPECT_EQ(sim_wait_event("cmd", "init", 30), -1);
  EXPECT_EQ(sim_event_count(), 1u);
}

}  // namespace
