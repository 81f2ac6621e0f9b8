// The session's TLS path goes through the installed TLS table; a pass-through
// table (no encryption) against mosquitto shows what the session hands it.
#include <gtest/gtest.h>

#include <string>

#include "tests/mqtt_client/mqtt_peers.h"
#include "tests/support/wait.h"

namespace mqtt_test {
namespace {

using zubo_test::wait_for;

// Stands in for a TLS handle: it keeps the session's I/O context and its send and receive
// functions, so bytes reach the socket unchanged.
struct PassThrough {
  void* io_ctx;
  TlsIoSendFn send;
  TlsIoRecvFn recv;
};

// Records the arguments the session passes to connect and counts calls; the counters are atomic
// because the session thread updates them while the test polls.
struct TlsCalls {
  std::string host;
  int check_host = -1;
  int timeout_s = -1;
  std::atomic<int> connects{0};
  std::atomic<int> writes{0};
  std::atomic<int> disconnects{0};
} g_tls;

const MqttTlsOps kPassThrough = {
    [](TlsHandle** out, const char* host, int, int check_host, void* io_ctx, TlsIoSendFn send,
       TlsIoRecvFn recv, int, int timeout_s) {
      g_tls.host = host;
      g_tls.check_host = check_host;
      g_tls.timeout_s = timeout_s;
      ++g_tls.connects;
      *out = reinterpret_cast<TlsHandle*>(new PassThrough{io_ctx, send, recv});
      return 0;
    },
    [](TlsHandle* tls, const uint8_t* data, uint32_t len) {
      ++g_tls.writes;
      auto* p = reinterpret_cast<PassThrough*>(tls);
      // Forwards the buffer untouched, narrowing the length to int for the send function.
      return p->send(p->io_ctx, data, static_cast<int>(len));
    },
    [](TlsHandle* tls, uint8_t* buf, uint32_t size) {
      auto* p = reinterpret_cast<PassThrough*>(tls);
      return p->recv(p->io_ctx, buf, static_cast<int>(size));
    },
    [](TlsHandle* tls) {
      ++g_tls.disconnects;
      // Frees the handle made by connect; the count lets the test see the close.
      delete reinterpret_cast<PassThrough*>(tls);
      return 0;
    },
};

struct TlsSession : ::testing::Test {
  // The broker starts when the fixture is constructed, before SetUp.
  Mosquitto broker;
  MqttClient* cli = nullptr;
  void SetUp() override { start_services(); }
  void TearDown() override {
    release_mqtt_hand(cli);
    // Clears the table so later tests run without it.
    mqtt_set_tls_ops(nullptr);
  }
};

TEST_F(TlsSession, ConnectionRunsThroughTheTlsTable) {
  mqtt_set_tls_ops(&kPassThrough);
  cli = start_session(broker.port, "Secret-1", 0, 1);
  ASSERT_TRUE(wait_for([&] { return mqtt_get_alive(cli) == 1; }));
  EXPECT_EQ(g_tls.host, "127.0.0.1");
  EXPECT_EQ(g_tls.check_host, 1);
  // The session asks for host checking and a 10 s handshake time-out.
  EXPECT_EQ(g_tls.timeout_s, 10);
  EXPECT_GE(g_tls.writes, 2);  // CONNECT and SUBSCRIBE
  ASSERT_EQ(broker.pub("dev/in", "over tls"), 0);
  ASSERT_TRUE(wait_for([] { return g_rec.snapshot().size() == 1; }));
  broker.stop();
  // Stopping the broker ends the connection, and the session closes the TLS handle exactly once.
  ASSERT_TRUE(wait_for([] { return g_tls.disconnects == 1; }));
}

TEST_F(TlsSession, WithoutATlsTableTheConnectStepFails) {
  cli = start_session(broker.port, "Secret-1", 0, 1);
  // A fail_cnt of 2 or more shows that the session retried after the TLS step failed.
  ASSERT_TRUE(wait_for([&] { return cli->fail_cnt >= 2; }));
  EXPECT_EQ(g_rec.connected, 0);
  EXPECT_EQ(g_tls.connects, 0);
}

}  // namespace
}  // namespace mqtt_test
