// Cost of a host-cache hit.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "zubo_adapter/uni_network.h"

namespace {

void BM_HostCacheHit(benchmark::State& state) {
  unw_init_dns_cache();
  uint32_t addr = 0;
  unw_gethostbyname("127.0.0.1", &addr, nullptr);  // fills the entry
  for (auto _ : state) {
    benchmark::DoNotOptimize(unw_gethostbyname("127.0.0.1", &addr, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_HostCacheHit);

}  // namespace
