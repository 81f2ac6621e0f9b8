#pragma once
// Network status of the device core: the wf_nw_stat codes computed from the WiFi
// work mode, the station state, the provisioning type, the extended status and the
// MQTT link, their fold for the device core's timers, and the address queries.
#include <cstdint>

#include "zubo_adapter/wifi_intf.h"

enum GwNwStat : uint8_t {
  STAT_LOW_POWER = 0,
  STAT_UNPROVISION = 1,       // smart config
  STAT_AP_STA_UNCFG = 2,      // AP config; also identity invalid
  STAT_AP_STA_DISC = 3,       // soft AP without a connected station
  STAT_AP_STA_CONN = 4,       // station+AP, station connected, MQTT not online
  STAT_STA_DISC = 5,
  STAT_STA_CONN = 6,          // station connected, MQTT not online
  STAT_CLOUD_CONN = 7,        // MQTT online
  STAT_AP_CLOUD_CONN = 8,     // station+AP and MQTT online
  STAT_RETRY_OVER = 9,        // ext_stat 6
  STAT_P2P_PWD_FAIL = 10,     // station connected, MQTT not online, ext_stat 7
  STAT_MQTT_CONNECTED = 11,   // event
  STAT_MQTT_DISCONNECTED = 12,  // event
  STAT_BOUND = 13,            // ext_stat 8
};

// Station state of the WiFi interface meaning connected with an address.
inline constexpr int WF_STATION_GOT_IP = 6;

// The code into *stat; 0, -2 for null, the WiFi interface's code, or -1 when the
// "router" log sequence of a lost link cannot be created.
int get_wf_gw_nw_status(uint8_t* stat);
// 0 no network (codes 0, 1, 5 or a failed computation), 1 local (2, 3, 4, 6),
// 2 online (7 and above).
int get_gw_nw_stat();
// Called by the MQTT layer on connect (1) and disconnect (0): reports 11 or 12 to
// the registered network-status callback.
int gw_mqtt_conn_notify(int connected);
int gw_get_ip(NwIp* ip);
int gw_get_rssi(int8_t* rssi);
