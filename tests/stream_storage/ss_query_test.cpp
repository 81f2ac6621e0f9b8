// Month and day queries over crafted cards.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/stream_storage/ss_pb_card.h"
#include "zubo_ipc_sdk/stream_storage/ss_internal.h"

namespace ss_pb_test {
namespace {

namespace fs = std::filesystem;
constexpr uint32_t kDay = 1700000000;  // 2023-11-14 22:13:20 UTC

using SsQuery = PbCard;

// Only type, start and end are compared, so any other field of ss_event_t may differ between a
// listed event and the expected one.
bool same(const ss_event_t& a, const ss_event_t& b) {
  return a.type == b.type && a.start == b.start && a.end == b.end;
}

TEST_F(SsQuery, MonthMaskHasABitPerTwoDigitDay) {
  struct Case {
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    uint32_t mask;
  };
  // Each case fills the next month of 2024 (the first case uses 01, the fourth 04); only a
  // two-digit name from 01 to 31 sets its bit, so "32" and "7" are dropped in the first case and
  // only "09" counts in the second.
  const Case cases[] = {
      {{"01", "15", "31", "32", "7"}, {}, (1u << 1) | (1u << 15) | (1u << 31)},
      {{"00", "003", "1a", "+5", " 9", "09"}, {}, 1u << 9},
      {{}, {"12"}, 1u << 12},  // a day is a name, whatever its kind
      {{}, {}, 0},
  };
  uint32_t month = 1;
  for (const Case& c : cases) {
    // Months below ten get a leading zero, e.g. month 3 gives "2024/03".
    const std::string dir = root + "/2024/" + (month < 10 ? "0" : "") + std::to_string(month);
    fs::create_directories(dir);
    for (const auto& d : c.dirs) fs::create_directories(dir + "/" + d);
    for (const auto& f : c.files) std::ofstream(dir + "/" + f) << "x";
    // The mask starts nonzero so that a query which left it untouched could not pass a case
    // expecting 0.
    uint32_t mask = 0xdeadbeef;
    EXPECT_EQ(zubo_ipc_pb_query_by_month(2024, month, &mask), 0);
    EXPECT_EQ(mask, c.mask) << "month " << month;
    ++month;
  }
  uint32_t mask = 0xdeadbeef;
  // A month with no directory is not an error: the call returns 0 and clears the mask.
  EXPECT_EQ(zubo_ipc_pb_query_by_month(2025, 3, &mask), 0);  // no such month
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(zubo_ipc_pb_query_by_month(2024, 1, nullptr), -2);
}

TEST_F(SsQuery, DayListsWellNamedEventsWithTheirInfoType) {
  Event plain = make_event(kDay, 30, {0, 10, 20}, 30);
  plain.eventType = 3;
  Event open = make_event(kDay + 100, 0, {0, 10, 20}, 25);  // never closed: largest slice 20
  Event lone = make_event(kDay + 200, 0, {0}, 5);           // never closed, one slice: not listed
  Event noInfo = make_event(kDay + 300, 12, {0}, 12);
  write(plain);
  write(open);
  write(lone);
  write(noInfo, false);
  const std::string day = day_path(kDay);
  // Each bad name breaks the shape of a listed one: nine or eleven leading digits, letters, a
  // hyphen for the underscore, a letter or a fifth digit in the tail, or a leading dot.
  for (const char* bad : {"170000040_0010", "17000005000_001", "abcdefghij_0010", "1700000600-0010",
                          "1700000700_00a0", "1700000800_00100", ".hidden"})
    fs::create_directories(day + "/" + bad);
  std::ofstream(day + "/" + open.name() + "/0030.tmp") << "x";  // not a slice name

  int rc = -9;
  std::vector<ss_event_t> got = query_day(0, kDay, &rc);
  EXPECT_EQ(rc, 0);
  // The ends trace as follows: plain is closed at 30 s, so kDay + 30; open was never closed, so
  // its largest slice, 20, gives kDay + 100 + 20; noInfo ends at kDay + 300 + 12.
  const ss_event_t want[] = {plain.listed(kDay + 30), open.listed(kDay + 120), noInfo.listed(kDay + 312)};
  ASSERT_EQ(got.size(), std::size(want));
  // The day listing's order is not relied on, so each expected event is searched for anywhere in
  // the result.
  for (const ss_event_t& w : want)
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const ss_event_t& g) { return same(g, w); }))
        << "start " << w.start;
}

