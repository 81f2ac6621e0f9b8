// The MQTT session against a real mosquitto on the loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/mqtt_client/mqtt_peers.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_adapter/uni_thread.h"

namespace mqtt_test {
namespace {

using zubo_test::wait_for;

struct MosquittoSession : ::testing::Test {
  Mosquitto broker;
  MqttClient* cli = nullptr;
  void SetUp() override { start_services(); }
  void TearDown() override { release_mqtt_hand(cli); }
  void go_online() {
    cli = start_session(broker.port, "Secret-1");
    ASSERT_TRUE(wait_for([&] { return mqtt_get_alive(cli) == 1; }));
  }
};

TEST_F(MosquittoSession, ConnectsSubscribesAndReceivesAn31Publish) {
  go_online();
  EXPECT_EQ(g_rec.connected, 1);
  ASSERT_EQ(broker.pub("dev/in", "open door 1"), 0);
  ASSERT_TRUE(wait_for([] { return g_rec.snapshot().size() == 1; }));
  EXPECT_EQ(g_rec.snapshot()[0], "open door 1");
}

TEST_F(MosquittoSession, WrongPasswordIsRefusedAndBacksOffBetweenAttempts) {
  cli = start_session(broker.port, "wrong");
  ASSERT_TRUE(refusals_counted_to(3));
  // The count rises on the session thread just after the refusal callback.
  EXPECT_TRUE(wait_for([&] { return cli->fail_cnt >= 3u; }));
  EXPECT_EQ(mqtt_get_alive(cli), 0);
  // A corrected password is used by the next CONNECT and resets the count.
  ASSERT_EQ(mqtt_set_user_passwd(cli, nullptr, "Secret-1"), 0);
  ASSERT_TRUE(wait_for([&] { return mqtt_get_alive(cli) == 1; }));
  EXPECT_EQ(cli->deny_cnt, 0);
}

TEST_F(MosquittoSession, HundredQos1PublishesBackToBackAreAllAcknowledged) {
  go_online();
  // A publication finding the eight slots busy waits for a PUBACK to free one.
  for (int i = 0; i < 100; ++i) {
    const std::string msg = "m" + std::to_string(i);
    ASSERT_EQ(mqtt_publish_async(cli, "dev/in", 1, reinterpret_cast<const uint8_t*>(msg.data()),
                                 static_cast<int>(msg.size()), 5, &on_ack, nullptr),
              0);
  }
  ASSERT_TRUE(wait_for([] { return g_rec.ack_count(0) == 100; }));
  EXPECT_EQ(g_rec.ack_count(MQTT_PUBACK_TIMEOUT), 0u);
  // The session also receives its own publications, in order.
  ASSERT_TRUE(wait_for([] { return g_rec.snapshot().size() == 100; }));
  EXPECT_EQ(g_rec.snapshot()[99], "m99");
}

// A publication waiting for its acknowledgement while the system clock's 32-bit
// count wraps is not timed out early: the PUBACK that comes within its time
// confirms it.
TEST_F(MosquittoSession, AcknowledgementWaitCarriesAcrossTheClockWrap) {
  // The clock's jump to the wrap makes the keep-alive due: its answer may take as
  // long as the broker is held.
  g_mqtt_timing.resp_timeout_ms = 5000;
  go_online();
  ASSERT_EQ(kill(broker.proc->pid, SIGSTOP), 0);
  uni_system_set_clock_offset_ms(((1ull << 32) - 300 - uni_system_get_ms()) & 0xFFFFFFFFull);
  const std::string msg = "across the wrap";
  ASSERT_EQ(mqtt_publish_async(cli, "dev/in", 1, reinterpret_cast<const uint8_t*>(msg.data()),
                               static_cast<int>(msg.size()), 10, &on_ack, nullptr),
            0);
  // The slots are checked every 50 ms, on both sides of the wrap.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(kill(broker.proc->pid, SIGCONT), 0);
  EXPECT_TRUE(wait_for([] { return g_rec.ack_count(0) == 1; }));
  uni_system_set_clock_offset_ms(0);
  EXPECT_EQ(g_rec.ack_count(MQTT_PUBACK_TIMEOUT), 0u);
}

TEST_F(MosquittoSession, TenKilobytePayloadRoundTrips) {
  go_online();
  std::string big(10240, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(mqtt_publish_async(cli, "dev/in", 0, reinterpret_cast<const uint8_t*>(big.data()),
                               static_cast<int>(big.size()), 0, nullptr, nullptr),
            0);
  ASSERT_TRUE(wait_for([] { return g_rec.snapshot().size() == 1; }));
  EXPECT_EQ(g_rec.snapshot()[0], big);
  // Past the packet limit nothing is sent.
  const std::string huge(16384, 'h');
  EXPECT_EQ(mqtt_publish_async(cli, "dev/in", 0, reinterpret_cast<const uint8_t*>(huge.data()),
                               static_cast<int>(huge.size()), 0, nullptr, nullptr),
            -2);
}

TEST_F(MosquittoSession, RetainedMessageArrivesBehindSuback) {
  ASSERT_EQ(broker.pub("dev/in", "retained state", true), 0);
  go_online();
  ASSERT_TRUE(wait_for([] { return g_rec.snapshot().size() == 1; }));
  EXPECT_EQ(g_rec.snapshot()[0], "retained state");
}

TEST_F(MosquittoSession, ReconnectsAfterTheBrokerRestarts) {
  go_online();
  restart_and_reconnect(broker, cli);
}

TEST_F(MosquittoSession, KeepAlivePingsAndEachPingrespQuartersTheFailureCount) {
  cli = start_session(broker.port, "Secret-1", 1);
  ASSERT_TRUE(wait_for([&] { return mqtt_get_alive(cli) == 1; }));
  cli->fail_cnt = 64;
  // Pings every second; each answer divides the count by 4.
  ASSERT_TRUE(wait_for([&] { return cli->fail_cnt == 4; }, 5000));
  EXPECT_EQ(mqtt_get_alive(cli), 1);
  EXPECT_EQ(g_rec.disconnected, 0);
}

int resolve_only_good(const char* name, uint32_t* addr, void*) {
  if (std::string(name).rfind("bad", 0) == 0) return UNW_DNS_FAILED;
  *addr = 0x7F000001;
  return 0;
}

TEST_F(MosquittoSession, UnresolvedHostsAreSkippedInTurn) {
  unw_register_gethostbyname(&resolve_only_good);
  const char* hosts[] = {"bad-1.example", "bad-2.example", "good.example"};
  const MqttClientInfo info{"dev/in", "door-1", "dev", "Secret-1"};
  ASSERT_EQ(create_mqtt_hand(hosts, 3, broker.port, 0, &info, 0, &on_data, &cli), 0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(mqtt_client_start(cli, "mq_test"), 0);
  ASSERT_TRUE(wait_for([&] { return mqtt_get_alive(cli) == 1; }));
  EXPECT_GE(zubo_test::ms_since(start), 2 * g_mqtt_timing.retry_pause_ms);
  EXPECT_EQ(cli->host_idx, 2);
}

TEST_F(MosquittoSession, QuitEndsTheThreadAndFreesTheSession) {
  go_online();
  // Quit comes back once the thread has ended and freed everything (checked by
  // the sanitizer build); a quit is not reported as a lost connection.
  EXPECT_EQ(mqtt_client_quit(cli), 0);
  cli = nullptr;
  EXPECT_EQ(g_rec.disconnected, 0);
}

TEST_F(MosquittoSession, MqttcliPublishesQos1AndPrintsWhatItReceives) {
  std::string out;
  ASSERT_EQ(run_captured({std::string(ZUBO_BINARY_DIR) + "/bin/mqttcli", "--host", "127.0.0.1",
                          "--port", std::to_string(broker.port), "--id", "cli", "--user", "dev",
                          "--pass", "Secret-1", "--sub", "dev/in", "--pub", "dev/in", "hello",
                          "--qos", "1", "--count", "3", "--wait", "0"},
                         &out),
            0);
  for (const char* line : {"publish 0 qos 1 ret 0\n", "publish 2 qos 1 ret 0\n",
                           "ack 0 result 0\n", "ack 2 result 0\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  const std::string received =
      "dev/in\t5\t2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\n";
  size_t count = 0;
  for (size_t at = out.find(received); at != std::string::npos; at = out.find(received, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u) << out;
}

}  // namespace
}  // namespace mqtt_test
