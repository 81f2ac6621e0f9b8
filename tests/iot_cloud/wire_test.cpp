// The writer and the reader on the wire: the cloud's faults as the device sees
// them, the writer's limits (nothing sent), the cloud time, the camera log
// report, and what a log at level 5 never shows.
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <string>

#include "tests/iot_cloud/cloud_fixture.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_iot_sdk/iot_httpc.h"

namespace iot_test {
namespace {

// Each test starts with the registered device and an empty log.
class WireTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    start();
  }
  // Taking the log empties it, so each count covers only the requests since the previous call.
  size_t api_calls() {
    zubo_test::Json log = cloud_->take_log();
    return api_entries(log.get()).size();
  }
};

TEST_F(WireTest, ReplyFaults) {
  struct Case {
    const char* fault;  // members of the fault for the next call
    int ret;            // 1: a read failure (-918 or -932)
  };
  const Case cases[] = {
      {"\"kind\":\"bad_sign\",\"form\":\"wrong\"", -1},
      {"\"kind\":\"bad_sign\",\"form\":\"upper\"", -1},
      {"\"kind\":\"bad_sign\",\"form\":\"short\"", -1},
      {"\"kind\":\"unsigned\",\"success\":true,\"result\":{\"ackId\":\"x\"}", -1},
      {"\"kind\":\"unsigned\",\"errorCode\":\"DEVICE_REMOVED\"", -2007},
      {"\"kind\":\"error\",\"errorCode\":\"expire\",\"errorMsg\":\"late\"", -947},
      {"\"kind\":\"error\",\"errorCode\":\"Dev_Id_Illegal\"", -946},
      {"\"kind\":\"error\",\"errorCode\":\"NEW_CODE\"", -933},
      {"\"kind\":\"malformed\",\"what\":\"json\"", -802},
      {"\"kind\":\"malformed\",\"what\":\"base64\"", -1},
      {"\"kind\":\"malformed\",\"what\":\"cipher\"", -1},
      {"\"kind\":\"malformed\",\"what\":\"plain\"", -1},
      {"\"kind\":\"malformed\",\"what\":\"no_t\"", -803},
      {"\"kind\":\"malformed\",\"what\":\"no_sign\"", -803},
      {"\"kind\":\"malformed\",\"what\":\"no_result\"", -803},
      {"\"kind\":\"oversize\",\"bytes\":307200", -3},
      {"\"kind\":\"chunked\",\"chunk\":1000", 0},
      {"\"kind\":\"chunked\",\"chunk\":1", 0},
      {"\"kind\":\"http_status\",\"status\":500", -802},
      {"\"kind\":\"drop\"", -711},
      {"\"kind\":\"cut\",\"bytes\":20", 1},
      {"\"kind\":\"delay\",\"seconds\":1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // count 1 limits the fault to the next call, so each case starts from a normal cloud.
    ASSERT_TRUE(cloud_->ok(std::string("{\"cmd\":\"fault\",\"api\":\"zubo.device.dynamic.config.get\",\"count\":1,") +
                           c.fault + "}"));
    cJSON* result = nullptr;
    const int ret = http_dynamic_cfg_get(&result);
    if (c.ret == 1) {
      EXPECT_TRUE(ret == -918 || ret == -932) << ret;
    } else {
      EXPECT_EQ(ret, c.ret);
    }
    // result is set only on success; cJSON_Delete accepts the nullptr left by failures.
    EXPECT_EQ(result != nullptr, c.ret == 0);
    if (c.ret == 0) {
      // "ack-0001" is what the unfaulted cloud replies, showing chunked and delayed replies arrive
      // whole.
      EXPECT_EQ(text_member(result, "ackId"), "ack-0001");
    }
    cJSON_Delete(result);
  }
}

// A chunked reply that passes the limit in total is refused as well.
TEST_F(WireTest, ChunkedOversize) {
  // The two faults on one API combine: a 300000-byte reply sent in 4096-byte chunks, refused with
  // the same -3 as the unchunked 307200-byte case.
  ASSERT_TRUE(cloud_->ok("{\"cmd\":\"fault\",\"api\":\"zubo.device.token.create\",\"count\":1,\"kind\":\"oversize\","
                         "\"bytes\":300000}"));
  ASSERT_TRUE(cloud_->ok("{\"cmd\":\"fault\",\"api\":\"zubo.device.token.create\",\"count\":1,\"kind\":\"chunked\","
                         "\"chunk\":4096}"));
  cJSON* result = nullptr;
  EXPECT_EQ(http_get_dev_token_create(&result), -3);
  EXPECT_EQ(result, nullptr);
}

// The body buffer's room for the time member, through the camera's entry point.
TEST_F(WireTest, BodyRoomOnTheWire) {
  // The text is 16 bytes, so the buffers are 35 and 36 bytes; 20 free bytes is the least the call
  // accepts, and with 19 nothing reaches the cloud.
  for (const uint32_t free_bytes : {19u, 20u}) {
    SCOPED_TRACE(free_bytes);
    const std::string text = "{\"type\":\"Motion\"}";
    std::vector<char> body(text.size() + free_bytes, '\0');
    memcpy(body.data(), text.data(), text.size());
    cJSON* result = nullptr;
    const int ret = iot_httpc_common_post("zubo.device.storage.config.get", "3.1", nullptr, kDevId, body.data(),
                                          static_cast<uint32_t>(body.size()), nullptr, &result);
    EXPECT_EQ(ret, free_bytes == 19 ? -2 : 0);
    EXPECT_EQ(api_calls(), free_bytes == 19 ? 0u : 1u);
    cJSON_Delete(result);
  }
  // A query value that cannot be sent unencoded is not sent either.
  cJSON* result = nullptr;
  // The '#' in the device id makes the call return -2 without a request.
  EXPECT_EQ(iot_httpc_common_post("zubo.device.token.create", "1.0", nullptr, "6c12#3", nullptr, 0, nullptr, &result),
            -2);
  EXPECT_EQ(api_calls(), 0u);
}

// The IoT API's entry point posts a copy of the caller's text, which keeps it.
TEST_F(WireTest, CommonPostCopiesTheBody) {
  // A const array shows the caller's text is left as it was while the cloud still receives the
  // same object.
  const char body[] = "{\"floor\":2}";
  cJSON* result = nullptr;
  EXPECT_EQ(httpc_common_post("zubo.device.property.save", "1.0", nullptr, kDevId, body, nullptr, &result), 0);
  EXPECT_TRUE(cJSON_IsTrue(result));
  cJSON_Delete(result);
  EXPECT_STREQ(body, "{\"floor\":2}");
  zubo_test::Json log = cloud_->take_log();
  const auto entries = api_entries(log.get());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(body_without_t(entries[0]), "{\"floor\":2}");
  EXPECT_EQ(text_member(entries[0], "sign"), "ok");
}

// The reply's "t" is the cloud's clock.
TEST_F(WireTest, CloudTime) {
  // Setting the device clock far in the past makes a correction visible: after one call it lies
  // within 5 seconds of the host clock.
  uni_time_set_posix(1000, TIME_SRC_TM);
  ASSERT_LT(uni_time_get_posix(), 2000u);
  cJSON* result = nullptr;
  ASSERT_EQ(http_get_restriction_config(&result), 0);
  cJSON_Delete(result);
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  EXPECT_GE(uni_time_get_posix() + 5, now);
  EXPECT_LE(uni_time_get_posix(), now + 5);
}

TEST_F(WireTest, LogReport) {
  // Before httpc_ipc_log_buf_init the report is refused with -2.
  EXPECT_EQ(httpc_ipc_log_report("a.c", 1, "m", 1, "x"), -2);  // no buffer yet
  ASSERT_EQ(httpc_ipc_log_buf_init(), 0);
  struct Case {
    const char* path;
    int type;
    const char* type_member;  // null: none
    const char* data_end;     // the end of "data"
  };
  // Type 1 records keep only the file's base name, cut at '/' or '\\', or "Null" for a null path;
  // type 2 sends the plain message as zubo_p2p_log; type 7 sends no type member.
  const Case cases[] = {
      {"/src/a\\b/ring.cpp", 1, "ipc_log", "][ring.cpp:42] door 2 \"open\""},
      {nullptr, 1, "ipc_log", "][Null:42] door 2 \"open\""},
      {"/src/p2p.c", 2, "zubo_p2p_log", "door 2 \"open\""},
      {"/src/x.c", 7, nullptr, "door 2 \"open\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(httpc_ipc_log_report(c.path, 42, "mod", c.type, "door %d \"%s\"", 2, "open"), 0);
    zubo_test::Json log = cloud_->take_log();
    const auto entries = api_entries(log.get());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(text_member(entries[0], "api"), "zubo.device.log.report");
    EXPECT_EQ(text_member(entries[0], "version"), "1.0");
    const cJSON* body = cJSON_GetObjectItemCaseSensitive(entries[0], "body");
    EXPECT_EQ(text_member(body, "type"), c.type_member != nullptr ? c.type_member : "");
    const std::string data = text_member(body, "data");
    ASSERT_GE(data.size(), strlen(c.data_end));
    EXPECT_EQ(data.substr(data.size() - strlen(c.data_end)), c.data_end);
    if (c.type == 1) {
      EXPECT_EQ(data[0], '[');
      EXPECT_NE(data.find(" ZUBO]["), std::string::npos);
    } else {
      EXPECT_EQ(data, c.data_end);
    }
  }
  // The compact record must fit the 5120-byte buffer; nothing is sent otherwise.
  const std::string big(5100, 'x');
  EXPECT_EQ(httpc_ipc_log_report("a.c", 1, "m", 2, "%s", big.c_str()), -1);
  EXPECT_EQ(api_calls(), 0u);
}

