// The camera SDK API on a device online on mosquitto: DP reports, upgrade
// progress on a test clock, local time against a summer table the cloud sent,
// the protocol reports, thing-config's token, and the small getters.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tests/ipc_mqtt/recorder.h"
#include "tests/support/mono_clock.h"
#include "tests/support/online_device.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_iot_sdk/smart_frame.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace {

using zubo_test::Json;
using zubo_test::kIn;
using zubo_test::kOut;
using zubo_test::member_text;
using zubo_test::SeenMsg;
using zubo_test::wait_for;

constexpr char kSchema[] = R"([
 {"id":1,"mode":"rw","property":{"type":"bool"}},
 {"id":2,"mode":"rw","property":{"type":"value","min":0,"max":100}},
 {"id":3,"mode":"rw","property":{"type":"string","maxlen":8}},
 {"id":4,"mode":"rw","property":{"type":"enum","range":["low","mid","high"]}},
 {"id":5,"mode":"rw","property":{"type":"bitmap","maxlen":8}}])";

class IpcApiOnline : public zubo_test::OnlineDeviceTest {
 protected:
  std::string dp_schema() const override { return kSchema; }
  void SetUp() override {
    OnlineDeviceTest::SetUp();
    if (HasFatalFailure()) return;
    go_online();
    if (HasFatalFailure()) return;
    cloud_subscribe({kOut});
  }
  // The next message on the device's output topic.
  SeenMsg next_out() {
    SeenMsg m = next_seen();
    EXPECT_EQ(m.topic, kOut);
    return m;
  }
  // The next frame of protocol on the output topic; frames of other protocols
  // (the online device's own publications) are passed over.
  SeenMsg next_frame(const std::string& protocol) {
    SeenMsg m;
    for (int i = 0; i < 20 && m.protocol != protocol; ++i) {
      m = next_out();
      if (m.topic.empty()) break;
    }
    return m;
  }
};

// ---- DP reports ----

struct DpCase {
  const char* what;
  uint8_t id;
  int type;
  int32_t number;     // bool, value and bitmap
  const char* text;   // string and enum; null with a null value pointer for those types
  bool async;         // zubo_ipc_dp_report_async (no forced send)
  int result;
  const char* dps;    // what the cloud receives; null: nothing
};

TEST_F(IpcApiOnline, DpReportsArriveAsTheirTypes) {
  const DpCase cases[] = {
      {"bool true", 1, PROP_BOOL, 1, nullptr, false, 0, R"({"1":true})"},
      {"bool again is forced", 1, PROP_BOOL, 1, nullptr, false, 0, R"({"1":true})"},
      {"bool again unforced", 1, PROP_BOOL, 1, nullptr, true, 0, nullptr},
      {"bool false", 1, PROP_BOOL, 0, nullptr, true, 0, R"({"1":false})"},
      {"value", 2, PROP_VALUE, 42, nullptr, false, 0, R"({"2":42})"},
      {"string", 3, PROP_STR, 0, "hello", false, 0, R"({"3":"hello"})"},
      {"enum index 2", 4, PROP_ENUM, 0, "2", false, 0, R"({"4":"high"})"},
      {"enum index 0", 4, PROP_ENUM, 0, "0", false, 0, R"({"4":"low"})"},
      {"enum index past the range", 4, PROP_ENUM, 0, "3", false, SF_ERR_ENUM_INDEX, nullptr},
      {"bitmap", 5, PROP_BITMAP, 5, nullptr, false, 0, R"({"5":5})"},
      {"type 5", 1, 5, 1, nullptr, false, -1, nullptr},
      {"type 5 unforced", 1, 5, 1, nullptr, true, -1, nullptr},
      {"null value", 3, PROP_STR, 0, nullptr, false, -1, nullptr},
      {"null value unforced", 3, PROP_STR, 0, nullptr, true, -1, nullptr},
      {"value after the refusals", 2, PROP_VALUE, 7, nullptr, false, 0, R"({"2":7})"},
  };
  for (const DpCase& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t number = c.number;
    void* value = c.type == PROP_STR || c.type == PROP_ENUM ? const_cast<char*>(c.text) : static_cast<void*>(&number);
    const auto type = static_cast<DpPropType>(c.type);
    const int rc = c.async ? zubo_ipc_dp_report_async(nullptr, c.id, type, value, 1)
                           : zubo_ipc_dp_report(nullptr, c.id, type, value, 1);
    EXPECT_EQ(rc, c.result);
    if (c.dps == nullptr) continue;  // a later row's message shows nothing came between
    const SeenMsg m = next_frame("4");
    EXPECT_EQ(m.protocol, "4");
    const Json data(cJSON_Parse(m.data.c_str()));
    EXPECT_EQ(member_text(data.get(), "dps"), c.dps);
  }
}

