// The camera protocol handlers: one table of messages, each with the targets left
// out, the handler's result and the calls its targets record. The table runs
// in-process against the handlers, and as cloud publications on the device's
// command topic and its module topic through the MQTT layer of a device online on
// mosquitto (results then read from the dispatcher's log).
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/ipc_mqtt/recorder.h"
#include "tests/support/online_device.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_ipc_sdk/ipc_skills.h"
#include "zubo_ipc_sdk/zubo_ipc_mqtt.h"

namespace {

using ipc_mqtt_test::Lines;
using zubo_test::wait_for;

// Never destroyed: the MQTT threads may still log while the process exits.
Lines& g_log = *new Lines;
// Holds one line per target call, each beginning with the target's short name, so a case can
// compare its calls in order; it is cleared before each case.
Lines& g_calls = *new Lines;

// Keeps a null argument visible in a recorded line as "(null)". Building a std::string from a null
// pointer is undefined, so every pointer argument passes through here.
std::string or_null(const char* s) { return s != nullptr ? s : "(null)"; }

// Every target, recording its arguments.
void install_targets(const std::set<std::string>& absent) {
  // A target is installed unless its short name is in the case's absent set. An absent one gets an
  // empty callback object, and the table gives the handler's result for that case.
  const auto want = [&](const char* name) { return absent.count(name) == 0; };
  // Each lambda captures nothing, so it converts to the callback type of the empty branch, which
  // the conditional expression needs.
  zubo_ipc_set_echo_show_cb(want("echo") ? [](const char* url) { g_calls.add("echo " + or_null(url)); }
                                         : IpcEchoShowCb{});
  zubo_ipc_set_chromecast_cb(want("cast") ? [](const char* url) { g_calls.add("cast " + or_null(url)); }
                                          : IpcChromecastCb{});
  zubo_ipc_set_cloud_storage_order_cb(want("order") ? [](const char* a, const char* m) {
    g_calls.add("order " + or_null(a) + " " + or_null(m));
  } : IpcCloudStorageOrderCb{});
  zubo_ipc_set_cloud_storage_event_cb(want("event") ? [](const char* a, int d, const char* ext) {
    g_calls.add("event " + or_null(a) + " " + std::to_string(d) + " " + or_null(ext));
  } : IpcCloudStorageEventCb{});
  zubo_ipc_set_doorbell_status_cb(want("doorbell") ? [](const char* e, const char* d) {
    g_calls.add("doorbell " + or_null(e) + " " + or_null(d));
  } : IpcDoorbellStatusCb{});
  zubo_ipc_set_rtc_signaling_cb(want("rtc") ? [](const char* id, const char* msg, int len) {
    g_calls.add("rtc " + or_null(id) + " " + or_null(msg) + " " + std::to_string(len));
    // The RTC target always returns 0, so no case exercises a non-zero result from this target.
    return 0;
  } : IpcRtcSignalingCb{});
  zubo_ipc_set_ai_detect_storage_cb(want("ai") ? [](const char* a, const char* m) {
    // Square brackets make an empty mode visible: the bare "aiAbort" case records "ai aiAbort []".
    g_calls.add("ai " + or_null(a) + " [" + or_null(m) + "]");
  } : IpcAiDetectStorageCb{});
  // The "update" case expects "(null)", so a null ids pointer can reach this target, and
  // cJSON_free then receives null.
  zubo_ipc_set_local_ai_data_sync_cb(want("face") ? [](const char* a, char* ids) {
    g_calls.add("face " + or_null(a) + " " + or_null(ids));
    cJSON_free(ids);  // the target owns the text
  } : IpcLocalAiDataSyncCb{});
  zubo_ipc_set_moto_msg_cb(want("moto") ? [](cJSON* msg, cJSON* same) {
    char* text = cJSON_PrintUnformatted(msg);
    // Records "same" when both pointers are equal. The 312 cases expect "same", meaning the
    // handler passes one object as both arguments.
    g_calls.add("moto " + or_null(text) + (same == msg ? " same" : " other"));
    cJSON_free(text);
  } : IpcMotoMsgCb{});
  // Fields are joined with '|', so an empty field shows as adjacent bars. A wifiList carrying only
  // devId and tId records "migrate 2 d1|||t-1|". By the table, wifiList gives type 2, wifiInfo 0
  // and wifiConnect 1.
  zubo_ipc_set_wifi_migrate_cb(want("migrate") ? [](int type, IpcWifiMigrateInfo i) {
    g_calls.add("migrate " + std::to_string(type) + " " + i.dev_id + "|" + i.ssid + "|" + i.pwd + "|" + i.t_id + "|" +
                i.iv);
  } : IpcWifiMigrateCb{});
}

// Embedded after '?' in both the echo and cast URLs; expect_no_secret_logged checks that it never
// shows in the log.
constexpr char kSecretQuery[] = "sig=Secret-Q";  // never logged
// Sent as the wifiConnect password and expected verbatim by the migrate target, yet it must be
// absent from the log.
constexpr char kSecretPwd[] = "Secret-Pwd";      // never logged

// One table row: the data object, the targets removed before the call, the handler's expected
// return value, and the target calls expected in order.
struct Case {
  // Also routes the row in handle(), where any unlisted protocol goes to the migrate handler.
  int protocol;  // 0: the WiFi-migrate handler, which no protocol reaches
  std::string data;
  std::set<std::string> absent;  // targets not installed
  int result;
  std::vector<std::string> calls;
};

// The id that reaches the RTC target as its first argument. cases() reads it when building the
// table, so the in-process test sets the id before calling cases().
std::string dev_id() { return get_gw_cntl()->gw_if.id; }

std::vector<Case> cases() {
  // Built on each call, so the expected lines carry the URLs with their secret query.
  const std::string echo_url = std::string("rtsp://10.0.0.5/live?") + kSecretQuery;
  const std::string cast_url = std::string("rtmp://cast.example/app?") + kSecretQuery;
  const std::string id = dev_id();
  // Lengths at the migrate limits: a 32-character ssid and a 128-character pwd are accepted, and
  // one more character in either gives -2. Likewise a 16-character iv passes and 17 fails, a
  // 33-character tId fails, and a 26-character devId fails.
  const std::string s32(32, 's');
  const std::string p128(128, 'p');
  // Worked lengths for 302: the compact form {"header":{"type":"offer"},"msg":"v=0"} drops the
  // input's space and is 39 characters, and "text" with its quotes is 6. For 307, a duration of
  // 12.7 reaches the target as 12.
  return {
      // 301: third-party streaming.
      {301, R"({"protocol":"EchoShow","url":")" + echo_url + "\"}", {}, 0, {"echo " + echo_url}},
      {301, R"({"protocol":"ChromeCast","url":")" + cast_url + "\"}", {}, 0, {"cast " + cast_url}},
      {301, R"({"protocol":"EchoShow","url":"rtsp://x"})", {"echo"}, 0, {}},
      {301, R"({"protocol":"ChromeCast","url":"rtmp://x"})", {"cast"}, 0, {}},
      {301, R"({"protocol":"Miracast","url":"rtsp://x"})", {}, -2, {}},
      {301, R"({"protocol":"EchoShow"})", {}, -2, {}},
      {301, R"({"protocol":"EchoShow","url":7})", {}, -2, {}},
      {301, R"({"protocol":["EchoShow"],"url":"rtsp://x"})", {}, -2, {}},
      // 300: cloud storage order and AI detection storage.
      {300, R"({"action":"abort","storeMode":"event"})", {}, 0, {"order abort max"}},
      {300, R"({"action":"store","storeMode":"event"})", {}, 0, {"order store event"}},
      {300, R"({"action":"store"})", {}, 0, {"order store max"}},
      {300, R"({"action":"store","storeMode":1})", {}, 0, {"order store max"}},
      {300, R"({"action":"ai"})", {}, 0, {"ai ai [pic]"}},
      {300, R"({"action":"ai","mode":"video"})", {}, 0, {"ai ai [video]"}},
      {300, R"({"action":"aiAbort"})", {}, 0, {"ai aiAbort []"}},
      {300, R"({"action":"aiAbort","mode":"pic"})", {}, 0, {"ai aiAbort [pic]"}},
      {300, R"({"action":"store"})", {"order"}, 0, {}},
      {300, R"({"action":"ai"})", {"ai"}, 0, {}},
      {300, R"({"action":"pause"})", {}, 0, {}},
      {300, R"({"action":true})", {}, -2, {}},
      {300, R"({})", {}, -2, {}},
      // 307: cloud storage event.
      {307, R"({"action":"start","duration":30,"ext":{"k":"v","n":[1,2]}})", {}, 0,
       {R"(event start 30 {"k":"v","n":[1,2]})"}},
      {307, R"({"action":"start","duration":12.7,"ext":{}})", {}, 0, {"event start 12 {}"}},
      {307, R"({"action":"start","duration":30,"ext":{}})", {"event"}, -2005, {}},
      {307, R"({"duration":30,"ext":{}})", {"event"}, -2005, {}},
      {307, R"({"duration":30,"ext":{}})", {}, -2, {}},
      {307, R"({"action":"start","ext":{}})", {}, -2, {}},
      {307, R"({"action":"start","duration":"30","ext":{}})", {}, -2, {}},
      {307, R"({"action":"start","duration":30})", {}, -2, {}},
      {307, R"({"action":"start","duration":30,"ext":"{}"})", {}, -2, {}},
      // 308: doorbell status.
      {308, R"({"type":"ac_doorbell","data":{"event":"accept","ts":5}})", {}, 0,
       {R"(doorbell accept {"type":"ac_doorbell","data":{"event":"accept","ts":5}})"}},
      {308, R"({"type":"doorbell","data":{"event":"accept"}})", {}, 0, {}},
      {308, R"({"type":"ac_doorbell","data":{"event":"accept"}})", {"doorbell"}, 0, {}},
      {308, R"({"data":{"event":"accept"}})", {"doorbell"}, -2, {}},
      {308, R"({"type":5,"data":{"event":"accept"}})", {}, -2, {}},
      {308, R"({"type":"ac_doorbell"})", {}, -2, {}},
      {308, R"({"type":"ac_doorbell","data":{"event":1}})", {}, -2, {}},
      // 304: local AI face data.
      {304, R"({"action":"add","faceIds":["f1","f2"]})", {}, 0, {R"(face add ["f1", "f2"])"}},
      {304, R"({"action":"delete","faceIds":{"id":"f3"}})", {}, 0, {"face delete {\n\t\"id\":\t\"f3\"\n}"}},
      {304, R"({"action":"update","faceIds":["f1"]})", {}, 0, {"face update (null)"}},
      {304, R"({"action":"add"})", {}, -2, {}},
      {304, R"({"action":"rename"})", {}, -2, {}},
      {304, R"({"action":"add","faceIds":["f1"]})", {"face"}, 0, {}},
      {304, R"({"action":["add"]})", {"face"}, -2, {}},
      // 302: RTC signalling, as compact text with its length.
      {302, R"({"header":{"type":"offer"}, "msg":"v=0"})", {}, 0,
       {"rtc " + id + R"( {"header":{"type":"offer"},"msg":"v=0"} 39)"}},
      {302, R"("text")", {}, 0, {"rtc " + id + " \"text\" 6"}},
      {302, R"({"msg":"v=0"})", {"rtc"}, 0, {}},
      // 312: module messages, the data object twice.
      {312, R"({"msg":{"mode":"webrtc"}})", {}, 0, {R"(moto {"msg":{"mode":"webrtc"}} same)"}},
      {312, R"({"msg":{"mode":"webrtc"}})", {"moto"}, 0, {}},
      // WiFi migrate (no protocol reaches it).
      {0, R"({"reqType":"wifiList","tId":"t-1","data":{"devId":"d1"}})", {}, 0, {"migrate 2 d1|||t-1|"}},
      {0, R"({"reqType":"wifiInfo","tId":"t-2","data":{"devId":"d2"}})", {}, 0, {"migrate 0 d2|||t-2|"}},
      {0,
       R"({"reqType":"wifiConnect","tId":"t-3","data":{"devId":"d3","ssid":")" + s32 + R"(","pwd":")" + kSecretPwd +
           R"(","iv":"0123456789abcdef"}})",
       {}, 0, {"migrate 1 d3|" + s32 + "|" + kSecretPwd + "|t-3|0123456789abcdef"}},
      {0,
       R"({"reqType":"wifiConnect","tId":"t-4","data":{"devId":"d4","ssid":"n","pwd":")" + p128 +
           R"(","iv":"i"}})",
       {}, 0, {"migrate 1 d4|n|" + p128 + "|t-4|i"}},
      {0, R"({"reqType":"wifiScan","tId":"t-5","data":{"devId":"d5"}})", {}, 0, {}},
      // Too long for its field: refused, never cut.
      {0, R"({"reqType":"wifiConnect","tId":"t","data":{"devId":"d","ssid":")" + s32 + R"(s","pwd":"p","iv":"i"}})",
       {}, -2, {}},
      {0, R"({"reqType":"wifiConnect","tId":"t","data":{"devId":"d","ssid":"n","pwd":")" + p128 +
              R"(p","iv":"i"}})",
       {}, -2, {}},
      {0, R"({"reqType":"wifiConnect","tId":"t","data":{"devId":"d","ssid":"n","pwd":"p","iv":"0123456789abcdefX"}})",
       {}, -2, {}},
      {0, R"({"reqType":"wifiList","tId":")" + s32 + R"(t","data":{"devId":"d"}})", {}, -2, {}},
      {0, R"({"reqType":"wifiList","tId":"t","data":{"devId":")" + std::string(26, 'd') + R"("}})", {}, -2, {}},
      // Missing or of the wrong type.
      {0, R"({"reqType":"wifiConnect","tId":"t","data":{"devId":"d","ssid":"n","pwd":"p"}})", {}, -2, {}},
      {0, R"({"reqType":"wifiConnect","tId":"t","data":{"devId":"d","ssid":"n","pwd":1,"iv":"i"}})", {}, -2, {}},
      {0, R"({"reqType":"wifiList","tId":"t","data":{}})", {}, -2, {}},
      {0, R"({"reqType":"wifiList","data":{"devId":"d"}})", {}, -2, {}},
      {0, R"({"reqType":"wifiList","tId":1,"data":{"devId":"d"}})", {}, -2, {}},
      {0, R"({"tId":"t","data":{"devId":"d"}})", {}, -2, {}},
      {0, R"({"reqType":"wifiList","tId":"t","data":{"devId":"d"}})", {"migrate"}, -2, {}},
  };
}

