// Double of the LAN control channel and the AP-mode listener: calls recorded,
// the listener's finish callback kept for the test to call.
#include "tests/iot_doubles/lan_pro_double.h"

#include <atomic>

#include "tests/iot_doubles/call_log.h"
#include "zubo_iot_sdk/lan_pro_cntl.h"

namespace {

std::atomic<ApNwCfgFinishCb> g_finish{nullptr};

}  // namespace

namespace iot_double {

ApNwCfgFinishCb ap_listener_finish_cb() { return g_finish.load(); }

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

// No LAN client is ever connected.
int lan_dp_sata_report(ShareData*) { return LAN_NO_CLIENT; }
