// KCP channel over an emulated link (tools/linkemu: 40 ms round trip, 20 Mbit/s) at
// 0, 1 and 5 % loss, with the video channel's settings (windows 512, no-delay 0,
// interval 10, resend 20, no congestion window, MTU 1400): goodput of a 20 MB
// transfer and latency of 1 KB messages every 20 ms, beside plain TCP over the same
// link (with the host's congestion control and with Reno) and kcptun (manual mode,
// same settings, no encryption, FEC or compression).
// Targets: >= 0.8x TCP goodput at 0 %; >= 2x TCP goodput and p99 no worse than
// TCP's at 5 %; >= 0.8x kcptun's goodput at each loss rate.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/p2p_kcp_link/link_rig.h"
#include "tests/support/tree_paths.h"

namespace {

using zubo_test::LinkRig;

const std::string kKcpcat = std::string(ZUBO_BINARY_DIR) + "/bin/kcpcat";
const std::vector<std::string> kTunnel = {"--mode", "manual", "--nodelay", "0", "--interval", "10", "--resend", "20",
                                          "--nc", "1", "--sndwnd", "512", "--rcvwnd", "512", "--mtu", "1400",
                                          "--crypt", "none", "--ds", "0", "--ps", "0", "--nocomp", "--quiet"};
constexpr const char* kBytes = "20000000";
constexpr const char* kMsgs = "250";

struct Figures {
  double mbps = 0, p50 = 0, p99 = 0;
  bool ok = false;
};

// The receiving side's line: goodput and latency of what arrived.
Figures parse(const std::string& out) {
  Figures f;
  const size_t at = out.find("received:");
  if (at == std::string::npos) return f;
  long long bytes = 0;
  unsigned msgs = 0;
  sscanf(out.c_str() + at, "received: %lld bytes in %u messages, goodput %lf Mbit/s, latency ms p50 %lf p99 %lf",
         &bytes, &msgs, &f.mbps, &f.p50, &f.p99);
  f.ok = out.find("result: ok") != std::string::npos;
  return f;
}

// Whether a TCP socket listens on port in the namespace of pid.
bool listening(pid_t pid, int port) {
  const std::string tcp = zubo_test::file_text("/proc/" + std::to_string(pid) + "/net/tcp");
  size_t start = tcp.find('\n');
  while (start != std::string::npos && start + 1 < tcp.size()) {
    unsigned local_port = 0, state = 0;
    if (sscanf(tcp.c_str() + start + 1, " %*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x", &local_port, &state) == 2 &&
        static_cast<int>(local_port) == port && state == 0x0A)
      return true;
    start = tcp.find('\n', start + 1);
  }
  return false;
}

// TCP runs twice: with the host's congestion control (BBR on some hosts, which does
// not back off on random loss) and with Reno, loss-based like Debian's default CUBIC
// (which a namespace may not choose unless the host allows it).
enum class Path { kKcp, kTcp, kKcptun, kTcpReno };
const char* const kNames[] = {"kcp", "tcp", "kcptun", "tcp_reno"};
constexpr const char* kCongestion = "/proc/sys/net/ipv4/tcp_congestion_control";

// One run of kcpcat from A to B over the path; the receiver's figures. Outputs are
// kept as dir/<tag>_<program>.
Figures run(LinkRig& rig, Path path, const std::vector<std::string>& load, const std::string& tag, int port) {
  const std::string p = std::to_string(port);
  std::vector<pid_t> helpers;
  int listen_port = port;
  std::vector<std::string> listen = {kKcpcat, "--listen", "10.77.0.2:" + p};
  std::vector<std::string> connect = {kKcpcat, "--connect", "10.77.0.2:" + p};
  if (path != Path::kKcp) {
    listen.push_back("--tcp");
    connect.push_back("--tcp");
  }
  // Side A (this process's namespace) sends; its congestion control is the one that counts.
  const std::string host_cc = zubo_test::file_text(kCongestion);
  if (path == Path::kTcpReno) {
    std::ofstream(kCongestion) << "reno\n";
    if (zubo_test::file_text(kCongestion) != "reno\n") return {};
  }
  if (path == Path::kKcptun) {
    const std::string target = std::to_string(port + 1), local = std::to_string(port + 2);
    listen = {kKcpcat, "--tcp", "--listen", "127.0.0.1:" + target};
    listen_port = port + 1;
    connect = {kKcpcat, "--tcp", "--connect", "127.0.0.1:" + local};
    std::vector<std::string> server = {"/usr/bin/kcptun-server", "-l", "10.77.0.2:" + p, "-t", "127.0.0.1:" + target};
    std::vector<std::string> client = {"/usr/bin/kcptun-client", "-l", "127.0.0.1:" + local, "-r", "10.77.0.2:" + p};
    server.insert(server.end(), kTunnel.begin(), kTunnel.end());
    client.insert(client.end(), kTunnel.begin(), kTunnel.end());
    helpers.push_back(rig.spawn('B', server, tag + "_kcptun_server"));
    const pid_t c = rig.spawn('A', client, tag + "_kcptun_client");
    helpers.push_back(c);
    zubo_test::wait_for([&] { return listening(c, port + 2); }, 10000);
  }
  const pid_t b = rig.spawn('B', listen, tag + "_b");
  if (path != Path::kKcp) zubo_test::wait_for([&] { return listening(b, listen_port); }, 10000);
  connect.insert(connect.end(), load.begin(), load.end());
  const pid_t a = rig.spawn('A', connect, tag + "_a");
  LinkRig::finish(a);
  LinkRig::finish(b);
  for (pid_t h : helpers) LinkRig::finish(h, SIGTERM);
  if (path == Path::kTcpReno) std::ofstream(kCongestion) << host_cc;
  return parse(zubo_test::file_text(tag + "_b"));
}

void BM_KcpOverLink(benchmark::State& state) {
  static LinkRig rig;
  if (!rig.open()) {
    state.SkipWithError("needs root for network namespaces and TUN devices");
    return;
  }
  const std::string loss = std::to_string(state.range(0));
  const std::string dir = "/tmp/bench_kcp_link_" + std::to_string(getpid());
  if (system(("mkdir -p " + dir).c_str()) != 0) {
    state.SkipWithError("no scratch folder");
    return;
  }
  if (!rig.start_link({"--delay", "20", "--loss", loss, "--rate", "20", "--seed", "11"},
                      dir + "/linkemu_loss" + loss)) {
    state.SkipWithError("linkemu did not start");
    return;
  }
  const std::vector<std::string> bulk = {"--bytes", kBytes, "--timeout", "300"};
  const std::vector<std::string> msgs = {"--msgs", kMsgs, "--size", "1024", "--every", "20", "--timeout", "300"};
  Figures g[4], l[4];
  int port = 7100;
  for (auto _ : state) {
    for (Path path : {Path::kKcp, Path::kTcp, Path::kKcptun, Path::kTcpReno}) {
      const int i = static_cast<int>(path);
      const std::string tag = dir + "/" + kNames[i] + "_loss" + loss;
      g[i] = run(rig, path, bulk, tag + "_bulk", port);
      l[i] = run(rig, path, msgs, tag + "_msgs", port + 10);
      port += 20;
    }
  }
  const std::string applied = rig.stop_link();
  for (int i = 0; i < 4; ++i) {
    if (!g[i].ok || !l[i].ok) {
      state.SkipWithError((std::string(kNames[i]) + " transfer failed; see " + dir).c_str());
      return;
    }
  }
  state.counters["kcp_Mbit_s"] = g[0].mbps;
  state.counters["tcp_Mbit_s"] = g[1].mbps;
  state.counters["kcptun_Mbit_s"] = g[2].mbps;
  state.counters["reno_Mbit_s"] = g[3].mbps;
  state.counters["x_tcp"] = g[1].mbps > 0 ? g[0].mbps / g[1].mbps : 0;
  state.counters["x_reno"] = g[3].mbps > 0 ? g[0].mbps / g[3].mbps : 0;
  state.counters["x_kcptun"] = g[2].mbps > 0 ? g[0].mbps / g[2].mbps : 0;
  state.counters["kcp_p50_ms"] = l[0].p50;
  state.counters["kcp_p99_ms"] = l[0].p99;
  state.counters["tcp_p50_ms"] = l[1].p50;
  state.counters["tcp_p99_ms"] = l[1].p99;
  state.counters["reno_p50_ms"] = l[3].p50;
  state.counters["reno_p99_ms"] = l[3].p99;
  state.counters["kcptun_p50_ms"] = l[2].p50;
  state.counters["kcptun_p99_ms"] = l[2].p99;
  const char* target = state.range(0) == 0   ? "target x_tcp, x_reno >= 0.8; x_kcptun >= 0.8"
                       : state.range(0) == 5 ? "target x_tcp, x_reno >= 2; kcp_p99 <= TCP p99; x_kcptun >= 0.8"
                                             : "target x_kcptun >= 0.8";
  state.SetLabel(target);
  fprintf(stderr, "loss %s %%: %s", loss.c_str(), applied.c_str());
}

BENCHMARK(BM_KcpOverLink)->Arg(0)->Arg(1)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
