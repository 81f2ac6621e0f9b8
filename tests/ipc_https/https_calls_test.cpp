// The camera's cloud API calls against the test cloud: what reaches the cloud
// (API, version, device id, decrypted body), what comes back, what is refused
// before anything is sent, and the cloud's faults.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/iot_cloud/cloud_fixture.h"
#include "tests/support/log_capture.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_iot_sdk/iot_httpc.h"
#include "zubo_ipc_sdk/https/httpc_ipc.h"
#include "zubo_middleware/httpc/http_inf.h"

namespace iot_test {
namespace {


// A second registered device signing with this device's key, so the cloud opens
// what is posted under its id.
constexpr char kOtherId[] = "6c0ther00000000000aa";

// Runs each call against the test cloud with the device log captured. Capture starts after
// CloudTest::SetUp, and uni_log_release ends it after every test.
class IpcHttpsTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    ASSERT_EQ(zubo_test::capture_device_log(1024), 0);
  }
  void TearDown() override { uni_log_release(); }

  // Looks text up in what the device log capture has recorded. clear_log empties the capture so a
  // later check sees only newer lines.
  static bool logged(const std::string& text) { return zubo_test::captured_log().count(text) > 0; }
  static void clear_log() { zubo_test::captured_log().clear(); }
};

// Whether a call must hand back a cJSON tree (kTree) or leave the result slot null (kNone).
enum class Reply { kNone, kTree };

// One call and what the single signed cloud entry must show for it. body is compared after "t" is
// removed, so it equals the caller's message unchanged. ret defaults to success, and dev_id
// defaults to this device.
struct Row {
  const char* name;
  std::function<int(cJSON**)> call;
  const char* api;
  const char* version;
  std::string body;  // decrypted, without "t"; "{}" for none
  Reply reply;
  const char* member = nullptr;  // a member the reply must hold
  int ret = 0;
  const char* dev_id = kDevId;  // the device id the request names
};

// For example, type_body("Ai") gives {"type":"Ai"}.
std::string type_body(const std::string& type) { return "{\"type\":\"" + type + "\"}"; }

