// Clock synchronisation with the cloud: system clock (local time), zone
// offset and the real-time clock.
#include <atomic>
#include <ctime>

#include "platform/system.h"
#include "src/Common/AppLog.h"
#include "src/Control/Pcf8563.h"
#include "src/Control/SdkGlue.h"

namespace {

constexpr int kDaylightSeconds = 3600;

std::atomic<int32_t> TimeZoneOffset{0};  // seconds, with the daylight-saving hour

void WriteRtc(time_t local) {
  std::tm tm{};
  localtime_r(&local, &tm);
  const RtcTime rtc{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
  PCF8563_SetTime(&rtc);
}

}  // namespace

int GetTimeZoneOffset() { return TimeZoneOffset.load(); }

int IPC_APP_Sync_Utc_Time() {
  uint32_t utc = 0;
  int32_t zone = 0;
  if (int rc = zubo_ipc_get_service_time_force(&utc, &zone); rc != 0) return rc;
  int32_t daylight = 0;
  if (int rc = zubo_ipc_check_in_dls(utc, &daylight); rc != 0) return rc;
  APP_LOG_INFO("Get Server Time Success: %lu %d %d", static_cast<unsigned long>(utc), int(zone), int(daylight));
  const int32_t offset = daylight * kDaylightSeconds + zone;
  TimeZoneOffset = offset;
  // The system clock runs in local time.
  const timeval local{static_cast<time_t>(int64_t(utc) + offset), 0};
  plat_settimeofday(&local);
  tzset();
  WriteRtc(local.tv_sec);
  return 0;
}
