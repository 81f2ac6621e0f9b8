#pragma once
// The DP engine on an activated device online on a test broker, bound to a
// schema with one DP of every kind; the application's callbacks recorded, the
// cloud's subscriber recording the DP reports the device publishes, and, when a
// test asks for them, the LAN channel with tools/phone as its clients.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/lan_ctl/phone_driver.h"
#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/support/online_device.h"
#include "zubo_adapter/wifi_intf.h"
#include "zubo_iot_sdk/gw_nw_stat.h"
#include "zubo_iot_sdk/lan_pro_cntl.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_iot_sdk/smart_frame.h"

namespace dp_test {

inline constexpr const char* kGwId = iot_test::kDevId;

// 1 bool, 2 value 0..100, 3 string of 8, 4 enum, 5 bitmap, 6 raw, 7 write-only
// bool, 8 read-only value with direct trigger, 9 statistics value, 10 file.
inline constexpr char kSchema[] = R"([
 {"id":1,"mode":"rw","property":{"type":"bool"}},
 {"id":2,"mode":"rw","property":{"type":"value","min":0,"max":100}},
 {"id":3,"mode":"rw","property":{"type":"string","maxlen":8}},
 {"id":4,"mode":"rw","property":{"type":"enum","range":["low","mid","high"]}},
 {"id":5,"mode":"rw","property":{"type":"bitmap","maxlen":8}},
 {"id":6,"mode":"rw","type":"raw"},
 {"id":7,"mode":"wr","property":{"type":"bool"}},
 {"id":8,"mode":"ro","trigger":"direct","property":{"type":"value","min":0,"max":10}},
 {"id":9,"mode":"ro","stat":"total","property":{"type":"value","min":0,"max":1000}},
 {"id":10,"mode":"rw","type":"file"}])";

// One DP report or query answer the cloud received (protocol 4): the frame's
// sequence number, the QoS and the report text.
struct DpPublication {
  uint32_t serial;
  int qos;
  std::string text;
};

// What the cloud's subscriber received; never destroyed (threads may still run at exit).
struct CloudSeen {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<DpPublication> pubs;
  // Payloads that are no frames, each with the number of DP publications before it.
  std::vector<std::pair<std::string, size_t>> marks;
  static CloudSeen& get() {
    static auto* s = new CloudSeen;
    return *s;
  }
};

// The DP publications the cloud received before the marker (waiting for it);
// SIZE_MAX when it did not come.
inline size_t pubs_before_mark(const std::string& mark) {
  CloudSeen& c = CloudSeen::get();
  std::unique_lock lock(c.mutex);
  size_t n = SIZE_MAX;
  c.cv.wait_for(lock, std::chrono::seconds(10), [&] {
    for (const auto& [text, pubs] : c.marks) {
      if (text == mark) n = pubs;
    }
    return n != SIZE_MAX;
  });
  return n;
}

inline std::vector<DpPublication> dp_publications() {
  std::lock_guard lock(CloudSeen::get().mutex);
  return CloudSeen::get().pubs;
}

// Waits until n publications arrived (or the time ran out); true when they did.
inline bool wait_dp_publications(size_t n, int timeout_ms = 10000) {
  CloudSeen& c = CloudSeen::get();
  std::unique_lock lock(c.mutex);
  return c.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return c.pubs.size() >= n; });
}

// A DP command as the application saw it; values as "id:kind:value".
struct SeenCmd {
  uint8_t src;
  uint8_t dtt;
  std::string cid;
  std::vector<std::string> dps;
  // The marker the callback published through the device's session, QoS 0: the
  // cloud sees it after every DP publication made before the call.
  std::string mark;
};

struct SeenRaw {
  uint8_t dpid;
  std::string cid;
  std::string bytes;
};

struct SeenQuery {
  std::string cid;
  std::vector<int> ids;
};

struct Seen {
  std::mutex mutex;
  std::vector<SeenCmd> cmds;
  std::vector<SeenRaw> raws;
  std::vector<SeenQuery> queries;
  // Never destroyed: the message thread may still call back at exit.
  static Seen& get() {
    static auto* s = new Seen;
    return *s;
  }
};

inline std::string dp_text(const DpObject& o) {
  const std::string id = std::to_string(o.dpid) + ":";
  switch (o.type) {
    case PROP_BOOL: return id + "b:" + std::to_string(o.value.dp_bool);
    case PROP_VALUE: return id + "v:" + std::to_string(o.value.dp_value);
    case PROP_STR: return id + "s:" + o.value.dp_str;
    case PROP_ENUM: return id + "e:" + std::to_string(o.value.dp_enum);
    case PROP_BITMAP: return id + "m:" + std::to_string(o.value.dp_bitmap);
    default: return id + "?";
  }
}

