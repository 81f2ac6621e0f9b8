// DTLS: our client against `openssl s_server` over UDP, and the datagram record
// layer driven through scripted datagrams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <cstring>

#include "tests/ssl/ssl_fixture.h"

using namespace ssltest;

namespace {

// pki_ is built from dir_, which is declared first and so exists by then.
class DtlsPeer : public ::testing::Test {
 protected:
  DtlsPeer() : pki_(dir_) {}
  void SetUp() override { ASSERT_TRUE(pki_.ok); }
  TempDir dir_;
  TestPki pki_;
};

struct DtlsCase {
  const char *name;
  std::vector<std::string> server_args;
  int minor;
  const char *version;
  const char *debug_shows;  // a debug line proving the path taken
};

std::string g_debug;
// Text from every passed debug line is concatenated; the test clears g_debug before connecting.
void collect_debug(void *, int, const char *, int, const char *text) { g_debug += text; }

void PrintTo(const DtlsCase &c, std::ostream *os) { *os << c.name; }

class DtlsSuites : public DtlsPeer, public ::testing::WithParamInterface<DtlsCase> {};

TEST_P(DtlsSuites, HandshakeAndEcho) {
  const DtlsCase &c = GetParam();
  // The server always gets the RSA certificate and key; each case appends its own protocol flags.
  std::vector<std::string> args = {"-cert", pki_.rsa_crt, "-key", pki_.rsa_key};
  args.insert(args.end(), c.server_args.begin(), c.server_args.end());
  OpenSslServer server(dir_, args, "from the server\n");
  ASSERT_TRUE(server.ready()) << server.output();
  ClientOptions options;
  options.ca_file = pki_.ca_crt;
  options.datagram = true;
  // The minimum is DTLS 1.0 and the maximum is the case's minor, so the reported version must
  // match the version the server chose.
  options.min_minor = MBEDTLS_SSL_MINOR_VERSION_2;
  options.max_minor = c.minor;
  TlsClient client(options);
  g_debug.clear();
  // Threshold 3 passes lines up to level 3 to collect_debug, where debug_shows is searched for.
  mbedtls_debug_set_threshold(3);
  mbedtls_ssl_conf_dbg(&client.conf(), collect_debug, nullptr);
  ASSERT_EQ(0, client.connect(server.port())) << server.output();
  EXPECT_NE(std::string::npos, g_debug.find(c.debug_shows));
  EXPECT_STREQ(c.version, mbedtls_ssl_get_version(&client.ssl()));
  EXPECT_EQ(0u, mbedtls_ssl_get_verify_result(&client.ssl()));
  // 16 is the length of "from the server\n".
  EXPECT_EQ("from the server\n", client.read_exactly(16)) << server.output();
  ASSERT_EQ(0, client.write_all("datagram from the door\n"));
  // Server output is polled up to 100 times at 10 ms, about one second, until the client's line
  // shows up.
  for (int i = 0; i < 100 && server.output().find("datagram from the door") == std::string::npos; ++i) usleep(10000);
  EXPECT_NE(std::string::npos, server.output().find("datagram from the door")) << server.output();
}

// -listen makes the server start with a HelloVerifyRequest, and -mtu 256 splits its flight into
// fragments. The DTLS 1.0 case lowers OpenSSL's security level so that older version can be
// negotiated.
const DtlsCase kDtlsCases[] = {
    {"dtls12", {"-dtls1_2"}, MBEDTLS_SSL_MINOR_VERSION_3, "DTLSv1.2", "switching to new transform spec for inbound"},
    {"dtls12_hello_verify_request", {"-dtls1_2", "-listen"}, MBEDTLS_SSL_MINOR_VERSION_3, "DTLSv1.2",
     "<= parse hello verify request"},
    {"dtls12_fragmented_flight", {"-dtls1_2", "-mtu", "256"}, MBEDTLS_SSL_MINOR_VERSION_3, "DTLSv1.2",
     "handshake message completed"},
    {"dtls10", {"-dtls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, MBEDTLS_SSL_MINOR_VERSION_2, "DTLSv1.0",
     "switching to new transform spec for inbound"},
};

INSTANTIATE_TEST_SUITE_P(Table, DtlsSuites, ::testing::ValuesIn(kDtlsCases),
                         [](const ::testing::TestParamInfo<DtlsCase> &info) { return info.param.name; });

// A UDP relay between our client and the server that loses the server's first
// ChangeCipherSpec and epoch-1 records, so the client has to resend its last flight.
class LossyRelay {
 public:
  // The client side binds loopback with port 0, so the system picks the port, which getsockname
  // reads back. The server side reuses that loopback address with the server's port and is
  // connected, so plain send and recv work.
  explicit LossyRelay(int server_port) {
    client_side_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(client_side_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    getsockname(client_side_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    server_side_ = socket(AF_INET, SOCK_DGRAM, 0);
    addr.sin_port = htons(static_cast<uint16_t>(server_port));
    ::connect(server_side_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    // The relay thread starts only after both sockets exist.
    thread_ = std::thread([this] { run(); });
  }
  // stop_ is atomic and run polls with a 20 ms timeout, so the join returns within about one poll
  // period.
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    close(client_side_);
    close(server_side_);
  }
  int port() const { return port_; }
  // Returns a copy taken under the mutex, since the relay thread keeps appending.
  std::vector<std::string> from_client() {
    std::lock_guard<std::mutex> lock(mutex_);
    return from_client_;
  }

 private:
  void run() {
    sockaddr_in client{};
    socklen_t client_len = sizeof(client);
    // dropped records that a server datagram was withheld; dropped_done_ ends the loss for the
    // rest of the run.
    bool dropped = false;
    while (!stop_) {
      pollfd fds[2] = {{client_side_, POLLIN, 0}, {server_side_, POLLIN, 0}};
      // A timeout or error just loops back to the stop check.
      if (poll(fds, 2, 20) <= 0) continue;
      char buf[65536];
      if (fds[0].revents & POLLIN) {
        // The sender of each client datagram is remembered, and server datagrams are sent back to
        // that address.
        ssize_t n = recvfrom(client_side_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&client), &client_len);
        if (n <= 0) continue;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          from_client_.emplace_back(buf, static_cast<size_t>(n));
        }
        send(server_side_, buf, static_cast<size_t>(n), 0);
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = recv(server_side_, buf, sizeof(buf), 0);
        if (n <= 0) continue;
        // A server datagram belongs to the final flight when its first byte is 20,
        // ChangeCipherSpec, or its epoch bytes 3 and 4 read 0 and 1.
        bool final_flight = buf[0] == 20 || (n > 4 && buf[3] == 0 && buf[4] == 1);
        if (final_flight && !dropped_done_) {
          dropped = true;
          continue;
        }
        // The first server datagram forwarded after a drop also ends the loss.
        if (dropped) dropped_done_ = true;
        sendto(client_side_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&client), client_len);
      }
      // Once the client has resent its flight the server's answer may pass.
      if (dropped && !dropped_done_) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t finished_records = 0;
        // Each client datagram in epoch 1 counts. A second one means the client resent its epoch-1
        // Finished, so the server's datagrams may pass from then on.
        for (const std::string &d : from_client_) finished_records += d.size() > 4 && d[3] == 0 && d[4] == 1;
        if (finished_records >= 2) dropped_done_ = true;
      }
    }
  }

