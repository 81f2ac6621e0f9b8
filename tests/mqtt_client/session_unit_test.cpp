// Session calls that need no broker: argument checks, defaults and the back-off.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/mqtt_client/mqtt_peers.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_thread.h"

namespace mqtt_test {
namespace {

// One back-off case: failure count, random input and the pause expected from mqtt_backoff_ms.
struct BackoffCase {
  uint32_t fail_cnt;
  uint32_t random;
  uint32_t pause_ms;
};

TEST(MqttBackoff, GrowsWithFailuresAndIsCapped) {
  // The expectations fit 1000 ms plus random modulo a window of 5000 + 1000 × fail_cnt, capped at
  // 300000. One failure gives a window of 6000, so 5999 → 6999 and 6000 → 1000. At 400 failures,
  // 398999 gives 399999, which is cut to 300000. The last case checks that the largest counts
  // still give the cap.
  const BackoffCase cases[] = {
      {1, 0, 1000},          {1, 5999, 6999},       {1, 6000, 1000},
      {10, 14999, 15999},    {10, 15000, 1000},     {10, 0xFFFFFFFF, 1000 + 0xFFFFFFFFu % 15000},
      {400, 299000, 300000}, {400, 398999, 300000}, {0xFFFFFFFF, 0xFFFFFFFF, 300000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_cnt);
    EXPECT_EQ(mqtt_backoff_ms(c.fail_cnt, c.random), c.pause_ms);
  }
}

struct SessionArgs : ::testing::Test {
  void SetUp() override { start_services(); }
};

// Each missing required input is refused with -2: no info, no topic, no id, no user, zero hosts,
// no host array, no data callback, or no out pointer. cli is never set.
TEST_F(SessionArgs, CreateRefusesMissingInput) {
  const char* hosts[] = {"127.0.0.1"};
  const MqttClientInfo good{"t", "id", "user", nullptr};
  const MqttClientInfo no_topic{nullptr, "id", "user", "p"};
  const MqttClientInfo no_id{"t", nullptr, "user", "p"};
  const MqttClientInfo no_user{"t", "id", nullptr, "p"};
  MqttClient* cli = nullptr;
  EXPECT_EQ(create_mqtt_hand(hosts, 1, 1883, 0, nullptr, 0, &on_data, &cli), -2);
  EXPECT_EQ(create_mqtt_hand(hosts, 1, 1883, 0, &no_topic, 0, &on_data, &cli), -2);
  EXPECT_EQ(create_mqtt_hand(hosts, 1, 1883, 0, &no_id, 0, &on_data, &cli), -2);
  EXPECT_EQ(create_mqtt_hand(hosts, 1, 1883, 0, &no_user, 0, &on_data, &cli), -2);
  EXPECT_EQ(create_mqtt_hand(hosts, 0, 1883, 0, &good, 0, &on_data, &cli), -2);
  EXPECT_EQ(create_mqtt_hand(nullptr, 1, 1883, 0, &good, 0, &on_data, &cli), -2);
  EXPECT_EQ(create_mqtt_hand(hosts, 1, 1883, 0, &good, 0, nullptr, &cli), -2);
  EXPECT_EQ(create_mqtt_hand(hosts, 1, 1883, 0, &good, 0, &on_data, nullptr), -2);
  EXPECT_EQ(cli, nullptr);
  // With a null session, the calls that return status give -2, while the getters give 0 for alive
  // and -1 for the socket.
  EXPECT_EQ(mqtt_register_cb(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(mqtt_set_user_passwd(nullptr, "u", "p"), -2);
  EXPECT_EQ(mqtt_get_alive(nullptr), 0);
  EXPECT_EQ(mqtt_get_socket_fd(nullptr), -1);
  EXPECT_EQ(mqtt_client_quit(nullptr), -2);
}

TEST_F(SessionArgs, DefaultsAndPublishChecksBeforeAnyConnection) {
  const char* hosts[] = {"127.0.0.1"};
  const MqttClientInfo info{"dev/in", "door-1", "dev", "Secret-1"};
  MqttClient* cli = nullptr;
  ASSERT_EQ(create_mqtt_hand(hosts, 1, 1883, 0, &info, 0, &on_data, &cli), 0);
  // A keepalive of 0 is replaced by 60, and a new session starts by resolving its host.
  EXPECT_EQ(cli->codec.alive, 60);
  EXPECT_EQ(cli->state, MQTT_RESOLVE_HOST);
  EXPECT_STREQ(cli->codec.password, "Secret-1");
  const uint8_t p[] = {1};
  // Argument errors (QoS 2, zero length, null payload) give -2 before any send is tried.
  EXPECT_EQ(mqtt_publish_async(cli, "t", 2, p, 1, 0, nullptr, nullptr), -2);
  EXPECT_EQ(mqtt_publish_async(cli, "t", 0, p, 0, 0, nullptr, nullptr), -2);
  EXPECT_EQ(mqtt_publish_async(cli, "t", 0, nullptr, 1, 0, nullptr, nullptr), -2);
  // Offline: the send is refused and a QoS-1 slot is given back.
  EXPECT_EQ(mqtt_publish_async(cli, "t", 0, p, 1, 0, nullptr, nullptr), -1);
  // With a callback, an offline QoS-1 send gives -4, unlike the -1 of the QoS-0 send above.
  EXPECT_EQ(mqtt_publish_async(cli, "t", 1, p, 1, 0, &on_ack, nullptr), -4);
  EXPECT_EQ(cli->busy_mask, 0);
  EXPECT_EQ(mqtt_add_topic_without_subcribe(cli, "dev/extra"), 0);
  // Only one extra topic is kept: the second call gives -1 and the first topic stays.
  EXPECT_EQ(mqtt_add_topic_without_subcribe(cli, "dev/other"), -1);
  EXPECT_STREQ(cli->extra_topic, "dev/extra");
  release_mqtt_hand(cli);
}

// A publication finding the eight slots busy waits half a second for one, also
// where the system clock's 32-bit count wraps meanwhile; a slot that frees only
// long after is not waited for.
TEST_F(SessionArgs, SlotWaitEndsAfterHalfASecondAnywhereOnTheClock) {
  const char* hosts[] = {"127.0.0.1"};
  const MqttClientInfo info{"dev/in", "door-1", "dev", "Secret-1"};
  const struct {
    const char* name;
    uint64_t before_wrap_ms;  // 0: the clock as it runs
  } cases[] = {{"mid-count", 0}, {"200 ms before the wrap", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MqttClient* cli = nullptr;
    ASSERT_EQ(create_mqtt_hand(hosts, 1, 1883, 0, &info, 0, &on_data, &cli), 0);
    {
      MutexGuard lock(cli->qos1_mutex);
      // 0xFF marks all eight slots busy.
      cli->busy_mask = 0xFF;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread late_ack([&] {
      std::unique_lock lock(m);
      // Frees slot 0 only if 5 s pass without done being set, which is far beyond the half-second
      // wait, so the publication finds no slot and ends by time-out.
      if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) return;
      MutexGuard slots(cli->qos1_mutex);
      cli->busy_mask = 0xFE;
    });
    if (c.before_wrap_ms != 0) {
      // Example: with the clock at 1000, the offset is 2^32 − 200 − 1000, masked to 32 bits. The
      // clock then reads 2^32 − 200 and wraps 200 ms into the 500 ms wait.
      uni_system_set_clock_offset_ms(((1ull << 32) - c.before_wrap_ms - uni_system_get_ms()) & 0xFFFFFFFFull);
    }
    // steady_clock measures real time, unaffected by the offset.
    const auto start = std::chrono::steady_clock::now();
    const uint8_t p[] = {1};
    // Offline the send fails after the wait.
    EXPECT_EQ(mqtt_publish_async(cli, "t", 1, p, 1, 0, &on_ack, nullptr), -4);
    const double waited = zubo_test::ms_since(start);
    {
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_all();
    // The thread must finish before the clock is reset and cli is released, since it can still
    // touch cli.
    late_ack.join();
    uni_system_set_clock_offset_ms(0);
    // The wait counts whole milliseconds of the system clock: it may end up to one
    // real millisecond before 500 have passed.
    EXPECT_GE(waited, 499);
    // Staying under 5 s shows that the wait ended by its own time-out, not by the late slot.
    EXPECT_LT(waited, 5000);
    release_mqtt_hand(cli);
  }
}

}  // namespace
}  // namespace mqtt_test
