// HTTP client sessions against the Python peer and `openssl s_server`.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "tests/http/http_fixture.h"
#include "zubo_adapter/uni_network.h"

using namespace httptest;

namespace {

// Holds at most one session in s_; TearDown destroys it when a test left it open and requires
// destruction to succeed.
class Session : public HttpTest {
 protected:
  void TearDown() override {
    if (s_ != nullptr) {
      EXPECT_EQ(0, http_destroy_session(&s_));
    }
  }
  // Both trailing arguments of http_open_session are passed as 0 in every test.
  int open(const std::string &url) { return http_open_session(&s_, url.c_str(), 0, 0); }
  // Prepares and sends a request on the open session.
  int request(const std::string &path, int flags = HTTP_FLAG_USER_AGENT, int method = HTTP_GET,
              const std::string &body = "", HttpHeaderFn header_cb = nullptr, void *header_arg = nullptr) {
    // The body is copied into the member body_ because req_ keeps pointing at its bytes after this
    // call returns.
    body_ = body;
    req_ = HttpInfRequest{method, path.c_str(), HTTP_VER_1_1, reinterpret_cast<const uint8_t *>(body_.data()),
                          static_cast<int>(body_.size()), header_cb, header_arg, 0, 0};
    const int ret = http_prepare_req(s_, &req_, flags);
    // Sending happens only after a successful prepare; otherwise prepare's own code is returned.
    return ret != 0 ? ret : http_send_request(s_, &req_);
  }
  // Reads the body with reads of `size`; the results of the reads up to the
  // first one that is not above 0.
  std::vector<int> read_body(std::string *body, uint32_t size = 64) {
    std::vector<int> results;
    std::vector<uint8_t> buf(size);
    for (;;) {
      const int n = http_read_content(s_, buf.data(), size);
      results.push_back(n);
      if (n <= 0) return results;
      // With size 64, a 100-byte body gives the results {64, 36, 0}.
      body->append(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n));
    }
  }
  std::string echo(int flags, int method = HTTP_GET, const std::string &body = "", HttpHeaderFn cb = nullptr,
                   void *arg = nullptr) {
    std::string got;
    // A failed open or request yields the text "request failed", which no expected echo equals.
    if (open(url(*peer_, "/")) != 0 || request("/echo", flags, method, body, cb, arg) != 0) return "request failed";
    read_body(&got, 4096);
    return got;
  }
  void start_peer() {
    // The peer serves the test's scratch directory.
    peer_ = std::make_unique<PythonPeer>(root());
    ASSERT_TRUE(peer_->ready());
  }

  std::unique_ptr<PythonPeer> peer_;
  HttpSession *s_ = nullptr;
  HttpInfRequest req_{};
  std::string body_;
};

// ---- Responses as sent, one case per line ----

struct RawCase {
  const char *name;
  std::string raw;
  int hdr_ret;
  std::vector<int> reads;  // results of reads of 64 bytes
  std::string body;
  int state;
};

// Builds a header block of exactly total bytes, including the final blank line. With total 4095
// and a Content-Length line, the fixed parts are 17 + 19 + 8 = 44 bytes, so the fill is 4095 - 44
// - 4 = 4047.
std::string header_of_size(size_t total, const std::string &first_fields) {
  std::string head = "HTTP/1.1 200 OK\r\n" + first_fields + "X-Fill: ";
  head += std::string(total - head.size() - 4, 'f');
  return head + "\r\n\r\n";
}

