// Malloc/Free of small blocks against glibc; target: within 2x of glibc.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "zubo_adapter/mem_pool.h"

namespace {

constexpr int kRefRounds = 1 << 20;

// Nanoseconds of one glibc malloc/free pair of size bytes on this thread.
double glibc_pair_ns(size_t size) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRefRounds; ++i) {
    void* p = malloc(size);
    benchmark::DoNotOptimize(p);
    free(p);
  }
  const std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - t0;
  return d.count() / kRefRounds;
}

void BM_MallocFree(benchmark::State& state) {
  static std::once_flag pool_once;
  std::call_once(pool_once, [] { InitDefaultMemPool(); });
  const int size = static_cast<int>(state.range(0));
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    void* p = Malloc(size);
    benchmark::DoNotOptimize(p);
    Free(p);
  }
  const std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - t0;
  const double ns = d.count() / static_cast<double>(state.iterations());
  const double ref = glibc_pair_ns(static_cast<size_t>(size));
  // Figures per thread, averaged over the threads.
  state.counters["pool_ns"] = benchmark::Counter(ns, benchmark::Counter::kAvgThreads);
  state.counters["glibc_ns"] = benchmark::Counter(ref, benchmark::Counter::kAvgThreads);
  state.counters["ratio"] = benchmark::Counter(ns / ref, benchmark::Counter::kAvgThreads);
  state.SetLabel("target ratio <= 2");
}

BENCHMARK(BM_MallocFree)->RangeMultiplier(2)->Range(16, 256);
BENCHMARK(BM_MallocFree)->RangeMultiplier(2)->Range(16, 256)->Threads(4);

}  // namespace
