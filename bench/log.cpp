// Log lines per second to /dev/null; target: at least 300k lines/s.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "zubo_adapter/uni_log.h"
#include "zubo_base/uni_time.h"

namespace {

// Sink for the log output, opened on the first run and kept open for the process, so later runs
// skip this setup and reuse the same log manager.
FILE* g_null = nullptr;

void BM_LogLine(benchmark::State& state) {
  if (g_null == nullptr) {
    g_null = fopen("/dev/null", "w");
    uni_time_init();
    uni_log_create_manage(LOG_LEVEL_DEBUG, 1024, [](const char* line) { fputs(line, g_null); });
  }
  int n = 0;
  for (auto _ : state) {
    // Each iteration formats one debug line with three arguments; the counter makes each line
    // differ.
    PR_DEBUG("mqtt publish topic:%s len:%d seq:%d", "smart/device/out/6c0123456789abcdef", 187, ++n);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["target_lines_per_s"] = 300000;
  state.SetLabel("items_per_second >= target_lines_per_s");
}

BENCHMARK(BM_LogLine);

}  // namespace
