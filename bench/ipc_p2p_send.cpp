// The frame sender against phones (tools/phone over tools/p2pcall) on 2 Mbit/s
// 1280x720 H.264 (ffmpeg-made):
// - its routines pushing the frames to one session as fast as it takes them, beside
//   the library's raw channel-1 writes of the same frames (target: at least 0.8x);
// - the live senders of one and of five sessions reading a batch of frames from the
//   ring buffer: frames/s and CPU, beside the ring buffer's own read rate of the
//   same frames and raw channel-1 writes of the same bytes on as many sessions
//   (target: at least 0.8x the raw channel);
// - append-to-phone latency (p50/p95) of live frames, beside raw channel-1 writes
//   of a buffer of the same size each (target: within 1.3x).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "p2p/src/zubo_rtc.h"
#include "tests/ipc_p2p_media/media_service.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_sender.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

namespace {

using zubo_bench::percentile;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

uint64_t wall_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Writes all of data on a session's channel; false when the library refuses.
bool raw_write(int handle, int channel, const char* data, size_t size) {
  for (size_t at = 0; at < size;) {
    const int n = zubo_p2p_rtc_send_data(handle, channel, data + at, static_cast<int>(size - at), -1);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Waits until channel 1 of every session has nothing left to send or to be
// acknowledged: the phones took all that was written.
bool delivered(const std::vector<int>& handles) {
  return zubo_test::wait_for(
      [&] {
        for (int h : handles) {
          int sendExcess = 0, recvExcess = 0;
          if (zubo_p2p_rtc_check_buffer(h, 1, &sendExcess, &recvExcess) != 0 || sendExcess != 0 ||
              zubo_p2p_rtc_get_send_queue_len(h, 1) != 0) {
            return false;
          }
        }
        return true;
      },
      60000);
}

// The process's CPU seconds per second while idle (library timers, the phones'
// sessions): subtracted from the measured runs.
double idle_cpu_rate() {
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return (cpu_seconds() - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
}

struct World : p2p_media_test::MediaServiceTest {
  std::unique_ptr<p2p_test::Phone> phone;  // slot 0, draining all along
  std::vector<std::unique_ptr<p2p_test::Phone>> more;  // slots 1, 2, ... once a benchmark asks
  int handle = -1;
  bool ready = false;
  uint64_t lastTs = 0;

  void TestBody() override {}
  const std::vector<h264_units::Unit>& frames() const { return main_; }

  World() {
    SetUp();
    if (HasFatalFailure()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);  // the streams are in memory
    uni_log_set_level(LOG_LEVEL_ERR);
    // The main stream's ring-buffer channel with one picture (an empty channel is
    // logged at every read); until a benchmark appends more, the slots' own senders
    // find nothing new and the pushes are alone.
    if (zubo_ipc_ring_buffer_init(0, 2048, p2p_media_test::kFps, 0, nullptr) != 0) return;
    append(main_[0]);
    if (start_service() != 0) return;
    phone = logged_in_phone();
    if (!zubo_test::wait_for([&] { return alive() == 1; })) return;
    const zubo_test::Json a = phone->cmd(6, 0, 1, {4, 0});
    if (!a) return;
    handle = p2p_slots()[0].handle.load();
    if (!zubo_test::wait_for([] { return (p2p_slots()[0].flags.load() & P2P_FLAG_LIVE_VIDEO) != 0; })) return;
    // The phone reads and drops channels 1 and 2 until the session ends.
    dropper = std::thread([this] { phone->request(R"({"op":"drop","seconds":3600})", 3600 * 1000); });
    ready = true;
  }

  // Appends one picture to the main stream's channel, stamped with the wall clock
  // (ms, rising); its stamp.
  uint64_t append(const h264_units::Unit& u) {
    lastTs = std::max(lastTs + 1, wall_ms());
    zubo_ipc_ring_buffer_append_data_with_timestamp(0, reinterpret_cast<const uint8_t*>(u.bytes.data()),
                                                    static_cast<uint32_t>(u.bytes.size()),
                                                    u.key ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, lastTs * 1000, lastTs);
    return lastTs;
  }

  // Live video of the main stream on slots 0..n-1, phones added as needed.
  bool live_on(size_t n) {
    while (more.size() + 1 < n) {
      const size_t slot = more.size() + 1;
      auto p = logged_in_phone("bench" + std::to_string(slot));
      if (!zubo_test::wait_for([&] { return alive() == static_cast<int>(slot) + 1; })) return false;
      if (!p->cmd(6, 0, static_cast<uint32_t>(10 + slot), {4, 0})) return false;
      more.push_back(std::move(p));
    }
    return zubo_test::wait_for([n] {
      for (size_t k = 0; k < n; ++k) {
        if ((p2p_slots()[k].flags.load() & P2P_FLAG_LIVE_VIDEO) == 0) return false;
      }
      return true;
    });
  }

  // Phones of slots 1..n-1 read and drop until nothing came for a while.
  std::vector<std::thread> drain(size_t n) {
    std::vector<std::thread> out;
    for (size_t k = 1; k < n; ++k) {
      out.emplace_back([p = more[k - 1].get()] { p->request(R"({"op":"drop","seconds":120,"idle":1.5})", 130000); });
    }
    return out;
  }

  // Ends the session (the phone's drop request returns), the phone and the peers.
  void stop() {
    zubo_ipc_tranfser_quit();
    if (dropper.joinable()) dropper.join();
    for (auto& p : more) p->quit();
    more.clear();
    if (phone) phone->quit();
    phone.reset();
    TearDown();
  }

  std::thread dropper;
};

World* g_world = nullptr;

World& world() {
  if (g_world == nullptr) {
    g_world = new World;
    std::atexit([] {
      g_world->stop();
      delete g_world;  // its peers (broker, cloud, STUN server) go with it
    });
  }
  return *g_world;
}

void BM_SenderBesideRawChannel(benchmark::State& state) {
  World& w = world();
  if (!w.ready) {
    state.SkipWithError("device, broker or phone not ready");
    return;
  }
  const auto& units = w.frames();
  size_t bytes = 0;
  size_t i = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const h264_units::Unit& u = units[i % units.size()];
    PlaybackVideoFrame f{MEDIA_CODEC_VIDEO_H264, u.key ? 1u : 0u,
                         reinterpret_cast<uint8_t*>(const_cast<char*>(u.bytes.data())),
                         static_cast<uint32_t>(u.bytes.size()), 0, 40ull * i};
    if (zubo_ipc_live_send_video_frame(&f) != 0) {
      state.SkipWithError("push failed");
      return;
    }
    bytes += u.bytes.size();
    ++i;
  }
  const std::chrono::duration<double> sender = std::chrono::steady_clock::now() - t0;

  // The same frames as raw writes on channel 1.
  const auto r0 = std::chrono::steady_clock::now();
  for (size_t k = 0; k < i; ++k) {
    const h264_units::Unit& u = units[k % units.size()];
    for (size_t at = 0; at < u.bytes.size();) {
      const int n = zubo_p2p_rtc_send_data(w.handle, 1, u.bytes.data() + at, static_cast<int>(u.bytes.size() - at), -1);
      if (n <= 0) {
        state.SkipWithError("raw write failed");
        return;
      }
      at += static_cast<size_t>(n);
    }
  }
  const std::chrono::duration<double> raw = std::chrono::steady_clock::now() - r0;

  const double senderMBps = static_cast<double>(bytes) / sender.count() / 1e6;
  const double rawMBps = static_cast<double>(bytes) / raw.count() / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["frames_per_s"] = static_cast<double>(i) / sender.count();
  state.counters["sender_MBps"] = senderMBps;
  state.counters["raw_MBps"] = rawMBps;
  state.counters["ratio"] = senderMBps / rawMBps;
  state.SetLabel("target ratio >= 0.8");
}
BENCHMARK(BM_SenderBesideRawChannel)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1000);

// Each iteration appends a batch of frames to the ring buffer; the live senders of
// the first n slots send it (measured until every one has sent the last frame).
// Then the ring buffer's own reads of the batch, and raw writes of its bytes on
// channel 1 of the same n sessions at once.
void BM_SenderStreams(benchmark::State& state) {
  constexpr size_t kBatch = 50;  // two seconds of the stream
  constexpr int kReader = 1;     // a ring-buffer user no service of this process takes
  const size_t n = static_cast<size_t>(state.range(0));
  World& w = world();
  if (!w.ready || !w.live_on(n)) {
    state.SkipWithError("device, broker or phones not ready");
    return;
  }
  const auto& units = w.frames();
  size_t batchBytes = 0;
  for (size_t k = 0; k < kBatch; ++k) batchBytes += units[k].bytes.size();
  std::vector<int> handles;
  for (size_t k = 0; k < n; ++k) handles.push_back(p2p_slots()[k].handle.load());
  double senderS = 0, senderCpu = 0, ringS = 0, rawS = 0, rawCpu = 0;
  size_t ringFrames = 0, rounds = 0;
  for (auto _ : state) {
    std::vector<std::thread> drains = w.drain(n);
    auto finish = [&](const char* error) {
      for (auto& d : drains) d.join();
      if (error != nullptr) state.SkipWithError(error);
    };
    const double idle = idle_cpu_rate();
    // The live senders: from the append of the batch until the phones took its last frame.
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    uint64_t last = 0;
    for (size_t k = 0; k < kBatch; ++k) last = w.append(units[k]);
    const bool sent = zubo_test::wait_for(
        [&] {
          for (size_t k = 0; k < n; ++k) {
            ipc_p2p_session_t& slot = p2p_slots()[k];
            if (std::atomic_ref<uint64_t>(slot.video_ts).load() != last || slot.sending.load() != 0) return false;
          }
          return true;
        },
        60000);
    if (!sent || !delivered(handles)) return finish("a sender did not send the batch");
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    senderS += s;
    senderCpu += cpu_seconds() - c0 - idle * s;
    state.SetIterationTime(s);

    // The ring buffer's reads of the same frames, from the newest I frame on.
    zubo_ipc_ring_buffer_clean_user_state(0, kReader);
    const auto r0 = Clock::now();
    for (ring_buffer_node_t* node = nullptr; (node = zubo_ipc_ring_buffer_get_video_frame(0, kReader, 0)) != nullptr;) {
      benchmark::DoNotOptimize(zubo_ipc_ring_buffer_frame_intact(0, kReader));
      ++ringFrames;
      if (node->timestamp == last) break;
    }
    ringS += std::chrono::duration<double>(Clock::now() - r0).count();

    // Raw writes of the batch's bytes on channel 1 of the n sessions at once, until
    // the phones took them.
    const double rc0 = cpu_seconds();
    const auto w0 = Clock::now();
    std::vector<std::thread> writers;
    std::atomic<bool> failed{false};
    for (int handle : handles) {
      writers.emplace_back([&, handle] {
        for (size_t f = 0; f < kBatch; ++f) {
          if (!raw_write(handle, 1, units[f].bytes.data(), units[f].bytes.size())) failed = true;
        }
      });
    }
    for (auto& t : writers) t.join();
    if (failed || !delivered(handles)) return finish("raw write failed");
    const double r = std::chrono::duration<double>(Clock::now() - w0).count();
    rawS += r;
    rawCpu += cpu_seconds() - rc0 - idle * r;
    finish(nullptr);
    ++rounds;
  }
  const double frames = static_cast<double>(rounds * kBatch);
  const double senderFps = frames / senderS;  // per stream
  const double rawFps = frames / rawS;
  state.SetBytesProcessed(static_cast<int64_t>(rounds * batchBytes * n));
  state.counters["streams"] = static_cast<double>(n);
  state.counters["frames_per_s"] = senderFps;
  state.counters["cpu_pct"] = 100 * senderCpu / senderS;
  state.counters["cpu_us_per_frame"] = 1e6 * senderCpu / (frames * static_cast<double>(n));
  state.counters["ring_read_frames_per_s"] = static_cast<double>(ringFrames) / ringS;
  state.counters["raw_frames_per_s"] = rawFps;
  state.counters["raw_cpu_us_per_frame"] = 1e6 * rawCpu / (frames * static_cast<double>(n));
  state.counters["ratio"] = senderFps / rawFps;
  state.SetLabel("per stream; target ratio >= 0.8");
}
BENCHMARK(BM_SenderStreams)->Arg(1)->Arg(5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Arrival of each frame's last packet at the phone of slot 1 (its wall clock, same
// host) less the frame's append time, at 25 frames/s; then raw writes on the same
// session's channel 1 of one buffer of the same size each, stamped alike.
void BM_AppendToPhoneLatency(benchmark::State& state) {
  constexpr size_t kFrames = 100;
  World& w = world();
  if (!w.ready || !w.live_on(2)) {
    state.SkipWithError("device, broker or phones not ready");
    return;
  }
  p2p_test::Phone& phone = *w.more[0];
  const int handle = p2p_slots()[1].handle.load();
  const auto& units = w.frames();
  // Stamps sent by `send` (one per frame at 25/s) -> milliseconds to the phone.
  auto measure = [&](auto send) {
    zubo_test::Json answer;
    std::thread taker([&] {
      answer = phone.request(R"({"op":"arrivals","seconds":30,"until":)" + std::to_string(kFrames) + "}", 40000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the phone reads before the first frame
    std::vector<uint64_t> stamps;
    const auto start = Clock::now();
    for (size_t k = 0; k < kFrames; ++k) {
      stamps.push_back(send(units[k % units.size()]));
      std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * (k + 1)));
    }
    taker.join();
    std::map<uint64_t, double> at;
    const cJSON* a = nullptr;
    if (answer) {
      cJSON_ArrayForEach(a, cJSON_GetObjectItemCaseSensitive(answer.get(), "arrivals")) {
        at[static_cast<uint64_t>(cJSON_GetObjectItemCaseSensitive(a, "ms")->valuedouble)] =
            cJSON_GetObjectItemCaseSensitive(a, "at")->valuedouble;
      }
    }
    std::vector<double> ms;
    for (uint64_t s : stamps) {
      if (at.count(s) != 0) ms.push_back(at[s] - static_cast<double>(s));
    }
    return ms;
  };
  std::vector<double> sender, raw;
  for (auto _ : state) {
    sender = measure([&](const h264_units::Unit& u) { return w.append(u); });
    raw = measure([&](const h264_units::Unit& u) {
      // A frame header (28 bytes, the stamp in it) and one packet: the frame's size.
      std::vector<char> buf(std::max<size_t>(u.bytes.size(), 40));
      const uint64_t stamp = w.lastTs = std::max(w.lastTs + 1, wall_ms());
      const uint32_t length = static_cast<uint32_t>(buf.size() - 28);
      std::memcpy(buf.data() + 8, &stamp, 8);
      std::memcpy(buf.data() + 24, &length, 4);
      std::memcpy(buf.data() + 28, u.bytes.data(), std::min<size_t>(length, u.bytes.size()));
      raw_write(handle, 1, buf.data(), buf.size());
      return stamp;
    });
  }
  if (sender.size() != kFrames || raw.size() != kFrames) {
    const std::string why = "the phone missed frames: " + std::to_string(sender.size()) + " of the sender's, " +
                            std::to_string(raw.size()) + " raw";
    state.SkipWithError(why.c_str());
    return;
  }
  const double sp50 = percentile(sender, 0.5), sp95 = percentile(sender, 0.95);
  const double rp50 = percentile(raw, 0.5), rp95 = percentile(raw, 0.95);
  state.counters["sender_p50_ms"] = sp50;
  state.counters["sender_p95_ms"] = sp95;
  state.counters["raw_p50_ms"] = rp50;
  state.counters["raw_p95_ms"] = rp95;
  state.counters["ratio_p50"] = sp50 / rp50;
  state.counters["ratio_p95"] = sp95 / rp95;
  state.SetLabel("target ratio <= 1.3");
}
BENCHMARK(BM_AppendToPhoneLatency)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
