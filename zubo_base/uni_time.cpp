// The SDK's own POSIX time, time zone, summer ranges and calendar conversions.
#include "zubo_base/uni_time.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "platform/system.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"

namespace {

constexpr uint64_t kWrapMs = 1ull << 32;  // the monotonic count wraps here
constexpr uint32_t kKeepBehindSecs = 5;   // a set time this little behind is ignored
constexpr int32_t kSummerShift = 3600;
// Hours a time-zone offset may have west (-) and east (+) of UTC.
constexpr int kZoneHoursWest = 12;
constexpr int kZoneHoursEast = 14;
constexpr int64_t kSecsPerDay = 86400;
constexpr int kTwoDigitYearWindow = 50;  // RFC 850 years lie within 50 years of now

// All fields are guarded by mutex. POSIX time is not stored: it is base_secs plus the extended
// clock's advance since base_ext_ms, so setting the time only moves the base.
struct TimeState {
  std::mutex mutex;
  uint64_t base_secs = 0;    // POSIX seconds at the base
  uint64_t base_ext_ms = 0;  // extended monotonic reading at the base
  bool inited = false;
  bool cloud_synced = false;
  bool zone_set = false;
  int32_t zone_secs = 0;
  int sum_count = 0;
  SumZoneRange sum[SUM_ZONE_TAB_MAX] = {};
  uint32_t last_tick = 0;  // last 32-bit monotonic reading seen
  uint64_t wraps = 0;      // how often the 32-bit count wrapped
  bool wrap_unreported = false;  // reported by the next uni_get_system_time
  uint32_t wrap_from = 0;        // readings around the last wrap
  uint32_t wrap_to = 0;
};

TimeState g_time;

// The monotonic clock extended past its 32-bit wrap; the state mutex is held.
uint64_t extended_ms() {
  // Only the low 32 bits of the platform count are used. A wrap shows as a reading below the
  // previous one, so it is noticed only if the clock is read at least once per 2^32 ms.
  const auto tick = static_cast<uint32_t>(uni_system_get_ms());
  if (tick < g_time.last_tick) {
    ++g_time.wraps;
    g_time.wrap_unreported = true;
    g_time.wrap_from = g_time.last_tick;
    g_time.wrap_to = tick;
  }
  g_time.last_tick = tick;
  return g_time.wraps * kWrapMs + tick;
}

// Current POSIX milliseconds; the state mutex is held.
uint64_t posix_ms_locked() {
  // base_secs 1000, base_ext_ms 5000 and an extended reading of 7500 give 1002500 ms.
  return g_time.base_secs * 1000 + (extended_ms() - g_time.base_ext_ms);
}

uint32_t posix_locked() { return static_cast<uint32_t>(posix_ms_locked() / 1000); }

bool in_sum_zone_locked(uint32_t t) {
  for (int i = 0; i < g_time.sum_count; ++i) {
    // Both bounds are inclusive.
    if (g_time.sum[i].start <= t && t <= g_time.sum[i].end) return true;
  }
  return false;
}

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int64_t year, int mon) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // mon is zero-based, so February is 1.
  return mon == 1 && is_leap(year) ? 29 : kDays[mon];
}

// Time of day, month and day of month lie in their calendar ranges.
bool fields_valid(const UniTm& tm) {
  // tm_sec stops at 59, so a leap second is refused.
  return tm.tm_sec >= 0 && tm.tm_sec < 60 && tm.tm_min >= 0 && tm.tm_min < 60 && tm.tm_hour >= 0 &&
         tm.tm_hour < 24 && tm.tm_mon >= 0 && tm.tm_mon <= 11 && tm.tm_mday >= 1 &&
         tm.tm_mday <= days_in_month(1900 + static_cast<int64_t>(tm.tm_year), tm.tm_mon);
}

// Leap years from year 1 up to and including y.
int64_t leaps_through(int64_t y) { return y / 4 - y / 100 + y / 400; }

// Seconds since 1970 without truncation to 32 bits; years up to 1970 add no days.
int64_t mktime64(const UniTm& tm) {
  // Leap days of years 1970 to year-1: for 1973, 365 * 3 + leaps_through(1972) -
  // leaps_through(1969) = 1095 + 478 - 477 = 1096 days.
  const int64_t year = 1900 + static_cast<int64_t>(tm.tm_year);
  int64_t days = 0;
  if (year > 1970) days = 365 * (year - 1970) + leaps_through(year - 1) - leaps_through(1969);
  // m < 12 keeps the month index in range even when tm_mon is above 11, as uni_mktime passes
  // fields unchecked.
  for (int m = 0; m < tm.tm_mon && m < 12; ++m) days += days_in_month(year, m);
  days += tm.tm_mday - 1;
  return days * kSecsPerDay + int64_t{tm.tm_hour} * 3600 + int64_t{tm.tm_min} * 60 + tm.tm_sec;
}

