// Storage configuration replies: the two parsers on a table of replies, and the
// fetches (with the restriction) through the test cloud.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/cloud_oss/oss_fixture.h"

namespace oss_test {
namespace {

// Every member the storage parser reads, with values that pass its checks.
const char kGood[] =
    R"({"provider":"s3","ak":"AKID","sk":"secret","expiration":"1700003600","bucket":"zb-media",)"
    R"("endpoint":"s3.test.local","region":"us-east-1","mode":"normal","token":"TOKEN","videoLongestTime":600,)"
    R"("msgType":4,"pathConfig":{"mediaStor":"/media/new","log":"/log/new","detect":"/detect/new"}})";

// kGood with one member replaced (value as JSON) or removed (value null).
std::string good_with(const char* name, const char* value) {
  cJSON* root = cJSON_Parse(kGood);
  cJSON_DeleteItemFromObjectCaseSensitive(root, name);
  // A null value only removes the member. Otherwise the parsed JSON is added under the same name.
  if (value != nullptr) cJSON_AddItemToObject(root, name, cJSON_Parse(value));
  char* text = cJSON_PrintUnformatted(root);
  std::string out = text;
  cJSON_free(text);
  cJSON_Delete(root);
  return out;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A configuration that already holds values, to see what a reply keeps.
cloud_storage_cfg_t previous() {
  // Only ak and the three paths are set, and everything else is zero. A reply counts as applied
  // when ak differs from "old-ak".
  cloud_storage_cfg_t c{};
  snprintf(c.ak, sizeof c.ak, "old-ak");
  snprintf(c.media_path, sizeof c.media_path, "/media/old");
  snprintf(c.log_path, sizeof c.log_path, "/log/old");
  snprintf(c.detect_path, sizeof c.detect_path, "/detect/old");
  return c;
}

struct Parsed {
  int result;
  cloud_storage_cfg_t cfg;
};

Parsed parse(const std::string& reply, bool detect, int type = 1) {
  Parsed p{0, previous()};
  cJSON* root = cJSON_Parse(reply.c_str());
  EXPECT_NE(root, nullptr) << reply;
  // The detection parser takes no type. The storage parser gets type, which defaults to 1.
  p.result = detect ? cloud_parse_detect_storage_config(&p.cfg, root) : cloud_parse_storage_config(&p.cfg, root, type);
  cJSON_Delete(root);
  return p;
}

TEST(StorageConfigParse, GoodReplyFillsEveryField) {
  const Parsed p = parse(kGood, false);
  ASSERT_EQ(p.result, 0);
  const cloud_storage_cfg_t& c = p.cfg;
  EXPECT_STREQ(c.provider, "s3");
  EXPECT_STREQ(c.ak, "AKID");
  EXPECT_STREQ(c.sk, "secret");
  EXPECT_STREQ(c.expiration, "1700003600");
  EXPECT_STREQ(c.bucket, "zb-media");
  EXPECT_STREQ(c.endpoint, "s3.test.local");
  EXPECT_STREQ(c.region, "us-east-1");
  EXPECT_STREQ(c.mode, "normal");
  EXPECT_STREQ(c.token, "TOKEN");
  EXPECT_STREQ(c.media_path, "/media/new");
  EXPECT_STREQ(c.log_path, "/log/new");
  EXPECT_STREQ(c.detect_path, "/detect/new");
  EXPECT_EQ(c.video_longest_time, 600);
}

TEST(StorageConfigParse, ReplyTable) {
  // These strings sit on either side of the limits: a token of 2047 characters passes and 2048 is
  // refused. Text members such as ak pass at 127 characters and are refused at 128.
  const std::string token2047(2047, 't');
  const std::string token2048(2048, 't');
  const std::string text127(127, 'a');
  const std::string text128(128, 'a');
  struct Case {
    const char* name;
    std::string reply;
    int result;
    bool changed;  // the configuration took the reply's values
  } cases[] = {
      {"no token", good_with("token", nullptr), -803, false},
      {"token of 2047", good_with("token", quoted(token2047).c_str()), 0, true},
      {"token of 2048", good_with("token", quoted(token2048).c_str()), -803, false},
      {"token with CR LF", good_with("token", R"("abc\r\nX-Evil: 1")"), -803, false},
      {"token with a space", good_with("token", R"("abc def")"), -803, false},
      {"token not a text", good_with("token", "12"), -803, false},
      {"order expired", R"({"errorCode":"ORDER_EXPIRED"})", -2002, false},
      {"order not existed", R"({"errorCode":"CAMERA_STORAGE_ORDER_NOT_EXISTED"})", -2002, false},
      {"no ak", good_with("ak", nullptr), -803, false},
      {"no mode", good_with("mode", nullptr), -803, false},
      {"ak of 127", good_with("ak", quoted(text127).c_str()), 0, true},
      {"ak of 128", good_with("ak", quoted(text128).c_str()), -803, false},
      {"bucket with a space", good_with("bucket", R"("zb media")"), -803, false},
      {"endpoint with LF", good_with("endpoint", R"("s3.test\nlocal")"), -803, false},
      {"region with CR", good_with("region", R"("us\r")"), -803, false},
      {"path with LF", good_with("pathConfig", R"({"log":"/log\n"})"), -803, false},
      {"path of 128", good_with("pathConfig", ("{\"detect\":" + quoted(text128) + "}").c_str()), -803, false},
      {"not an object", "[1,2]", -803, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.reply, false);
    EXPECT_EQ(p.result, c.result);
    // A refused reply must leave both ak and log_path as they were, so nothing from it is applied.
    EXPECT_EQ(strcmp(p.cfg.ak, "old-ak") != 0, c.changed);
    if (!c.changed) {
      EXPECT_STREQ(p.cfg.log_path, "/log/old");
    }
  }
}

TEST(StorageConfigParse, PathsAndVideoTime) {
  struct Case {
    const char* name;
    std::string reply;
    int type;
    const char* media;
    const char* log;
    int video_time;
  } cases[] = {
      {"no pathConfig keeps the paths", good_with("pathConfig", nullptr), 1, "/media/old", "/log/old", 600},
      {"a missing path is kept", good_with("pathConfig", R"({"mediaStor":"/m2"})"), 1, "/m2", "/log/old", 600},
      {"no video time", good_with("videoLongestTime", nullptr), 1, "/media/new", "/log/new", 300},
      {"negative video time", good_with("videoLongestTime", "-5"), 1, "/media/new", "/log/new", 300},
      {"motion type leaves video time", kGood, 0, "/media/new", "/log/new", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.reply, false, c.type);
    ASSERT_EQ(p.result, 0);
    EXPECT_STREQ(p.cfg.media_path, c.media);
    EXPECT_STREQ(p.cfg.log_path, c.log);
    EXPECT_EQ(p.cfg.video_longest_time, c.video_time);
  }
}

TEST(StorageConfigParse, DetectionReplyTable) {
  struct Case {
    const char* name;
    std::string reply;
    int result;
    const char* ak;
    const char* media;
    int msg_type;
  } cases[] = {
      {"good", kGood, 0, "AKID", "/media/old", 4},
      {"no mode needed", good_with("mode", nullptr), 0, "AKID", "/media/old", 4},
      {"missing ak is kept", good_with("ak", nullptr), 0, "old-ak", "/media/old", 4},
      {"no msgType gives 1", good_with("msgType", nullptr), 0, "AKID", "/media/old", 1},
      {"no token", good_with("token", nullptr), -803, "old-ak", "/media/old", 0},
      {"ak too long", good_with("ak", quoted(std::string(200, 'a')).c_str()), -803, "old-ak", "/media/old", 0},
      {"order expired", R"({"errorCode":"ORDER_EXPIRED"})", -2002, "old-ak", "/media/old", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.reply, true);
    EXPECT_EQ(p.result, c.result);
    EXPECT_STREQ(p.cfg.ak, c.ak);
    EXPECT_STREQ(p.cfg.media_path, c.media);
    EXPECT_EQ(p.cfg.msg_type, c.msg_type);
  }
}

class StorageConfigFetch : public OssTest {};

TEST_F(StorageConfigFetch, FetchesAskForTheirTypeAndMapOrderErrors) {
  start();
  cloud_storage_cfg_t cfg{};
  ASSERT_EQ(0, cloud_get_storage_config(&cfg, 1));
  EXPECT_STREQ(cfg.provider, "s3");
  // The fixture's provider gives every path the dev01 suffix.
  EXPECT_STREQ(cfg.media_path, "/media/dev01");
  ASSERT_EQ(0, cloud_get_detect_storage_config(&cfg));
  zubo_test::Json log = cloud_->take_log();
  const auto calls = entries(log.get(), "api");
  ASSERT_EQ(calls.size(), 2u);
  // The storage fetch asks for "MediaStor" and the detection fetch for "Motion", both with API
  // version 3.1.
  EXPECT_EQ(text_member(cJSON_GetObjectItemCaseSensitive(calls[0], "body"), "type"), "MediaStor");
  EXPECT_EQ(text_member(cJSON_GetObjectItemCaseSensitive(calls[1], "body"), "type"), "Motion");
  EXPECT_EQ(text_member(calls[0], "version"), "3.1");

  // The count of 2 covers both fetches. Each maps ORDER_EXPIRED to -2002.
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"fault","api":"zubo.device.storage.config.get","kind":"error",)"
                         R"("errorCode":"ORDER_EXPIRED","count":2})"));
  EXPECT_EQ(-2002, cloud_get_storage_config(&cfg, 1));
  EXPECT_EQ(-2002, cloud_get_detect_storage_config(&cfg));
  EXPECT_EQ(-2, cloud_get_storage_config(nullptr, 1));
}

TEST_F(StorageConfigFetch, RestrictionMtuMustBePositive) {
  start();
  cloud_storage_cfg_t cfg{};
  ASSERT_EQ(0, cloud_get_storage_restriction_config(&cfg));
  EXPECT_EQ(cfg.mtu, 1048576);
  // A zero, negative, missing or text mtu gives -803 and leaves the earlier 1048576 in place.
  for (const char* result : {R"({"storage":{"mtu":0}})", R"({"storage":{"mtu":-4}})", R"({"storage":{}})", R"({})",
                             R"({"storage":{"mtu":"60"}})"}) {
    SCOPED_TRACE(result);
    ASSERT_TRUE(cloud_->ok(std::string(R"({"cmd":"fault","api":"zubo.device.restriction.config.get","kind":"result","result":)") +
                           result + "}"));
    EXPECT_EQ(-803, cloud_get_storage_restriction_config(&cfg));
    EXPECT_EQ(cfg.mtu, 1048576);
  }
}

}  // namespace
}  // namespace oss_test
