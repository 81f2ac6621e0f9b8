// URL splitting, the URL builder and the "http" log sequence.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/http/http_fixture.h"

using httptest::g_doubles;

namespace {

// ret is the expected return code; the remaining fields are checked only when it is 0.
struct UrlCase {
  const char *url;
  int ret;
  const char *scheme;  // null: none
  const char *host;
  int port;
  const char *resource;  // null: none
};

// The rows show that the port defaults to 80 even for https, that the scheme keeps its case, and
// that a colon after the first slash belongs to the resource. An empty, non-numeric or
// trailing-garbage port, a port outside 1..65535, or user info all give -2.
const UrlCase kUrls[] = {
    {"http://host.example/a/b?x=1", 0, "http", "host.example", 80, "/a/b?x=1"},
    {"https://h:8443/p", 0, "https", "h", 8443, "/p"},
    {"HTTPS://H/x", 0, "HTTPS", "H", 80, "/x"},
    {"http://10.0.0.1:80", 0, "http", "10.0.0.1", 80, nullptr},
    {"http://h", 0, "http", "h", 80, nullptr},
    {"h/p/q", 0, nullptr, "h", 80, "/p/q"},
    {"h:81", 0, nullptr, "h", 81, nullptr},
    {"http://h/a:b", 0, "http", "h", 80, "/a:b"},
    {"http://h:65535/", 0, "http", "h", 65535, "/"},
    {"http://h:/p", -2, nullptr, nullptr, 0, nullptr},
    {"http://h:abc/p", -2, nullptr, nullptr, 0, nullptr},
    {"http://h:8080x/p", -2, nullptr, nullptr, 0, nullptr},
    {"http://h:65536/", -2, nullptr, nullptr, 0, nullptr},
    {"http://h:0/", -2, nullptr, nullptr, 0, nullptr},
    {"http://h:-1/", -2, nullptr, nullptr, 0, nullptr},
    {"http://user:pw@h/", -2, nullptr, nullptr, 0, nullptr},
};

// gtest prints the URL for a failing row instead of the struct's raw bytes.
void PrintTo(const UrlCase &c, std::ostream *os) { *os << c.url; }

class UrlParse : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlParse, SplitsIntoSchemeHostPortAndResource) {
  const UrlCase &c = GetParam();
  // The buffer is prefilled with 'Z', so a string left without its NUL shows up as stray Z
  // characters in the comparisons.
  std::vector<char> buf(strlen(c.url) + 10, 'Z');
  HttpUrlParts parts{};
  ASSERT_EQ(c.ret, _http_parse_URL(c.url, buf.data(), static_cast<int>(buf.size()), &parts));
  if (c.ret != 0) return;
  EXPECT_STREQ(c.scheme, parts.scheme);
  EXPECT_STREQ(c.host, parts.host);
  EXPECT_EQ(c.port, parts.port);
  EXPECT_STREQ(c.resource, parts.resource);
}

INSTANTIATE_TEST_SUITE_P(Table, UrlParse, ::testing::ValuesIn(kUrls));

TEST(UrlParseArgs, RefusesMissingArgumentsAndShortBuffer) {
  const char *url = "http://h/p";
  std::vector<char> buf(strlen(url) + 10);
  HttpUrlParts parts{};
  EXPECT_EQ(-1, _http_parse_URL(nullptr, buf.data(), 64, &parts));
  EXPECT_EQ(-1, _http_parse_URL(url, nullptr, 64, &parts));
  EXPECT_EQ(-1, _http_parse_URL(url, buf.data(), 64, nullptr));
  EXPECT_EQ(-1, _http_parse_URL(url, buf.data(), static_cast<int>(buf.size()) - 1, &parts));
  EXPECT_EQ(0, _http_parse_URL(url, buf.data(), static_cast<int>(buf.size()), &parts));
}

TEST(UrlForLog, ShowsOnlyTheLengthOfTheQuery) {
  char out[64];
  // "sign=abcdef01" is 13 bytes, hence "<13 bytes>"; a URL with no '?' comes back unchanged.
  EXPECT_STREQ("https://h/p?<13 bytes>", http_url_for_log("https://h/p?sign=abcdef01", out, sizeof(out)));
  EXPECT_STREQ("http://h/p", http_url_for_log("http://h/p", out, sizeof(out)));
}

// ---- URL builder ----

struct BuilderDeleter {
  // Lets unique_ptr release each builder through free_http_url_h, even when an ASSERT ends the
  // test early.
  void operator()(UrlBuilder *b) const { free_http_url_h(b); }
};
using Builder = std::unique_ptr<UrlBuilder, BuilderDeleter>;

// Copies the first count entries of the parameter table.
std::vector<std::string> params(const UrlBuilder *b) {
  std::vector<std::string> out;
  for (int i = 0; i < b->table->count; ++i) out.emplace_back(b->table->params[i]);
  return out;
}

