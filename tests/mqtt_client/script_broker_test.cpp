// The MQTT session against the scripted broker: what mosquitto cannot be made to do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/mqtt_client/mqtt_peers.h"
#include "tests/support/wait.h"

namespace mqtt_test {
namespace {

using zubo_test::wait_for;

struct ScriptedSession : ::testing::Test {
  MqttClient* cli = nullptr;
  void SetUp() override { start_services(); }
  void TearDown() override { release_mqtt_hand(cli); }
};

ScriptBroker* g_broker = nullptr;
bool g_puback_seen_in_callback = false;

TEST_F(ScriptedSession, InboundQos1IsAcknowledgedBeforeTheCallback) {
  ScriptBroker broker("qos1");
  g_broker = &broker;
  g_rec.on_message = [](const std::string&) {
    g_puback_seen_in_callback = g_broker->logged("puback 258", 2000);
  };
  cli = start_session(broker.port, "pw");
  ASSERT_TRUE(wait_for([] { return g_rec.snapshot().size() == 1; }));
  EXPECT_EQ(g_rec.snapshot()[0], "qos1-message");
  EXPECT_TRUE(g_puback_seen_in_callback);
}

TEST_F(ScriptedSession, Qos2PublishIsDropped) {
  ScriptBroker broker("qos2");
  cli = start_session(broker.port, "pw");
  ASSERT_TRUE(wait_for([] { return g_rec.snapshot().size() == 1; }));
  EXPECT_EQ(g_rec.snapshot()[0], "after-qos2");
}

TEST_F(ScriptedSession, SplitLengthFieldAndTopicFilter) {
  ScriptBroker broker("split");
  cli = start_session(broker.port, "pw");
  ASSERT_TRUE(wait_for([] { return g_rec.snapshot().size() == 2; }));
  const auto got = g_rec.snapshot();
  EXPECT_EQ(got[0], std::string(300, 's'));
  EXPECT_EQ(got[1], "last");  // neither the upper-case topic nor "other/topic" is delivered
  EXPECT_EQ(mqtt_get_alive(cli), 1);
}

TEST_F(ScriptedSession, OnlyTheExactTopicIsDelivered) {
  ScriptBroker broker("topics");
  cli = start_session(broker.port, "pw");
  ASSERT_TRUE(wait_for([] { return !g_rec.snapshot().empty(); }));
  // Prefixes, other letter case and longer topics all come before it and are dropped.
  EXPECT_EQ(g_rec.snapshot(), std::vector<std::string>{"exact"});
}

TEST_F(ScriptedSession, UnexpectedPacketsAreSkippedWithoutLosingThePlaceInTheStream) {
  ScriptBroker broker("unexpected");
  cli = start_session(broker.port, "pw");
  ASSERT_TRUE(wait_for([] { return g_rec.snapshot().size() >= 3; }));
  const std::string inner("\x30\x10\x00\x06" "dev/in" "smuggled", 18);
  EXPECT_EQ(g_rec.snapshot(), (std::vector<std::string>{"after-acks", "<" + inner + ">", "last"}));
  EXPECT_EQ(mqtt_get_alive(cli), 1);
}

TEST_F(ScriptedSession, OversizedPacketsAreSkippedAndTheConnectionStays) {
  ScriptBroker broker("oversize");
  cli = start_session(broker.port, "pw");
  // 10000 bytes fit a buffer of their own; 17000 bytes and 1 MiB are read and dropped.
  ASSERT_TRUE(wait_for([] { return g_rec.snapshot().size() >= 3; }, 20000));
  EXPECT_EQ(g_rec.snapshot(), (std::vector<std::string>{std::string(10000, 'b'), "after-17k", "after-1m"}));
  EXPECT_EQ(mqtt_get_alive(cli), 1);
  EXPECT_EQ(g_rec.connected, 1);
  EXPECT_EQ(g_rec.disconnected, 0);
  EXPECT_EQ(broker.log().find("closed"), std::string::npos);
}

// A PUBLISH header behind SUBACK, then one byte of its rest every 0.25 s: a packet
// has the response time-out from its first byte however it trickles in, and one
// declaring more than the session reads at all closes the connection at once.
// Either way the session reconnects and takes the command sent next.
struct TrickleRow {
  const char* name;
  uint32_t declared;  // remaining length in the header
  bool at_once;
};

class TricklingPacket : public ScriptedSession, public ::testing::WithParamInterface<TrickleRow> {};

TEST_P(TricklingPacket, EndsTheConnectionAndTheNextCommandArrives) {
  const TrickleRow& row = GetParam();
  constexpr uint32_t kTimeoutMs = 2000;
  g_mqtt_timing.resp_timeout_ms = kTimeoutMs;
  ScriptBroker broker("drip:" + std::to_string(row.declared));
  cli = start_session(broker.port, "pw");
  ASSERT_TRUE(wait_for([] { return g_rec.connected == 1; }));
  const auto online = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([] { return g_rec.disconnected == 1; }));
  const double ms = zubo_test::ms_since(online);
  if (row.at_once) {
    EXPECT_LT(ms, kTimeoutMs / 2);
  } else {
    EXPECT_GE(ms, kTimeoutMs - 100);
    EXPECT_LT(ms, kTimeoutMs + 1500);  // the broker drips for 6 s
  }
  ASSERT_TRUE(wait_for([] { return g_rec.snapshot().size() == 1; }));
  EXPECT_EQ(g_rec.snapshot()[0], "command");
  EXPECT_EQ(g_rec.connected, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Declared, TricklingPacket,
    ::testing::Values(TrickleRow{"largest_mqtt_length", 268435455, true},
                      TrickleRow{"one_byte_over_the_limit", MQTT_DECLARED_MAX - 3, true},  // 1 + 3 length bytes
                      TrickleRow{"skipped", 20000, false},
                      TrickleRow{"own_buffer", 10000, false},
                      TrickleRow{"receive_buffer", 300, false}),
    [](const ::testing::TestParamInfo<TrickleRow>& i) { return std::string(i.param.name); });

TEST_F(ScriptedSession, PublishBehindSubackIsProcessed) {
  ScriptBroker broker("behind");
  cli = start_session(broker.port, "pw");
  ASSERT_TRUE(wait_for([] { return g_rec.snapshot().size() == 1; }));
  EXPECT_EQ(g_rec.snapshot()[0], "behind-suback");
}

TEST_F(ScriptedSession, UnansweredPingClosesAfterTheResponseTimer) {
  ScriptBroker broker("silent");
  cli = start_session(broker.port, "pw", 1);
  ASSERT_TRUE(wait_for([&] { return mqtt_get_alive(cli) == 1; }));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(broker.logged("closed"));
  const double ms = zubo_test::ms_since(start);
  EXPECT_NE(broker.log().find("packet c0\n"), std::string::npos);  // the PINGREQ
  EXPECT_GE(ms, 1000 + 300);  // keep-alive, then the response time-out
  // The session thread reports the loss once its receive has failed.
  EXPECT_TRUE(wait_for([] { return g_rec.disconnected == 1; }));
}

TEST_F(ScriptedSession, MissingConnackClosesAfterTheResponseTimer) {
  ScriptBroker broker("silent_connect");
  cli = start_session(broker.port, "pw");
  ASSERT_TRUE(broker.logged("closed"));
  EXPECT_EQ(g_rec.connected, 0);
}

TEST_F(ScriptedSession, RefusedSubscriptionFailsTheConnection) {
  ScriptBroker broker("suback_fail");
  cli = start_session(broker.port, "pw");
  ASSERT_TRUE(broker.logged("closed"));
  EXPECT_EQ(g_rec.connected, 0);
  EXPECT_EQ(mqtt_get_alive(cli), 0);
}

TEST_F(ScriptedSession, UnacknowledgedQos1TimesOutAndThirdTimeOutCloses) {
  ScriptBroker broker("silent");
  cli = start_session(broker.port, "pw");
  ASSERT_TRUE(wait_for([&] { return mqtt_get_alive(cli) == 1; }));
  const uint8_t p[] = {'q'};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(mqtt_publish_async(cli, "dev/out", 1, p, 1, 1, &on_ack, nullptr), 0);
  }
  ASSERT_TRUE(wait_for([] { return g_rec.ack_count(MQTT_PUBACK_TIMEOUT) == 3; }));
  ASSERT_TRUE(broker.logged("closed"));
  EXPECT_TRUE(wait_for([] { return g_rec.disconnected == 1; }));
}

TEST_F(ScriptedSession, NinthPendingQos1IsSentAndFailsWhenNoSlotFrees) {
  ScriptBroker broker("silent");
  cli = start_session(broker.port, "pw");
  ASSERT_TRUE(wait_for([&] { return mqtt_get_alive(cli) == 1; }));
  const uint8_t p[] = {'q'};
  for (int i = 0; i < MQTT_QOS1_SLOTS; ++i) {
    ASSERT_EQ(mqtt_publish_async(cli, "dev/out", 1, p, 1, 30, &on_ack, nullptr), 0);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mqtt_publish_async(cli, "dev/out", 1, p, 1, 30, &on_ack, nullptr), -1);
  EXPECT_GE(zubo_test::ms_since(start), 490);  // it waited for a slot to free
  // Without a callback no slot is needed.
  EXPECT_EQ(mqtt_publish_async(cli, "dev/out", 1, p, 1, 30, nullptr, nullptr), 0);
  // All ten went out.
  ASSERT_TRUE(wait_for([&] { return broker.count("packet 32") == 10; }));
  mqtt_close(cli);
  ASSERT_TRUE(broker.logged("closed"));
  // The reconnect drops every pending slot; the ninth has none.
  ASSERT_TRUE(wait_for([] { return g_rec.ack_count(MQTT_PUBACK_TIMEOUT) == 8; }));
  EXPECT_EQ(g_rec.ack_count(MQTT_PUBACK_TIMEOUT) + g_rec.ack_count(0), 8u);
}

TEST_F(ScriptedSession, RefusedConnackCountsUp) {
  ScriptBroker broker("refuse");
  cli = start_session(broker.port, "pw");
  EXPECT_TRUE(refusals_counted_to(2));
}

}  // namespace
}  // namespace mqtt_test
