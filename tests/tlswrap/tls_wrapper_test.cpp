// The TLS client wrapper against `openssl s_server` on loopback, with a
// recording stand-in for the device core's CA list.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/ssl/ssl_fixture.h"
#include "tests/tlswrap/ca_store_double.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_middleware/tls/zubo_tls.h"

using namespace ssltest;
using zubo_test::ca_store_calls;

namespace {

int socket_send(void *ctx, const uint8_t *data, int len) { return unw_send(*static_cast<int *>(ctx), data, len); }
int socket_recv(void *ctx, uint8_t *buf, int len) { return unw_recv(*static_cast<int *>(ctx), buf, len); }

constexpr uint32_t kLoopback = 0x7F000001;

int tcp_connect(int port) {
  const int fd = unw_socket_create(0);
  if (fd >= 0 && unw_connect(fd, kLoopback, static_cast<uint16_t>(port)) != 0) {
    unw_close(fd);
    return -1;
  }
  return fd;
}

// A TCP listener on a free loopback port that runs no TLS.
struct PlainListener {
  int fd = -1;
  int port = 0;
  PlainListener() {
    fd = unw_socket_create(0);
    unw_bind(fd, kLoopback, 0);
    unw_listen(fd, 4);
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~PlainListener() { unw_close(fd); }
};

class TlsWrapper : public ::testing::Test {
 protected:
  TlsWrapper() : pki_(dir_) {}
  void SetUp() override {
    ASSERT_TRUE(pki_.ok) << "test PKI could not be generated";
    zubo_test::ca_store_reset(pki_.ca_crt);
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(0, zubo_tls_disconnect(handle_));
    }
    if (fd_ >= 0) unw_close(fd_);
  }
  std::vector<std::string> server_args(bool ec_cert, const std::vector<std::string> &extra = {}) const {
    std::vector<std::string> args = {"-tls1_2", "-cert", ec_cert ? pki_.ec_crt : pki_.rsa_crt,
                                     "-key", ec_cert ? pki_.ec_key : pki_.rsa_key};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  int connect(int port, const char *host = "localhost", int timeout_s = 5) {
    fd_ = tcp_connect(port);
    if (fd_ < 0) return -100;
    return zubo_tls_connect(&handle_, host, port, 1, &fd_, socket_send, socket_recv, fd_, timeout_s);
  }
  std::string read_exactly(size_t len) {
    std::string got;
    uint8_t buf[4096];
    while (got.size() < len) {
      const int n = zubo_tls_read(handle_, buf, sizeof(buf));
      if (n <= 0) break;
      got.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    }
    return got;
  }
  static bool wait_for(const OpenSslServer &server, const std::string &text) {
    for (int i = 0; i < 300; ++i) {
      if (server.output().find(text) != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }

  TempDir dir_;
  TestPki pki_;
  TlsHandle *handle_ = nullptr;
  int fd_ = -1;
};

struct SuiteCase {
  const char *name;
  bool ec_cert;
  const char *server_cipher;
  const char *expected_suite;  // null: the client does not offer it
};

const SuiteCase kSuites[] = {
    {"EcdheRsaSha", false, "ECDHE-RSA-AES128-SHA", "TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA"},
    {"EcdheRsaSha256", false, "ECDHE-RSA-AES128-SHA256", "TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA256"},
    {"EcdheEcdsaSha", true, "ECDHE-ECDSA-AES128-SHA", "TLS-ECDHE-ECDSA-WITH-AES-128-CBC-SHA"},
    {"Aes256NotOffered", false, "ECDHE-RSA-AES256-SHA", nullptr},
    {"GcmNotOffered", true, "ECDHE-ECDSA-AES128-GCM-SHA256", nullptr},
};

void PrintTo(const SuiteCase &c, std::ostream *os) { *os << c.name; }

class TlsWrapperSuites : public TlsWrapper, public ::testing::WithParamInterface<SuiteCase> {};

TEST_P(TlsWrapperSuites, OffersOnlyItsOwnList) {
  const SuiteCase &c = GetParam();
  OpenSslServer server(dir_, server_args(c.ec_cert, {"-cipher", c.server_cipher}));
  ASSERT_TRUE(server.ready()) << server.output();
  const int ret = connect(server.port());
  if (c.expected_suite != nullptr) {
    ASSERT_EQ(0, ret) << server.output();
    EXPECT_STREQ(c.expected_suite, mbedtls_ssl_get_ciphersuite(&handle_->ssl));
  } else {
    EXPECT_NE(0, ret);
  }
  EXPECT_EQ(std::vector<std::string>{"localhost"}, ca_store_calls().added);
  EXPECT_TRUE(ca_store_calls().replaced.empty());  // no certificate problem
}

INSTANTIATE_TEST_SUITE_P(Suites, TlsWrapperSuites, ::testing::ValuesIn(kSuites),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TlsWrapper, CarriesDataBothWays) {
  const std::string greeting = "hello from the server\n";
  OpenSslServer server(dir_, server_args(false), greeting);
  ASSERT_TRUE(server.ready()) << server.output();
  ASSERT_EQ(0, connect(server.port())) << server.output();
  EXPECT_EQ(greeting, read_exactly(greeting.size()));

  std::string bulk(20000, 'x');
  for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>('a' + i % 26);
  bulk += "END-OF-BULK\n";
  EXPECT_EQ(int(bulk.size()),
            zubo_tls_write(handle_, reinterpret_cast<const uint8_t *>(bulk.data()), uint32_t(bulk.size())));
  ASSERT_TRUE(wait_for(server, "END-OF-BULK")) << server.output().size();
  EXPECT_NE(std::string::npos, server.output().find(bulk));
  EXPECT_TRUE(ca_store_calls().replaced.empty());
}

TEST_F(TlsWrapper, ReadAndWriteRunOnTwoThreads) {
  OpenSslServer server(dir_, server_args(false), "first\n");
  ASSERT_TRUE(server.ready()) << server.output();
  ASSERT_EQ(0, connect(server.port())) << server.output();
  std::string got;
  std::thread reader([&] { got = read_exactly(12); });
  const std::string line = "from the client\n";
  EXPECT_EQ(int(line.size()), zubo_tls_write(handle_, reinterpret_cast<const uint8_t *>(line.data()), line.size()));
  ASSERT_TRUE(wait_for(server, line));
  server.input("second\n");
  reader.join();
  EXPECT_EQ("first\nsecond\n", got);
}

struct CertFailureCase {
  const char *name;
  bool other_ca;     // server certificate from a CA the client does not know
  const char *host;  // the host name the client expects
};

const CertFailureCase kCertFailures[] = {
    {"UnknownCa", true, "localhost"},
    {"WrongHostName", false, "wrong.example"},
};

void PrintTo(const CertFailureCase &c, std::ostream *os) { *os << c.name; }

class TlsWrapperCertFailures : public TlsWrapper, public ::testing::WithParamInterface<CertFailureCase> {};

TEST_P(TlsWrapperCertFailures, RefusedWithOneCaRefetchAndStickyError) {
  const CertFailureCase &c = GetParam();
  std::vector<std::string> args = {"-tls1_2", "-cert", c.other_ca ? pki_.other_crt : pki_.rsa_crt,
                                   "-key", c.other_ca ? pki_.other_key : pki_.rsa_key};
  OpenSslServer server(dir_, args);
  ASSERT_TRUE(server.ready()) << server.output();
  const int ret = connect(server.port(), c.host);
  EXPECT_EQ(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, ret);
  ASSERT_NE(nullptr, handle_);
  EXPECT_EQ(std::vector<std::string>{c.host}, ca_store_calls().replaced);

  // The failed handshake stays failed: no new attempt on the same handle.
  uint8_t byte = 'x';
  EXPECT_EQ(ret, zubo_tls_write(handle_, &byte, 1));
  EXPECT_EQ(ret, zubo_tls_read(handle_, &byte, 1));
  EXPECT_EQ(std::vector<std::string>{c.host}, ca_store_calls().replaced);
}

INSTANTIATE_TEST_SUITE_P(Refusals, TlsWrapperCertFailures, ::testing::ValuesIn(kCertFailures),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TlsWrapper, SilentPeerTimesOutWithoutCaRefetch) {
  PlainListener listener;  // completes the TCP connect, never answers
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, connect(listener.port, "localhost", 1));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_TRUE(ca_store_calls().replaced.empty());
}

TEST_F(TlsWrapper, PeerClosingWithoutTlsGivesNoCaRefetch) {
  PlainListener listener;
  std::thread closer([&] { unw_close(unw_accept(listener.fd, nullptr, nullptr)); });
  EXPECT_NE(0, connect(listener.port));
  closer.join();
  EXPECT_TRUE(ca_store_calls().replaced.empty());
}

TEST_F(TlsWrapper, SkippingCertificatesLastsOneConnection) {
  OpenSslServer server(dir_, server_args(false, {"-naccept", "2"}));
  ASSERT_TRUE(server.ready()) << server.output();
  zubo_tls_set_load_cert(0);
  // No CA chain with verification required: refused, and not a certificate fault.
  EXPECT_EQ(MBEDTLS_ERR_SSL_CA_CHAIN_REQUIRED, connect(server.port()));
  EXPECT_TRUE(ca_store_calls().added.empty());
  EXPECT_EQ(0, zubo_tls_disconnect(handle_));
  unw_close(fd_);
  handle_ = nullptr;

  EXPECT_EQ(0, connect(server.port())) << server.output();
  EXPECT_EQ(std::vector<std::string>{"localhost"}, ca_store_calls().added);
  EXPECT_TRUE(ca_store_calls().replaced.empty());
}

TEST_F(TlsWrapper, RefusesMissingArguments) {
  int ctx = 0;
  TlsHandle *out = nullptr;
  EXPECT_EQ(-2, zubo_tls_connect(nullptr, "localhost", 0, 1, &ctx, socket_send, socket_recv, -1, 1));
  EXPECT_EQ(-1, zubo_tls_connect(&out, "localhost", 0, 1, nullptr, socket_send, socket_recv, -1, 1));
  EXPECT_EQ(nullptr, out);
  uint8_t byte = 0;
  EXPECT_EQ(-2, zubo_tls_write(nullptr, &byte, 1));
  EXPECT_EQ(-2, zubo_tls_read(nullptr, &byte, 1));
  EXPECT_EQ(-2, zubo_tls_disconnect(nullptr));
  EXPECT_TRUE(ca_store_calls().added.empty());
}

}  // namespace
