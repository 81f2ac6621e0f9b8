#pragma once
// Provisioning of other devices: WiFi credentials sent as multicast group addresses.
#include <cjson/cJSON.h>

#include <cstdint>

inline constexpr uint16_t THING_CONFIG_PORT = 30012;

// Handler of the cloud's provisioning requests (MQTT protocol 51); 0.
int thing_config_mqc_handle(cJSON* root);
// Sends for seconds (at least 30); 0 at once while sending. -2 for a missing
// or oversized SSID (1..32 bytes), password (up to 47) or token (up to 16).
int thing_config_start(const char* ssid, const char* passwd, const char* token, uint32_t seconds);
void thing_config_stop();
// Receives each new socket before its first use; non-zero refuses it.
using ThingConfigSocketCb = int (*)(int fd);
void thing_config_set_socket_cb(ThingConfigSocketCb cb);
