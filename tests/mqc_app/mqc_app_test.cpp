// The cloud MQTT application layer against mosquitto (TLS listener with the test
// cloud's CA for the device, a plain one for the cloud's paho peer; password file
// and ACL with the device's id and password) and the test cloud's API, in a
// network namespace of the test's own (the layer's fixed ports).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/board_root.h"
#include "tests/iot_cloud/cloud_fixture.h"
#include "tests/iot_doubles/call_log.h"
#include "tests/mqtt_client/mqtt_peers.h"
#include "tests/support/command.h"
#include "tests/support/lines.h"
#include "tests/support/netns.h"
#include "tests/support/online_device.h"
#include "tests/support/p2p_password.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/wifi_intf.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/share_data.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/frame_codec.h"
#include "zubo_iot_sdk/gw_active.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_nw_stat.h"
#include "zubo_iot_sdk/gw_online_tasks.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_iot_sdk/mqc_seq.h"
#include "zubo_iot_sdk/smart_frame.h"
#include "zubo_iot_sdk/thing_config.h"
#include "zubo_iot_sdk/timer_task.h"
#include "zubo_iot_sdk/ws_db_gw.h"
#include "zubo_iot_sdk/zubo_iot_api.h"
#include "zubo_ipc_sdk/zubo_ipc_mqtt.h"
#include "zubo_middleware/mqtt/libemqtt.h"

namespace {

using iot_test::kDevId;
using iot_test::kSecKey;
using zubo_test::Json;
using zubo_test::kAv;
using zubo_test::kCloudPwd;
using zubo_test::kFrameKey;
using zubo_test::kIn;
using zubo_test::kLogTopic;
using zubo_test::kOut;
using zubo_test::member_text;
using zubo_test::wait_for;
using Seen = zubo_test::SeenMsg;
using zubo_test::Lines;

// Never destroyed: the session and timer threads may still log while the process exits.
Lines& g_log = *new Lines;     // device log lines
Lines& g_posted = *new Lines;  // messages the layer posted to the device core
Lines& g_events = *new Lines;  // network-status events

std::string take_text(MsgData* msg) {
  std::string s(static_cast<const char*>(msg->data));
  Free(msg->data);
  msg->data = nullptr;
  return s;
}

void on_reset(const char* what, MsgData* msg) {
  g_posted.add(std::string(what) + " " + std::to_string(static_cast<const GwResetRecord*>(msg->data)->tp));
  Free(msg->data);
  msg->data = nullptr;
}

std::vector<std::string> calls_with(const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const std::string& c : iot_double::recorded_calls()) {
    for (const std::string& p : prefixes) {
      if (c.rfind(p, 0) == 0) {
        out.push_back(c);
        break;
      }
    }
  }
  return out;
}

// What the application saw of the DP engine: "dev_cmd SOURCE CID DPS" and
// "dp_query CID IDS" in the call log.
void record_cmd(const DpCommand* c) {
  std::string dps;
  for (uint32_t i = 0; i < c->dps_cnt; ++i) dps += (i ? "," : "") + std::to_string(c->dps[i].dpid);
  iot_double::record_call("dev_cmd " + std::to_string(c->cmd_tp) + " " + (c->cid != nullptr ? c->cid : "-") + " " +
                          dps);
}

void record_query(const DpQuery* q) {
  std::string ids;
  for (uint32_t i = 0; i < q->cnt; ++i) ids += (i ? "," : "") + std::to_string(q->dpid[i]);
  iot_double::record_call("dp_query " + std::string(q->cid != nullptr ? q->cid : "-") + " " + ids);
}

class MqcAppTest : public zubo_test::OnlineDeviceTest {
 protected:
  void SetUp() override {
    // What an earlier case of the process saw.
    for (zubo_test::Lines* lines : {&g_log, &g_posted, &g_events}) lines->clear();
    iot_double::clear_calls();
    zubo_test::OnlineDeviceTest::SetUp();
    if (HasFatalFailure()) return;
    uni_log_set_level(LOG_LEVEL_DEBUG);
    uni_log_set_usr_output([](const char* line, FILE*) { g_log.add(line); });
    gw->nw_stat_cb = [](int s) { g_events.add(std::to_string(s)); };
    gw->cbs.dp_cmd_cb = record_cmd;
    gw->cbs.dp_query_cb = record_query;
    DevIf sub = dev("s1", "s1");
    sub.bind = 1;
    ASSERT_EQ(__gw_lc_bind_device(&sub, schema_of(3).c_str()), 0);
    // The device core's messages that the layer posts.
    const struct {
      uint16_t GwCntl::*id;
      MsgCallback cb;
    } msgs[] = {
        {&GwCntl::msg_unregister, [](MsgData* m) { on_reset("unregister", m); }},
        {&GwCntl::msg_unactive, [](MsgData* m) { on_reset("unactive", m); }},
        {&GwCntl::msg_upload_log, [](MsgData* m) { g_posted.add("upload_log " + take_text(m)); }},
        {&GwCntl::msg_get_upgrd_if,
         [](MsgData* m) {
           const auto* ug = static_cast<const UgMag*>(m->data);
           g_posted.add("upgrade tp " + std::to_string(ug->tp) + " dev '" + ug->dev_id + "' ext " +
                        std::to_string(get_gw_ext_stat()) + " len " + std::to_string(m->len));
           Free(m->data);
           m->data = nullptr;
         }},
    };
    for (const auto& m : msgs) {
      ASSERT_EQ(cmmod_get_free_msgid(&(gw->*m.id)), 0);
      ASSERT_EQ(cmmod_reg_msgcb(gw->*m.id, m.cb), 0);
    }
  }

  void TearDown() override {
    thing_config_stop();
    zubo_test::OnlineDeviceTest::TearDown();
  }

