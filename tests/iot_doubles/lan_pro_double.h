#pragma once
// Double of the LAN control channel and the AP-mode listener.
#include "zubo_iot_sdk/lan_pro_cntl.h"

namespace iot_double {

// The finish callback of the running AP listener, null when none runs.
ApNwCfgFinishCb ap_listener_finish_cb();

}  // namespace iot_double
