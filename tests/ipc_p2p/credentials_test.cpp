// The P2P credentials against the test cloud and the device database: the
// password made once, reported and stored; the MQTT connect permission with its
// failure count; the configuration fetch and its parsing; the reset.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/board_root.h"
#include "tests/iot_cloud/cloud_fixture.h"
#include "tests/support/log_capture.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/simplekv.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/ws_db_gw.h"
#include "zubo_iot_sdk/zubo_iot_api.h"
#include "zubo_ipc_sdk/ipc_skills.h"
#include "zubo_ipc_sdk/p2p/common/zubo_ipc_p2p_auth.h"

namespace {

using zubo_test::Json;

// The local key the tests write into the gateway control, later expected in the auth record and
// never in the log.
constexpr char kLocalKey[] = "Lk0123456789abcd";
constexpr char kPasswordApi[] = "zubo.device.ipc.password.update";
constexpr char kConfigApi[] = "zubo.device.ipc.p2p.config.get";

class CredentialsTest : public iot_test::CloudTest {
 protected:
  // Each test gets a fresh temporary board root with its own kv folder, so stored records never
  // carry over between tests.
  void SetUp() override {
    CloudTest::SetUp();
    ASSERT_EQ(zubo_test::capture_device_log(1024), 0);
    uni_log_set_level(LOG_LEVEL_TRACE);
    char tmpl[] = "/tmp/ipc_p2p_cred_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    plat_set_board_root(dir_);
    ASSERT_EQ(mkdir((dir_ + "/kv").c_str(), 0755), 0);
    const uint8_t key[16] = {4, 2, 4, 2};
    ASSERT_EQ(ws_db_init("/kv/", key, sizeof key), 0);
    // The gateway mutex outlives the tests, so it is created only on the first setup of the
    // process.
    if (get_gw_cntl()->mutex == nullptr) {  // made once per process
      ASSERT_EQ(CreateMutexAndInit(&get_gw_cntl()->mutex), 0);
    }
  }
  void TearDown() override {
    // The password the service holds goes with the store, as at a reset.
    iot_gw_reset_cb();
    simplekv_deinit();
    uni_log_release();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  void start_cloud(const std::string& p2p_config = "") {
    // The optional p2p_config becomes one more member of the cloud's settings; snprintf truncates
    // the local key to its field.
    start({}, p2p_config.empty() ? "" : ",\"p2p_config\":" + p2p_config);
    snprintf(get_gw_cntl()->gw_ai.lckey, sizeof(get_gw_cntl()->gw_ai.lckey), "%s", kLocalKey);
  }

  // A record as its bytes; "<none>" when unreadable.
  static std::string record(const char* key) {
    uint8_t* data = nullptr;
    uint32_t len = 0;
    if (iot_wd_common_read(key, &data, &len) != 0 || data == nullptr) return "<none>";
    std::string out(reinterpret_cast<char*>(data), len);
    iot_wd_common_free(data);
    return out;
  }
  static void put(const char* key, const std::string& bytes) {
    ASSERT_EQ(iot_wd_common_write(key, reinterpret_cast<const uint8_t*>(bytes.data()),
                                  static_cast<uint32_t>(bytes.size())),
              0);
  }
  // Calls of an API the cloud answered since the last take.
  int calls(const char* api) {
    // Draining the log resets the count, so calls(...) with its result ignored marks a starting
    // point.
    const Json log = cloud_->take_log();
    int n = 0;
    for (const cJSON* e : iot_test::api_entries(log.get())) n += iot_test::text_member(e, "api") == api;
    return n;
  }
  // The passwords the cloud kept, oldest first.
  std::vector<std::string> reported() {
    const Json dev = cloud_->command(R"({"cmd":"get_device","dev_id":")" + std::string(iot_test::kDevId) + "\"}");
    std::vector<std::string> out;
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(dev.get(), "device"), "uploads"),
        "p2p_password");
    const cJSON* item = nullptr;
    // Entries may be bare strings or objects with a "password" member; both kinds are collected in
    // order.
    cJSON_ArrayForEach(item, list) {
      if (cJSON_IsString(item)) out.emplace_back(item->valuestring);
      if (cJSON_IsObject(item)) out.push_back(iot_test::text_member(item, "password"));
    }
    return out;
  }
  void fail_reports(int count) {
    // The next count password reports are answered with a SYS_ERROR error.
    ASSERT_TRUE(cloud_->ok(R"({"cmd":"fault","api":")" + std::string(kPasswordApi) +
                           R"(","kind":"error","errorCode":"SYS_ERROR","count":)" + std::to_string(count) + "}"));
  }

  std::string dir_;
};

