// MQTT packet codec: builders against known bytes, parsers over received packets.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zubo_middleware/mqtt/libemqtt.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each int is narrowed to one byte, so packet bytes are written as hex literals in the range
// 0..255.
Bytes bytes(std::initializer_list<int> list) { return Bytes(list.begin(), list.end()); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Joins the parts in the order given, so a case can spell out a packet field by field.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Records every packet handed to the send function; short_by cuts the count reported.
struct Wire {
  std::vector<Bytes> packets;
  int short_by = 0;
  static int send(void* ctx, const uint8_t* packet, int len) {
    auto* wire = static_cast<Wire*>(ctx);
    wire->packets.emplace_back(packet, packet + len);
    // The packet is recorded whole even when short_by makes the reported count fall short, so a
    // test still sees what the builder tried to send.
    return len - wire->short_by;
  }
};

// Every test starts from a codec initialised with client id "dev1" whose sends land in wire;
// socket_info is the context handed back to Wire::send.
struct Codec : ::testing::Test {
  MqttCodecState state{};
  Wire wire;
  void SetUp() override {
    mqtt_codec_init(&state, "dev1");
    state.socket_info = &wire;
    state.send = &Wire::send;
  }
};

// Protocol name and level that open every CONNECT: a two-byte length 6, "MQIsdp", then level 3
// (MQTT 3.1).
const Bytes kProto = cat({bytes({0x00, 0x06}), text("MQIsdp"), bytes({0x03})});

// build runs one builder on the test's state and returns its result; expected is the whole packet
// that builder must send.
struct BuildCase {
  const char* name;
  std::function<int(MqttCodecState*)> build;
  Bytes expected;
};

TEST_F(Codec, BuildersWriteKnownBytes) {
  const std::string topic20(20, 't');
  const Bytes payload200(200, 0xAB);
  const BuildCase cases[] = {
      {"connect user no password",
       [](MqttCodecState* s) {
         // An empty password sets only the user-name flag: 0x82 is 0x80 (user name) plus 0x02
         // (clean session), and the remaining length 0x15 = 21 is 9 protocol bytes + 1 flag byte +
         // 2 keep-alive bytes + (2 + 4) for "dev1" + (2 + 1) for "u".
         mqtt_codec_set_auth(s, "u", "");
         mqtt_codec_set_keepalive(s, 60);
         return mqtt_send_connect(s);
       },
       cat({bytes({0x10, 0x15}), kProto, bytes({0x82, 0x00, 0x3C, 0x00, 0x04}), text("dev1"),
            bytes({0x00, 0x01}), text("u")})},
      {"connect password no user",
       [](MqttCodecState* s) {
         // A null user name with a password gives flags 0x42, the password bit 0x40 plus clean
         // session, and 22 remaining bytes, one more than above because "pw" is one byte longer.
         mqtt_codec_set_auth(s, nullptr, "pw");
         mqtt_codec_set_keepalive(s, 60);
         return mqtt_send_connect(s);
       },
       cat({bytes({0x10, 0x16}), kProto, bytes({0x42, 0x00, 0x3C, 0x00, 0x04}), text("dev1"),
            bytes({0x00, 0x02}), text("pw")})},
      {"connect default id and keep-alive",
       [](MqttCodecState* s) {
         // Re-initialising with a null id falls back to "emqtt" and a keep-alive of 300 (0x012C),
         // and keeps the send hook set by SetUp.
         mqtt_codec_init(s, nullptr);
         return mqtt_send_connect(s);
       },
       cat({bytes({0x10, 0x13}), kProto, bytes({0x02, 0x01, 0x2C, 0x00, 0x05}), text("emqtt")})},
      {"publish qos 0",
       [](MqttCodecState* s) {
         // The arguments after the length are retain, QoS and message id; at QoS 0 the id 77 is
         // not written, so the remaining length is 2 + 3 topic + 2 payload = 7.
         return mqtt_pub_msg_with_qos(s, "a/b", reinterpret_cast<const uint8_t*>("hi"), 2, 0,
                                      0, 77);
       },
       cat({bytes({0x30, 0x07, 0x00, 0x03}), text("a/bhi")})},
      {"publish qos 1 retained",
       [](MqttCodecState* s) {
         // 0x33 is PUBLISH 0x30 with QoS 1 in bits 1-2 (0x02) and retain in bit 0; the id 0x1234
         // sits between topic and payload.
         return mqtt_pub_msg_with_qos(s, "t", reinterpret_cast<const uint8_t*>("x"), 1, 1, 1,
                                      0x1234);
       },
       cat({bytes({0x33, 0x06, 0x00, 0x01}), text("t"), bytes({0x12, 0x34}), text("x")})},
      {"publish qos 2 flag",
       [](MqttCodecState* s) {
         // QoS 2 sets bits 0x04 and also carries the message id.
         return mqtt_pub_msg_with_qos(s, "t", reinterpret_cast<const uint8_t*>("x"), 1, 0, 2, 5);
       },
       cat({bytes({0x34, 0x06, 0x00, 0x01}), text("t"), bytes({0x00, 0x05}), text("x")})},
      {"publish 200 bytes qos 1 on a 20-byte topic",
       [&](MqttCodecState* s) {
         // Remaining length 2 + 20 + 2 + 200 = 224 needs two length bytes: 224 = 96 + 128, written
         // 0xE0 (96 with the continuation bit) then 0x01.
         return mqtt_pub_msg_with_qos(s, topic20.c_str(), payload200.data(), 200, 0, 1, 9);
       },
       cat({bytes({0x32, 0xE0, 0x01, 0x00, 0x14}), text(topic20), bytes({0x00, 0x09}),
            payload200})},
      {"puback", [](MqttCodecState* s) { return mqtt_send_puback(s, 0x0102); },
       bytes({0x40, 0x02, 0x01, 0x02})},
      {"pubrel", [](MqttCodecState* s) { return mqtt_send_pubrel(s, 0x0102); },
       bytes({0x62, 0x02, 0x01, 0x02})},
      {"pingreq", [](MqttCodecState* s) { return mqtt_ping(s); }, bytes({0xC0, 0x00})},
      {"disconnect", [](MqttCodecState* s) { return mqtt_disconnect(s); }, bytes({0xE0, 0x00})},
      {"subscribe one topic",
       [](MqttCodecState* s) { return mqtt_send_subscribe(s, "a/b", nullptr); },
       cat({bytes({0x82, 0x08, 0x00, 0x01, 0x00, 0x03}), text("a/b"), bytes({0x00})})},
      {"subscribe two topics",
       [](MqttCodecState* s) {
         // Each topic is a two-byte length, the name and a QoS byte 0, so the remaining length is
         // 2 (id) + 4 + 5 = 11.
         const char* topics[] = {"a", "bc"};
         return mqtt_multi_topics_subscribe(s, 2, topics, nullptr);
       },
       cat({bytes({0x82, 0x0B, 0x00, 0x01, 0x00, 0x01}), text("a"), bytes({0x00, 0x00, 0x02}),
            text("bc"), bytes({0x00})})},
      {"unsubscribe",
       [](MqttCodecState* s) { return mqtt_send_unsubscribe(s, "a/b", nullptr); },
       cat({bytes({0xA2, 0x07, 0x00, 0x01, 0x00, 0x03}), text("a/b")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling SetUp again re-runs mqtt_codec_init, which clears credentials left by earlier cases
    // and restarts message ids, so both subscribe cases get id 1.
    SetUp();
    // SetUp does not touch wire, so packets of the previous case must be dropped here.
    wire.packets.clear();
    EXPECT_EQ(c.build(&state), 1);
    ASSERT_EQ(wire.packets.size(), 1u);
    EXPECT_EQ(wire.packets[0], c.expected);
  }
}

// With each send reporting one byte fewer than given, builders fail with their own codes: -6 for
// CONNECT, -4 for PUBLISH and -1 for the others.
TEST_F(Codec, ShortSendsGiveEachBuildersCode) {
  wire.short_by = 1;
  const uint8_t p[1] = {1};
  EXPECT_EQ(mqtt_send_connect(&state), -6);
  EXPECT_EQ(mqtt_pub_msg_with_qos(&state, "t", p, 1, 0, 1, 1), -4);
  EXPECT_EQ(mqtt_send_puback(&state, 1), -1);
  EXPECT_EQ(mqtt_ping(&state), -1);
  EXPECT_EQ(mqtt_send_subscribe(&state, "t", nullptr), -1);
  EXPECT_EQ(mqtt_send_unsubscribe(&state, "t", nullptr), -1);
}

// Client id, user name and password are cut to 49, 40 and 16 bytes, so even long inputs keep the
// remaining length under 128 and its field to one byte.
TEST_F(Codec, LongestCredentialsKeepConnectLengthInOneByte) {
  mqtt_codec_init(&state, std::string(80, 'i').c_str());
  mqtt_codec_set_auth(&state, std::string(60, 'u').c_str(), std::string(30, 'p').c_str());
  ASSERT_EQ(mqtt_send_connect(&state), 1);
  const Bytes& p = wire.packets.at(0);
  EXPECT_EQ(p[1], 123);  // 12 + (2 + 49) + (2 + 40) + (2 + 16)
  EXPECT_EQ(p.size(), 125u);
  // Byte 11 is the connect flags after the 2-byte fixed header and 9 protocol bytes; 0xC2 is user
  // name, password and clean session.
  EXPECT_EQ(p[11], 0xC2);
}

// An empty or null argument leaves the stored value in place, so the user name can change while
// the password stays.
TEST_F(Codec, EmptyAuthKeepsEarlierValues) {
  mqtt_codec_set_auth(&state, "user", "secret");
  mqtt_codec_set_auth(&state, "", nullptr);
  EXPECT_STREQ(state.username, "user");
  EXPECT_STREQ(state.password, "secret");
  mqtt_codec_set_auth(&state, "other", "");
  EXPECT_STREQ(state.username, "other");
  EXPECT_STREQ(state.password, "secret");
}

// QoS 0 yields id 0 without using up a number; QoS 1, QoS 2, SUBSCRIBE and UNSUBSCRIBE each take
// the next id in turn.
TEST_F(Codec, MessageIdsAdvanceForQos1AndSubscriptionsOnlyAndSkipZero) {
  uint16_t id = 99;
  mqtt_next_msg_id(&state, 0, &id);
  EXPECT_EQ(id, 0);
  for (uint16_t want : {1, 2, 3}) {
    mqtt_next_msg_id(&state, 1, &id);
    EXPECT_EQ(id, want);
  }
  mqtt_send_subscribe(&state, "a", &id);
  EXPECT_EQ(id, 4);
  mqtt_send_unsubscribe(&state, "a", &id);
  EXPECT_EQ(id, 5);
  mqtt_next_msg_id(&state, 2, &id);
  EXPECT_EQ(id, 6);
  // seq holds the next id to hand out: set to 0xFFFF it yields 0xFFFF, then wraps past 0 straight
  // to 1.
  state.seq = 0xFFFF;
  mqtt_next_msg_id(&state, 1, &id);
  EXPECT_EQ(id, 0xFFFF);
  mqtt_next_msg_id(&state, 1, &id);
  EXPECT_EQ(id, 1);
}

TEST_F(Codec, RefusesWhatCannotBeEncodedWithoutSending) {
  const char* topics[] = {"a", nullptr};
  // A null entry, a count of 0, a missing array and (below) a 123-byte subscribe topic are all
  // refused with -1 before anything is sent.
  EXPECT_EQ(mqtt_multi_topics_subscribe(&state, 2, topics, nullptr), -1);
  EXPECT_EQ(mqtt_multi_topics_subscribe(&state, 0, topics, nullptr), -1);
  EXPECT_EQ(mqtt_multi_topics_subscribe(&state, 1, nullptr, nullptr), -1);
  EXPECT_EQ(mqtt_send_subscribe(&state, std::string(123, 'x').c_str(), nullptr), -1);
  const Bytes big(MQTT_PACKET_MAX, 0);
  // A QoS 1 publish on "t" costs 1 header byte, 2 length bytes, 3 topic bytes and 2 id bytes, 8 in
  // all, so a payload of MQTT_PACKET_MAX - 7 is one byte too many and returns -2.
  EXPECT_EQ(mqtt_pub_msg_with_qos(&state, "t", big.data(), MQTT_PACKET_MAX - 7, 0, 1, 1), -2);
  EXPECT_TRUE(wire.packets.empty());
  // The largest packet that fits still goes out whole.
  EXPECT_EQ(mqtt_pub_msg_with_qos(&state, "t", big.data(), MQTT_PACKET_MAX - 8, 0, 1, 1), 1);
  ASSERT_EQ(wire.packets.size(), 1u);
  EXPECT_EQ(wire.packets[0].size(), MQTT_PACKET_MAX);
  EXPECT_EQ(mqtt_rem_len(wire.packets[0].data()), MQTT_PACKET_MAX - 3);
}

// Expected fields of one received packet; an empty string means the parser must report length 0
// for that field.
struct ParseCase {
  const char* name;
  Bytes packet;
  uint16_t msg_id;
  std::string topic;
  std::string payload;
};

TEST(CodecParse, FieldsOfReceivedPackets) {
  // For the 300-byte topic the remaining length 2 + 300 + 2 + 1 = 305 is encoded 0xB1 0x02 (49 + 2
  // × 128) and the topic length as 0x01 0x2C.
  const std::string topic300(300, 'q');
  const ParseCase cases[] = {
      {"publish qos 0", cat({bytes({0x30, 0x07, 0x00, 0x03}), text("a/bhi")}), 0, "a/b", "hi"},
      {"publish qos 1", cat({bytes({0x32, 0x08, 0x00, 0x01}), text("t"), bytes({0xBE, 0xEF}),
                             text("xyz")}),
       0xBEEF, "t", "xyz"},
      {"publish without payload", cat({bytes({0x30, 0x03, 0x00, 0x01}), text("t")}), 0, "t", ""},
      {"publish with a 300-byte topic",
       cat({bytes({0x32, 0xB1, 0x02, 0x01, 0x2C}), text(topic300), bytes({0x00, 0x07}),
            text("p")}),
       7, topic300, "p"},
      {"publish whose topic runs past the packet",
       cat({bytes({0x30, 0x04, 0x00, 0x09}), text("ab")}), 0, "", ""},
      // Each packet sits in a buffer of its own size: nothing past it may be read.
      {"publish too short for a topic length", bytes({0x30, 0x00}), 0, "", ""},
      {"publish with half a topic length", bytes({0x32, 0x01, 0x00}), 0, "", ""},
      {"suback", bytes({0x90, 0x03, 0x12, 0x34, 0x00}), 0x1234, "", ""},
      {"puback", bytes({0x40, 0x02, 0x00, 0x2A}), 42, "", ""},
      {"unsuback", bytes({0xB0, 0x02, 0x00, 0x03}), 3, "", ""},
      {"pingresp", bytes({0xD0, 0x00}), 0, "", ""},
      {"connack", bytes({0x20, 0x02, 0x00, 0x00}), 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t* p = c.packet.data();
    // PUBLISH carries an id only above QoS 0, after the topic; SUBACK, PUBACK and UNSUBACK carry
    // it in the first two bytes after the fixed header.
    EXPECT_EQ(mqtt_msg_id_of(p), c.msg_id);
    const uint8_t* topic = nullptr;
    const uint16_t topic_len = mqtt_pub_topic_ptr(p, &topic);
    // A null pointer is swapped for p only to give std::string a valid address for a length of 0.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(topic ? topic : p), topic_len), c.topic);
    const uint8_t* payload = nullptr;
    const uint16_t payload_len = mqtt_pub_payload_ptr(p, &payload);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload ? payload : p), payload_len),
              c.payload);
    // A buffer the size of the whole packet holds either field, and each copy must report the same
    // length as the pointer call.
    std::vector<uint8_t> copy(c.packet.size());
    EXPECT_EQ(mqtt_pub_payload_copy(p, copy.data()), payload_len);
    EXPECT_EQ(mqtt_pub_topic_copy(p, copy.data()), topic_len);
  }
}

struct LengthCase {
  Bytes data;
  int result;
  uint32_t total;
  int len_bytes;
};

// mqtt_packet_length returns 0 while the available bytes end inside the length field, 1 once it is
// complete with total = 1 + length bytes + remaining length, and -1 for a field running past four
// bytes; e.g. 0x80 0x80 0x01 is 1 × 16384, plus 4 gives 16388.
TEST(CodecParse, LengthFieldNeedsAllItsBytes) {
  const LengthCase cases[] = {
      {bytes({0xD0}), 0, 0, 1},
      {bytes({0xD0, 0x00}), 1, 2, 1},
      {bytes({0x30, 0xE0}), 0, 0, 2},
      {bytes({0x30, 0xE0, 0x01}), 1, 227, 2},
      {bytes({0x30, 0x80, 0x80, 0x01}), 1, 16388, 3},
      {bytes({0x30, 0xFF, 0xFF, 0xFF, 0x7F}), 1, 268435455u + 5, 4},
      {bytes({0x30, 0x80, 0x80, 0x80, 0x80, 0x01}), -1, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.data));
    uint32_t total = 0;
    EXPECT_EQ(mqtt_packet_length(c.data.data(), static_cast<uint32_t>(c.data.size()), &total),
              c.result);
    EXPECT_EQ(total, c.total);
    // mqtt_rem_len_bytes takes no size, so it is checked only on buffers of five or more bytes; on
    // the malformed six-byte field it stops at 4.
    if (c.data.size() >= 5) {
      EXPECT_EQ(mqtt_rem_len_bytes(c.data.data()), c.len_bytes);
    }
  }
}

}  // namespace
