// DP round trip through mosquitto: the cloud commands an echo DP of the
// application's table (174, 190, 199 in turn, each well under its flow-control
// limit) on an activated device online on a local broker, and times until the
// device's DP report (protocol 4) reaches the cloud. Beside it, in the same run and
// through the same broker, a plain echo of payloads of the same sizes
// (mosquitto_sub | mosquitto_pub -l). p50 and p95 of 500 trips each; the trips
// alternate. Target: p50 within 2x, p95 within 3x of the plain echo. The reports
// are checked afterwards with the test cloud's independent frame parser.
// mosquitto_pub's line mode spends about 40 ms on each line itself, so the plain
// echo is a loose ceiling; the device's own figures are the ones to watch.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/latency.h"
#include "bench/plain_session.h"
#include "src/Control/DpHandler.h"
#include "tests/dp_handler/dp_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/netns.h"
#include "tests/support/online_device.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "zubo_base/cmmod.h"
#include "zubo_iot_sdk/dp_schema.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_dev_map.h"
#include "zubo_iot_sdk/hashmap.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_iot_sdk/smart_frame.h"

namespace {

using zubo_bench::percentile;
using Clock = zubo_bench::Arrivals::Clock;

constexpr int kTrips = 500;
constexpr int kWarmTrips = 6;
constexpr int kTripTimeoutMs = 10000;
const std::string kFrames = std::string(ZUBO_SOURCE_DIR) + "/tools/testcloud/frames.py";
const std::string kEchoIn = "bench/echo/in";
const std::string kEchoOut = "bench/echo/out";

// The echo DPs of the application's table, as the device's schema has them.
constexpr uint8_t kEchoDps[] = {174, 190, 199};
constexpr char kSchema[] = R"([
 {"id":174,"mode":"rw","property":{"type":"bool"}},
 {"id":190,"mode":"rw","property":{"type":"enum","range":["0","1","2","3"]}},
 {"id":199,"mode":"rw","property":{"type":"enum","range":["0","1","2","3"]}}])";
// Every trip is one report of its DP; all of them fit one flow-control window.
static_assert((kTrips + kWarmTrips) / std::size(kEchoDps) + 1 < DP_REPORT_LIMIT);

// The "dps" of trip i: its DP, with the value alternating every round.
std::string dps_of(int i) {
  const uint8_t id = kEchoDps[i % std::size(kEchoDps)];
  const bool odd = (i / std::size(kEchoDps)) % 2 != 0;
  const std::string value = id == 174 ? (odd ? "false" : "true") : (odd ? "\"2\"" : "\"1\"");
  return "{\"" + std::to_string(id) + "\":" + value + "}";
}

zubo_bench::Arrivals g_reports;  // the device's output topic
zubo_bench::Arrivals g_echoes;   // the plain echo's output topic

void take(zubo_bench::Arrivals& inbox, const uint8_t* data, uint32_t len) {
  inbox.add(std::string(reinterpret_cast<const char*>(data), len));
}

// One trip: publishes payload and waits for the next message of inbox. The
// seconds it took and what came back; a negative time when nothing came.
double trip(MqttClient* cli, const std::string& topic, const std::string& payload, zubo_bench::Arrivals& inbox,
            std::string* back) {
  const size_t n = inbox.size();
  const auto start = Clock::now();
  if (mqtt_publish_async(cli, topic.c_str(), 1, reinterpret_cast<const uint8_t*>(payload.data()),
                         static_cast<int>(payload.size()), 0, nullptr, nullptr) != 0) {
    return -1;
  }
  Clock::time_point at;
  if (!inbox.wait(n, kTripTimeoutMs, &at, back)) return -1;
  return std::chrono::duration<double>(at - start).count();
}

// The test cloud's frame tool, one JSON request a line.
struct Frames {
  zubo_test::ChildProcess tool{{"/usr/bin/python3", kFrames, "batch"}, "", true};