  // The schedule service, whose fetches show the cloud's schedule updates: it
  // fetches at its first check, then two checks after an update.
  void start_schedules() {
    ASSERT_EQ(timer_task_init(10), 0);
    ASSERT_TRUE(fetched_after_update());
  }
  // Fetches of the schedule count the cloud has answered so far.
  size_t timer_fetches() {
    const Json log = cloud_->take_log();
    for (const cJSON* e : iot_test::api_entries(log.get())) {
      if (iot_test::text_member(e, "api") == "zubo.device.timer.count") ++fetches_;
    }
    return fetches_;
  }
  // Runs two schedule checks: the fetches they made (1 after an update, else 0).
  size_t fetches_of_two_checks() {
    const size_t before = timer_fetches();
    EXPECT_EQ(timer_task_check_now(), 0);
    EXPECT_EQ(timer_task_check_now(), 0);
    return timer_fetches() - before;
  }
  // Runs schedule checks until one fetches (after an update from the cloud).
  bool fetched_after_update() {
    const size_t before = timer_fetches();
    return wait_for([&] { return timer_task_check_now() == 0 && timer_fetches() > before; }, 10000);
  }
  // DP sync passes the engine finished.
  static size_t sync_passes() { return g_log.count("Sync Finish"); }

  static size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

 private:
  size_t fetches_ = 0;
};

TEST_F(MqcAppTest, ConnectsOverTlsWithTheDerivedIdentityAndSubscribes) {
  go_online(1);
  // Asked for, the time check is still off over TLS: a repeated sequence passes.
  EXPECT_EQ(mqc_seq_check(7, 5), 0);
  EXPECT_EQ(mqc_seq_check(7, 5), 0);
  ASSERT_TRUE(wait_for([] { return g_events.count("11") == 1; }));
  ASSERT_TRUE(wait_for([] { return sync_passes() == 1; }, 10000));  // the DP sync started on connect
  ASSERT_TRUE(wait_for([&] { return broker_log().find(kAv) != std::string::npos; }));
  const std::string log = broker_log();
  // Client id and user name are the device id; the password file let it in.
  EXPECT_NE(log.find(std::string(" as ") + kDevId + " ("), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("u'") + kDevId + "'"), std::string::npos) << log;
  // Both topics in one SUBSCRIBE, on the TLS listener.
  EXPECT_EQ(occurrences(log, "Received SUBSCRIBE from " + std::string(kDevId)), 1u) << log;
  EXPECT_NE(log.find(kIn + " (QoS"), std::string::npos) << log;
  EXPECT_NE(log.find(kAv + " (QoS"), std::string::npos) << log;
  EXPECT_NE(log.find(std::to_string(MQC_TLS_PORT)), std::string::npos);
  EXPECT_EQ(mqc_app_init(0), 0);  // already running
  EXPECT_EQ(g_log.count("mqc app is already inited"), 1u);
  EXPECT_GE(mqc_get_socket_fd(), 0);
  EXPECT_EQ(mqc_keep_alive(), 1);
  // The extra topic is subscribed already: booking it again sends nothing.
  EXPECT_EQ(mqc_book_additional_topic(kAv.c_str()), 0);
  EXPECT_EQ(mqc_add_extra_topic("other/topic"), -1);  // the one extra slot is taken
  EXPECT_EQ(mqc_keep_alive(), 1);
  ASSERT_TRUE(wait_for([&] { return occurrences(broker_log(), "Received PINGREQ from " + std::string(kDevId)) >= 2; }));
  EXPECT_EQ(occurrences(broker_log(), "Received SUBSCRIBE from " + std::string(kDevId)), 1u);
}

TEST_F(MqcAppTest, HandlerTableHoldsSixteenAfterStartAndTwentyAtMost) {
  go_online();
  // The camera handlers all took their slots.
  EXPECT_EQ(g_log.count("iot_register_extra_mqt_cb done"), 1u);
  EXPECT_EQ(g_log.count("err: "), 0u);
  // 7 camera protocols and 9 of the layer's own: four slots are left.
  const MqcProtoHandler extra = [](cJSON*) { return 0; };
  for (int p = 900; p < 904; ++p) EXPECT_EQ(mqc_app_register_cb(p, extra), 0) << p;
  EXPECT_EQ(mqc_app_register_cb(904, extra), -2);
  EXPECT_EQ(g_log.count("cannot register cbs. reach max 20"), 1u);
  EXPECT_EQ(mqc_app_register_cb(905, nullptr), -2);
  // The 21st was not added: its protocol finds no handler.
  cloud_subscribe();
  ASSERT_EQ(cloud_publish(kIn, 904, "{}"), 0);
  ASSERT_TRUE(wait_for([] { return g_log.count("MQ Not Find 904 Or Handler Err cnt:20 op_ret:0") == 1; }));
  ASSERT_EQ(cloud_publish(kIn, 903, "{}"), 0);
  ASSERT_EQ(cloud_publish(kIn, 904, "{}"), 0);
  ASSERT_TRUE(wait_for([] { return g_log.count("MQ Not Find 904") == 2; }));
  EXPECT_EQ(g_log.count("MQ Not Find 903"), 0u);
}