inline void record_cmd(const DpCommand* c) {
  static std::atomic<int> calls{0};
  SeenCmd s{c->cmd_tp, c->dtt_tp, c->cid != nullptr ? c->cid : "", {}, "callback " + std::to_string(++calls)};
  mqc_custom_pub_async(reinterpret_cast<const uint8_t*>(s.mark.data()), static_cast<int>(s.mark.size()),
                       zubo_test::kOut.c_str(), 0, 0, nullptr, nullptr);
  for (uint32_t i = 0; i < c->dps_cnt; ++i) s.dps.push_back(dp_text(c->dps[i]));
  std::lock_guard lock(Seen::get().mutex);
  Seen::get().cmds.push_back(std::move(s));
}

inline void record_raw(const DpRawCommand* c) {
  std::lock_guard lock(Seen::get().mutex);
  Seen::get().raws.push_back({c->dpid, c->cid != nullptr ? c->cid : "",
                              std::string(reinterpret_cast<const char*>(c->data), c->len)});
}

inline void record_query(const DpQuery* q) {
  SeenQuery s{q->cid != nullptr ? q->cid : "", {}};
  for (uint32_t i = 0; i < q->cnt; ++i) s.ids.push_back(q->dpid[i]);
  std::lock_guard lock(Seen::get().mutex);
  Seen::get().queries.push_back(std::move(s));
}

// The "dps" of a published report, printed compactly; "<bad json>" when the
// text is no JSON object.
inline std::string member_of(const std::string& text, const char* name) {
  cJSON* root = cJSON_Parse(text.c_str());
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(root, name);
  std::string out = "<none>";
  if (root == nullptr) {
    out = "<bad json>";
  } else if (m != nullptr) {
    char* p = cJSON_PrintUnformatted(m);
    out = p;
    cJSON_free(p);
  }
  cJSON_Delete(root);
  return out;
}