// Labels a case in failure output, e.g. 300 {"action":"store"} -order for the row with the order
// target removed.
std::string describe(const Case& c) {
  std::string absent;
  for (const std::string& a : c.absent) absent += " -" + a;
  return std::to_string(c.protocol) + " " + c.data + absent;
}

// Maps a protocol to its handler the way the table names them. Every other value, 0 included, goes
// to the WiFi-migrate handler.
int handle(int protocol, cJSON* root) {
  switch (protocol) {
    case 301: return zubo_ipc_3rd_party_streaming_parse(root);
    case 300: return zubo_ipc_cloud_storage_order_request_parse(root);
    case 307: return zubo_ipc_cloud_storage_event_request_parse(root);
    case 304: return zubo_ipc_local_ai_data_sync_parse(root);
    case 308: return zubo_ipc_doorbell_status_parse(root);
    case 302: return zubo_ipc_rtc_msg_parse(root);
    case 312: return zubo_ipc_moto_msg_parse(root);
    default: return zubo_ipc_wifi_migrate_parse(root);
  }
}

// No secret of the table reached the log.
void expect_no_secret_logged() {
  EXPECT_EQ(g_log.count(kSecretQuery), 0u);
  EXPECT_EQ(g_log.count(kSecretPwd), 0u);
  // The URL before '?' must follow "rtsp url:", so the handler logs the URL but not its query.
  EXPECT_GT(g_log.count("rtsp url:rtsp://10.0.0.5/live"), 0u);  // logged, without the query
}

