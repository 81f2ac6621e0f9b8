// Fetching schedules: pages, the cloud's count and last fetch time, failures,
// protocol 13, bad entries and the stored copy.
#include "tests/timer_task/timer_fixture.h"

namespace timer_test {
namespace {

// Builds a JSON array of n schedules with ids t<first>…, each at 07:00 with mask 0x7F (all seven
// bits) and dps {"2":i}.
std::string timers(int n, int first = 0) {
  std::string s = "[";
  for (int i = first; i < first + n; ++i) {
    s += (i > first ? "," : "") + cloud_timer("t" + std::to_string(i), "07:00", 0x7F, R"({"2":)" + std::to_string(i) + "}");
  }
  return s + "]";
}

TEST_F(TimerTest, ThirteenAreFetchedInThreePages) {
  start_cloud(timers(13));
  ASSERT_EQ(timer_task_init(10), 0);
  EXPECT_EQ(timer_task_init(10), 0);
  check();
  // Pages hold six entries, so 13 entries are read at offsets 0, 6 and 12, after one count call.
  // The repeated init above also returns 0.
  EXPECT_EQ(calls(), (std::vector<std::string>{"timer.count", "timer.get 0", "timer.get 6", "timer.get 12"}));
  std::vector<std::string> want;
  for (int i = 0; i < 13; ++i) want.push_back("t" + std::to_string(i));
  EXPECT_EQ(stored_ids(), want);
  // The next checks do not fetch again.
  check();
  EXPECT_TRUE(calls().empty());
}

// A cloud count of 31 exceeds the 30 schedules kept, so no page is read. The stored schedule stays
// and still fires at Monday 08:30.
TEST_F(TimerTest, ThirtyOneInTheCloudFetchesNothingAndOldOnesStay) {
  write_stored(R"({"lastFetchTime":5,"cnt":1,"arr":[{"hour":8,"min":30,"loop":1,"y":127,"m":0,"d":0,"dps":"{\"1\":true}","id":"old"}]})");
  start_cloud(timers(31));
  ASSERT_EQ(timer_task_init(10), 0);
  set_clock(kMonday0830);
  check();
  EXPECT_EQ(calls(), (std::vector<std::string>{"timer.count"}));
  EXPECT_EQ(fired(), (std::vector<std::vector<std::string>>{{"1:b:1"}}));
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"old"}));
}

TEST_F(TimerTest, SameLastFetchTimeLoadsNoPageAndProtocol13FetchesWithinTwoChecks) {
  start_cloud(timers(2), R"(,"timers_time":1700000000)");
  ASSERT_EQ(timer_task_init(10), 0);
  // With nothing stored, the first check fetches. After an update, the next check makes no call;
  // the one after asks only for the count, because timers_time still matches lastFetchTime.
  check();
  EXPECT_EQ(calls(), (std::vector<std::string>{"timer.count", "timer.get 0"}));
  timer_task_update();
  check();
  EXPECT_TRUE(calls().empty());
  check();
  EXPECT_EQ(calls(), (std::vector<std::string>{"timer.count"}));  // unchanged in the cloud
  // Changed in the cloud: the next update reloads them all.
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"device","device":)" +
                        iot_test::device_json(",\"timers\":" + timers(3, 10) + ",\"timers_time\":1700000100") + "}"));
  timer_task_update();
  check();
  check();
  // The new timers_time differs from the stored one, so page 0 is read again, replacing the whole
  // store and storing 1700000100 as lastFetchTime.
  EXPECT_EQ(calls(), (std::vector<std::string>{"timer.count", "timer.get 0"}));
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"t10", "t11", "t12"}));
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(stored().get(), "lastFetchTime")->valuedouble, 1700000100);
}