TEST_F(IpcHttpsTest, EveryCall) {
  // The second argument hands start a faces member with one entry, which the acquaintance rows
  // expect back in their replies.
  start({}, ",\"faces\":[{\"id\":7,\"url\":\"f7.jpg\"}]");
  // The second device gets this device's kSecKey, so a body that names kOtherId can still be
  // opened and judged by the cloud.
  const std::string other = "{\"uuid\":\"uuid-other-0001\",\"auth_key\":\"ak-other\",\"dev_id\":\"" +
                            std::string(kOtherId) + "\",\"sec_key\":\"" + kSecKey + "\",\"local_key\":\"lk-other\"}";
  ASSERT_TRUE(cloud_->ok("{\"cmd\":\"device\",\"device\":" + other + "}"));
  // 93 characters is the longest password that fits. RefusedInputs shows that 94 is refused as too
  // long for the time and 120 as not fitting.
  const std::string pw93(93, 'p');
  // The message carries escaped quotes. Comparing the body to msg shows it is forwarded as given
  // rather than re-escaped.
  const std::string msg = "{\"time\":1700000000,\"note\":\"a \\\"b\\\"\"}";
  // The storage rows keep st.c_str(), which stays valid because st outlives the loop over the
  // rows.
  const std::string st = "zubo.device.storage.config.get";
  // The table shows which body each call builds. Several v2 storage calls differ only in their
  // type. The p2p type keeps a negative number as given. The acquaintance calls ignore their
  // message and send the device's own id. Asking with kOtherId still names kOtherId in the params
  // but this device in the body, and ends with IOT_HTTPC_ERR_UNKNOWN and no tree. Preset kind 1
  // goes to the delete API.
  const std::vector<Row> rows = {
      {"ipc storage config with body", [&](cJSON** r) { return httpc_ipc_oss_storage_cfg_get_v10(kDevId, msg.c_str(), r); },
       "zubo.device.ipc.storage.config.get", "1.0", msg, Reply::kTree, "provider"},
      {"ipc storage config without body", [](cJSON** r) { return httpc_ipc_oss_storage_cfg_get(nullptr, r); },
       "zubo.device.ipc.storage.config.get", "1.0", "{}", Reply::kTree, "bucket"},
      {"storage 1.1 with video", [](cJSON** r) { return httpc_ipc_get_self_oss_info_v10(kDevId, true, r); },
       st.c_str(), "1.1", "{\"withVideoDataStorage\":\"true\"}", Reply::kTree, "provider"},
      {"storage 1.1 without video", [](cJSON** r) { return httpc_ipc_get_self_oss_info_v10(kDevId, false, r); },
       st.c_str(), "1.1", "{\"withVideoDataStorage\":\"false\"}", Reply::kTree, "provider"},
      {"storage 2.1 human detection", [](cJSON** r) { return httpc_ipc_storage_config_get_v2(kDevId, 0, r); },
       st.c_str(), "2.1", type_body("HumanDetect"), Reply::kTree, "provider"},
      {"storage 2.1 presets", [](cJSON** r) { return httpc_ipc_preset_storage_config_get(r); }, st.c_str(), "2.1",
       type_body("Preset"), Reply::kTree, "provider"},
      {"motion storage", [](cJSON** r) { return httpc_ipc_detect_storage_cfg_get(r); }, st.c_str(), "3.1",
       type_body("Motion"), Reply::kTree, "pathConfig"},
      {"p2p config", [](cJSON** r) { return httpc_ipc_p2p_cfg_get_v20(kDevId, 4, r); },
       "zubo.device.ipc.p2p.config.get", "2.0", "{\"type\":4}", Reply::kTree, "p2pId"},
      {"p2p config negative type", [](cJSON** r) { return httpc_ipc_p2p_cfg_get(-7, r); },
       "zubo.device.ipc.p2p.config.get", "2.0", "{\"type\":-7}", Reply::kTree, "type"},
      {"password with quotes", [](cJSON** r) { return httpc_ipc_p2p_passwd_update_v10(kDevId, "pw\"1\\", r); },
       "zubo.device.ipc.password.update", "1.0", "{\"password\":\"pw\\\"1\\\\\"}", Reply::kTree},
      {"password of the longest length", [&](cJSON** r) { return httpc_ipc_p2p_passwd_update(pw93.c_str(), r); },
       "zubo.device.ipc.password.update", "1.0", "{\"password\":\"" + pw93 + "\"}", Reply::kTree},
      {"upload start", [&](cJSON** r) { return httpc_ipc_cloud_storage_event_notify_v10(kDevId, 0, msg.c_str(), r); },
       "zubo.device.ipc.media.storage.notify.upload.start", "1.0", msg, Reply::kTree, "needUpdate"},
      {"upload stop", [&](cJSON** r) { return httpc_ipc_cloud_storage_event_notify(1, msg.c_str(), r); },
       "zubo.device.ipc.media.storage.notify.upload.stop", "1.0", msg, Reply::kTree},
      {"event report", [&](cJSON** r) { return httpc_ipc_cloud_storage_event_notify(2, "{}", r); },
       "zubo.device.ipc.media.storage.report.event", "1.0", "{}", Reply::kTree},
      {"ai config 1.0", [](cJSON** r) { return httpc_ipc_ai_config_get_v1(kDevId, r); }, "zubo.device.ai.config.get",
       "1.0", "{}", Reply::kTree, "enable"},
      {"ai config 2.0", [](cJSON** r) { return httpc_ipc_ai_config_get_v2(kDevId, 3, r); },
       "zubo.device.ai.config.get", "2.0", "{\"type\":3}", Reply::kTree, "type"},
      {"ai config of this device", [](cJSON** r) { return httpc_ipc_ai_config_get(r); }, "zubo.device.ai.config.get",
       "2.0", "{\"type\":1}", Reply::kTree, "type"},
      {"ai storage", [](cJSON** r) { return httpc_ipc_ai_storage_config_get(r); }, st.c_str(), "2.1", type_body("Ai"),
       Reply::kTree, "provider"},
      {"ai storage by id", [](cJSON** r) { return httpc_ipc_ai_storage_config_get_v2(kDevId, r); }, st.c_str(), "2.1",
       type_body("Ai"), Reply::kTree, "provider"},
      {"ai detect report", [&](cJSON** r) { return httpc_ipc_ai_detect_msg_report(msg.c_str(), r); },
       "zubo.device.ai.detect.result.report", "1.0", msg, Reply::kNone},
      {"face storage", [](cJSON** r) { return httpc_ipc_ai_face_storage_config_get(r); }, st.c_str(), "3.1",
       type_body("FaceDetect"), Reply::kTree, "provider"},
      {"acquaintances", [](cJSON** r) { return httpc_ipc_ai_face_all_get_v2(kDevId, r); },
       "zubo.device.ai.face.aquaintance.sample.get", "2.0", std::string("{\"v\":2,\"devId\":\"") + kDevId + "\"}",
       Reply::kTree, "acquaintance"},
      {"acquaintances asked for another id name this device",
       [](cJSON** r) { return httpc_ipc_ai_face_all_get_v2(kOtherId, r); },
       "zubo.device.ai.face.aquaintance.sample.get", "2.0", std::string("{\"v\":2,\"devId\":\"") + kDevId + "\"}",
       Reply::kNone, nullptr, IOT_HTTPC_ERR_UNKNOWN, kOtherId},
      {"signed face", [&](cJSON** r) { return httpc_ipc_ai_face_signed_report_v2(kDevId, msg.c_str(), r); },
       "zubo.device.ai.face.report", "2.0", msg, Reply::kNone},
      {"new face", [&](cJSON** r) { return httpc_ipc_ai_new_face_report_v2(kDevId, msg.c_str(), r); },
       "zubo.device.ai.face.new.stranger.report", "2.0", msg, Reply::kTree},
      {"face request 0 ignores its message", [](cJSON** r) { return httpc_ipc_ai_face_request(0, "{\"x\":1}", r); },
       "zubo.device.ai.face.aquaintance.sample.get", "2.0", std::string("{\"v\":2,\"devId\":\"") + kDevId + "\"}",
       Reply::kTree, "acquaintance"},
      {"face request 1", [&](cJSON** r) { return httpc_ipc_ai_face_request(1, msg.c_str(), r); },
       "zubo.device.ai.face.report", "2.0", msg, Reply::kNone},
      {"face request 2", [&](cJSON** r) { return httpc_ipc_ai_face_request(2, msg.c_str(), r); },
       "zubo.device.ai.face.new.stranger.report", "2.0", msg, Reply::kTree},
      {"preset add", [](cJSON** r) { return httpc_ipc_preset_add("{\"name\":\"door\"}", r); },
       "zubo.device.ipc.memory.point.add", "2.0", "{\"name\":\"door\"}", Reply::kTree},
      {"preset delete", [](cJSON** r) { return httpc_ipc_preset_delete("{\"id\":1}", r); },
       "zubo.device.ipc.memory.point.delete", "1.0", "{\"id\":1}", Reply::kTree},
      {"preset list", [](cJSON** r) { return httpc_ipc_preset_list("{}", r); }, "zubo.device.ipc.memory.point.list",
       "1.0", "{}", Reply::kTree},
      {"preset by id", [](cJSON** r) { return httpc_ipc_preset_set(kDevId, 1, "{\"id\":2}", r); },
       "zubo.device.ipc.memory.point.delete", "1.0", "{\"id\":2}", Reply::kTree},
      {"custom call", [](cJSON** r) { return http_gw_ipc_custom_msg("zubo.device.ai.config.get", "2.0", "{\"type\":9}", r); },
       "zubo.device.ai.config.get", "2.0", "{\"type\":9}", Reply::kTree, "type"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cJSON* result = nullptr;
    // Each row makes exactly one call. The cloud entry is then checked for that call alone.
    EXPECT_EQ(row.call(&result), row.ret);
    if (row.reply == Reply::kNone) {
      EXPECT_EQ(result, nullptr);
    } else {
      EXPECT_NE(result, nullptr);
    }
    if (row.member != nullptr) {
      // A null result makes this lookup fail as well, so a row that names a member also requires a
      // tree.
      EXPECT_NE(cJSON_GetObjectItemCaseSensitive(result, row.member), nullptr) << row.member;
    }
    // cJSON_Delete ignores a null pointer, so the kNone rows need no separate branch.
    cJSON_Delete(result);
    // The log is taken after every row, so the entries checked here belong to this row's call.
    zubo_test::Json log = cloud_->take_log();
    const cJSON* e = one_signed_call(log.get());
    // Without a signed entry the rest of the checks would read through a null pointer, so the loop
    // stops instead.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(text_member(e, "api"), row.api);
    EXPECT_EQ(text_member(e, "version"), row.version);
    const cJSON* params = cJSON_GetObjectItemCaseSensitive(e, "params");
    EXPECT_EQ(text_member(params, "devId"), row.dev_id);
    // The params name the device only by devId and never carry a uuid.
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(params, "uuid"), nullptr);
    // The cloud must have been able to open the encrypted body.
    EXPECT_EQ(text_member(e, "body_verdict"), "ok");
    EXPECT_EQ(body_without_t(e), row.body);
  }
}