  int client_side_ = -1;
  int server_side_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  bool dropped_done_ = false;
  std::mutex mutex_;
  std::vector<std::string> from_client_;
  std::thread thread_;
};

TEST_F(DtlsPeer, LostServerFlightMakesTheClientResendItsFlightInBothEpochs) {
  OpenSslServer server(dir_, {"-cert", pki_.rsa_crt, "-key", pki_.rsa_key, "-dtls1_2"});
  ASSERT_TRUE(server.ready()) << server.output();
  LossyRelay relay(server.port());
  ClientOptions options;
  options.ca_file = pki_.ca_crt;
  options.datagram = true;
  options.min_minor = MBEDTLS_SSL_MINOR_VERSION_2;
  TlsClient client(options);
  // Retransmission starts at 100 ms and is capped at 2000 ms, so the lost flight is recovered
  // quickly.
  mbedtls_ssl_conf_handshake_timeout(&client.conf(), 100, 2000);
  ASSERT_EQ(0, client.connect(relay.port())) << server.output();
  server.input("after loss\n");
  EXPECT_EQ("after loss\n", client.read_exactly(11));
  // The client's last flight went out twice: the key exchange and the
  // ChangeCipherSpec in epoch 0, the Finished in epoch 1.
  size_t key_exchanges = 0, epoch1 = 0;
  for (const std::string &d : relay.from_client()) {
    // An epoch-0 handshake record whose first body byte, at offset 13, is 16 counts as a key
    // exchange. Any handshake record in epoch 1 counts toward epoch1.
    if (d.size() > 25 && d[0] == 22 && d[4] == 0 && d[13] == 16) ++key_exchanges;
    if (d.size() > 13 && d[0] == 22 && d[4] == 1) ++epoch1;
  }
  EXPECT_EQ(2u, key_exchanges);
  EXPECT_EQ(2u, epoch1);
}

}  // namespace

