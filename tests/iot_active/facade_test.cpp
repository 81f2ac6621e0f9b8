// The IoT API facade in one process: init order and its first failure, the
// identity write, the status poll, the banner and the switched-off calls.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <fstream>
#include <sstream>

#include "platform/board_root.h"
#include "tests/iot_doubles/call_log.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_io.h"
#include "tests/support/wait.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/wifi_intf.h"
#include "zubo_iot_sdk/gw_nw_stat.h"
#include "zubo_iot_sdk/log_serv.h"
#include "zubo_iot_sdk/smart_frame.h"
#include "zubo_iot_sdk/zubo_iot_api.h"

namespace iot_test {
namespace {

// Gives each test a process-wide temp folder as board root, with a "store" folder under it; paths
// handed to init such as "/store/" are resolved against this root, which is why later checks read
// board + "/store/zubo_user.db".
std::string make_board() {
  const std::string dir = zubo_test::process_temp_dir("iot-facade");
  plat_set_board_root(dir);
  mkdir((dir + "/store").c_str(), 0700);
  return dir;
}

TEST(FacadeTest, InitStopsAtFirstFailingStep) {
  make_board();
  // Null store path and null params are refused with -2 before any WiFi double is called and
  // before the log service sets its message id, which still reads 0xFFFF.
  EXPECT_EQ(zubo_iot_init_params(nullptr, nullptr), -2);
  EXPECT_TRUE(iot_double::recorded_calls().empty());
  EXPECT_EQ(log_serv_get_log_seq_msgid(), 0xFFFF);
}

// The platform's pre-init runs once per process: the steps in order with the
// record; the online log service keeps its files in the record's log path.
TEST(FacadeTest, InitStepsInOrder) {
  const std::string board = make_board();
  mkdir((board + "/logs").c_str(), 0700);
  ZuboIotInitParam param{};
  strcpy(param.platform, "hostplat");
  strcpy(param.log_path, "/logs");
  cJSON* cmd = cJSON_Parse(R"({"dps":{"1":true}})");
  // The same command is sent before and after init, so the pair of results shows that init is what
  // starts the DP engine.
  EXPECT_EQ(send_gw_dev_cmd(DP_CMD_MQTT, cmd), -1);  // the DP engine is not started yet
  EXPECT_EQ(zubo_iot_init_params("/store/", &param), 0);
  EXPECT_TRUE(iot_double::recorded_calls().empty());
  EXPECT_NE(log_serv_get_log_seq_msgid(), 0xFFFF);
  // The log path "/logs" also lies under the board root; right after init the service writes its
  // sequence state with all three counters at 0.
  EXPECT_EQ(std::string(zubo_test::file_text(board + "/logs/log_seq_stat").c_str()), R"({"max":0,"last":0,"first":0})");
  EXPECT_EQ(send_gw_dev_cmd(DP_CMD_MQTT, cmd), 0);  // now it takes commands
}

TEST(FacadeTest, InitStopsAtDatabaseFailure) {
  make_board();
  // A store folder that does not exist under the board root makes init fail the same way: no
  // double calls and the message id unchanged.
  EXPECT_NE(zubo_iot_init_params("/no/such/folder/", nullptr), 0);
  EXPECT_TRUE(iot_double::recorded_calls().empty());
  EXPECT_EQ(log_serv_get_log_seq_msgid(), 0xFFFF);
}

TEST(FacadeTest, IdentityWrite) {
  const std::string board = make_board();
  ASSERT_EQ(zubo_iot_init_params("/store/", nullptr), 0);
  // One character over each limit is refused, while exactly GW_UUID_LEN or GW_AUTH_KEY_LEN
  // characters are accepted further down, so each limit is inclusive.
  const std::string long_uuid(GW_UUID_LEN + 1, 'u');
  const std::string long_key(GW_AUTH_KEY_LEN + 1, 'k');
  // Each entry has exactly one bad field: a null or empty uuid, a null or empty key, or a field
  // one character too long.
  const ZuboIotBaseIf refused[] = {
      {nullptr, "key", nullptr, nullptr}, {"", "key", nullptr, nullptr},          {"uuid", nullptr, nullptr, nullptr},
      {"uuid", "", nullptr, nullptr},     {long_uuid.c_str(), "key", nullptr, nullptr},
      {"uuid", long_key.c_str(), nullptr, nullptr},
  };
  for (const ZuboIotBaseIf& bi : refused) EXPECT_EQ(zubo_iot_gw_base_if_write(&bi), -2);
  EXPECT_EQ(zubo_iot_gw_base_if_write(nullptr), -2);
  GwBi stored{};
  // No refused write stored anything, so reading the base record still fails.
  EXPECT_NE(wd_gw_base_if_read(&stored), 0);

  const std::string fit_uuid(GW_UUID_LEN, 'u');
  const std::string fit_key(GW_AUTH_KEY_LEN, 'k');
  const ZuboIotBaseIf bi{fit_uuid.c_str(), fit_key.c_str(), "DoorCam", "ap-pass"};
  ASSERT_EQ(zubo_iot_gw_base_if_write(&bi), 0);
  ASSERT_EQ(wd_gw_base_if_read(&stored), 0);
  EXPECT_EQ(std::string(stored.uuid), fit_uuid);
  EXPECT_EQ(std::string(stored.auth_key), fit_key);
  EXPECT_STREQ(stored.ap_ssid, "DoorCam");
  // A provisioned work state and a sub-device stay when the same identity comes again.
  GwWsm wsm{};
  wsm.stat = 2;
  strcpy(wsm.token, "AbCd1234");
  ASSERT_EQ(wd_gw_wsm_write(&wsm), 0);
  DevIf sub{};
  strcpy(sub.id, "sub1");
  ASSERT_EQ(wd_dev_if_write(&sub), 0);
  // A byte snapshot of the database: writing the same identity again must leave the file
  // unchanged, so neither the work state nor the sub-device is reset.
  const std::string before = zubo_test::file_text(board + "/store/zubo_user.db");
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(zubo_iot_gw_base_if_write(&bi), 0);
  EXPECT_EQ(zubo_test::file_text(board + "/store/zubo_user.db"), before);
  // Another identity starts unprovisioned.
  const ZuboIotBaseIf other{"other-uuid", fit_key.c_str(), nullptr, nullptr};
  // A different uuid resets the work state to stat 0 with an empty token, and sub-device index 0
  // then reads -901.
  ASSERT_EQ(zubo_iot_gw_base_if_write(&other), 0);
  ASSERT_EQ(wd_gw_wsm_read(&wsm), 0);
  EXPECT_EQ(wsm.stat, 0);
  EXPECT_STREQ(wsm.token, "");
  int index = 0;
  EXPECT_EQ(wd_dev_if_read(&index, &sub), -901);
}

// The work mode reported by the hook below; it is atomic because the poll timer reads it while the
// test thread changes it, and g_lock guards both callback logs for the same reason.
std::atomic<int> g_mode{WWM_LOWPOWER};
std::vector<int> g_first, g_second;
std::mutex g_lock;

// The hooks are matched by position, so their order must follow WfHooks; most succeed, one returns
// -1, the mode getter reads g_mode and the status getter reports 6.
const WfHooks kHooks = {
    [](ApInfo**, uint32_t*) { return 0; },
    [](const char*, ApInfo**) { return -1; },
    [](ApInfo*) { return 0; },
    [](uint8_t) { return 0; },
    [](uint8_t*) { return 0; },
    [](bool, SnifferCallback) { return 0; },
    [](int, NwIp*) { return 0; },
    [](int, NwMac*) { return 0; },
    [](int, const NwMac*) { return 0; },
    [](WfWorkMode) { return 0; },
    [](WfWorkMode* m) {
      *m = static_cast<WfWorkMode>(g_mode.load());
      return 0;
    },
    [](const char*, const char*) { return 0; },
    []() { return 0; },
    [](int8_t*) { return 0; },
    [](int* stat) {
      *stat = 6;
      return 0;
    },
    [](const WfApCfg*) { return 0; },
    []() { return 0; },
    [](const char*) { return 0; },
};

TEST(FacadeTest, PollDeliversChangesOnly) {
  make_board();
  ASSERT_EQ(zubo_iot_init_params("/store/", nullptr), 0);
  wf_register_hooks(&kHooks);
  GwCntl* gw = get_gw_cntl();
  // The test creates the gateway mutex and sets the normal external state itself before
  // registering the poll.
  ASSERT_EQ(CreateMutexAndInit(&gw->mutex), 0);
  set_gw_ext_stat(EXT_STAT_NORMAL);
  EXPECT_EQ(zubo_iot_reg_get_wf_nw_stat_cb_params(nullptr, 1), -2);
  const auto first = [](int s) {
    std::lock_guard l(g_lock);
    g_first.push_back(s);
  };
  const auto second = [](int s) {
    std::lock_guard l(g_lock);
    g_second.push_back(s);
  };
  ASSERT_EQ(zubo_iot_reg_get_wf_nw_stat_cb_params(first, 1), 0);
  // The timer id is kept so the second registration can be checked to reuse this timer rather than
  // add one.
  const SysTimerId timer = gw->nw_stat_timer;
  // Low power computes 0, which is never delivered first.
  EXPECT_FALSE(zubo_test::wait_for(
      [] {
        std::lock_guard l(g_lock);
        return !g_first.empty();
      },
      2500));
  // The second registration swaps the callback on the same timer.
  ASSERT_EQ(zubo_iot_reg_get_wf_nw_stat_cb_params(second, 1), 0);
  EXPECT_EQ(gw->nw_stat_timer, timer);
  // Moving to station mode with type 6 changes the computed status, so the newly installed
  // callback gets STAT_STA_CONN within 5 s.
  set_gw_nc_tp(6);
  g_mode.store(WWM_STATION);
  EXPECT_TRUE(zubo_test::wait_for(
      [] {
        std::lock_guard l(g_lock);
        return !g_second.empty();
      },
      5000));
  // Unchanged status is not delivered again.
  EXPECT_FALSE(zubo_test::wait_for(
      [] {
        std::lock_guard l(g_lock);
        return g_second.size() > 1;
      },
      2500));
  // The first callback was never called, even once, and the second got exactly one value.
  std::lock_guard l(g_lock);
  EXPECT_TRUE(g_first.empty());
  EXPECT_EQ(g_second, std::vector<int>{STAT_STA_CONN});
}

TEST(FacadeTest, BannerAndSwitchedOffCalls) {
  const std::string banner = zubo_iot_get_sdk_info();
  for (const char* part : {"4.8.10", "4.1.1", "BS:30.01_PT:2.2_LAN:3.3_CAD:1.0.1_CD:1.0.0",
                           "ENABLE_ECHO_SHOW:0 ENABLE_CHROMECAST:0 ENABLE_CLOUD_STORAGE:1", "linux_wifi_wired"}) {
    EXPECT_NE(banner.find(part), std::string::npos) << part;
  }
  size_t lines = 0;
  // Counts "\r\n" pairs, stepping 2 past each match; for "a\r\nb\r\n" it finds offsets 1 and 4 and
  // counts 2.
  for (size_t p = banner.find("\r\n"); p != std::string::npos; p = banner.find("\r\n", p + 2)) ++lines;
  EXPECT_EQ(lines, 4u);
  using Call = int (*)();
  const Call calls[] = {zubo_iot_upgrade_dev_notify,     zubo_iot_gw_bind_dev_attr, zubo_iot_gw_subdevice_update_versions,
                        zubo_iot_gw_unbind_dev,          zubo_iot_dev_online_stat_update, zubo_iot_sys_mag_hb_init,
                        zubo_iot_set_dev_hb_timeout_cfg, zubo_iot_fresh_dev_hb};
  // Each switched-off call returns -1, and the two lookups return null.
  for (const Call c : calls) EXPECT_EQ(c(), -1);
  EXPECT_EQ(zubo_iot_get_dev_if(), nullptr);
  EXPECT_EQ(zubo_iot_dev_traversal(), nullptr);
  const IotCbs cbs{};
  // Refused with -2 for null callbacks, null product key, null version, and the version text
  // "1.x".
  EXPECT_EQ(zubo_iot_wf_soc_dev_init(0, 0, nullptr, "pk", "1.0.0"), -2);
  EXPECT_EQ(zubo_iot_wf_soc_dev_init(0, 0, &cbs, nullptr, "1.0.0"), -2);
  EXPECT_EQ(zubo_iot_wf_soc_dev_init(0, 0, &cbs, "pk", nullptr), -2);
  EXPECT_EQ(zubo_iot_wf_soc_dev_init(0, 0, &cbs, "pk", "1.x"), -2);
}

// Typed records as the camera services keep them: a 32-bit integer and bytes.
TEST(FacadeTest, RecordSerializerRoundTripAndRefusals) {
  int32_t ver = -7;
  uint8_t key[16];
  // The key bytes run 0, 17, ... up to 15 * 17 = 255.
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i * 17);
  DbFieldDesc out_tbl[] = {{"ver", DB_INT32, &ver, sizeof ver}, {"key", DB_BYTES, key, sizeof key}};
  char* text = nullptr;
  uint32_t len = 0;
  // The serializer allocates the text and returns its length; the caller frees it with Free.
  ASSERT_EQ(iot_zb_serialize(out_tbl, 2, &text, &len), 0);
  const std::string json(text, len);
  Free(text);
  // The text is compared byte for byte, including the space before the closing brace.
  EXPECT_EQ(json, R"({"ver":-7,"key":"ABEiM0RVZneImaq7zN3u/w==" })");

  // The cases cover a round trip, text that is not JSON, a string where an integer is expected,
  // and 2147483648, which is INT32_MAX + 1 and so does not fit DB_INT32.
  const struct {
    std::string json;
    int rc;
  } kCases[] = {
      {json, 0},
      {"not json", -802},
      {R"({"ver":"7","key":"ABEiM0RVZneImaq7zN3u/w=="})", -803},
      {R"({"ver":2147483648,"key":"ABEiM0RVZneImaq7zN3u/w=="})", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    int32_t got_ver = 0;
    // Zeroed buffers for each case keep the values from an earlier case from passing a later
    // check.
    uint8_t got_key[16] = {};
    DbFieldDesc in_tbl[] = {{"ver", DB_INT32, &got_ver, sizeof got_ver}, {"key", DB_BYTES, got_key, sizeof got_key}};
    EXPECT_EQ(iot_zb_deserialize(c.json.c_str(), in_tbl, 2), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(got_ver, ver);
      EXPECT_EQ(std::memcmp(got_key, key, sizeof key), 0);
    }
  }
}

}  // namespace
}  // namespace iot_test
