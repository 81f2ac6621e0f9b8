// The online housekeeping tasks of an activated device on the test cloud and
// mosquitto: versions upload, reset reason, dynamic configuration and the log
// upload asked for over MQTT (to the test cloud's storage stub), with their
// timers shortened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/board_root.h"
#include "tests/cloud_oss/oss_fixture.h"
#include "tests/iot_cloud/cloud_fixture.h"
#include "tests/support/lines.h"
#include "tests/support/online_device.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/gw_active.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_online_tasks.h"
#include "zubo_iot_sdk/ws_db_gw.h"
#include "zubo_iot_sdk/zubo_iot_api.h"

namespace {

using iot_test::text_member;
using zubo_test::Json;
using zubo_test::kIn;
using zubo_test::Lines;
using zubo_test::member_text;
using zubo_test::wait_for;

// Never destroyed: the message and timer threads may still log while the process exits.
Lines& g_log = *new Lines;

constexpr uint32_t kTick = 20;  // shortened delays, ms

class OnlineTasksTest : public zubo_test::OnlineDeviceTest {
 protected:
  void SetUp() override {
    // The storage stub on the default HTTPS port: hosts carry no port.
    cloud_args = {"--listen", "storage=443"};
    zubo_test::OnlineDeviceTest::SetUp();
    if (HasFatalFailure()) return;
    unw_register_gethostbyname(oss_test::resolve_storage);
    uni_log_set_level(LOG_LEVEL_DEBUG);
    uni_log_set_usr_output([](const char* line, FILE*) { g_log.add(line); });
    gw_online_tasks_set_delays({kTick, kTick, kTick / 4});
    const struct {
      TimerMsg* GwCntl::*tm;
      TimerMsgCallback cb;
    } timers[] = {{&GwCntl::tm_if_sync, __tmm_gw_if_sync_cb},
                  {&GwCntl::tm_rst_log, __gw_rst_log__cb},
                  {&GwCntl::tm_ug_cfg, __gw_ug_cfg_cb}};
    for (const auto& t : timers) ASSERT_EQ(cmmod_cr_tm_msg_hand(t.cb, nullptr, &(gw->*t.tm)), 0);
    ASSERT_EQ(cmmod_get_free_msgid(&gw->msg_upload_log), 0);
    ASSERT_EQ(cmmod_reg_msgcb(gw->msg_upload_log, __gw_upload_log_cb), 0);
    // Stored activation results with a zone and a summer table of their own.
    snprintf(gw->gw_ai.time_z, sizeof gw->gw_ai.time_z, "+01:00");
    snprintf(gw->gw_ai.s_time_z, sizeof gw->gw_ai.s_time_z, "[[1000,2000]]");
    ASSERT_EQ(wd_gw_actv_if_write(&gw->gw_ai), 0);
    ASSERT_EQ(wd_gw_desc_if_write(&gw->gw_if), 0);
    ASSERT_EQ(uni_set_time_zone(gw->gw_ai.time_z), 0);
    ASSERT_EQ(gw_load_sum_time_zone_tbl(gw->gw_ai.s_time_z), 0);
  }

  // Registers the device again with further registry members.
  void register_device(const std::string& extra) {
    ASSERT_TRUE(cloud_->ok("{\"cmd\":\"device\",\"device\":" + iot_test::device_json(extra) + "}"));
  }
  void fault(const std::string& members) { ASSERT_TRUE(cloud_->ok(R"({"cmd":"fault",)" + members + "}")); }

  // API entries the cloud logged since the start, kept across takes.
  std::vector<Json>& entries() {
    Json log = cloud_->take_log();
    for (cJSON* e : iot_test::api_entries(log.get())) entries_.emplace_back(cJSON_Duplicate(e, 1));
    return entries_;
  }
  std::vector<const cJSON*> calls(const std::string& api) {
    std::vector<const cJSON*> out;
    for (const Json& e : entries()) {
      if (text_member(e.get(), "api") == api) out.push_back(e.get());
    }
    return out;
  }
  size_t count(const std::string& api) { return calls(api).size(); }
  // Waits until the cloud saw n calls of api.
  bool wait_calls(const std::string& api, size_t n, int ms = 15000) {
    return wait_for([&] { return count(api) >= n; }, ms);
  }
  // The stored device description.
  GwIf stored_if() {
    GwIf di{};
    EXPECT_EQ(wd_gw_desc_if_read(&di), 0);
    return di;
  }
  // The stored activation results.
  GwAi stored_ai() {
    GwAi ai{};
    EXPECT_EQ(wd_gw_actv_if_read(&ai), 0);
    return ai;
  }
  static bool succeeded(const cJSON* entry) { return text_member(entry, "answer") == "success"; }
  // Lets a task's timer run many times over: what it did by then stays as it is.
  static void several_periods() { usleep(60 * kTick * 1000); }

