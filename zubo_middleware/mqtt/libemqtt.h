#pragma once
// MQTT 3.1 packet codec ("MQIsdp", level 3): builders hand each finished packet to
// the state's send function in one call; parsers read fields of a whole received
// packet in place.
#include <cstdint>

using MqttSendFn = int (*)(void* ctx, const uint8_t* packet, int len);

inline constexpr int MQTT_CLIENT_ID_SIZE = 50;
inline constexpr int MQTT_USER_SIZE = 41;
inline constexpr int MQTT_PASSWD_SIZE = 17;
inline constexpr int MQTT_CODEC_KEEPALIVE = 300;
// Largest packet (fixed header included) the codec builds or accepts.
inline constexpr uint32_t MQTT_PACKET_MAX = 0x4000;

// Packet types (first byte, flags cleared).
inline constexpr uint8_t MQTT_MSG_CONNECT = 0x10;
inline constexpr uint8_t MQTT_MSG_CONNACK = 0x20;
inline constexpr uint8_t MQTT_MSG_PUBLISH = 0x30;
inline constexpr uint8_t MQTT_MSG_PUBACK = 0x40;
inline constexpr uint8_t MQTT_MSG_PUBREC = 0x50;
inline constexpr uint8_t MQTT_MSG_PUBREL = 0x60;
inline constexpr uint8_t MQTT_MSG_PUBCOMP = 0x70;
inline constexpr uint8_t MQTT_MSG_SUBSCRIBE = 0x80;
inline constexpr uint8_t MQTT_MSG_SUBACK = 0x90;
inline constexpr uint8_t MQTT_MSG_UNSUBSCRIBE = 0xA0;
inline constexpr uint8_t MQTT_MSG_UNSUBACK = 0xB0;
inline constexpr uint8_t MQTT_MSG_PINGREQ = 0xC0;
inline constexpr uint8_t MQTT_MSG_PINGRESP = 0xD0;
inline constexpr uint8_t MQTT_MSG_DISCONNECT = 0xE0;

inline uint8_t mqtt_msg_type(const uint8_t* packet) { return packet[0] & 0xF0; }
inline int mqtt_msg_qos(const uint8_t* packet) { return (packet[0] >> 1) & 0x03; }

struct MqttCodecState {
  void* socket_info;  // first argument of every send; null while no connection is open
  MqttSendFn send;
  char clientid[MQTT_CLIENT_ID_SIZE];
  char username[MQTT_USER_SIZE];
  char password[MQTT_PASSWD_SIZE];
  uint8_t clean_session;
  uint16_t seq;    // next message id
  uint16_t alive;  // keep-alive seconds
};

// ---- State ----
void mqtt_codec_init(MqttCodecState* state, const char* client_id);
void mqtt_codec_set_auth(MqttCodecState* state, const char* user, const char* password);
void mqtt_codec_set_keepalive(MqttCodecState* state, uint16_t seconds);
// QoS 1 and 2 take the next id (0 is skipped when the counter wraps); QoS 0 gives 0.
void mqtt_next_msg_id(MqttCodecState* state, int qos, uint16_t* id);

// ---- Builders: 1 when the send function took the whole packet ----
int mqtt_send_connect(MqttCodecState* state);  // -6 short send, -5 no memory
// -4 short send, -3 no memory, -2 when the packet would exceed MQTT_PACKET_MAX.
int mqtt_pub_msg_with_qos(MqttCodecState* state, const char* topic, const uint8_t* payload,
                          uint16_t len, int retain, int qos, uint16_t msg_id);
int mqtt_send_puback(MqttCodecState* state, uint16_t msg_id);
int mqtt_send_pubrel(MqttCodecState* state, uint16_t msg_id);
int mqtt_ping(MqttCodecState* state);
int mqtt_disconnect(MqttCodecState* state);
// The SUBSCRIBE and UNSUBSCRIBE builders refuse (-1) topic lists whose remaining
// length does not fit one byte.
int mqtt_send_subscribe(MqttCodecState* state, const char* topic, uint16_t* msg_id);
int mqtt_multi_topics_subscribe(MqttCodecState* state, int count, const char** topics,
                                uint16_t* msg_id);
int mqtt_send_unsubscribe(MqttCodecState* state, const char* topic, uint16_t* msg_id);

// ---- Parsers (on a whole packet starting at its first byte) ----
// Number of remaining-length bytes, 1..4.
int mqtt_rem_len_bytes(const uint8_t* packet);
uint32_t mqtt_rem_len(const uint8_t* packet);
uint16_t mqtt_msg_id_of(const uint8_t* packet);
// Topic and payload of a PUBLISH (0 and null for other types, or when the topic
// length runs past the packet).
uint16_t mqtt_pub_topic_ptr(const uint8_t* packet, const uint8_t** topic);
uint16_t mqtt_pub_payload_ptr(const uint8_t* packet, const uint8_t** payload);
uint16_t mqtt_pub_topic_copy(const uint8_t* packet, uint8_t* dst);
uint16_t mqtt_pub_payload_copy(const uint8_t* packet, uint8_t* dst);
// Length of the packet at data when its whole length field is among the avail
// bytes: 1 with *total set (fixed header included), 0 when more bytes are needed,
// -1 when the length field is longer than four bytes.
int mqtt_packet_length(const uint8_t* data, uint32_t avail, uint32_t* total);