TEST(UrlBuilder, CollectsBaseAndParametersEachWithItsNul) {
  // Capacity 0 selects the default of 1024.
  Builder b(create_http_url_h(0, 4));
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(1024, b->capacity);
  ASSERT_EQ(0, set_http_url_base(b.get(), "https://a.example/d.json"));
  ASSERT_EQ(0, add_http_url_param(b.get(), "a", "zubo.device.config.get"));
  ASSERT_EQ(0, add_http_url_param(b.get(), "t", "1700000000"));
  // Each parameter is stored with its own NUL, so text reads as the base, '?' and only the first
  // parameter, while len stops just after the '?'.
  EXPECT_STREQ("https://a.example/d.json?a=zubo.device.config.get", b->text);
  EXPECT_EQ(strlen("https://a.example/d.json?"), b->len);
  EXPECT_EQ((std::vector<std::string>{"a=zubo.device.config.get", "t=1700000000"}), params(b.get()));
  // pos points one past the NUL of the last parameter.
  EXPECT_EQ(b->table->params[1] + strlen("t=1700000000") + 1, b->pos);
}

TEST(UrlBuilder, ParameterThatDoesNotFitIsTextFull) {
  // With 32 bytes, the base and '?' take 11 and "ab=cde" with its NUL takes 7, leaving 14.
  // "key=value-1234" needs 15, so it is refused, while "k=0123456789x" needs 14 and ends exactly
  // at text + 32.
  Builder b(create_http_url_h(32, 4));
  ASSERT_EQ(0, set_http_url_base(b.get(), "0123456789"));
  EXPECT_EQ(0, add_http_url_param(b.get(), "ab", "cde"));              // 6 characters after "?"
  EXPECT_EQ(-704, add_http_url_param(b.get(), "key", "value-1234"));  // 14 characters and NUL in 14
  EXPECT_EQ(1, b->table->count);
  EXPECT_EQ(0, add_http_url_param(b.get(), "k", "0123456789x"));  // 13 characters and NUL: exactly fits
  EXPECT_EQ(b->text + 32, b->pos);
}

TEST(UrlBuilder, FullTableIsRefusedAndNotCounted) {
  // With one table slot, the second parameter is refused with -705 and leaves count and pos
  // unchanged.
  Builder b(create_http_url_h(64, 1));
  ASSERT_EQ(0, set_http_url_base(b.get(), "http://h/"));
  EXPECT_EQ(0, add_http_url_param(b.get(), "a", "1"));
  char *const pos = b->pos;
  EXPECT_EQ(-705, add_http_url_param(b.get(), "b", "2"));
  EXPECT_EQ(1, b->table->count);
  EXPECT_EQ(pos, b->pos);
}

TEST(UrlBuilder, BaseEndingInQuestionMarkGetsNoSecond) {
  Builder b(create_http_url_h(64, 2));
  // A base that already ends in '?' is used as it is, and len is the base's own length.
  ASSERT_EQ(0, set_http_url_base(b.get(), "http://h/p?"));
  ASSERT_EQ(0, add_http_url_param(b.get(), "a", "1"));
  EXPECT_STREQ("http://h/p?a=1", b->text);
  EXPECT_EQ(strlen("http://h/p?"), b->len);
}

TEST(UrlBuilder, BaseIsBoundedAndArgumentsChecked) {
  Builder b(create_http_url_h(8, 2));
  EXPECT_EQ(-704, set_http_url_base(b.get(), "http://h/"));  // 9 characters and NUL in 8
  EXPECT_EQ(0, set_http_url_base(b.get(), "http://"));       // 7 and NUL
  // A null builder, base, key or value gives -2.
  EXPECT_EQ(-2, set_http_url_base(nullptr, "x"));
  EXPECT_EQ(-2, set_http_url_base(b.get(), nullptr));
  EXPECT_EQ(-2, add_http_url_param(nullptr, "a", "1"));
  EXPECT_EQ(-2, add_http_url_param(b.get(), nullptr, "1"));
  EXPECT_EQ(-2, add_http_url_param(b.get(), "a", nullptr));
}

// ---- Log sequence ----

TEST(HttpLogSeq, CreatedOnceAndEndsReachTheLogService) {
  // Clearing the doubles means log_seq_ends holds only this test's calls.
  g_doubles = {};
  EXPECT_EQ(nullptr, http_get_log_seq());
  ASSERT_EQ(0, http_log_seq_init());
  LogSeq *seq = http_get_log_seq();
  ASSERT_NE(nullptr, seq);
  EXPECT_STREQ("http", seq->name);
  // A second init returns 0 and keeps the same sequence.
  EXPECT_EQ(0, http_log_seq_init());
  EXPECT_EQ(seq, http_get_log_seq());

  LogSeqEntry failed{1, LOG_SEQ_INT, {}, {}};
  failed.value.int_value = -706;
  // Each insert followed by a reset reaches the log service as one end of "http", numbered 0, 1
  // and 2 in turn.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, insert_err_log_seq(seq, &failed));
    ASSERT_EQ(0, reset_log_seq(seq));
  }
  const std::vector<std::pair<std::string, uint32_t>> expected = {{"http", 0}, {"http", 1}, {"http", 2}};
  EXPECT_EQ(expected, g_doubles.log_seq_ends);
}

}  // namespace