TEST(IpcMqttHandlers, TableInProcess) {
  ipc_mqtt_test::capture_log(g_log);
  // Sets the device id before cases() reads it. snprintf bounds the copy to the field and
  // terminates it.
  snprintf(get_gw_cntl()->gw_if.id, sizeof get_gw_cntl()->gw_if.id, "%s", "6c0123456789abcdefghij");
  for (const Case& c : cases()) {
    SCOPED_TRACE(describe(c));
    // Targets are reinstalled on every case, since the previous case may have removed some.
    install_targets(c.absent);
    g_calls.clear();
    // Wraps the data in a frame shaped like a cloud message (protocol, t, data); the handlers are
    // given this root.
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "protocol", c.protocol);
    cJSON_AddNumberToObject(root, "t", 1700000000);
    cJSON* data = cJSON_Parse(c.data.c_str());
    // A table entry that is not valid JSON stops the test here.
    ASSERT_NE(data, nullptr);
    // root now owns data, so the cJSON_Delete below frees both.
    cJSON_AddItemToObject(root, "data", data);
    EXPECT_EQ(handle(c.protocol, root), c.result);
    EXPECT_EQ(g_calls.snapshot(), c.calls);
    cJSON_Delete(root);
  }
  expect_no_secret_logged();
}

// A message without root or without "data", for every handler.
TEST(IpcMqttHandlers, NoRootOrNoData) {
  ipc_mqtt_test::capture_log(g_log);
  install_targets({});
  struct {
    int protocol;
    int no_root;
    int no_data;
  } const kCases[] = {{301, -2, -2}, {300, -2, -2}, {307, -2, -2}, {308, -2, -2},
                      {304, -2, -2}, {302, -1, -1}, {312, -1, -1}, {0, -2, -2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.protocol);
    EXPECT_EQ(handle(c.protocol, nullptr), c.no_root);
    // A root with protocol and t but no "data" member.
    cJSON* root = cJSON_Parse(R"({"protocol":1,"t":2})");
    EXPECT_EQ(handle(c.protocol, root), c.no_data);
    cJSON_Delete(root);
  }
  EXPECT_TRUE(g_calls.snapshot().empty());
  // Across the sixteen calls, exactly two log the null-root line and two log the data failure.
  EXPECT_EQ(g_log.count("root_json is null"), 2u);
  EXPECT_EQ(g_log.count("data failed"), 2u);
}

