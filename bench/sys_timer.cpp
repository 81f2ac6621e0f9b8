// Lateness of system timers behind their due time (target p99 <= 12 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "zubo_adapter/uni_thread.h"
#include "zubo_base/sys_timer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTimers = 20;
// 20 timers over 10 rounds give 200 lateness samples for each iteration.
constexpr int kRounds = 10;

struct Probe {
  Clock::time_point due;
  std::atomic<bool> fired{false};
  double late_ms = 0;  // negative within the clock's millisecond truncation
};

// late_ms is written before the release store of fired, so the waiter's acquire load sees it.
void fired(SysTimerId, void* arg) {
  auto* p = static_cast<Probe*>(arg);
  p->late_ms = std::chrono::duration<double, std::milli>(Clock::now() - p->due).count();
  p->fired.store(true, std::memory_order_release);
}

void BM_TimerLateness(benchmark::State& state) {
  system_timer_init();
  std::vector<Probe> probes(kTimers);
  std::vector<SysTimerId> ids(kTimers);
  for (int i = 0; i < kTimers; ++i) sys_add_timer(fired, &probes[i], &ids[i]);
  std::vector<double> late;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      for (int i = 0; i < kTimers; ++i) {
        // Delays from 20 ms up to 20 + 19 × 3 = 77 ms, all started together in each round.
        const uint32_t ms = 20 + static_cast<uint32_t>(i) * 3;
        probes[i].fired = false;
        probes[i].due = Clock::now() + std::chrono::milliseconds(ms);
        sys_start_timer(ids[i], ms, TIMER_ONCE);
      }
      for (Probe& p : probes) {
        while (!p.fired.load(std::memory_order_acquire)) uni_system_sleep(1);
        late.push_back(p.late_ms);
      }
    }
  }
  std::sort(late.begin(), late.end());
  state.counters["p50_ms"] = late[late.size() / 2];
  // With 200 samples the p99 index is 200 × 99 / 100 = 198, the third-largest lateness.
  state.counters["p99_ms"] = late[late.size() * 99 / 100];
  state.counters["target_p99_ms"] = 12;
}

BENCHMARK(BM_TimerLateness)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
