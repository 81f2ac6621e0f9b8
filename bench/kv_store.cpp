// Key/value store put against one synced write of the 28700-byte header region
// (29 KB) to a file; target: within 1.3x.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/board_root.h"
#include "zubo_base/kv_format.h"
#include "zubo_base/simplekv.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Each round times one put and, right after it, the reference: one pwrite of
// 29 KB at offset 0 followed by fsync, so both see the same disk load.
void BM_KvPut(benchmark::State& state) {
  const std::string root = std::filesystem::temp_directory_path() / ("bench-kv-" + std::to_string(getpid()));
  plat_set_board_root(root);
  std::filesystem::create_directories(root + "/store");
  const uint8_t key[16] = {};
  simplekv_init("/store/", key, 16);
  const int fd = open((root + "/reference").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  const std::vector<uint8_t> block(KV_DATA_HD_SIZE, 0xA5);
  std::string value(100, 'v');
  double put_us = 0, ref_us = 0;
  int i = 0;
  for (auto _ : state) {
    value[0] = static_cast<char>('a' + i++ % 26);
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(
        simplekv_write("gw_bi", reinterpret_cast<const uint8_t*>(value.data()), static_cast<uint32_t>(value.size())));
    put_us += micros_since(t0);
    t0 = Clock::now();
    benchmark::DoNotOptimize(pwrite(fd, block.data(), block.size(), 0));
    fsync(fd);
    ref_us += micros_since(t0);
  }
  close(fd);
  simplekv_deinit();
  std::filesystem::remove_all(root);
  const auto n = static_cast<double>(state.iterations());
  state.counters["put_us"] = put_us / n;
  state.counters["synced_29KB_write_us"] = ref_us / n;
  state.counters["ratio"] = put_us / ref_us;
  state.SetLabel("target ratio <= 1.3");
}

BENCHMARK(BM_KvPut)->Iterations(100);

}  // namespace
