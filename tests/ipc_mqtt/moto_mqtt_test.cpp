// The module channel: its registration table, routing of protocol 312 messages by
// mode, publishing to a cloud-side module's topic and booking the module topic,
// through the MQTT layer of a device online on mosquitto.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tests/ipc_mqtt/recorder.h"
#include "tests/support/online_device.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_ipc_sdk/moto_mqtt/moto_mqtt.h"

namespace {

using ipc_mqtt_test::Lines;
using zubo_test::wait_for;

Lines& g_moto_log = *new Lines;
Lines& g_got = *new Lines;  // "MODULE MESSAGE" per delivered message

int webrtc_a(cJSON* msg) {
  char* text = cJSON_PrintUnformatted(msg);
  g_got.add(std::string("webrtc-a ") + text);
  cJSON_free(text);
  return 0;
}
int webrtc_b(cJSON*) {
  g_got.add("webrtc-b");
  return 0;
}
int wg(cJSON* msg) {
  char* text = cJSON_PrintUnformatted(msg);
  g_got.add(std::string("wg ") + text);
  cJSON_free(text);
  return 0;
}

std::vector<std::string> slots(const moto_mqtt_t* m) {
  std::vector<std::string> out;
  for (const MotoModule& s : m->modules) {
    out.push_back(std::string(s.name) + (s.cb == webrtc_a ? ":a" : s.cb == webrtc_b ? ":b" : s.cb == wg ? ":wg" : ""));
  }
  return out;
}

TEST(MotoMqtt, InstanceAndRegistrationTable) {
  ipc_mqtt_test::capture_log(g_moto_log);
  moto_mqtt_t* m = GetMotoMqttInstance();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetMotoMqttInstance(), m);
  EXPECT_EQ(m->inited, 1);
  EXPECT_EQ(m->topic_booked, 0);
  EXPECT_EQ(m->ops.MotoMqttCheck(m), 0);
  const struct {
    const char* name;
    MotoMsgCb cb;
    int result;
    std::vector<std::string> slots;
  } kSteps[] = {
      {nullptr, webrtc_a, -2, {"", ""}},
      {"webrtc", nullptr, -2, {"", ""}},
      {"sixteen-chars-xx", webrtc_a, -2, {"", ""}},
      {"webrtc", webrtc_a, 0, {"webrtc:a", ""}},
      {"webrtc", webrtc_b, 0, {"webrtc:a", ""}},  // the first callback stays
      {"fifteen-chars-x", wg, 0, {"webrtc:a", "fifteen-chars-x:wg"}},
      {"wg", wg, -1, {"webrtc:a", "fifteen-chars-x:wg"}},
      {"fifteen-chars-x", webrtc_b, 0, {"webrtc:a", "fifteen-chars-x:wg"}},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name != nullptr ? s.name : "(null)");
    EXPECT_EQ(m->ops.MotoModuleRegist(s.name, s.cb), s.result);
    EXPECT_EQ(slots(m), s.slots);
  }
  EXPECT_EQ(g_moto_log.count("param err"), 3u);
}

// Booking the module topic: refused by the MQTT layer while offline (the topic
// is set already), done once online.
TEST(MotoMqtt, BookTopicOffline) {
  ipc_mqtt_test::capture_log(g_moto_log);
  snprintf(get_gw_cntl()->gw_if.id, sizeof get_gw_cntl()->gw_if.id, "%s", "6c0123456789abcdefghij");
  moto_mqtt_t* m = GetMotoMqttInstance();
  EXPECT_EQ(m->ops.MotoMqttBookTopicForce(), -1);
  EXPECT_STREQ(m->topic, "/av/d/6c0123456789abcdefghij");
  EXPECT_STREQ(m->dev_id, "6c0123456789abcdefghij");
  EXPECT_EQ(m->topic_booked, 0);
  EXPECT_EQ(g_moto_log.count("book topic /av/d/6c0123456789abcdefghij fail, ret -1"), 1u);
  // Null arguments to publish are refused before anything is sent.
  EXPECT_EQ(m->ops.MotoPublishMqttMsg(nullptr, 312, "{}"), -2);
  EXPECT_EQ(m->ops.MotoPublishMqttMsg("webrtc", 312, nullptr), -2);
}