inline bool wait_for(const std::function<bool()>& done, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The cloud side of the DP reports for a fixture: the device online, the cloud's
// subscriber to its output topic recording into CloudSeen, acknowledgements held
// by stopping the broker, and the network as the status poll sees it.
struct DpCloud : zubo_test::OnlineDevice {
  // After bring_up: goes online and starts recording.
  void start_dp_cloud() {
    {  // what an earlier case of the process saw
      CloudSeen& c = CloudSeen::get();
      std::lock_guard lock(c.mutex);
      c.pubs.clear();
      c.marks.clear();
    }
    {
      std::lock_guard lock(Seen::get().mutex);
      Seen::get().cmds.clear();
      Seen::get().raws.clear();
      Seen::get().queries.clear();
    }
    ASSERT_EQ(cmmod_get_free_msgid(&barrier_id_), 0);
    ASSERT_EQ(cmmod_reg_msgcb(barrier_id_, [](MsgData* m) {
                auto* flag = static_cast<std::atomic<bool>**>(m->data);
                (*flag)->store(true);
                Free(m->data);
              }),
              0);
    go_online();
    cloud_subscribe({zubo_test::kOut});
    collector_ = std::thread([this] { collect(); });
  }

  void stop_dp_cloud() {
    lan_.reset();
    lan_lab_.reset();
    lan_pro_cntl_exit();
    stop_.store(true);
    if (collector_.joinable()) collector_.join();
    if (broker && stopped_) kill(broker->pid, SIGCONT);
  }

  // Starts the LAN channel and connects the phone's clients (connections "a",
  // "b", ...) under the device's local key: on loopback, or across_veth from a
  // namespace of the phone's own joined to the device's by veth.
  void lan_connect(int clients = 1, bool across_veth = false) {
    // The LAN protocol version activation gives the device.
    snprintf(get_gw_cntl()->gw_if.lpv, sizeof get_gw_cntl()->gw_if.lpv, "%s", "3.3");
    ASSERT_EQ(lan_pro_cntl_init(0), 0);
    std::string ns;
    std::string host = "127.0.0.1";
    if (across_veth) {
      lan_lab_ = std::make_unique<zubo_test::NetnsLab>("zdpl");
      ns = lan_lab_->add("p");
      int status = -1;
      zubo_test::command_output("ip link add d0 type veth peer name p0 netns " + ns + " && ip addr add " +
                                    lan_test::kDevIp + "/24 dev d0 && ip link set d0 up",
                                &status);
      ASSERT_EQ(status, 0);
      ASSERT_TRUE(lan_lab_->addr(ns, "p0", std::string(lan_test::kPhoneIp) + "/24"));
      ASSERT_TRUE(lan_lab_->run(ns, "ip link set p0 up"));
      host = lan_test::kDevIp;
    }
    lan_ = std::make_unique<lan_test::Phone>(ns, zubo_test::kFrameKey, host);
    for (int i = 0; i < clients; ++i) {
      const std::string req = R"({"op":"connect","conn":")" + std::string(1, static_cast<char>('a' + i)) + "\"}";
      // The server listens once its thread has set it up.
      ASSERT_TRUE(wait_for([&] { return lan_->ok(req); })) << i;
      ASSERT_TRUE(lan_test::keyed(*lan_, std::string(1, static_cast<char>('a' + i)))) << i;
    }
    ASSERT_TRUE(wait_for([&] { return __get_lpc_socket_num() == clients; }));
  }

  // The phone session of the LAN clients (after lan_connect).
  lan_test::Phone& lan_phone() { return *lan_; }

  // The next DP report (type 8) a LAN client received, as the text it carries
  // without the codec's "t"; "<none>" when none came within ms.
  std::string lan_report(const std::string& conn = "a", int ms = 5000) {
    const zubo_test::Json r =
        lan_->req(R"({"op":"recv","conn":")" + conn + R"(","timeout":)" + std::to_string(ms / 1000.0) + "}", ms + 5000);
    if (!r || !lan_test::flag(r.get(), "ok")) return "<none>";
    EXPECT_EQ(lan_test::num(r.get(), "type"), 8);
    EXPECT_TRUE(lan_test::flag(r.get(), "crc_ok"));
    // The codec appends the time as the last member.
    const std::string plain = lan_test::str(r.get(), "plain");
    const size_t t = plain.rfind(",\"t\":");
    if (t == std::string::npos || plain.find_first_not_of("0123456789", t + 5) != plain.size() - 1) {
      return "<no time: " + plain + ">";
    }
    return plain.substr(0, t) + "}";
  }

  static int bind(const char* id, const std::string& schema) {
    DevIf di{};
    snprintf(di.id, sizeof di.id, "%s", id);
    snprintf(di.s_id, sizeof di.s_id, "%s", "s1");
    di.bind = 1;
    return __gw_lc_bind_device(&di, schema.c_str());
  }

  // Returns once the message thread has handled everything posted before.
  void drain() {
    std::atomic<bool> done{false};
    std::atomic<bool>* p = &done;
    ASSERT_EQ(cmmod_post_msg_copy(barrier_id_, &p, sizeof p), 0);
    ASSERT_TRUE(wait_for([&] { return done.load(); }));
  }

  // Returns once everything the device published before has reached the cloud
  // and every acknowledgement before has been handled: a QoS-1 marker published
  // after them is acknowledged (acknowledgements are handled in order) and seen.
  void settle() {
    drain();
    const std::string mark = "settle " + std::to_string(++marks_);
    // Publications held before may still take every QoS-1 slot for a moment.
    ASSERT_TRUE(wait_for([&] {
      return mqc_custom_pub_sync(reinterpret_cast<const uint8_t*>(mark.data()), static_cast<int>(mark.size()),
                                 zubo_test::kOut.c_str(), 1, 10) == 0;
    }, 20000));
    ASSERT_NE(pubs_before_mark(mark), SIZE_MAX);
    drain();
  }

  // The broker stops reading: publications wait in its socket unacknowledged.
  void hold_acks() {
    ASSERT_EQ(kill(broker->pid, SIGSTOP), 0);
    stopped_ = true;
    held_from_ = dp_publications().size();
  }
  // The broker reads again: the held publications reach the cloud and are
  // acknowledged. The number of DP publications held.
  size_t release_acks() {
    EXPECT_EQ(kill(broker->pid, SIGCONT), 0);
    stopped_ = false;
    EXPECT_TRUE(wait_for([] { return mqc_get_alive(); }, 20000));
    settle();
    return dp_publications().size() - held_from_;
  }
  // While acknowledgements are held: takes every free QoS-1 slot of the session
  // with publications to the log topic, so that the next QoS-1 publication with
  // a callback fails (it is sent all the same, unwatched).
  static void fill_ack_slots() {
    static const uint8_t byte = 0;
    int taken = 0;
    while (taken <= MQTT_QOS1_SLOTS &&
           mqc_custom_pub_async(&byte, 1, zubo_test::kLogTopic.c_str(), 1, 60, [](int, void*) {}, nullptr) == 0) {
      ++taken;
    }
    ASSERT_LT(taken, MQTT_QOS1_SLOTS + 1);
  }

  // Posts a command from MQTT and waits until it has been handled (and, online,
  // until what it published has reached the cloud).
  void command(const std::string& json, uint8_t source = DP_CMD_MQTT) {
    cJSON* data = cJSON_Parse(json.c_str());
    ASSERT_NE(data, nullptr) << json;
    ASSERT_EQ(send_gw_dev_cmd(source, data), 0);
    if (mqc_get_alive()) {
      settle();
    } else {
      drain();
    }
  }

  static uint8_t pv(uint8_t id, const char* dev_id = nullptr) {
    const DpHandle dp = get_dev_dp_cntl(dev_id, id);
    if (!dp) return 0xFF;
    gw_dev_map_lock();
    const uint8_t v = dp->pv_stat;
    gw_dev_map_unlock();
    return v;
  }

  static void set_flow(uint8_t id, uint16_t window, uint16_t limit) {
    const DpHandle dp = get_dev_dp_cntl(nullptr, id);
    ASSERT_TRUE(dp);
    gw_dev_map_lock();
    dp->window = window;
    dp->limit = limit;
    gw_dev_map_unlock();
  }

  static std::vector<std::string> published_dps() {
    std::vector<std::string> out;
    for (const auto& p : dp_publications()) out.push_back(member_of(p.text, "dps"));
    return out;
  }

  static std::vector<SeenCmd> cmds() {
    std::lock_guard lock(Seen::get().mutex);
    return Seen::get().cmds;
  }
  static std::vector<SeenRaw> raws() {
    std::lock_guard lock(Seen::get().mutex);
    return Seen::get().raws;
  }
  static std::vector<SeenQuery> queries() {
    std::lock_guard lock(Seen::get().mutex);
    return Seen::get().queries;
  }

  // Reports a value and waits for its confirmation.
  void confirm(const std::string& dps) {
    const size_t before = dp_publications().size();
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, dps.c_str(), 1), 0);
    ASSERT_TRUE(wait_dp_publications(before + 1));
    settle();
  }

  // The network as the status poll sees it: station up or down; the cloud
  // connection lost (the broker stops reading and the session is closed; the
  // cloud's subscriber keeps its own connection) or back (the broker reads again
  // and the session reconnects, which starts the DP sync).
  void network(bool station_up, bool mqtt) {
    station.store(station_up ? WF_STATION_GOT_IP : 0);
    if (!mqtt && !stopped_) {
      ASSERT_EQ(kill(broker->pid, SIGSTOP), 0);
      stopped_ = true;
      mqc_close();
      ASSERT_TRUE(wait_for([] { return !mqc_get_alive(); }, 20000));
    } else if (mqtt && stopped_) {
      ASSERT_EQ(kill(broker->pid, SIGCONT), 0);
      stopped_ = false;
      ASSERT_TRUE(wait_for([] { return mqc_get_alive(); }, 30000));
    }
  }

 private:
  // The subscriber's messages into CloudSeen until the test ends.
  void collect() {
    CloudSeen& c = CloudSeen::get();
    while (!stop_.load()) {
      const zubo_test::SeenMsg m = next_seen(100);
      if (m.topic.empty()) continue;
      std::lock_guard lock(c.mutex);
      if (m.protocol == "4") {
        c.pubs.push_back({static_cast<uint32_t>(m.seq), m.qos, m.data});
      } else if (m.protocol.empty()) {
        c.marks.emplace_back(m.payload, c.pubs.size());
      }
      c.cv.notify_all();
    }
  }

  std::unique_ptr<zubo_test::NetnsLab> lan_lab_;  // the phone's namespace, when it has one
  std::unique_ptr<lan_test::Phone> lan_;
  uint16_t barrier_id_ = 0;
  std::thread collector_;
  std::atomic<bool> stop_{false};
  int marks_ = 0;
  bool stopped_ = false;  // the broker does not read
  size_t held_from_ = 0;
};

struct DpEngineTest : DevMapTest, DpCloud {
  void SetUp() override {
    ASSERT_TRUE(zubo_test::enter_process_netns());
    DevMapTest::SetUp();
    bring_up(kSchema);
    if (HasFatalFailure()) return;
    sf_set_dp_sync_interval_ms(20);
    gw->cbs.dp_cmd_cb = record_cmd;
    gw->cbs.raw_dp_cmd_cb = record_raw;
    gw->cbs.dp_query_cb = record_query;
    start_dp_cloud();
  }

  void TearDown() override {
    stop_dp_cloud();
    shut_down();
    DevMapTest::TearDown();
  }
};

}  // namespace dp_test
