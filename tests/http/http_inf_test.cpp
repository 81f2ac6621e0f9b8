// One-shot requests against the Python peer (plain and TLS), compared with
// the files served and with curl's downloads from the same server.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/http/http_fixture.h"
#include "tests/support/text_io.h"
#include "zubo_adapter/uni_network.h"

using namespace httptest;

namespace {

class Request : public HttpTest {
 protected:
  // The bytes curl downloads from url, with "-r FIRST-LAST" when given.
  std::string curl(const std::string &url, const std::string &range = "") {
    // The download goes to a scratch file; --cacert makes curl verify the TLS peer against the
    // test CA, and the single quotes keep '?' and '&' in the URL away from the shell.
    const std::string out = dir_.file("curl.out");
    std::string cmd = "curl -s --cacert " + pki_.ca_crt + " -o " + out;
    if (!range.empty()) cmd += " -r " + range;
    // A failed command returns a string that cannot equal any body, so the comparison fails
    // visibly.
    if (!ssltest::run_command(cmd + " '" + url + "'")) return "curl failed";
    return zubo_test::file_text(out);
  }
};

struct RangeCase {
  uint32_t start;
  uint32_t len;  // 0: the whole file
};

// The bool parameter selects TLS with the RSA certificate (true) or plain TCP (false).
class Downloads : public Request, public ::testing::WithParamInterface<bool> {};

TEST_P(Downloads, FullAndRangedMatchFileAndCurl) {
  const bool tls = GetParam();
  const std::string data = random_bytes(1 << 20);
  write_file(root() + "/big.bin", data);
  PythonPeer peer(root(), tls ? pki_.rsa_crt : "", tls ? pki_.rsa_key : "");
  ASSERT_TRUE(peer.ready());
  const std::string file_url = url(peer, "/files/big.bin", tls);
  const uint32_t size = static_cast<uint32_t>(data.size());
  // {0, 0} asks for the whole file (200). {size - 100, 1000} reaches past the end: the expected
  // body is the 100 bytes that exist, with status 206 and content_len 100. {size - 1, 1} fetches
  // only the last byte.
  const RangeCase ranges[] = {{0, 0}, {0, 4096}, {1000, 5000}, {size - 100, 1000}, {size - 1, 1}};
  for (const RangeCase &r : ranges) {
    SCOPED_TRACE(std::to_string(r.start) + "+" + std::to_string(r.len));
    Download got;
    ASSERT_EQ(0, http_inf_client_get_file(file_url.c_str(), collect_body, &got, r.start, r.len)) << captured_log();
    const std::string expected = r.len == 0 ? data : data.substr(r.start, r.len);
    EXPECT_EQ(r.len == 0 ? 200 : 206, got.status);
    EXPECT_EQ(static_cast<int>(expected.size()), got.content_len);
    EXPECT_EQ(0, got.final_read);
    EXPECT_TRUE(got.body == expected) << got.body.size();
    const std::string range =
        r.len == 0 ? "" : std::to_string(r.start) + "-" + std::to_string(uint64_t{r.start} + r.len - 1);
    EXPECT_TRUE(got.body == curl(file_url, range));
  }
  // Over TLS each of the five requests adds the CA once; curl's downloads never reach the hook and
  // plain TCP adds none.
  EXPECT_EQ(tls ? 5u : 0u, g_doubles.ca_added.size());
  const std::string log = captured_log();
  // The log names the mode, and a ranged request prints its start and length, as in "[1000 5000]".
  EXPECT_NE(std::string::npos, log.find("Get File In Full Mode"));
  EXPECT_NE(std::string::npos, log.find("Get File In Range Mode [1000 5000]"));
}

INSTANTIATE_TEST_SUITE_P(Transport, Downloads, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "Tls" : "Tcp"); });

struct RangeAnswerCase {
  const char *name;
  const char *route;
  uint32_t start;
  uint32_t len;
  int ret;
  size_t body;  // bytes handed to the callback when it is called
};

