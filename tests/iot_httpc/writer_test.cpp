// The request writer: signed sorted query, body with the time member, AES and hex.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/iot_httpc/reply_forge.h"
#include "zubo_iot_sdk/iot_httpc.h"

namespace {

using iot_test::kKey;
const char kEndpoint[] = "https://localhost:1/d.json";

struct Built {
  int ret;
  std::string url;
  std::string form;
};

Built build(const IotHttpcReq& req, uint32_t t) {
  Built b;
  b.ret = iot_httpc_make_request(kEndpoint, req, t, &b.url, &b.form);
  return b;
}

TEST(IotHttpcWriter, RegionConfigVector) {
  const Built b = build({"zubo.device.config.get", "4.1", "zb1234567890abcdef", kKey.c_str(), nullptr, nullptr, 0,
                         "{\"token\":\"AbCd1234\",\"region\":\"AY\"}"},
                        1700000000);
  ASSERT_EQ(b.ret, 0);
  EXPECT_EQ(b.url, std::string(kEndpoint) +
                       "?a=zubo.device.config.get&et=1&other={\"token\":\"AbCd1234\",\"region\":\"AY\"}"
                       "&t=1700000000&uuid=zb1234567890abcdef&v=4.1&sign=503ffa9487446b80e5332f64b965be1c");
  EXPECT_EQ(b.form, "data=709315AC16014EA30FA0E9552383DAFD1E0B8A44EC8549086082D57B0BBF9450");
}

TEST(IotHttpcWriter, UpgradeQueryVector) {
  char body[64] = "{\"type\":0}";
  const Built b =
      build({"zubo.device.upgrade.get", "4.2", nullptr, "0123456789abcdef", "6c1234567890abcdefghij", body,
             sizeof(body), nullptr},
            1700000100);
  ASSERT_EQ(b.ret, 0);
  EXPECT_EQ(b.url, std::string(kEndpoint) +
                       "?a=zubo.device.upgrade.get&devId=6c1234567890abcdefghij&et=1&t=1700000100&v=4.2"
                       "&sign=d6fde8b6154e9e0c7bab4248e80c7944");
  EXPECT_EQ(b.form, "data=263EFD148D319FCC61781E843687F6BAC77B2B7D0B496481B9E9FAE20BF40442");
  EXPECT_STREQ(body, "{\"type\":0,\"t\":1700000100}");
}

// Without device id and UUID the query keeps a, et, t, v and sign in that order.
TEST(IotHttpcWriter, QueryWithoutIdentity) {
  const Built b = build({"zubo.device.reset", "4.0", nullptr, kKey.c_str(), nullptr, nullptr, 0, nullptr}, 42);
  ASSERT_EQ(b.ret, 0);
  const std::string query = b.url.substr(b.url.find('?') + 1);
  EXPECT_EQ(query.substr(0, query.find("&sign=")), "a=zubo.device.reset&et=1&t=42&v=4.0");
  EXPECT_EQ(query.size() - query.find("&sign=") - 6, 32u);
}

// The body's free room: the time member needs 20 bytes behind the text.
TEST(IotHttpcWriter, BodyRoomAndShapes) {
  struct Case {
    const char* text;
    uint32_t free_bytes;
    int ret;
    const char* sent;
  };
  const Case cases[] = {
      {"{\"ackId\":\"abc\"}", 19, -2, nullptr},
      {"{\"ackId\":\"abc\"}", 20, 0, "{\"ackId\":\"abc\",\"t\":1700000000}"},
      {"{}", 20, 0, "{\"t\":1700000000}"},
      {"{ \"a\":1 }\n", 20, 0, "{ \"a\":1 ,\"t\":1700000000}"},
      {"[1,2]", 40, -2, nullptr},
      {"", 40, -2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const uint32_t size = static_cast<uint32_t>(strlen(c.text)) + c.free_bytes;
    std::vector<char> body(size, '\0');
    memcpy(body.data(), c.text, strlen(c.text));
    Built b;
    b.ret = iot_httpc_make_request(kEndpoint, {"zubo.device.x", "1.0", nullptr, kKey.c_str(), "id1", body.data(), size, nullptr},
                                   1700000000, &b.url, &b.form);
    EXPECT_EQ(b.ret, c.ret);
    if (c.sent == nullptr) {
      EXPECT_TRUE(b.url.empty());
      EXPECT_TRUE(b.form.empty());
      EXPECT_STREQ(body.data(), c.text);
    } else {
      EXPECT_EQ(iot_test::decrypt_form(b.form, kKey), c.sent);
    }
  }
}

// A buffer without the end of its text within its size is not read past.
TEST(IotHttpcWriter, UnterminatedBody) {
  std::vector<char> body(64, '}');
  Built b;
  b.ret = iot_httpc_make_request(kEndpoint, {"zubo.device.x", "1.0", nullptr, kKey.c_str(), "id1", body.data(), 64, nullptr},
                                 5, &b.url, &b.form);
  EXPECT_EQ(b.ret, -2);
  EXPECT_TRUE(b.form.empty());
}

// Values go into the query unencoded and are signed as sent: one that would
// change the query or need encoding is refused.
TEST(IotHttpcWriter, UnsendableQueryValues) {
  struct Case {
    const char* dev_id;
    const char* other;
    int ret;
  };
  const Case cases[] = {
      {"dev&x=1", nullptr, -2}, {"dev#1", nullptr, -2},  {"dev%41", nullptr, -2}, {"dev 1", nullptr, -2},
      {"dev\n1", nullptr, -2},  {"dev1", "{\"a\":\"b&c\"}", -2},  {"dev1", "{\"a\":\"b\"}", 0},
      {"dev-1_x.y", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dev_id);
    const Built b = build({"zubo.device.x", "1.0", nullptr, kKey.c_str(), c.dev_id, nullptr, 0, c.other}, 5);
    EXPECT_EQ(b.ret, c.ret);
    EXPECT_EQ(b.url.empty(), c.ret != 0);
  }
}

TEST(IotHttpcWriter, KeyRules) {
  // Without a key nothing is built; a short key is zero-filled for AES and whole in the sign.
  EXPECT_EQ(build({"zubo.device.x", "1.0", nullptr, nullptr, nullptr, nullptr, 0, nullptr}, 5).ret, -2);
  EXPECT_EQ(build({"zubo.device.x", "1.0", nullptr, "", nullptr, nullptr, 0, nullptr}, 5).ret, -2);
  const Built b = build({"zubo.device.x", "1.0", nullptr, "short", nullptr, nullptr, 0, nullptr}, 7);
  ASSERT_EQ(b.ret, 0);
  EXPECT_EQ(iot_test::decrypt_form(b.form, std::string("short\0\0\0\0\0\0\0\0\0\0\0", 16)), "{\"t\":7}");
}

// The query lives in a 1024-character builder: a longer one is refused.
TEST(IotHttpcWriter, QueryTooLong) {
  const std::string other(1100, 'x');
  EXPECT_EQ(build({"zubo.device.x", "1.0", nullptr, kKey.c_str(), nullptr, nullptr, 0, other.c_str()}, 5).ret, -704);
}

}  // namespace
