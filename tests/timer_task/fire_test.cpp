// Firing schedules on the set clock: weekdays, one-time dates, late and jumping
// checks, the timer log and the upgrade state.
#include "tests/timer_task/timer_fixture.h"

namespace timer_test {
namespace {

using Fires = std::vector<std::vector<std::string>>;

// Mask 0x20 fires on Monday. A schedule fires once within its minute; further checks that minute
// or later do not fire it again, and the next firing comes seven days later.
TEST_F(TimerTest, RepeatingScheduleFiresOnceOnItsWeekday) {
  start_cloud("[" + cloud_timer("mon", "08:30", 0x20, R"({"1":true})") + "]");
  ASSERT_EQ(timer_task_init(10), 0);
  check();
  const struct {
    const char* what;
    uint32_t t;
    size_t fires;  // in total so far
  } steps[] = {
      {"Monday 08:29:50", kMonday0830 - 15, 0},
      {"Monday 08:30:05", kMonday0830, 1},
      {"Monday 08:30:50, same minute", kMonday0830 + 45, 1},
      {"Monday 08:31", kMonday0830 + 60, 1},
      {"Tuesday 08:30", kMonday0830 + kDay, 1},
      {"Sunday 08:30", kMonday0830 + 6 * kDay, 1},
      {"next Monday 08:30", kMonday0830 + 7 * kDay, 2},
  };
  for (const auto& s : steps) {
    set_clock(s.t);
    check();
    EXPECT_EQ(fired().size(), s.fires) << s.what;
  }
  // The same dps are applied on both Mondays.
  EXPECT_EQ(fired(), (Fires{{"1:b:1"}, {"1:b:1"}}));
}

TEST_F(TimerTest, OneTimeScheduleFiresOnceAndIsGoneFromTheStore) {
  start_cloud("[" + cloud_timer("once", "08:30", 0, R"({"2":12})", "20261214") + "," +
              cloud_timer("keep", "09:00", 0, R"({"2":13})", "20261214") + "]");
  ASSERT_EQ(timer_task_init(10), 0);
  check();
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"once", "keep"}));
  // A one-time schedule fires only on its date, not at the same time on the day before.
  set_clock(kMonday0830 - kDay);  // the day before, same time
  check();
  EXPECT_TRUE(fired().empty());
  set_clock(kMonday0830);
  check();
  check();
  EXPECT_EQ(fired(), (Fires{{"2:v:12"}}));
  // After firing, the one-time schedule is removed and cnt is rewritten as 1.
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(stored().get(), "cnt")->valueint, 1);
}

// What the store holds after a start: loaded and fired without a fetch.
TEST_F(TimerTest, SchedulesAreRestoredFromTheStoreAfterARestart) {
  write_stored(
      R"({"lastFetchTime":1700000000,"cnt":2,"arr":[)"
      R"({"hour":8,"min":30,"loop":0,"y":2026,"m":12,"d":14,"dps":"{\"2\":21}","id":"once"},)"
      R"({"hour":8,"min":30,"loop":1,"y":32,"m":0,"d":0,"dps":"{\"1\":false}","id":"mon"}]})");
  start_cloud("[]", R"(,"timers_time":1700000000)");
  ASSERT_EQ(timer_task_init(10), 0);
  set_clock(kMonday0830);
  check();
  EXPECT_EQ(calls(), (std::vector<std::string>{"timer.count"}));
  // Entries fire in store order: the one-time entry first, then the weekday one.
  EXPECT_EQ(fired(), (Fires{{"2:v:21"}, {"1:b:0"}}));
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"mon"}));
}

