// The IoT API's MQTT calls as the camera services use them, on a device online on
// mosquitto: handler registration and dispatch, publishing under a protocol or on a
// topic, the extra and wake-up topics, the wake-up packet and the session's socket.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "tests/support/lines.h"
#include "tests/support/online_device.h"
#include "tests/support/wait.h"
#include "zubo_iot_sdk/zubo_iot_api.h"

namespace {

using iot_test::kDevId;
using zubo_test::kAv;
using zubo_test::kIn;
using zubo_test::kLogTopic;
using zubo_test::kOut;
using zubo_test::wait_for;

zubo_test::Lines& g_got = *new zubo_test::Lines;  // "PROTOCOL DATA" per handled message

int record(cJSON* root) {
  g_got.add(zubo_test::member_text(root, "protocol") + " " + zubo_test::member_text(root, "data"));
  return 0;
}

int peer_port(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  return ntohs(peer.sin_port);
}

using FacadeMqtt = zubo_test::OnlineDeviceTest;

TEST_F(FacadeMqtt, OfflineCallsRefuse) {
  const struct {
    const char* what;
    int rc;
    int expected;
  } kCases[] = {
      {"prot_data_rept", zubo_iot_mqc_prot_data_rept(61, "{}"), MQC_OFFLINE},
      {"with_topic", zubo_iot_send_mqtt_msg_with_topic(kLogTopic.c_str(), 62, "{}"), MQC_OFFLINE},
      {"wakeup_topic", zubo_iot_book_wakeup_topic(), MQC_OFFLINE},
      {"additional_topic", zubo_iot_book_additional_topic(kAv.c_str()), -1},  // no session yet
      {"socket", zubo_iot_get_mqtt_socket_fd(), -1},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.rc, c.expected) << c.what;
}

// A handler registered through the API receives the cloud's messages of its
// protocol on the command and the extra topic; the API's publications arrive
// with their protocol, topic and QoS.
TEST_F(FacadeMqtt, RegisteredHandlerAndPublications) {
  go_online();
  ASSERT_EQ(iot_mqc_app_register_cb(950, record), 0);
  ASSERT_EQ(iot_mqc_app_register_cb(950, [](cJSON*) { return 1; }), 0);  // the first one wins
  // The extra topic is subscribed already: booking it again is done at once.
  EXPECT_EQ(zubo_iot_book_additional_topic(kAv.c_str()), 0);
  EXPECT_EQ(zubo_iot_book_additional_topic("other/topic"), -1);  // the one extra slot is taken
  const struct {
    std::string topic;
    std::string data;
  } kIncoming[] = {{kIn, R"({"n":1})"}, {kAv, R"({"n":2,"s":"x"})"}};
  for (const auto& in : kIncoming) {
    SCOPED_TRACE(in.topic);
    g_got.clear();
    ASSERT_EQ(cloud_publish(in.topic, 950, in.data), 0);
    ASSERT_TRUE(wait_for([] { return g_got.snapshot().size() == 1; }));
    EXPECT_EQ(g_got.snapshot(), std::vector<std::string>{"950 " + in.data});
  }

  cloud_subscribe();
  const struct {
    const char* what;
    int rc;
    std::string topic;
    int qos;
    std::string protocol;
    std::string data;
  } kOutgoing[] = {
      {"prot_data_rept", zubo_iot_mqc_prot_data_rept(61, R"({"b":2})"), kOut, 0, "61", R"({"b":2})"},
      {"with_topic", zubo_iot_send_mqtt_msg_with_topic(kLogTopic.c_str(), 62, R"({"c":3})"), kLogTopic, 1, "62",
       R"({"c":3})"},
  };
  for (const auto& op : kOutgoing) {
    SCOPED_TRACE(op.what);
    EXPECT_EQ(op.rc, 0);
    const zubo_test::SeenMsg seen = next_seen();
    EXPECT_EQ(seen.topic, op.topic);
    EXPECT_EQ(seen.qos, op.qos);
    EXPECT_EQ(seen.protocol, op.protocol);
    EXPECT_EQ(seen.data, op.data);
  }

  // The socket is the session's connection to the broker's TLS port.
  const int fd = zubo_iot_get_mqtt_socket_fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(peer_port(fd), MQC_TLS_PORT);
}

// The wake-up packet (PUBLISH to "w" with the CRC-32 of the local key) and the
// wake-up topic, which replaces the command topic.
TEST_F(FacadeMqtt, WakeupPacketAndTopic) {
  const struct {
    uint32_t capacity;
    int rc;
    std::vector<uint8_t> bytes;
  } kCases[] = {
      {9, 0, {0x30, 0x07, 0x00, 0x01, 0x77, 0xd1, 0xa2, 0x78, 0x7e}},
      {32, 0, {0x30, 0x07, 0x00, 0x01, 0x77, 0xd1, 0xa2, 0x78, 0x7e}},
      {8, -2, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.capacity);
    std::vector<uint8_t> buf(c.capacity, 0xee);
    uint32_t size = c.capacity;
    EXPECT_EQ(zubo_iot_get_wakeup_data(buf.data(), &size), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + size), c.bytes);
    }
  }
  uint32_t size = 9;
  EXPECT_EQ(zubo_iot_get_wakeup_data(nullptr, &size), -2);

  go_online();
  const std::string wake = std::string("d/w/") + kDevId;
  EXPECT_EQ(broker_log().find(wake), std::string::npos);
  ASSERT_EQ(zubo_iot_book_wakeup_topic(), 0);
  ASSERT_TRUE(wait_for([&] { return broker_log().find(wake + " (QoS") != std::string::npos; }));
  EXPECT_NE(broker_log().find("Received UNSUBSCRIBE from " + std::string(kDevId)), std::string::npos);
}

}  // namespace
