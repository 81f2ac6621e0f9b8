// Each cloud API call against the test cloud: what it sends (API, version,
// identity, decrypted body), that the cloud accepts its sign, and its result.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/iot_cloud/cloud_fixture.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_iot_sdk/iot_httpc.h"

namespace iot_test {
namespace {

// Adds nothing to CloudTest; each test calls start with the cloud setup it needs.
class CloudCallsTest : public CloudTest {};

// One cloud call and what its single log entry must show.
struct Row {
  const char* name;
  // Gets a result slot. Rows that hand back nothing ignore it, so result stays null and
  // cJSON_Delete(nullptr) does nothing.
  std::function<int(cJSON**)> call;
  const char* api;
  const char* version;  // null: sent without one
  std::string body;     // decrypted, without "t"; "" for none
  const char* result_member;  // a member the result must hold; null: no result handed back
};

// The devId member text that the expected bodies are built from.
const std::string kDev = std::string("\"devId\":\"") + kDevId + "\"";

TEST_F(CloudCallsTest, EveryCall) {
  // The firmware list has three entries: a type 0 release, a silent type 0 one, and a type 1 one
  // for sub-1. There are also three timers. The upgrade and timer rows are answered from these.
  start({}, ",\"firmware\":[{\"type\":0,\"file\":\"fw.bin\",\"version\":\"1.3.0\"},"
            "{\"type\":0,\"file\":\"fw.bin\",\"version\":\"1.3.1\",\"silent\":true},"
            "{\"type\":1,\"file\":\"fw.bin\",\"version\":\"0.9\",\"sub_id\":\"sub-1\"}],"
            "\"timers\":[{\"id\":1},{\"id\":2},{\"id\":3}]");
  // Gives the cloud the file that the firmware entries name; the data text is taken as given.
  ASSERT_TRUE(cloud_->ok("{\"cmd\":\"file\",\"name\":\"fw.bin\",\"data\":\"AAECAwQ=\"}"));
  // Two module attributes for the sub-device versions row. Its expected body lists the
  // sub-device's own 0.9 first, then each module as a type and softVer pair.
  const GwAttr modules[] = {{1, "7.0"}, {3, "8.1"}};
  // Some members are escaped JSON text and others are plain JSON. Gateway "versions" is a JSON
  // array inside a string, while the sub-device "versions" is a plain array. "skill" is the
  // caller's text embedded as a string, so each quote gains another level of escaping. Offset,
  // limit and lastFetchTime go as strings.
  const std::vector<Row> rows = {
      {"timer.get", [](cJSON** r) { return http_gw_get_timer(1, 2, r); }, "zubo.device.timer.get", "4.0",
       "{" + kDev + ",\"offset\":\"1\",\"limit\":\"2\"}", "timers"},
      {"timer.count", [](cJSON** r) { return http_gw_get_timer_cnt(1700000000, r); }, "zubo.device.timer.count",
       "4.0", "{" + kDev + ",\"lastFetchTime\":\"1700000000\"}", "count"},
      {"reset", [](cJSON**) { return gw_reset_by_gwid(kDevId); }, "zubo.device.reset", "4.0", "", nullptr},
      {"upgrade.get", [](cJSON** r) { return http_gw_check_upgrade_info(0, r); }, "zubo.device.upgrade.get", "4.2",
       "{\"type\":0}", "url"},
      {"upgrade.get sub-device",
       [](cJSON** r) { return http_device_check_upgrade_info_by_devid("sub-1", 1, r); }, "zubo.device.upgrade.get",
       "4.2", "{\"subId\":\"sub-1\",\"type\":1}", "hmac"},
      {"upgrade.status.update", [](cJSON**) { return http_gw_upgrd_stat_update(0, 2); },
       "zubo.device.upgrade.status.update", "4.1", "{\"type\":0,\"upgradeStatus\":2}", nullptr},
      {"upgrade.status.update sub-device", [](cJSON**) { return http_dev_upgrd_stat_update("sub-1", 1, 3); },
       "zubo.device.upgrade.status.update", "4.1", "{\"subId\":\"sub-1\",\"upgradeStatus\":3,\"type\":1}", nullptr},
      {"versions.update", [](cJSON**) { return http_gw_update_version_v41(); }, "zubo.device.versions.update", "4.1",
       "{\"versions\":\"[{\\\"type\\\":0,\\\"protocolVer\\\":\\\"2.2\\\",\\\"baselineVer\\\":\\\"40.00\\\","
       "\\\"softVer\\\":\\\"1.2.0\\\",\\\"cadVer\\\":\\\"1.0.1\\\",\\\"cdVer\\\":\\\"1.0.0\\\"},"
       "{\\\"type\\\":9,\\\"softVer\\\":\\\"3.4.5\\\"}]\"}",
       nullptr},
      {"versions.update sub-device",
       [&](cJSON**) { return http_dev_update_version("sub-1", 1, "0.9", modules, 2); },
       "zubo.device.versions.update", "4.1",
       "{\"subId\":\"sub-1\",\"versions\":[{\"type\":1,\"softVer\":\"0.9\"},{\"type\":1,\"softVer\":\"7.0\"},"
       "{\"type\":3,\"softVer\":\"8.1\"}]}",
       nullptr},
      {"dynamic.config.get", [](cJSON** r) { return http_dynamic_cfg_get(r); }, "zubo.device.dynamic.config.get",
       "1.0", "", "ackId"},
      {"dynamic.config.ack", [](cJSON**) { return httpc_dynamic_cfg_ack("ack-0001"); },
       "zubo.device.dynamic.config.ack", "1.0", "{\"ackId\":\"ack-0001\"}", nullptr},
      {"upgrade.silent.get", [](cJSON** r) { return http_get_self_fm_ug_info(nullptr, r); },
       "zubo.device.upgrade.silent.get", "4.2", "{\"subId\":null}", "version"},
      {"skill.update", [](cJSON**) { return http_dev_update_skill(nullptr, "{\"webrtc\":3,\"name\":\"a\\\"b\"}"); },
       "zubo.device.skill.update", "1.0", "{\"skill\":\"{\\\"webrtc\\\":3,\\\"name\\\":\\\"a\\\\\\\"b\\\"}\"}", nullptr},
      {"skill.update sub-device", [](cJSON**) { return http_dev_update_skill("sub-1", "{\"webrtc\":3}"); },
       "zubo.device.skill.update", "1.0", "{\"subId\":\"sub-1\",\"skill\":\"{\\\"webrtc\\\":3}\"}", nullptr},
      {"storage.config.get 1.1", [](cJSON** r) { return httpc_get_self_oss_info_v10(r, 1); },
       "zubo.device.storage.config.get", "1.1", "{\"withVideoDataStorage\":\"true\"}", "provider"},
      {"storage.config.get 3.1 media", [](cJSON** r) { return http_get_self_oss_info(r, 1); },
       "zubo.device.storage.config.get", "3.1", "{\"type\":\"MediaStor\"}", "provider"},
      {"storage.config.get 3.1 motion", [](cJSON** r) { return http_get_self_oss_info(r, 0); },
       "zubo.device.storage.config.get", "3.1", "{\"type\":\"Motion\"}", "provider"},
      {"timer.log.upload", [](cJSON**) { return http_upload_timer_log("{\"logs\":[1,2]}"); },
       "zubo.device.timer.log.upload", "1.0", "{\"logs\":[1,2]}", nullptr},
      {"construction.config.upload", [](cJSON**) { return http_put_cloud_config("{\"floor\":3}"); },
       "zubo.device.construction.config.upload", "1.0", "{\"floor\":3}", nullptr},
      {"property.save", [](cJSON**) { return http_gw_property_save("{}"); }, "zubo.device.property.save", "1.0", "{}",
       nullptr},
      {"restriction.config.get", [](cJSON** r) { return http_get_restriction_config(r); },
       "zubo.device.restriction.config.get", "1.0", "", "videoLongestTime"},
      {"domain.certificate.get", [](cJSON** r) { return httpc_iot_certificate_get_v10(r, "oss.test.local"); },
       "zubo.device.domain.certificate.get", "1.0", "{\"domain\":\"oss.test.local\"}", nullptr},
      {"ipc.storage.secret.get", [](cJSON** r) { return httpc_iot_cloud_storage_encrypt_key_get(r); },
       "zubo.device.ipc.storage.secret.get", "1.0", "", "encryptKey"},
      {"token.create", [](cJSON** r) { return http_get_dev_token_create(r); }, "zubo.device.token.create", "1.0", "",
       "token"},
      {"reset log", [](cJSON**) { return http_put_rst_log("watchdog \"A\"\n"); }, "atop.online.debug.log", nullptr,
       "{\"data\":\"watchdog \\\"A\\\"\\n\"}", nullptr},
  };
  // Each row must lead to exactly one signed call, and the log is taken per row so a row sees only
  // its own entry.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cJSON* result = nullptr;
    EXPECT_EQ(row.call(&result), 0);
    if (row.result_member != nullptr) {
      EXPECT_NE(cJSON_GetObjectItemCaseSensitive(result, row.result_member), nullptr);
    }
    cJSON_Delete(result);
    zubo_test::Json log = cloud_->take_log();
    const cJSON* e = one_signed_call(log.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(text_member(e, "api"), row.api);
    // The version member is a string exactly when the row names one; the reset-log row is sent
    // without any.
    EXPECT_EQ(cJSON_IsString(cJSON_GetObjectItemCaseSensitive(e, "version")), row.version != nullptr);
    if (row.version != nullptr) {
      EXPECT_EQ(text_member(e, "version"), row.version);
    }
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(e, "order_ok")));
    const cJSON* params = cJSON_GetObjectItemCaseSensitive(e, "params");
    // Every call here identifies the device by devId and never by uuid, unlike activation and the
    // pre-activation bootstrap.
    EXPECT_EQ(text_member(params, "devId"), kDevId);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(params, "uuid"), nullptr);
    // The cloud's verdict on the body it received.
    EXPECT_EQ(text_member(e, "body_verdict"), "ok");
    const std::string body = body_without_t(e);
    // A call with no members of its own still has a body; with "t" removed it reads "{}".
    EXPECT_EQ(body, row.body.empty() ? "{}" : row.body);
  }
}

