#pragma once
// The DP engine on a bound device with one DP of every kind, the network up
// (station connected, MQTT online), the application's callbacks recorded, the
// engine's publications taken at the link, and the LAN channel without a client.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/dev_map/dev_map_fixture.h"
#include "tests/dp_engine/dp_wire.h"
#include "zubo_adapter/wifi_intf.h"
#include "zubo_iot_sdk/gw_nw_stat.h"
#include "zubo_iot_sdk/smart_frame.h"

namespace dp_test {

inline constexpr char kGwId[] = "6cgw0123456789abcdef";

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

struct Radio {
  static inline std::atomic<int> station{WF_STATION_GOT_IP};
};

inline const WfHooks kRadioHooks = {
    [](ApInfo**, uint32_t*) { return -1; },
    [](const char*, ApInfo**) { return -1; },
    [](ApInfo*) { return -1; },
    [](uint8_t) { return -1; },
    [](uint8_t*) { return -1; },
    [](bool, SnifferCallback) { return -1; },
    [](int, NwIp*) { return -1; },
    [](int, NwMac*) { return -1; },
    [](int, const NwMac*) { return -1; },
    [](WfWorkMode) { return -1; },
    [](WfWorkMode* m) {
      *m = WWM_STATION;
      return 0;
    },
    [](const char*, const char*) { return -1; },
    [] { return -1; },
    [](int8_t*) { return -1; },
    [](int* s) {
      *s = Radio::station.load();
      return 0;
    },
    [](const WfApCfg*) { return -1; },
    [] { return -1; },
    [](const char*) { return -1; },
};

// A DP command as the application saw it; values as "id:kind:value".
struct SeenCmd {
  uint8_t src;
  uint8_t dtt;
  std::string cid;
  std::vector<std::string> dps;
  size_t pubs_at_call;  // DP publications already made when it was called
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
  SeenCmd s{c->cmd_tp, c->dtt_tp, c->cid != nullptr ? c->cid : "", {}, dp_wire::dp_publications().size()};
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

struct DpEngineTest : DevMapTest {
  void SetUp() override {
    DevMapTest::SetUp();
    set_text(gw->gw_if.id, kGwId);
    set_gw_wsm_stat(GW_ACTIVATED);
    set_gw_nc_tp(6);
    set_gw_ext_stat(EXT_STAT_NORMAL);
    wf_register_hooks(&kRadioHooks);
    dp_wire::set_mqtt_alive(true);
    dp_wire::set_dp_ack_auto(0);
    ASSERT_EQ(bind(kGwId, kSchema), 0);
    ASSERT_EQ(smart_frame_init(), 0);
    sf_set_dp_sync_interval_ms(20);
    gw->cbs.dp_cmd_cb = record_cmd;
    gw->cbs.raw_dp_cmd_cb = record_raw;
    gw->cbs.dp_query_cb = record_query;
    ASSERT_EQ(cmmod_get_free_msgid(&barrier_id_), 0);
    ASSERT_EQ(cmmod_reg_msgcb(barrier_id_, [](MsgData* m) {
                auto* flag = static_cast<std::atomic<bool>**>(m->data);
                (*flag)->store(true);
                Free(m->data);
              }),
              0);
  }

  static int bind(const char* id, const std::string& schema) {
    DevIf di = dev(id, "s1");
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

  // Posts a command from MQTT and waits until it has been handled.
  void command(const std::string& json, uint8_t source = DP_CMD_MQTT) {
    cJSON* data = cJSON_Parse(json.c_str());
    ASSERT_NE(data, nullptr) << json;
    ASSERT_EQ(send_gw_dev_cmd(source, data), 0);
    drain();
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
    for (const auto& p : dp_wire::dp_publications()) out.push_back(member_of(p.text, "dps"));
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
  static void confirm(const std::string& dps) {
    const size_t before = dp_wire::dp_publications().size();
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, dps.c_str(), 1), 0);
    ASSERT_TRUE(dp_wire::wait_dp_publications(before + 1));
    dp_wire::wait_dp_acks_delivered();
  }

  // The network as the status poll sees it: station up or down, MQTT online or not.
  static void network(bool station, bool mqtt) {
    Radio::station.store(station ? WF_STATION_GOT_IP : 0);
    dp_wire::set_mqtt_alive(mqtt);
  }

 private:
  uint16_t barrier_id_ = 0;
};

}  // namespace dp_test
