// cmmod post-to-handler latency (target p99 < 200 us) and throughput (target
// at least 200k messages/s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "zubo_base/cmmod.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each handler call adds one here; both benchmarks read it before posting and spin until it passes
// that value, so the count is the only signal that a message was handled.
std::atomic<uint64_t> g_handled{0};
std::atomic<int64_t> g_handled_at_ns{0};

// The stamp is stored before the count is raised, both with release, so a waiter whose acquire
// load sees the new count also sees this call's stamp and not an older one.
void on_msg(MsgData*) {
  g_handled_at_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  g_handled.fetch_add(1, std::memory_order_release);
}

// The static lambda runs once for the whole process, so both benchmarks share one initialised
// cmmod and one message id bound to on_msg.
uint16_t bench_id() {
  static uint16_t id = [] {
    cmmod_init();
    uint16_t got = 0;
    cmmod_get_free_msgid(&got);
    cmmod_reg_msgcb(got, on_msg);
    return got;
  }();
  return id;
}

void BM_CmmodLatency(benchmark::State& state) {
  const uint16_t id = bench_id();
  std::vector<double> us;
  for (auto _ : state) {
    const uint64_t before = g_handled.load();
    const int64_t posted = Clock::now().time_since_epoch().count();
    cmmod_post_msg(id, nullptr, 0);
    // Busy-waits rather than blocking, so the measured span is the handler's own stamp minus the
    // post stamp, with no wake-up of this thread added.
    while (g_handled.load(std::memory_order_acquire) == before) {
    }
    us.push_back(static_cast<double>(g_handled_at_ns.load() - posted) / 1000.0);
  }
  // Sorted samples give the percentiles by index: with the 5000 iterations set below, p50 is
  // element 2500 and p99 is element 4950.
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["target_p99_us"] = 200;
}

void BM_CmmodThroughput(benchmark::State& state) {
  const uint16_t id = bench_id();
  constexpr int kBatch = 10000;
  for (auto _ : state) {
    // The iteration ends only when all 10000 posts of the batch have been handled, so the rate
    // counts delivered messages, not queued ones.
    const uint64_t target = g_handled.load() + kBatch;
    for (int i = 0; i < kBatch; ++i) cmmod_post_msg(id, nullptr, 0);
    while (g_handled.load(std::memory_order_acquire) < target) {
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["target_msgs_per_s"] = 200000;
  state.SetLabel("items_per_second >= target_msgs_per_s");
}

BENCHMARK(BM_CmmodLatency)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_CmmodThroughput)->UseRealTime();

}  // namespace
