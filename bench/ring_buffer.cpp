// Ring buffer: append of a 150 KB frame against a plain memcpy of the same bytes
// (target within 1.2x), per-frame overhead on 1 KB frames, and reader call cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

namespace {

constexpr int kRefRounds = 20000;
constexpr uint32_t kPoolBytes = 1310720;  // main video channel at 1024 kbit/s, 10 s

// Nanoseconds of one memcpy of size bytes into a destination moving through a
// buffer as large as the channel's pool, as the appends do.
double memcpy_ns(uint32_t size) {
  std::vector<uint8_t> src(size, 0x5A), pool(kPoolBytes);
  uint32_t offset = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRefRounds; ++i) {
    if (offset + size >= kPoolBytes) offset = 0;
    memcpy(pool.data() + offset, src.data(), size);
    benchmark::DoNotOptimize(pool.data());
    offset += size;
  }
  const std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - t0;
  return d.count() / kRefRounds;
}

// Main video channel, set up once for the whole run.
void init_channel() {
  static const int once = zubo_ipc_ring_buffer_init(E_CHANNEL_VIDEO, 1024, 25, 0, nullptr);
  (void)once;
}

double per_iteration_ns(benchmark::State& state, std::chrono::steady_clock::time_point t0) {
  const std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - t0;
  return d.count() / static_cast<double>(state.iterations());
}

void BM_Append(benchmark::State& state) {
  init_channel();
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> frame(size, 0xA5);
  uint64_t pts = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    zubo_ipc_ring_buffer_append_data(E_CHANNEL_VIDEO, frame.data(), size, E_VIDEO_PB_FRAME, pts += 40000);
  }
  const double ns = per_iteration_ns(state, t0);
  const double ref = memcpy_ns(size);
  state.counters["append_ns"] = ns;
  state.counters["memcpy_ns"] = ref;
  state.counters["ratio"] = ns / ref;
  state.counters["overhead_ns"] = ns - ref;
  state.SetLabel(size >= 100000 ? "target ratio <= 1.2" : "per-frame overhead beside a memcpy of the frame");
}

BENCHMARK(BM_Append)->Arg(150 * 1024)->Arg(1024);

// One read call: arg 0 returns the node just appended, arg 1 finds nothing new,
// arg 2 is the check after use.
void BM_ReaderCall(benchmark::State& state) {
  init_channel();
  std::vector<uint8_t> frame(1024, 0x3C);
  zubo_ipc_ring_buffer_append_data(E_CHANNEL_VIDEO, frame.data(), 1024, E_VIDEO_I_FRAME, 0);
  const int user = E_USER_P2P_USER;
  zubo_ipc_ring_buffer_clean_user_state(E_CHANNEL_VIDEO, user);
  benchmark::DoNotOptimize(zubo_ipc_ring_buffer_get_video_frame(E_CHANNEL_VIDEO, user, 0));
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: benchmark::DoNotOptimize(zubo_ipc_ring_buffer_get_video_frame(E_CHANNEL_VIDEO, user, 1)); break;
      case 1: benchmark::DoNotOptimize(zubo_ipc_ring_buffer_get_video_frame(E_CHANNEL_VIDEO, user, 0)); break;
      default: benchmark::DoNotOptimize(zubo_ipc_ring_buffer_frame_intact(E_CHANNEL_VIDEO, user)); break;
    }
  }
  const double ns = per_iteration_ns(state, t0);
  const double ref = memcpy_ns(1024);
  state.counters["call_ns"] = ns;
  state.counters["memcpy_1k_ns"] = ref;
  state.SetLabel("reference: copying the 1 KB frame the reader is handed by pointer");
}

BENCHMARK(BM_ReaderCall)->DenseRange(0, 2);

}  // namespace