// ---- Upgrade progress ----

using zubo_test::MonoClock;

struct ProgressCase {
  uint32_t last;      // reported at T
  uint32_t seconds;   // later
  uint32_t percent;
  bool reported;
  int posix_jump = 0;  // the POSIX clock set this far from now in between
};

// Waits until every QoS-1 publication so far is acknowledged, so that quick
// reports never find the session's QoS-1 slots full: the broker acknowledges in
// order, so a marker's acknowledgement (on the log topic, which the cloud here
// does not read) follows all earlier ones.
void wait_acks_drained() {
  static std::atomic<bool> acked;
  static const uint8_t byte = 0;
  acked = false;
  ASSERT_TRUE(wait_for([] {
    return mqc_custom_pub_async(&byte, 1, zubo_test::kLogTopic.c_str(), 1, 60, [](int, void*) { acked = true; },
                                nullptr) == 0;
  }));
  ASSERT_TRUE(wait_for([] { return acked.load(); }));
}

TEST_F(IpcApiOnline, ProgressReportsAreRateLimited) {
  const ProgressCase cases[] = {
      {10, 1, 15, false}, {10, 1, 18, true},  {10, 2, 15, true},  {10, 0, 17, false}, {10, 0, 18, true},
      {95, 1, 96, true},  {95, 1, 95, false}, {95, 1, 90, true},  {95, 0, 100, true}, {94, 1, 95, true},
      {93, 1, 94, false}, {0, 1, 0, false},   {100, 1, 100, false},
      // A clock set from the cloud changes nothing.
      {10, 0, 15, false, 7200}, {10, 1, 15, false, -7200},
  };
  MonoClock clock;
  uint64_t t = clock.now_s() + 2;
  // The next progress report; other publications of the online device are passed over.
  const auto expect_progress = [&](uint32_t percent) {
    Json msg;
    for (int i = 0; i < 20 && member_text(msg.get(), "protocol") != "16"; ++i) {
      const SeenMsg m = next_out();
      if (m.topic.empty()) break;
      msg.reset(cJSON_Parse(m.payload.c_str()));
    }
    ASSERT_EQ(member_text(msg.get(), "protocol"), "16");
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(msg.get(), "data");
    EXPECT_EQ(member_text(data, "progress"), std::to_string(percent));
  };
  for (const ProgressCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.last) + " then " + std::to_string(c.percent) + " after " +
                 std::to_string(c.seconds) + " s");
    ASSERT_NO_FATAL_FAILURE(wait_acks_drained());
    t = std::max(t + 3, clock.now_s() + 1);
    clock.set_second(t);
    ASSERT_EQ(zubo_ipc_upgrade_progress_report(c.last), 0);
    if (c.posix_jump != 0) {
      ASSERT_EQ(uni_time_set_posix(uni_time_get_posix() + c.posix_jump, TIME_SRC_CLOUD), 0);
    }
    if (c.seconds > 0) clock.set_second(t + c.seconds);
    ASSERT_EQ(zubo_ipc_upgrade_progress_report(c.percent), 0);
    expect_progress(c.last);
    if (c.reported) expect_progress(c.percent);  // a skipped one: the next row's report comes next
  }
  clock.set_second(clock.now_s() + 3);
  EXPECT_EQ(zubo_ipc_upgrade_progress_report(101), -1);
  ASSERT_EQ(zubo_ipc_upgrade_progress_report(33), 0);
  expect_progress(33);
}

// ---- Local time and the cloud's summer table ----

// UTC broken down as the API gives it.
zubo_ipc_tm_t expected_tm(uint32_t t) {
  const time_t tt = t;
  tm g{};
  gmtime_r(&tt, &g);
  return {g.tm_sec, g.tm_min, g.tm_hour, g.tm_mday, g.tm_mon + 1, g.tm_year + 1900, g.tm_wday};
}

std::string show(const zubo_ipc_tm_t& t) {
  char buf[64];
  snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d w%d", t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min,
           t.tm_sec, t.tm_wday);
  return buf;
}