TEST_F(TimerTest, FailedSecondPageKeepsTheFirstAndTheNextFetchReloadsAll) {
  std::string list = "[";
  for (int i = 0; i < 8; ++i) {
    // t0..t5 on page one at 08:30, t6 and t7 on page two at 08:30 as well.
    list += (i ? "," : "") + cloud_timer("t" + std::to_string(i), "08:30", 0x20, R"({"2":)" + std::to_string(i) + "}");
  }
  start_cloud(list + "]", R"(,"timers_time":1700000000)");
  // The second timer.get fails, so page one loads and page two does not.
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"fault","api":"zubo.device.timer.get","kind":"error","after":1})"));
  ASSERT_EQ(timer_task_init(10), 0);
  check();
  EXPECT_EQ(calls(), (std::vector<std::string>{"timer.count", "timer.get 0", "timer.get 6"}));
  // Nothing is written when a page fails, even though page one's schedules are loaded.
  EXPECT_EQ(stored(), nullptr);  // nothing written
  set_clock(kMonday0830);
  check();
  EXPECT_EQ(fired().size(), 6u);  // the first page's schedules work
  EXPECT_TRUE(calls().empty());   // the retry waits
  timer_task_update();
  check();
  check();
  // After an update, the next fetch starts again from the count and page 0.
  EXPECT_EQ(calls(), (std::vector<std::string>{"timer.count", "timer.get 0", "timer.get 6"}));
  EXPECT_EQ(stored_ids().size(), 8u);
  // Still 08:30: the reloaded first page does not fire again, the second page does.
  const auto all = fired();
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[6], (std::vector<std::string>{"2:v:6"}));
  EXPECT_EQ(all[7], (std::vector<std::string>{"2:v:7"}));
}

TEST_F(TimerTest, CloudFailuresRetryLater) {
  start_cloud(timers(1));
  const char* faults[] = {
      R"({"cmd":"fault","api":"zubo.device.timer.count","kind":"error"})",
      R"({"cmd":"fault","api":"zubo.device.timer.count","kind":"result","result":{"count":1}})",
      R"({"cmd":"fault","api":"zubo.device.timer.count","kind":"result","result":{"lastFetchTime":9}})",
      R"({"cmd":"fault","api":"zubo.device.timer.get","kind":"result","result":{"timers":[]}})",
  };
  ASSERT_EQ(timer_task_init(10), 0);
  // Each fault makes one fetch fail: an error on count, a count result without lastFetchTime or
  // without count, and an empty page. Each leaves the store unwritten, yet calls still show the
  // attempt.
  for (const char* f : faults) {
    ASSERT_TRUE(cloud_->ok(f));
    timer_task_update();
    check();
    check();
    EXPECT_FALSE(calls().empty()) << f;
    EXPECT_EQ(stored(), nullptr) << f;
  }
  // With no fault set, the next update stores the single schedule.
  timer_task_update();
  check();
  check();
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"t0"}));
}

TEST_F(TimerTest, NoFetchWhileOfflineOrNotActivated) {
  start_cloud(timers(1));
  ASSERT_EQ(timer_task_init(10), 0);
  network(true, false);
  check();
  set_gw_wsm_stat(GW_REGISTERED);
  network(true, true);
  check();
  // Registration alone is not enough; fetching waits for the activated state and a connected
  // network.
  EXPECT_TRUE(calls().empty());
  set_gw_wsm_stat(GW_ACTIVATED);
  check();  // the forced first fetch is still due
  EXPECT_EQ(calls(), (std::vector<std::string>{"timer.count", "timer.get 0"}));
}

// Refused entries: a one-digit hour, hour 24, mask 128 (beyond seven bits), mask 0 with no date or
// a bad date (month 13, 30 Feb), dps as an array, id missing or numeric, and loops as text. Only
// "good" is kept.
TEST_F(TimerTest, InvalidEntriesNeverApply) {
  const std::string list = "[" +
                           cloud_timer("short", "8:30", 0x7F, R"({"1":true})") + "," +
                           cloud_timer("hour", "24:00", 0x7F, R"({"1":true})") + "," +
                           cloud_timer("mask", "08:30", 128, R"({"1":true})") + "," +
                           cloud_timer("nodate", "08:30", 0, R"({"1":true})") + "," +
                           cloud_timer("baddate", "08:30", 0, R"({"1":true})", "20261332") + "," +
                           cloud_timer("feb30", "08:30", 0, R"({"1":true})", "20270230") + "," +
                           cloud_timer("dpsarr", "08:30", 0x7F, "[1]") + "," +
                           R"({"time":"08:30","loops":127,"dps":{"1":true}},)" +
                           R"({"id":7,"time":"08:30","loops":127,"dps":{"1":true}},)" +
                           R"({"id":"loopstext","time":"08:30","loops":"127","dps":{"1":true}},)" +
                           cloud_timer("good", "08:30", 0x20, R"({"2":9})") + "]";
  start_cloud(list);
  ASSERT_EQ(timer_task_init(10), 0);
  check();
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"good"}));
  set_clock(kMonday0830);
  check();
  EXPECT_EQ(fired(), (std::vector<std::vector<std::string>>{{"2:v:9"}}));
}