 private:
  std::vector<Json> entries_;
};

const std::string kVersions = "zubo.device.versions.update";
const std::string kSkill = "zubo.device.skill.update";
const std::string kRstLog = "atop.online.debug.log";
const std::string kCfgGet = "zubo.device.dynamic.config.get";
const std::string kCfgAck = "zubo.device.dynamic.config.ack";

std::string soft_ver(const cJSON* entry, int type) {
  const Json versions(cJSON_Parse(text_member(cJSON_GetObjectItemCaseSensitive(entry, "body"), "versions").c_str()));
  const cJSON* v = nullptr;
  cJSON_ArrayForEach(v, versions.get()) {
    const cJSON* t = cJSON_GetObjectItemCaseSensitive(v, "type");
    if (cJSON_IsNumber(t) && t->valueint == type) return text_member(v, "softVer");
  }
  return "<none>";
}

// Offline the upload waits; online it goes (after failures, again), sends the
// skill text, clears sync in memory and in the store, and is not repeated.
TEST_F(OnlineTasksTest, VersionsUploadClearsSyncAndRetriesFailures) {
  for (const int failures : {0, 2}) {
    SCOPED_TRACE(failures);
    // Stored dirty: only the task's write clears it there.
    gw->gw_if.sync = 1;
    ASSERT_EQ(wd_gw_desc_if_write(&gw->gw_if), 0);
    const size_t before = count(kVersions);
    const size_t skills_before = count(kSkill);
    if (failures > 0) {
      fault(R"("api":"zubo.device.versions.update","kind":"error","errorCode":"SYSTEM_ERROR","count":)" +
            std::to_string(failures));
    }
    ASSERT_EQ(zubo_iot_mark_versions_dirty(), 0);  // through the API facade
    if (failures == 0) {
      several_periods();  // offline: nothing is sent
      EXPECT_EQ(count(kVersions), before);
      EXPECT_EQ(gw->gw_if.sync, 1u);
      go_online();
    }
    ASSERT_TRUE(wait_calls(kSkill, skills_before + 1));
    ASSERT_TRUE(wait_for([&] { return stored_if().sync == 0; }));
    several_periods();
    const auto versions = calls(kVersions);
    ASSERT_EQ(versions.size(), before + 1 + failures);
    for (size_t i = before; i < versions.size(); ++i) EXPECT_EQ(succeeded(versions[i]), i + 1 == versions.size());
    EXPECT_EQ(soft_ver(versions.back(), 0), "1.2.0");
    EXPECT_EQ(soft_ver(versions.back(), 9), "3.4.5");
    const auto skills = calls(kSkill);
    ASSERT_EQ(skills.size(), skills_before + 1);
    // The camera's fixed capability object (no media channel set up here).
    EXPECT_EQ(text_member(cJSON_GetObjectItemCaseSensitive(skills.back(), "body"), "skill"),
              "{\"localStorage\":1,\"cloudStorage\":1,\"webrtc\":3,\"video_num\":0,\"sdk_version\":\"4.8.10\"}");
    // Cleared once the upload is through, in memory and stored.
    EXPECT_EQ(gw->gw_if.sync, 0u);
    EXPECT_EQ(stored_if().sync, 0u);
    EXPECT_EQ(g_log.count("http_gw_update_version_v41 error"), failures == 0 ? 0u : static_cast<size_t>(failures));
  }
}

// New module versions by solution type; the upload that follows carries the last ones.
TEST_F(OnlineTasksTest, UpdateVersionReplacesTheModulesOfItsSolution) {
  EXPECT_EQ(gw_update_version(0, "1.3.0"), -1);  // before init
  gw->inited = 1;
  // Stored dirty: only the task's write clears it there.
  gw->gw_if.sync = 1;
  ASSERT_EQ(wd_gw_desc_if_write(&gw->gw_if), 0);
  gw->gw_if.sync = 0;
  struct Case {
    uint8_t dtp;
    uint8_t type;
    const char* ver;
    int rc;
    const char* swv;
    const char* dev_swv;
    uint32_t sync;
  } cases[] = {
      {0, 0, "1.2.0", 0, "1.2.0", "3.4.5", 0},   // unchanged
      {0, 1, "3.4.6", 0, "1.2.0", "3.4.5", 0},   // no controller in a plain device
      {0, 0, "1.2.a", -2, "1.2.0", "3.4.5", 0},
      {0, 0, nullptr, -2, "1.2.0", "3.4.5", 0},
      {0, 0, "1.3.0", 0, "1.3.0", "3.4.5", 1},
      {1, 1, "3.4.6", 0, "1.3.0", "3.4.6", 1},
      {1, 0, "2.0.0", 0, "2.0.0", "3.4.6", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ver != nullptr ? c.ver : "null");
    gw->gw_if.dtp = c.dtp;
    EXPECT_EQ(zubo_iot_gw_version_update(c.type, c.ver), c.rc);  // through the API facade
    EXPECT_STREQ(gw->gw_if.swv, c.swv);
    EXPECT_STREQ(gw->gw_if.dev_swv, c.dev_swv);
    EXPECT_EQ(gw->gw_if.sync, c.sync);
  }
  EXPECT_EQ(count(kVersions), 0u);  // offline
  go_online();
  ASSERT_TRUE(wait_calls(kSkill, 1));
  ASSERT_TRUE(wait_for([&] { return std::string(stored_if().swv) == "2.0.0"; }));
  const auto versions = calls(kVersions);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(soft_ver(versions[0], 0), "2.0.0");
  EXPECT_EQ(soft_ver(versions[0], 9), "3.4.6");
  EXPECT_EQ(stored_if().sync, 0u);
  EXPECT_EQ(gw->gw_if.sync, 0u);
}

// The platform's reset reason goes once, after a failed try again.
TEST_F(OnlineTasksTest, ResetReasonIsSentOnce) {
  ASSERT_EQ(cmmod_start_tm_msg(gw->tm_rst_log, 0, TIMER_ONCE), 0);
  several_periods();
  EXPECT_EQ(count(kRstLog), 0u);  // offline
  fault(R"("api":"atop.online.debug.log","kind":"http_status","status":500,"count":1)");
  go_online();
  ASSERT_TRUE(wait_calls(kRstLog, 2));
  several_periods();
  const auto sent = calls(kRstLog);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(succeeded(sent[0]));
  EXPECT_TRUE(succeeded(sent[1]));
  EXPECT_EQ(text_member(cJSON_GetObjectItemCaseSensitive(sent[1], "body"), "data"), uni_system_get_rst_info());
  EXPECT_EQ(g_log.count("http_put_rst_log finish"), 1u);
}

// Each configuration the cloud hands out and what the device keeps of it.
TEST_F(OnlineTasksTest, DynamicConfigurationSetsZoneAndSummerTableAndAcks) {
  go_online();
  const std::string seven = "[[1,2],[3,4],[5,6],[7,8],[9,10],[11,12],[13,14]]";
  const std::string long257 = "[\"" + std::string(253, 'x') + "\"]";  // one more than the record holds
  struct Case {
    const char* name;
    std::string config;  // the registry's "dynamic_config"
    int32_t zone_secs;   // the time service's zone afterwards
    const char* time_z;  // stored and in memory
    const char* s_time_z;
    std::vector<std::pair<uint32_t, int>> summer;  // times in the summer table or not
    const char* ack;  // acknowledged id, or null for none
    bool written;     // the activation results were stored
  } cases[] = {
      {"zone and table", R"({"config":{"stdTimeZone":"+05:30","dstIntervals":[[100,200],[300,400]]},"ackId":"a-1"})",
       19800, "+05:30", "[[100,200],[300,400]]", {{150, 1}, {350, 1}, {250, 0}, {1500, 0}}, "a-1", true},
      {"bad zone: nothing stored, no ack", R"({"config":{"stdTimeZone":"+99:00","dstIntervals":[[5,6]]},"ackId":"a-2"})",
       3600, "+01:00", "[[1000,2000]]", {{1500, 1}, {5, 0}}, nullptr, false},
      {"zone too long for the record", R"({"config":{"stdTimeZone":"+0000000002:00"},"ackId":"a-3"})", 3600,
       "+01:00", "[[1000,2000]]", {{1500, 1}}, nullptr, false},
      {"seven intervals refused", R"({"config":{"stdTimeZone":"-03:00","dstIntervals":)" + seven + R"(},"ackId":"a-4"})",
       -10800, "-03:00", "[[1000,2000]]", {{1500, 1}, {3, 0}}, "a-4", true},
      {"numbers outside 32 bits and other elements are (0,0)",
       R"({"config":{"dstIntervals":[[-1,5],[1,4294967296],[7],"x",[4294967290,4294967295]]},"ackId":"a-5"})", 3600,
       "+01:00", "[[-1,5],[1,4294967296],[7],\"x\",[4294967290,4294967295]]",
       {{0, 1}, {3, 0}, {4294967292u, 1}, {1500, 0}}, "a-5", true},
      {"table too long for the record",
       R"({"config":{"stdTimeZone":"+03:00","dstIntervals":)" + long257 + R"(},"ackId":"a-6"})", 10800, "+03:00",
       "[[1000,2000]]", {{1500, 1}, {0, 0}}, "a-6", true},
      {"empty table, no ack id", R"({"config":{"stdTimeZone":"+02:00","dstIntervals":[]}})", 7200, "+02:00", "[]",
       {{0, 0}, {1500, 0}}, nullptr, true},
      {"ack id with a quote and a backslash", R"({"config":{},"ackId":"q\"b\\e"})", 3600, "+01:00", "[[1000,2000]]",
       {{1500, 1}}, "q\"b\\e", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The starting point of every case.
    snprintf(gw->gw_ai.time_z, sizeof gw->gw_ai.time_z, "+01:00");
    snprintf(gw->gw_ai.s_time_z, sizeof gw->gw_ai.s_time_z, "[[1000,2000]]");
    ASSERT_EQ(wd_gw_actv_if_write(&gw->gw_ai), 0);
    ASSERT_EQ(uni_set_time_zone("+01:00"), 0);
    ASSERT_EQ(gw_load_sum_time_zone_tbl("[[1000,2000]]"), 0);
    register_device(",\"dynamic_config\":" + c.config);
    // A marker of the stored record: a write shows as its loss.
    snprintf(gw->gw_ai.wx_uuid, sizeof gw->gw_ai.wx_uuid, "written");
    const size_t gets = count(kCfgGet);
    const size_t acks = count(kCfgAck);
    ASSERT_EQ(cmmod_start_tm_msg(gw->tm_ug_cfg, 0, TIMER_ONCE), 0);
    ASSERT_TRUE(wait_calls(kCfgGet, gets + 1));
    if (c.ack != nullptr) {
      ASSERT_TRUE(wait_calls(kCfgAck, acks + 1));
    }
    several_periods();
    EXPECT_EQ(count(kCfgGet), gets + 1);  // a success is not repeated
    const auto acked = calls(kCfgAck);
    ASSERT_EQ(acked.size(), acks + (c.ack != nullptr ? 1 : 0));
    if (c.ack != nullptr) {
      EXPECT_TRUE(succeeded(acked.back()));
      EXPECT_EQ(text_member(cJSON_GetObjectItemCaseSensitive(acked.back(), "body"), "ackId"), c.ack);
    }
    int32_t zone = 0;
    uni_time_get_time_zone_secs(&zone);
    EXPECT_EQ(zone, c.zone_secs);
    for (const auto& [at, in] : c.summer) EXPECT_EQ(uni_time_is_in_sum_zone_by_time(at), in) << at;
    EXPECT_STREQ(gw->gw_ai.time_z, c.time_z);
    EXPECT_STREQ(gw->gw_ai.s_time_z, c.s_time_z);
    const GwAi ai = stored_ai();
    EXPECT_EQ(std::string(ai.wx_uuid), c.written ? "written" : "");
    EXPECT_STREQ(ai.time_z, c.written ? c.time_z : "+01:00");
    EXPECT_STREQ(ai.s_time_z, c.written ? c.s_time_z : "[[1000,2000]]");
    gw->gw_ai.wx_uuid[0] = '\0';
  }
}

