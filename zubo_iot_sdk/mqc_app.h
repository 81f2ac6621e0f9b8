#pragma once
// MQTT application layer: the device's cloud command channel. One MQTT session to
// the broker named at activation; received frames are decrypted, parsed as the
// envelope {"protocol", "t", "data"} and dispatched by protocol number to the
// registered handlers; the publishing operations pack and send the device's own.
#include <cjson/cJSON.h>

#include <cstdint>

#include "zubo_middleware/mqtt/mqtt_client.h"

inline constexpr int MQC_OFFLINE = -916;
inline constexpr int MQC_PROTO_CB_MAX = 20;
inline constexpr uint16_t MQC_TLS_PORT = 8883;
inline constexpr uint16_t MQC_PLAIN_PORT = 1883;
inline constexpr uint32_t MQC_WAKEUP_DATA_LEN = 9;
inline constexpr uint32_t MQC_HEARTBEAT_DATA_LEN = 2;

// A handler gets the whole envelope (it does not free it) and returns 0 when it
// handled the message.
using MqcProtoHandler = int (*)(cJSON* root);

struct ShareData;

// True while the cloud MQTT connection is online.
bool mqc_get_alive();

// Starts the cloud MQTT connection of an activated device; time_check is the
// time-check switch (always cleared again: the broker link is authenticated).
// 0 (also when started already); -1 not activated, no broker URL, or a plain URL
// that this build does not allow; -3 no memory; or the MQTT session's code.
int mqc_app_init(int time_check);

// Ends the cloud MQTT connection: the session's thread ends (waited for) and the
// session is freed; the layer may be started again. Publishing afterwards gives
// MQC_OFFLINE; calls under way on other threads must have returned.
void mqc_app_stop();

// The receive path after decryption: parses the plaintext envelope, answers its
// "ackId" (protocol 26) and hands it to the first handler of its protocol.
void __mqc_app_dispatch(const char* plain);

// Appends a handler for protocol (the first registered for a protocol wins); -2
// once MQC_PROTO_CB_MAX are registered.
int mqc_app_register_cb(int protocol, MqcProtoHandler handler);

// Publishing. All return 0 or a negative code; those marked "online" return
// MQC_OFFLINE while the connection is not online. json is a NUL-terminated
// text. An acknowledgement callback is called exactly once when the call returned 0.
// json packed as protocol with serial to the publish topic.
int __mqc_prot_data_rept(int protocol, uint32_t serial, const char* json, int qos, uint32_t timeout_s,
                         MqttPubAckCb ack_cb, void* arg);
// Online; the next serial number.
int mqc_prot_data_rept(int protocol, const char* json, int qos, uint32_t timeout_s, MqttPubAckCb ack_cb,
                       void* arg);
int mqc_prot_data_rept_qos0(int protocol, const char* json);
// Online; a DP report record (a DpReportMsg of smart_frame.h; its references stay
// with the caller) as protocol 4 with its own serial and text, QoS 1.
int mqc_obj_dp_report(ShareData* rec, uint32_t timeout_s, MqttPubAckCb ack_cb, void* arg);
// Online; the same with QoS 0 (answers to DP queries).
int mqc_obj_dp_query(ShareData* rec);
// Online; P2P signalling as protocol 302, QoS 0. -1 for a null argument.
int mqc_p2p_data_rept_v41(const char* dev_id, const char* json);
// json packed with the next serial, QoS 1, to topic.
int mqc_send_mqtt_msg_with_topic(const char* topic, int protocol, const char* json);
// Online; the upgrade percent (0..100, else -2) as plain protocol 16, QoS 1, with
// "cid" when dev_id is not empty.
int mqc_upgd_progress_rept_v41(uint32_t percent, const char* dev_id, uint8_t fw_type);
// Online; an uploaded log as protocol 45, QoS 0. -2 for a null argument.
int mqc_log_notify(const char* uuid, const char* bucket, const char* path, const char* name, const char* suffix);
// A door-bell press as protocol 43, QoS 1: event type, time and picture suffix.
int mqc_door_bell_press_generic(const char* etype, uint32_t time, const char* suffix);
int mqc_door_bell_press(uint32_t time, const char* suffix);
// The answer to a door-bell call (a JSON text) as protocol 308, QoS 1.
int mqc_door_bell_answer(const char* json);
// Online; raw bytes to any topic, not packed.
int mqc_custom_pub_async(const uint8_t* data, int len, const char* topic, int qos, uint32_t timeout_s,
                         MqttPubAckCb ack_cb, void* arg);
// The same and waits for the acknowledgement: its result. QoS 1 only (-2).
int mqc_custom_pub_sync(const uint8_t* data, int len, const char* topic, int qos, uint32_t timeout_s);

// Low-power packets: a complete MQTT PUBLISH of 4 bytes to "w" (9 bytes), and a
// heartbeat (2 bytes). *size is the capacity on entry, the length on return; -2
// when it is too small or an argument is null.
int mqc_get_wakeup_data(uint8_t* buf, uint32_t* size);
int mqc_get_heartbeat_data(uint8_t* buf, uint32_t* size);
// Online; subscribes the wake-up topic "d/w/<id>" in place of the command topic.
int mqc_book_wakeup_topic();

// The session of this layer: PINGREQ now (-1 without a session); the extra topic;
// the socket (-1 offline); close the connection (the session reconnects).
int mqc_keep_alive();
int mqc_book_additional_topic(const char* topic);
int mqc_add_extra_topic(const char* topic);
int mqc_get_socket_fd();
void mqc_close();
