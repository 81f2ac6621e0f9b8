// TEST-ONLY stand-ins for the DP handler module
// being written beside this one; this file goes once they are on main. Each
// does only what the start-up order needs to be seen through the SDK double.
#include "src/Control/DpHandler.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

void IPC_APP_dp_cmd_cb(const DpCommand*) {}
void IPC_APP_dp_query_cb(const DpQuery*) {}
void ResponedDoorbell(int, int) {}
void ReportDoorUnlockState(int, int) {}
void IPC_APP_report_sd_status_changed(int) {}
void IPC_APP_upload_all_status() {
  int on = 1;
  zubo_ipc_dp_report(nullptr, 134, PROP_BOOL, &on, 1);
}