// Each cloud message and what it leads to: a recorded call of a later module, a
// message posted to the device core, a publication seen by the cloud, or a log line.
TEST_F(MqcAppTest, ReceivedMessagesReachTheirHandlers) {
  go_online();
  start_schedules();
  cloud_subscribe();
  const std::string summer256 = "[\"" + std::string(252, 'x') + "\"]";
  const std::string summer257 = "[\"" + std::string(253, 'x') + "\"]";
  struct Step {
    std::string topic;
    int protocol;
    std::string data;
    std::string root;  // extra envelope members
    uint8_t ext_stat;
    std::string call;    // the calls it records ("|" between them); a schedule update fetches
    std::string posted;  // the message it posts
    std::string out;     // "PROTOCOL DATA" the cloud receives
    std::string log;     // a log line
    // Times and whether the summer-time table of the time service holds them after.
    std::vector<std::pair<uint32_t, int>> summer = {};
  };
  const std::string n;  // none
  const Step steps[] = {
      {kIn, 5, R"({"dps":{"1":true},"cid":"s1"})", n, EXT_STAT_NORMAL, "dev_cmd 1 s1 1", n, n, n},
      {kIn, 5, R"({"x":1})", n, EXT_STAT_NORMAL, n, n, n, "MQ Not Find 5 Or Handler Err cnt:16 op_ret:-1"},
      {kAv, 13, "{}", n, EXT_STAT_NORMAL, "timer_task_update", n, n, n},
      {kIn, 31, R"({"cid":["s1","s2"],"dpId":[1,2]})", n, EXT_STAT_NORMAL, "dp_query s1 1,2|dp_query s2 1,2", n, n, n},
      {kIn, 31, R"({"dpId":[3]})", n, EXT_STAT_NORMAL, std::string("dp_query ") + kDevId + " 3", n, n, n},
      {kIn, 55, R"({"reqType":"other"})", n, EXT_STAT_NORMAL, n, n, R"(55 {"reqType":"other","data":"not support"})",
       n},
      {kIn, 51, R"({"stat":"stop"})", n, EXT_STAT_NORMAL, n, n, n, "mq thingconfig stop"},
      // A camera protocol goes to the camera services' handler, which hands it to its target.
      {kAv, 308, R"({"type":"ac_doorbell","data":{"event":"accept"}})", n, EXT_STAT_NORMAL,
       R"(doorbell accept {"type":"ac_doorbell","data":{"event":"accept"}})", n, n, n},
      {kIn, 308, R"({"e":1})", n, EXT_STAT_NORMAL, n, n, n, "MQ Not Find 308 Or Handler Err cnt:16 op_ret:-2"},
      {kIn, 22, R"({"reqType":"sigQry"})", n, EXT_STAT_NORMAL, n, n, R"(23 {"reqType":"sigQry","data":{"signal":-40}})",
       n},
      {kIn, 22, R"({"reqType":"logQry","uuid":"u-77"})", n, EXT_STAT_NORMAL, n, "upload_log u-77", n, n},
      {kIn, 22, R"({"reqType":"logQry"})", n, EXT_STAT_NORMAL, n, n, n, "Param is null."},
      {kIn, 22, R"({"reqType":"other"})", n, EXT_STAT_NORMAL, n, n, n, "valuestring invalid other"},
      {kIn, 22, "{}", n, EXT_STAT_NORMAL, n, n, n, "can not get reqType"},
      // Acknowledged before dispatch, also without a handler; a number is no ackId.
      {kIn, 99, "{}", R"({"ackId":"ack-1"})", EXT_STAT_NORMAL, n, n, R"(26 {"ackId":"ack-1"})", "MQ Not Find 99"},
      {kIn, 13, "{}", R"({"ackId":7})", EXT_STAT_NORMAL, "timer_task_update", n, n, n},
      {kIn, 15, R"({"firmwareType":3})", n, EXT_STAT_NORMAL, n, "upgrade tp 3 dev '' ext 3 len 412", n, n},
      {kIn, 15, R"({"firmwareType":9,"cid":"sub-0123456789abcdefghijkl"})", n, EXT_STAT_NORMAL, n,
       "upgrade tp 9 dev 'sub-0123456789abcdefghijk' ext 4 len 412", n, n},
      {kIn, 15, R"({"cid":"x"})", n, EXT_STAT_NORMAL, n, n, n, "MQ Not Find 15 Or Handler Err cnt:16 op_ret:-803"},
      {kIn, 41, R"({"dstIntervals":[[1,2]]})", n, EXT_STAT_NORMAL, n, n, n, n, {{0, 0}, {1, 1}, {2, 1}, {3, 0}}},
      // One element that is no pair: the table holds (0, 0).
      {kIn, 41, R"({"dstIntervals":)" + summer256 + "}", n, EXT_STAT_NORMAL, n, n, n, n, {{0, 1}, {1, 0}, {2, 0}}},
      {kIn, 41, R"({"dstIntervals":)" + summer257 + "}", n, EXT_STAT_NORMAL, n, n, n, n, {{0, 1}, {1, 0}}},  // ignored
      {kIn, 41, "{}", n, EXT_STAT_NORMAL, n, n, n, "MQ Not Find 41 Or Handler Err cnt:16 op_ret:-1"},
      // Dropped before decryption while the device upgrades; a sub-device upgrade is no reason.
      {kIn, 13, "{}", n, EXT_STAT_UPGRADING, n, n, n, "gateway at upgrade status"},
      {kIn, 13, "{}", n, EXT_STAT_SUB_UPGRADING, "timer_task_update", n, n, n},
  };
  zubo_ipc_set_doorbell_status_cb([](const char* event, const char* data) {
    iot_double::record_call(std::string("doorbell ") + event + " " + data);
  });
  const std::vector<std::string> kinds = {"dev_cmd", "dp_query", "doorbell"};
  std::vector<std::string> want_calls;
  std::vector<std::string> want_posted;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.protocol) + " " + s.data + " " + s.root);
    set_gw_ext_stat(s.ext_stat);
    const size_t logged = s.log.empty() ? 0 : g_log.count(s.log);
    const size_t failed = g_log.count("MQ Not Find");
    ASSERT_EQ(cloud_publish(s.topic, s.protocol, s.data, s.root), 0);
    if (s.call == "timer_task_update") {
      ASSERT_TRUE(fetched_after_update());
    } else if (!s.call.empty()) {
      for (size_t at = 0; at <= s.call.size();) {
        const size_t bar = std::min(s.call.find('|', at), s.call.size());
        want_calls.push_back(s.call.substr(at, bar - at));
        at = bar + 1;
      }
      ASSERT_TRUE(wait_for([&] { return calls_with(kinds).size() == want_calls.size(); }, 10000));
    }
    if (!s.posted.empty()) {
      want_posted.push_back(s.posted);
      ASSERT_TRUE(wait_for([&] { return g_posted.snapshot().size() == want_posted.size(); }, 10000));
    }
    if (!s.out.empty()) {
      const Seen seen = next_seen();
      EXPECT_EQ(seen.topic, kOut);
      EXPECT_EQ(seen.qos, 0);
      EXPECT_EQ(seen.protocol + " " + seen.data, s.out);
    }
    if (!s.log.empty()) {
      ASSERT_TRUE(wait_for([&] { return g_log.count(s.log) == logged + 1; }, 10000));
    }
    if (s.call != "timer_task_update") {
      EXPECT_EQ(fetches_of_two_checks(), 0u);  // no schedule update
    }
    set_gw_ext_stat(EXT_STAT_NORMAL);
    // Messages are handled in order: once a marker (a schedule update) is through, so is the step.
    ASSERT_EQ(cloud_publish(kIn, 13, "{}"), 0);
    ASSERT_TRUE(fetched_after_update());
    EXPECT_EQ(calls_with(kinds), want_calls);
    EXPECT_EQ(g_posted.snapshot(), want_posted);
    for (const auto& [at, in] : s.summer) EXPECT_EQ(uni_time_is_in_sum_zone_by_time(at), in) << at;
    if (s.log.find("MQ Not Find") == std::string::npos) {
      EXPECT_EQ(g_log.count("MQ Not Find"), failed);
    }
  }
  // The 256-character table was stored, the 257-character one ignored.
  GwAi ai{};
  ASSERT_EQ(wd_gw_actv_if_read(&ai), 0);
  EXPECT_EQ(std::string(ai.s_time_z), summer256);
  EXPECT_EQ(std::string(get_gw_cntl()->gw_ai.s_time_z), summer256);
  // Nothing else was published: the next message is the one sent now.
  ASSERT_EQ(mqc_prot_data_rept_qos0(70, "{}"), 0);
  EXPECT_EQ(next_seen().protocol, "70");
}

