// Our client against `openssl s_server` over loopback TCP.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "mbedtls/x509.h"
#include "tests/ssl/ssl_fixture.h"
#include "tests/support/tree_paths.h"

using namespace ssltest;

namespace {

class OpenSslPeer : public ::testing::Test {
 protected:
  // pki_ is built from dir_, which works only because dir_ is declared before pki_ and members are
  // initialized in declaration order. Swapping the two fields would hand TestPki an unconstructed
  // directory.
  OpenSslPeer() : pki_(dir_) {}
  // Every test depends on the generated certificates, so a failed generation stops the test here
  // rather than surfacing later as a confusing handshake error.
  void SetUp() override { ASSERT_TRUE(pki_.ok) << "test PKI could not be generated"; }

  // Options that trust only the test CA; tests then add a hostname, curves, their own certificate
  // or version limits.
  ClientOptions client_options() const {
    ClientOptions options;
    options.ca_file = pki_.ca_crt;
    return options;
  }
  // Builds the s_server arguments: the EC or RSA server certificate with its matching key, then
  // the caller's extra flags. For example, server_args(true, {"-tls1_2"}) gives -cert <ec_crt>
  // -key <ec_key> -tls1_2.
  std::vector<std::string> server_args(bool ec_cert, const std::vector<std::string> &extra) const {
    std::vector<std::string> args = {"-cert", ec_cert ? pki_.ec_crt : pki_.rsa_crt,
                                     "-key", ec_cert ? pki_.ec_key : pki_.rsa_key};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  TempDir dir_;
  TestPki pki_;
};

// One row of the suite table: how the server is started and what the client must report after the
// handshake.
struct SuiteCase {
  const char *name;
  // true selects the EC server certificate and key, false the RSA pair.
  bool ec_cert;
  std::vector<std::string> server_args;
  // Copied into options.curves; every row except the secp256r1 one leaves it empty.
  std::vector<mbedtls_ecp_group_id> client_curves;
  // version and suite are compared as strings with what mbedtls_ssl_get_version and
  // mbedtls_ssl_get_ciphersuite return.
  const char *version;
  const char *suite;
  // Expected value of the session's encrypt_then_mac flag: 0 in the rows whose server runs with
  // -no_etm, 1 in the others.
  int etm;
};

// Version, suite, curve and encrypt-then-MAC combinations with an echo exchange.
const SuiteCase kSuiteCases[] = {
    {"tls12_rsa_aes128_sha256_etm", false, {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"}, {},
     "TLSv1.2", "TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA256", 1},
    {"tls12_rsa_aes128_sha_no_etm_p256", false,
     {"-tls1_2", "-no_etm", "-cipher", "ECDHE-RSA-AES128-SHA", "-curves", "P-256"}, {},
     "TLSv1.2", "TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA", 0},
    {"tls12_ecdsa_aes128_sha256_p384", true,
     {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256", "-curves", "P-384"}, {},
     "TLSv1.2", "TLS-ECDHE-ECDSA-WITH-AES-128-CBC-SHA256", 1},
    {"tls12_ecdsa_aes256_sha_no_etm_p521", true,
     {"-tls1_2", "-no_etm", "-cipher", "ECDHE-ECDSA-AES256-SHA", "-curves", "P-521"}, {},
     "TLSv1.2", "TLS-ECDHE-ECDSA-WITH-AES-256-CBC-SHA", 0},
    {"tls12_client_pins_secp256r1", true, {"-tls1_2"}, {MBEDTLS_ECP_DP_SECP256R1},
     "TLSv1.2", "TLS-ECDHE-ECDSA-WITH-AES-256-CBC-SHA", 1},
    {"tls11_rsa_aes256_sha", false, {"-tls1_1", "-cipher", "ECDHE-RSA-AES256-SHA:@SECLEVEL=0"}, {},
     "TLSv1.1", "TLS-ECDHE-RSA-WITH-AES-256-CBC-SHA", 1},
    {"tls10_ecdsa_aes128_sha_no_etm", true, {"-tls1", "-no_etm", "-cipher", "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0"}, {},
     "TLSv1.0", "TLS-ECDHE-ECDSA-WITH-AES-128-CBC-SHA", 0},
    {"tls10_rsa_aes128_sha_etm", false, {"-tls1", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"}, {},
     "TLSv1.0", "TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA", 1},
    {"tls12_server_picks_from_default_order", false, {"-tls1_2"}, {},
     "TLSv1.2", "TLS-ECDHE-RSA-WITH-AES-256-CBC-SHA", 1},
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const SuiteCase &c, std::ostream *os) { *os << c.name; }

class OpenSslSuites : public OpenSslPeer, public ::testing::WithParamInterface<SuiteCase> {};

TEST_P(OpenSslSuites, HandshakeVerifiesChainAndEchoes) {
  const SuiteCase &c = GetParam();
  // The table row is copied so "-rev" can be appended without touching it. With -rev the server
  // answers each line reversed, which is what the echo checks below compare against.
  std::vector<std::string> extra = c.server_args;
  extra.push_back("-rev");
  OpenSslServer server(dir_, server_args(c.ec_cert, extra));
  ASSERT_TRUE(server.ready()) << server.output();

  ClientOptions options = client_options();
  options.curves = c.client_curves;
  TlsClient client(options);
  // On failure the server's output is printed, since it usually names the reason for the refusal.
  ASSERT_EQ(0, client.connect(server.port())) << server.output();

  EXPECT_STREQ(c.version, mbedtls_ssl_get_version(&client.ssl()));
  EXPECT_STREQ(c.suite, mbedtls_ssl_get_ciphersuite(&client.ssl()));
  EXPECT_EQ(c.etm, client.ssl().session->encrypt_then_mac);
  EXPECT_EQ(0u, mbedtls_ssl_get_verify_result(&client.ssl()));
  // The trust anchors and the peer chain are released once they have served.
  EXPECT_EQ(nullptr, client.conf().ca_chain);
  EXPECT_EQ(nullptr, mbedtls_ssl_get_peer_cert(&client.ssl()));

  const std::string line = "hello from the door station\n";
  ASSERT_EQ(0, client.write_all(line));
  EXPECT_EQ("noitats rood eht morf olleh\n", client.read_exactly(line.size()));
  // Many lines in one write cross several records in both directions.
  std::string lines, reversed;
  // Each line is "line N", 90 copies of one letter and a newline, 97 to 99 bytes. The 400 lines
  // total 39490 bytes, more than two 16384-byte records.
  for (int i = 0; i < 400; ++i) {
    std::string text = "line " + std::to_string(i) + std::string(90, static_cast<char>('a' + i % 26));
    lines += text + "\n";
    reversed += std::string(text.rbegin(), text.rend()) + "\n";
  }
  ASSERT_EQ(0, client.write_all(lines));
  // EXPECT_TRUE rather than EXPECT_EQ keeps gtest from printing both 39 KB strings on a mismatch.
  EXPECT_TRUE(client.read_exactly(reversed.size()) == reversed);
  EXPECT_EQ(0, mbedtls_ssl_close_notify(&client.ssl()));
}

// The generator names each instance after its case, so case names must be unique and valid in test
// names.
INSTANTIATE_TEST_SUITE_P(Table, OpenSslSuites, ::testing::ValuesIn(kSuiteCases),
                         [](const ::testing::TestParamInfo<SuiteCase> &info) { return info.param.name; });

TEST_F(OpenSslPeer, ServerSeesServerNameIndication) {
  // Only a client that sends "localhost" as SNI gets the trusted certificate.
  OpenSslServer server(dir_, {"-cert", pki_.other_crt, "-key", pki_.other_key, "-servername", "localhost", "-cert2",
                              pki_.rsa_crt, "-key2", pki_.rsa_key, "-rev"});
  ASSERT_TRUE(server.ready()) << server.output();
  TlsClient client(client_options());
  // A verify result of 0 shows the client received the CA-signed RSA certificate. other_crt is not
  // trusted by the test CA, as the unknown_ca refusal case shows.
  EXPECT_EQ(0, client.connect(server.port())) << server.output();
  EXPECT_EQ(0u, mbedtls_ssl_get_verify_result(&client.ssl()));
}

TEST_F(OpenSslPeer, EightMegabytesArriveByteForByte) {
  std::string payload(8 * 1024 * 1024, '\0');
  Rng rng;
  // Only the first 1024 bytes come from the random generator.
  Rng::callback(rng.context(), reinterpret_cast<unsigned char *>(payload.data()), 1024);
  // Every later byte is the matching byte of the first KiB XORed with the low bits of its KiB
  // index. Each 1 KiB block therefore differs from its neighbours, and a lost, repeated or
  // reordered block changes the data. For example, byte 3000 is payload[952] ^ 2.
  for (size_t i = 1024; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i % 1024] ^ (i >> 10));
  {
    // The stream lives in its own scope so the file is flushed and closed before the server is
    // asked for it.
    std::ofstream out(dir_.file("big.bin"), std::ios::binary);
    out.write(payload.data(), static_cast<std::streamsize>(payload.size()));
  }
  // -WWW makes s_server answer HTTP GET requests by sending files, and binmode keeps their bytes
  // unchanged.
  OpenSslServer server(dir_, server_args(false, {"-tls1_2", "-WWW", "-http_server_binmode"}));
  ASSERT_TRUE(server.ready()) << server.output();
  TlsClient client(client_options());
  ASSERT_EQ(0, client.connect(server.port()));
  ASSERT_EQ(0, client.write_all("GET /big.bin HTTP/1.0\r\n\r\n"));
  std::string reply = client.read_until_close();
  // The body starts after the blank line that ends the HTTP headers; adding 4 skips the
  // "\r\n\r\n".
  size_t body = reply.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, body);
  // On a mismatch only the received length is printed, not 8 MiB of data.
  EXPECT_TRUE(reply.compare(body + 4, std::string::npos, payload) == 0) << "received " << reply.size() - body - 4;
}

struct RefusalCase {
  const char *name;
  std::vector<std::string> server_args;  // certificate and key included
  const char *hostname;
  int expected_ret;
  uint32_t expected_flag;      // verify flag that must be set (0: none checked)
  const char *server_sees;     // text in the server's output (the alert we sent)
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class OpenSslRefusals : public OpenSslPeer, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(OpenSslRefusals, HandshakeFailsCleanly) {
  const RefusalCase &c = GetParam();
  std::vector<std::string> args;
  // The static table cannot hold the fixture's per-test paths, so placeholder words are swapped
  // for the PKI file paths here. Any other argument passes through unchanged.
  for (const std::string &a : c.server_args) {
    if (a == "RSA_CRT") args.push_back(pki_.rsa_crt);
    else if (a == "RSA_KEY") args.push_back(pki_.rsa_key);
    else if (a == "OTHER_CRT") args.push_back(pki_.other_crt);
    else if (a == "OTHER_KEY") args.push_back(pki_.other_key);
    else if (a == "EXPIRED_CRT") args.push_back(pki_.expired_crt);
    else if (a == "EXPIRED_KEY") args.push_back(pki_.expired_key);
    else args.push_back(a);
  }
  args.push_back("-rev");
  OpenSslServer server(dir_, args);
  ASSERT_TRUE(server.ready()) << server.output();
  ClientOptions options = client_options();
  options.hostname = c.hostname;
  TlsClient client(options);
  EXPECT_EQ(c.expected_ret, client.connect(server.port()));
  // A flag of 0 means the row checks only the return code and the server text, as in the cipher
  // and protocol refusals.
  if (c.expected_flag != 0) {
    EXPECT_NE(0u, mbedtls_ssl_get_verify_result(&client.ssl()) & c.expected_flag);
  }
  // Give the server a moment to log the alert it received.
  for (int i = 0; i < 100 && server.output().find(c.server_sees) == std::string::npos; ++i) usleep(10000);
  // The wait above polls at most 100 times at 10 ms, about one second, before this final check
  // prints the whole server output.
  EXPECT_NE(std::string::npos, server.output().find(c.server_sees)) << server.output();
}

// Each row pairs the client's error and verify flag with the text the server logs for the alert it
// got. In the first three rows the client rejects the certificate; in the last two the client
// receives a fatal alert from the server.
const RefusalCase kRefusalCases[] = {
    {"wrong_host_name", {"-cert", "RSA_CRT", "-key", "RSA_KEY"}, "door.example.com", MBEDTLS_ERR_X509_CERT_VERIFY_FAILED,
     MBEDTLS_X509_BADCERT_CN_MISMATCH, "alert number 42"},
    {"unknown_ca", {"-cert", "OTHER_CRT", "-key", "OTHER_KEY"}, "localhost", MBEDTLS_ERR_X509_CERT_VERIFY_FAILED,
     MBEDTLS_X509_BADCERT_NOT_TRUSTED, "alert number 48"},
    {"expired_certificate", {"-cert", "EXPIRED_CRT", "-key", "EXPIRED_KEY"}, "localhost",
     MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, MBEDTLS_X509_BADCERT_EXPIRED, "alert number 45"},
    {"server_with_only_gcm_suites",
     {"-cert", "RSA_CRT", "-key", "RSA_KEY", "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, "localhost",
     MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE, 0, "no shared cipher"},
    {"tls13_only_server", {"-cert", "RSA_CRT", "-key", "RSA_KEY", "-tls1_3"}, "localhost",
     MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE, 0, "unsupported protocol"},
};

INSTANTIATE_TEST_SUITE_P(Table, OpenSslRefusals, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase> &info) { return info.param.name; });

}  // namespace

namespace {

// Row for the client-certificate tests: which key type the client presents and the single protocol
// minor version it allows.
struct ClientAuthCase {
  const char *name;
  bool ec_key;
  int minor;
};

void PrintTo(const ClientAuthCase &c, std::ostream *os) { *os << c.name; }

class OpenSslClientAuth : public OpenSslPeer, public ::testing::WithParamInterface<ClientAuthCase> {};

TEST_P(OpenSslClientAuth, ServerRequiringACertificateAcceptsOurs) {
  const ClientAuthCase &c = GetParam();
  // -Verify 1 makes s_server demand a client certificate checked against the test CA. SECLEVEL=0
  // keeps the TLS 1.0 and 1.1 rows usable.
  OpenSslServer server(dir_, server_args(false, {"-Verify", "1", "-CAfile", pki_.ca_crt, "-cipher", "DEFAULT:@SECLEVEL=0",
                                                 "-rev"}));
  ASSERT_TRUE(server.ready()) << server.output();
  ClientOptions options = client_options();
  options.own_cert = c.ec_key ? pki_.client_ec_crt : pki_.client_rsa_crt;
  options.own_key = c.ec_key ? pki_.client_ec_key : pki_.client_rsa_key;
  // Equal minimum and maximum pin the handshake to one version, for example
  // MBEDTLS_SSL_MINOR_VERSION_1 in the tls10 row.
  options.min_minor = options.max_minor = c.minor;
  TlsClient client(options);
  ASSERT_EQ(0, client.connect(server.port())) << server.output();
  // client_auth being 1 shows the server really did ask for a certificate during this handshake.
  EXPECT_EQ(1, client.ssl().client_auth);
  ASSERT_EQ(0, client.write_all("abc\n"));
  EXPECT_EQ("cba\n", client.read_exactly(4)) << server.output();
}

const ClientAuthCase kClientAuthCases[] = {
    {"tls12_rsa_key", false, MBEDTLS_SSL_MINOR_VERSION_3},
    {"tls12_ecdsa_key", true, MBEDTLS_SSL_MINOR_VERSION_3},
    {"tls10_rsa_key", false, MBEDTLS_SSL_MINOR_VERSION_1},
    {"tls11_ecdsa_key", true, MBEDTLS_SSL_MINOR_VERSION_2},
};

INSTANTIATE_TEST_SUITE_P(Table, OpenSslClientAuth, ::testing::ValuesIn(kClientAuthCases),
                         [](const ::testing::TestParamInfo<ClientAuthCase> &info) { return info.param.name; });

TEST_F(OpenSslPeer, ServerRequiringACertificateRefusesAClientWithout) {
  OpenSslServer server(dir_, server_args(false, {"-Verify", "1", "-CAfile", pki_.ca_crt, "-rev"}));
  ASSERT_TRUE(server.ready()) << server.output();
  TlsClient client(client_options());
  // The client has no certificate of its own, so the server ends the handshake and connect reports
  // the fatal alert.
  EXPECT_EQ(MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE, client.connect(server.port()));
}

// Collects the debug lines of one connection.
std::string g_debug_lines;
// Debug callback for mbedtls. Its context argument is unused, so lines go to the global, which
// each test clears right before the connection it inspects.
void collect_debug_lines(void *, int level, const char *file, int, const char *text) {
  g_debug_lines += std::to_string(level) + " " + file + ": " + text;
}

TEST_F(OpenSslPeer, SessionIsResumedById) {
  OpenSslServer server(dir_, server_args(false, {"-tls1_2", "-rev"}));
  ASSERT_TRUE(server.ready()) << server.output();
  mbedtls_ssl_session saved;
  mbedtls_ssl_session_init(&saved);
  {
    TlsClient first(client_options());
    ASSERT_EQ(0, first.connect(server.port()));
    // Copies the negotiated session so the second connection can offer it for resumption.
    ASSERT_EQ(0, mbedtls_ssl_get_session(&first.ssl(), &saved));
    ASSERT_EQ(0, first.write_all("one\n"));
    EXPECT_EQ("eno\n", first.read_exactly(4));
    mbedtls_ssl_close_notify(&first.ssl());
  }
  TlsClient second(client_options());
  g_debug_lines.clear();
  // Level 3 is needed for the messages searched below. Debugging is set up only on the second
  // client, so only its handshake is logged.
  mbedtls_debug_set_threshold(3);
  mbedtls_ssl_conf_dbg(&second.conf(), collect_debug_lines, nullptr);
  ASSERT_EQ(0, second.connect(server.port(), &saved));
  EXPECT_NE(std::string::npos, g_debug_lines.find("a session has been resumed"));
  // A resumed handshake carries no certificate, so the certificate parser must not run.
  EXPECT_EQ(std::string::npos, g_debug_lines.find("=> parse certificate"));
  ASSERT_EQ(0, second.write_all("two\n"));
  EXPECT_EQ("owt\n", second.read_exactly(4));
  mbedtls_ssl_session_free(&saved);
}

TEST_F(OpenSslPeer, ExtendedMasterSecretIsUsedWithOpenSsl) {
  OpenSslServer server(dir_, server_args(false, {"-tls1_2", "-rev"}));
  ASSERT_TRUE(server.ready()) << server.output();
  TlsClient client(client_options());
  g_debug_lines.clear();
  mbedtls_debug_set_threshold(3);
  mbedtls_ssl_conf_dbg(&client.conf(), collect_debug_lines, nullptr);
  ASSERT_EQ(0, client.connect(server.port()));
  EXPECT_NE(std::string::npos, g_debug_lines.find("using extended master secret"));
  // Nothing secret reaches the debug output.
  EXPECT_EQ(std::string::npos, g_debug_lines.find("premaster"));
  EXPECT_EQ(std::string::npos, g_debug_lines.find("key block"));
}

}  // namespace

namespace {

// Runs sslcli with the given standard input; its standard output and exit status.
std::string run_sslcli(const std::string &args, const std::string &input, int *status) {
  // The input is placed between single quotes and passed through printf. Callers therefore write
  // escapes such as \\n for printf to expand, and input must not contain a single quote. 2>&1 puts
  // sslcli's error messages into the returned text.
  std::string cmd = "printf '" + input + "' | " + std::string(ZUBO_BINARY_DIR) + "/bin/sslcli " + args + " 2>&1";
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  // If the pipe cannot be opened, the output is empty and *status keeps the caller's value.
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // pclose returns a wait status; an abnormal end, such as death by signal, is reported as -1.
  int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

TEST_F(OpenSslPeer, SslcliReportsTheSessionAndRelaysData) {
  OpenSslServer server(dir_, server_args(false, {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256", "-rev"}));
  ASSERT_TRUE(server.ready()) << server.output();
  int status = -1;
  std::string out = run_sslcli("--connect 127.0.0.1:" + std::to_string(server.port()) + " --ca " + pki_.ca_crt +
                                   " --servername localhost --suites C027,C013",
                               "door\\nCLOSE\\n", &status);
  EXPECT_EQ(0, status);
  // The first line is sslcli's session report and the second is the server's reversal of "door";
  // nothing else may appear.
  EXPECT_EQ("version=TLSv1.2 suite=TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA256 ems=1 etm=1\nrood\n", out);
}

TEST_F(OpenSslPeer, SslcliFailsWithTheErrorCode) {
  OpenSslServer server(dir_, server_args(false, {"-rev"}));
  ASSERT_TRUE(server.ready()) << server.output();
  int status = -1;
  // door.example.com does not match the server certificate, so verification fails as in the
  // wrong_host_name refusal.
  std::string out = run_sslcli("--connect 127.0.0.1:" + std::to_string(server.port()) + " --ca " + pki_.ca_crt +
                                   " --servername door.example.com",
                               "", &status);
  EXPECT_NE(0, status);
  // The numeric error code must appear in the merged output.
  EXPECT_NE(std::string::npos, out.find("-0x2700")) << out;
}

}  // namespace
