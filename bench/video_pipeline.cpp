// Video pipeline in real time on the simulated 1080p camera: CPU share of one
// core for the three encoder channels (the whole process: camera, scaling,
// encoding, drain) and the latency from an encoded stream becoming ready to
// its frame being in the ring buffer.
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/board_root.h"
#include "platform/mi_venc.h"
#include "platform/sim.h"
#include "src/Control/I2c.h"
#include "src/Media/video_pipeline.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Per H.264 channel: when its stream became ready (the descriptor's edge: the
// encoder's queue went from empty to not empty) and when a frame reached the ring.
struct Times {
  std::mutex mutex;
  std::vector<int64_t> ready[2];
  std::vector<int64_t> put[2];
};
Times g_times;
std::atomic<bool> g_measure{false};

void record(std::vector<int64_t> (&times)[2], int channel) {
  const int64_t t = now_us();
  std::lock_guard lock(g_times.mutex);
  times[channel].push_back(t);
}

void put_frame(int channel, MediaFrame* f) {
  zubo_ipc_ring_buffer_append_data(channel, f->data, f->size, f->type, f->pts);
  if (g_measure) record(g_times.put, channel);
}

// Watches both H.264 descriptors edge-triggered, beside the drain thread.
void watch_ready(std::atomic<bool>* run) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int chn = 0; chn < 2; ++chn) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u32 = static_cast<uint32_t>(chn);
    epoll_ctl(ep, EPOLL_CTL_ADD, MI_VENC_GetFd(chn), &ev);
  }
  epoll_event events[2];
  while (*run) {
    const int n = epoll_wait(ep, events, 2, 100);
    for (int i = 0; i < n; ++i) {
      if (g_measure) record(g_times.ready, static_cast<int>(events[i].data.u32));
    }
  }
  close(ep);
}

// Ready-to-ring latencies: each put against the newest edge before it not yet
// taken by an earlier put. A put without one (the watcher saw the edge late) is
// counted apart.
std::vector<int64_t> latencies(int* unmatched) {
  std::lock_guard lock(g_times.mutex);
  std::vector<int64_t> out;
  for (int chn = 0; chn < 2; ++chn) {
    const auto& ready = g_times.ready[chn];
    size_t next = 0;  // first edge not yet taken
    for (int64_t put : g_times.put[chn]) {
      const size_t upto = std::upper_bound(ready.begin(), ready.end(), put) - ready.begin();
      if (upto <= next) {
        ++*unmatched;
        continue;
      }
      out.push_back(put - ready[upto - 1]);
      next = upto;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void BM_PipelineRealTime(benchmark::State& state) {
  const std::string root = std::filesystem::temp_directory_path() / ("bench-video-" + std::to_string(getpid()));
  plat_set_board_root(root);
  std::filesystem::create_directories(root + "/dev");
  I2cInit();
  sim_set_decoder({1, 3, 0, 0});
  zubo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr);
  zubo_ipc_ring_buffer_init(1, 512, 25, 0, nullptr);
  VideoHooks hooks{};
  hooks.Online = [] { return true; };
  hooks.VideoActive = [] { return true; };
  hooks.PutFrameToRingBuffer = put_frame;
  VideoSetHooks(hooks);
  SysInit();
  SetVideoDynamicsInfo(0);
  VideoInit();
  std::atomic<bool> watching{true};
  std::thread watcher(watch_ready, &watching);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // encoders settled

  double cpuShare = 0;
  for (auto _ : state) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    g_measure = true;
    std::this_thread::sleep_for(std::chrono::seconds(static_cast<int>(state.range(0))));
    g_measure = false;
    getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& r) {
      return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    cpuShare = (cpu(after) - cpu(before)) / std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  watching = false;
  watcher.join();
  SysDeInit();
  std::filesystem::remove_all(root);

  int unmatched = 0;
  const std::vector<int64_t> lat = latencies(&unmatched);
  auto percentile_ms = [&](size_t pct) {
    return lat.empty() ? -1 : lat[std::min(lat.size() - 1, lat.size() * pct / 100)] / 1000.0;
  };
  state.counters["cpu_share_pct"] = cpuShare * 100;
  state.counters["ready_to_ring_p50_ms"] = percentile_ms(50);
  state.counters["ready_to_ring_p99_ms"] = percentile_ms(99);
  state.counters["frames"] = static_cast<double>(lat.size());
  state.counters["unmatched"] = unmatched;
  state.SetLabel("reference: cpu_share_pct <= 70, ready_to_ring_p99_ms <= 10");
}
BENCHMARK(BM_PipelineRealTime)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
