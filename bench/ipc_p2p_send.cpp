// The frame sender's routines pushing 2 Mbit/s 1280x720 H.264 (ffmpeg-made) to one
// phone session (tools/phone over tools/p2pcall, draining channel 1) as fast as
// the session takes it, beside the library's raw channel-1 writes of the same
// frames on the same session in the same run. Target: the sender at least 0.8x
// the raw channel's rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "p2p/src/zubo_rtc.h"
#include "tests/ipc_p2p_media/media_service.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_ipc_sdk/p2p/ppcs/zubo_ipc_p2p_sender.h"
#include "zubo_ipc_sdk/p2p/ppcs/zubo_ipc_p2p_transfer.h"

namespace {

struct World : p2p_media_test::MediaServiceTest {
  std::unique_ptr<p2p_test::Phone> phone;
  int handle = -1;
  bool ready = false;

  void TestBody() override {}
  const std::vector<h264_units::Unit>& frames() const { return main_; }

  World() {
    SetUp();
    if (HasFatalFailure()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);  // the streams are in memory
    uni_log_set_level(LOG_LEVEL_ERR);
    // No ring buffer: the slot's own sender finds nothing to read, the pushes are alone.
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

  // Ends the session (the phone's drop request returns), the phone and the peers.
  void stop() {
    zubo_ipc_tranfser_quit();
    if (dropper.joinable()) dropper.join();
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

}  // namespace
