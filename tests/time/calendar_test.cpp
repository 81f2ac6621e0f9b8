/*
 * Checks the calendar conversions uni_gmtime and uni_mktime against fixed instants and against the
 * C library's gmtime_r, then checks the HTTP date parser and the month-name lookup.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "zubo_base/uni_time.h"

namespace {

// Fields follow the C tm convention: mon 0–11 and wday 0 for Sunday. For example, 784111777 gives
// 1994, mon 10 (November), day 6, a Sunday.
struct Known {
  uint32_t secs;
  int year, mon, mday, hour, min, sec, wday;
};

// The rows span the epoch (a Thursday), a leap day, the non-leap year 2100 and 4294967295, the
// last second a uint32_t holds.
constexpr Known kKnown[] = {
    {0, 1970, 0, 1, 0, 0, 0, 4},
    {784111777, 1994, 10, 6, 8, 49, 37, 0},
    {951782400, 2000, 1, 29, 0, 0, 0, 2},
    {1234567890, 2009, 1, 13, 23, 31, 30, 5},
    {1709251199, 2024, 1, 29, 23, 59, 59, 4},
    {4107542400u, 2100, 2, 1, 0, 0, 0, 1},  // 2100 is no leap year
    {4294967295u, 2106, 1, 7, 6, 28, 15, 0},
};

TEST(CalendarTest, GmtimeAndMktimeAgreeWithKnownValues) {
  for (const Known& k : kKnown) {
    UniTm tm{};
    ASSERT_EQ(uni_gmtime(k.secs, &tm), 0);
    EXPECT_EQ(tm.tm_year + 1900, k.year) << k.secs;
    EXPECT_EQ(tm.tm_mon, k.mon) << k.secs;
    EXPECT_EQ(tm.tm_mday, k.mday) << k.secs;
    EXPECT_EQ(tm.tm_hour, k.hour) << k.secs;
    EXPECT_EQ(tm.tm_min, k.min) << k.secs;
    EXPECT_EQ(tm.tm_sec, k.sec) << k.secs;
    EXPECT_EQ(tm.tm_wday, k.wday) << k.secs;
    // Converting back must restore the exact seconds, so the two functions are checked as
    // inverses.
    EXPECT_EQ(uni_mktime(&tm), k.secs);
  }
}

TEST(CalendarTest, GmtimeMatchesTheCLibrary) {
  // The fixed seed makes any failing value reproducible; dist spans the whole uint32_t range.
  std::mt19937 gen(7);
  std::uniform_int_distribution<uint32_t> dist;
  for (int i = 0; i < 2000; ++i) {
    const uint32_t secs = dist(gen);
    const time_t t = secs;
    tm ref{};
    gmtime_r(&t, &ref);
    UniTm got{};
    uni_gmtime(secs, &got);
    // memcmp relies on UniTm having the same fields, in the same order and types, as the start of
    // the C library's tm.
    ASSERT_EQ(memcmp(&got, &ref, sizeof(UniTm)), 0) << secs;
  }
}

TEST(HttpDateTest, ThreeFormsOfOneInstant) {
  // Two-digit years are placed relative to this current time: 75 becomes 2075 (within 50 years
  // ahead) but 76 becomes 1976. A result of 0 means the text was refused.
  uni_time_set_posix(1765000000, TIME_SRC_CLOUD);  // December 2025
  struct Case { const char* text; uint32_t secs; };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
      {"Sun, 06 Nov 1994 08:49:37 GM", 0},    // 28 characters
      {"Sun, 06 Nov 1994 08:49:37 UTC", 0},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", 0},
      {"Sun, 31 Nov 1994 08:49:37 GMT", 0},   // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", 0},
      {"Sun, 07 Feb 2106 06:28:15 GMT", 4294967295u},
      {"Sun, 07 Feb 2106 06:28:16 GMT", 0},   // beyond 32-bit POSIX time
      {"Mon, 01 Jan 3000 00:00:00 GMT", 0},
      {"Thursday, 01-Jan-75 00:00:00 GMT", 3313526400u},  // 2075: within 50 years
      {"Friday, 01-Jan-76 00:00:00 GMT", 189302400},      // 2076 is too far: 1976
      {"Thursday, 01-Jan-20 00:00:00 GMT", 1577836800},
      {"Sunday, 6-Nov-94 08:49:37 GMT", 0},
      {"", 0},
      {nullptr, 0},
  };
  // A null text is refused with 0, like the empty one.
  for (const Case& c : cases) EXPECT_EQ(uni_time_parse_http_date(c.text), c.secs) << (c.text ? c.text : "null");
}

TEST(HttpDateTest, MonthNames) {
  struct Case { const char* text; int month; };
  // Matching needs exactly the three-letter name in that case; 12 means not found.
  for (const Case c : {Case{"Jan", 0}, Case{"Dec", 11}, Case{"jan", 12}, Case{"January", 12}, Case{"", 12}}) {
    EXPECT_EQ(uni_time_month_from_str(c.text), c.month) << c.text;
  }
}

}  // namespace