TEST_F(IpcApiOnline, LocalTimeInAndOutOfTheCloudsSummerTable) {
  constexpr uint32_t kStart = 1711846800;  // 2024-03-31 01:00 UTC
  constexpr uint32_t kEnd = 1729990799;    // 2024-10-27 00:59:59 UTC
  ASSERT_EQ(uni_set_time_zone("+02:00"), 0);
  const uint32_t now = uni_time_get_posix();
  // The second range covers now, for the local time of now.
  ASSERT_EQ(cloud_publish(kIn, 41,
                          "{\"dstIntervals\":[[" + std::to_string(kStart) + "," + std::to_string(kEnd) + "],[" +
                              std::to_string(now - 3600) + "," + std::to_string(now + 3600) + "]]}"),
            0);
  ASSERT_TRUE(wait_for([] {
    int32_t in = 0;
    return zubo_ipc_check_in_dls(kStart, &in) == 0 && in == 1;
  }));
  struct TimeCase {
    uint32_t t;
    int in_dls;
  };
  const TimeCase cases[] = {{kStart - 1, 0}, {kStart, 1}, {1719792000, 1}, {kEnd, 1}, {kEnd + 1, 0}, {1704067199, 0}};
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.t);
    int32_t in = -1;
    ASSERT_EQ(zubo_ipc_check_in_dls(c.t, &in), 0);
    EXPECT_EQ(in, c.in_dls);
    zubo_ipc_tm_t got{};
    ASSERT_EQ(zubo_ipc_get_local_time(c.t, &got), 0);
    EXPECT_EQ(show(got), show(expected_tm(c.t + 7200 + 3600 * c.in_dls)));
  }
  // Now lies in summer time: the summer hour is counted once.
  zubo_ipc_tm_t got{};
  const uint32_t before = uni_time_get_posix();
  ASSERT_EQ(zubo_ipc_get_local_time_now(&got), 0);
  const uint32_t after = uni_time_get_posix();
  const std::string shown = show(got);
  EXPECT_TRUE(shown == show(expected_tm(before + 10800)) || shown == show(expected_tm(after + 10800))) << shown;
  // UTC of now.
  ASSERT_EQ(zubo_ipc_get_utc_tm(&got), 0);
  const uint32_t utc_after = uni_time_get_posix();
  EXPECT_TRUE(show(got) == show(expected_tm(after)) || show(got) == show(expected_tm(utc_after))) << show(got);
}

// ---- Protocol reports ----

TEST_F(IpcApiOnline, ProtocolReportsReachTheCloud) {
  struct ReportCase {
    const char* what;
    int (*report)();
    int result;
    const char* protocol;
    const char* data;
  };
  const ReportCase cases[] = {
      {"startup notice", [] { return zubo_ipc_report_p2p_msg(); }, 0, "303", R"({"cmd":"startup_notify"})"},
      {"living warning", [] { return zubo_ipc_report_living_msg(12, 3); }, 0, "305",
       R"({"type":"echo_chrome_warn","devId":"6c1234567890abcdefghij","error_code":12})"},
      {"any protocol", [] { return zubo_ipc_report_mqtt_protocol(77, R"({"a":[1,"b"]})"); }, 0, "77",
       R"({"a":[1,"b"]})"},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.report(), c.result);
    const SeenMsg m = next_frame(c.protocol);
    EXPECT_EQ(m.protocol, c.protocol);
    const Json got(cJSON_Parse(m.data.c_str()));
    const Json want(cJSON_Parse(c.data));
    EXPECT_TRUE(cJSON_Compare(got.get(), want.get(), true)) << m.data;
  }
}

// ---- Small getters ----