// Failures retry after 5 to 10 (shortened) minutes; 20 in a row end the task, a
// success in between clears the count.
TEST_F(OnlineTasksTest, DynamicConfigurationStopsAfterTwentyFailures) {
  ASSERT_EQ(cmmod_start_tm_msg(gw->tm_ug_cfg, 0, TIMER_ONCE), 0);
  several_periods();
  EXPECT_EQ(count(kCfgGet), 0u);  // offline: waits without counting
  struct Case {
    int faults;
    size_t gets;  // calls until the task ends
  } cases[] = {{3, 4}, {25, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    fault(R"("api":"zubo.device.dynamic.config.get","kind":"error","errorCode":"SYSTEM_ERROR","count":)" +
          std::to_string(c.faults));
    const size_t before = count(kCfgGet);
    if (before == 0) {
      go_online();
    } else {
      ASSERT_EQ(cmmod_start_tm_msg(gw->tm_ug_cfg, 0, TIMER_ONCE), 0);
    }
    ASSERT_TRUE(wait_calls(kCfgGet, before + c.gets, 30000));
    several_periods();
    several_periods();
    EXPECT_EQ(count(kCfgGet), before + c.gets);
    ASSERT_TRUE(cloud_->ok(R"({"cmd":"clear_faults"})"));
  }
  EXPECT_EQ(g_log.count("next_min:"), 3u + 19u);
}

// One summer-table text each: its result and the table the time service holds after.
TEST(SummerTableTest, LoadsPairsAndRefusesWhatItCannotTake) {
  uni_time_init();
  struct Case {
    const char* text;
    int rc;
    std::vector<std::pair<uint32_t, int>> summer;
  } cases[] = {
      {"[[10,20]]", 0, {{10, 1}, {20, 1}, {21, 0}}},
      {nullptr, -2, {{15, 1}}},
      {"", -2, {{15, 1}}},
      {"[[10,20]", -802, {{15, 1}}},
      {R"({"a":[30,40]})", -2, {{15, 1}, {35, 0}}},
      {"[[1,2],[3,4],[5,6],[7,8],[9,10],[11,12],[13,14]]", -2, {{15, 1}, {1, 0}}},
      {"[[1,2],[3,4],[5,6],[7,8],[9,10],[11,12]]", 0, {{11, 1}, {15, 0}}},
      {"[[1.5,2.9],[1,2,3],[-5,-1],[null,4]]", 0, {{1, 1}, {2, 1}, {0, 1}, {3, 0}}},
      {"[]", 0, {{0, 0}, {1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "null");
    ASSERT_EQ(gw_load_sum_time_zone_tbl("[[10,20]]"), 0);
    EXPECT_EQ(gw_load_sum_time_zone_tbl(c.text), c.rc);
    for (const auto& [at, in] : c.summer) EXPECT_EQ(uni_time_is_in_sum_zone_by_time(at), in) << at;
  }
}

// "logQry" over MQTT: the log file's last MiB is stored by the storage stub
// (which checks the S3 signature) and protocol 45 tells the cloud where.
TEST_F(OnlineTasksTest, LogQueryUploadsTheLogTailAndNotifies) {
  const oss_test::Provider p = oss_test::provider("s3", 443);
  register_device(R"(,"storage":{"Motion":)" + p.json + R"(,"MediaStor":)" + p.json + "}");
  go_online();
  cloud_subscribe();
  std::mt19937 gen(5);
  const auto text = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>('a' + gen() % 26);
    for (size_t i = 80; i < n; i += 81) s[i] = '\n';
    return s;
  };
  const std::string path = plat_path(GW_LOG_FILE);
  struct Case {
    const char* uuid;
    size_t size;
  } cases[] = {{"u-small", 3000}, {"u-large", GW_LOG_UPLOAD_MAX + 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    const std::string log = text(c.size);
    ASSERT_EQ(system(("mkdir -p " + path.substr(0, path.rfind('/'))).c_str()), 0);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << log;
    cloud_->take_log();  // the storage entries of this case only
    ASSERT_EQ(cloud_publish(kIn, 22, std::string(R"({"reqType":"logQry","uuid":")") + c.uuid + "\"}"), 0);
    const zubo_test::SeenMsg seen = next_seen(20000);
    ASSERT_EQ(seen.protocol, "45") << seen.payload;
    const Json data(cJSON_Parse(seen.data.c_str()));
    ASSERT_TRUE(data);
    EXPECT_EQ(member_text(data.get(), "uuid"), c.uuid);
    EXPECT_EQ(member_text(data.get(), "success"), "true");
    EXPECT_EQ(member_text(data.get(), "devId"), iot_test::kDevId);
    EXPECT_EQ(member_text(data.get(), "bucket"), "zb-media");
    EXPECT_EQ(member_text(data.get(), "logSuf"), p.host);
    const std::string url = member_text(data.get(), "logUrl");
    const std::string prefix = std::string("/log/dev01/") + iot_test::kDevId + "_";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    EXPECT_EQ(url.size(), prefix.size() + 14 + 4) << url;
    EXPECT_TRUE(url.ends_with(".log")) << url;
    // Stored under the notified name, with the signature the stub checked.
    const Json log_entries = cloud_->take_log();
    const auto stored = oss_test::entries(log_entries.get(), "storage");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(text_member(stored[0], "verdict"), "stored");
    EXPECT_EQ(text_member(stored[0], "provider"), "s3");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(stored[0], "checks"),
                                                              "signature")));
    EXPECT_EQ(text_member(cJSON_GetObjectItemCaseSensitive(stored[0], "headers"), "content-type"), "application/txt");
    const std::string key = p.key_prefix + url;
    EXPECT_EQ(text_member(stored[0], "key"), key);
    const std::string bytes = cloud_->object(key);
    const size_t tail = std::min<size_t>(c.size, GW_LOG_UPLOAD_MAX);
    EXPECT_EQ(bytes.size(), tail);
    EXPECT_TRUE(bytes == log.substr(log.size() - tail)) << "object differs from the log's tail";
  }
}