class MotoMqttOnline : public zubo_test::OnlineDeviceTest {
 protected:
  void SetUp() override {
    zubo_test::OnlineDeviceTest::SetUp();
    if (HasFatalFailure()) return;
    ipc_mqtt_test::capture_log(g_moto_log);
    moto = GetMotoMqttInstance();
    // The channel lives for the process: forget what earlier cases registered and booked.
    std::lock_guard lock(moto->mutex);
    for (MotoModule& m : moto->modules) m = MotoModule{};
    moto->topic_booked = 0;
    moto->dev_id[0] = '\0';
    moto->topic[0] = '\0';
  }
  moto_mqtt_t* moto = nullptr;
};

// Messages the cloud publishes as protocol 312 reach the module named by their
// mode, exactly; a marker publication to an unhandled protocol ends each step.
TEST_F(MotoMqttOnline, RoutesByMode) {
  ASSERT_EQ(moto->ops.MotoModuleRegist("webrtc", webrtc_a), 0);
  ASSERT_EQ(moto->ops.MotoModuleRegist("wg", wg), 0);
  go_online();
  const struct {
    std::string data;
    std::string got;  // "" reaches no module
    std::string log;
  } kCases[] = {
      {R"({"msg":{"mode":"webrtc","header":{"type":"answer"}}})",
       R"(webrtc-a {"msg":{"mode":"webrtc","header":{"type":"answer"}}})", ""},
      {R"({"msg":{"mode":"wg","n":1}})", R"(wg {"msg":{"mode":"wg","n":1}})", ""},
      {R"({"msg":{"mode":"webrtcx"}})", "", "no module recv the msg"},
      {R"({"msg":{"mode":"webrt"}})", "", "no module recv the msg"},
      {R"({"msg":{"mode":""}})", "", "no module recv the msg"},
      {R"({"msg":{"mode":7}})", "", "No mode in msg"},
      {R"({"msg":{}})", "", "No mode in msg"},
      {R"({"mode":"webrtc"})", "", "No msg in message"},
  };
  int step = 0;
  for (const std::string& topic : {zubo_test::kIn, zubo_test::kAv}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(topic + " " + c.data);
      g_got.clear();
      const size_t logged = c.log.empty() ? 0 : g_moto_log.count(c.log);
      ASSERT_EQ(cloud_publish(topic, 312, c.data), 0);
      ASSERT_EQ(cloud_publish(topic, 999, "{}"), 0);
      ++step;
      ASSERT_TRUE(wait_for([&] { return g_moto_log.count("MQ Not Find 999") == static_cast<size_t>(step); }, 10000));
      EXPECT_EQ(g_got.snapshot(), c.got.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.got});
      if (!c.log.empty()) {
        EXPECT_EQ(g_moto_log.count(c.log), logged + 1);
      }
      EXPECT_EQ(g_moto_log.count("MQ Not Find 312"), 0u);  // the handler took each
    }
  }
}

// Publications reach the cloud on the module's topic as frames of the protocol
// asked for; an over-long module id publishes nothing.
TEST_F(MotoMqttOnline, PublishesToTheModuleTopic) {
  go_online();
  const std::string dev = iot_test::kDevId;
  cloud_subscribe({"/av/moto/+/d/" + dev});
  const std::string id16(16, 'm');
  const std::string id17(17, 'm');
  const struct {
    std::string id;
    int protocol;
    std::string msg;
    int result;
  } kCases[] = {
      {"webrtc", 312, R"({"msg":{"mode":"webrtc","sdp":"v=0"}})", 0},
      {id17, 312, R"({"never":1})", -2},
      {id16, 312, R"({"n":16})", 0},
      {"p2p", 302, R"({"header":{"type":"candidate"}})", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(moto->ops.MotoPublishMqttMsg(c.id.c_str(), c.protocol, c.msg.c_str()), c.result);
    if (c.result != 0) continue;
    const zubo_test::SeenMsg seen = next_seen();
    EXPECT_EQ(seen.topic, "/av/moto/" + c.id + "/d/" + dev);
    EXPECT_EQ(seen.qos, 1);
    EXPECT_EQ(seen.protocol, std::to_string(c.protocol));
    EXPECT_EQ(seen.data, c.msg);
  }
  EXPECT_EQ(g_moto_log.count("MotoId too len, id:" + id17), 1u);
  // The module topic is the one the device reads already.
  EXPECT_EQ(moto->ops.MotoMqttBookTopicForce(), 0);
  EXPECT_EQ(moto->topic_booked, 1);
  EXPECT_EQ(std::string(moto->topic), zubo_test::kAv);
  EXPECT_EQ(g_moto_log.count("book topic done"), 1u);
}

}  // namespace
