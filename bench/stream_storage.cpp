// The stream storage's writer: frames per second from the ring buffer to the
// card, with the ring buffer fed faster than real time (the writer is the
// bottleneck), beside a plain loop that appends the same records with the same
// buffer size, flushes, syncs and slice files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/h264_second.h"
#include "zubo_base/uni_time.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"
#include "zubo_ipc_sdk/stream_storage/ss_internal.h"

namespace {

constexpr int kFps = 25;
constexpr int kKbps = 1024;
constexpr uint32_t kAudioBytes = 640;  // 40 ms at 8000 Hz, 16 bits
// The feeder keeps the writer's reader up to this many frames behind, so that it
// never finds the ring buffer empty (and idles 10 ms) while it is measured, even
// when the feeder is scheduled out for a while. The ring is sized as for 100 fps
// (1000 frames; pools of 2.6 MB video and 330 KB audio, about 500 frames each).
constexpr uint32_t kRingFps = 100;
constexpr uint32_t kRingKbps = 2048;
constexpr uint32_t kRingAudioKbps = 256;
constexpr uint32_t kMaxLag = 300;
constexpr uint64_t kStartMs = 1700006400000;  // 2023-11-15 00:00:00 UTC
constexpr uint32_t kSliceSecs = 10;

std::string card_dir() {
  static const std::string dir = (std::filesystem::exists("/dev/shm") ? std::string("/dev/shm") : std::string("/tmp")) +
                                 "/bench-ss-" + std::to_string(getpid());
  return dir;
}

IpcMediaInfo media() {
  IpcMediaInfo m{};
  m.channel_enable[E_CHANNEL_VIDEO] = 1;
  m.video_fps[E_CHANNEL_VIDEO] = kFps;
  m.video_gop[E_CHANNEL_VIDEO] = kFps;
  m.video_bitrate[E_CHANNEL_VIDEO] = kKbps;
  m.video_codec[E_CHANNEL_VIDEO] = MEDIA_CODEC_VIDEO_H264;
  m.channel_enable[E_CHANNEL_AUDIO] = 1;
  m.audio_codec[E_CHANNEL_AUDIO] = MEDIA_CODEC_AUDIO_PCM;
  m.audio_sample[E_CHANNEL_AUDIO] = 8000;
  m.audio_databits[E_CHANNEL_AUDIO] = 16;
  return m;
}

// The storage's writer recording in write mode 2 on a card folder, without the
// card monitor (its hooks are the application's).
bool start_writer() {
  if (g_ss_mgr.initState.load() == SS_INIT_READY) return true;
  std::filesystem::create_directories(card_dir());
  uni_time_set_posix(static_cast<uint32_t>(kStartMs / 1000), TIME_SRC_CLOUD);
  if (zubo_ipc_ring_buffer_init(E_CHANNEL_VIDEO, kRingKbps, kRingFps, 10, nullptr) != 0 ||
      zubo_ipc_ring_buffer_init(E_CHANNEL_AUDIO, kRingAudioKbps, kRingFps, 10, nullptr) != 0)
    return false;
  ss_mgr_t& m = g_ss_mgr;
  snprintf(m.basePath, sizeof m.basePath, "%s", card_dir().c_str());
  m.media = media();
  m.preRecordTime.store(SS_PRE_RECORD_DEFAULT);
  m.maxEventDuration.store(SS_MAX_EVENT_DURATION);
  m.dataMode.store(1);
  m.initState.store(SS_INIT_MONITOR);
  return __zubo_ipc_ss_init_real(m.basePath, &m.media, 100) == 0 && zubo_ipc_ss_set_write_mode(SS_WRITE_MODE_ALL) == 0;
}

uint32_t lag() {
  const ring_buffer_channel_t& ch = g_ringBufferChannels[E_CHANNEL_VIDEO];
  return ch.seqNo - ch.users[E_USER_STREAM_STORAGE].seqNo;
}

void BM_StorageWriter(benchmark::State& state) {
  if (!start_writer()) {
    state.SkipWithError("storage not ready");
    return;
  }
  const auto second = zubo_bench::h264_second(kKbps, kFps);
  const std::vector<uint8_t> audio(kAudioBytes, 0x11);
  uint64_t frame = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFps * static_cast<int>(kSliceSecs); ++i, ++frame) {
      while (lag() > kMaxLag) std::this_thread::sleep_for(std::chrono::microseconds(50));
      const auto& au = second[frame % kFps];
      const uint64_t ts = kStartMs + frame * 40;
      zubo_ipc_ring_buffer_append_data_with_timestamp(E_CHANNEL_VIDEO, au.data(), static_cast<uint32_t>(au.size()),
                                                      frame % kFps == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME,
                                                      frame * 40000, ts);
      zubo_ipc_ring_buffer_append_data_with_timestamp(E_CHANNEL_AUDIO, audio.data(), kAudioBytes, E_AUDIO_FRAME,
                                                      frame * 40000, ts);
      bytes += static_cast<int64_t>(au.size() + kAudioBytes + 2 * SS_RECORD_HEADER_SIZE);
    }
  }
  while (lag() != 0) std::this_thread::yield();
  state.SetItemsProcessed(state.iterations() * kFps * kSliceSecs * 2);
  state.SetBytesProcessed(bytes);
}

