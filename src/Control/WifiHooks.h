#pragma once
// The application's WiFi hooks behind the SDK's WiFi interface facade, and the
// wired-network hooks. Results: 0 on success, -2 for a missing or refused
// argument, -1 when a command or file fails.
#include <cstdint>
#include <string>

#include "zubo_adapter/wifi_intf.h"

// The hook table to register with wf_register_hooks.
extern const WfHooks gWifiHooks;

// Runs one fixed shell line of the hooks, printed first; output into *out.
int hwl_wf_exec_cmd(const char* cmd, std::string* out = nullptr);

int hwl_wf_all_ap_scan(ApInfo** aps, uint32_t* num);
// The first scanned access point whose SSID equals ssid exactly; -1 when none.
int hwl_wf_assign_ap_scan(const char* ssid, ApInfo** ap);
int hwl_wf_release_ap(ApInfo* ap);
int hwl_wf_set_cur_channel(uint8_t chan);
int hwl_wf_get_cur_channel(uint8_t* chan);
// Capture on wlan0 in monitor mode; cb gets each 802.11 frame without its
// radiotap header on the capture thread. Switching off waits for that thread.
int hwl_wf_sniffer_set(bool en, SnifferCallback cb);
int hwl_wf_get_ip(int wf, NwIp* ip);
int hwl_wf_get_mac(int wf, NwMac* mac);
int hwl_wf_set_mac(int wf, const NwMac* mac);
int hwl_wf_wk_mode_set(WfWorkMode mode);
int hwl_wf_wk_mode_get(WfWorkMode* mode);
// SSID of 0..32 bytes (empty: no network yet); passphrase as ValidPassphrase.
int hwl_wf_station_connect(const char* ssid, const char* passwd);
int hwl_wf_station_disconnect();
int hwl_wf_station_get_conn_ap_rssi(int8_t* rssi);
int hwl_wf_station_get_status(int* stat);
int hwl_wf_ap_start(const WfApCfg* cfg);
int hwl_wf_ap_stop();
int hwl_wf_set_country_code(const char* code);

// True once the sniffer was switched off since the last station connect; clears it.
bool TakeSnifferLeft();

// Wired-network hooks of the SDK's wired interface (eth0).
int hwl_bnw_get_ip(NwIp* ip);
int hwl_bnw_get_mac(NwMac* mac);
int hwl_bnw_need_cfg();
int hwl_bnw_set_mac(const NwMac* mac);
int hwl_bnw_set_station_connect(const char* ssid, const char* passwd);
int hwl_bnw_station_get_conn_ap_rssi(int8_t* rssi);