// What the cloud kept of the reports matches what was sent, the new-face
// answers count up, and the password never reaches the log, even at trace level.
TEST_F(IpcHttpsTest, ReportsReachTheCloud) {
  start();
  // Trace level is set before the call so that even the most verbose post lines land in the
  // capture.
  ASSERT_EQ(uni_log_set_level(LOG_LEVEL_TRACE), 0);
  cJSON* result = nullptr;
  ASSERT_EQ(httpc_ipc_p2p_passwd_update("k3y\"x", &result), 0);
  // This line proves the capture saw the post. Without it, the absence of "k3y" could come from
  // capture missing the lines rather than the password being kept out.
  EXPECT_TRUE(logged("Post Data"));  // the capture sees the post's own lines
  EXPECT_FALSE(logged("k3y"));
  cJSON_Delete(result);
  // A new-face report returns a number counting the reports so far: 1 after the first, 2 after the
  // second. The cloud keeps both in face_new.
  for (int expected = 1; expected <= 2; ++expected) {
    result = nullptr;
    ASSERT_EQ(httpc_ipc_ai_face_request(2, "{\"faceId\":0}", &result), 0);
    ASSERT_TRUE(cJSON_IsNumber(result));
    EXPECT_EQ(result->valueint, expected);
    cJSON_Delete(result);
  }
  // get_device returns the cloud's record of this device. Its uploads hold what each report
  // delivered.
  zubo_test::Json dev = cloud_->command(std::string("{\"cmd\":\"get_device\",\"dev_id\":\"") + kDevId + "\"}");
  const cJSON* uploads = cJSON_GetObjectItemCaseSensitive(
      cJSON_GetObjectItemCaseSensitive(dev.get(), "device"), "uploads");
  const cJSON* pw = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(uploads, "p2p_password"), 0);
  ASSERT_TRUE(cJSON_IsString(pw));
  // The stored password keeps its quote, so the escaping added for the request body was undone on
  // the cloud side.
  EXPECT_STREQ(pw->valuestring, "k3y\"x");
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(uploads, "face_new")), 2);
}

