// WiFi provisioning by frame sniffing: frames and time a phone needs until the
// unit hands the credentials over, per method, over the method's minimum
// (EZ 3 + sum(ceil(n/2) + 3); broadcast length 8 + 4 + 6 + 6 per group;
// AirKiss 8 + 8 + 4 + the groups' values); target ratio <= 1.3.
// The phone sends 200 frames/s (tools/air). "tuned": the radio sits on the
// phone's channel; "noise": one frame of three other stations per phone frame,
// both directions, 10% retransmissions; "hopping": the unit starts hopping
// over channels 1, 6, 11 every 400 ms and hears the phone only on 11 (real time).
#include "tests/support/tree_paths.h"
#include "zubo_iot_sdk/wf_nw_cfg.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zubo_adapter/uni_log.h"
#include "tests/wf_nw_cfg/direct_radio.h"
#include "zubo_adapter/wifi_intf.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/sys_timer.h"

namespace {

using Frame = std::vector<uint8_t>;
constexpr double kRate = 200.0;
constexpr uint8_t kPhoneChannel = 11;

const char* const kMethods[] = {"ez", "bclen", "airkiss"};
// The credentials: SSID 8, password 12, token 14 bytes.
constexpr char kSsid[] = "HomeNet5";
constexpr char kPasswd[] = "secret-12345";
constexpr char kToken[] = "AYAbCd1234k9Z2";

size_t minimum(int method) {
  const size_t s = strlen(kSsid), p = strlen(kPasswd), t = strlen(kToken);
  if (method == 0) {
    const size_t cipher = (p / 16 + 1) * 16;
    return 3 + ((s + 1) / 2 + 3) + ((cipher + 1) / 2 + 3) + ((t + 1) / 2 + 3);
  }
  if (method == 1) {
    const size_t total = 2 + p + t + s;
    return 8 + 4 + 6 + 6 * ((total + 3) / 4);
  }
  const size_t total = p + 1 + s;
  const size_t groups = (total + 3) / 4;
  return 8 + 8 + 4 + 2 * groups + total;
}

// Frames of tools/air: the phone's own (phone = true) and all of them.
struct Stream {
  std::vector<Frame> frames;
  std::vector<bool> phone;
};

Stream air_stream(int method, const std::string& opts) {
  const std::string out = "/tmp/wf_bench_" + std::to_string(getpid()) + ".bin";
  const std::string cmd = std::string("/usr/bin/python3 ") + ZUBO_SOURCE_DIR + "/tools/air/air.py frames --method " +
                          kMethods[method] + " --ssid " + kSsid + " --passwd " + kPasswd + " --token " + kToken +
                          " --channel 11 --cycles 4 --out " + out + " " + opts;
  Stream s;
  if (std::system(cmd.c_str()) != 0) return s;
  std::ifstream in(out, std::ios::binary);
  uint8_t len[2];
  while (in.read(reinterpret_cast<char*>(len), 2)) {
    Frame rec(static_cast<size_t>(len[0] | len[1] << 8));
    if (!in.read(reinterpret_cast<char*>(rec.data()), static_cast<std::streamsize>(rec.size()))) break;
    Frame f(rec.begin() + 8, rec.end());  // tools/air's 8-byte radiotap header
    // What the phone sends itself: 02:aa:bb:cc:dd:01 as source, to the access
    // point (the access point's relayed copies are extra frames on the air).
    static const uint8_t kPhone[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
    const bool phone = f.size() >= 24 && (f[1] & 3) == 1 && std::memcmp(f.data() + 10, kPhone, 6) == 0;
    s.phone.push_back(phone);
    s.frames.push_back(std::move(f));
  }
  std::remove(out.c_str());
  return s;
}

// ---- Radio: the capture is the benchmark's own thread (direct_radio) ----

std::atomic<bool> g_finished{false};

ApInfo ap(uint8_t channel, uint8_t last) {
  ApInfo a{};
  a.channel = channel;
  const uint8_t b[6] = {0x02, 0x00, 0x00, 0x00, 0x0a, last};
  std::memcpy(a.bssid, b, 6);
  return a;
}

void on_finish(int, const WfNwCfgResult* r) {
  if (std::strcmp(r->ssid, kSsid) == 0 && std::strcmp(r->passwd, kPasswd) == 0) g_finished.store(true);
}

void setup_once() {
  static const bool done = [] {
    uni_log_create_manage(LOG_LEVEL_ERR, 1024, [](const char*) {});
    system_timer_init();
    cmmod_init();
    wf_register_hooks(&direct_radio::kHooks);
    return true;
  }();
  (void)done;
}

enum Scenario { kTuned = 0, kNoise = 1, kHopping = 2 };

// Frames (all, and the phone's) until the finish; seconds at the phone's rate.
struct Run {
  size_t frames = 0;
  size_t phone_frames = 0;
  double seconds = 0;
  bool finished = false;
};

Run run_once(const Stream& s, Scenario scenario) {
  Run r;
  g_finished.store(false);
  direct_radio::aps.clear();
  if (scenario == kHopping) {
    direct_radio::aps = {ap(1, 0x21), ap(6, 0x22), ap(kPhoneChannel, 0x01)};
    wf_nw_wifi_switch_signal_channel_time_set(400);
  } else {
    direct_radio::aps = {ap(kPhoneChannel, 0x01)};
    wf_nw_wifi_switch_signal_channel_time_set(600000);
  }
  if (wf_nw_cfg_start(on_finish) != 0) return r;
  const SnifferCallback cb = direct_radio::capture.load();
  const auto start = std::chrono::steady_clock::now();
  // The phone repeats its cycles until the unit has the credentials; every
  // station numbers its frames on, a retransmission keeps its number.
  const size_t limit = s.frames.size() * 20;
  std::vector<Frame> frames = s.frames;
  uint16_t seq[256][2] = {};
  for (size_t n = 0; n < limit && !g_finished.load(); ++n) {
    const size_t i = n % s.frames.size();
    Frame& f = frames[i];
    if (f.size() >= 24 && (f[0] & 0x08) != 0 && f[0] != 0xFF) {
      uint16_t& next = seq[f[(f[1] & 3) == 2 ? 21 : 15]][(f[1] & 3) == 2 ? 1 : 0];
      if ((f[1] & 0x08) == 0) next = static_cast<uint16_t>((next + 1) & 0x0FFF);
      f[22] = static_cast<uint8_t>(next << 4);
      f[23] = static_cast<uint8_t>(next >> 4);
    }
    if (scenario == kHopping) {
      // Phone frames only, sent at 200 frames/s in real time, heard on channel 11 only.
      if (!s.phone[i]) continue;
      std::this_thread::sleep_until(start +
                                    std::chrono::microseconds(static_cast<int64_t>(r.phone_frames * 1e6 / kRate)));
    }
    ++r.frames;
    if (s.phone[i]) ++r.phone_frames;
    if (direct_radio::channel.load() == kPhoneChannel) cb(f.data(), static_cast<uint16_t>(f.size()));
  }
  r.finished = g_finished.load();
  r.seconds = scenario == kHopping ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                                   : static_cast<double>(r.phone_frames) / kRate;
  wf_nw_cfg_stop();
  return r;
}

void BM_Provision(benchmark::State& state) {
  setup_once();
  const int method = static_cast<int>(state.range(0));
  const auto scenario = static_cast<Scenario>(state.range(1));
  const Stream s = air_stream(method, scenario == kNoise ? "--noise 1 --retries 0.1 --both-directions" : "");
  if (s.frames.empty()) {
    state.SkipWithError("tools/air made no frames");
    return;
  }
  Run last;
  double phone = 0, seconds = 0;
  int runs = 0;
  for (auto _ : state) {
    last = run_once(s, scenario);
    if (!last.finished) {
      state.SkipWithError("no credentials handed over");
      return;
    }
    phone += static_cast<double>(last.phone_frames);
    seconds += last.seconds;
    ++runs;
  }
  const double min = static_cast<double>(minimum(method));
  state.counters["phone_frames"] = phone / runs;
  state.counters["min_frames"] = min;
  state.counters["ratio"] = phone / runs / min;
  state.counters["target_ratio"] = 1.3;
  state.counters["seconds"] = seconds / runs;
  state.counters["min_seconds"] = min / kRate;
  state.SetLabel(std::string(kMethods[method]) + (scenario == kTuned   ? " tuned"
                                                  : scenario == kNoise ? " noise"
                                                                       : " hopping"));
}

BENCHMARK(BM_Provision)->ArgsProduct({{0, 1, 2}, {kTuned, kNoise}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Provision)->ArgsProduct({{0, 1, 2}, {kHopping}})->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
