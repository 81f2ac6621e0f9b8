// tools/httpget against the Python peer over TLS.
#include <gtest/gtest.h>

#include <string>

#include "tests/http/http_fixture.h"
#include "tests/support/text_io.h"
#include "tests/support/tree_paths.h"

using namespace httptest;

namespace {

class HttpGetTool : public HttpTest {
 protected:
  // Stderr is discarded, so the result is only the tool's stdout: a "status … length …" line or an
  // "error …" line.
  std::string run(const std::string &args) {
    return ssltest::command_output(std::string(ZUBO_BINARY_DIR) + "/bin/httpget " + args + " 2>/dev/null");
  }
};

TEST_F(HttpGetTool, DownloadsRangesAndPostsOverTls) {
  // 200000 random bytes, so both the full download and a range in the middle are compared byte for
  // byte.
  const std::string data = random_bytes(200000);
  write_file(root() + "/t.bin", data);
  PythonPeer peer(root(), pki_.rsa_crt, pki_.rsa_key);
  ASSERT_TRUE(peer.ready());
  const std::string file_url = url(peer, "/files/t.bin", true);
  const std::string ca = " --ca " + pki_.ca_crt;
  const std::string out = dir_.file("out.bin");

  EXPECT_EQ("status 200 length 200000\n", run(file_url + ca + " -o " + out));
  EXPECT_TRUE(ssltest::run_command("cmp " + out + " " + root() + "/t.bin"));
  // --range 1000,777 asks for 777 bytes from offset 1000; the peer answers 206 and the saved file
  // must equal data.substr(1000, 777).
  EXPECT_EQ("status 206 length 777\n", run(file_url + ca + " --range 1000,777 -o " + out));
  EXPECT_TRUE(zubo_test::file_text(out) == data.substr(1000, 777));
  // The echoed request names the port in its Host header.
  const size_t echoed = 176 + 1 + std::to_string(peer.port()).size();
  // The expected length grows with the digit count of the port: port 8443 gives 176 + 1 + 4 = 181.
  EXPECT_EQ("status 200 length " + std::to_string(echoed) + "\n", run(url(peer, "/echo", true) + ca + " --post a=1"));
  EXPECT_EQ("error -706\n", run(file_url));  // no CA for the test server
}

}  // namespace
