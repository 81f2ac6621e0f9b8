// tools/sslsrv against `openssl s_client` and against tools/sslcli.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/ssl/ssl_fixture.h"
#include "tests/support/tree_paths.h"

using namespace ssltest;

namespace {

// Every tool command line below starts from this prefix under the build tree.
const std::string kBin = std::string(ZUBO_BINARY_DIR) + "/bin/";

// A tool run from the test; `args` split at spaces.
std::vector<std::string> words(const std::string &command) {
  std::vector<std::string> out;
  // Splits at single spaces, and runs of spaces give no empty words: "a  b" gives {"a","b"}.
  // Nothing is quoted, so no argument, file paths included, may hold a space.
  for (size_t pos = 0; pos < command.size();) {
    size_t space = command.find(' ', pos);
    if (space == std::string::npos) space = command.size();
    if (space > pos) out.push_back(command.substr(pos, space - pos));
    pos = space + 1;
  }
  return out;
}

// sslsrv on a port of the system's choice, serving one client.
class Sslsrv : public PeerProcess {
 public:
  Sslsrv(const TempDir &dir, const std::string &args)
      : PeerProcess(dir, words(kBin + "sslsrv --accept 127.0.0.1:0 " + args), "accept=") {
    std::string out = output();
    size_t colon = out.find(':', out.find("accept="));
    if (running() && colon != std::string::npos) port_ = std::stoi(out.substr(colon + 1));
  }
  int port() const { return port_; }
  // The line with the negotiated parameters, once the handshake is over.
  std::string session_line() {
    // Waits for "version=" and then for a newline so the line is whole. Returns "" when either
    // wait runs out.
    if (!wait_output("version=", 10000) || !wait_output("\n", 10000)) return "";
    std::string out = output();
    size_t at = out.find("version=");
    size_t end = out.find('\n', at);
    return end == std::string::npos ? "" : out.substr(at, end - at);
  }

 private:
  int port_ = 0;
};

class SslsrvTool : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ must stay declared before pki_, which is
  // created inside it.
  SslsrvTool() : pki_(dir_) {}
  void SetUp() override { ASSERT_TRUE(pki_.ok); }
  // s_client connected to the port; `send` goes out once it is connected, its
  // input closes once its output shows `await` (or the wait ran out).
  std::string s_client(int port, const std::string &args, const std::string &send, const std::string &await) {
    // -verify_return_error makes a failed check of the server certificate against the test CA end
    // the handshake.
    PeerProcess client(dir_,
                       words("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile " +
                             pki_.ca_crt + " -verify_return_error " + args),
                       "CONNECTED");
    client.input(send);
    // The wait's result is ignored: input closes anyway and the output so far is returned for the
    // caller's checks to show.
    client.wait_output(await, 10000);
    client.close_input();
    client.wait_exit(10000);
    return client.output();
  }
  TempDir dir_;
  TestPki pki_;
};

TEST_F(SslsrvTool, EchoesToOpenSslClientAndReportsTheSession) {
  Sslsrv server(dir_, "--cert " + pki_.ec_crt + " --key " + pki_.ec_key + " --echo");
  ASSERT_NE(0, server.port()) << server.output();
  std::string out = s_client(server.port(), "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256", "ping-sslsrv", "ping-sslsrv");
  EXPECT_NE(std::string::npos, out.find("Verify return code: 0 (ok)")) << out;
  EXPECT_NE(std::string::npos, out.find("ping-sslsrv")) << out;
  // The whole line is compared, so any change in the tool's report format fails this test.
  EXPECT_EQ("version=TLSv1.2 suite=TLS-ECDHE-ECDSA-WITH-AES-128-CBC-SHA256 ems=1 etm=1", server.session_line());
  EXPECT_EQ(0, server.wait_exit(10000)) << server.output();
}

