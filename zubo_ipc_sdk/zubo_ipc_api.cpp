#include "zubo_ipc_sdk/zubo_ipc_api.h"

#include <mutex>

#include "zubo_adapter/uni_log.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/zubo_iot_api.h"

namespace {

constexpr uint8_t kDeviceModule = 0;  // SDK module type of the device itself
constexpr uint32_t kMaxRiseSkipped = 7;
constexpr uint32_t kNearEnd = 94;

// The last progress report sent: POSIX seconds and percent.
struct UpgradeReport {
  std::mutex lock;
  uint32_t time = 0;
  uint32_t percent = 0;
};
UpgradeReport g_report;

}  // namespace

int zubo_ipc_upgrade_start(const FwUpgradeInfo* fw, IpcUpgradeDataCb dataCb, IpcUpgradeFinishCb finishCb,
                           void* priv) {
  return zubo_iot_upgrade_gw(fw, dataCb, priv, finishCb, 0, 0);
}

int zubo_ipc_upgrade_progress_report(uint32_t percent) {
  if (percent > 100) {
    PR_ERR("invalid percent %d.\n", percent);
    return -1;
  }
  {
    std::lock_guard lock(g_report.lock);
    const uint32_t now = uni_time_get_posix();
    // Within a second of the last report only a rise of more than 7 points, a
    // rise near the end or a fall (a huge unsigned rise) is sent.
    const uint32_t rise = percent - g_report.percent;
    if (now - g_report.time <= 1 && rise <= kMaxRiseSkipped && !(percent > kNearEnd && percent > g_report.percent)) {
      return 0;
    }
    g_report.time = now;
    g_report.percent = percent;
  }
  PR_DEBUG("mqtt report download percent:%d \n", percent);
  if (const int rc = zubo_iot_dev_upgd_progress_rept(percent, nullptr, kDeviceModule); rc != 0) {
    PR_ERR("zubo_iot_dev_upgd_progress_rept err:%d", rc);
  }
  return 0;
}
