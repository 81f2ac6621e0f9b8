#pragma once
// The LAN channel between two network namespaces joined by veth: this test
// process is the device (192.0.2.10, in "d") with a settings database, a device
// map, the DP engine (the application's callbacks recorded) and the channel
// started; tools/phone plays the app in "p" (192.0.2.20).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/dev_map/dev_map_fixture.h"
#include "tests/lan_ctl/lan_wifi.h"
#include "tests/lan_ctl/phone_driver.h"
#include "tests/support/netns.h"
#include "tests/support/wait.h"
#include "zubo_adapter/wifi_intf.h"
#include "zubo_base/share_data.h"
#include "zubo_base/sys_timer.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/lan_pro_cntl.h"
#include "zubo_iot_sdk/smart_frame.h"

namespace lan_test {

// Heartbeat on a connection, answered with sequence 0.
inline bool heartbeat_answered(Phone& p, const std::string& conn = "a", int seq = 41) {
  if (!p.ok(R"({"op":"send","conn":")" + conn + R"(","type":9,"seq":)" + std::to_string(seq) + "}")) return false;
  const zubo_test::Json r = p.req(R"({"op":"recv","conn":")" + conn + R"(","timeout":5})");
  return r && flag(r.get(), "ok") && num(r.get(), "type") == 9 && num(r.get(), "seq") == 0 &&
         num(r.get(), "rc") == 0 && flag(r.get(), "crc_ok");
}

// What the DP engine handed to the application: commands as "source cid dps"
// (dps as "id:value" of the bool DPs, in order) and queries as "cid ids".
struct AppSeen {
  std::mutex mutex;
  std::vector<std::string> cmds;
  std::vector<std::string> queries;
  // Whether the application reports each command's DPs back, as its unlock handlers do.
  std::atomic<bool> echo{false};
  // Never destroyed: the message thread may still call back at exit.
  static AppSeen& get() {
    static auto* s = new AppSeen;
    return *s;
  }
  static std::vector<std::string> commands() {
    std::lock_guard lock(get().mutex);
    return get().cmds;
  }
  static std::vector<std::string> dp_queries() {
    std::lock_guard lock(get().mutex);
    return get().queries;
  }
};

// A DP report record as the DP engine makes it (the DP JSON text), posted to
// the LAN channel with the one reference the caller keeps too; null on failure.
inline ShareData* post_report(const std::string& text) {
  std::vector<uint8_t> rec(sizeof(DpReportMsg) + text.size() + 1);
  const DpReportMsg head{1234, static_cast<uint32_t>(text.size())};
  memcpy(rec.data(), &head, sizeof head);
  memcpy(rec.data() + sizeof head, text.c_str(), text.size() + 1);
  ShareData* sd = CreateShareData(rec.data(), static_cast<uint32_t>(rec.size()), 1, 2);
  if (sd == nullptr || lan_dp_sata_report(sd) != 0) {
    if (sd != nullptr) ShareDataRelease(sd);
    return nullptr;
  }
  return sd;
}

inline void record_app_cmd(const DpCommand* c) {
  std::string line = std::to_string(c->cmd_tp) + " " + (c->cid != nullptr ? c->cid : "-");
  std::string dps;
  for (uint32_t i = 0; i < c->dps_cnt; ++i) {
    line += " " + std::to_string(c->dps[i].dpid) + ":" + std::to_string(c->dps[i].value.dp_bool);
    dps += (i ? ",\"" : "\"") + std::to_string(c->dps[i].dpid) + "\":" + (c->dps[i].value.dp_bool ? "true" : "false");
  }
  if (AppSeen::get().echo.load()) {
    if (ShareData* sd = post_report(std::string(R"({"devId":")") + kDevId + R"(","dps":{)" + dps + "}}")) {
      ShareDataRelease(sd);
    }
  }
  std::lock_guard lock(AppSeen::get().mutex);
  AppSeen::get().cmds.push_back(line);
}

inline void record_app_query(const DpQuery* q) {
  std::string line = q->cid != nullptr ? q->cid : "-";
  for (uint32_t i = 0; i < q->cnt; ++i) line += (i ? "," : " ") + std::to_string(q->dpid[i]);
  std::lock_guard lock(AppSeen::get().mutex);
  AppSeen::get().queries.push_back(line);
}

// The device's own DP 1 holds true (reported before any client connects).
inline void give_dp1_a_value() {
  ASSERT_EQ(__get_lpc_socket_num(), 0);
  // Without MQTT the report fails, and the value waits for the DP sync.
  sf_obj_dp_report_async(nullptr, R"({"1":true})", 1);
  const DpHandle dp = get_dev_dp_cntl(nullptr, 1);
  ASSERT_TRUE(dp);
  gw_dev_map_lock();
  const uint8_t pv = dp->pv_stat;
  gw_dev_map_unlock();
  ASSERT_EQ(pv, PV_STAT_LOCAL);
}

// Network-connected posts the device core received.
inline std::atomic<int> net_conn_posts{0};

// Whether the TCP server listens in this namespace (without connecting to it).
inline bool server_listening() {
  std::ifstream tcp("/proc/self/net/tcp");
  std::string line;
  char port[8];
  snprintf(port, sizeof port, ":%04X", LAN_SERVER_PORT);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state;
    fields >> sl >> local >> remote >> state;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, port) == 0 && state == "0A") return true;
  }
  return false;
}