bool is_digits(const char* p, int n) {
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return true;
}

int to_int(const char* p, int n) {
  int v = 0;
  // Callers check the characters with is_digits first.
  for (int i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
  return v;
}

bool parse_hms(const char* p, UniTm* tm) {
  if (!is_digits(p, 2) || p[2] != ':' || !is_digits(p + 3, 2) || p[5] != ':' || !is_digits(p + 6, 2)) {
    return false;
  }
  tm->tm_hour = to_int(p, 2);
  tm->tm_min = to_int(p + 3, 2);
  tm->tm_sec = to_int(p + 6, 2);
  return true;
}

bool parse_month(const char* p, UniTm* tm) {
  // Exactly three characters are compared; an unknown name gives 12, which fails the test.
  char name[4] = {p[0], p[1], p[2], '\0'};
  tm->tm_mon = uni_time_month_from_str(name);
  return tm->tm_mon < 12;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool parse_rfc1123(const char* s, size_t len, UniTm* tm) {
  // Fixed positions in exactly 29 characters; the weekday name in the first three is not checked.
  if (len != 29 || s[3] != ',' || s[4] != ' ') return false;
  if (!is_digits(s + 5, 2) || s[7] != ' ' || !parse_month(s + 8, tm) || s[11] != ' ') return false;
  if (!is_digits(s + 12, 4) || s[16] != ' ' || !parse_hms(s + 17, tm) || s[25] != ' ') return false;
  if (strcmp(s + 26, "GMT") != 0) return false;
  tm->tm_mday = to_int(s + 5, 2);
  tm->tm_year = to_int(s + 12, 4) - 1900;
  return true;
}

// "Sun Nov  6 08:49:37 1994"
bool parse_asctime(const char* s, size_t len, UniTm* tm) {
  if (len != 24 || s[3] != ' ' || !parse_month(s + 4, tm) || s[7] != ' ') return false;
  // The day is two digits or a blank and one digit.
  const bool day_ok = (s[8] == ' ' || is_digits(s + 8, 1)) && is_digits(s + 9, 1);
  if (!day_ok || s[10] != ' ' || !parse_hms(s + 11, tm) || s[19] != ' ' || !is_digits(s + 20, 4)) {
    return false;
  }
  tm->tm_mday = s[8] == ' ' ? to_int(s + 9, 1) : to_int(s + 8, 2);
  tm->tm_year = to_int(s + 20, 4) - 1900;
  return true;
}

// The current year for the two-digit years of RFC 850: the SDK's time once the
// cloud set it, else the platform's calendar clock.
int64_t current_year() {
  uint32_t now;
  bool synced;
  {
    std::lock_guard lock(g_time.mutex);
    synced = g_time.cloud_synced;
    now = posix_locked();
  }
  // Before a cloud sync the SDK's time counts from init, i.e. from 1970, so the platform's
  // calendar clock is used.
  if (!synced) now = static_cast<uint32_t>(plat_time(nullptr));
  UniTm tm{};
  uni_gmtime(now, &tm);
  return 1900 + static_cast<int64_t>(tm.tm_year);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool parse_rfc850(const char* s, size_t len, UniTm* tm) {
  if (len <= 10) return false;
  const char* blank = strchr(s, ' ');
  // A weekday of any length up to the first blank; the rest must be exactly 22 characters.
  if (blank == nullptr || strlen(blank + 1) != 22) return false;
  const char* p = blank + 1;
  if (!is_digits(p, 2) || p[2] != '-' || !parse_month(p + 3, tm) || p[6] != '-') return false;
  if (!is_digits(p + 7, 2) || p[9] != ' ' || !parse_hms(p + 10, tm) || p[18] != ' ') return false;
  if (strcmp(p + 19, "GMT") != 0) return false;
  tm->tm_mday = to_int(p, 2);
  const int64_t now_year = current_year();
  // With the current year 2030, "94" gives 2094, more than 50 ahead, so 1994; "70" gives 2070 and
  // stays.
  int64_t year = now_year - now_year % 100 + to_int(p + 7, 2);
  if (year > now_year + kTwoDigitYearWindow) year -= 100;
  tm->tm_year = static_cast<int32_t>(year - 1900);
  return true;
}

}  // namespace

int uni_time_init() {
  std::lock_guard lock(g_time.mutex);
  // A second init keeps the base already set.
  if (g_time.inited) return UNI_OK;
  g_time.base_secs = 0;
  // Until a time is set, POSIX time is the seconds since init.
  g_time.base_ext_ms = extended_ms();
  g_time.sum_count = 0;
  g_time.inited = true;
  return UNI_OK;
}

uint32_t uni_time_get_posix() {
  std::lock_guard lock(g_time.mutex);
  return posix_locked();
}

uint64_t uni_time_get_posix_ms() {
  std::lock_guard lock(g_time.mutex);
  return posix_ms_locked();
}

int uni_time_set_posix(uint32_t seconds, int source) {
  std::lock_guard lock(g_time.mutex);
  const uint64_t now_ms = posix_ms_locked();
  const uint32_t now = static_cast<uint32_t>(now_ms / 1000);
  // The base moves unless the new time is 0 to 5 s behind: now 1000 and 997 leave it, 990 or 1001
  // reset it.
  if (seconds > now || now - seconds > kKeepBehindSecs) {
    g_time.base_secs = seconds;
    g_time.base_ext_ms = extended_ms();
  }
  // Marked synced even when the time was left unchanged.
  if (source == TIME_SRC_CLOUD) g_time.cloud_synced = true;
  return UNI_OK;
}

int uni_time_set_tm(const UniTm* tm) {
  if (tm == nullptr) return UNI_INVALID_PARM;
  // tm_year 70 to 211 means 1970 to 2111; times past the 32-bit second range are refused below.
  if (!fields_valid(*tm) || tm->tm_year < 70 || tm->tm_year > 211) return UNI_COM_ERROR;
  const int64_t secs = mktime64(*tm);
  if (secs > UINT32_MAX) return UNI_COM_ERROR;
  return uni_time_set_posix(static_cast<uint32_t>(secs), TIME_SRC_TM);
}

int uni_time_check_time_zone_sync() {
  std::lock_guard lock(g_time.mutex);
  return g_time.cloud_synced && g_time.zone_set ? UNI_OK : UNI_COM_ERROR;
}

int uni_set_time_zone(const char* text) {
  if (text == nullptr) return UNI_INVALID_PARM;
  int hours = 0;
  int minutes = 0;
  const bool negative = text[0] == '-';
  // The sign is stripped, so a second sign such as "--5:00" reads as negative hours and is
  // rejected below.
  const char* digits = (text[0] == '-' || text[0] == '+') ? text + 1 : text;
  // At most 9 digits a field: the numbers cannot overflow while they are read.
  const int num = sscanf(digits, "%9d:%9d", &hours, &minutes);
  // Both fields are required: "8" fails, "+8:00" passes.
  if (num < 2) {
    UNI_LOG(nullptr, LOG_LEVEL_ERR, "sscanf err,num:%d", num);
    return UNI_INVALID_PARM;
  }
  if (hours < 0 || hours > (negative ? kZoneHoursWest : kZoneHoursEast) || minutes < 0 || minutes > 59) {
    UNI_LOG(nullptr, LOG_LEVEL_ERR, "time zone out of range:%s", text);
    return UNI_INVALID_PARM;
  }
  // "-5:30" gives 19800, stored as -19800; west allows 12 hours, east 14.
  const int32_t secs = hours * 3600 + minutes * 60;
  std::lock_guard lock(g_time.mutex);
  g_time.zone_secs = negative ? -secs : secs;
  g_time.zone_set = true;
  return UNI_OK;
}

int uni_time_get_time_zone_secs(int32_t* out) {
  if (out == nullptr) return UNI_INVALID_PARM;
  std::lock_guard lock(g_time.mutex);
  *out = g_time.zone_secs;
  return UNI_OK;
}

int uni_time_get_utc_tm(UniTm* out) {
  if (out == nullptr) return UNI_INVALID_PARM;
  return uni_gmtime(uni_time_get_posix(), out);
}

int uni_time_get_local_tm(uint32_t seconds, UniTm* out) {
  if (out == nullptr) return UNI_INVALID_PARM;
  int64_t local;
  {
    std::lock_guard lock(g_time.mutex);
    const uint32_t t = seconds != 0 ? seconds : posix_locked();
    // Summer time is decided on the UTC value t; zone 3600 in a summer range adds 7200 in all.
    local = static_cast<int64_t>(t) + g_time.zone_secs + (in_sum_zone_locked(t) ? kSummerShift : 0);
  }
  return uni_gmtime(static_cast<uint32_t>(local), out);
}

int uni_time_get_cur_local_tm(UniTm* out) { return uni_time_get_local_tm(0, out); }

int uni_time_set_sum_zone_tbl(const SumZoneRange* table, int count) {
  std::lock_guard lock(g_time.mutex);
  g_time.sum_count = 0;
  if (table == nullptr || count <= 0) return UNI_OK;
  // The count is cleared first, so a null table or a count of 0 or less leaves no ranges; more
  // than SUM_ZONE_TAB_MAX are cut.
  g_time.sum_count = count < SUM_ZONE_TAB_MAX ? count : SUM_ZONE_TAB_MAX;
  memcpy(g_time.sum, table, sizeof(SumZoneRange) * static_cast<size_t>(g_time.sum_count));
  return UNI_OK;
}

int uni_time_is_in_sum_zone() {
  std::lock_guard lock(g_time.mutex);
  return in_sum_zone_locked(posix_locked()) ? 1 : 0;
}

int uni_time_is_in_sum_zone_by_time(uint32_t seconds) {
  std::lock_guard lock(g_time.mutex);
  return in_sum_zone_locked(seconds) ? 1 : 0;
}

uint32_t uni_time_get_sum_posix() {
  std::lock_guard lock(g_time.mutex);
  const uint32_t t = posix_locked();
  // Adds only the summer shift, not the zone offset.
  return in_sum_zone_locked(t) ? t + kSummerShift : t;
}

int uni_time_get_sum_tm(UniTm* out) {
  if (out == nullptr) return UNI_INVALID_PARM;
  return uni_gmtime(uni_time_get_sum_posix(), out);
}

int uni_get_system_time(uint32_t* seconds, uint32_t* milliseconds) {
  uint64_t ms;
  bool wrapped;
  uint32_t from;
  uint32_t to;
  {
    std::lock_guard lock(g_time.mutex);
    ms = extended_ms();
    // Taking and clearing the flag under the lock logs each wrap once.
    wrapped = std::exchange(g_time.wrap_unreported, false);
    from = g_time.wrap_from;
    to = g_time.wrap_to;
  }
  if (wrapped) {  // logged outside the time lock: the log takes its own lock first
    UNI_LOG(nullptr, LOG_LEVEL_NOTICE, "recycle!! last_tick:0x%x curr_tick:0x%x", from, to);
  }
  // These are seconds of the extended monotonic clock, not POSIX time.
  if (seconds != nullptr) *seconds = static_cast<uint32_t>(ms / 1000);
  if (milliseconds != nullptr) *milliseconds = static_cast<uint32_t>(ms % 1000);
  return UNI_OK;
}

// Fields are not range-checked here and the result is cast to 32 bits.
uint32_t uni_mktime(const UniTm* tm) { return static_cast<uint32_t>(mktime64(*tm)); }

int uni_gmtime(uint32_t seconds, UniTm* out) {
  if (out == nullptr) return UNI_INVALID_PARM;
  *out = UniTm{};
  int64_t days = seconds / kSecsPerDay;
  const int64_t rem = seconds % kSecsPerDay;
  out->tm_hour = static_cast<int32_t>(rem / 3600);
  out->tm_min = static_cast<int32_t>(rem % 3600 / 60);
  out->tm_sec = static_cast<int32_t>(rem % 60);
  // Whole years, then whole months are subtracted: 31536000 s is 365 days, one common year, so 1
  // January 1971.
  int64_t year = 1970;
  while (days >= (is_leap(year) ? 366 : 365)) days -= is_leap(year++) ? 366 : 365;
  int mon = 0;
  while (days >= days_in_month(year, mon)) days -= days_in_month(year, mon++);
  out->tm_year = static_cast<int32_t>(year - 1900);
  out->tm_mon = mon;
  out->tm_mday = static_cast<int32_t>(days + 1);
  // Sakamoto's weekday method.
  static constexpr int kMonthOffset[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  const int64_t y = mon < 2 ? year - 1 : year;
  // 0 is Sunday; for 1 January 1970, y is 1969 and 1969 + 492 - 19 + 4 + 0 + 1 = 2447, which mod 7
  // is 4, a Thursday.
  out->tm_wday = static_cast<int32_t>((y + y / 4 - y / 100 + y / 400 + kMonthOffset[mon] + out->tm_mday) % 7);
  return UNI_OK;
}

uint32_t uni_time_parse_http_date(const char* text) {
  if (text == nullptr) return 0;
  const size_t len = strlen(text);
  // RFC 1123, asctime and RFC 850 are tried in that order.
  UniTm tm{};
  if (!parse_rfc1123(text, len, &tm) && !parse_asctime(text, len, &tm) &&
      !parse_rfc850(text, len, &tm)) {
    return 0;
  }
  // The parsers check only the shape, so an hour 25, a 30 February or a year before 1970 is
  // refused here; 0 marks any failure.
  if (!fields_valid(tm) || tm.tm_year < 70) return 0;
  const int64_t secs = mktime64(tm);
  return secs < 0 || secs > UINT32_MAX ? 0 : static_cast<uint32_t>(secs);
}

int uni_time_month_from_str(const char* text) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text == nullptr) return 12;
  for (int i = 0; i < 12; ++i) {
    // Exact, case-sensitive match; null or no match gives 12.
    if (strcmp(text, kMonths[i]) == 0) return i;
  }
  return 12;
}