// The domain's certificate comes back as a text result.
TEST_F(CloudCallsTest, CertificateIsText) {
  // The certificate comes back as a cJSON string rather than an object; longer than 100 characters
  // is all that is checked of it.
  start();
  cJSON* result = nullptr;
  ASSERT_EQ(httpc_iot_certificate_get_v10(&result, "oss.test.local"), 0);
  EXPECT_TRUE(cJSON_IsString(result));
  EXPECT_GT(strlen(result->valuestring), 100u);
  cJSON_Delete(result);
}

// present and absent name members that activation's body must or must not hold.
struct ActiveRow {
  const char* name;
  const char* serial_no;
  const char* dev_id;
  bool fk;
  std::vector<const char*> present;
  std::vector<const char*> absent;
};

TEST_F(CloudCallsTest, Activation) {
  start();
  // Only its address matters: a non-null marker makes options read {"isFK":true}, and null makes
  // it false.
  static int fk_marker = 0;
  // An empty serial number and device id are left out like absent ones: hid and devId are both
  // missing in the second row.
  const std::vector<ActiveRow> rows = {
      {"serial and id", "SN-0001", kDevId, true, {"hid", "devId", "modules", "skillParam"}, {}},
      {"neither serial nor id", "", "", false, {"modules", "skillParam"}, {"hid", "devId"}},
      {"no serial", nullptr, kDevId, false, {"devId", "skillParam"}, {"hid"}},
  };
  // The camera's activation skills: fixed apart from the channel count (none here).
  const std::string skills =
      "{\"type\":4,\"skill\":{\"localStorage\":1,\"cloudStorage\":1,\"webrtc\":3,\"video_num\":0,"
      "\"sdk_version\":\"4.8.10\"}}";
  for (const ActiveRow& row : rows) {
    SCOPED_TRACE(row.name);
    GwCntl* gw = get_gw_cntl();
    // The serial, id, status and marker are set before each call because activation builds its
    // body from them.
    gw->serial_no = row.serial_no;
    strcpy(gw->gw_if.id, row.dev_id);
    gw->gw_wsm.stat = GW_REGISTERED;
    set_fk_marker(row.fk ? &fk_marker : nullptr);
    cJSON* result = nullptr;
    ASSERT_EQ(http_gw_active_v41(&result), 0);
    EXPECT_EQ(text_member(result, "devId"), kDevId);
    EXPECT_EQ(text_member(result, "secKey"), kSecKey);
    EXPECT_EQ(text_member(result, "localKey"), kLocalKey);
    cJSON_Delete(result);
    zubo_test::Json log = cloud_->take_log();
    const auto entries = api_entries(log.get());
    ASSERT_EQ(entries.size(), 1u);
    const cJSON* e = entries[0];
    EXPECT_EQ(text_member(e, "api"), "zubo.device.active");
    EXPECT_EQ(text_member(e, "version"), "4.1");
    EXPECT_EQ(text_member(e, "sign"), "ok");
    // Activation is keyed by "auth" and names the device by uuid, since it has no devId to sign
    // with yet.
    EXPECT_EQ(text_member(e, "key"), "auth");
    const cJSON* params = cJSON_GetObjectItemCaseSensitive(e, "params");
    EXPECT_EQ(text_member(params, "uuid"), kUuid);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(params, "devId"), nullptr);
    const cJSON* body = cJSON_GetObjectItemCaseSensitive(e, "body");
    for (const char* m : row.present) EXPECT_NE(cJSON_GetObjectItemCaseSensitive(body, m), nullptr) << m;
    for (const char* m : row.absent) EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(body, m), nullptr) << m;
    // The JSON texts inside parse as JSON on the cloud.
    const cJSON* checks = cJSON_GetObjectItemCaseSensitive(e, "checks");
    cJSON* check = nullptr;
    // Each member of checks is the cloud's parse verdict on one embedded JSON text, and
    // check->string names it in the failure message.
    cJSON_ArrayForEach(check, checks) EXPECT_TRUE(cJSON_IsTrue(check)) << check->string;
    EXPECT_EQ(text_member(body, "options"), row.fk ? "{\"isFK\":true}" : "{\"isFK\":false}");
    EXPECT_EQ(text_member(body, "token"), kToken);
    EXPECT_EQ(text_member(body, "productKey"), kProductKey);
    EXPECT_EQ(text_member(body, "cadVer"), "1.0.1");
    EXPECT_EQ(text_member(body, "cdVer"), "1.0.0");
    // hid is compared only when the serial number is non-empty; the other rows expect it absent.
    if (row.serial_no != nullptr && row.serial_no[0] != '\0') {
      EXPECT_EQ(text_member(body, "hid"), row.serial_no);
    }
    EXPECT_EQ(text_member(body, "skillParam"), skills);
    // The single type 9 entry matches the 3.4.5 module that versions.update sends, with "online"
    // added.
    EXPECT_EQ(text_member(body, "modules"), "[{\"type\":9,\"softVer\":\"3.4.5\",\"online\":true}]");
  }
}