TEST_F(SslsrvTool, RelaysStandardInputToTheClient) {
  Sslsrv server(dir_, "--cert " + pki_.rsa_crt + " --key " + pki_.rsa_key);
  ASSERT_NE(0, server.port()) << server.output();
  // Without --echo, text reaching the client can only come from the server's standard input.
  server.input("from-the-server\n");
  // DEFAULT@SECLEVEL=0 lets OpenSSL use TLS 1.1, which higher security levels refuse.
  std::string out = s_client(server.port(), "-tls1_1 -cipher DEFAULT@SECLEVEL=0", "ping", "from-the-server");
  EXPECT_NE(std::string::npos, out.find("from-the-server")) << out;
  EXPECT_TRUE(server.wait_output("ping", 10000)) << server.output();
  // The trailing space makes the version token end exactly there.
  EXPECT_NE(std::string::npos, server.session_line().find("version=TLSv1.1 "));
}

// auth is the --auth value, client_cert whether s_client presents the client EC certificate, and
// accepted whether the handshake must succeed.
struct AuthCase {
  const char *name;
  const char *auth;
  bool client_cert;
  bool accepted;
};

void PrintTo(const AuthCase &c, std::ostream *os) { *os << c.name; }

class SslsrvAuth : public SslsrvTool, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(SslsrvAuth, ClientCertificateMode) {
  const AuthCase &c = GetParam();
  Sslsrv server(dir_, "--cert " + pki_.ec_crt + " --key " + pki_.ec_key + " --ca " + pki_.ca_crt + " --auth " +
                          c.auth + " --echo");
  ASSERT_NE(0, server.port()) << server.output();
  std::string cert = c.client_cert ? "-cert " + pki_.client_ec_crt + " -key " + pki_.client_ec_key : "";
  // A refused client never gets "ping" back, so it waits for "Verify return code" instead of
  // running out the full wait.
  std::string out = s_client(server.port(), "-tls1_2 " + cert, "ping", c.accepted ? "ping" : "Verify return code");
  int status = server.wait_exit(10000);
  if (c.accepted) {
    EXPECT_EQ(0, status) << server.output();
    EXPECT_NE(std::string::npos, out.find("ping")) << out;
  } else {
    EXPECT_EQ(1, status) << server.output();
    // The exact handshake error code printed by the server is checked.
    EXPECT_NE(std::string::npos, server.output().find("sslsrv: handshake failed: -0x7480")) << server.output();
  }
}

// required needs a certificate, optional accepts a client without one, and none accepts a client
// even when it offers one.
INSTANTIATE_TEST_SUITE_P(Table, SslsrvAuth,
                         ::testing::Values(AuthCase{"required_with_certificate", "required", true, true},
                                           AuthCase{"required_without_certificate", "required", false, false},
                                           AuthCase{"optional_without_certificate", "optional", false, true},
                                           AuthCase{"none_with_certificate", "none", true, true}),
                         [](const ::testing::TestParamInfo<AuthCase> &info) { return info.param.name; });

// Both tools print the same 60 bytes of DTLS-SRTP key material.
TEST_F(SslsrvTool, DtlsSrtpKeyMaterialEqualsSslcli) {
  // The two tools list the same profiles in opposite orders. Only matching key material is
  // checked, not which profile wins.
  Sslsrv server(dir_, "--cert " + pki_.ec_crt + " --key " + pki_.ec_key + " --ca " + pki_.ca_crt +
                          " --auth required --dtls --srtp 1,2 --keymat --echo");
  ASSERT_NE(0, server.port()) << server.output();
  PeerProcess client(dir_,
                     words(kBin + "sslcli --connect 127.0.0.1:" + std::to_string(server.port()) + " --ca " +
                           pki_.ca_crt + " --servername localhost --dtls --srtp 2,1 --keymat --cert " +
                           pki_.client_ec_crt + " --key " + pki_.client_ec_key),
                     "keymat=");
  client.input("dgram");
  std::string line = server.session_line();
  // The client must print the server's exact line, key material included, followed by the echoed
  // "dgram".
  EXPECT_TRUE(client.wait_output(line + "\ndgram", 10000)) << client.output();
  size_t at = line.find(" keymat=");
  ASSERT_NE(std::string::npos, at) << server.output();
  // " keymat=" is 8 characters and 60 bytes at two characters each are 120, so the key material
  // must end the line.
  EXPECT_EQ(8u + 120u, line.size() - at) << line;
  EXPECT_EQ(0u, line.find("version=DTLSv1.2 ")) << line;
}

}  // namespace
