#pragma once
// Double of the LAN control channel and the AP-mode listener.
#include <string>
#include <vector>

#include "zubo_iot_sdk/lan_pro_cntl.h"

namespace iot_double {

// The finish callback of the running AP listener, null when none runs.
ApNwCfgFinishCb ap_listener_finish_cb();

// The result of lan_dp_sata_report (LAN_NO_CLIENT until set), and the report
// texts it took (it releases what it takes).
void set_lan_report_result(int result);
std::vector<std::string> lan_reports();

}  // namespace iot_double
