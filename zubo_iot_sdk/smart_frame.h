#pragma once
// DP engine: commands from the cloud and the LAN, reports and their sync.
#include <cstdint>

struct cJSON;
struct DevCntl;

// Starts the system timers, the common message module and the DP engine; 0 on a
// second call.
int smart_frame_init();

// A DP command for the engine: its source (0 LAN, 1 MQTT, 2 schedule) and the
// command's JSON object, which the engine takes over on success.
struct SfGwDevCmd {
  uint8_t cmd_tp;
  cJSON* data;
};
int send_gw_dev_cmd(const SfGwDevCmd* cmd);

// A DP report record, the data of a ShareData: this head, then the report text
// (len bytes) and a NUL.
struct SfRfcMsg {
  uint32_t serial_no;
  uint32_t len;
};

// The current values of a device's DPs as report text (Free), null when nothing
// is to be reported. max_len 0xFFFFFFFF: no limit; add_id wraps the DPs with the
// device id and time; *all_packed tells whether every DP was examined.
char* __sf_pack_local_obj_data(DevCntl* dev, uint32_t max_len, bool add_id, bool* all_packed, bool reset_flow);
// Reports the values of the DP ids of dpid_arr (a JSON array) for each device of
// cid_arr (a JSON array, or null for the device itself); 0 or a negative code.
int sf_respone_obj_dp_query(const cJSON* cid_arr, const cJSON* dpid_arr);
