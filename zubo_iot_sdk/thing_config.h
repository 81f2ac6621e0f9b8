#pragma once
// Provisioning of other devices: WiFi credentials sent as multicast group addresses.
#include <cjson/cJSON.h>

// Handler of the cloud's provisioning requests (MQTT protocol 51); 0.
int thing_config_mqc_handle(cJSON* root);