// A 206 carrying exactly the asked range passes, and so does a whole-file 200 when the range
// starts at 0. Every other answer is refused with -719 before the callback runs: a 200 ignoring a
// range from 10, a refusal of ranges, a shifted Content-Range, a missing length, or a start beyond
// the 4000-byte file.
const RangeAnswerCase kRangeAnswers[] = {
    {"PartialContent", "/files/f", 10, 100, 0, 100},
    {"WholeFileForRangeFromZero", "/range-ignored/f", 0, 100, 0, 4000},
    {"WholeFileForRangeFromTen", "/range-ignored/f", 10, 100, -719, 0},
    {"AcceptRangesNone", "/range-none/f", 0, 100, -719, 0},
    {"ContentRangeShifted", "/range-shifted/f", 10, 100, -719, 0},
    {"NoContentLength", "/close/f", 0, 100, -719, 0},
    {"RangeBeyondTheFile", "/files/f", 5000, 10, -719, 0},
};

void PrintTo(const RangeAnswerCase &c, std::ostream *os) { *os << c.name; }

class RangeAnswer : public Request, public ::testing::WithParamInterface<RangeAnswerCase> {};

TEST_P(RangeAnswer, OnlyTheAskedRangeReachesTheCallback) {
  const RangeAnswerCase &c = GetParam();
  const std::string data = random_bytes(4000);
  write_file(root() + "/f", data);
  PythonPeer peer(root());
  ASSERT_TRUE(peer.ready());
  Download got;
  EXPECT_EQ(c.ret, http_inf_client_get_file(url(peer, c.route).c_str(), collect_body, &got, c.start, c.len));
  // The callback runs exactly once on success and never on a refusal.
  EXPECT_EQ(c.ret == 0 ? 1 : 0, got.calls);
  EXPECT_EQ(c.body, got.body.size());
  if (c.ret == 0) {
    // A whole-file answer is compared from offset 0; a partial one from its start, e.g.
    // PartialContent against data.substr(10, 100).
    EXPECT_TRUE(got.body == data.substr(c.body == data.size() ? 0 : c.start, c.body));
  } else {
    EXPECT_NE(std::string::npos, captured_log().find("Server Maybe Not support download in range."));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RangeAnswer, ::testing::ValuesIn(kRangeAnswers),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Request, ChunkedBodiesWithExtensionsAndLargeChunks) {
  const std::string data = random_bytes(300000);
  write_file(root() + "/c.bin", data);
  PythonPeer peer(root());
  ASSERT_TRUE(peer.ready());
  // Three query strings on the chunked route; each must give the same 300000 bytes as the file and
  // as curl's download of the same URL.
  for (const char *query : {"?sizes=1,4096,65536,100000&ext=1", "?sizes=5,7,3,65536", "?sizes=300000"}) {
    SCOPED_TRACE(query);
    Download got;
    const std::string u = url(peer, std::string("/chunked/c.bin") + query);
    ASSERT_EQ(0, http_inf_client_get(u.c_str(), collect_body, &got));
    EXPECT_EQ(1, got.chunked);
    // A chunked response reaches the callback with chunked set to 1 and content_len 0.
    EXPECT_EQ(0, got.content_len);
    EXPECT_TRUE(got.body == data) << got.body.size();
    EXPECT_TRUE(got.body == curl(u));
  }
}

TEST_F(Request, BodyUntilCloseIsReadWhole) {
  const std::string data = random_bytes(200000);
  write_file(root() + "/c.bin", data);
  PythonPeer peer(root());
  ASSERT_TRUE(peer.ready());
  Download got;
  ASSERT_EQ(0, http_inf_client_get(url(peer, "/close/c.bin").c_str(), collect_body, &got));
  // A body that ends when the peer closes has no length, so content_len is 0 while all 200000
  // bytes still arrive.
  EXPECT_EQ(0, got.content_len);
  EXPECT_TRUE(got.body == data) << got.body.size();
}

// Returns 42 so the test can see that a request's result is the callback's return value.
int answer_42(HttpInfResponse *) { return 42; }

TEST_F(Request, StatusIsTheCallbacksAndItsResultTheRequests) {
  PythonPeer peer(root());
  ASSERT_TRUE(peer.ready());
  Download got;
  // A 404 is not a request failure: the call returns the callback's 0, and the callback sees the
  // status and the peer's body.
  ASSERT_EQ(0, http_inf_client_get(url(peer, "/status/404").c_str(), collect_body, &got));
  EXPECT_EQ(404, got.status);
  EXPECT_EQ("status 404", got.body);
  EXPECT_EQ(42, http_inf_client_get(url(peer, "/status/500").c_str(), answer_42, nullptr));
}

TEST_F(Request, FormPostCarriesBodyAndExtra) {
  PythonPeer peer(root());
  ASSERT_TRUE(peer.ready());
  const std::string body = "data=0a1b2c";
  int extra = 0;
  Download got;
  ASSERT_EQ(0, http_inf_client_post(url(peer, "/echo").c_str(), collect_body,
                                    reinterpret_cast<const uint8_t *>(body.data()), int(body.size()), nullptr,
                                    nullptr, &extra, &got));
  // The extra pointer passes through to the response untouched, so got.extra is the address of the
  // local.
  EXPECT_EQ(&extra, got.extra);
  // /echo answers with the request exactly as received, so the body pins the request line, header
  // order and the form Content-Type added by http_inf_client_post.
  EXPECT_EQ("POST /echo HTTP/1.1\r\n" + host_line(peer) + "User-Agent: ZUBO_IOT_SDK\r\nConnection: keep-alive\r\n"
            "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\nContent-Length: 11\r\n\r\n" +
                body,
            got.body);
}

// The header callback of the custom requests; it supplies the only Content-Type the request
// carries.
void add_signature(HttpSession *s, void *arg) {
  http_add_header(s, 0, "Content-Type", "image/jpeg");
  http_add_header(s, 0, "X-Sig", static_cast<const char *>(arg));
}

TEST_F(Request, CustomPostAndPutTakeTheirHeadersFromTheCaller) {
  PythonPeer peer(root());
  ASSERT_TRUE(peer.ready());
  const std::string body = "\xff\xd8jpeg";
  char sig[] = "abc123";
  const auto *bytes = reinterpret_cast<const uint8_t *>(body.data());
  Download put;
  ASSERT_EQ(0, http_inf_client_put_custom(url(peer, "/echo").c_str(), collect_body, bytes, int(body.size()),
                                          add_signature, sig, &put));
  EXPECT_EQ("PUT /echo HTTP/1.1\r\n" + host_line(peer) + "Content-Length: 6\r\nContent-Type: image/jpeg\r\n"
            "X-Sig: abc123\r\n\r\n" + body,
            put.body);
  Download post;
  ASSERT_EQ(0, http_inf_client_post_custom(url(peer, "/echo").c_str(), collect_body, bytes, int(body.size()),
                                           add_signature, sig, &post));
  // Apart from the method word, the POST echo equals the PUT echo: substr(3) drops "PUT".
  EXPECT_EQ("POST" + put.body.substr(3), post.body);
}

// A value holding CRLF makes header preparation fail, which the one-shot call reports as -707.
void add_injection(HttpSession *s, void *) { http_add_header(s, 0, "X-Sig", "a\r\nX-Injected: 1"); }

int never_called(HttpInfResponse *) {
  ADD_FAILURE() << "callback reached";
  return 0;
}

TEST_F(Request, FailuresOfEachStepHaveTheirCode) {
  // The /raw/ route sends these files as the whole response: a 5000-byte header field and a
  // non-HTTP protocol both fail header parsing with -711.
  write_file(root() + "/huge", "HTTP/1.1 200 OK\r\nX-Fill: " + std::string(5000, 'f') + "\r\n\r\n");
  write_file(root() + "/ftp", "FTP/1.1 200 OK\r\n\r\n");
  PythonPeer peer(root());
  ASSERT_TRUE(peer.ready());
  const std::string echo = url(peer, "/echo");
  const uint8_t byte = 'x';
  // Nothing is expected to listen on a just-freed port, so opening fails with -706 and the
  // callback is never reached.
  EXPECT_EQ(-706, http_inf_client_get(("http://127.0.0.1:" + std::to_string(ssltest::free_port()) + "/").c_str(),
                                       never_called, nullptr));
  EXPECT_EQ(-707, http_inf_client_put_custom(echo.c_str(), never_called, &byte, 1, add_injection, nullptr, nullptr));
  // The space in the path is refused while preparing the request, giving -707.
  EXPECT_EQ(-707, http_inf_client_get((echo + "/a b").c_str(), never_called, nullptr));
  // A null body with length 5 fails at sending, giving -708.
  EXPECT_EQ(-708, http_inf_client_post(echo.c_str(), never_called, nullptr, 5, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(-711, http_inf_client_get(url(peer, "/raw/huge").c_str(), never_called, nullptr));
  EXPECT_EQ(-711, http_inf_client_get(url(peer, "/raw/ftp").c_str(), never_called, nullptr));
  const std::string log = captured_log();
  // Each step logs its own failure line, with the session layer's code after the colon.
  for (const char *line : {"Open session failed: http://127.0.0.1:", "Prepare request failed: -2",
                           "Send request failed: -1", "Get resp header failed: -2"}) {
    EXPECT_NE(std::string::npos, log.find(line)) << line;
  }
}

int failing_resolver(const char *, uint32_t *, void *) { return -1; }

TEST_F(Request, UnresolvableHostAndRefusedCertificateFailToOpen) {
  // This resolver fails for every name; it is unregistered afterwards so later tests resolve
  // normally.
  unw_register_gethostbyname(failing_resolver);
  EXPECT_EQ(-706, http_inf_client_get("http://nowhere.example/x?token=s3cret", never_called, nullptr));
  unw_register_gethostbyname(nullptr);
  // The URL's query token must not show up in the log, even though opening failed.
  EXPECT_EQ(std::string::npos, captured_log().find("s3cret"));

  // The peer presents a certificate the test CA does not verify, so opening fails with -706 and
  // the hook is asked once to replace the CA list for "localhost".
  PythonPeer peer(root(), pki_.other_crt, pki_.other_key);
  ASSERT_TRUE(peer.ready());
  EXPECT_EQ(-706, http_inf_client_get(url(peer, "/files/x", true).c_str(), never_called, nullptr));
  EXPECT_EQ(std::vector<std::string>{"localhost"}, g_doubles.ca_replaced);
}

TEST_F(Request, MissingArguments) {
  const uint8_t byte = 0;
  Download d;
  EXPECT_EQ(-2, http_inf_client_get(nullptr, collect_body, nullptr));
  EXPECT_EQ(-2, http_inf_client_get("http://h/", nullptr, nullptr));
  EXPECT_EQ(-2, http_inf_client_get_file(nullptr, collect_body, nullptr, 0, 0));
  EXPECT_EQ(-2, http_inf_client_get_file("http://h/", nullptr, nullptr, 0, 0));
  EXPECT_EQ(-2, http_inf_client_post(nullptr, collect_body, &byte, 1, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(-2, http_inf_client_post("http://h/", nullptr, &byte, 1, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(-2, http_inf_client_post_custom(nullptr, collect_body, &byte, 1, nullptr, nullptr, nullptr));
  EXPECT_EQ(-2, http_inf_client_post_custom("http://h/", nullptr, &byte, 1, nullptr, nullptr, nullptr));
  EXPECT_EQ(-2, http_inf_client_put_custom("http://h/", nullptr, &byte, 1, nullptr, nullptr, nullptr));
  uint8_t buf[4];
  HttpInfResponse resp{};
  // http_inf_read_content refuses a null response, a null buffer or a zero size with -1.
  EXPECT_EQ(-1, http_inf_read_content(nullptr, buf, sizeof(buf)));
  EXPECT_EQ(-1, http_inf_read_content(&resp, nullptr, sizeof(buf)));
  EXPECT_EQ(-1, http_inf_read_content(&resp, buf, 0));
}

}  // namespace