// A call that must be refused before anything is sent, with its return code and, optionally, text
// of the error line it logs.
struct Refusal {
  const char* name;
  std::function<int(cJSON**)> call;
  int ret;
  const char* log;  // text of the error line; null: none
};

// Inputs refused before anything is sent; the result slot stays untouched.
TEST_F(IpcHttpsTest, RefusedInputs) {
  // The cloud is started even though nothing should reach it, so the final log check can prove
  // that nothing did.
  start();
  const std::string pw120(120, 'q');
  const std::string msg = "{\"a\":1}";
  // The rows also fix the order of the checks. The kind is checked before the id. The id is
  // checked before the message, and the message before the result slot. Face request kind 3
  // returns 0 without sending or logging. Lambdas that ignore r pass a null result slot on
  // purpose. A password that is too long is refused rather than cut.
  const std::vector<Refusal> rows = {
      {"storage kind 2", [](cJSON** r) { return httpc_ipc_storage_config_get_v2(kDevId, 2, r); }, -2,
       "unknown storage kind 2"},
      {"notice kind 3 before the id check",
       [](cJSON** r) { return httpc_ipc_cloud_storage_event_notify_v10(nullptr, 3, nullptr, r); }, -2,
       "unknown notice kind 3"},
      {"notice kind -1", [](cJSON** r) { return httpc_ipc_cloud_storage_event_notify(-1, "{}", r); }, -2,
       "unknown notice kind -1"},
      {"preset kind 3 before the id check", [](cJSON** r) { return httpc_ipc_preset_set(nullptr, 3, nullptr, r); },
       -2, "unknown preset kind 3"},
      {"face request kind 3 does nothing", [](cJSON** r) { return httpc_ipc_ai_face_request(3, nullptr, r); }, 0,
       nullptr},
      {"detect report without result slot",
       [&](cJSON**) { return httpc_ipc_ai_detect_msg_report_v1(kDevId, msg.c_str(), nullptr); }, -2,
       "result is null"},
      {"signed face without result slot",
       [&](cJSON**) { return httpc_ipc_ai_face_signed_report_v2(kDevId, msg.c_str(), nullptr); }, -2,
       "result is null"},
      {"id before message", [](cJSON** r) { return httpc_ipc_ai_new_face_report_v2(nullptr, nullptr, r); }, -2,
       "gw_id is null"},
      {"message before result", [](cJSON**) { return httpc_ipc_ai_detect_msg_report(nullptr, nullptr); }, -2,
       "msg is null"},
      {"no password", [](cJSON** r) { return httpc_ipc_p2p_passwd_update(nullptr, r); }, -2, "p2p_passwd is null"},
      {"no notice text", [](cJSON** r) { return httpc_ipc_cloud_storage_event_notify(0, nullptr, r); }, -2,
       "cloud_msg is null"},
      {"no preset text", [](cJSON** r) { return httpc_ipc_preset_list(nullptr, r); }, -2, "preset_msg is null"},
      {"no storage result slot", [](cJSON**) { return httpc_ipc_oss_storage_cfg_get(nullptr, nullptr); }, -2,
       "result is null"},
      {"no id for storage", [](cJSON** r) { return httpc_ipc_get_self_oss_info_v10(nullptr, true, r); }, -2,
       "gw_id is null"},
      {"no id for p2p", [](cJSON** r) { return httpc_ipc_p2p_cfg_get_v20(nullptr, 4, r); }, -2, "gw_id is null"},
      {"no id for ai", [](cJSON** r) { return httpc_ipc_ai_config_get_v1(nullptr, r); }, -2, "gw_id is null"},
      {"no id for acquaintances", [](cJSON** r) { return httpc_ipc_ai_face_all_get_v2(nullptr, r); }, -2,
       "gw_id is null"},
      {"no motion result slot", [](cJSON**) { return httpc_ipc_detect_storage_cfg_get(nullptr); }, -2,
       "result is null"},
      {"password too long is not cut", [&](cJSON** r) { return httpc_ipc_p2p_passwd_update(pw120.c_str(), r); }, -2,
       "does not fit"},
      {"password without room for the time", [](cJSON** r) {
         // One character more than the 93 that EveryCall accepts.
         const std::string pw(94, 'p');
         return httpc_ipc_p2p_passwd_update(pw.c_str(), r);
       }, -2, "left size too small"},
      {"custom call without name", [](cJSON** r) { return http_gw_ipc_custom_msg(nullptr, "1.0", "{}", r); }, -2,
       "NULL input"},
      {"custom call without version",
       [](cJSON** r) { return http_gw_ipc_custom_msg("zubo.device.ai.config.get", nullptr, "{}", r); }, -2,
       "NULL input"},
      {"custom call without body",
       [](cJSON** r) { return http_gw_ipc_custom_msg("zubo.device.ai.config.get", "1.0", nullptr, r); }, -2,
       "NULL input"},
  };
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.name);
    // Emptying the capture per row keeps the previous row's error line from satisfying this row's
    // check.
    clear_log();
    cJSON* result = nullptr;
    EXPECT_EQ(row.call(&result), row.ret);
    // The slot starts null, so this shows that no refused call stored anything into it.
    EXPECT_EQ(result, nullptr);
    if (row.log != nullptr) {
      EXPECT_TRUE(logged(row.log)) << row.log;
    }
  }
  // After every row, the cloud log holds no API entries. So none of the refusals, including face
  // request kind 3, sent anything.
  zubo_test::Json log = cloud_->take_log();
  EXPECT_EQ(api_entries(log.get()).size(), 0u);
}