const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// The header block limit sits at 4095 bytes, and the chunk-size line limit at 32 bytes counting
// its CRLF ("5;" plus 28 'x' plus CRLF). HTTP/1.0 without keep-alive, and Keep-Alive without max,
// leave the session closed. A malformed or NUL-bearing field line ends the fields, so later lines
// are ignored. A body cut short gives -12 and the failed state, and so does an empty answer, which
// leaves the state at sent.
const RawCase kRaw[] = {
    {"NoContent204", "HTTP/1.1 204 No Content\r\nServer: t\r\n\r\n", 0, {-2}, "", HTTP_SESS_IDLE},
    {"LengthZero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, {-2}, "", HTTP_SESS_IDLE},
    {"Http10Closes", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, {5, 0}, "hello", HTTP_SESS_CLOSED},
    {"Http10KeepAlive",
     "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5, max=100\r\nContent-Length: 5\r\n\r\nhello",
     0, {5, 0}, "hello", HTTP_SESS_IDLE},
    {"KeepAliveWithoutMax",
     "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=5\r\nContent-Length: 5\r\n\r\nhello", 0, {5, 0}, "hello",
     HTTP_SESS_CLOSED},
    {"ConnectionClose", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello", 0, {5, 0},
     "hello", HTTP_SESS_CLOSED},
    {"LowerCaseProtocol", "http/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhi", 0, {2, 0}, "hi", HTTP_SESS_IDLE},
    {"LongerThanRead", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), 0, {64, 36, 0},
     std::string(100, 'b'), HTTP_SESS_IDLE},
    {"OneChunk", kChunked + "5\r\nhello\r\n0\r\n\r\n", 0, {5, 0}, "hello", HTTP_SESS_IDLE},
    {"ChunkExtensionsUpperHex", kChunked + "A;x=1\r\n0123456789\r\n0;y=2\r\n\r\n", 0, {10, 0}, "0123456789",
     HTTP_SESS_IDLE},
    {"ChunkLongerThanRead", kChunked + "50\r\n" + std::string(80, 'c') + "\r\n0\r\n\r\n", 0, {64, 16, 0},
     std::string(80, 'c'), HTTP_SESS_IDLE},
    {"ChunkLineOf32Bytes", kChunked + "5;" + std::string(28, 'x') + "\r\nhello\r\n0\r\n\r\n", 0, {5, 0}, "hello",
     HTTP_SESS_IDLE},
    {"ChunkLineOver32Bytes", kChunked + "5;" + std::string(29, 'x') + "\r\nhello\r\n0\r\n\r\n", 0, {-2}, "",
     HTTP_SESS_FAILED},
    {"ChunkSizeOverflow", kChunked + "fffffffff\r\nhello\r\n", 0, {-2}, "", HTTP_SESS_FAILED},
    {"ChunkSizeWithoutDigits", kChunked + ";x\r\nhello\r\n0\r\n\r\n", 0, {-2}, "", HTTP_SESS_FAILED},
    {"ChunkLineWithoutNewline", kChunked + "5\rXhello\r\n", 0, {-2}, "", HTTP_SESS_FAILED},
    {"ChunkBoundaryWrong", kChunked + "5\r\nhelloXX0\r\n\r\n", 0, {-2}, "", HTTP_SESS_FAILED},
    {"ChunkedCutShort", kChunked + "5\r\nhel", 0, {3, -12}, "hel", HTTP_SESS_FAILED},
    {"CloseDelimited", "HTTP/1.1 200 OK\r\nServer: t\r\n\r\nuntil close", 0, {11, 0}, "until close",
     HTTP_SESS_CLOSED},
    {"LengthCutShort", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", 0, {5, -12}, "hello",
     HTTP_SESS_FAILED},
    {"MalformedFieldEndsFields", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nBroken\r\nConnection: close\r\n\r\nhello",
     0, {5, 0}, "hello", HTTP_SESS_IDLE},
    {"HeaderOf4095Bytes", header_of_size(4095, "Content-Length: 2\r\n") + "ok", 0, {2, 0}, "ok", HTTP_SESS_IDLE},
    {"HeaderOver4095Bytes", header_of_size(4096, "Content-Length: 2\r\n") + "ok", -2, {}, "", HTTP_SESS_FAILED},
    {"OtherProtocol", "FTP/1.1 200 OK\r\n\r\n", -2, {}, "", HTTP_SESS_FAILED},
    {"OtherVersion", "HTTP/2.0 200 OK\r\n\r\n", -2, {}, "", HTTP_SESS_FAILED},
    {"ShortStatus", "HTTP/1.1 20 OK\r\n\r\n", -2, {}, "", HTTP_SESS_FAILED},
    {"NoReasonSpace", "HTTP/1.1 200\r\n\r\n", -2, {}, "", HTTP_SESS_FAILED},
    {"NulInStatusLine", std::string("HTTP/1.1 200\0 OK\r\n\r\n", 20), -2, {}, "", HTTP_SESS_FAILED},
    {"NulInField", std::string("HTTP/1.1 200 OK\r\nServer: a\0b\r\nContent-Length: 2\r\n\r\nok", 53), 0, {2, 0},
     "ok", HTTP_SESS_CLOSED},  // the fields end at the bad line: read until close
    {"NegativeLength", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello", -2, {}, "", HTTP_SESS_FAILED},
    {"OverflowingLength", "HTTP/1.1 200 OK\r\nContent-Length: 4294967301\r\n\r\nhello", -2, {}, "",
     HTTP_SESS_FAILED},
    {"LengthWithGarbage", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", -2, {}, "", HTTP_SESS_FAILED},
    {"ClosedBeforeAnswer", "", -12, {}, "", HTTP_SESS_SENT},
};

void PrintTo(const RawCase &c, std::ostream *os) { *os << c.name; }

class RawResponse : public Session, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawResponse, HeaderAndBodyAsExpected) {
  const RawCase &c = GetParam();
  // Each case's bytes are stored under its name and served unchanged from /raw/<name>.
  write_file(root() + "/" + c.name, c.raw);
  start_peer();
  ASSERT_EQ(0, open(url(*peer_, "/")));
  ASSERT_EQ(0, request(std::string("/raw/") + c.name));
  HttpResponse *resp = nullptr;
  ASSERT_EQ(c.hdr_ret, http_get_response_hdr(s_, &resp));
  if (c.hdr_ret == 0) {
    // The header handed back is the record inside the session, not a copy.
    EXPECT_EQ(&s_->resp, resp);
    std::string body;
    EXPECT_EQ(c.reads, read_body(&body));
    EXPECT_EQ(c.body, body);
  }
  EXPECT_EQ(c.state, s_->state);
  // Only the oversized header logs "Header not found."; the other header failures are checked
  // through code and state alone.
  if (c.hdr_ret == -2 && c.raw.size() > 4095) {
    EXPECT_NE(std::string::npos, captured_log().find("Header not found."));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RawResponse, ::testing::ValuesIn(kRaw),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Session, ResponseRecordAndHeaderLookups) {
  write_file(root() + "/full",
             "HTTP/1.1 200 OK\r\nServer: peer/1\r\nAccept-Ranges: bytes\r\nLast-Modified: Sun, 06 Nov 1994 "
             "08:49:37 GMT\r\nContent-Type: text/plain\r\nContent-Encoding: identity\r\nConnection: Keep-Alive\r\n"
             "Keep-Alive: timeout=7, max=99\r\nX-Extra: one\r\nContent-Length: 3\r\n\r\nabc");
  start_peer();
  ASSERT_EQ(0, open(url(*peer_, "/")));
  ASSERT_EQ(0, request("/raw/full"));
  char *value = nullptr;
  // Reading a header value first reads the header.
  ASSERT_EQ(0, http_get_response_hdr_value(s_, "x-extra", &value));
  // "x-extra" found X-Extra, so header names are looked up without regard to case.
  EXPECT_STREQ("one", value);
  EXPECT_EQ(HTTP_SESS_HDR_READ, s_->state);
  const HttpResponse &r = s_->resp;
  EXPECT_STREQ("HTTP", r.protocol);
  EXPECT_EQ(HTTP_VER_1_1, r.version);
  EXPECT_EQ(200, r.status_code);
  EXPECT_STREQ("OK", r.reason_phrase);
  EXPECT_STREQ("peer/1", r.server);
  EXPECT_STREQ("bytes", r.accept_ranges);
  // Last-Modified is parsed into a numeric time.
  EXPECT_EQ(784111777u, r.modify_time);
  EXPECT_STREQ("text/plain", r.content_type);
  EXPECT_STREQ("identity", r.content_encoding);
  EXPECT_EQ(1, r.keep_alive_ack);
  EXPECT_EQ(7, r.keep_alive_timeout);
  EXPECT_EQ(99, r.keep_alive_max);
  EXPECT_EQ(0, r.chunked);
  EXPECT_EQ(3, r.content_length);
  EXPECT_EQ(-1, http_get_response_hdr_value(s_, "X-Missing", &value));

  HttpHeaderPair pairs[4];
  int count = 4;
  // count passes the capacity in and the number filled out; pairs follow header order (Server
  // first, Content-Type fourth), and filling stops at the capacity of 4.
  ASSERT_EQ(0, http_get_response_hdr_all(s_, pairs, &count));
  ASSERT_EQ(4, count);
  EXPECT_STREQ("Server", pairs[0].name);
  EXPECT_STREQ("peer/1", pairs[0].value);
  EXPECT_STREQ("Content-Type", pairs[3].name);
  std::string body;
  read_body(&body);
  EXPECT_EQ("abc", body);
}

TEST_F(Session, ReadingInSentStateSkipsBodyOfNon200) {
  start_peer();
  ASSERT_EQ(0, open(url(*peer_, "/")));
  ASSERT_EQ(0, request("/status/404"));
  uint8_t buf[64];
  // Reading content while the header is still unread reads the header first; for a non-200 status
  // the read returns -2, but the status is already stored.
  EXPECT_EQ(-2, http_read_content(s_, buf, sizeof(buf)));
  EXPECT_EQ(404, s_->resp.status_code);
  // The body is still there for a caller that wants it.
  std::string body;
  read_body(&body);
  EXPECT_EQ("status 404", body);
}

TEST_F(Session, KeptAliveSessionCarriesASecondRequest) {
  write_file(root() + "/f", "0123456789");
  start_peer();
  ASSERT_EQ(0, open(url(*peer_, "/")));
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(0, request("/files/f"));
    std::string body;
    EXPECT_EQ((std::vector<int>{10, 0}), read_body(&body));
    EXPECT_EQ("0123456789", body);
    EXPECT_EQ(HTTP_SESS_IDLE, s_->state);
    // Once a response is fully read, nothing is outstanding and the session is idle, so the next
    // request reuses the same connection.
    EXPECT_EQ(0, s_->outstanding);
  }
}

TEST_F(Session, PipelinedResponsesArrivingInOneReadAreBothServed) {
  // Nothing of the first answer (its length, its chunked coding) carries over
  // to the second.
  const std::string hello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const std::string world = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nworld";
  const std::string hello_chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  const std::string world_chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nworld\r\n0\r\n\r\n";
  // All four pairings of length-delimited and chunked answers, so neither framing leaks into the
  // next response.
  const std::pair<std::string, std::string> pairs[] = {
      {hello, world}, {hello_chunked, world}, {hello, world_chunked}, {hello_chunked, world_chunked}};
  start_peer();
  for (const auto &[first, second] : pairs) {
    SCOPED_TRACE(first + second);
    write_file(root() + "/two", first + second);
    // Each pairing starts on a fresh session, because the 404 answer is never read and stays
    // queued on the old one.
    if (s_ != nullptr) {
      ASSERT_EQ(0, http_destroy_session(&s_));
    }
    ASSERT_EQ(0, open(url(*peer_, "/")));
    // The peer sends both responses in one write; the second request is sent
    // before either is read, and its own answer stays behind them.
    ASSERT_EQ(0, request("/raw-open/two"));
    ASSERT_EQ(0, request("/status/404"));
    // Both requests are counted as outstanding before any response is read.
    EXPECT_EQ(2, s_->outstanding);
    for (const char *want : {"hello", "world"}) {
      SCOPED_TRACE(want);
      HttpResponse *resp = nullptr;
      ASSERT_EQ(0, http_get_response_hdr(s_, &resp));
      EXPECT_EQ(200, resp->status_code);
      std::string body;
      EXPECT_EQ((std::vector<int>{5, 0}), read_body(&body));
      EXPECT_EQ(want, body);
      EXPECT_EQ(HTTP_SESS_IDLE, s_->state);
    }
    EXPECT_EQ(0, s_->outstanding);
  }
}

// ---- The request as the peer received it ----

struct EchoCase {
  const char *name;
  int method;
  int flags;
  std::string body;
  std::string head;  // after the request line and Host
};

const EchoCase kEchoes[] = {
    {"GetUserAgentKeepAlive", HTTP_GET, 0x03, "", "User-Agent: ZUBO_IOT_SDK\r\nConnection: keep-alive\r\n"},
    {"HeadClose", HTTP_HEAD, 0x04, "", "Connection: close\r\n"},
    {"PostEmptyBody", HTTP_POST, 0x00, "", "Content-Length: 0\r\n"},
    {"PostForm", HTTP_POST, 0x23, "a=1&b=2",
     "User-Agent: ZUBO_IOT_SDK\r\nConnection: keep-alive\r\n"
     "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\nContent-Length: 7\r\n"},
    {"PutJsonWinsOverForm", HTTP_PUT, 0x30, "{}", "Content-Type: application/json\r\nContent-Length: 2\r\n"},
};

void PrintTo(const EchoCase &c, std::ostream *os) { *os << c.name; }

class RequestEcho : public Session, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(RequestEcho, RequestLineAndHeadersExactly) {
  const EchoCase &c = GetParam();
  start_peer();
  // Maps the method constant to the word the echo must start with; anything else is taken as PUT.
  const char *method = c.method == HTTP_GET ? "GET" : c.method == HTTP_HEAD ? "HEAD" : c.method == HTTP_POST ? "POST" : "PUT";
  const std::string expected = std::string(method) + " /echo HTTP/1.1\r\n" + host_line(*peer_) + c.head + "\r\n" + c.body;
  if (c.method == HTTP_HEAD) {
    // No body comes back, but the length tells the request's size.
    ASSERT_EQ(0, open(url(*peer_, "/")));
    ASSERT_EQ(0, request("/echo", c.flags, c.method));
    ASSERT_EQ(0, http_get_response_hdr(s_, nullptr));
    // The peer's answer to HEAD gives the echoed request's size as its Content-Length but sends no
    // body, so the session is idle right after the header.
    EXPECT_EQ(static_cast<int>(expected.size()), s_->resp.content_length);
    EXPECT_EQ(HTTP_SESS_IDLE, s_->state);  // the answer to HEAD has no body
    return;
  }
  EXPECT_EQ(expected, echo(c.flags, c.method, c.body));
}

INSTANTIATE_TEST_SUITE_P(Table, RequestEcho, ::testing::ValuesIn(kEchoes),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Session, WholeUrlAsResourceAndRangeHeader) {
  start_peer();
  ASSERT_EQ(0, open(url(*peer_, "/")));
  const std::string whole = url(*peer_, "/echo?x=1");
  // The resource is a whole URL and is sent as path plus query only. The range is start 4294967000
  // with length 296, whose last byte, 4294967000 + 296 - 1 = 4294967295, is the largest 32-bit
  // value.
  req_ = HttpInfRequest{HTTP_GET, whole.c_str(), HTTP_VER_1_0, nullptr, 0, nullptr, nullptr, 4294967000u, 296};
  ASSERT_EQ(0, http_prepare_req(s_, &req_, HTTP_FLAG_RANGE));
  ASSERT_EQ(0, http_send_request(s_, &req_));
  std::string got;
  read_body(&got, 4096);
  EXPECT_EQ("GET /echo?x=1 HTTP/1.0\r\n" + host_line(*peer_) + "Range: bytes=4294967000-4294967295\r\n\r\n", got);
}

// Two headers whose values must be sent but kept out of the log, and one that may be logged.
void add_secrets(HttpSession *s, void *) {
  http_add_header(s, 0, "Authorization", "Bearer top-secret-token");
  http_add_header(s, 0, "x-oss-security-token", "another-secret-value");
  http_add_header(s, 0, "X-Plain", "visible");
}

TEST_F(Session, CallbackHeadersSentButSecretsNeverLogged) {
  start_peer();
  const std::string got = echo(0, HTTP_PUT, "x", add_secrets);
  EXPECT_NE(std::string::npos, got.find("Authorization: Bearer top-secret-token\r\n"));
  EXPECT_NE(std::string::npos, got.find("x-oss-security-token: another-secret-value\r\nX-Plain: visible\r\n"));
  const std::string log = captured_log();
  EXPECT_NE(std::string::npos, log.find("send header:")) << log;
  EXPECT_NE(std::string::npos, log.find("X-Plain: visible"));
  // The log shows the headers that were sent but hides the values of Authorization and
  // x-oss-security-token, including the lower-case name.
  EXPECT_EQ(std::string::npos, log.find("top-secret"));
  EXPECT_EQ(std::string::npos, log.find("another-secret"));
}

TEST_F(Session, QueryOfTheRequestLineNeverLogged) {
  start_peer();
  ASSERT_EQ(0, open(url(*peer_, "/")));
  ASSERT_EQ(0, request("/echo?sign=0123456789abcdef"));
  EXPECT_EQ(std::string::npos, captured_log().find("0123456789abcdef"));
  // The query is logged only as its length: "sign=0123456789abcdef" is 21 bytes.
  EXPECT_NE(std::string::npos, captured_log().find("GET /echo?<21 bytes> HTTP/1.1"));
}

// ---- Header block limits ----

struct FillArg {
  size_t value_len;
  // ret starts at 1, so a callback that never ran cannot be mistaken for a result of 0 or -2.
  int ret = 1;
};

void add_fill(HttpSession *s, void *arg) {
  auto *fill = static_cast<FillArg *>(arg);
  fill->ret = http_add_header(s, 0, "X-Fill", std::string(fill->value_len, 'v').c_str());
}

TEST_F(Session, HeaderBlockUpTo4095BytesIsSentWhole) {
  start_peer();
  // "GET /echo HTTP/1.1\r\n" is 20 bytes; with a five-digit port the Host line is 23, so the value
  // is 4095 - 43 - 12 = 4040 bytes.
  const std::string head = "GET /echo HTTP/1.1\r\n" + host_line(*peer_);
  // The block with its empty line is 4095 bytes with this value.
  FillArg fits{4095 - head.size() - strlen("X-Fill: \r\n\r\n")};
  const std::string got = echo(0, HTTP_GET, "", add_fill, &fits);
  EXPECT_EQ(0, fits.ret);
  EXPECT_EQ(4095u, got.size());
  EXPECT_EQ(head + "X-Fill: " + std::string(fits.value_len, 'v') + "\r\n\r\n", got);
}

TEST_F(Session, HeaderOneByteOverFailsTheRequest) {
  start_peer();
  ASSERT_EQ(0, open(url(*peer_, "/")));
  const std::string head = "GET /echo HTTP/1.1\r\n" + host_line(*peer_);
  FillArg over{4096 - head.size() - strlen("X-Fill: \r\n\r\n")};
  // One byte more than fits: http_add_header returns -2, prepare fails with -2, the session fails,
  // and a later send is refused with -1.
  EXPECT_EQ(-2, request("/echo", 0, HTTP_GET, "", add_fill, &over));
  EXPECT_EQ(-2, over.ret);
  EXPECT_EQ(HTTP_SESS_FAILED, s_->state);
  EXPECT_EQ(-1, http_send_request(s_, &req_));
}

TEST_F(Session, ResourceTooLongForTheBufferFails) {
  start_peer();
  ASSERT_EQ(0, open(url(*peer_, "/")));
  // A 4097-byte resource cannot fit the 4095-byte limit checked above, so prepare fails and the
  // session is marked failed.
  EXPECT_EQ(-2, request("/" + std::string(4096, 'r')));
  EXPECT_EQ(HTTP_SESS_FAILED, s_->state);
}

struct RefusalCase {
  const char *name;
  int method;
  int version;
  const char *resource;
  int flags;
  int ret;
  int state;
};

// Only the KeepAliveAndClose row leaves the session idle and usable. Methods 0, 5 and 9 and
// version 2 are refused with -1; bad characters, a bad port in a URL resource, and a range of
// length 0 give their own codes, and all of these fail the session.
const RefusalCase kRefusals[] = {
    {"KeepAliveAndClose", HTTP_GET, 1, "/echo", 0x06, -2, HTTP_SESS_IDLE},
    {"MethodZero", 0, 1, "/echo", 0, -1, HTTP_SESS_FAILED},
    {"MethodFive", 5, 1, "/echo", 0, -1, HTTP_SESS_FAILED},
    {"MethodNine", 9, 1, "/echo", 0, -1, HTTP_SESS_FAILED},
    {"VersionTwo", HTTP_GET, 2, "/echo", 0, -1, HTTP_SESS_FAILED},
    {"SpaceInResource", HTTP_GET, 1, "/a b", 0, -2, HTTP_SESS_FAILED},
    {"LineBreakInResource", HTTP_GET, 1, "/a\r\nX-Injected: 1", 0, -2, HTTP_SESS_FAILED},
    {"LineBreakInUrlResource", HTTP_GET, 1, "http://h/a\nb", 0, -2, HTTP_SESS_FAILED},
    {"BadPortInUrlResource", HTTP_GET, 1, "http://h:x/a", 0, -1, HTTP_SESS_FAILED},
    {"RangeOfLengthZero", HTTP_GET, 1, "/echo", 0x40, -2, HTTP_SESS_FAILED},
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class PrepareRefusal : public Session, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PrepareRefusal, RefusedWithCodeAndState) {
  const RefusalCase &c = GetParam();
  start_peer();
  ASSERT_EQ(0, open(url(*peer_, "/")));
  req_ = HttpInfRequest{c.method, c.resource, c.version, nullptr, 0, nullptr, nullptr, 0, 0};
  EXPECT_EQ(c.ret, http_prepare_req(s_, &req_, c.flags));
  EXPECT_EQ(c.state, s_->state);
}

INSTANTIATE_TEST_SUITE_P(Table, PrepareRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

void add_broken_header(HttpSession *s, void *arg) {
  *static_cast<int *>(arg) = http_add_header(s, 0, "X-Bad", "one\r\nX-Injected: two");
}

TEST_F(Session, HeaderWithLineBreakFailsTheRequest) {
  start_peer();
  ASSERT_EQ(0, open(url(*peer_, "/")));
  int ret = 1;
  EXPECT_EQ(-2, request("/echo", 0, HTTP_GET, "", add_broken_header, &ret));
  EXPECT_EQ(-2, ret);
  EXPECT_EQ(-1, http_add_header(s_, 0, "X-Late", "v"));  // not prepared any more
}

TEST_F(Session, CallsInTheWrongStateOrWithoutArguments) {
  start_peer();
  ASSERT_EQ(0, open(url(*peer_, "/")));
  // The body length is 4 but there is no body, which only the send step detects.
  req_ = HttpInfRequest{HTTP_POST, "/echo", 1, nullptr, 4, nullptr, nullptr, 0, 0};
  uint8_t buf[8];
  EXPECT_EQ(-1, http_send_request(s_, &req_));                  // not prepared
  EXPECT_EQ(-1, http_get_response_hdr(s_, nullptr));            // nothing sent
  // Nothing has been sent, so there is no response to read, and no chunked request has been
  // started either.
  EXPECT_EQ(-2, http_read_content(s_, buf, sizeof(buf)));       // nothing outstanding
  EXPECT_EQ(-2, httpc_write_chunked(s_, buf, 1));               // no chunked request
  ASSERT_EQ(0, http_prepare_req(s_, &req_, 0));
  EXPECT_EQ(-1, http_send_request(s_, &req_));                  // body length without body
  EXPECT_EQ(-1, http_add_header(s_, 0, nullptr, "v"));
  EXPECT_EQ(-1, http_prepare_req(nullptr, &req_, 0));
  EXPECT_EQ(-1, http_read_content(s_, nullptr, 8));
  EXPECT_EQ(-1, http_read_content(s_, buf, 0));
  EXPECT_EQ(-1, http_get_response_hdr(nullptr, nullptr));
  EXPECT_EQ(-1, http_lowlevel_read(s_, nullptr, 8));
  EXPECT_EQ(-1, http_lowlevel_write(s_, buf, 0));
  HttpSession *none = nullptr;
  EXPECT_EQ(-1, http_destroy_session(&none));
  EXPECT_EQ(-1, http_open_session(nullptr, "http://h/", 0, 0));
  EXPECT_EQ(-1, http_open_session(&none, nullptr, 0, 0));
}

TEST_F(Session, ChunkedRequestBody) {
  start_peer();
  ASSERT_EQ(0, open(url(*peer_, "/")));
  ASSERT_EQ(0, request("/echo", HTTP_FLAG_CHUNKED, HTTP_POST));
  const std::string part1 = "hello ";
  const std::string part2(5000, 'w');
  EXPECT_EQ(0, httpc_write_chunked(s_, reinterpret_cast<const uint8_t *>(part1.data()), int(part1.size())));
  EXPECT_EQ(0, httpc_write_chunked(s_, reinterpret_cast<const uint8_t *>(part2.data()), int(part2.size())));
  // A zero-length write ends the chunked body; the echo holds the parts joined, so the peer
  // decoded the chunks.
  EXPECT_EQ(0, httpc_write_chunked(s_, nullptr, 0));
  std::string got;
  ASSERT_EQ(0, http_get_response_hdr(s_, nullptr));
  read_body(&got, 8192);
  EXPECT_EQ("POST /echo HTTP/1.1\r\n" + host_line(*peer_) + "Transfer-Encoding: chunked\r\n\r\n" + part1 + part2, got);
}

TEST_F(Session, LowLevelTransfer) {
  write_file(root() + "/f", "raw-bytes");
  start_peer();
  ASSERT_EQ(0, open(url(*peer_, "/")));
  const std::string line = "GET /files/f HTTP/1.1\r\nConnection: close\r\n\r\n";
  // A low-level write returns the number of bytes written and moves the session to the low-level
  // state, where it no longer tracks requests or responses.
  EXPECT_EQ(int(line.size()), http_lowlevel_write(s_, reinterpret_cast<const uint8_t *>(line.data()), line.size()));
  EXPECT_EQ(HTTP_SESS_LOWLEVEL, s_->state);
  std::string got;
  uint8_t buf[256];
  // Reads until the peer closes, which Connection: close asks for; the raw response keeps its
  // status line and headers.
  for (int n; (n = http_lowlevel_read(s_, buf, sizeof(buf))) > 0;) got.append(reinterpret_cast<char *>(buf), n);
  EXPECT_EQ(0u, got.find("HTTP/1.1 200 OK\r\n"));
  // The served file makes up the last 9 bytes of the raw response.
  EXPECT_EQ(got.size() - 9, got.find("raw-bytes"));
}

// ---- Opening ----

struct ResolverLog {
  // Records each name asked of test_resolver; fail makes every lookup return -1.
  std::vector<std::string> names;
  bool fail = false;
} g_resolver;

int test_resolver(const char *name, uint32_t *addr, void *) {
  g_resolver.names.emplace_back(name);
  if (g_resolver.fail) return -1;
  *addr = 0x7F000001;
  return 0;
}

TEST_F(Session, HostNamesResolvedDottedHostsNot) {
  start_peer();
  unw_register_gethostbyname(test_resolver);
  const std::string port = std::to_string(peer_->port());
  ASSERT_EQ(0, open("http://127.0.0.1:" + port));
  // A dotted-quad host is used directly and never passed to the resolver.
  EXPECT_TRUE(g_resolver.names.empty());
  // No path: "/" is requested.
  ASSERT_EQ(0, request("http://127.0.0.1:" + port));
  ASSERT_EQ(0, http_get_response_hdr(s_, nullptr));
  std::string body;
  read_body(&body);
  EXPECT_EQ("no route: /", body);
  EXPECT_EQ(0, http_destroy_session(&s_));

  ASSERT_EQ(0, open("http://door.example:" + port + "/"));
  EXPECT_EQ(std::vector<std::string>{"door.example"}, g_resolver.names);
  // The session keeps the host name as given, not the resolved address.
  EXPECT_STREQ("door.example", s_->host);
  EXPECT_EQ(0, http_destroy_session(&s_));

  g_resolver.fail = true;
  // A failed lookup makes open return -2 and leaves s_ null.
  EXPECT_EQ(-2, open("http://nowhere.example:" + port + "/"));
  EXPECT_EQ(nullptr, s_);
  EXPECT_NE(std::string::npos, captured_log().find("No entry for host nowhere.example found"));
  unw_register_gethostbyname(nullptr);
}

int closed_port() {
  const int port = ssltest::free_port();
  return port;  // nothing listens on it once the probe socket is closed
}

struct OpenCase {
  const char *name;
  std::string url;
  int ret;
  const char *connecting;  // the connect line that must be logged, null: none
};

// https without a port, and https with port 80, both connect to 443, and the scheme matches in any
// case. A 4096-byte URL (17 + 4079), a 256-byte host, a port above 65535 and the three-part
// "1.2.3" are all refused with -2 before connecting.
const OpenCase kOpens[] = {
    {"HttpsDefaultsTo443", "https://127.0.0.1/", 0, "Connecting .. 127.0.0.1:443"},
    {"HttpsPort80Becomes443", "https://127.0.0.1:80/x", 0, "Connecting .. 127.0.0.1:443"},
    {"SchemeIgnoresCase", "HTTPS://127.0.0.1/", 0, "Connecting .. 127.0.0.1:443"},
    {"UrlOf4096Bytes", "http://127.0.0.1/" + std::string(4096 - 17, 'p'), -2, nullptr},
    {"HostOver255", "http://" + std::string(256, 'h') + "/", -2, nullptr},
    {"BadPort", "http://127.0.0.1:99999/", -2, nullptr},
    {"NotAnAddress", "http://1.2.3/", -2, nullptr},
};

void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class OpenUrl : public Session, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenUrl, ConnectsWhereTheUrlSays) {
  const OpenCase &c = GetParam();
  const int ret = open(c.url);
  if (c.ret != 0) {
    EXPECT_EQ(c.ret, ret);
  } else {
    EXPECT_NE(0, ret);  // nothing serves TLS on loopback port 443
  }
  // No failed open leaves a session behind.
  EXPECT_EQ(nullptr, s_);
  if (c.connecting != nullptr) {
    EXPECT_NE(std::string::npos, captured_log().find(c.connecting)) << captured_log();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OpenUrl, ::testing::ValuesIn(kOpens),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Session, ClosedPortIsConnectFailure) {
  // A refused connection is reported as -7 and logged with the address.
  EXPECT_EQ(-7, open("http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
  EXPECT_EQ(nullptr, s_);
  EXPECT_NE(std::string::npos, captured_log().find("tcp connect failed 127.0.0.1:"));
}

TEST_F(Session, SilentServerTimesOutAfter10Seconds) {
  // The listening socket is never accepted from, so the request sits unanswered and reading the
  // header times out with -13.
  const int fd = unw_socket_create(0);
  ASSERT_EQ(0, unw_bind(fd, 0x7F000001, 0));
  ASSERT_EQ(0, unw_listen(fd, 2));
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  ASSERT_EQ(0, open("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"));
  ASSERT_EQ(0, request("/"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-13, http_get_response_hdr(s_, nullptr));
  // 9900 ms allows a little slack below the 10-second timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9900));
  unw_close(fd);
}

// ---- TLS ----

TEST_F(Session, TlsSessionVerifiesTheServerAndCarriesTheBody) {
  const std::string data = random_bytes(300000);
  write_file(root() + "/big", data);
  PythonPeer peer(root(), pki_.rsa_crt, pki_.rsa_key);
  ASSERT_TRUE(peer.ready());
  ASSERT_EQ(0, open(url(peer, "/", true))) << captured_log();
  EXPECT_NE(nullptr, s_->tls);
  // Opening over TLS adds the CA once, for the host name "localhost".
  EXPECT_EQ(std::vector<std::string>{"localhost"}, g_doubles.ca_added);
  ASSERT_EQ(0, request("/files/big"));
  std::string body;
  read_body(&body, 16384);
  EXPECT_TRUE(body == data) << body.size();
  EXPECT_TRUE(g_doubles.ca_replaced.empty());
}

TEST_F(Session, TlsServerOfUnknownCaIsRefused) {
  PythonPeer peer(root(), pki_.other_crt, pki_.other_key);
  ASSERT_TRUE(peer.ready());
  const int ret = open(url(peer, "/", true));
  // The certificate verification error is returned unchanged, the session is not kept, and the CA
  // list is asked to be replaced once.
  EXPECT_EQ(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, ret);
  EXPECT_EQ(nullptr, s_);
  EXPECT_EQ(std::vector<std::string>{"localhost"}, g_doubles.ca_replaced);
}

TEST_F(Session, TlsBodyUntilCloseFromOpensslWww) {
  const std::string data = random_bytes(70000);
  write_file(root() + "/page.bin", data);
  // s_server in -WWW mode answers GET /page.bin with the file and sends no Content-Length.
  ssltest::OpenSslServer server(dir_, {"-tls1_2", "-cert", pki_.rsa_crt, "-key", pki_.rsa_key, "-WWW"});
  ASSERT_TRUE(server.ready()) << server.output();
  ASSERT_EQ(0, open("https://localhost:" + std::to_string(server.port()) + "/")) << captured_log();
  ASSERT_EQ(0, request("/page.bin", 0, HTTP_GET));
  ASSERT_EQ(0, http_get_response_hdr(s_, nullptr)) << captured_log();
  EXPECT_EQ(-1, s_->resp.content_length);  // s_server -WWW sends no length
  std::string body;
  const std::vector<int> reads = read_body(&body, 16384);
  // The last read returns 0 because the server closes at the end of the body.
  EXPECT_EQ(0, reads.back());
  EXPECT_TRUE(body == data) << body.size();
  // A close-delimited body leaves the session closed instead of idle.
  EXPECT_EQ(HTTP_SESS_CLOSED, s_->state);
}

}  // namespace