// A device with no module entries (abi 2, no attributes) sends no modules.
TEST_F(CloudCallsTest, ActivationWithoutModules) {
  start();
  // abi 2 with no attributes gives no module entries, so the body holds no modules member.
  get_gw_cntl()->gw_if.abi = 2;
  cJSON* result = nullptr;
  ASSERT_EQ(http_gw_active_v41(&result), 0);
  cJSON_Delete(result);
  zubo_test::Json log = cloud_->take_log();
  const auto entries = api_entries(log.get());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(entries[0], "body"), "modules"),
            nullptr);
}

// The delete status: the cloud's verdict on the device as a status.
TEST_F(CloudCallsTest, DeleteStatus) {
  // The registry states "ok", "removed" and "reset" map to status 0, 1 and 2. A signed
  // DEVICE_REMOVED error returns -2007 and leaves status untouched. An unsigned GATEWAY_NOT_EXISTS
  // answer returns 0 with status 1.
  start();
  struct Case {
    const char* state;  // registry state
    const char* fault;  // or a fault for the next call
    int ret;
    int status;
  };
  const Case cases[] = {
      {"ok", nullptr, 0, 0},
      {"removed", nullptr, 0, 1},
      {"reset", nullptr, 0, 2},
      {"ok", "{\"kind\":\"error\",\"errorCode\":\"DEVICE_REMOVED\"}", -2007, -1},
      {"ok", "{\"kind\":\"unsigned\",\"errorCode\":\"GATEWAY_NOT_EXISTS\"}", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    ASSERT_TRUE(cloud_->ok("{\"cmd\":\"device\",\"device\":" + device_json(std::string(",\"state\":\"") + c.state +
                                                                           "\"") + "}"));
    if (c.fault != nullptr) {
      std::string f = c.fault;
      // Inserts after the opening '{', so "{\"kind\":...}" becomes
      // "{\"cmd\":\"fault\",\"api\":...,\"count\":1,\"kind\":...}".
      f.insert(1, "\"cmd\":\"fault\",\"api\":\"zubo.device.delete.status.get\",\"count\":1,");
      ASSERT_TRUE(cloud_->ok(f));
    }
    // Preset to -1 so a call that writes nothing shows as -1.
    int status = -1;
    EXPECT_EQ(http_gw_get_delete_status(&status), c.ret);
    EXPECT_EQ(status, c.status);
  }
  // A null status slot is refused with -2.
  EXPECT_EQ(http_gw_get_delete_status(nullptr), -2);
}

// Inputs the builders refuse before anything is sent.
TEST_F(CloudCallsTest, RefusedInputs) {
  start();
  // Shared by the cases that take a slot; it must still be null after every refusal.
  cJSON* result = nullptr;
  const std::vector<std::pair<const char*, std::function<int()>>> cases = {
      {"no result slot", [] { return http_gw_get_timer(0, 1, nullptr); }},
      {"no ack id", [] { return httpc_dynamic_cfg_ack(nullptr); }},
      {"no skill", [] { return http_dev_update_skill(nullptr, nullptr); }},
      {"no sub id", [&] { return http_device_check_upgrade_info_by_devid(nullptr, 0, &result); }},
      {"no reset text", [] { return http_put_rst_log(nullptr); }},
      {"no caller text", [] { return http_gw_property_save(nullptr); }},
      {"device id with '&'",
       [&] {
         // The id is put back right after the call so later cases keep the normal id.
         strcpy(get_gw_cntl()->gw_if.id, "6c12&x=1");
         const int ret = http_dynamic_cfg_get(&result);
         strcpy(get_gw_cntl()->gw_if.id, kDevId);
         return ret;
       }},
      {"no secret key",
       [] {
         // The secret key is emptied only for this call and then restored.
         get_gw_cntl()->gw_ai.key[0] = '\0';
         const int ret = gw_reset_by_gwid(kDevId);
         strcpy(get_gw_cntl()->gw_ai.key, kSecKey);
         return ret;
       }},
      {"no endpoint",
       [] {
         // Neither hs_url nor the product key is put back; these two cases come last, and each
         // test's SetUp restores the identity.
         get_gw_cntl()->gw_ai.hs_url[0] = '\0';
         return http_gw_upgrd_stat_update(0, 1);
       }},
      {"activation without product key",
       [&] {
         get_gw_cntl()->gw_if.pk[0] = '\0';
         return http_gw_active_v41(&result);
       }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), -2);
  }
  EXPECT_EQ(result, nullptr);
  zubo_test::Json log = cloud_->take_log();
  // No refused call reached the cloud: the log holds no API entry.
  EXPECT_EQ(api_entries(log.get()).size(), 0u);
}

}  // namespace
}  // namespace iot_test
