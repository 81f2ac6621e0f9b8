#pragma once
// MQTT application layer: the device's cloud command channel.
#include <cstdint>

#include "zubo_middleware/mqtt/mqtt_client.h"

// True while the cloud MQTT connection is online.
bool mqc_get_alive();

// Starts the cloud MQTT connection of an activated device; time_check is the
// time-check switch. 0 or a negative code.
int mqc_app_init(int time_check);

// Publishes json packed as a cloud message of protocol with the next serial
// number to the device's publish topic. 0 or a negative code.
int mqc_prot_data_rept(int protocol, const char* json, int qos, uint32_t timeout_s, MqttPubAckCb cb,
                       void* user_data);
// Publishes raw bytes to topic; -916 while offline.
int mqc_custom_pub_async(const uint8_t* data, int len, const char* topic, int qos, uint32_t timeout_s,
                         MqttPubAckCb cb, void* user_data);
// As mqc_custom_pub_async, then waits for the acknowledgement's result.
int mqc_custom_pub_sync(const uint8_t* data, int len, const char* topic, int qos, uint32_t timeout_s);