// The cloud's provisioning request drives the sender: its start sends the network
// the unit is on and the request's token (decoded by tools/air from the multicast
// groups on a veth pair), its stop ends sending.
TEST_F(MqcAppTest, ProvisioningRequestDrivesTheSender) {
  int status = 0;
  zubo_test::command_output(
      "ip link add wfa type veth peer name wfb && ip addr add 192.0.2.1/24 dev wfa && ip link set wfa up && "
      "ip link set wfb up && ip route add 224.0.0.0/4 dev wfa",
      &status);
  ASSERT_EQ(status, 0);
  GwWsm& wsm = get_gw_cntl()->gw_wsm;
  snprintf(wsm.ssid, sizeof wsm.ssid, "%s", "Door Net");
  snprintf(wsm.passwd, sizeof wsm.passwd, "%s", "door-pass-42");
  go_online();
  // tools/air on the far end: the groups it saw, and what they decode to.
  const std::string air = std::string(ZUBO_SOURCE_DIR) + "/tools/air/air.py";
  const auto capture = [&](const char* seconds, std::string* buffered) {
    auto child = std::make_unique<mqtt_test::Child>(
        std::vector<std::string>{"/usr/bin/python3", air, "capture", "--iface", "wfb", "--seconds", seconds}, true);
    EXPECT_EQ(read_line(child->out_fd, buffered, 10000), "ready");
    return child;
  };
  std::string buffered;
  auto cap = capture("20", &buffered);
  ASSERT_EQ(cloud_publish(kIn, 51, R"({"stat":"start","token":"AYdoor0042tok","timeout":60})"), 0);
  const Json got(cJSON_Parse(read_line(cap->out_fd, &buffered, 30000).c_str()));
  ASSERT_TRUE(got);
  EXPECT_EQ(zubo_test::from_hex(member_text(got.get(), "ssid")), "Door Net");
  EXPECT_EQ(zubo_test::from_hex(member_text(got.get(), "passwd")), "door-pass-42");
  EXPECT_EQ(zubo_test::from_hex(member_text(got.get(), "token")), "AYdoor0042tok");

  const size_t stopped = g_log.count("mq thingconfig stop");
  ASSERT_EQ(cloud_publish(kIn, 51, R"({"stat":"stop"})"), 0);
  ASSERT_TRUE(wait_for([&] { return g_log.count("mq thingconfig stop") == stopped + 1; }, 10000));
  std::string after_buffered;
  auto after = capture("1.5", &after_buffered);
  const Json silent(cJSON_Parse(read_line(after->out_fd, &after_buffered, 10000).c_str()));
  ASSERT_TRUE(silent);
  EXPECT_EQ(member_text(silent.get(), "groups"), "0");
}