// Reference: the same records appended to slice files by one loop, with a buffer
// of the same size, each write followed by fflush and fsync.
void BM_PlainAppend(benchmark::State& state) {
  const std::string dir = card_dir() + "/plain";
  std::filesystem::create_directories(dir);
  const auto second = zubo_bench::h264_second(kKbps, kFps);
  const std::vector<uint8_t> audio(kAudioBytes, 0x11);
  const uint32_t cap = kKbps * 768 + 8000 * 16 * 6 / 8;
  std::vector<uint8_t> buf(cap);
  uint32_t fill = 0;
  uint64_t frame = 0;
  int slice = 0;
  int64_t bytes = 0;
  auto flush = [&] {
    const std::string path = dir + "/" + std::to_string(slice) + ".media";
    FILE* f = fopen(path.c_str(), "a+");
    if (f == nullptr) return;
    fwrite(buf.data(), 1, fill, f);
    fflush(f);
    fsync(fileno(f));
    fclose(f);
    fill = 0;
  };
  auto append = [&](uint32_t type, const uint8_t* data, uint32_t size, uint64_t ts) {
    if (fill + size + SS_RECORD_HEADER_SIZE >= cap) flush();
    ss_record_encode({type, size, ts, frame * 40000}, buf.data() + fill);
    memcpy(buf.data() + fill + SS_RECORD_HEADER_SIZE, data, size);
    fill += SS_RECORD_HEADER_SIZE + size;
  };
  for (auto _ : state) {
    for (int i = 0; i < kFps * static_cast<int>(kSliceSecs); ++i, ++frame) {
      const auto& au = second[frame % kFps];
      const uint64_t ts = kStartMs + frame * 40;
      if (frame % (kFps * kSliceSecs) == 0 && frame > 0) {
        flush();
        ++slice;
      }
      append(frame % kFps == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, au.data(), static_cast<uint32_t>(au.size()), ts);
      append(E_AUDIO_FRAME, audio.data(), kAudioBytes, ts);
      bytes += static_cast<int64_t>(au.size() + kAudioBytes + 2 * SS_RECORD_HEADER_SIZE);
    }
  }
  flush();
  state.SetItemsProcessed(state.iterations() * kFps * kSliceSecs * 2);
  state.SetBytesProcessed(bytes);
  state.SetLabel("reference: one loop appending the same records, same flushes and syncs");
}

}  // namespace

BENCHMARK(BM_StorageWriter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

// The card monitor is not started here; the link takes these in place of the
// application's SD hooks, which would bring the whole application along.
int IPC_APP_get_sd_card_status() { return 1; }
const char* IPC_APP_get_sd_mount_path() { return card_dir().c_str(); }
void IPC_APP_get_sd_capacity(uint32_t* total, uint32_t* used, uint32_t* free) { *total = *used = *free = 0; }
int IPC_APP_get_sd_storage_mode() { return SS_WRITE_MODE_ALL; }
void remount_sd_card() {}

namespace {
// Stops the writer and removes the card folder when the program ends.
struct Cleanup {
  ~Cleanup() {
    zubo_ipc_ss_uninit();
    std::filesystem::remove_all(card_dir());
  }
} g_cleanup;
}  // namespace