// Guards g_log, since the logger may call capture from other threads.
std::mutex g_log_lock;
std::string g_log;

void capture(const char* line) {
  std::lock_guard lock(g_log_lock);
  g_log += line;
}

// At the most detailed level no key, token, sign or plaintext reaches the log.
TEST_F(WireTest, SecretsNeverLogged) {
  // Trace level with capture as the sink; the requests below cover URL config, activation, a
  // plaintext property, token creation and a reset whose reply fails its signature check.
  ASSERT_EQ(uni_log_create_manage(LOG_LEVEL_TRACE, 1024, capture), 0);
  cJSON* result = nullptr;
  ASSERT_EQ(httpc_gw_get_urlcfg_v41(cloud_->url().c_str(), kUuid, kAuthKey, "AZ", kToken, &result), 0);
  cJSON_Delete(result);
  // Set to REGISTERED so that activation goes through its request.
  get_gw_cntl()->gw_wsm.stat = GW_REGISTERED;
  ASSERT_EQ(http_gw_active_v41(&result), 0);
  cJSON_Delete(result);
  ASSERT_EQ(http_gw_property_save("{\"note\":\"PLAINTEXT-MARKER\"}"), 0);
  ASSERT_EQ(http_get_dev_token_create(&result), 0);
  const std::string token = text_member(result, "token");
  cJSON_Delete(result);
  ASSERT_TRUE(cloud_->ok("{\"cmd\":\"fault\",\"api\":\"zubo.device.reset\",\"count\":1,\"kind\":\"bad_sign\"}"));
  EXPECT_EQ(gw_reset_by_gwid(kDevId), -1);
  std::string log;
  {
    std::lock_guard lock(g_log_lock);
    // The text is copied under the lock before the logger is released.
    log = g_log;
  }
  uni_log_release();
  // Without this a capture that saw nothing would let every secret check pass.
  EXPECT_NE(log.find("Post URL"), std::string::npos);  // the capture saw the requests
  // The list also covers the first 16 characters of the auth key, the token the cloud just created
  // and the text "sign=".
  for (const std::string& secret :
       {std::string(kAuthKey), std::string(kAuthKey).substr(0, 16), std::string(kSecKey), std::string(kLocalKey),
        std::string(kToken), token, std::string("PLAINTEXT-MARKER"), std::string("secKey"), std::string("sign=")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace iot_test
