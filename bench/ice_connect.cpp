// Time from starting both ICE agents to a connected pair on both sides, median of
// 20 runs: our agent (tools/icecli, controlling) with aioice against aioice with
// aioice, in the same namespaces and run. Host pairs on one link (target: ours_ms
// <= 1.2 x aioice_ms) and relayed pairs between two symmetric NATs (reported).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/p2p_ice_interop/ice_lab.h"

namespace {

using namespace ice_lab;

constexpr int kRuns = 20;
constexpr int kConnectMs = 30000;

struct Setup {
  std::string dev_ns;
  std::string peer_ns;
  std::string our_servers;                 // icecli --servers
  std::vector<std::string> aioice_servers; // aioice_peer.py server options
};

// One connect; its time in ms, or a negative value when it did not connect.
double connect_once(const Setup& s, bool ours) {
  IceLink link;
  const auto start = Clock::now();
  std::vector<std::string> peer_args = {"--role", "controlled"};
  peer_args.insert(peer_args.end(), s.aioice_servers.begin(), s.aioice_servers.end());
  link.start_peer(s.peer_ns, peer_args);
  if (ours) {
    link.start_ours(s.dev_ns, {"--role", "controlling", "--servers", s.our_servers});
  } else {
    std::vector<std::string> args = {"--role", "controlling"};
    args.insert(args.end(), s.aioice_servers.begin(), s.aioice_servers.end());
    link.start_peer(s.dev_ns, args, kOurs);
  }
  const Event* a = link.wait_event(kOurs, "state ", kConnectMs);
  const Event* b = link.wait_event(kPeer, "state ", kConnectMs);
  if (a == nullptr || b == nullptr || a->line != "state 1" || b->line != "state 1") return -1;
  return ms_between(start, std::max(a->at, b->at));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void run(benchmark::State& state, Lab& lab, const Setup& s, const char* label) {
  if (!lab.ready()) {
    state.SkipWithError("namespaces or coturn not ready");
    return;
  }
  std::vector<double> ours;
  std::vector<double> reference;
  int failed = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      for (const bool mine : {true, false}) {
        const double ms = connect_once(s, mine);
        if (ms < 0) {
          ++failed;
        } else {
          (mine ? ours : reference).push_back(ms);
        }
      }
    }
  }
  state.counters["ours_ms"] = median(ours);
  state.counters["aioice_ms"] = median(reference);
  state.counters["ratio"] = median(reference) > 0 ? median(ours) / median(reference) : 0;
  state.counters["failed"] = failed;
  state.SetLabel(label);
}

void BM_IceConnectHost(benchmark::State& state) {
  auto lab = Lab::flat("zbh");
  const std::string stun = std::string(kFlatPeerIp) + ":3478";
  run(state, *lab, {lab->dev(), lab->peer(), Lab::servers({{"stun", kFlatPeerIp}}), {"--stun", stun}},
      "host pair; target: ours_ms <= 1.2 x aioice_ms");
}

void BM_IceConnectRelayed(benchmark::State& state) {
  auto lab = Lab::nated("zbr", 9, 9);
  const std::string server = std::string(kServer1) + ":3478";
  run(state, *lab,
      {lab->dev(), lab->peer(), Lab::servers({{"turn", kServer1}, {"turn", kServer2}}),
       {"--stun", server, "--turn", server, "--turn-user", "alice", "--turn-pass", "secret"}},
      "relayed pair between symmetric NATs; reported");
}

BENCHMARK(BM_IceConnectHost)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IceConnectRelayed)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
