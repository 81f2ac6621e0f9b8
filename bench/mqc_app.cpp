// Protocol-4 DP reports through the MQTT application layer (pack, then publish
// with QoS 1) to a local mosquitto, beside raw mqtt_publish_async of payloads of the
// same size on a second session of the same broker: messages per second until a
// subscriber has them all. Target: at least 0.8x the raw rate. Runs in a network
// namespace of its own (the layer's fixed port); the camera's P2P password is
// stored, so the layer's connect permission needs no cloud.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/plain_session.h"
#include "tests/mqtt_client/mqtt_peers.h"
#include "tests/support/netns.h"
#include "tests/support/p2p_password.h"
#include "tests/support/station_radio.h"
#include "tests/support/wait.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_adapter/wifi_intf.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/share_data.h"
#include "zubo_base/sys_timer.h"
#include "zubo_iot_sdk/frame_codec.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_iot_sdk/smart_frame.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 5000;
constexpr char kId[] = "6c0bench000001";
const std::string kTopic = std::string("smart/device/out/") + kId;

// Deliveries counted by on_data across every session; the release here pairs with the acquire in
// timed_batch.
std::atomic<uint64_t> g_received{0};
void on_data(uint8_t*, uint32_t) { g_received.fetch_add(1, std::memory_order_release); }

// Every session shares on_data, so a delivery on any of them counts.
MqttClient* session(const char* id, const char* topic) {
  return zubo_bench::plain_session(id, topic, id, nullptr, &on_data);
}

// A DP report of 300 bytes: {"dps":{"101":"xxx..."}}.
std::string dp_report() {
  // The prefix is 15 bytes, so 300 - 15 - 3 gives 282 x's, and the 3 closing bytes make 300.
  std::string r = "{\"dps\":{\"101\":\"";
  r += std::string(300 - r.size() - 3, 'x');
  return r + "\"}}";
}

// Process-wide fixture built once by world(); ready is set only at the end, so a failure at any
// step leaves it false and the benchmark skips.
struct World {
  std::unique_ptr<mqtt_test::Child> broker;
  MqttClient* sub = nullptr;
  MqttClient* raw = nullptr;
  bool ready = false;

  World() {
    // A namespace of its own so the fixed MQC_PLAIN_PORT does not clash with the host.
    if (!zubo_test::enter_new_netns()) return;
    // Writes to a closed socket then return an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    uni_log_create_manage(LOG_LEVEL_ERR, 1024, &uni_log_output);
    if (system_timer_init() != 0 || cmmod_init() != 0) return;
    unw_init_dns_cache();
    const std::string dir = mqtt_test::temp_dir();
    // Loopback only, no persistence or logging; nodelay sends small packets at once; under root,
    // "user root" keeps mosquitto from switching users.
    std::ofstream(dir + "/m.conf") << "listener " << MQC_PLAIN_PORT << " 127.0.0.1\nallow_anonymous true\n"
                                   << "persistence false\nlog_dest none\nset_tcp_nodelay true\n"
                                   << (getuid() == 0 ? "user root\n" : "");
    broker = std::make_unique<mqtt_test::Child>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir + "/m.conf"}, false);
    // The layer must not connect before the broker accepts connections.
    if (!zubo_test::wait_for([] { return mqtt_test::port_open(MQC_PLAIN_PORT); })) return;
    GwCntl* gw = get_gw_cntl();
    CreateMutexAndInit(&gw->mutex);
    set_gw_ext_stat(EXT_STAT_NORMAL);
    set_gw_nc_tp(6);
    wf_register_hooks(&zubo_test::kStationRadio);
    snprintf(gw->gw_if.id, sizeof gw->gw_if.id, "%s", kId);
    snprintf(gw->gw_if.pv, sizeof gw->gw_if.pv, "2.2");
    snprintf(gw->gw_ai.key, sizeof gw->gw_ai.key, "0123456789abcdef");
    snprintf(gw->gw_ai.lckey, sizeof gw->gw_ai.lckey, "a1b2c3d4e5f6g7h8");
    snprintf(gw->gw_ai.mq_url, sizeof gw->gw_ai.mq_url, "127.0.0.1");
    set_gw_wsm_stat(GW_ACTIVATED);
    if (zubo_test::store_p2p_password_in_temp_root("bench_mqc_app") != 0) return;
    // The layer has 20 s to report alive, otherwise ready stays false.
    if (mqc_app_init(0) != 0 || !zubo_test::wait_for([] { return mqc_get_alive(); }, 20000)) return;
    sub = session("bench-sub", kTopic.c_str());
    raw = session("bench-raw", "bench/raw/in");
    ready = sub != nullptr && raw != nullptr;
  }
};