bool well_formed(const std::string& pw) {
  // Exactly 8 characters, each a letter or digit.
  if (pw.size() != 8) return false;
  for (char c : pw) {
    if (!isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

TEST_F(CredentialsTest, PasswordIsMadeOnceReportedAndStored) {
  start_cloud();
  ASSERT_EQ(iot_permit_mqtt_connect_cb(), 0);  // before the first MQTT connect
  const std::string stored = record("p2p_pwd");
  // The record is the 8 password characters plus a terminating NUL.
  ASSERT_EQ(stored.size(), 9u);
  ASSERT_EQ(stored.back(), '\0');
  const std::string pw = stored.substr(0, 8);
  EXPECT_TRUE(well_formed(pw)) << pw;
  EXPECT_EQ(reported(), std::vector<std::string>{pw});
  EXPECT_EQ(calls(kPasswordApi), 1);
  char buf[P2P_PW_SIZE] = {};
  ASSERT_EQ(zubo_ipc_p2p_get_pw(buf), 0);
  EXPECT_EQ(std::string(buf), pw);
  // A second permit reads the stored password back and does not report again, as the zero count
  // below shows.
  ASSERT_EQ(iot_permit_mqtt_connect_cb(), 0);
  zubo_ipc_p2p_auth_t auth;
  // The 0x5a fill shows that the call writes every field and zeroes the reserved bytes.
  memset(&auth, 0x5a, sizeof auth);
  ASSERT_EQ(zubo_ipc_get_p2p_auth(&auth), 0);
  EXPECT_EQ(std::string(auth.user), "admin");
  EXPECT_EQ(std::string(auth.password), pw);
  EXPECT_EQ(std::string(auth.local_key), kLocalKey);
  EXPECT_EQ(std::string(auth.reserved, sizeof auth.reserved), std::string(sizeof auth.reserved, '\0'));
  EXPECT_EQ(calls(kPasswordApi), 0);  // read back, never made again
  EXPECT_EQ(zubo_ipc_get_p2p_auth(nullptr), -2);
}

TEST_F(CredentialsTest, TwoPasswordsNeverDiffer) {
  start_cloud();
  // Two failed reports come before the third succeeds. The cloud keeps only the one password, and
  // the stored record matches it.
  fail_reports(2);
  char made[P2P_PW_SIZE] = {};
  ASSERT_EQ(zubo_ipc_p2p_get_pw(made), 0);  // the third try reaches the cloud
  EXPECT_EQ(reported(), std::vector<std::string>{made});
  EXPECT_EQ(record("p2p_pwd"), std::string(made, 9));
}

TEST_F(CredentialsTest, PermissionFailuresSetTheExtendedStatusFromThe22nd) {
  start_cloud();
  set_gw_ext_stat(EXT_STAT_INVALID);
  fail_reports(22);
  // The first 21 failed permits leave the extended status as set.
  for (int i = 1; i <= 21; ++i) {
    ASSERT_EQ(iot_permit_mqtt_connect_cb(), -1) << i;
    ASSERT_EQ(get_gw_ext_stat(), EXT_STAT_INVALID) << i;
  }
  // The 22nd failure sets the password-failure status and stores nothing.
  EXPECT_EQ(iot_permit_mqtt_connect_cb(), -1);
  EXPECT_EQ(get_gw_ext_stat(), EXT_STAT_P2P_PWD_FAIL);
  EXPECT_EQ(record("p2p_pwd"), "<none>");
  // The fault is used up, so the 23rd permit succeeds and restores the normal status. Each permit
  // reported once: 23 calls.
  EXPECT_EQ(iot_permit_mqtt_connect_cb(), 0);
  EXPECT_EQ(get_gw_ext_stat(), EXT_STAT_NORMAL);
  EXPECT_EQ(calls(kPasswordApi), 23);
  const std::string stored = record("p2p_pwd");
  EXPECT_EQ(reported(), std::vector<std::string>{stored.substr(0, 8)});
}

TEST_F(CredentialsTest, GetPasswordGivesUpAfterTwentyFailedReports) {
  start_cloud();
  fail_reports(20);
  char buf[P2P_PW_SIZE] = "unset";
  // After 20 failed reports the call gives up with -1, and nothing is stored.
  EXPECT_EQ(zubo_ipc_p2p_get_pw(buf), -1);
  EXPECT_EQ(calls(kPasswordApi), 20);
  EXPECT_EQ(record("p2p_pwd"), "<none>");
  zubo_ipc_p2p_auth_t auth{};
  fail_reports(20);
  // Even with reports still failing, the auth call succeeds and leaves the password field empty.
  EXPECT_EQ(zubo_ipc_get_p2p_auth(&auth), 0);  // the field stays empty
  EXPECT_EQ(auth.password[0], '\0');
}

TEST_F(CredentialsTest, RacingCallersOnAnEmptyStoreShareTheCloudsPassword) {
  start_cloud();
  // Both reports are delayed 0.3 s, so the two threads overlap while the store is empty.
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"fault","api":")" + std::string(kPasswordApi) +
                         R"(","kind":"delay","seconds":0.3,"count":2})"));
  int permit = -9;
  char got[P2P_PW_SIZE] = {};
  int got_rc = -9;
  std::thread a([&] { permit = iot_permit_mqtt_connect_cb(); });
  std::thread b([&] { got_rc = zubo_ipc_p2p_get_pw(got); });
  a.join();
  b.join();
  EXPECT_EQ(permit, 0);
  ASSERT_EQ(got_rc, 0);
  // The cloud holds one password, the one the getter returned, and the store holds that same
  // password.
  EXPECT_EQ(reported(), std::vector<std::string>{got});
  EXPECT_EQ(record("p2p_pwd"), std::string(got, 9));
}

struct UpdateRow {
  const char* name;
  std::string type;  // stored "p2p_type" bytes; "" none written
  bool info;         // a configuration stored
  bool fetch;
};

TEST_F(CredentialsTest, ConfigurationIsFetchedUnlessTypeFourIsStored) {
  start_cloud(R"({"type":4,"p2pId":"pid-1","initStr":"is","p2pKey":"pk"})");
  // Only "4" with its NUL and a stored configuration skip the fetch. Any other type text, or a
  // missing configuration, fetches again.
  const std::vector<UpdateRow> rows = {
      {"type 4 stored", std::string("4\0", 2), true, false},
      {"leading zero", std::string("04\0", 3), true, true},
      {"trailing blank", std::string("4 \0", 3), true, true},
      {"another text", std::string("mqtt_p2p\0", 9), true, true},
      {"type 2", std::string("2\0", 2), true, true},
      {"type without configuration", std::string("4\0", 2), false, true},
      {"configuration without type", "", true, true},
  };
  for (const UpdateRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A missing type or configuration is written as a single NUL byte.
    put("p2p_type", row.type.empty() ? std::string(1, '\0') : row.type);
    put("p2p_auth_info", row.info ? std::string("{\"type\":4,\"p2pId\":\"old\"}") + '\0' : std::string(1, '\0'));
    // Drains earlier calls, so the count below covers only this row.
    calls(kConfigApi);
    ASSERT_EQ(zubo_ipc_check_p2p_auth_update(), 0);
    EXPECT_EQ(calls(kConfigApi), row.fetch ? 1 : 0);
    if (row.fetch) {
      // After a fetch the type is stored as "4" with its NUL and the configuration as the cloud's
      // JSON with its NUL.
      EXPECT_EQ(record("p2p_type"), std::string("4\0", 2));
      const std::string info = record("p2p_auth_info");
      EXPECT_EQ(info, std::string(R"({"type":4,"p2pId":"pid-1","initStr":"is","p2pKey":"pk"})") + '\0');
    }
  }
}

TEST_F(CredentialsTest, FetchIsRetriedUntilTheCloudAnswers) {
  start_cloud();
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"fault","api":")" + std::string(kConfigApi) +
                         R"(","kind":"http_status","status":500,"count":2})"));
  ASSERT_EQ(zubo_ipc_check_p2p_auth_update(), 0);
  // Two 500 answers and then a success: three calls in one check.
  EXPECT_EQ(calls(kConfigApi), 3);
  EXPECT_EQ(record("p2p_type"), std::string("4\0", 2));
  zubo_ipc_p2p_auth_param_t p;
  ASSERT_EQ(zubo_ipc_p2p_get_auth_param(&p), 0);
  // The default cloud configuration gives the id "p2p-" followed by the device id.
  EXPECT_EQ(std::string(p.p2p_id), std::string("p2p-") + iot_test::kDevId);
  EXPECT_EQ(p.type, 4);
}

