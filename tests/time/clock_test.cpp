/*
 * Tests the wall clock in uni_time: setting it from different sources, time-zone texts, summer
 * ranges, and carrying across the 32-bit millisecond wrap. Every test first installs a log sink
 * that appends to g_lines and then runs uni_time_init, so log text can be checked. The fixture
 * tests depend on that setup order; the wrap test repeats it after moving the system clock.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/uni_time.h"

namespace {

constexpr uint32_t kNov1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// Captured log lines. The list is never cleared, so checks look at its last entry or count
// matches.
std::vector<std::string> g_lines;

struct TimeTest : ::testing::Test {
  void SetUp() override {
    // The sink is installed before uni_time_init, so lines logged during init are captured as
    // well.
    ASSERT_EQ(uni_log_create_manage(LOG_LEVEL_TRACE, 1024, [](const char* l) { g_lines.emplace_back(l); }), 0);
    ASSERT_EQ(uni_time_init(), 0);
  }
};

TEST_F(TimeTest, SmallBackwardStepsAreIgnored) {
  // After this camera-sourced time, a cloud step back of 3 s is ignored, while one of 6 s is
  // applied.
  uni_time_set_posix(kNov1994, TIME_SRC_CAMERA);
  EXPECT_EQ(uni_time_check_time_zone_sync(), -1);
  uni_time_set_posix(kNov1994 - 3, TIME_SRC_CLOUD);
  EXPECT_GE(uni_time_get_posix(), kNov1994);
  uni_time_set_posix(kNov1994 - 6, TIME_SRC_CLOUD);
  EXPECT_LT(uni_time_get_posix(), kNov1994 - 4);
  uni_time_set_posix(kNov1994 + 100, TIME_SRC_CLOUD);
  EXPECT_GE(uni_time_get_posix(), kNov1994 + 100);
  EXPECT_EQ(uni_time_get_posix_ms() / 1000, uni_time_get_posix());
  // Sync reports -1 until a zone is set, even though the clock is set.
  EXPECT_EQ(uni_time_check_time_zone_sync(), -1);  // no zone yet
  uni_set_time_zone("+00:00");
  EXPECT_EQ(uni_time_check_time_zone_sync(), 0);
}

// Field order is sec, min, hour, mday, mon (0–11), year since 1900, wday. Years 70 to 206 pass,
// and 2106 only up to the last 32-bit second, which falls on 7 Feb 2106.
TEST_F(TimeTest, SetTmChecksEveryField) {
  struct Case { UniTm tm; int rc; };
  const Case cases[] = {
      {{0, 0, 0, 29, 1, 123, 0}, -1},   // 29 Feb 2023
      {{0, 0, 0, 29, 1, 124, 0}, 0},    // 29 Feb 2024
      {{0, 0, 0, 31, 3, 124, 0}, -1},   // 31 Apr
      {{0, 0, 24, 1, 0, 124, 0}, -1},
      {{60, 0, 0, 1, 0, 124, 0}, -1},
      {{0, 0, 0, 1, 12, 124, 0}, -1},
      {{0, 0, 0, 1, 0, 69, 0}, -1},
      {{0, 0, 0, 1, 0, 212, 0}, -1},
      {{0, 0, 0, 1, 0, 206, 0}, 0},     // 2106-01-01
      {{0, 0, 0, 1, 6, 206, 0}, -1},    // 2106-07-01 is beyond 32-bit POSIX time
  };
  for (const Case& c : cases) EXPECT_EQ(uni_time_set_tm(&c.tm), c.rc) << c.tm.tm_year << "-" << c.tm.tm_mon << "-" << c.tm.tm_mday;
  const UniTm ok{37, 49, 8, 6, 10, 94, 0};
  ASSERT_EQ(uni_time_set_tm(&ok), 0);
  UniTm now{};
  ASSERT_EQ(uni_time_get_utc_tm(&now), 0);
  EXPECT_EQ(now.tm_wday, 0);
  EXPECT_EQ(now.tm_hour, 8);
}

// The text is [sign]HH:MM, from -12:00 to +14:00, with minutes 0–59. For example, "+00:59" gives
// 59 × 60 = 3540 and "-05:30" gives -(5 × 3600 + 30 × 60) = -19800. A refusal returns -2, so the
// expected seconds carry over from the previous row.
TEST_F(TimeTest, TimeZoneTexts) {
  struct Case { const char* text; int rc; int32_t secs; };
  // A refused text leaves the offset set before it.
  const Case cases[] = {
      {"-05:30", 0, -19800},  {"08:00", 0, 28800},     {"+01:00", 0, 3600},     {"0800", -2, 3600},
      {"+14:00", 0, 50400},   {"-12:00", 0, -43200},   {"+00:59", 0, 3540},     {"+15:00", -2, 3540},
      {"-13:00", -2, 3540},   {"+99:00", -2, 3540},    {"596524:00", -2, 3540}, {"-2147483648:00", -2, 3540},
      {"05:60", -2, 3540},    {"05:-1", -2, 3540},     {"+-5:00", -2, 3540},    {"05:99999999999", -2, 3540},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uni_set_time_zone(c.text), c.rc) << c.text;
    int32_t secs = 0;
    uni_time_get_time_zone_secs(&secs);
    EXPECT_EQ(secs, c.secs) << c.text;
  }
  EXPECT_EQ(uni_set_time_zone("0800"), -2);
  // "0800" yields a single number, which the refusal logs as the last line.
  EXPECT_NE(g_lines.back().find("sscanf err,num:1"), std::string::npos);
}

// Worked hours: 08 UTC plus the +2 h zone plus the 1 h summer shift gives 11 inside the range, and
// 10 outside it.
TEST_F(TimeTest, SummerRangesShiftLocalTimeByTheGivenTime) {
  uni_time_set_posix(kNov1994, TIME_SRC_CLOUD);
  uni_set_time_zone("+02:00");
  const SumZoneRange ranges[] = {{kNov1994 - 1000, kNov1994 + 1000}};
  uni_time_set_sum_zone_tbl(ranges, 1);
  EXPECT_EQ(uni_time_is_in_sum_zone(), 1);
  // The start second counts as inside; end + 1 is outside.
  EXPECT_EQ(uni_time_is_in_sum_zone_by_time(kNov1994 - 1000), 1);
  EXPECT_EQ(uni_time_is_in_sum_zone_by_time(kNov1994 + 1001), 0);
  UniTm tm{};
  uni_time_get_cur_local_tm(&tm);
  EXPECT_EQ(tm.tm_hour, 11);  // 08 UTC + 2 h zone + 1 h summer
  uni_time_get_local_tm(kNov1994 - 86400, &tm);  // a day earlier lies outside the range
  EXPECT_EQ(tm.tm_hour, 10);
  EXPECT_EQ(uni_time_get_sum_posix() - uni_time_get_posix(), 3600u);
  uni_time_get_sum_tm(&tm);
  // The summer tm applies the summer hour but not the zone: 08 + 1 = 9.
  EXPECT_EQ(tm.tm_hour, 9);

  // Only the first six ranges count.
  SumZoneRange many[8] = {};
  // Index 6 is the seventh range, so it falls outside the first six, and the zero ranges before it
  // match nothing.
  many[6] = ranges[0];
  uni_time_set_sum_zone_tbl(many, 8);
  EXPECT_EQ(uni_time_is_in_sum_zone(), 0);
  // A null table clears the ranges.
  uni_time_set_sum_zone_tbl(nullptr, 0);
  EXPECT_EQ(uni_time_is_in_sum_zone_by_time(kNov1994), 0);
}

TEST(TimeWrapTest, ClocksCarryAcrossTheMillisecondWrap) {
  ASSERT_EQ(uni_log_create_manage(LOG_LEVEL_TRACE, 1024, [](const char* l) { g_lines.emplace_back(l); }), 0);
  // Places the clock 300 ms before 2^32 ms, so the 600 ms sleep below crosses the wrap.
  uni_system_set_clock_offset_ms((1ull << 32) - uni_system_get_ms() - 300);
  ASSERT_EQ(uni_time_init(), 0);
  uni_time_set_posix(kNov1994, TIME_SRC_CLOUD);
  const uint64_t posix0 = uni_time_get_posix_ms();
  uint32_t s0 = 0, ms0 = 0;
  uni_get_system_time(&s0, &ms0);
  // since0 is the system time in milliseconds, built from its seconds and millisecond parts.
  const uint64_t since0 = uint64_t{s0} * 1000 + ms0;

  uni_system_sleep(600);
  ASSERT_LT(uni_system_get_ms(), 1u << 31);  // crossed 2^32 ms
  const uint64_t posix1 = uni_time_get_posix_ms();
  uint32_t s1 = 0, ms1 = 0;
  uni_get_system_time(&s1, &ms1);
  uni_get_system_time(&s1, &ms1);
  const uint64_t since1 = uint64_t{s1} * 1000 + ms1;

  // A lost carry would show as a step back or a jump of about 49.7 days.
  constexpr uint64_t kLateMs = 5000;  // a loaded machine may oversleep
  EXPECT_GE(posix1 - posix0, 600u);
  EXPECT_LT(posix1 - posix0, 600 + kLateMs);
  EXPECT_GE(since1 - since0, 600u);
  EXPECT_LT(since1 - since0, 600 + kLateMs);
  // The millisecond part must stay below 1000 after the carry.
  EXPECT_LT(ms1, 1000u);
  int recycles = 0;
  for (const auto& l : g_lines) recycles += l.find("recycle!! last_tick:0x") != std::string::npos;
  // The wrap is expected to log its recycle line exactly once.
  EXPECT_EQ(recycles, 1);
}

}  // namespace
