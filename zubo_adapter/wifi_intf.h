#pragma once
// WiFi interface facade: every radio operation of the SDK, forwarded to the
// application's WiFi hooks registered in a WfHooks table.
#include <cstdint>

#include "zubo_adapter/uni_error.h"

enum WfWorkMode : int {
  WWM_LOWPOWER = 0,
  WWM_SNIFFER = 1,
  WWM_STATION = 2,
  WWM_SOFTAP = 3,
  WWM_STATIONAP = 4,
};

inline constexpr int WF_SSID_MAX = 32;
inline constexpr int WF_PASSWD_MAX = 64;
inline constexpr int WF_SCAN_MAX = 20;

// Interface selectors of the address and MAC calls.
inline constexpr int WF_STATION = 0;
inline constexpr int WF_AP = 1;

#pragma pack(push, 1)
struct ApInfo {
  uint8_t channel;
  uint8_t rssi;  // signal quality in percent
  uint8_t bssid[6];
  uint8_t ssid[WF_SSID_MAX + 1];
  uint8_t s_len;
  uint8_t resv1;
};
#pragma pack(pop)
static_assert(sizeof(ApInfo) == 43);

// Address record: dotted texts.
struct NwIp {
  char ip[16];
  char mask[16];
  char gw[16];
};

struct NwMac {
  uint8_t mac[6];
};

// Soft-AP configuration; security 0 open, 3 with password.
struct WfApCfg {
  uint8_t ssid[WF_SSID_MAX + 1];
  uint8_t s_len;
  uint8_t passwd[WF_PASSWD_MAX + 1];
  uint8_t p_len;
  uint8_t md;
};
inline constexpr uint8_t WF_AP_OPEN = 0;
inline constexpr uint8_t WF_AP_WPA2 = 3;

using SnifferCallback = void (*)(const uint8_t* frame, uint16_t len);

// The application's hooks; every slot must be filled.
struct WfHooks {
  int (*all_ap_scan)(ApInfo** aps, uint32_t* num);
  int (*assign_ap_scan)(const char* ssid, ApInfo** ap);
  int (*release_ap)(ApInfo* ap);
  int (*set_cur_channel)(uint8_t chan);
  int (*get_cur_channel)(uint8_t* chan);
  int (*sniffer_set)(bool en, SnifferCallback cb);
  int (*get_ip)(int wf, NwIp* ip);
  int (*get_mac)(int wf, NwMac* mac);
  int (*set_mac)(int wf, const NwMac* mac);
  int (*wk_mode_set)(WfWorkMode mode);
  int (*wk_mode_get)(WfWorkMode* mode);
  int (*station_connect)(const char* ssid, const char* passwd);
  int (*station_disconnect)();
  int (*station_get_conn_ap_rssi)(int8_t* rssi);
  int (*station_get_status)(int* stat);
  int (*ap_start)(const WfApCfg* cfg);
  int (*ap_stop)();
  int (*set_country_code)(const char* code);
};

// The table must outlive every facade call; null unregisters. Calls without
// hooks return UNI_COM_ERROR.
void wf_register_hooks(const WfHooks* hooks);

int wf_all_ap_scan(ApInfo** aps, uint32_t* num);
int wf_assign_ap_scan(const char* ssid, ApInfo** ap);
int wf_release_ap(ApInfo* ap);
int wf_set_cur_channel(uint8_t chan);
int wf_get_cur_channel(uint8_t* chan);
int wf_sniffer_set(bool en, SnifferCallback cb);
int wf_get_ip(int wf, NwIp* ip);
int wf_get_mac(int wf, NwMac* mac);
int wf_set_mac(int wf, const NwMac* mac);
int wf_wk_mode_set(WfWorkMode mode);
int wf_wk_mode_get(WfWorkMode* mode);
// SSID 1..32 bytes; password empty (open) or 8..63 printable characters or 64
// hexadecimal digits; else UNI_INVALID_PARM.
int wf_station_connect(const char* ssid, const char* passwd);
int wf_station_disconnect();
int wf_station_get_conn_ap_rssi(int8_t* rssi);
int wf_station_stat_get(int* stat);
int wf_ap_start(const WfApCfg* cfg);
int wf_ap_stop();
// Two letters.
int wf_set_country_code(const char* code);
