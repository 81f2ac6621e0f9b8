#pragma once
// DP engine: commands from the cloud, the LAN and the schedules checked against the
// DP schema and handed to the application; reports verified, filtered, flow-controlled
// and sent over the LAN and MQTT; unconfirmed values re-sent by the DP sync.
#include <cjson/cJSON.h>

#include <cstdint>

#include "zubo_iot_sdk/iot_types.h"

struct DevCntl;
struct ShareData;

// Sources of a DP command.
inline constexpr uint8_t DP_CMD_LAN = 0;
inline constexpr uint8_t DP_CMD_MQTT = 1;
inline constexpr uint8_t DP_CMD_TIMER = 2;

// Report filters: what a report may carry.
inline constexpr int DP_FILTER_OBJ = 0;
inline constexpr int DP_FILTER_RAW = 1;
inline constexpr int DP_FILTER_STAT = 2;

// pv_stat of a DP.
inline constexpr uint8_t PV_STAT_UNKNOWN = 0;
inline constexpr uint8_t PV_STAT_LOCAL = 1;      // known here, not confirmed: the DP sync re-sends it
inline constexpr uint8_t PV_STAT_REPORTING = 2;
inline constexpr uint8_t PV_STAT_CONFIRMED = 3;

inline constexpr int SF_ERR_DEV_NOT_FOUND = -901;
inline constexpr int SF_ERR_ENUM_INDEX = -903;
inline constexpr int SF_ERR_NET_INVALID = -906;
inline constexpr int SF_ERR_DEV_NOT_BOUND = -910;
inline constexpr int SF_ERR_DP_NOT_FOUND = -944;
inline constexpr int SF_ERR_DP_TYPE = -945;
inline constexpr int SF_ERR_JSON = -801;

inline constexpr uint32_t SF_DP_SYNC_MS = 2000;
inline constexpr uint32_t SF_DP_SYNC_PACK_MAX = 300;

// A DP report record: the data of a ShareData with one reference for the LAN
// channel and one for MQTT. The report text and a NUL follow the header.
struct DpReportMsg {
  uint32_t serial;
  uint32_t len;  // of the text, NUL excluded
  const char* text() const { return reinterpret_cast<const char*>(this + 1); }
};

// Starts the system timers, the common message module and the DP engine; 0 on a
// second call.
int smart_frame_init();

// Posts a DP command (the "data" object of the message) from source to the engine,
// which takes the tree over on success; on failure the caller keeps it.
int send_gw_dev_cmd(uint8_t source, cJSON* data);

// The next serial number of an outgoing message (random 16-bit start).
uint32_t sf_get_serial_no();

// Answers a DP query: dp_query_cb once per string of cids (null: once for the
// device itself) with every valid id of dpids (numbers or decimal texts 1..255).
int sf_respone_obj_dp_query(const cJSON* cids, const cJSON* dpids);

// Starts the DP sync (one pass after SF_DP_SYNC_MS) while MQTT is online.
void sf_dp_sync_start();

// Reports: dev_id null is the device itself. dps is a JSON object text, one member
// per DP named by its decimal id. Asynchronous reports return once sent (0), when
// nothing needs sending (0) or on failure; synchronous ones return the cloud's
// acknowledgement. A raw report of a DP the device does not have gives
// SF_ERR_DP_NOT_FOUND.
int sf_obj_dp_report_async(const char* dev_id, const char* dps, int force_send);
int sf_raw_dp_report_sync(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len,
                          uint32_t timeout_s, int retrans);
int sf_raw_dp_report_sync_with_time(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len,
                                    uint32_t timeout_s, int retrans, const char* time_str);
int sf_stat_dp_report_sync(const char* dev_id, const char* dps, const char* time_str, uint32_t timeout_s,
                           int retrans);

// Report front ends over typed DP values.
int dev_report_dp_json_async(const char* dev_id, const DpObject* dps, uint32_t cnt, int force_send);
int dev_report_dp_raw_sync(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len,
                           uint32_t timeout_s, int retrans);
int dev_report_dp_raw_sync_with_time(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len,
                                     uint32_t timeout_s, int retrans, const char* time_str);
int dev_report_dp_stat_sync(const char* dev_id, const DpObject* dps, uint32_t cnt, uint32_t timeout_s,
                            int retrans);

// The current values of the device's readable object DPs (statistics DPs left out)
// as a DP object text (Free), null when there is none. Without add_id only values
// still to be confirmed (pv_stat 1 and 2) are packed, for the DP sync; with add_id
// (the LAN query of all DPs) confirmed ones too, and the text is the whole report
// with the device id. max_len bounds the size estimate (UINT32_MAX: none);
// *all_packed tells whether every DP was examined. reset_flow clears the send
// counts of the packed DPs.
char* __sf_pack_local_obj_data(DevCntl* dev, uint32_t max_len, bool add_id, bool* all_packed, bool reset_flow);

// Test seam: the delay of the DP sync (SF_DP_SYNC_MS by default).
void sf_set_dp_sync_interval_ms(uint32_t ms);
