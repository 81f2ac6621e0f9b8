// The MQTT session and mqttcli over TLS to mosquitto's TLS listeners, with the
// test CA given through the stand-in for the device core's CA list.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/mqtt_client/mqtt_peers.h"
#include "tests/ssl/ssl_fixture.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "tests/tlswrap/ca_store_double.h"

namespace mqtt_test {
namespace {

using zubo_test::ca_store_calls;
using zubo_test::wait_for;

// Listener 0 presents a "localhost" certificate of the test CA, listener 1 one
// of a CA the client does not know.
struct MosquittoTls : ::testing::Test {
  // Members are built in declaration order: the PKI writes its files into scratch, and the broker
  // takes those files for its two TLS listeners.
  ssltest::TempDir scratch;
  ssltest::TestPki pki{scratch};
  // Each listener gets a CA file, a certificate and a key; only listener 0's certificate was
  // issued by the test CA.
  Mosquitto broker{{{pki.ca_crt, pki.rsa_crt, pki.rsa_key}, {pki.ca_crt, pki.other_crt, pki.other_key}}};
  MqttClient* cli = nullptr;
  void SetUp() override {
    // Everything after this depends on the PKI files having been made.
    ASSERT_TRUE(pki.ok);
    start_services();
    // Points the CA store double at the test CA, so the added and replaced hosts checked below
    // count this test's requests alone.
    zubo_test::ca_store_reset(pki.ca_crt);
  }
  void TearDown() override { release_mqtt_hand(cli); }
  void go_online() {
    // Connects by the name localhost, which listener 0's certificate carries.
    cli = start_session(broker.tls_ports[0], "Secret-1", 0, 1, "localhost");
    ASSERT_TRUE(wait_for([&] { return mqtt_get_alive(cli) == 1; }));
  }
  std::string mqttcli(const std::vector<std::string>& extra, int* status) {
    // Each run logs in as dev, subscribes to dev/in and publishes hello there at QoS 1, with
    // --wait 0; extra supplies host, port and TLS options.
    std::vector<std::string> argv = {std::string(ZUBO_BINARY_DIR) + "/bin/mqttcli",
                                     "--id", "cli", "--user", "dev", "--pass", "Secret-1",
                                     "--sub", "dev/in", "--pub", "dev/in", "hello",
                                     "--qos", "1", "--wait", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string out;
    *status = run_captured(argv, &out);
    return out;
  }
};

TEST_F(MosquittoTls, SubscribesAndRoundTripsQos1OverTls) {
  go_online();
  ASSERT_NE(cli->tls, nullptr);
  // A cipher suite is only set once a handshake has agreed on one.
  EXPECT_NE(mbedtls_ssl_get_ciphersuite(&cli->tls->ssl), nullptr);
  // One successful connection asked the CA store once to add the CA for localhost, and never to
  // replace it.
  EXPECT_EQ(ca_store_calls().added, std::vector<std::string>{"localhost"});
  EXPECT_TRUE(ca_store_calls().replaced.empty());

  ASSERT_EQ(broker.pub("dev/in", "from the plain listener"), 0);
  ASSERT_TRUE(wait_for([] { return g_rec.snapshot().size() == 1; }));
  EXPECT_EQ(g_rec.snapshot()[0], "from the plain listener");

  // Small messages and one far above the receive buffer.
  std::string big(12000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::vector<std::string> sent = {"q1-a", "q1-b", big, "q1-c"};
  for (const std::string& msg : sent) {
    ASSERT_EQ(mqtt_publish_async(cli, "dev/in", 1, reinterpret_cast<const uint8_t*>(msg.data()),
                                 static_cast<int>(msg.size()), 5, &on_ack, nullptr),
              0);
  }
  ASSERT_TRUE(wait_for([&] { return g_rec.ack_count(0) == sent.size(); }));
  // The session is subscribed to dev/in, so it receives its own four publications after the first
  // message.
  ASSERT_TRUE(wait_for([&] { return g_rec.snapshot().size() == sent.size() + 1; }));
  const std::vector<std::string> got = g_rec.snapshot();
  // Drops the first message and compares the rest in order, including the 12000-byte one.
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), sent);
  EXPECT_EQ(g_rec.ack_count(MQTT_PUBACK_TIMEOUT), 0u);
}

TEST_F(MosquittoTls, ReconnectsWithANewHandshakeAfterTheBrokerRestarts) {
  go_online();
  restart_and_reconnect(broker, cli);
  // A second add for localhost shows that the reconnect made a new handshake, which fetched the CA
  // again.
  EXPECT_EQ(ca_store_calls().added, (std::vector<std::string>{"localhost", "localhost"}));
}

struct RefusalCase {
  const char* name;
  int listener;
  const char* host;  // the name the session connects to and checks
};

// UnknownCa reaches listener 1, whose certificate the test CA didn't issue; WrongHostName reaches
// listener 0 by an address its certificate doesn't name.
const RefusalCase kRefusals[] = {
    {"UnknownCa", 1, "localhost"},
    {"WrongHostName", 0, "127.0.0.1"},  // the certificate names "localhost" only
};

// gtest prints a parameter through PrintTo, so failures show the case name instead of raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

struct MosquittoTlsRefusal : MosquittoTls, ::testing::WithParamInterface<RefusalCase> {};

TEST_P(MosquittoTlsRefusal, IsRefusedAndBacksOffAskingForTheHostsCaEachTime) {
  const RefusalCase& c = GetParam();
  cli = start_session(broker.tls_ports[c.listener], "Secret-1", 0, 1, c.host);
  // Three failures show that the session kept retrying after each refusal.
  ASSERT_TRUE(wait_for([&] { return cli->fail_cnt >= 3u; }));
  EXPECT_EQ(mqtt_get_alive(cli), 0);
  EXPECT_EQ(g_rec.connected, 0);
  const zubo_test::CaStoreCalls calls = ca_store_calls();
  // After a refused handshake the session asks the CA store to replace the CA for its host. At
  // least two such requests are expected, each for the host it connects to.
  EXPECT_GE(calls.replaced.size(), 2u);
  for (const std::string& host : calls.replaced) EXPECT_EQ(host, c.host);
}

INSTANTIATE_TEST_SUITE_P(Refusals, MosquittoTlsRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MosquittoTls, MqttcliRoundTripsOverTlsWithTheGivenCa) {
  int status = -1;
  const std::string out = mqttcli({"--host", "localhost", "--port",
                                   std::to_string(broker.tls_ports[0]), "--tls", "--ca", pki.ca_crt},
                                  &status);
  // Status 0 means the connection, the QoS 1 publish and the acknowledgement all succeeded.
  EXPECT_EQ(status, 0) << out;
  for (const char* line : {"publish 0 qos 1 ret 0\n", "ack 0 result 0\n",
                           "dev/in\t5\t2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
}

struct ToolRefusalCase {
  const char* name;
  int listener;
  const char* host;
  bool give_ca;
};

// NoCaGiven shows that mqttcli refuses TLS without --ca, even to the listener whose certificate
// the test CA issued.
const ToolRefusalCase kToolRefusals[] = {
    {"NoCaGiven", 0, "localhost", false},
    {"UnknownCa", 1, "localhost", true},
    {"WrongHostName", 0, "127.0.0.1", true},
};

void PrintTo(const ToolRefusalCase& c, std::ostream* os) { *os << c.name; }

struct MqttcliTlsRefusal : MosquittoTls, ::testing::WithParamInterface<ToolRefusalCase> {};

TEST_P(MqttcliTlsRefusal, GivesUpWithoutPublishing) {
  const ToolRefusalCase& c = GetParam();
  std::vector<std::string> args = {"--host", c.host, "--port",
                                   std::to_string(broker.tls_ports[c.listener]), "--tls"};
  if (c.give_ca) args.insert(args.end(), {"--ca", pki.ca_crt});
  int status = -1;
  const std::string out = mqttcli(args, &status);
  // A refused connection ends with status 1.
  EXPECT_EQ(status, 1);
  // Neither a publish line nor a received message may appear, so the refusal came before any MQTT
  // traffic.
  EXPECT_EQ(out.find("publish"), std::string::npos) << out;
  EXPECT_EQ(out.find("dev/in\t"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Refusals, MqttcliTlsRefusal, ::testing::ValuesIn(kToolRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MosquittoTls, MqttcliRefusesAnUnreadableCaFile) {
  int status = -1;
  mqttcli({"--host", "localhost", "--port", std::to_string(broker.tls_ports[0]), "--tls", "--ca",
           broker.dir + "/missing.pem"},
          &status);
  // An unreadable CA file gives status 2, which tells it apart from the status 1 of a refused
  // handshake.
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace mqtt_test
