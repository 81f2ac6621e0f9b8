// Double of the sniffer provisioning: start and stop recorded, the finish
// callback kept for the test to call.
#include "tests/iot_doubles/wf_nw_cfg_double.h"

#include <atomic>

#include "tests/iot_doubles/call_log.h"

namespace {

std::atomic<WfNwCfgFinishCb> g_finish{nullptr};

}  // namespace

namespace iot_double {

WfNwCfgFinishCb sniffer_finish_cb() { return g_finish.load(); }

}  // namespace iot_double

int wf_nw_cfg_start(WfNwCfgFinishCb finish_cb) {
  if (finish_cb == nullptr) return -2;
  iot_double::record_call("wf_nw_cfg_start");
  g_finish.store(finish_cb);
  return 0;
}

void wf_nw_cfg_stop() {
  iot_double::record_call("wf_nw_cfg_stop");
  g_finish.store(nullptr);
}

int ak_bc_get_random() { return -1; }