// A one-shot fault aimed at one API, and what the call must return while the fault is active.
struct FaultRow {
  const char* fault;  // members of the fault, aimed at the row's API
  const char* api;
  std::function<int(cJSON**)> call;
  int ret;
  const char* member;  // a member the reply must hold; null: none handed back
};

// The cloud's fault switches reach the camera calls as the device core's codes.
TEST_F(IpcHttpsTest, CloudFaults) {
  start();
  // The rows map cloud faults onto return codes. A device-id error and an unsigned removal notice
  // map to the device core's codes. Bad JSON and an HTTP 500 both give IOT_HTTPC_ERR_PARSE. A
  // missing result gives IOT_HTTPC_ERR_MEMBER, and a dropped connection gives
  // HTTP_INF_ERR_RESP_HDR. The result and chunked faults still succeed, and their reply must hold
  // the named member.
  const std::vector<FaultRow> rows = {
      {"\"kind\":\"error\",\"errorCode\":\"Dev_Id_Illegal\"", "zubo.device.ipc.p2p.config.get",
       [](cJSON** r) { return httpc_ipc_p2p_cfg_get(4, r); }, IOT_HTTPC_ERR_DEV_ID_ILLEGAL, nullptr},
      {"\"kind\":\"unsigned\",\"errorCode\":\"DEVICE_REMOVED\"", "zubo.device.ipc.password.update",
       [](cJSON** r) { return httpc_ipc_p2p_passwd_update("abc", r); }, IOT_HTTPC_ERR_DEV_REMOVED, nullptr},
      {"\"kind\":\"malformed\",\"what\":\"json\"", "zubo.device.ipc.media.storage.notify.upload.start",
       [](cJSON** r) { return httpc_ipc_cloud_storage_event_notify(0, "{}", r); }, IOT_HTTPC_ERR_PARSE, nullptr},
      {"\"kind\":\"malformed\",\"what\":\"no_result\"", "zubo.device.ai.face.new.stranger.report",
       [](cJSON** r) { return httpc_ipc_ai_face_request(2, "{}", r); }, IOT_HTTPC_ERR_MEMBER, nullptr},
      {"\"kind\":\"http_status\",\"status\":500", "zubo.device.storage.config.get",
       [](cJSON** r) { return httpc_ipc_ai_face_storage_config_get(r); }, IOT_HTTPC_ERR_PARSE, nullptr},
      {"\"kind\":\"drop\"", "zubo.device.ipc.memory.point.add",
       [](cJSON** r) { return httpc_ipc_preset_add("{}", r); }, HTTP_INF_ERR_RESP_HDR, nullptr},
      {"\"kind\":\"result\",\"result\":{\"needUpdate\":true,\"encryptKey\":\"0123456789abcdef\"}",
       "zubo.device.ipc.media.storage.notify.upload.start",
       [](cJSON** r) { return httpc_ipc_cloud_storage_event_notify(0, "{}", r); }, 0, "encryptKey"},
      {"\"kind\":\"chunked\",\"chunk\":1", "zubo.device.ai.face.aquaintance.sample.get",
       [](cJSON** r) { return httpc_ipc_ai_face_request(0, nullptr, r); }, 0, "acquaintance"},
  };
  for (const FaultRow& row : rows) {
    SCOPED_TRACE(row.fault);
    // The fault members are spliced into the fault command, and count 1 limits them to one call of
    // that API.
    ASSERT_TRUE(cloud_->ok(std::string("{\"cmd\":\"fault\",\"api\":\"") + row.api + "\",\"count\":1," + row.fault +
                           "}"));
    cJSON* result = nullptr;
    EXPECT_EQ(row.call(&result), row.ret);
    if (row.member != nullptr) {
      EXPECT_NE(cJSON_GetObjectItemCaseSensitive(result, row.member), nullptr);
    }
    cJSON_Delete(result);
    // The fault is spent: the next call goes through.
    result = nullptr;
    // The same lambda runs a second time, so the API and arguments match the faulted call.
    EXPECT_EQ(row.call(&result), 0);
    cJSON_Delete(result);
  }
}

}  // namespace
}  // namespace iot_test