// Queries that upload nothing: no configuration is fetched, nothing is
// published (the next message is the answer to a later query), nothing leaks.
TEST_F(OnlineTasksTest, LogQueryWithoutFileOrUuidSendsNothing) {
  const oss_test::Provider p = oss_test::provider("s3", 443);
  register_device(R"(,"storage":{"Motion":)" + p.json + R"(,"MediaStor":)" + p.json + "}");
  go_online();
  cloud_subscribe();
  const std::string path = plat_path(GW_LOG_FILE);
  struct Case {
    const char* name;
    bool file;
    std::string uuid;  // empty: posted directly without one
    const char* log;
  } cases[] = {
      {"no file", false, "u-none", "no log file exist"},
      {"empty uuid", true, "", "Param is null."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path.c_str());
    if (c.file) {
      ASSERT_EQ(system(("mkdir -p " + path.substr(0, path.rfind('/'))).c_str()), 0);
      std::ofstream(path) << "a log line\n";
    }
    const size_t logged = g_log.count(c.log);
    if (c.uuid.empty()) {
      ASSERT_EQ(gw_upload_log("", 1), 0);
    } else {
      ASSERT_EQ(cloud_publish(kIn, 22, R"({"reqType":"logQry","uuid":")" + c.uuid + "\"}"), 0);
    }
    ASSERT_TRUE(wait_for([&] { return g_log.count(c.log) == logged + 1; }, 10000));
    ASSERT_EQ(cloud_publish(kIn, 22, R"({"reqType":"sigQry"})"), 0);
    EXPECT_EQ(next_seen().protocol, "23");
    EXPECT_EQ(count("zubo.device.storage.config.get"), 0u);
  }
}

}  // namespace