TEST_F(TimerTest, StoredCopyIsCheckedWhenLoaded) {
  // In stored entries, loop 1 keeps the weekday mask in y, while loop 0 keeps a date in y, m and
  // d. Only "good" survives the checks: nomask has mask 0, min is 60, dps is not JSON, one entry
  // lacks an id, and date is 30 Feb.
  write_stored(
      R"({"lastFetchTime":1,"cnt":5,"arr":[)"
      R"({"hour":8,"min":30,"loop":1,"y":32,"m":0,"d":0,"dps":"{\"2\":1}","id":"good"},)"
      R"({"hour":8,"min":30,"loop":1,"y":0,"m":0,"d":0,"dps":"{\"2\":2}","id":"nomask"},)"
      R"({"hour":8,"min":60,"loop":1,"y":32,"m":0,"d":0,"dps":"{\"2\":3}","id":"min"},)"
      R"({"hour":8,"min":30,"loop":1,"y":32,"m":0,"d":0,"dps":"not json","id":"dps"},)"
      R"({"hour":8,"min":30,"loop":1,"y":32,"m":0,"d":0,"dps":"{\"2\":4}"},)"
      R"({"hour":8,"min":30,"loop":0,"y":2026,"m":2,"d":30,"dps":"{\"2\":5}","id":"date"}]})");
  start_cloud("[]", R"(,"timers_time":1)");  // the cloud agrees: nothing is fetched
  ASSERT_EQ(timer_task_init(10), 0);
  set_clock(kMonday0830);
  check();
  // Stored timers_time 1 matches lastFetchTime 1, so the count call is the only one.
  EXPECT_EQ(calls(), (std::vector<std::string>{"timer.count"}));
  EXPECT_EQ(fired(), (std::vector<std::vector<std::string>>{{"2:v:1"}}));
}

TEST_F(TimerTest, StoredCopyKeepsAtMostThirty) {
  std::string arr;
  for (int i = 0; i < 35; ++i) {
    arr += (i ? "," : "") + std::string(R"({"hour":8,"min":30,"loop":1,"y":32,"m":0,"d":0,"dps":"{\"2\":)") +
           std::to_string(i) + R"(}","id":"s)" + std::to_string(i) + "\"}";
  }
  // Thirty-five entries are stored; only the first thirty load, so thirty fire.
  write_stored(R"({"lastFetchTime":1,"cnt":30,"arr":[)" + arr + "]}");
  start_cloud("[]", R"(,"timers_time":1)");
  ASSERT_EQ(timer_task_init(10), 0);
  set_clock(kMonday0830);
  check();
  EXPECT_EQ(fired().size(), 30u);
}

// A stored copy without a usable count loads nothing, not even its valid elements.
TEST_F(TimerTest, StoredCopyWithoutCountLoadsNothing) {
  // cnt here is a string, not a number.
  write_stored(R"({"lastFetchTime":1,"cnt":"1","arr":[{"hour":8,"min":30,"loop":1,"y":32,"m":0,"d":0,"dps":"{\"2\":1}","id":"a"}]})");
  start_cloud("[]", R"(,"timers_time":1)");
  ASSERT_EQ(timer_task_init(10), 0);
  set_clock(kMonday0830);
  check();
  EXPECT_TRUE(fired().empty());
}

TEST_F(TimerTest, StoredCopyNotJsonLoadsNothing) {
  // The stored text ends mid-object, so it is not valid JSON.
  write_stored(R"({"lastFetchTime":1,"cnt":1,"arr":[{"hour":8,"min":30)");
  start_cloud("[]", R"(,"timers_time":1)");
  ASSERT_EQ(timer_task_init(10), 0);
  set_clock(kMonday0830);
  check();
  EXPECT_TRUE(fired().empty());
}

}  // namespace
}  // namespace timer_test