// Frames that do not decode, or decode to no envelope, are dropped with a log line.
TEST_F(MqcAppTest, BadFramesAreDropped) {
  go_online();
  start_schedules();
  std::string bad_crc = packed_hex(13, "{}");
  bad_crc[7] = bad_crc[7] == '0' ? '1' : '0';  // a CRC digit
  struct Case {
    std::string hex;
    const char* log;
  };
  const Case cases[] = {
      {bad_crc, "parse_data_with_cmd error:-939"},
      {packed_hex(13, "{}", "0000000000000000"), "parse_data_with_cmd error:-1"},
      {"322e32", "parse_data_with_cmd error:-2"},
      {"00112233445566778899aabbccddeeff00112233", "parse_data_with_cmd error:-939"},
      {packed_hex(13, "nojson"), "parse error data len"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const size_t before = g_log.count(c.log);
    ASSERT_EQ(cloud_publish_hex(kIn, c.hex), 0);
    ASSERT_TRUE(wait_for([&] { return g_log.count(c.log) == before + 1; }, 10000));
  }
  EXPECT_EQ(fetches_of_two_checks(), 0u);  // none reached the schedules
  // The session is still up and dispatching.
  ASSERT_EQ(cloud_publish(kIn, 13, "{}"), 0);
  ASSERT_TRUE(fetched_after_update());
  // No decrypted text reaches the log.
  EXPECT_EQ(g_log.count("nojson"), 0u);
}

// Cloud messages over the session's 16 KiB limit are read and dropped: the
// connection stays, and every DP command sent behind them runs.
TEST_F(MqcAppTest, OversizedMessagesAreSkippedAndLaterCommandsRun) {
  go_online();
  ASSERT_TRUE(wait_for([] { return g_events.count("11") == 1; }));
  size_t sent = 0;
  for (const size_t size : {size_t{17000}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(cloud_publish_hex(kIn, std::string(2 * size, '7')), 0);
    for (const char* value : {"true", "false", "true"}) {
      ASSERT_EQ(cloud_publish(kIn, 5, std::string(R"({"dps":{"1":)") + value + "}}"), 0);
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  EXPECT_TRUE(wait_for([&] { return calls_with({"dev_cmd"}).size() == sent; }, 10000));
  EXPECT_EQ(calls_with({"dev_cmd"}), std::vector<std::string>(sent, std::string("dev_cmd 1 - 1")));
  EXPECT_EQ(g_log.count("bytes over 16384 skipped"), 2u);
  EXPECT_EQ(g_events.snapshot(), std::vector<std::string>{"11"});  // never disconnected
}

// Envelopes after decryption: what is refused and what reaches a handler.
TEST(MqcAppDispatch, EnvelopeChecks) {
  static std::vector<std::string> seen;
  ASSERT_EQ(mqc_app_register_cb(600, [](cJSON* root) {
              seen.push_back(member_text(root, "data"));
              return 0;
            }),
            0);
  ASSERT_EQ(mqc_app_register_cb(600, [](cJSON*) {
              seen.push_back("second");
              return 0;
            }),
            0);
  struct Case {
    const char* plain;
    bool handled;
  };
  const Case cases[] = {
      {R"({"protocol":600,"t":1,"data":{"a":1}})", true},
      {R"({"protocol":600,"t":1,"data":[1]})", true},
      {R"({"protocol":600,"data":{}})", false},
      {R"({"protocol":600,"t":1})", false},
      {R"({"t":1,"data":{}})", false},
      {R"({"protocol":"600","t":1,"data":{}})", false},
      {R"([600,1,{}])", false},
      {R"({"protocol":600,"t":1,"data":{})", false},
      {"", false},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    __mqc_app_dispatch(c.plain);
    if (c.handled) want.push_back(member_text(Json(cJSON_Parse(c.plain)).get(), "data"));
  }
  EXPECT_EQ(seen, want);
}

TEST_F(MqcAppTest, ResetCommandsUnregisterOrUnactivate) {
  go_online();
  struct Case {
    const char* root;
    const char* posted;
  };
  const Case cases[] = {
      {R"({"type":"RESET_FACTORY"})", "unregister 1"},
      {R"({"type":"reset_factory"})", "unregister 1"},
      {"", "unactive 1"},
      {R"({"type":"other"})", "unactive 1"},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    // The handler disconnects first: the session comes back by itself.
    ASSERT_TRUE(wait_for([] { return mqc_get_alive(); }, 20000));
    const size_t offline = g_events.count("12");
    ASSERT_EQ(cloud_publish(kIn, 11, "{}", c.root), 0);
    want.push_back(c.posted);
    ASSERT_TRUE(wait_for([&] { return g_posted.snapshot().size() == want.size(); }, 10000));
    ASSERT_TRUE(wait_for([&] { return g_events.count("12") == offline + 1; }, 10000));
  }
  EXPECT_EQ(g_posted.snapshot(), want);
  ASSERT_TRUE(wait_for([] { return mqc_get_alive(); }, 20000));
}

// A DP report record as the DP engine makes it: header, text and NUL.
ShareData* report_record(uint32_t serial, const std::string& text) {
  std::vector<char> buf(sizeof(DpReportMsg) + text.size() + 1);
  auto* head = reinterpret_cast<DpReportMsg*>(buf.data());
  head->serial = serial;
  head->len = static_cast<uint32_t>(text.size());
  std::memcpy(buf.data() + sizeof(DpReportMsg), text.c_str(), text.size() + 1);
  return CreateShareData(buf.data(), static_cast<uint32_t>(buf.size()), 1, 2);
}

void on_ack(int result, void*) { g_posted.add("ack " + std::to_string(result)); }

TEST_F(MqcAppTest, PublishingOperations) {
  // Offline first: the operations that test the connection refuse.
  ShareData* none = nullptr;
  struct Refusal {
    const char* what;
    int rc;
  };
  uint8_t raw[] = {'h', 'i'};
  const Refusal offline[] = {
      {"prot_data_rept", mqc_prot_data_rept(60, "{}", 1, 0, nullptr, nullptr)},
      {"qos0", mqc_prot_data_rept_qos0(61, "{}")},
      {"dp_report", mqc_obj_dp_report(none, 0, nullptr, nullptr)},
      {"dp_query", mqc_obj_dp_query(none)},
      {"p2p", mqc_p2p_data_rept_v41(kDevId, "{}")},
      {"progress", mqc_upgd_progress_rept_v41(5, nullptr, 1)},
      {"log_notify", mqc_log_notify("u", "b", "p", "n", "s")},
      {"custom_async", mqc_custom_pub_async(raw, 2, kLogTopic.c_str(), 0, 0, nullptr, nullptr)},
      {"custom_sync", mqc_custom_pub_sync(raw, 2, kLogTopic.c_str(), 1, 1)},
      {"wakeup_topic", mqc_book_wakeup_topic()},
      {"door_bell", mqc_door_bell_press_generic("ac_doorbell", 1, "jpg")},
      {"answer", mqc_door_bell_answer("{}")},
      {"with_topic", mqc_send_mqtt_msg_with_topic(kLogTopic.c_str(), 1, "{}")},
  };
  for (const Refusal& r : offline) EXPECT_EQ(r.rc, MQC_OFFLINE) << r.what;
  EXPECT_EQ(mqc_keep_alive(), -1);
  EXPECT_EQ(mqc_get_socket_fd(), -1);

  go_online();
  cloud_subscribe();
  ShareData* rpt = report_record(77, R"({"dps":{"1":true}})");
  ASSERT_NE(rpt, nullptr);
  const std::string answer = R"({"type":"ac_doorbell","data":{"event":"accept","extra":")" + std::string(150, 'y') + "\"}}";
  struct Op {
    const char* what;
    int rc;
    std::string topic;
    int qos;
    std::string protocol;  // "" for a payload sent as it is
    std::string data;      // envelope data, or the payload
  };
  const std::string dev = kDevId;
  const Op ops[] = {
      {"prot_data_rept", mqc_prot_data_rept(60, R"({"a":1})", 1, 5, on_ack, nullptr), kOut, 1, "60", R"({"a":1})"},
      {"qos0", mqc_prot_data_rept_qos0(61, R"({"b":2})"), kOut, 0, "61", R"({"b":2})"},
      {"dp_report", mqc_obj_dp_report(rpt, 5, on_ack, nullptr), kOut, 1, "4", R"({"dps":{"1":true}})"},
      {"dp_query", mqc_obj_dp_query(rpt), kOut, 0, "4", R"({"dps":{"1":true}})"},
      {"p2p", mqc_p2p_data_rept_v41(kDevId, R"({"sdp":"v=0"})"), kOut, 0, "302", R"({"sdp":"v=0"})"},
      {"with_topic", mqc_send_mqtt_msg_with_topic(kLogTopic.c_str(), 62, R"({"c":3})"), kLogTopic, 1, "62",
       R"({"c":3})"},
      {"progress", mqc_upgd_progress_rept_v41(42, nullptr, 1), kOut, 1, "",
       R"({"protocol":16,"data":{"progress":"42","firmwareType":1}})"},
      {"progress_cid", mqc_upgd_progress_rept_v41(100, "sub1", 9), kOut, 1, "",
       R"({"protocol":16,"data":{"progress":"100","firmwareType":9,"cid":"sub1"}})"},
      {"log_notify", mqc_log_notify("u1", "bkt", "logs/2024", "a.log", "gz"), kOut, 0, "45",
       R"({"success":true,"devId":")" + dev + R"(","logUrl":"logs/2024/a.log","logSuf":"gz","uuid":"u1","bucket":"bkt"})"},
      {"door_bell", mqc_door_bell_press_generic("ac_doorbell", 1700000000, "jpg"), kOut, 1, "43",
       R"({"etype":"ac_doorbell","edata":"d1a2787e1700000000","devId":")" + dev +
           R"(","filename":"1700000000.jpg","time":"1700000000"})"},
      {"door_bell_plain", mqc_door_bell_press(1700000001, "png"), kOut, 1, "43",
       R"({"etype":"doorbell","edata":"d1a2787e1700000001","devId":")" + dev + R"(","filename":"1700000001.png"})"},
      {"answer", mqc_door_bell_answer(answer.c_str()), kOut, 1, "308", answer},
      {"custom_async", mqc_custom_pub_async(raw, 2, kLogTopic.c_str(), 0, 0, nullptr, nullptr), kLogTopic, 0, "", "hi"},
      {"custom_sync", mqc_custom_pub_sync(raw, 2, kLogTopic.c_str(), 1, 5), kLogTopic, 1, "", "hi"},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.what);
    EXPECT_EQ(op.rc, 0);
    const Seen seen = next_seen();
    EXPECT_EQ(seen.topic, op.topic);
    EXPECT_EQ(seen.qos, op.qos);
    EXPECT_EQ(seen.protocol, op.protocol);
    EXPECT_EQ(op.protocol.empty() ? seen.payload : seen.data, op.data);
  }
  // The QoS 1 publications with a callback were acknowledged.
  ASSERT_TRUE(wait_for([] { return g_posted.count("ack 0") == 2; }));
  // Refused before anything is sent.
  const Refusal refused[] = {
      {"progress_101", mqc_upgd_progress_rept_v41(101, nullptr, 1)},
      {"log_notify_null", mqc_log_notify("u", nullptr, "p", "n", "s")},
      {"sync_qos0", mqc_custom_pub_sync(raw, 2, kLogTopic.c_str(), 0, 1)},
      {"door_bell_null", mqc_door_bell_press_generic(nullptr, 1, "jpg")},
  };
  for (const Refusal& r : refused) EXPECT_EQ(r.rc, -2) << r.what;
  // A record whose length does not hold its text is refused.
  static_cast<DpReportMsg*>(rpt->data)->len = rpt->len;
  EXPECT_EQ(mqc_obj_dp_report(rpt, 5, on_ack, nullptr), -2);
  EXPECT_EQ(mqc_obj_dp_query(rpt), -2);
  ShareDataFree(rpt);
  EXPECT_EQ(mqc_p2p_data_rept_v41(nullptr, "{}"), -1);
  EXPECT_EQ(mqc_p2p_data_rept_v41(kDevId, nullptr), -1);
  ASSERT_EQ(mqc_prot_data_rept_qos0(71, "{}"), 0);
  EXPECT_EQ(next_seen().protocol, "71");  // nothing was sent for the refusals
}