struct ParamRow {
  const char* name;
  std::string stored;  // with its terminator when it has one
  int rc;
  std::string id, init, key, wkey, crc;
  std::vector<std::string> servers;  // the three entries
  int type;
};

TEST_F(CredentialsTest, ParametersAreParsedWithinTheirFields) {
  start_cloud();
  const std::string long_id(40, 'i');
  const std::string long_init(200, 's');
  // Over-long members are cut: a 40-character id keeps 29, a 200-character init string keeps 127,
  // key and wakeup key keep 19, the 13-character CRC key keeps 9, and a server keeps 29. Only
  // three servers are kept. The type defaults to 2 when it is absent or not a number. Non-JSON
  // gives -802 and an empty record gives -1.
  const std::vector<ParamRow> rows = {
      {"five servers", R"({"p2pId":"id1","initStr":"is","p2pKey":"pk","crcKey":"ck","wakeupServerKey":"wk",)"
                       R"("wakeupServerList":["a","b","c","d","e"],"type":4})" + std::string(1, '\0'),
       0, "id1", "is", "pk", "wk", "ck", {"a", "b", "c"}, 4},
      {"one server", R"({"p2pId":"id2","wakeupServerList":["only"],"type":6})" + std::string(1, '\0'), 0, "id2", "",
       "", "", "", {"only", "", ""}, 6},
      {"no type", R"({"p2pId":"id3"})" + std::string(1, '\0'), 0, "id3", "", "", "", "", {"", "", ""}, 2},
      {"long members",
       R"({"p2pId":")" + long_id + R"(","initStr":")" + long_init + R"(","p2pKey":")" + std::string(25, 'k') +
           R"(","crcKey":"0123456789abc","wakeupServerKey":")" + std::string(30, 'w') + R"(","wakeupServerList":[")" +
           std::string(35, 'v') + R"("],"type":4})" + std::string(1, '\0'),
       0, std::string(29, 'i'), std::string(127, 's'), std::string(19, 'k'), std::string(19, 'w'), "012345678",
       {std::string(29, 'v'), "", ""}, 4},
      {"wrong member kinds", R"({"p2pId":7,"wakeupServerList":"x","type":"4"})" + std::string(1, '\0'), 0, "", "",
       "", "", "", {"", "", ""}, 2},
      {"not JSON", std::string("p2pId=1") + '\0', -802, "", "", "", "", "", {"", "", ""}, 0},
      {"no terminator", R"({"p2pId":"id9"})", 0, "id9", "", "", "", "", {"", "", ""}, 2},
      {"empty", std::string(1, '\0'), -1, "", "", "", "", "", {"", "", ""}, 0},
  };
  for (const ParamRow& row : rows) {
    SCOPED_TRACE(row.name);
    put("p2p_auth_info", row.stored);
    zubo_ipc_p2p_auth_param_t p;
    // The 0x5a fill shows which fields the parser writes.
    memset(&p, 0x5a, sizeof p);
    ASSERT_EQ(zubo_ipc_p2p_get_auth_param(&p), row.rc);
    if (row.rc != 0) {
      // On failure the id is left empty.
      EXPECT_EQ(p.p2p_id[0], '\0');
      continue;
    }
    EXPECT_EQ(std::string(p.p2p_id), row.id);
    EXPECT_EQ(std::string(p.init_str), row.init);
    EXPECT_EQ(std::string(p.p2p_key), row.key);
    EXPECT_EQ(std::string(p.wakeup_key), row.wkey);
    EXPECT_EQ(std::string(p.crc_key), row.crc);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(std::string(p.wakeup_servers[i]), row.servers[i]) << i;
    EXPECT_EQ(p.type, row.type);
    // When the parsed id is empty, the buffer keeps its "x", as the expectation below checks.
    char id[30] = "x";
    EXPECT_EQ(zubo_ipc_p2p_get_id(id), 0);
    EXPECT_EQ(std::string(id), row.id.empty() ? "x" : row.id);
  }
  EXPECT_EQ(zubo_ipc_p2p_get_auth_param(nullptr), -2);
  EXPECT_EQ(zubo_ipc_p2p_get_id(nullptr), -2);
}

