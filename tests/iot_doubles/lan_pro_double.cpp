// Double of the LAN control channel and the AP-mode listener: calls recorded,
// the listener's finish callback kept for the test to call, DP reports taken
// (released) or refused as set.
#include "tests/iot_doubles/lan_pro_double.h"

#include <atomic>
#include <mutex>

#include "tests/iot_doubles/call_log.h"
#include "zubo_base/share_data.h"
#include "zubo_iot_sdk/lan_pro_cntl.h"
#include "zubo_iot_sdk/smart_frame.h"

namespace {

std::atomic<ApNwCfgFinishCb> g_finish{nullptr};
std::atomic<int> g_report_result{LAN_NO_CLIENT};
std::mutex g_reports_mutex;
std::vector<std::string> g_reports;

}  // namespace

namespace iot_double {

ApNwCfgFinishCb ap_listener_finish_cb() { return g_finish.load(); }

void set_lan_report_result(int result) { g_report_result.store(result); }

std::vector<std::string> lan_reports() {
  std::lock_guard lock(g_reports_mutex);
  return g_reports;
}

}  // namespace iot_double

int lan_pro_cntl_init(int mode) {
  iot_double::record_call("lan_pro_cntl_init " + std::to_string(mode));
  return 0;
}

int __lpc_set_bc_pause(int flag) {
  iot_double::record_call("lpc_set_bc_pause " + std::to_string(flag));
  return 0;
}

int lan_ap_nw_cfg_start(ApNwCfgFinishCb finish_cb) {
  iot_double::record_call("lan_ap_nw_cfg_start");
  g_finish.store(finish_cb);
  return 0;
}

void lan_ap_nw_cfg_stop() {
  iot_double::record_call("lan_ap_nw_cfg_stop");
  g_finish.store(nullptr);
}

int lan_dp_sata_report(ShareData* rec) {
  const int result = g_report_result.load();
  if (rec == nullptr || result != 0) return rec == nullptr ? -2 : result;
  const auto* msg = static_cast<const DpReportMsg*>(rec->data);
  {
    std::lock_guard lock(g_reports_mutex);
    g_reports.emplace_back(msg->text(), msg->len);
  }
  ShareDataRelease(rec);
  return 0;
}