TEST_F(MqcAppTest, SyncPublishEndsWithTheAcknowledgementTimeout) {
  go_online();
  uint8_t raw[] = {1, 2, 3};
  ASSERT_EQ(kill(broker->pid, SIGSTOP), 0);
  EXPECT_EQ(mqc_custom_pub_sync(raw, 3, kLogTopic.c_str(), 1, 1), MQTT_PUBACK_TIMEOUT);
  ASSERT_EQ(kill(broker->pid, SIGCONT), 0);
}

TEST_F(MqcAppTest, ReconnectsAfterTheBrokerIsLost) {
  go_online();
  start_schedules();
  ASSERT_TRUE(wait_for([] { return g_events.count("11") == 1; }));
  ASSERT_TRUE(wait_for([] { return sync_passes() == 1; }, 10000));  // the DP sync of the first connect
  broker.reset();
  ASSERT_TRUE(wait_for([] { return !mqc_get_alive(); }, 20000));
  ASSERT_TRUE(wait_for([] { return g_events.count("12") == 1; }));
  EXPECT_EQ(mqc_prot_data_rept_qos0(60, "{}"), MQC_OFFLINE);
  EXPECT_EQ(mqc_get_socket_fd(), -1);
  start_broker();
  ASSERT_TRUE(wait_for([] { return mqc_get_alive(); }, 30000));
  ASSERT_TRUE(wait_for([] { return g_events.count("11") == 2; }));
  EXPECT_EQ(g_events.snapshot(), (std::vector<std::string>{"11", "12", "11"}));
  ASSERT_TRUE(wait_for([] { return sync_passes() == 2; }, 10000));  // started again on the reconnect
  // Subscribed again: commands arrive.
  ASSERT_EQ(cloud_publish(kIn, 13, "{}"), 0);
  ASSERT_TRUE(fetched_after_update());
  // Closed from outside: the session reconnects by itself.
  mqc_close();
  ASSERT_TRUE(wait_for([] { return g_events.count("11") == 3; }, 30000));
  EXPECT_EQ(g_events.snapshot(), (std::vector<std::string>{"11", "12", "11", "12", "11"}));
}

