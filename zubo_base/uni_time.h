#pragma once
// Time service: the SDK's own POSIX time (a base set from the cloud plus the
// monotonic clock), the time zone and summer-time ranges, time since start, and
// calendar conversions independent of the operating system's zone settings.
#include <cstdint>

#include "zubo_adapter/uni_error.h"

// Same order and types as the first seven fields of struct tm.
struct UniTm {
  int32_t tm_sec;
  int32_t tm_min;
  int32_t tm_hour;
  int32_t tm_mday;  // 1..31
  int32_t tm_mon;   // 0..11
  int32_t tm_year;  // years since 1900
  int32_t tm_wday;  // 0 = Sunday
};

struct SumZoneRange {
  uint32_t start;  // POSIX seconds, included
  uint32_t end;    // POSIX seconds, included
};

inline constexpr int SUM_ZONE_TAB_MAX = 6;

// Sources of uni_time_set_posix.
inline constexpr int TIME_SRC_CLOUD = 1;
inline constexpr int TIME_SRC_TM = 2;
inline constexpr int TIME_SRC_CAMERA = 3;

int uni_time_init();
uint32_t uni_time_get_posix();
uint64_t uni_time_get_posix_ms();
int uni_time_set_posix(uint32_t seconds, int source);
int uni_time_set_tm(const UniTm* tm);
int uni_time_check_time_zone_sync();
int uni_set_time_zone(const char* text);
int uni_time_get_time_zone_secs(int32_t* out);
int uni_time_get_utc_tm(UniTm* out);
// seconds 0 means now.
int uni_time_get_local_tm(uint32_t seconds, UniTm* out);
int uni_time_get_cur_local_tm(UniTm* out);
int uni_time_set_sum_zone_tbl(const SumZoneRange* table, int count);
int uni_time_is_in_sum_zone();
int uni_time_is_in_sum_zone_by_time(uint32_t seconds);
uint32_t uni_time_get_sum_posix();
int uni_time_get_sum_tm(UniTm* out);
int uni_get_system_time(uint32_t* seconds, uint32_t* milliseconds);
// Seconds since 1970 (UTC); no range checks or normalisation, weekday ignored.
uint32_t uni_mktime(const UniTm* tm);
int uni_gmtime(uint32_t seconds, UniTm* out);
// Seconds of an HTTP date (RFC 1123, RFC 850 or asctime form), 0 when invalid.
uint32_t uni_time_parse_http_date(const char* text);
int uni_time_month_from_str(const char* text);
