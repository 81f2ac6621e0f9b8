#pragma once
// Provisioning hand-off: the messages that start and stop smart and AP config,
// the finish callbacks, the binding token and the network connect.
#include <cstdint>

#include "zubo_base/msg_queue.h"
#include "zubo_iot_sdk/wf_nw_cfg.h"

inline constexpr char GW_DEFAULT_AP_SSID[] = "Varnelio";
inline constexpr int GW_TOKEN_TEXT_MAX = 16;

void __gw_nw_lowpower_cb(MsgData* msg);
void __gw_nw_smt_cfg_cb(MsgData* msg);
void __gw_nw_smt_cfg_stop_cb(MsgData* msg);
void __gw_nw_ap_cfg_cb(MsgData* msg);
void __gw_nw_ap_cfg_stop_cb(MsgData* msg);
void __gw_net_conn_cb(MsgData* msg);

void __nw_cfg_fin_cb(int type, const WfNwCfgResult* result);
int __gw_ap_nw_cfg_proc(const char* ssid, const char* passwd, const char* token);
// nc_tp 3, 4 or 5.
int __gw_nw_cfg_fin_proc(uint8_t nc_tp, const WfNwCfgResult* result);
int gw_user_token_bind(const char* token);
// True when the last token binding came from an AirKiss provisioning; it stays
// so after the network connect has set nc_tp 6.
bool gw_bound_by_airkiss();
// Credentials given directly: SSID up to 32 bytes, password up to 64; longer ones
// give UNI_INVALID_PARM with nothing stored.
int gw_wifi_user_cfg(const char* ssid, const char* passwd, const char* token);
int gw_set_ap_info(const char* ssid, const char* passwd);
// Starts the soft AP under its chosen name (with the MAC suffix).
int __wf_ap_config();
