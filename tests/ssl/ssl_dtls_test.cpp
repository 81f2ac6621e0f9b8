// DTLS: our client against `openssl s_server` over UDP, and the datagram record
// layer driven through scripted datagrams.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/ssl/ssl_fixture.h"

using namespace ssltest;

namespace {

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
void collect_debug(void *, int, const char *, int, const char *text) { g_debug += text; }

void PrintTo(const DtlsCase &c, std::ostream *os) { *os << c.name; }

class DtlsSuites : public DtlsPeer, public ::testing::WithParamInterface<DtlsCase> {};

TEST_P(DtlsSuites, HandshakeAndEcho) {
  const DtlsCase &c = GetParam();
  std::vector<std::string> args = {"-cert", pki_.rsa_crt, "-key", pki_.rsa_key};
  args.insert(args.end(), c.server_args.begin(), c.server_args.end());
  OpenSslServer server(dir_, args, "from the server\n");
  ASSERT_TRUE(server.ready()) << server.output();
  ClientOptions options;
  options.ca_file = pki_.ca_crt;
  options.datagram = true;
  options.min_minor = MBEDTLS_SSL_MINOR_VERSION_2;
  options.max_minor = c.minor;
  TlsClient client(options);
  g_debug.clear();
  mbedtls_debug_set_threshold(3);
  mbedtls_ssl_conf_dbg(&client.conf(), collect_debug, nullptr);
  ASSERT_EQ(0, client.connect(server.port())) << server.output();
  EXPECT_NE(std::string::npos, g_debug.find(c.debug_shows));
  EXPECT_STREQ(c.version, mbedtls_ssl_get_version(&client.ssl()));
  EXPECT_EQ(0u, mbedtls_ssl_get_verify_result(&client.ssl()));
  EXPECT_EQ("from the server\n", client.read_exactly(16)) << server.output();
  ASSERT_EQ(0, client.write_all("datagram from the door\n"));
  for (int i = 0; i < 100 && server.output().find("datagram from the door") == std::string::npos; ++i) usleep(10000);
  EXPECT_NE(std::string::npos, server.output().find("datagram from the door")) << server.output();
}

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

}  // namespace