  cJSON* ask(cJSON* req) {
    char* text = cJSON_PrintUnformatted(req);
    cJSON_Delete(req);
    const bool sent = tool.write_line(text);
    cJSON_free(text);
    return sent ? cJSON_Parse(tool.read_line(10000).c_str()) : nullptr;
  }
  cJSON* request(const char* op) {
    cJSON* req = cJSON_CreateObject();
    cJSON_AddStringToObject(req, "op", op);
    cJSON_AddStringToObject(req, "version", "2.2");
    cJSON_AddStringToObject(req, "key", zubo_test::kFrameKey);
    return req;
  }
  // The cloud's command frame of dps (protocol 5); empty on failure.
  std::string command(const std::string& dps) {
    cJSON* req = request("pack");
    cJSON_AddStringToObject(req, "json", ("{\"dps\":" + dps + "}").c_str());
    cJSON_AddNumberToObject(req, "protocol", 5);
    cJSON* ans = ask(req);
    const std::string hex = zubo_test::member_text(ans, "frame");
    cJSON_Delete(ans);
    return hex == "<absent>" ? "" : zubo_test::from_hex(hex);
  }
  // The protocol and "dps" of a device frame, "<bad frame>" when it does not parse.
  std::string report(const std::string& frame) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : frame) hex += {kHex[c >> 4], kHex[c & 15]};
    cJSON* req = request("parse");
    cJSON_AddStringToObject(req, "frame", hex.c_str());
    cJSON* ans = ask(req);
    cJSON* env = cJSON_Parse(zubo_test::member_text(ans, "plain").c_str());
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(env, "data");
    const std::string out = env == nullptr ? "<bad frame>"
                                           : zubo_test::member_text(env, "protocol") + " " +
                                                 zubo_test::member_text(data, "dps");
    cJSON_Delete(env);
    cJSON_Delete(ans);
    return out;
  }
};

// The application's DP table on the simulated board, behind the DP engine of a
// device online on the test broker, as the application tests set it up; the
// cloud's two sessions and the plain echo.
struct World : DpHandlerTest, zubo_test::OnlineDevice {
  MqttClient* dev_cloud = nullptr;
  MqttClient* echo_cloud = nullptr;
  std::unique_ptr<zubo_test::ChildProcess> echo;
  std::string error;

  void TestBody() override {}

  bool start() {
    if (!zubo_test::enter_new_netns()) return fail("no network namespace");
    DpHandlerTest::SetUp();
    GwCntl* gw = get_gw_cntl();
    if (HasFatalFailure() || CreateMutexAndInit(&gw->mutex) != 0 || CreateMutexAndInit(&gw->dev_mutex) != 0 ||
        cmmod_init() != 0) {
      return fail("board set-up failed");
    }
    gw->dev_map = hashmap_create(GW_DEV_MAP_BUCKETS, nullptr, nullptr);
    bring_up(kSchema);
    if (HasFatalFailure()) return fail("the device did not come up");
    gw->cbs.dp_cmd_cb = IPC_APP_dp_cmd_cb;
    gw->cbs.dp_query_cb = IPC_APP_dp_query_cb;
    ipc_double::rec().forwardDps = dev_report_dp_json_async;
    go_online();
    if (HasFatalFailure()) return fail("the device did not go online");
    dev_cloud = zubo_bench::plain_session("bench-cloud-dev", zubo_test::kOut.c_str(), "cloud", zubo_test::kCloudPwd,
                                          [](uint8_t* d, uint32_t n) { take(g_reports, d, n); });
    echo_cloud = zubo_bench::plain_session("bench-cloud-echo", kEchoOut.c_str(), "cloud", zubo_test::kCloudPwd,
                                           [](uint8_t* d, uint32_t n) { take(g_echoes, d, n); });
    if (dev_cloud == nullptr || echo_cloud == nullptr) return fail("no cloud session");
    const std::string login = " -h 127.0.0.1 -p " + std::to_string(MQC_PLAIN_PORT) + " -u cloud -P " +
                              zubo_test::kCloudPwd + " -q 1 --nodelay -t ";
    echo = std::make_unique<zubo_test::ChildProcess>(std::vector<std::string>{
        "/bin/sh", "-c",
        "stdbuf -oL mosquitto_sub" + login + kEchoIn + " | mosquitto_pub -l" + login + kEchoOut});
    // The echo is up once a probe comes back.
    std::string back;
    for (int i = 0; i < 40; ++i) {
      if (trip(echo_cloud, kEchoIn, "probe", g_echoes, &back) >= 0) return true;
    }
    return fail("the plain echo does not answer");
  }