// The seven protocols in their order; a full table refuses the later ones, each
// logged, and the rest still follow.
TEST(IpcMqttHandlers, RegistrationOrderAndFullTable) {
  ipc_mqtt_test::capture_log(g_log);
  const MqcProtoHandler other = [](cJSON*) { return 7; };
  // Fills the protocol table with MQC_PROTO_CB_MAX - 2 other handlers, leaving two free slots. Of
  // the seven protocols iot_register_extra_mqt_cb registers, only 301 and 300 then fit.
  for (int p = 0; p < MQC_PROTO_CB_MAX - 2; ++p) ASSERT_EQ(mqc_app_register_cb(1000 + p, other), 0);
  iot_register_extra_mqt_cb();
  EXPECT_EQ(g_log.count("iot_register_extra_mqt_cb done"), 1u);
  // Accepted registrations log nothing with their id, while each of the five refused ones logs its
  // error with err -2.
  for (const int p : {301, 300}) EXPECT_EQ(g_log.count("id: " + std::to_string(p)), 0u) << p;
  for (const int p : {307, 304, 308, 302, 312}) EXPECT_EQ(g_log.count("err: -2, id: " + std::to_string(p)), 1u) << p;
  // The first two are the camera handlers: a 301 without "url" is refused by them (-2).
  install_targets({});
  // Raw frame text goes through the dispatcher, which logs a handler's non-zero result as op_ret.
  __mqc_app_dispatch(R"({"protocol":301,"t":1,"data":{"protocol":"EchoShow"}})");
  EXPECT_EQ(g_log.count("MQ Not Find 301 Or Handler Err cnt:20 op_ret:-2"), 1u);
  __mqc_app_dispatch(R"({"protocol":300,"t":1,"data":{"action":"store"}})");
  // The 300 handler reached the order target with "max", the mode used when storeMode is absent.
  EXPECT_EQ(g_calls.snapshot(), std::vector<std::string>{"order store max"});
  __mqc_app_dispatch(R"({"protocol":307,"t":1,"data":{}})");
  // 307 found no handler, so the same line appears with op_ret 0.
  EXPECT_EQ(g_log.count("MQ Not Find 307 Or Handler Err cnt:20 op_ret:0"), 1u);
}