namespace {

// A timer that never expires.
struct IdleTimer {
  // Holds the last final delay; 0 means the timer was cancelled.
  uint32_t current = 0;
  static void set(void *ctx, uint32_t, uint32_t fin_ms) { static_cast<IdleTimer *>(ctx)->current = fin_ms; }
  // Returns -1 when cancelled and 0 otherwise, so the timer never reports expiry and the handshake
  // only waits for input.
  static int get(void *ctx) { return static_cast<IdleTimer *>(ctx)->current == 0 ? -1 : 0; }
};

// Builds a 13-byte header: type, FE FD, 16-bit epoch, a 48-bit sequence number whose top four
// bytes are 0, and the body length. The body follows.
std::string dtls_record(int type, const std::string &body, int epoch = 0, int seq = 0) {
  return std::string{static_cast<char>(type), '\xfe', '\xfd'} + u16(static_cast<size_t>(epoch)) +
         std::string(4, '\0') + u16(static_cast<size_t>(seq)) + u16(body.size()) + body;
}

// One fragment of a handshake message.
std::string fragment(int type, int message_seq, const std::string &body, size_t offset, size_t length) {
  // The 12-byte fragment header holds the full message length, message_seq, the offset and the
  // fragment length. It is followed by body bytes offset up to offset + length.
  return std::string(1, static_cast<char>(type)) + u24(body.size()) + u16(static_cast<size_t>(message_seq)) +
         u24(offset) + u24(length) + body.substr(offset, length);
}

std::string server_hello_body() {
  // 45 bytes: version, 32-byte random, empty session id, suite 0xC023, a compression byte, an
  // extension block length of 5 and those 5 bytes.
  return std::string("\xfe\xfd", 2) + std::string(32, 'R') + std::string(1, '\0') + u16(0xC023) +
         std::string(1, '\0') + u16(5) + std::string("\xff\x01\x00\x01\x00", 5);
}

class ScriptedDtls : public ::testing::Test {
 protected:
  void SetUp() override {
    mbedtls_ssl_config_init(&conf_);
    mbedtls_ssl_init(&ssl_);
    // A datagram client with no peer verification. Setup follows the config calls, and the bio and
    // timer callbacks are attached to the set-up context.
    mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_DATAGRAM, 0);
    mbedtls_ssl_conf_rng(&conf_, Rng::callback, rng_.context());
    mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_NONE);
    ASSERT_EQ(0, mbedtls_ssl_setup(&ssl_, &conf_));
    mbedtls_ssl_set_bio(&ssl_, &pipe_, DatagramPipe::send, DatagramPipe::recv, nullptr);
    mbedtls_ssl_set_timer_cb(&ssl_, &idle_, IdleTimer::set, IdleTimer::get);
  }
  void TearDown() override {
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
  }
  // Re-enters the handshake while it wants input and pipe_.next is still below the number of
  // queued datagrams. Once the script runs out, the result is WANT_READ.
  int handshake() {
    int ret;
    do {
      ret = mbedtls_ssl_handshake(&ssl_);
    } while (ret == MBEDTLS_ERR_SSL_WANT_READ && pipe_.next < pipe_.to_layer.size());
    return ret;
  }
  Rng rng_;
  IdleTimer idle_;
  mbedtls_ssl_config conf_;
  mbedtls_ssl_context ssl_;
  DatagramPipe pipe_;
};