// The SDK clock's seconds, offset, as the text of a command's "t".
inline std::string now_t(int64_t offset = 0) {
  return std::to_string(static_cast<int64_t>(uni_time_get_posix()) + offset);
}

// The DP commands the application received, once it received at least n.
inline std::vector<std::string> app_commands(size_t n) {
  EXPECT_TRUE(zubo_test::wait_for([&] { return AppSeen::commands().size() >= n; })) << n;
  return AppSeen::commands();
}

// An answer: ok, type, seq, rc and the decrypted text ("" when none).
struct Answer {
  int type;
  int seq;
  int rc;
  std::string text;
};

inline Answer recv(Phone& p, const std::string& conn = "a") {
  const zubo_test::Json r = p.req(R"({"op":"recv","conn":")" + conn + R"(","timeout":5})");
  if (!r || !flag(r.get(), "ok")) return {-1, -1, -1, ""};
  EXPECT_TRUE(flag(r.get(), "crc_ok"));
  EXPECT_TRUE(flag(r.get(), "suffix_ok"));
  const std::string text = str(r.get(), "text");
  return {static_cast<int>(num(r.get(), "type")), static_cast<int>(num(r.get(), "seq")),
          static_cast<int>(num(r.get(), "rc")), text == "<none>" ? "" : text};
}

struct LanTest : DevMapTest {
  // Whether the DP engine runs and the device itself is bound to its schema.
  virtual bool with_engine() const { return true; }
  virtual bool with_self() const { return true; }

  std::unique_ptr<zubo_test::NetnsLab> lab;
  std::string dev_ns;
  std::string phone_ns;
  LanSettings settings;

  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    // Into the device's namespace before any thread starts.
    lab = std::make_unique<zubo_test::NetnsLab>("zlan");
    dev_ns = lab->add("d");
    phone_ns = lab->add("p");
    ASSERT_TRUE(lab->link(dev_ns, "d0", phone_ns, "p0"));
    ASSERT_TRUE(lab->addr(dev_ns, "d0", std::string(kDevIp) + "/24"));
    ASSERT_TRUE(lab->addr(phone_ns, "p0", std::string(kPhoneIp) + "/24"));
    // A station's default route (unbound broadcasts to 255.255.255.255 need one).
    ASSERT_TRUE(lab->run(dev_ns, "ip route add default dev d0"));
    ASSERT_TRUE(zubo_test::NetnsLab::enter(dev_ns));
    DevMapTest::SetUp();
    uni_time_init();
    uni_time_set_posix(static_cast<uint32_t>(time(nullptr)), TIME_SRC_TM);
    ASSERT_EQ(with_engine() ? smart_frame_init() : system_timer_init(), 0);
    wf_register_hooks(&kWifi);
    SeededDevice seed;
    gw->gw_bi = seed.bi;
    gw->gw_wsm = seed.wsm;
    gw->gw_if = seed.di;
    gw->gw_ai = seed.ai;
    set_gw_ext_stat(EXT_STAT_NORMAL);
    // The device core's network connect, posted by token binds and new WiFi credentials.
    ASSERT_EQ(cmmod_get_free_msgid(&gw->msg_net_conn), 0);
    ASSERT_EQ(cmmod_reg_msgcb(gw->msg_net_conn, [](MsgData*) { ++net_conn_posts; }), 0);
    ASSERT_EQ(wd_gw_wsm_write(&gw->gw_wsm), 0);
    gw->cbs.dp_cmd_cb = record_app_cmd;
    gw->cbs.dp_query_cb = record_app_query;
    if (with_self()) {
      DevIf self{};
      set_text(self.id, kDevId);
      set_text(self.s_id, "000003abcd");
      self.bind = 1;
      ASSERT_EQ(__gw_lc_bind_device(&self, schema_of(3).c_str()), 0);
    }
    // Shortened timing: the beacon, the idle close and the server's wait.
    settings.beacon_ms = 400;
    settings.idle_ms = 2000;
    settings.wait_ms = 200;
  }

  void start(int mode = 0) {
    lan_pro_cntl_set_settings(settings);
    ASSERT_EQ(lan_pro_cntl_init(mode), 0);
    if (mode == 0) {
      ASSERT_TRUE(zubo_test::wait_for(server_listening));
    }
  }

  void TearDown() override {
    lan_pro_cntl_exit();
    wf_register_hooks(nullptr);
    DevMapTest::TearDown();
  }

  std::unique_ptr<Phone> phone(const std::string& local_key = kLocalKey) {
    return std::make_unique<Phone>(phone_ns, local_key);
  }

  // Beacons heard in the phone's namespace: count of them within timeout_s.
  std::unique_ptr<zubo_test::ChildProcess> listen(int count, double timeout_s) {
    auto p = std::make_unique<zubo_test::ChildProcess>(
        phone_argv(phone_ns, {"discover", "--count", std::to_string(count), "--timeout", std::to_string(timeout_s)}));
    const zubo_test::Json ready = parse(p->read_line(10000));
    EXPECT_TRUE(ready && num(ready.get(), "listening") == 6667);
    return p;
  }
};

}  // namespace lan_test
