// Cloud publish to module callback: the cloud publishes a protocol-312 frame on
// the module topic of an activated device online on a local mosquitto; the time
// until the frame, received, decrypted and dispatched, reaches the module
// registered on the module channel. Beside it, mosquitto_sub subscribed to the
// same topic receives the same publication (timed when its line arrives). p50
// and p95 of 300 publications. Target: the device's p50 within 1.5x of
// mosquitto_sub's. Each delivered message is checked to be the one published.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "bench/plain_session.h"
#include "tests/support/child_process.h"
#include "tests/support/online_device.h"
#include "tests/support/wait.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_ipc_sdk/moto_mqtt/moto_mqtt.h"

namespace {

using zubo_bench::percentile;
using Clock = zubo_bench::Arrivals::Clock;

constexpr int kTrips = 300;
constexpr int kWarmTrips = 5;
constexpr int kTripTimeoutMs = 10000;

zubo_bench::Arrivals& g_module = *new zubo_bench::Arrivals;  // the module's callback: the message's "n"
zubo_bench::Arrivals& g_sub = *new zubo_bench::Arrivals;     // mosquitto_sub's lines: the payload length

int module_cb(cJSON* msg) {
  const cJSON* n = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(msg, "msg"), "n");
  g_module.add(cJSON_IsNumber(n) ? std::to_string(n->valueint) : "?");
  return 0;
}

// The device online on its broker in a namespace of its own, the module registered,
// the cloud's publishing session and mosquitto_sub on the module topic.
struct World : zubo_test::OnlineDeviceTest {
  MqttClient* cloud = nullptr;
  std::unique_ptr<zubo_test::ChildProcess> sub;
  std::thread reader;
  std::string error;

  void TestBody() override {}

  bool start() {
    SetUp();
    if (HasFatalFailure()) return fail("the device did not come up");
    moto_mqtt_t* moto = GetMotoMqttInstance();
    if (moto->ops.MotoModuleRegist("bench", module_cb) != 0) return fail("module not registered");
    go_online();
    if (HasFatalFailure()) return fail("the device did not go online");
    cloud = zubo_bench::plain_session("bench-cloud", zubo_test::kAv.c_str(), "cloud", zubo_test::kCloudPwd,
                                      [](uint8_t*, uint32_t) {});
    if (cloud == nullptr) return fail("no cloud session");
    sub = std::make_unique<zubo_test::ChildProcess>(std::vector<std::string>{
        "stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(MQC_PLAIN_PORT), "-u", "cloud", "-P",
        zubo_test::kCloudPwd, "-q", "1", "-t", zubo_test::kAv, "-F", "%l"});
    reader = std::thread([this] {
      for (;;) {
        const std::string line = sub->read_line(60000);
        if (line.empty()) return;
        g_sub.add(line);
      }
    });
    return true;
  }

  void stop() {
    if (sub) sub->stop();
    if (reader.joinable()) reader.join();
    if (cloud != nullptr) release_mqtt_hand(cloud);
    TearDown();
  }

  bool fail(const std::string& what) {
    error = what;
    return false;
  }
};

void BM_MotoPublishToModule(benchmark::State& state) {
  World w;
  // The frames, packed by the test cloud's own packer: protocol 312 to module "bench".
  std::vector<std::string> frames;
  for (int i = 0; i < kTrips + kWarmTrips; ++i) {
    const std::string data = R"({"msg":{"mode":"bench","n":)" + std::to_string(i) + R"(,"pad":")" +
                             std::string(200, 'x') + "\"}}";
    frames.push_back(zubo_test::from_hex(w.packed_hex(312, data)));
    if (frames.back().empty()) {
      state.SkipWithError("the frame packer failed");
      return;
    }
  }
  if (!w.start()) {
    w.stop();
    state.SkipWithError(w.error.c_str());
    return;
  }
  // mosquitto_sub is subscribed once a probe publication reaches it.
  const std::string probe = "probe";
  bool subscribed = false;
  for (int i = 0; i < 50 && !subscribed; ++i) {
    const size_t n = g_sub.size();
    mqtt_publish_async(w.cloud, zubo_test::kAv.c_str(), 1, reinterpret_cast<const uint8_t*>(probe.data()),
                       static_cast<int>(probe.size()), 0, nullptr, nullptr);
    subscribed = zubo_test::wait_for([&] { return g_sub.size() > n; }, 200);
  }
  std::vector<double> dev_s;
  std::vector<double> sub_s;
  for (auto _ : state) {
    if (!subscribed) {
      w.error = "mosquitto_sub does not receive";
      break;
    }
    for (int i = 0; i < kTrips + kWarmTrips && w.error.empty(); ++i) {
      const size_t nd = g_module.size();
      const size_t ns = g_sub.size();
      const std::string& frame = frames[i];
      const auto start = Clock::now();
      if (mqtt_publish_async(w.cloud, zubo_test::kAv.c_str(), 1, reinterpret_cast<const uint8_t*>(frame.data()),
                             static_cast<int>(frame.size()), 0, nullptr, nullptr) != 0) {
        w.error = "publish failed";
        break;
      }
      Clock::time_point dev_at;
      Clock::time_point sub_at;
      std::string dev_tag;
      std::string sub_tag;
      if (!g_module.wait(nd, kTripTimeoutMs, &dev_at, &dev_tag) || !g_sub.wait(ns, kTripTimeoutMs, &sub_at, &sub_tag)) {
        w.error = "trip " + std::to_string(i) + ": nothing arrived";
      } else if (dev_tag != std::to_string(i) || sub_tag != std::to_string(frame.size())) {
        w.error = "trip " + std::to_string(i) + ": module got " + dev_tag + ", mosquitto_sub " + sub_tag + " bytes";
      } else if (i >= kWarmTrips) {
        dev_s.push_back(std::chrono::duration<double>(dev_at - start).count());
        sub_s.push_back(std::chrono::duration<double>(sub_at - start).count());
      }
    }
  }
  w.stop();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const double dev50 = percentile(dev_s, 0.50) * 1e3;
  const double dev95 = percentile(dev_s, 0.95) * 1e3;
  const double sub50 = percentile(sub_s, 0.50) * 1e3;
  const double sub95 = percentile(sub_s, 0.95) * 1e3;
  state.counters["module_p50_ms"] = dev50;
  state.counters["module_p95_ms"] = dev95;
  state.counters["mosquitto_sub_p50_ms"] = sub50;
  state.counters["mosquitto_sub_p95_ms"] = sub95;
  state.counters["p50_ratio"] = dev50 / sub50;
  state.counters["within_target"] = dev50 <= 1.5 * sub50 ? 1 : 0;
  state.SetLabel("target p50 <= 1.5x mosquitto_sub");
}
BENCHMARK(BM_MotoPublishToModule)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
