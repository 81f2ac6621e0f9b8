#pragma once
// Media MQTT connection: a second session to the cloud's media broker that pushes
// flow records (id, time, step, offset, bytes) as encrypted flow frames on
// "d/m/o/<id>" and dispatches JSON commands received on "d/m/i/<id>".
#include <cjson/cJSON.h>

#include <cstdint>

#include "zubo_middleware/mqtt/mqtt_client.h"

inline constexpr int MQC_MEDIA_OFFLINE = -916;
inline constexpr int MQC_MEDIA_NO_MEMORY = 253;
inline constexpr int MQC_MEDIA_CB_MAX = 5;
inline constexpr uint16_t MQC_MEDIA_PORT = 1883;

// A flow record as the caller hands it: packed, multi-byte fields in host order.
struct __attribute__((packed)) FlowBody {
  uint16_t id;
  uint32_t posix;
  uint8_t step;
  uint32_t offset;
  uint16_t len;
  uint8_t data[];
};

// A handler gets the parsed envelope and returns 0 when it handled it.
using MqcMediaHandler = int (*)(cJSON* root);

// Starts the media session of an activated device (0 also when it runs already);
// -1 not activated, no media URL, or plain MQTT not allowed by this build; -3 no
// memory; or the MQTT session's code.
int mqc_media_init();
// Appends a handler for protocol; -2 once five are registered.
int mqc_media_register_cb(int protocol, MqcMediaHandler handler);
// Publishes the flow frame of body with QoS 1. MQC_MEDIA_OFFLINE; -2 for a null
// body or a frame that would not fit one MQTT packet; MQC_MEDIA_NO_MEMORY; or the
// session's code. ack_cb gets the PUBACK result.
int mqc_media_pub_async(const FlowBody* body, uint32_t timeout_s, MqttPubAckCb ack_cb, void* arg);
// Publishes and waits for the acknowledgement: its result, or the publish failure.
// Calls are serialised.
int mqc_media_pub_sync(const FlowBody* body, uint32_t timeout_s);

// The flow frame of body under key: 55 AA, zero, body length, AES-128-ECB body,
// CRC-32. Frame length through *out_len; null without memory. Free releases it.
uint8_t* mqc_media_pack_flow(const FlowBody* body, const uint8_t key[16], uint32_t* out_len);