TEST_F(IpcApiOnline, GettersOfTheOnlineDevice) {
  EXPECT_EQ(zubo_ipc_check_online(), 1);
  EXPECT_GE(zubo_ipc_get_mqtt_socket_fd(), 0);
  EXPECT_EQ(zubo_ipc_get_register_status(), 2);
  const std::string id = iot_test::kDevId;
  struct IdCase {
    int len;
    int result;
    int len_after;
  };
  const int n = static_cast<int>(id.size());
  for (const IdCase& c : {IdCase{n, 0, n}, IdCase{64, 0, n}, IdCase{n - 1, -2, n - 1}, IdCase{0, -2, 0}}) {
    SCOPED_TRACE(c.len);
    char buf[64];
    memset(buf, '#', sizeof buf);
    int len = c.len;
    EXPECT_EQ(zubo_ipc_get_device_id(buf, &len), c.result);
    EXPECT_EQ(len, c.len_after);
    EXPECT_EQ(std::string(buf, c.result == 0 ? static_cast<size_t>(n) : 0), c.result == 0 ? id : "");
    EXPECT_EQ(buf[c.result == 0 ? n : 0], '#');  // no terminator, nothing on a refusal
  }
  int len = 64;
  EXPECT_EQ(zubo_ipc_get_device_id(nullptr, &len), -2);
  char buf[64];
  EXPECT_EQ(zubo_ipc_get_device_id(buf, nullptr), -2);
  uint8_t wake[16];
  uint32_t wake_len = sizeof wake;
  EXPECT_EQ(zubo_ipc_get_wakeup_data(wake, &wake_len), 0);
  EXPECT_EQ(wake_len, 9u);
  EXPECT_EQ(wake[0] >> 4, 3);  // an MQTT PUBLISH
}

// ---- Thing-config's token ----

ipc_mqtt_test::Lines& g_log = *new ipc_mqtt_test::Lines;

TEST_F(IpcApiOnline, ThingConfigTokenFromTheCloudOrTheStore) {
  ipc_mqtt_test::capture_log(g_log);
  ASSERT_EQ(uni_log_set_level(LOG_LEVEL_TRACE), 0);
  GwWsm& wsm = get_gw_cntl()->gw_wsm;
  snprintf(wsm.region, sizeof wsm.region, "AY");
  snprintf(wsm.ssid, sizeof wsm.ssid, "home-ap");
  snprintf(wsm.passwd, sizeof wsm.passwd, "home-secret");
  struct TcCase {
    const char* what;
    const char* cloud_token;  // registry token; null: the cloud's reply has none
    const char* fault;        // a fault on token.create, or null
    const char* ssid;
    int new_token;
    int result;  // kAnyError: a failure code of the cloud call
    int calls;
  };
  constexpr int kAnyError = 1;
  const TcCase cases[] = {
      {"region and token of 16", "Tk0123456789ab", nullptr, "target-ap", 1, 0, 1},
      {"region and token of 17", "Tk0123456789abc", nullptr, "target-ap", 1, -2, 1},
      {"cloud refuses", "Tk01", R"("kind":"error","errorCode":"NO_TOKEN")", "target-ap", 1, kAnyError, 1},
      {"no token in the reply", "Tk01", R"("kind":"result","result":{"other":1})", "target-ap", 1, -802, 1},
      {"token not a string", "Tk01", R"("kind":"result","result":{"token":12})", "target-ap", 1, -802, 1},
      {"stored token", "Tk01", nullptr, "target-ap", 0, 0, 0},
      {"stored SSID and password", "Tk01", nullptr, nullptr, 0, 0, 0},
      {"stored SSID, fresh token", "Tk01", nullptr, nullptr, 1, 0, 1},
  };
  for (const TcCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(cloud_->ok("{\"cmd\":\"device\",\"device\":" +
                           iot_test::device_json(std::string(",\"token\":\"") + c.cloud_token + "\"") + "}"));
    if (c.fault != nullptr) {
      ASSERT_TRUE(cloud_->ok(std::string(R"({"cmd":"fault","api":"zubo.device.token.create","count":1,)") + c.fault +
                             "}"));
    }
    cloud_->take_log();
    const int rc = zubo_ipc_thing_config_start(c.ssid, c.ssid != nullptr ? "target-secret" : nullptr, c.new_token, 30);
    if (c.result == kAnyError) {
      EXPECT_LT(rc, 0);
      EXPECT_NE(rc, -802);
    } else {
      EXPECT_EQ(rc, c.result);
    }
    EXPECT_EQ(zubo_ipc_thing_config_stop(), 0);
    const Json log = cloud_->take_log();
    EXPECT_EQ(static_cast<int>(iot_test::api_entries(log.get()).size()), c.calls);
  }
  for (const char* secret : {"Tk0123456789ab", "target-secret", "home-secret", iot_test::kToken}) {
    EXPECT_EQ(g_log.count(secret), 0u) << secret;
  }
  EXPECT_GT(g_log.count("ready to broadcast with ssid target-ap"), 0u);
}

}  // namespace
