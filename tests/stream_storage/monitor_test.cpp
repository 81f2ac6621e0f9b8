// The card monitor: card test, data point 110, readiness and write mode by the
// card state, space checks, and the oldest-first deletion walk.
#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/stream_storage/card_reader.h"
#include "tests/stream_storage/ss_harness.h"
#include "tests/stream_storage/test_writer.h"
#include "tests/support/wait.h"
#include "zubo_base/uni_time.h"
#include "zubo_ipc_sdk/stream_storage/ss_internal.h"
#include "zubo_ipc_sdk/stream_storage/ss_playback.h"

namespace fs = std::filesystem;
using namespace ss_test;

namespace {

constexpr uint32_t kDay = 86400;

std::string day_of(const std::string& root, uint32_t start) {
  const time_t t = start;
  tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  snprintf(buf, sizeof buf, "/%04d/%02d/%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  return root + buf;
}

std::string name_of(uint32_t start, uint32_t duration) {
  char buf[32];
  snprintf(buf, sizeof buf, "%010u_%04u", start, duration);
  return buf;
}

// An event folder as the recorder leaves it; with stuck, a non-empty subfolder
// that makes its removal fail.
std::string make_event(const std::string& root, uint32_t start, uint32_t duration, bool stuck = false) {
  const std::string dir = day_of(root, start) + "/" + name_of(start, duration);
  fs::create_directories(dir);
  std::ofstream(dir + "/.info") << "{\n\t\"version\":\t1,\n\t\"eventType\":\t0,\n\t\"codec\":\t2\n}";
  std::ofstream(dir + "/0000.media") << std::string(48, '\0');
  if (stuck) {
    fs::create_directories(dir + "/sub");
    std::ofstream(dir + "/sub/x") << "x";
  }
  return dir;
}

std::vector<int> dp_values() {
  std::vector<int> out;
  for (const DpReport& r : dp_reports()) out.push_back(r.value);
  return out;
}

bool wait_passes(int n, int ms = 60000) {
  return zubo_test::wait_for([n] { return passes() >= n; }, ms);
}

}  // namespace

struct MonitorTest : StorageFixture {
  // The storage ready on the card with storage mode 0 (nothing recorded).
  void start_idle() {
    card().storageMode = SS_WRITE_MODE_NONE;
    start_storage(media_info(25));
  }
  // For cases that count passes and leave the card alone meanwhile: the monitor
  // runs them back to back instead of once a second.
  static void quick_passes() { __ss_set_monitor_period_ms_for_test(10); }
};

// ---- Card test ----

struct CardTestRow {
  const char* name;
  int testPath;  // 0 none, 1 an empty folder left behind, 2 a folder with a file
  int dp;
  bool ready;
};
void PrintTo(const CardTestRow& row, std::ostream* os) { *os << row.name; }
struct CardTest : MonitorTest, ::testing::WithParamInterface<CardTestRow> {};

TEST_P(CardTest, FirstPassTestsTheCard) {
  const CardTestRow& row = GetParam();
  const std::string test_path = card_dir + "/.zubo_sd_test";
  if (row.testPath >= 1) fs::create_directories(test_path);
  if (row.testPath == 2) std::ofstream(test_path + "/x") << "x";
  card().storageMode = SS_WRITE_MODE_ALL;
  const IpcMediaInfo media = media_info(25);
  ASSERT_EQ(zubo_ipc_ss_init(card_dir.c_str(), &media, 100), 0);
  ASSERT_TRUE(zubo_test::wait_for([] { return !dp_reports().empty(); }));
  const DpReport first = dp_reports().front();
  EXPECT_EQ(first.value, row.dp);
  EXPECT_EQ(first.pass, 1);
  EXPECT_EQ(fs::exists(test_path), row.testPath == 2);
  if (row.ready) {
    ASSERT_TRUE(zubo_test::wait_for([] { return g_ss_mgr.initState.load() == SS_INIT_READY; }));
    EXPECT_TRUE(fs::is_directory(root));
    ASSERT_TRUE(zubo_test::wait_for([] { return seq_ended_with(4, "0"); }));  // readiness result
    EXPECT_TRUE(zubo_test::wait_for([] { return zubo_ipc_ss_get_write_mode() == SS_WRITE_MODE_ALL; }));
  } else {
    ASSERT_TRUE(wait_passes(3));
    EXPECT_EQ(g_ss_mgr.initState.load(), SS_INIT_MONITOR);
    EXPECT_EQ(zubo_ipc_ss_get_write_mode(), SS_WRITE_MODE_NONE);
    EXPECT_FALSE(fs::exists(root));
  }
}

INSTANTIATE_TEST_SUITE_P(Monitor, CardTest,
                         ::testing::Values(CardTestRow{"Clean", 0, 1, true}, CardTestRow{"LeftEmptyFolder", 1, 1, true},
                                           CardTestRow{"NonEmptyTestFolder", 2, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Card out and back ----

TEST_F(MonitorTest, CardOutStopsRecordingAndBackRestartsIt) {
  card().storageMode = SS_WRITE_MODE_ALL;
  start_storage(media_info(25));
  ASSERT_TRUE(wait_status(SS_STATUS_START));
  TestWriter w(h264_clip(50, 25), uint64_t{kBaseTime} * 1000);
  w.feed(25 * 2);
  w.drain();
  ASSERT_EQ(g_ss_mgr.status.load(), SS_STATUS_RECORDING);

  card().status = 5;
  ASSERT_TRUE(zubo_test::wait_for([] { return dp_values() == std::vector<int>{1, 5}; }));
  // The pass reports the card gone, then turns writing off.
  ASSERT_TRUE(zubo_test::wait_for([] { return zubo_ipc_ss_get_write_mode() == SS_WRITE_MODE_NONE; }));
  ASSERT_TRUE(zubo_test::wait_for([&] {
    w.feed(1);
    return g_ss_mgr.status.load() == SS_STATUS_IDLE;
  }));
  ASSERT_EQ(read_card(root).size(), 1u);
  EXPECT_EQ(read_card(root)[0].duration, 2u);

  card().status = 1;
  ASSERT_TRUE(zubo_test::wait_for([] { return dp_values() == std::vector<int>{1, 5, 1}; }));
  ASSERT_TRUE(zubo_test::wait_for([&] {
    w.feed(1);
    return g_ss_mgr.status.load() == SS_STATUS_RECORDING;
  }));
  EXPECT_EQ(zubo_ipc_ss_get_write_mode(), SS_WRITE_MODE_ALL);
  EXPECT_EQ(read_card(root).size(), 2u);
}

// ---- Space checks ----

struct SpaceRow {
  const char* name;
  uint32_t freeKb;
  std::vector<int> capacityPasses;  // passes that check the space, up to pass 16
  std::vector<int> dp;              // DP 110 reports up to then
  size_t left;                      // events left of three
};
void PrintTo(const SpaceRow& row, std::ostream* os) { *os << row.name; }
struct SpaceTest : MonitorTest, ::testing::WithParamInterface<SpaceRow> {};

TEST_P(SpaceTest, DeletesOldestEventsWhenSpaceRunsShort) {
  const SpaceRow& row = GetParam();
  // Three old events of one day: an emptied day folder is removed on a step of its own.
  for (uint32_t i = 1; i <= 3; ++i) make_event(card_dir + "/DCIM", kBaseTime - (4 - i) * 3600, 60);
  card().freeKb = row.freeKb;
  quick_passes();
  start_idle();
  ASSERT_TRUE(wait_passes(17));
  std::vector<int> checked;
  for (int p : capacity_passes())
    if (p <= 16) checked.push_back(p);
  EXPECT_EQ(checked, row.capacityPasses);
  std::vector<int> dp;
  for (const DpReport& r : dp_reports())
    if (r.pass <= 16) dp.push_back(r.value);
  EXPECT_EQ(dp, row.dp);
  EXPECT_EQ(read_card(root).size(), row.left);
}

INSTANTIATE_TEST_SUITE_P(
    Monitor, SpaceTest,
    ::testing::Values(
        // Exactly 20480 KB free deletes, and a success checks again at the next pass.
        SpaceRow{"AtLowMark", 20480, {1, 2, 3, 4, 14}, {1}, 0},
        // Below it: reported abnormal first, deleted from the next check on.
        SpaceRow{"BelowLowMark", 20479, {1, 11, 12, 13, 14}, {1, 2}, 0},
        SpaceRow{"BelowCleanMark", 102399, {1, 2, 3, 4, 14}, {1}, 0},
        SpaceRow{"Enough", 102400, {1, 11}, {1}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitorTest, SpaceBackToNormalIsReported) {
  card().freeKb = 1000;
  start_idle();
  ASSERT_TRUE(zubo_test::wait_for([] { return dp_values() == std::vector<int>{1, 2}; }));
  card().freeKb = 500000;
  ASSERT_TRUE(zubo_test::wait_for([] { return dp_values() == std::vector<int>{1, 2, 1}; }, 30000));
  EXPECT_EQ(dp_reports().back().pass, 11);
}

// ---- Deletion walk ----

// Empty year, month and day folders go on steps of their own; names that are
// not the recorder's are left alone.
TEST_F(MonitorTest, WalkRemovesEmptyFoldersOnTheirOwnSteps) {
  const std::string r = card_dir + "/DCIM";
  fs::create_directories(r + "/2020");
  fs::create_directories(r + "/2021/01");
  fs::create_directories(r + "/2021/02/03");
  const std::string ev = make_event(r, 1612483200, 30);  // 2021-02-05
  fs::create_directories(r + "/x");
  fs::create_directories(r + "/20a1");
  std::ofstream(r + "/2022.txt") << "x";
  fs::create_directories(r + "/2021/02/05/notes");
  start_idle();
  const std::vector<int> expected = {SS_DELETE_EMPTY_YEAR, SS_DELETE_EMPTY_MONTH, SS_DELETE_EMPTY_DAY,
                                     SS_DELETE_EVENT,      SS_DELETE_FAILED,      SS_DELETE_FAILED};
  std::vector<int> got;
  for (size_t i = 0; i < expected.size(); ++i) got.push_back(zubo_ipc_ss_delete_oldest_event());
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(fs::exists(ev));
  EXPECT_FALSE(fs::exists(r + "/2020"));
  EXPECT_TRUE(fs::exists(r + "/x"));
  EXPECT_TRUE(fs::exists(r + "/20a1"));
  EXPECT_TRUE(fs::exists(r + "/2022.txt"));
  EXPECT_TRUE(fs::exists(r + "/2021/02/05/notes"));  // a day folder holding a stranger stays
}

// A stuck event is passed over; after five failures under one day the day is
// passed over as a whole.
TEST_F(MonitorTest, WalkSkipsWhatItCannotRemove) {
  const std::string r = card_dir + "/DCIM";
  const uint32_t day1 = kBaseTime - 10 * kDay;
  std::vector<std::string> stuck;
  for (uint32_t i = 0; i < 6; ++i) stuck.push_back(make_event(r, day1 + i * 100, 60, true));
  const std::string good = make_event(r, kBaseTime - 5 * kDay, 60);
  start_idle();
  const std::vector<int> expected = {6, 6, 6, 6, 6, SS_DELETE_EVENT, SS_DELETE_EMPTY_DAY, 6, 6, SS_DELETE_NOTHING};
  std::vector<int> got;
  for (size_t i = 0; i < expected.size(); ++i) got.push_back(zubo_ipc_ss_delete_oldest_event());
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(fs::exists(good));
  for (const std::string& s : stuck) EXPECT_TRUE(fs::exists(s)) << s;
}

struct RefusalRow {
  const char* name;
  int32_t age;  // seconds before now of the event's start
  bool played;
  int expected;
};
void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }
struct RefusalTest : MonitorTest, ::testing::WithParamInterface<RefusalRow> {};

TEST_P(RefusalTest, CurrentAndPlayedEventsAreNotDeleted) {
  const RefusalRow& row = GetParam();
  start_idle();
  const uint32_t start = uni_time_get_posix() - static_cast<uint32_t>(row.age);
  const std::string ev = make_event(card_dir + "/DCIM", start, 0);
  if (row.played) {
    // A slot holds the event's slice open; paused first, its task leaves the slice alone.
    ASSERT_EQ(zubo_ipc_ss_pb_start(3, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(zubo_ipc_ss_pb_set_status(3, 2), 0);
    const ss_event_t played{0, start, start + 1};
    ASSERT_EQ(zubo_ipc_ss_pb_seek(3, &played, start), 0);
  }
  EXPECT_EQ(zubo_ipc_ss_delete_oldest_event(), row.expected);
  EXPECT_EQ(fs::exists(ev), row.expected != SS_DELETE_EVENT);
  if (row.played) {
    EXPECT_EQ(zubo_ipc_ss_pb_stop(3), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Monitor, RefusalTest,
                         ::testing::Values(RefusalRow{"BeingWritten", 10, false, SS_DELETE_REFUSED},
                                           RefusalRow{"JustStarted", 0, false, SS_DELETE_REFUSED},
                                           RefusalRow{"NearMaximumDuration", 595, false, SS_DELETE_REFUSED},
                                           RefusalRow{"Older", 605, false, SS_DELETE_EVENT},
                                           RefusalRow{"BeingPlayed", 3600, true, SS_DELETE_REFUSED},
                                           RefusalRow{"InTheFuture", -60, false, SS_DELETE_EVENT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitorTest, DeleteAllEmptiesTheCardAndRestoresTheMode) {
  const std::string r = card_dir + "/DCIM";
  for (uint32_t i = 1; i <= 4; ++i) make_event(r, kBaseTime - i * 40 * kDay, 30);
  card().storageMode = SS_WRITE_MODE_EVENT;
  start_storage(media_info(25));
  ASSERT_TRUE(zubo_test::wait_for([] { return zubo_ipc_ss_get_write_mode() == SS_WRITE_MODE_EVENT; }));
  ASSERT_EQ(zubo_ipc_ss_delete_all_files(), 0);
  EXPECT_TRUE(fs::is_empty(r));
  EXPECT_EQ(zubo_ipc_ss_get_write_mode(), SS_WRITE_MODE_EVENT);
}

// Failed removals remount the card, and more than ten report it abnormal.
TEST_F(MonitorTest, RepeatedRemovalFailuresReportTheCardAbnormal) {
  const std::string r = card_dir + "/DCIM";
  for (uint32_t d = 0; d < 3; ++d)
    for (uint32_t i = 0; i < 4; ++i) make_event(r, kBaseTime - (10 + d) * kDay + i * 100, 60, true);
  card().freeKb = 20480;
  quick_passes();
  start_idle();
  ASSERT_TRUE(zubo_test::wait_for([] { return dp_values() == std::vector<int>{1, 2}; }, 150000));
  EXPECT_EQ(remounts(), 11);
  EXPECT_EQ(dp_reports().back().pass, 101);  // the eleventh check, every tenth pass
}
