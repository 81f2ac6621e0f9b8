#pragma once
// Device core start-up and the work-state machine: the start-up checks of the
// stored records, the messages and timer messages on the common message module,
// and the endpoint, registration and activation chain that brings the device online.
#include <cstdint>

#include "zubo_base/msg_queue.h"
#include "zubo_iot_sdk/ws_db_gw.h"

struct GwInitRecord {
  uint8_t abi;
  uint8_t cfg_type;
  uint32_t ap_with_station;
  uint8_t start_mode;
};

// Reset record of the unregister and unactivate messages: tp 1 when the cloud asked.
struct GwResetRecord {
  uint8_t tp;
};

inline constexpr int GW_ACTIVE_MAX_FAILS = 20;
inline constexpr int GW_URL_CFG_MAX_FAILS = 10;
inline constexpr int GW_NW_MISS_MAX = 80;

// attrs: attr_num entries, only for abi other than 0.
int gw_cntl_init(const GwInitRecord* init, const char* product_key, const char* sw_ver, const char* dev_sw_ver,
                 uint8_t dtp, const GwAttr* attrs, uint8_t attr_num);

int gw_unregister(const GwResetRecord* rst);
int gw_unactive(const GwResetRecord* rst);
// The record is handed over: the handler frees it.
int gw_get_upgrd_if(void* info, uint32_t len);
int gw_upload_log(const char* uuid, uint32_t len);
int gw_wifi_reset(uint8_t type);
int gw_wifi_modify(const char* ssid, const char* passwd);

// Posts a message without data; the post's result.
int gw_post_msg(uint16_t id);
// Activated: stat 2 stored and status_cb(1); other states do nothing.
int set_gw_active(uint8_t stat);

// Tests only: the pause before a failed step of the activation chain is tried
// again (1000 ms by default).
void gw_active_set_retry_ms_for_test(uint32_t ms);

void __gw_actived_cb(MsgData* msg);
void __tmm_get_url_cfg_cb(TimerMsg* tm);
void __tmm_gw_register_cb(TimerMsg* tm);
void __tmm_gw_actv_cb(TimerMsg* tm);
void __tmm_short_cb(TimerMsg* tm);
void __tmm_long_cb(TimerMsg* tm);
void __gw_connect_monitor__cb(TimerMsg* tm);