TEST_F(SsQuery, DayRefusals) {
  Event e = make_event(kDay, 10, {0}, 10);
  write(e);
  // A non-null dummy pointer lets the test see that a failing query sets the result to nullptr.
  ss_query_result_t* result = reinterpret_cast<ss_query_result_t*>(1);
  EXPECT_EQ(zubo_ipc_pb_query_by_day(0, 2023, 11, 14, nullptr), -2);
  // Sessions 0 to 2 are accepted in these tests, while these ids are refused with -2.
  for (int bad : {-1, 10, 99}) {
    EXPECT_EQ(zubo_ipc_pb_query_by_day(bad, 2023, 11, 14, &result), -2) << bad;
  }
  EXPECT_EQ(zubo_ipc_pb_query_free_ts_arr(nullptr), -2);

  // More entries than the storage allows per day: nothing is listed.
  const std::string day = day_path(kDay);
  // Three junk directories beside the one event make four entries, which is over a limit of three,
  // so the query fails with -1. With a limit of four it lists just the event, since junk names are
  // never listed.
  for (int i = 1; i <= 3; ++i) fs::create_directories(day + "/junk" + std::to_string(i));
  g_ss_mgr.maxEventsPerDay = 3;
  result = reinterpret_cast<ss_query_result_t*>(1);
  EXPECT_EQ(zubo_ipc_pb_query_by_day(0, 2023, 11, 14, &result), -1);
  EXPECT_EQ(result, nullptr);
  g_ss_mgr.maxEventsPerDay = 4;
  EXPECT_EQ(query_day(0, kDay).size(), 1u);
}

TEST_F(SsQuery, UnreadableDayGivesNoEventsAndIsRemoved) {
  struct Case {
    const char* what;
    bool file;  // a file where the day directory belongs
  };
  for (const Case& c : {Case{"missing", false}, Case{"file", true}}) {
    const std::string day = day_path(kDay);
    // Only the parent is created, so the day itself is either absent or a plain file.
    fs::create_directories(fs::path(day).parent_path());
    if (c.file) std::ofstream(day) << "not a directory";
    int rc = -9;
    ss_query_result_t* result = nullptr;
    rc = zubo_ipc_pb_query_by_day(2, 2023, 11, 14, &result);
    EXPECT_EQ(rc, 0) << c.what;
    ASSERT_NE(result, nullptr) << c.what;
    EXPECT_EQ(result->count, 0u) << c.what;
    zubo_ipc_pb_query_free_ts_arr(result);
    // The query deletes whatever stood at the day path, including a file.
    EXPECT_FALSE(fs::exists(day)) << c.what;
  }
}

// Without a recording root (storage never ready) nothing outside the card is read.
TEST_F(SsQuery, NoRecordingRootListsNothing) {
  write(make_event(kDay, 10, {0}, 10));
  g_ss_mgr.rootPath[0] = '\0';
  uint32_t mask = 7;
  EXPECT_EQ(zubo_ipc_pb_query_by_month(2023, 11, &mask), 0);
  EXPECT_EQ(mask, 0u);
  int rc = -9;
  EXPECT_TRUE(query_day(0, kDay, &rc).empty());
  EXPECT_EQ(rc, 0);
}

// Events appear while the day is listed: a result never holds more entries
// than were counted, whatever the directory grew to.
TEST_F(SsQuery, EventsCreatedDuringQueriesNeverOverrun) {
  // The limit is raised far above 3000 so that the growing directory never trips the per-day
  // refusal.
  g_ss_mgr.maxEventsPerDay = 100000;
  const std::string day = day_path(kDay);
  fs::create_directories(day);
  std::atomic<bool> stop{false};
  std::thread maker([&] {
    for (uint32_t i = 0; i < 3000 && !stop; ++i) {
      char name[SS_EVENT_NAME_BUF];
      ss_event_name(name, kDay + i, 5);
      fs::create_directories(day + "/" + name);
    }
    stop = true;
  });
  size_t last = 0;
  int queries = 0;
  // Querying goes on until the maker finishes and at least five queries have run, so some queries
  // overlap its work.
  while (!stop || queries < 5) {
    int rc = -9;
    const std::vector<ss_event_t> got = query_day(1, kDay, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_GE(got.size(), last);  // the directory only grows
    // Every name was made with a duration of 5, so each listed event must end 5 s after its start.
    for (const ss_event_t& e : got) EXPECT_EQ(e.end, e.start + 5);
    last = got.size();
    ++queries;
  }
  maker.join();
  EXPECT_EQ(query_day(1, kDay).size(), 3000u);
}

}  // namespace
}  // namespace ss_pb_test