TEST_F(ScriptedDtls, RetransmissionDoublesUpToTheMaximumThenTimesOut) {
  ExpiringTimer timer;
  mbedtls_ssl_set_timer_cb(&ssl_, &timer, ExpiringTimer::set, ExpiringTimer::get);
  int ret;
  int rounds = 0;
  do {
    ret = mbedtls_ssl_handshake(&ssl_);
  } while (ret == MBEDTLS_ERR_SSL_WANT_READ && ++rounds < 20);
  EXPECT_EQ(MBEDTLS_ERR_SSL_TIMEOUT, ret);
  // The delay starts at 1000 ms and doubles per resend until capped at 60000. After seven sends,
  // the expiry of the last delay ends the handshake in TIMEOUT.
  EXPECT_EQ((std::vector<uint32_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000}), timer.finals);
  ASSERT_EQ(7u, pipe_.from_layer.size());
  // The same ClientHello each time, in records with rising sequence numbers.
  for (size_t i = 0; i < pipe_.from_layer.size(); ++i) {
    // Everything after the 13-byte record header matches. Byte 10, the low byte of the record
    // sequence number, equals the send index.
    EXPECT_TRUE(pipe_.from_layer[i].substr(13) == pipe_.from_layer[0].substr(13)) << i;
    EXPECT_EQ(static_cast<char>(i), pipe_.from_layer[i][10]) << i;
  }
}

TEST_F(ScriptedDtls, HelloVerifyRequestIsAnsweredWithTheCookieAndTheSameRandom) {
  // Version FE FF, a cookie length of 8, then the 8-byte cookie.
  std::string hvr = std::string("\xfe\xff", 2) + std::string(1, '\x08') + "COOKIE42";
  pipe_.to_layer.push_back(dtls_record(22, fragment(3, 0, hvr, 0, hvr.size())));
  EXPECT_EQ(MBEDTLS_ERR_SSL_WANT_READ, handshake());
  ASSERT_EQ(2u, pipe_.from_layer.size());
  const std::string &first = pipe_.from_layer[0];
  const std::string &second = pipe_.from_layer[1];
  // message_seq 0 then 1; the same random; the cookie after the empty session id.
  EXPECT_EQ(std::string("\x00\x00", 2), first.substr(13 + 4, 2));
  EXPECT_EQ(std::string("\x00\x01", 2), second.substr(13 + 4, 2));
  EXPECT_EQ(first.substr(13 + 12 + 2, 32), second.substr(13 + 12 + 2, 32));
  EXPECT_EQ(std::string("\x00\x00", 2), first.substr(13 + 12 + 34, 2));
  EXPECT_EQ(std::string("\x00\x08", 2) + "COOKIE42", second.substr(13 + 12 + 34, 10));
}

TEST_F(ScriptedDtls, HelloVerifyRequestWithShortCookieFails) {
  // The cookie length byte claims 255, but only 10 bytes follow, so parsing fails.
  std::string hvr = std::string("\xfe\xff", 2) + std::string(1, '\xff') + std::string(10, 'c');
  pipe_.to_layer.push_back(dtls_record(22, fragment(3, 0, hvr, 0, hvr.size())));
  EXPECT_EQ(MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO, handshake());
  ASSERT_FALSE(pipe_.from_layer.empty());
  // The last datagram sent carries exactly two bytes after its 13-byte record header.
  EXPECT_EQ(std::string("\x02\x32", 2), pipe_.from_layer.back().substr(13));
}

