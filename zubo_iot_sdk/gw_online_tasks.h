#pragma once
// Online housekeeping and the cloud side of firmware upgrades: the handlers of
// their timer messages and messages on the common message module.
#include "zubo_base/msg_queue.h"
#include "zubo_iot_sdk/iot_types.h"

// The request of the fetch-upgrade-info message (gw_get_upgrd_if).
struct UgMag {
  FwUpgradeInfo ug;
  uint8_t tp;        // the cloud's firmware type
  char dev_id[26];  // sub-device id; empty for the device itself
};

void __tmm_gw_if_sync_cb(TimerMsg* tm);
void __gw_rst_log__cb(TimerMsg* tm);
void __gw_ug_cfg_cb(TimerMsg* tm);
void __gw_fw_ug__cb(TimerMsg* tm);
void __get_upgrd_if_cb(MsgData* msg);
void __gw_upload_log_cb(MsgData* msg);
// The summer-time table from its JSON text.
int gw_load_sum_time_zone_tbl(const char* text);