TEST_F(CredentialsTest, ResetForgetsEverythingAndTheNextPermitMakesANewPassword) {
  start_cloud();
  ASSERT_EQ(iot_permit_mqtt_connect_cb(), 0);
  ASSERT_EQ(zubo_ipc_check_p2p_auth_update(), 0);
  const std::string first = record("p2p_pwd");
  iot_gw_reset_cb();
  // After the reset each of the three records reads as a single NUL byte.
  for (const char* key : {"p2p_pwd", "p2p_auth_info", "p2p_type"}) EXPECT_EQ(record(key), std::string(1, '\0')) << key;
  calls(kPasswordApi);
  // The next permit makes and reports a new password, and the configuration is fetched again
  // afterwards.
  ASSERT_EQ(iot_permit_mqtt_connect_cb(), 0);
  EXPECT_EQ(calls(kPasswordApi), 1);
  const std::string second = record("p2p_pwd");
  EXPECT_EQ(second.size(), 9u);
  EXPECT_EQ(reported().back(), second.substr(0, 8));
  calls(kConfigApi);
  ASSERT_EQ(zubo_ipc_check_p2p_auth_update(), 0);
  EXPECT_EQ(calls(kConfigApi), 1);
}

TEST_F(CredentialsTest, SecretsNeverReachTheLog) {
  start_cloud(R"({"type":4,"p2pId":"pid-secret","initStr":"init-secret","p2pKey":"key-secret"})");
  ASSERT_EQ(iot_permit_mqtt_connect_cb(), 0);
  ASSERT_EQ(zubo_ipc_check_p2p_auth_update(), 0);
  zubo_ipc_p2p_auth_param_t p;
  ASSERT_EQ(zubo_ipc_p2p_get_auth_param(&p), 0);
  zubo_ipc_p2p_auth_t auth;
  ASSERT_EQ(zubo_ipc_get_p2p_auth(&auth), 0);
  ASSERT_EQ(zubo_ipc_p2p_update_pw(auth.password), 0);
  iot_gw_reset_cb();
  ASSERT_EQ(iot_permit_mqtt_connect_cb(), 0);
  const std::string second = record("p2p_pwd").substr(0, 8);
  // The log mentions p2p, so the checks below run against a captured log that is not empty.
  ASSERT_GT(zubo_test::captured_log().count("p2p"), 0u);  // the log was captured
  // Neither password, the local key, the P2P key nor the init string appears in the captured log.
  for (const std::string& secret : {std::string(auth.password), second, std::string(kLocalKey),
                                    std::string("key-secret"), std::string("init-secret")}) {
    EXPECT_EQ(zubo_test::captured_log().count(secret), 0u) << secret;
  }
}

}  // namespace
