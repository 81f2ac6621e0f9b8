#pragma once
// Double of the sniffer provisioning.
#include "zubo_iot_sdk/wf_nw_cfg.h"

namespace iot_double {

// The finish callback while the sniffer runs, else null.
WfNwCfgFinishCb sniffer_finish_cb();

}  // namespace iot_double