// No connect attempt while the camera's P2P password has not reached the cloud,
// nor while the network is down.
TEST_F(MqcAppTest, ConnectsOnlyWhenPermitted) {
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"fault","api":"zubo.device.ipc.password.update","kind":"error",)"
                         R"("errorCode":"SYS_ERROR","count":3})"));
  ASSERT_EQ(mqc_app_init(0), 0);
  ASSERT_TRUE(wait_for([] { return g_log.count("iot_permit_mqtt_connect_cb called ret:-1") >= 3; }));
  EXPECT_FALSE(mqc_get_alive());
  station = 0;  // no network either; the fourth report succeeds
  ASSERT_TRUE(wait_for([&] { return g_log.count("get_gw_nw_status:0") >= 2; }));
  EXPECT_EQ(g_log.count("iot_permit_mqtt_connect_cb called ret:-1"), 3u);
  EXPECT_FALSE(mqc_get_alive());
  EXPECT_EQ(broker_log().find(std::string(" as ") + kDevId), std::string::npos);
  station = WF_STATION_GOT_IP;
  ASSERT_TRUE(wait_for([] { return mqc_get_alive(); }, 20000));
}

TEST_F(MqcAppTest, StartRefusals) {
  GwCntl* gw = get_gw_cntl();
  set_gw_wsm_stat(GW_REGISTERED);
  EXPECT_EQ(mqc_app_init(0), -1);
  EXPECT_EQ(g_log.count("mqtt start fail, dev not actived. 1"), 1u);
  set_gw_wsm_stat(GW_ACTIVATED);
  gw->gw_ai.mqs_url[0] = '\0';
  gw->gw_ai.mq_url[0] = '\0';
  EXPECT_EQ(mqc_app_init(0), -1);
  EXPECT_EQ(g_log.count("mqtt url is null"), 1u);
  EXPECT_FALSE(mqc_get_alive());
  // A plain URL (test builds only) goes to the plain port.
  snprintf(gw->gw_ai.mq_url, sizeof gw->gw_ai.mq_url, "127.0.0.1");
  go_online();
  EXPECT_EQ(g_log.count("MQTT Protocol URL:127.0.0.1 Port:1883"), 1u);
}

// From the third refused CONNECT on, the cloud's delete status decides.
struct DenyCase {
  const char* name;
  const char* state;  // registry state of the device
  const char* fault;  // or a fault of the status call
  const char* posted;  // the message posted, null for none
};

void PrintTo(const DenyCase& c, std::ostream* os) { *os << c.name; }

// The broker knows another password for the device: it refuses every CONNECT.
class MqcAppDenyTest : public MqcAppTest, public ::testing::WithParamInterface<DenyCase> {
 protected:
  void SetUp() override {
    passwd = "another-password";
    MqcAppTest::SetUp();
  }
};