// The table again, each message published by the cloud on both topics the device
// reads; a handler's non-zero result shows in the dispatcher's log. A publication
// to an unhandled protocol marks the end of each step (messages are handled in order).
class IpcMqttOnline : public zubo_test::OnlineDeviceTest {};

TEST_F(IpcMqttOnline, TableThroughTheCloud) {
  ipc_mqtt_test::capture_log(g_log);
  go_online();
  // go_online reports failure through fatal assertions, and nothing below can run without the
  // device online.
  if (HasFatalFailure()) return;
  int step = 0;
  // Every row is sent on both topics the device reads.
  for (const std::string& topic : {zubo_test::kIn, zubo_test::kAv}) {
    for (const Case& c : cases()) {
      // Migrate rows run only in process, since no protocol reaches that handler.
      if (c.protocol == 0) continue;
      SCOPED_TRACE(topic + " " + describe(c));
      install_targets(c.absent);
      g_calls.clear();
      const std::string refused = "MQ Not Find " + std::to_string(c.protocol) + " Or Handler Err";
      // The dispatcher's line for this case's protocol and expected result, as it appears for
      // messages from the cloud.
      const std::string result_line = refused + " cnt:16 op_ret:" + std::to_string(c.result);
      // The log accumulates across steps, so each check compares counts taken before publishing.
      const size_t refused_before = g_log.count(refused);
      const size_t result_before = g_log.count(result_line);
      ASSERT_EQ(cloud_publish(topic, c.protocol, c.data), 0);
      // Protocol 999 has no handler. Its numbered "Not Find" line marks that this step's earlier
      // message has been handled, since messages are handled in order.
      ASSERT_EQ(cloud_publish(topic, 999, "{\"step\":" + std::to_string(++step) + "}"), 0);
      // Waits until the step-th marker line appears, giving up after the 10000 passed to wait_for.
      ASSERT_TRUE(wait_for([&] { return g_log.count("MQ Not Find 999") == static_cast<size_t>(step); }, 10000));
      EXPECT_EQ(g_calls.snapshot(), c.calls);
      // A zero result leaves no refused line; a non-zero result adds exactly one, carrying the
      // expected op_ret.
      if (c.result == 0) {
        EXPECT_EQ(g_log.count(refused), refused_before);
      } else {
        EXPECT_EQ(g_log.count(result_line), result_before + 1);
        EXPECT_EQ(g_log.count(refused), refused_before + 1);
      }
    }
  }
  // Checked once after both topics, covering every publication.
  expect_no_secret_logged();
}

}  // namespace
