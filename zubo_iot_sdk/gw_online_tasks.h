#pragma once
// Online housekeeping and the cloud side of firmware upgrades: the handlers of
// their timer messages and messages on the common message module.
#include <cstdint>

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
// The summer-time table from its JSON text: 0; -2 for no text, more than six
// intervals or a text that is no array; -802 when it does not parse. A refused
// text leaves the table as it was.
int gw_load_sum_time_zone_tbl(const char* text);

// A new version of a module (type 0 the firmware, 1 the controller's): -1 before
// init, -2 for a bad version; else the versions upload is started when needed.
int gw_update_version(uint8_t type, const char* ver);
// Uploads the versions again (sync set, upload started at 1000 ms).
int gw_mark_versions_dirty();

// Consecutive dynamic-configuration failures after which it stops.
inline constexpr int GW_UG_CFG_MAX_FAILS = 20;
// Log file uploaded on request; only its last GW_LOG_UPLOAD_MAX bytes.
inline constexpr char GW_LOG_FILE[] = "/tmp/zubo.log";
inline constexpr uint32_t GW_LOG_UPLOAD_MAX = 1024 * 1024;

// Delays of the tasks' timers in milliseconds.
struct GwTaskDelays {
  uint32_t sync_ms = 1000;   // versions upload: start and retry
  uint32_t retry_ms = 5000;  // reset reason retry; configuration while offline
  uint32_t minute_ms = 60000;  // unit of the configuration's 5 to 10 minute retry
};
// Test seam: other delays (the defaults above otherwise).
void gw_online_tasks_set_delays(const GwTaskDelays& delays);