  void stop() {
    echo.reset();
    for (MqttClient* cli : {dev_cloud, echo_cloud}) {
      if (cli != nullptr) release_mqtt_hand(cli);
    }
    shut_down();
    DpHandlerTest::TearDown();
  }

  bool fail(const std::string& what) {
    error = what;
    return false;
  }
};

// Standard output (the application's console lines) goes to /dev/null while held.
struct QuietConsole {
  int saved = dup(1);
  QuietConsole() {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    close(null);
  }
  ~QuietConsole() {
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
};

void BM_DpRoundTrip(benchmark::State& state) {
  World w;
  Frames frames;
  std::vector<std::string> commands;
  for (int i = 0; i < kTrips + kWarmTrips; ++i) {
    commands.push_back(frames.command(dps_of(i)));
    if (commands.back().empty()) {
      state.SkipWithError("the frame tool packs no command");
      return;
    }
  }
  std::vector<double> device_s;
  std::vector<double> echo_s;
  std::vector<std::string> reports;
  if (!w.start()) {
    w.stop();
    state.SkipWithError(w.error.c_str());
    return;
  }
  for (auto _ : state) {
    QuietConsole quiet;
    for (int i = 0; i < kTrips + kWarmTrips && w.error.empty(); ++i) {
      std::string report;
      const double dev = trip(w.dev_cloud, zubo_test::kIn, commands[i], g_reports, &report);
      // The plain echo carries a payload of the command's size.
      std::string payload = "trip " + std::to_string(i) + " ";
      payload.resize(commands[i].size(), '.');
      std::string echoed;
      const double plain = trip(w.echo_cloud, kEchoIn, payload, g_echoes, &echoed);
      if (dev < 0 || plain < 0 || echoed != payload) {
        w.error = "trip " + std::to_string(i) + (dev < 0 ? ": no report" : ": the plain echo failed");
      } else if (i >= kWarmTrips) {
        device_s.push_back(dev);
        echo_s.push_back(plain);
        reports.push_back(report);
      }
    }
  }
  w.stop();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  // Every report is the echo of its own command, in order.
  for (int i = 0; i < kTrips; ++i) {
    const std::string want = "4 " + dps_of(i + kWarmTrips);
    if (const std::string got = frames.report(reports[i]); got != want) {
      state.SkipWithError(("trip " + std::to_string(i) + " brought " + got + ", not " + want).c_str());
      return;
    }
  }
  const double dev50 = percentile(device_s, 0.50) * 1e3;
  const double dev95 = percentile(device_s, 0.95) * 1e3;
  const double echo50 = percentile(echo_s, 0.50) * 1e3;
  const double echo95 = percentile(echo_s, 0.95) * 1e3;
  state.counters["dp_p50_ms"] = dev50;
  state.counters["dp_p95_ms"] = dev95;
  state.counters["echo_p50_ms"] = echo50;
  state.counters["echo_p95_ms"] = echo95;
  state.counters["p50_ratio"] = dev50 / echo50;
  state.counters["p95_ratio"] = dev95 / echo95;
  state.counters["within_target"] = dev50 <= 2 * echo50 && dev95 <= 3 * echo95 ? 1 : 0;
  state.SetLabel("target p50 <= 2x, p95 <= 3x plain echo");
}
BENCHMARK(BM_DpRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