TEST_P(MqcAppDenyTest, ThirdRefusalAsksTheDeleteStatus) {
  const DenyCase& c = GetParam();
  ASSERT_TRUE(cloud_->ok("{\"cmd\":\"device\",\"device\":" +
                         iot_test::device_json(std::string(",\"state\":\"") + c.state + "\"") + "}"));
  if (c.fault) {
    ASSERT_TRUE(cloud_->ok(c.fault));
  }
  cloud_->take_log();
  // The camera's P2P password is stored already: the connect permission needs no call
  // of a cloud that refuses this device.
  ASSERT_EQ(zubo_test::store_p2p_password(), 0);
  ASSERT_EQ(mqc_app_init(0), 0);
  const char* outcome = c.posted ? (std::string(c.posted) == "unregister 1" ? "gateway is unregistered"
                                                                             : "gateway is unactived")
                                 : "gateway get delete status ret:";
  ASSERT_TRUE(wait_for([&] { return g_log.count(outcome) >= 1; }, 30000));
  const int third = g_log.first("mqtt connect deny times:3");
  ASSERT_GE(third, 0);
  EXPECT_LT(g_log.first("mqtt connect deny times:1"), g_log.first("mqtt connect deny times:2"));
  EXPECT_GT(g_log.first(outcome), third);
  // Nothing was asked before the third refusal.
  const Json log = cloud_->take_log();
  size_t asked = 0;
  for (const cJSON* e : iot_test::api_entries(log.get())) {
    asked += iot_test::text_member(e, "api") == "zubo.device.delete.status.get";
  }
  EXPECT_GE(asked, 1u);
  EXPECT_LE(asked, g_log.count("mqtt connect deny times:") - 2);
  if (c.posted) {
    ASSERT_TRUE(wait_for([] { return !g_posted.snapshot().empty(); }));
    EXPECT_EQ(g_posted.snapshot().front(), c.posted);
  } else {
    EXPECT_TRUE(g_posted.snapshot().empty());
  }
  EXPECT_FALSE(mqc_get_alive());
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, MqcAppDenyTest,
    ::testing::Values(DenyCase{"Reset", "reset", nullptr, "unregister 1"},
                      DenyCase{"Removed", "removed", nullptr, "unactive 1"}, DenyCase{"Present", "ok", nullptr, nullptr},
                      DenyCase{"ErrorReply", "ok",
                               "{\"cmd\":\"fault\",\"api\":\"zubo.device.delete.status.get\",\"count\":100,"
                               "\"kind\":\"error\",\"errorCode\":\"DEVICE_REMOVED\"}",
                               nullptr}),
    [](const ::testing::TestParamInfo<DenyCase>& info) { return std::string(info.param.name); });

TEST(MqcAppPackets, WakeupAndHeartbeat) {
  GwCntl* gw = get_gw_cntl();
  snprintf(gw->gw_ai.lckey, sizeof gw->gw_ai.lckey, "%s", kFrameKey);
  struct Case {
    int (*get)(uint8_t*, uint32_t*);
    uint32_t capacity;
    int rc;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {mqc_get_wakeup_data, 9, 0, {0x30, 0x07, 0x00, 0x01, 0x77, 0xd1, 0xa2, 0x78, 0x7e}},
      {mqc_get_wakeup_data, 64, 0, {0x30, 0x07, 0x00, 0x01, 0x77, 0xd1, 0xa2, 0x78, 0x7e}},
      {mqc_get_wakeup_data, 8, -2, {}},
      {mqc_get_heartbeat_data, 2, 0, {0xF0, 0x00}},
      {mqc_get_heartbeat_data, 1, -2, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(c.capacity, 0xEE);
    uint32_t size = c.capacity;
    EXPECT_EQ(c.get(buf.data(), &size), c.rc) << c.capacity;
    if (c.rc != 0) {
      EXPECT_EQ(size, c.capacity);
      continue;
    }
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + size), c.bytes);
    if (size < c.capacity) {
      EXPECT_EQ(buf[size], 0xEE);  // nothing written past it
    }
  }
  uint32_t size = 9;
  uint8_t buf[9];
  EXPECT_EQ(mqc_get_wakeup_data(nullptr, &size), -2);
  EXPECT_EQ(mqc_get_wakeup_data(buf, nullptr), -2);
  EXPECT_EQ(mqc_get_heartbeat_data(nullptr, &size), -2);
}

int raw_send(void* ctx, const uint8_t* data, int len) {
  return static_cast<int>(send(*static_cast<int*>(ctx), data, static_cast<size_t>(len), MSG_NOSIGNAL));
}

// The wake-up packet written raw after a client's CONNECT is a PUBLISH of 4 bytes
// on "w"; the wake-up topic replaces the command topic.
TEST_F(MqcAppTest, WakeupPacketAndTopic) {
  go_online();
  cloud_subscribe({"w"});
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(MQC_PLAIN_PORT);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  MqttCodecState codec{};
  mqtt_codec_init(&codec, "waker");
  mqtt_codec_set_auth(&codec, "cloud", kCloudPwd);
  codec.socket_info = &fd;
  codec.send = raw_send;
  ASSERT_EQ(mqtt_send_connect(&codec), 1);
  uint8_t connack[4];
  ASSERT_EQ(recv(fd, connack, 4, MSG_WAITALL), 4);
  EXPECT_EQ(connack[3], 0);
  uint8_t wake[MQC_WAKEUP_DATA_LEN];
  uint32_t size = sizeof wake;
  ASSERT_EQ(mqc_get_wakeup_data(wake, &size), 0);
  ASSERT_EQ(send(fd, wake, size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
  const Seen seen = next_seen();
  EXPECT_EQ(seen.topic, "w");
  EXPECT_EQ(seen.qos, 0);
  EXPECT_EQ(seen.payload, std::string("\xd1\xa2\x78\x7e", 4));
  close(fd);

  ASSERT_EQ(mqc_book_wakeup_topic(), 0);
  const std::string wake_topic = std::string("d/w/") + kDevId;
  ASSERT_TRUE(wait_for([&] { return broker_log().find(wake_topic + " (QoS") != std::string::npos; }));
  EXPECT_NE(broker_log().find("Received UNSUBSCRIBE from " + std::string(kDevId)), std::string::npos);
}

}  // namespace
