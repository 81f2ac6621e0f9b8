#pragma once
// DP engine: commands from the cloud and the LAN, reports and their sync.

// Starts the system timers, the common message module and the DP engine; 0 on a
// second call.
int smart_frame_init();

#include <cjson/cJSON.h>

#include <cstdint>

// A DP report record: the data of a ShareData with one reference for the LAN
// channel and one for MQTT. The report text and a NUL follow the header.
struct DpReportMsg {
  uint32_t serial;
  uint32_t len;  // of the text, NUL excluded
  const char* text() const { return reinterpret_cast<const char*>(this + 1); }
};

// Source of a DP command.
enum SfCmdSource : uint8_t { SF_CMD_LAN = 0, SF_CMD_MQTT = 1, SF_CMD_TIMER = 2 };

// Hands the command's "data" object to the DP engine's thread, which owns it on
// success; on failure the caller still owns it.
int send_gw_dev_cmd(uint8_t source, cJSON* data);
// The next report serial number.
uint32_t sf_get_serial_no();
// Answers a DP query: cid an array of sub-device ids or null (the device itself),
// dpid the array of DP ids.
int sf_respone_obj_dp_query(const cJSON* cid, const cJSON* dpid);
// Starts the DP sync timer when the cloud connection is online.
void sf_dp_sync_start();
