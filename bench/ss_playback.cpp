// SD playback without pacing (acceleration 50 ms, frames 40 ms apart): frames
// handed to the slot's callbacks per second, beside a plain fread loop over the
// same slices (reference; playback should reach at least 0.8x of it). Both read
// a 30 s event of three slices on tmpfs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "zubo_adapter/uni_log.h"
#include "zubo_ipc_sdk/stream_storage/ss_internal.h"
#include "zubo_ipc_sdk/stream_storage/ss_playback.h"

namespace {

constexpr uint32_t kStart = 1700000000;
constexpr uint32_t kSeconds = 30;
constexpr uint32_t kSliceSeconds = 10;
constexpr uint32_t kFps = 25;
constexpr int kSlot = 0;

using Clock = std::chrono::steady_clock;

struct Card {
  std::string dir;
  std::string eventDir;
  std::vector<std::string> slices;
  size_t records = 0;
  size_t bytes = 0;
};

// One event of I frames every second, P frames between and an audio frame beside
// each video frame.
const Card& card() {
  static Card c = [] {
    Card k;
    const std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    k.dir = base + "/bench-ss-pb-" + std::to_string(getpid());
    char name[SS_EVENT_NAME_BUF];
    ss_event_name(name, kStart, kSeconds);
    k.eventDir = k.dir + "/DCIM/2023/11/14/" + name;
    std::filesystem::create_directories(k.eventDir);
    std::vector<char> data(24 * 1024, 0x5A);
    for (uint32_t s = 0; s < kSeconds; s += kSliceSeconds) {
      char path[SS_PATH_MAX];
      ss_slice_path(path, sizeof path, k.eventDir.c_str(), s);
      std::ofstream out(path, std::ios::binary);
      for (uint32_t f = s * kFps; f < (s + kSliceSeconds) * kFps; ++f) {
        const uint64_t ts = uint64_t(kStart) * 1000 + f * 1000 / kFps;
        const media_frame_header_t frames[] = {{f % kFps == 0 ? 1u : 0u, f % kFps == 0 ? 24000u : 4000u, ts, ts * 1000},
                                               {3u, 640u, ts, ts * 1000}};
        for (const media_frame_header_t& h : frames) {
          uint8_t raw[SS_RECORD_HEADER_SIZE];
          ss_record_encode(h, raw);
          out.write(reinterpret_cast<const char*>(raw), sizeof raw);
          out.write(data.data(), h.size);
          ++k.records;
          k.bytes += h.size;
        }
      }
      k.slices.push_back(path);
    }
    return k;
  }();
  static const struct Remove {
    ~Remove() { std::filesystem::remove_all(c.dir); }
  } remove;
  return c;
}

struct Counter {
  std::mutex mutex;
  std::condition_variable done;
  size_t records = 0;
  size_t bytes = 0;
  Clock::time_point first, last;
} g_count;

void count(const MediaFrame* f) {
  std::lock_guard lock(g_count.mutex);
  if (g_count.records++ == 0) g_count.first = Clock::now();
  g_count.bytes += f->size;
  if (g_count.records == card().records) {
    g_count.last = Clock::now();
    g_count.done.notify_all();
  }
}

void on_video(int, MediaFrame* f, uint64_t) { count(f); }
void on_audio(int, MediaFrame* f) { count(f); }
void on_event(int, int, int) {}

void BM_PlaybackUnpaced(benchmark::State& state) {
  const Card& c = card();
  uni_log_set_level(LOG_LEVEL_ERR);
  const std::string root = c.dir + "/DCIM";
  memcpy(g_ss_mgr.rootPath, root.c_str(), root.size() + 1);
  g_ss_mgr.maxEventsPerDay = 100;
  g_ss_mgr.sliceDuration = kSliceSeconds;
  g_ss_mgr.maxEventDuration = 600;
  ss_query_result_t* day = nullptr;
  if (zubo_ipc_pb_query_by_day(kSlot, 2023, 11, 14, &day) != 0 || day == nullptr || day->count != 1) {
    state.SkipWithError("event not listed");
    return;
  }
  const ss_event_t ev = day->event[0];
  zubo_ipc_pb_query_free_ts_arr(day);
  zubo_ipc_ss_pb_accelerate_send_frame(50);
  zubo_ipc_ss_pb_start(kSlot, on_event, on_video, on_audio);
  for (auto _ : state) {
    {
      std::lock_guard lock(g_count.mutex);
      g_count.records = 0;
      g_count.bytes = 0;
    }
    if (zubo_ipc_ss_pb_seek(kSlot, &ev, ev.start) != 0) {
      state.SkipWithError("seek failed");
      break;
    }
    std::unique_lock lock(g_count.mutex);
    if (!g_count.done.wait_for(lock, std::chrono::seconds(30), [&] { return g_count.records == c.records; })) {
      state.SkipWithError("playback stalled");
      break;
    }
    // From the first frame to the last: the task's idle wake-up after a seek is not counted.
    state.SetIterationTime(std::chrono::duration<double>(g_count.last - g_count.first).count());
  }
  zubo_ipc_ss_pb_stop(kSlot);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(c.records));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bytes));
}
// A fixed count: after an event's end the slot may idle up to a second before the
// next seek is taken up (not timed).
BENCHMARK(BM_PlaybackUnpaced)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Reference: header and data of every record with fread, nothing else.
void BM_FreadLoopReference(benchmark::State& state) {
  const Card& c = card();
  std::vector<uint8_t> buf(307200);
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    size_t records = 0;
    for (const std::string& path : c.slices) {
      FILE* f = fopen(path.c_str(), "rb");
      media_frame_header_t h{};
      while (f != nullptr && ss_record_read_header(f, &h) && fread(buf.data(), 1, h.size, f) == h.size) {
        benchmark::DoNotOptimize(buf.data());
        ++records;
      }
      if (f != nullptr) fclose(f);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (records != c.records) {
      state.SkipWithError("short read");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(c.records));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bytes));
  state.SetLabel("reference: playback >= 0.8x its items/s");
}
BENCHMARK(BM_FreadLoopReference)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
