// Channel-1 goodput of a call beside iperf3 on the same path: two tools/p2pcall
// processes (the phone sending, the device receiving) in namespaces a and b,
// signalling over mosquitto and ICE with coturn, all on the device's side.
//   tbf:   a 20 Mbit/s token bucket on both ends; reference iperf3 -u at 20 Mbit/s,
//          target at least 0.8x the UDP goodput.
//   lossy: tools/linkemu with 20 ms each way (40 ms round trip) and 1% loss;
//          reference iperf3 over TCP with CUBIC (Debian's default; a host set to
//          BBR would otherwise not feel the loss), target at least 1x.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/command.h"
#include "tests/support/coturn.h"
#include "tests/support/json_path.h"
#include "tests/support/netns.h"
#include "tests/support/tree_paths.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kP2pcall = std::string(ZUBO_BINARY_DIR) + "/bin/p2pcall";
const std::string kLinkemu = std::string(ZUBO_SOURCE_DIR) + "/tools/linkemu/linkemu.py";
constexpr char kDevIp[] = "10.77.0.1";
constexpr char kLocalKey[] = "0123456789abcdef";
constexpr int kBrokerPort = 1883;
constexpr int kIperfPort = 5201;

std::string line_starting(zubo_test::ChildProcess& p, const std::string& prefix, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    std::string l;
    if (p.next_line(&l, static_cast<int>(std::max<int64_t>(left.count(), 1))) == zubo_test::ChildProcess::Line::kEnd) {
      return "";
    }
    if (l.rfind(prefix, 0) == 0) return l;
  }
  return "";
}

// Namespaces a (device, servers) and b (phone) joined by the path under test.
class Path {
 public:
  explicit Path(bool lossy) : lab_("zgood") {
    a_ = lab_.add("a");
    b_ = lab_.add("b");
    char tmpl[] = "/tmp/bench_goodput_XXXXXX";
    dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    if (lossy) {
      linkemu_ = std::make_unique<zubo_test::ChildProcess>(
          std::vector<std::string>{"/usr/bin/python3", kLinkemu, "--ns", a_, "--ns", b_, "--delay", "20", "--loss", "1",
                                   "--seed", "3"},
          dir_ + "/linkemu.err");
      ok_ = linkemu_->read_line(20000).rfind("ready", 0) == 0;
    } else {
      ok_ = lab_.link(a_, "lemu0", b_, "lemu0") && lab_.addr(a_, "lemu0", "10.77.0.1/24") &&
            lab_.addr(b_, "lemu0", "10.77.0.2/24");
      for (const std::string& ns : {a_, b_}) {
        ok_ = ok_ && lab_.run(ns, "tc qdisc add dev lemu0 root tbf rate 20mbit burst 32kbit latency 400ms");
      }
    }
    ok_ = ok_ && zubo_test::NetnsLab::enter(a_);
    if (!ok_) return;
    zubo_test::CoturnOptions o;
    o.listen_ips = {kDevIp};
    o.relay_ip = kDevIp;
    stun_ = std::make_unique<zubo_test::Coturn>(o);
    std::ofstream(dir_ + "/mosquitto.conf") << "listener " << kBrokerPort << " " << kDevIp
                                            << "\nallow_anonymous true\npersistence false\nlog_dest none\nuser root\n";
    broker_ = std::make_unique<zubo_test::ChildProcess>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"}, dir_ + "/mosquitto.err");
    ok_ = stun_->wait_ready();
  }
  bool ok() const { return ok_; }

