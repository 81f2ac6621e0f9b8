// Test helpers of the HTTP client: the independent Python peer and
// `openssl s_server` on loopback, the test PKI, doubles of the device core's CA
// list and of the online log service, and a capture of the log lines.
#ifndef TESTS_HTTP_HTTP_FIXTURE_H
#define TESTS_HTTP_HTTP_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/ssl/ssl_fixture.h"
#include "zubo_middleware/httpc/http_inf.h"

namespace httptest {

// tools/http_peer/http_peer.py on a free loopback port, TLS when a
// certificate is given; killed at destruction.
class PythonPeer {
 public:
  PythonPeer(const std::string &root, const std::string &cert = "", const std::string &key = "");
  ~PythonPeer();
  bool ready() const { return port_ != 0; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// What the CA list and log service doubles saw.
struct DoubleRecord {
  std::string ca_file;  // added to every chain; empty: none stored (-901)
  std::vector<std::string> ca_added;
  std::vector<std::string> ca_replaced;
  std::vector<std::pair<std::string, uint32_t>> log_seq_ends;  // sequence name, repeat count
};
extern DoubleRecord g_doubles;

// The log lines of this process from the start of the capture.
void capture_log();
std::string captured_log();

// A body collected by a request callback.
struct Download {
  std::string body;
  int status = 0;
  int content_len = -1;
  int chunked = -1;
  void *extra = nullptr;
  int calls = 0;
  int final_read = 1;  // the read result that ended the body
};
// Request callback: reads the whole body into the Download given as user data;
// returns 0 or the failing read's code.
int collect_body(HttpInfResponse *resp);

std::string random_bytes(size_t n);
void write_file(const std::string &path, const std::string &data);

// The fixture: a scratch directory as the peer's root, the test PKI and the log capture.
class HttpTest : public ::testing::Test {
 protected:
  HttpTest();
  void SetUp() override;
  std::string url(const PythonPeer &peer, const std::string &path, bool tls = false) const;
  // The Host header line of a plain request to the peer (its port included).
  static std::string host_line(const PythonPeer &peer) {
    return "Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n";
  }
  std::string root() const { return dir_.path(); }

  ssltest::TempDir dir_;
  ssltest::TestPki pki_;
};

}  // namespace httptest

#endif