World& world() {
  static World w;
  return w;
}

// Seconds until the subscriber has n more messages after send ran.
template <typename Send>
double timed_batch(Send send) {
  // Target is read before sending so earlier deliveries are excluded: with 10000 received, it
  // waits for 15000.
  const uint64_t target = g_received.load() + kMessages;
  const auto start = Clock::now();
  for (int i = 0; i < kMessages; ++i) send();
  // On the 60 s timeout the result is ignored, so the returned time includes the whole wait.
  zubo_test::wait_for([target] { return g_received.load(std::memory_order_acquire) >= target; }, 60000);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_DpReportPublishes(benchmark::State& state) {
  World& w = world();
  if (!w.ready) {
    state.SkipWithError("no broker session");
    return;
  }
  const std::string report = dp_report();
  // Header, then the report and its NUL; len excludes the NUL.
  std::vector<char> buf(sizeof(DpReportMsg) + report.size() + 1);
  auto* head = reinterpret_cast<DpReportMsg*>(buf.data());
  head->serial = 1;
  head->len = static_cast<uint32_t>(report.size());
  std::memcpy(buf.data() + sizeof(DpReportMsg), report.c_str(), report.size() + 1);
  ShareData* rpt = CreateShareData(buf.data(), static_cast<uint32_t>(buf.size()), 1, 1);
  if (rpt == nullptr) {
    state.SkipWithError("no memory");
    return;
  }
  // The raw payload has the size of the packed frame.
  uint8_t* frame = nullptr;
  uint32_t frame_len = 0;
  // Packing the report once with protocol 4 gives the frame size the raw payload copies; the frame
  // itself is then freed.
  if (pack_data_with_cmd(FRAME_CMD_MQTT, report.c_str(), 4, 1, &frame, &frame_len) != 0) {
    state.SkipWithError("pack failed");
    return;
  }
  Free(frame);
  const std::vector<uint8_t> payload(frame_len, 0x5A);
  double device_s = 0;
  double raw_s = 0;
  int batches = 0;
  for (auto _ : state) {
    device_s += timed_batch([&] { mqc_obj_dp_report(rpt, 0, nullptr, nullptr); });
    raw_s += timed_batch([&] {
      // QoS 1 on the subscriber's topic, so the subscriber counts these like the layer's reports.
      mqtt_publish_async(w.raw, kTopic.c_str(), 1, payload.data(), static_cast<int>(payload.size()), 0, nullptr,
                         nullptr);
    });
    ++batches;
  }
  ShareDataFree(rpt);
  // Over all batches: 4 batches of 5000 in 10 s give 2000 messages/s.
  const double device_rate = kMessages * batches / device_s;
  const double raw_rate = kMessages * batches / raw_s;
  state.counters["frame_bytes"] = frame_len;
  state.counters["device_msg_per_s"] = device_rate;
  state.counters["raw_msg_per_s"] = raw_rate;
  state.counters["ratio"] = device_rate / raw_rate;
  // 1700 against 2000 passes (0.85); 1500 fails (0.75).
  state.counters["within_target"] = device_rate >= 0.8 * raw_rate ? 1 : 0;
  state.SetLabel("target >= 0.8x raw mqtt_publish_async");
}
BENCHMARK(BM_DpReportPublishes)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