  // Seconds from the phone's connect to the device's last byte of `bytes` on
  // channel 1; negative on failure.
  double call_seconds(long long bytes) {
    const std::string token_file = dir_ + "/token.json";
    std::ofstream(token_file) << R"({"session":{"uid":"u","devId":"dev1","sessionId":"goodput-)" << ++calls_
                              << R"(","iceUfrag":"Ph0n","icePassword":"phonePassword0123456789x","aesKey":)"
                              << R"("00112233445566778899aabbccddeeff"},"ices":[{"urls":"stun:)" << kDevIp << ":"
                              << stun_->port() << R"("}]})";
    const std::string broker = std::string(kDevIp) + ":" + std::to_string(kBrokerPort);
    const std::string n = "1:" + std::to_string(bytes);
    zubo_test::ChildProcess device({kP2pcall, "--id", "dev1", "--broker", broker, "--key", kLocalKey, "--listen",
                                    "--expect", n},
                                   dir_ + "/dev.err");
    if (line_starting(device, "ready", 20000).empty()) return -1;
    zubo_test::ChildProcess phone({"ip", "netns", "exec", b_, kP2pcall, "--id", "phone1", "--broker", broker, "--key",
                                   kLocalKey, "--connect", "dev1", "--token", token_file, "--send", n, "--hold", "100"},
                                  dir_ + "/phone.err");
    const std::string connected = line_starting(phone, "connect ", 60000);
    const auto t0 = Clock::now();
    if (connected.empty() || std::stoi(connected.substr(8)) <= 0) return -1;
    const std::string got = line_starting(device, "recv 1 ", 600000);
    const auto t1 = Clock::now();
    if (got.rfind("recv 1 " + std::to_string(bytes) + " ", 0) != 0) return -1;
    line_starting(phone, "done", 20000);
    return std::chrono::duration<double>(t1 - t0).count();
  }

  // iperf3 from b to a: the bits per second that arrived (-1 on failure).
  double iperf_bps(bool udp) {
    zubo_test::ChildProcess server({"iperf3", "-s", "-1", "-B", kDevIp, "-p", std::to_string(kIperfPort)},
                                   dir_ + "/iperf-server.err");
    std::string out;
    for (int attempt = 0; attempt < 50 && out.find("\"end\"") == std::string::npos; ++attempt) {
      // The server may not listen yet: the client fails at once and is tried again.
      out = zubo_test::command_output("ip netns exec " + b_ + " iperf3 -J -t 8 -c " + kDevIp + " -p " +
                                      std::to_string(kIperfPort) + (udp ? " -u -b 20M -l 1300" : " -C cubic") +
                                      " 2>/dev/null");
      if (out.find("\"end\"") == std::string::npos) usleep(100000);
    }
    cJSON* root = cJSON_Parse(out.c_str());
    double bps = -1;
    if (udp) {
      const double sent = zubo_test::number_at(root, {"end", "sum", "bits_per_second"});
      const double lost = zubo_test::number_at(root, {"end", "sum", "lost_percent"});
      if (sent > 0 && lost >= 0) bps = sent * (1 - lost / 100);
    } else {
      bps = zubo_test::number_at(root, {"end", "sum_received", "bits_per_second"});
    }
    cJSON_Delete(root);
    return bps;
  }

 private:
  zubo_test::NetnsLab lab_;
  std::string a_, b_, dir_;
  std::unique_ptr<zubo_test::ChildProcess> linkemu_;
  std::unique_ptr<zubo_test::Coturn> stun_;
  std::unique_ptr<zubo_test::ChildProcess> broker_;
  int calls_ = 0;
  bool ok_ = false;
};

void BM_ChannelGoodput(benchmark::State& state, bool lossy) {
  Path path(lossy);
  if (!path.ok()) {
    state.SkipWithError("namespaces, link or servers not available");
    return;
  }
  const long long bytes = lossy ? 8ll << 20 : 20ll << 20;
  double seconds = -1;
  for (auto _ : state) seconds = path.call_seconds(bytes);
  const double reference = path.iperf_bps(!lossy);
  if (seconds <= 0 || reference <= 0) {
    state.SkipWithError(seconds <= 0 ? "call failed" : "iperf3 failed");
    return;
  }
  const double goodput = static_cast<double>(bytes) * 8 / seconds;
  state.counters["goodput_mbit"] = goodput / 1e6;
  state.counters[lossy ? "iperf3_tcp_mbit" : "iperf3_udp_mbit"] = reference / 1e6;
  state.counters["ratio"] = goodput / reference;
  state.counters["target_ratio_min"] = lossy ? 1.0 : 0.8;
}

BENCHMARK_CAPTURE(BM_ChannelGoodput, tbf_20mbit, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChannelGoodput, rtt40ms_loss1, true)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