// A check 2 min 20 s late still fires once. A 25-minute jump past 08:30, or a jump of a day, fires
// nothing skipped. Setting the clock back before 08:30 and reaching it again fires, but only if
// that day's firing has not happened.
TEST_F(TimerTest, LateCheckFiresOnceAndADayJumpFiresNothingSkipped) {
  start_cloud("[" + cloud_timer("daily", "08:30", 0x7F, R"({"2":1})") + "]");
  ASSERT_EQ(timer_task_init(10), 0);
  const struct {
    const char* what;
    uint32_t t;
    size_t fires;
  } steps[] = {
      {"Monday 08:28:50", kMonday0830 - 75, 0},
      {"Monday 08:31:10, three minutes later", kMonday0830 + 65, 1},
      {"Monday 08:31:40", kMonday0830 + 95, 1},
      {"Tuesday 08:20", kMonday0830 + kDay - 605, 1},
      {"Tuesday 08:45, 25 minutes later", kMonday0830 + kDay + 900, 1},
      {"Wednesday 09:00, a day later", kMonday0830 + 2 * kDay + 1800, 1},
      {"Thursday 08:29", kMonday0830 + 3 * kDay - 60, 1},
      {"Thursday 08:25, set back", kMonday0830 + 3 * kDay - 300, 1},
      {"Thursday 08:30", kMonday0830 + 3 * kDay, 2},
      {"Thursday 08:29 again, set back", kMonday0830 + 3 * kDay - 60, 2},
      {"Thursday 08:30 again", kMonday0830 + 3 * kDay + 10, 2},
  };
  for (const auto& s : steps) {
    set_clock(s.t);
    check();
    EXPECT_EQ(fired().size(), s.fires) << s.what;
  }
}

TEST_F(TimerTest, TimerLogCarriesIdAndTime) {
  start_cloud("[" + cloud_timer("mon", "08:30", 0x20, R"({"1":true})") + "]");
  ASSERT_EQ(timer_task_init(10), 0);
  set_clock(kMonday0830);
  check();
  // The log arrives later than the dps, hence the wait.
  ASSERT_TRUE(dp_test::wait_for([&] { return !timer_logs().empty(); }));
  const std::vector<std::string> logs = timer_logs();
  ASSERT_EQ(logs.size(), 1u);
  cJSON* log = cJSON_Parse(logs[0].c_str());
  EXPECT_EQ(iot_test::text_member(log, "id"), "mon");
  const cJSON* time = cJSON_GetObjectItemCaseSensitive(log, "time");
  ASSERT_TRUE(cJSON_IsNumber(time));
  EXPECT_GE(time->valuedouble, kMonday0830);
  // time is the firing second, within the scheduled minute.
  EXPECT_LT(time->valuedouble, kMonday0830 + 60);
  EXPECT_EQ(dp_test::member_of(logs[0], "dps"), R"({"1":true})");
  cJSON_Delete(log);
}

TEST_F(TimerTest, DuringAnUpgradeDpsApplyWithoutALog) {
  start_cloud("[" + cloud_timer("a", "08:30", 0x20, R"({"2":1})") + "," + cloud_timer("b", "08:31", 0x20, R"({"2":2})") +
              "]");
  ASSERT_EQ(timer_task_init(10), 0);
  check();
  // While upgrading, the 08:30 schedule still applies its dps, but no log is sent for it.
  set_gw_ext_stat(EXT_STAT_UPGRADING);
  set_clock(kMonday0830);
  check();
  set_gw_ext_stat(EXT_STAT_NORMAL);
  set_clock(kMonday0830 + 60);
  check();
  EXPECT_EQ(fired(), (Fires{{"2:v:1"}, {"2:v:2"}}));
  // The log of the second arrives; the first never had one.
  ASSERT_TRUE(dp_test::wait_for([&] { return !timer_logs().empty(); }));
  const std::vector<std::string> logs = timer_logs();
  ASSERT_EQ(logs.size(), 1u);
  // The single log belongs to b, which fired after the upgrade state ended.
  EXPECT_EQ(dp_test::member_of(logs[0], "id"), "\"b\"");
}

TEST_F(TimerTest, SummerTimeShiftsTheClockOfTheSchedules) {
  start_cloud("[" + cloud_timer("mon", "09:30", 0x20, R"({"1":true})") + "]");
  ASSERT_EQ(timer_task_init(10), 0);
  check();
  set_clock(kMonday0830);
  check();
  EXPECT_TRUE(fired().empty());
  // The range covers kMonday0830, so local time moves one hour ahead.
  const SumZoneRange summer{kMonday0830 - kDay, kMonday0830 + kDay};
  ASSERT_EQ(uni_time_set_sum_zone_tbl(&summer, 1), 0);
  // The same minute now reads 09:30 and fires; before the range was set, it read 08:30.
  set_clock(kMonday0830 + 20);  // 08:30 plus the summer hour
  check();
  EXPECT_EQ(fired(), (Fires{{"1:b:1"}}));
}

}  // namespace
}  // namespace timer_test