TEST_F(ScriptedDtls, OutOfOrderFragmentsAreReassembled) {
  std::string hello = server_hello_body();
  // Fragments 20..45, 0..10 and 10..20 of the 45-byte hello arrive in three records. The message
  // parses once all three are held, moving the state to SERVER_CERTIFICATE with suite 0xC023.
  pipe_.to_layer.push_back(dtls_record(22, fragment(2, 0, hello, 20, hello.size() - 20), 0, 0));
  pipe_.to_layer.push_back(dtls_record(22, fragment(2, 0, hello, 0, 10), 0, 1));
  pipe_.to_layer.push_back(dtls_record(22, fragment(2, 0, hello, 10, 10), 0, 2));
  EXPECT_EQ(MBEDTLS_ERR_SSL_WANT_READ, handshake());
  EXPECT_EQ(MBEDTLS_SSL_SERVER_CERTIFICATE, ssl_.state);
  EXPECT_EQ(0xC023, ssl_.session_negotiate->ciphersuite);
}

TEST_F(ScriptedDtls, FragmentBeyondTheMessageFails) {
  std::string hello = server_hello_body();
  std::string bad = fragment(2, 0, hello, 0, 10);
  // Bytes 6 to 8 are the fragment offset: 45 - 5 = 40, and with length 10 the fragment ends at 50,
  // past the 45-byte message.
  bad.replace(6, 3, u24(hello.size() - 5));  // offset + length passes the message length
  pipe_.to_layer.push_back(dtls_record(22, bad));
  EXPECT_EQ(MBEDTLS_ERR_SSL_INVALID_RECORD, handshake());
}

TEST_F(ScriptedDtls, RecordOfAnotherEpochIsSkippedAndItsDatagramReadOn) {
  std::string hello = server_hello_body();
  // The epoch-1 record at the start of the datagram is skipped, and the epoch-0 record after it in
  // the same datagram is still parsed.
  pipe_.to_layer.push_back(dtls_record(23, "stray application data", 1, 0) +
                           dtls_record(22, fragment(2, 0, hello, 0, hello.size()), 0, 1));
  EXPECT_EQ(MBEDTLS_ERR_SSL_WANT_READ, handshake());
  EXPECT_EQ(MBEDTLS_SSL_SERVER_CERTIFICATE, ssl_.state);
}

TEST_F(ScriptedDtls, TwoFragmentsInOneDatagramAreBothUsed) {
  std::string hello = server_hello_body();
  // Fragments 0..30 and 30..45 arrive as two records in one datagram.
  pipe_.to_layer.push_back(dtls_record(22, fragment(2, 0, hello, 0, 30), 0, 0) +
                           dtls_record(22, fragment(2, 0, hello, 30, hello.size() - 30), 0, 1));
  EXPECT_EQ(MBEDTLS_ERR_SSL_WANT_READ, handshake());
  EXPECT_EQ(MBEDTLS_SSL_SERVER_CERTIFICATE, ssl_.state);
}

TEST_F(ScriptedDtls, RecordOverrunningItsDatagramIsDropped) {
  std::string hello = server_hello_body();
  std::string cut = dtls_record(22, fragment(2, 0, hello, 0, hello.size()));
  // Removing 5 bytes makes the record's length run past the datagram. That datagram is dropped,
  // and the complete copy in the next one, record sequence 1, is used.
  cut.resize(cut.size() - 5);
  pipe_.to_layer.push_back(cut);
  pipe_.to_layer.push_back(dtls_record(22, fragment(2, 0, hello, 0, hello.size()), 0, 1));
  EXPECT_EQ(MBEDTLS_ERR_SSL_WANT_READ, handshake());
  EXPECT_EQ(MBEDTLS_SSL_SERVER_CERTIFICATE, ssl_.state);
}

TEST_F(ScriptedDtls, OutOfSequenceMessageIsDropped) {
  std::string hello = server_hello_body();
  // message_seq 5 is not the expected 0, so the message is dropped and the state stays at
  // SERVER_HELLO.
  pipe_.to_layer.push_back(dtls_record(22, fragment(2, 5, hello, 0, hello.size()), 0, 0));
  EXPECT_EQ(MBEDTLS_ERR_SSL_WANT_READ, handshake());
  EXPECT_EQ(MBEDTLS_SSL_SERVER_HELLO, ssl_.state);
}

}  // namespace
