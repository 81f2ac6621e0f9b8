/*
 * Builds MQTT 3.1 packets and passes each whole packet to the state's send function in one call,
 * and reads fields of received packets in place. Each builder first works out the remaining
 * length, then writes through Writer, which trusts that the buffer was sized beforehand. Small
 * fixed packets live on the stack, while CONNECT and PUBLISH are taken from the pool and freed
 * after sending. The codec state supplies the client id, credentials, keep-alive and message-id
 * counter, so mqtt_codec_init must run before any builder. Parsers find the topic, id and payload
 * from the fixed header's remaining length and refuse offsets that run past the packet.
 */
#include "zubo_middleware/mqtt/libemqtt.h"

#include <cstring>
#include <string_view>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"

namespace {

constexpr uint8_t kProtocolName[] = {0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', 0x03};
// CONNECT flag bits; the user and password bits are set only when those fields are non-empty.
constexpr uint8_t kFlagUser = 0x80;
constexpr uint8_t kFlagPassword = 0x40;
constexpr uint8_t kFlagClean = 0x02;
// SUBSCRIBE and UNSUBSCRIBE carry a one-byte remaining length.
constexpr size_t kOneByteLenMax = 127;

// Appends bytes to a buffer of known size.
struct Writer {
  // Next byte to write. It advances with every write and checks no bound, so each caller sizes the
  // buffer before writing.
  uint8_t* at;
  void byte(uint8_t b) { *at++ = b; }
  // Big-endian, as MQTT encodes two-byte integers.
  void u16(uint16_t v) {
    byte(static_cast<uint8_t>(v >> 8));
    byte(static_cast<uint8_t>(v & 0xFF));
  }
  void bytes(const void* data, size_t n) {
    if (n) std::memcpy(at, data, n);
    at += n;
  }
  // Writes the size as a two-byte big-endian prefix followed by the bytes, with no terminator.
  void field(std::string_view text) {
    u16(static_cast<uint16_t>(text.size()));
    bytes(text.data(), text.size());
  }
};

// Copies a non-empty text into a fixed field, cut to size - 1 characters.
void copy_field(char* field, size_t size, const char* text) {
  // Null or empty text leaves the field as it was, which is why mqtt_codec_init clears the fields
  // first. The memset guarantees a NUL after a copy that was cut short.
  if (text == nullptr || text[0] == '\0') return;
  std::memset(field, 0, size);
  std::strncpy(field, text, size - 1);
}

bool sent_whole(MqttCodecState* state, const uint8_t* packet, int len) {
  // A missing send function counts as a failed send, and a partial write is not retried.
  return state->send != nullptr && state->send(state->socket_info, packet, len) == len;
}

int send_small(MqttCodecState* state, const uint8_t* packet, int len) {
  return sent_whole(state, packet, len) ? 1 : -1;
}

int send_id_packet(MqttCodecState* state, uint8_t first, uint16_t msg_id) {
  // Remaining length 2 holds only the big-endian message id.
  const uint8_t packet[4] = {first, 0x02, static_cast<uint8_t>(msg_id >> 8),
                             static_cast<uint8_t>(msg_id & 0xFF)};
  return send_small(state, packet, sizeof packet);
}

// SUBSCRIBE (with a QoS byte after each topic) or UNSUBSCRIBE of count topics.
int send_topic_list(MqttCodecState* state, uint8_t first, int count, const char** topics,
                    bool qos_byte, uint16_t* msg_id) {
  // Starts at 2 for the message id. Each topic adds its two-byte length prefix, its bytes and, for
  // SUBSCRIBE, a requested-QoS byte. Subscribing to "a/b" gives 2 + 2 + 3 + 1 = 8, a 10-byte
  // packet.
  size_t rem = 2;
  for (int i = 0; i < count; ++i) rem += 2 + std::strlen(topics[i]) + (qos_byte ? 1 : 0);
  if (rem > kOneByteLenMax) {
    PR_ERR("topic list too long:%zu", rem);
    return -1;
  }
  // The length check above guarantees that the two header bytes plus the remaining length fit
  // here.
  uint8_t packet[2 + kOneByteLenMax];
  Writer w{packet};
  uint16_t id = 0;
  // QoS 1 always yields a nonzero id. The id is taken after the size check but before the send, so
  // a failed send still consumes it.
  mqtt_next_msg_id(state, 1, &id);
  w.byte(first);
  w.byte(static_cast<uint8_t>(rem));
  w.u16(id);
  for (int i = 0; i < count; ++i) {
    w.field(topics[i]);
    // The requested QoS is always 0.
    if (qos_byte) w.byte(0x00);
  }
  if (msg_id != nullptr) *msg_id = id;
  return send_small(state, packet, static_cast<int>(w.at - packet));
}

// Offset of the topic length field and the end of the packet.
uint32_t header_size(const uint8_t* packet) { return 1 + mqtt_rem_len_bytes(packet); }
uint32_t packet_end(const uint8_t* packet) { return header_size(packet) + mqtt_rem_len(packet); }

// Offset of the payload of a PUBLISH, 0 when its topic length or topic runs
// past the packet.
uint32_t payload_offset(const uint8_t* packet) {
  const uint32_t at = header_size(packet);
  if (at + 2 > packet_end(packet)) return 0;
  const uint32_t topic_len = (uint32_t{packet[at]} << 8) | packet[at + 1];
  // A QoS 1 or 2 PUBLISH carries a two-byte message id between the topic and the payload.
  const uint32_t pos = at + 2 + topic_len + (mqtt_msg_qos(packet) != 0 ? 2 : 0);
  return pos <= packet_end(packet) ? pos : 0;
}

}  // namespace

void mqtt_codec_init(MqttCodecState* state, const char* client_id) {
  state->alive = MQTT_CODEC_KEEPALIVE;
  // Ids start at 1 because mqtt_next_msg_id gives 0 for QoS 0.
  state->seq = 1;
  std::memset(state->clientid, 0, sizeof state->clientid);
  std::memset(state->username, 0, sizeof state->username);
  std::memset(state->password, 0, sizeof state->password);
  copy_field(state->clientid, sizeof state->clientid, client_id ? client_id : "emqtt");
  state->clean_session = 1;
}

void mqtt_codec_set_auth(MqttCodecState* state, const char* user, const char* password) {
  copy_field(state->username, sizeof state->username, user);
  copy_field(state->password, sizeof state->password, password);
}

void mqtt_codec_set_keepalive(MqttCodecState* state, uint16_t seconds) { state->alive = seconds; }

void mqtt_next_msg_id(MqttCodecState* state, int qos, uint16_t* id) {
  if (qos != 1 && qos != 2) {
    *id = 0;
    return;
  }
  if (state->seq == 0) state->seq = 1;
  *id = state->seq++;
}

int mqtt_send_connect(MqttCodecState* state) {
  const std::string_view id = state->clientid;
  const std::string_view user = state->username;
  const std::string_view pass = state->password;
  // The user and password fields are sent only when non-empty, so an empty password never reaches
  // the broker.
  uint8_t flags = state->clean_session ? kFlagClean : 0;
  size_t payload = 2 + id.size();
  if (!user.empty()) {
    flags |= kFlagUser;
    payload += 2 + user.size();
  }
  if (!pass.empty()) {
    flags |= kFlagPassword;
    payload += 2 + pass.size();
  }
  // The 3 counts the connect-flags byte and the two-byte keep-alive that follow the 9-byte
  // protocol name and level.
  const size_t rem = sizeof kProtocolName + 3 + payload;  // 12 + payload, at most 123
  const int len = static_cast<int>(2 + rem);
  auto* packet = static_cast<uint8_t*>(Malloc(len));
  if (packet == nullptr) return -5;
  Writer w{packet};
  w.byte(MQTT_MSG_CONNECT);
  w.byte(static_cast<uint8_t>(rem));
  w.bytes(kProtocolName, sizeof kProtocolName);
  w.byte(flags);
  w.u16(state->alive);
  w.field(id);
  if (!user.empty()) w.field(user);
  if (!pass.empty()) w.field(pass);
  const int ret = sent_whole(state, packet, len) ? 1 : -6;
  Free(packet);
  return ret;
}

int mqtt_pub_msg_with_qos(MqttCodecState* state, const char* topic, const uint8_t* payload,
                          uint16_t len, int retain, int qos, uint16_t msg_id) {
  const size_t topic_len = std::strlen(topic);
  uint8_t first = MQTT_MSG_PUBLISH | (retain ? 0x01 : 0x00);
  if (qos == 1) first |= 0x02;
  if (qos == 2) first |= 0x04;
  const bool with_id = qos == 1 || qos == 2;
  const size_t rem = 2 + topic_len + (with_id ? 2 : 0) + len;
  // Two length bytes cover up to 16383, which is more than any packet passing the MQTT_PACKET_MAX
  // check needs.
  const size_t len_bytes = rem < 128 ? 1 : 2;
  const size_t total = 1 + len_bytes + rem;
  if (total > MQTT_PACKET_MAX) return -2;
  auto* packet = static_cast<uint8_t*>(Malloc(static_cast<int>(total)));
  if (packet == nullptr) return -3;
  Writer w{packet};
  w.byte(first);
  if (len_bytes == 1) {
    w.byte(static_cast<uint8_t>(rem));
  } else {
    // The low seven bits come first with the continuation bit set, so rem 300 becomes 0xAC 0x02.
    w.byte(static_cast<uint8_t>((rem % 128) | 0x80));
    w.byte(static_cast<uint8_t>(rem / 128));
  }
  w.field(std::string_view(topic, topic_len));
  if (with_id) w.u16(msg_id);
  w.bytes(payload, len);
  const int ret = sent_whole(state, packet, static_cast<int>(total)) ? 1 : -4;
  Free(packet);
  return ret;
}

int mqtt_send_puback(MqttCodecState* state, uint16_t msg_id) {
  return send_id_packet(state, MQTT_MSG_PUBACK, msg_id);
}

int mqtt_send_pubrel(MqttCodecState* state, uint16_t msg_id) {
  // PUBREL, like SUBSCRIBE and UNSUBSCRIBE, carries the 0x02 flag bits in its first byte.
  return send_id_packet(state, MQTT_MSG_PUBREL | 0x02, msg_id);
}

int mqtt_ping(MqttCodecState* state) {
  const uint8_t packet[2] = {MQTT_MSG_PINGREQ, 0x00};
  return send_small(state, packet, sizeof packet);
}

int mqtt_disconnect(MqttCodecState* state) {
  const uint8_t packet[2] = {MQTT_MSG_DISCONNECT, 0x00};
  return send_small(state, packet, sizeof packet);
}

int mqtt_send_subscribe(MqttCodecState* state, const char* topic, uint16_t* msg_id) {
  return send_topic_list(state, MQTT_MSG_SUBSCRIBE | 0x02, 1, &topic, true, msg_id);
}

int mqtt_multi_topics_subscribe(MqttCodecState* state, int count, const char** topics,
                                uint16_t* msg_id) {
  bool valid = count >= 1 && topics != nullptr;
  for (int i = 0; valid && i < count; ++i) valid = topics[i] != nullptr;
  if (!valid) {
    PR_ERR(" %s para is error\n", "mqtt_multi_topics_subscribe");
    return -1;
  }
  return send_topic_list(state, MQTT_MSG_SUBSCRIBE | 0x02, count, topics, true, msg_id);
}

int mqtt_send_unsubscribe(MqttCodecState* state, const char* topic, uint16_t* msg_id) {
  return send_topic_list(state, MQTT_MSG_UNSUBSCRIBE | 0x02, 1, &topic, false, msg_id);
}

int mqtt_rem_len_bytes(const uint8_t* packet) {
  int n = 1;
  while (n < 4 && (packet[n] & 0x80) != 0) ++n;
  return n;
}

uint32_t mqtt_rem_len(const uint8_t* packet) {
  const int n = mqtt_rem_len_bytes(packet);
  uint32_t len = 0;
  // Reads from the last length byte back to the first because the least significant seven bits
  // come first. For 0xAC 0x02 this gives (2 << 7) | 0x2C = 300.
  for (int i = n; i >= 1; --i) len = (len << 7) | (packet[i] & 0x7F);
  return len;
}

int mqtt_packet_length(const uint8_t* data, uint32_t avail, uint32_t* total) {
  for (uint32_t i = 1; i <= 4; ++i) {
    // Byte i has not arrived yet, so the caller must read more. For 0x30 0xAC 0x02 with avail 3,
    // the loop ends at i = 2 and total is 1 + 2 + 300 = 303.
    if (i >= avail) return 0;
    if ((data[i] & 0x80) == 0) {
      *total = 1 + i + mqtt_rem_len(data);
      return 1;
    }
  }
  return -1;
}

uint16_t mqtt_msg_id_of(const uint8_t* packet) {
  const uint8_t type = mqtt_msg_type(packet);
  uint32_t at = 0;
  if (type == MQTT_MSG_PUBLISH) {
    if (mqtt_msg_qos(packet) == 0) return 0;
    const uint32_t payload = payload_offset(packet);
    if (payload == 0) return 0;
    // In a PUBLISH the id sits right before the payload.
    at = payload - 2;
  } else if (type >= MQTT_MSG_PUBACK && type <= MQTT_MSG_UNSUBACK) {
    at = header_size(packet);
    if (at + 2 > packet_end(packet)) return 0;
  } else {
    return 0;
  }
  return static_cast<uint16_t>((packet[at] << 8) | packet[at + 1]);
}

uint16_t mqtt_pub_topic_ptr(const uint8_t* packet, const uint8_t** topic) {
  *topic = nullptr;
  // The bound check in payload_offset guarantees that the topic lies within the packet.
  if (mqtt_msg_type(packet) != MQTT_MSG_PUBLISH || payload_offset(packet) == 0) return 0;
  const uint32_t at = header_size(packet);
  *topic = packet + at + 2;
  return static_cast<uint16_t>((packet[at] << 8) | packet[at + 1]);
}

uint16_t mqtt_pub_payload_ptr(const uint8_t* packet, const uint8_t** payload) {
  *payload = nullptr;
  if (mqtt_msg_type(packet) != MQTT_MSG_PUBLISH) return 0;
  const uint32_t pos = payload_offset(packet);
  if (pos == 0) return 0;
  *payload = packet + pos;
  // The payload runs to the end of the packet. An empty payload gives 0 with a non-null pointer.
  return static_cast<uint16_t>(packet_end(packet) - pos);
}

uint16_t mqtt_pub_topic_copy(const uint8_t* packet, uint8_t* dst) {
  const uint8_t* topic = nullptr;
  const uint16_t len = mqtt_pub_topic_ptr(packet, &topic);
  // dst must hold the whole topic; no terminator is written.
  if (len) std::memcpy(dst, topic, len);
  return len;
}

uint16_t mqtt_pub_payload_copy(const uint8_t* packet, uint8_t* dst) {
  const uint8_t* payload = nullptr;
  const uint16_t len = mqtt_pub_payload_ptr(packet, &payload);
  // dst must hold the whole payload, and nothing is copied when the packet is not a valid PUBLISH.
  if (len) std::memcpy(dst, payload, len);
  return len;
}
