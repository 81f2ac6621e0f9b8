// The door camera's WebRTC sessions watched by headless Chromium, on the live view
// tests' lab (the device SDK online in this process, the stand-in encoder appending
// 25 fps to the ring buffer, the viewer page through the test cloud's relay):
// - the CPU one session thread spends per frame, beside zubo_p2p_rtc_send_frame
//   alone sending the same frames on the same session (target at most 1.2x);
// - frames Chromium decodes per second beside frames the encoder appends (target
//   at least 0.98);
// - offer to first decoded frame (p50 of 10 sessions) beside the same sessions'
//   offer to connected; the first frame comes within one GOP of the connection.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_rtc.h"
#include "tests/webrtc_view/view_lab.h"
#include "zubo_base/uni_time.h"

namespace {

using view_lab::number_at;
using view_lab::printed;
using zubo_test::Json;

struct World : view_lab::CameraTest {
  bool ready = false;

  void TestBody() override {}
  using CameraTest::page;
  using CameraTest::summary;

  World() {
    // The application takes every event and drops the talk-back.
    talk = [](TalkAudioFrame*, int) {};
    event = [](p2p_transfer_event_e, void*) { return 0; };
    log_level = LOG_LEVEL_ERR;
    log_output = [](const char* line, FILE*) { fputs(line, stderr); };
    SetUp();
    zubo_p2p_log_set_level(ZUBO_P2P_LOG_ERROR);
    ready = !HasFatalFailure() && page()->ready();
  }
  ~World() { TearDown(); }

  view_lab::Feeder& feeder() { return *feeder_; }

  // Starts a session without the microphone and waits for its first decoded frame.
  bool open(const std::string& sid) {
    const Json s = watch(sid, false);
    return s != nullptr && number_at(s.get(), {"video", "framesDecoded"}, 0) > 0;
  }
  // Ends the page's sessions and waits until the device has freed their slots.
  bool close(const std::vector<std::string>& sids) {
    for (const std::string& sid : sids) page()->call("viewerClose", "\"" + sid + "\"");
    return zubo_test::wait_for([] { return alive() == 0; }, 30000);
  }
  // Waits until the encoder has appended n more frames.
  bool frames_pass(uint64_t n) {
    const uint64_t until = feeder().frames() + n;
    return zubo_test::wait_for([&] { return feeder().frames() >= until; }, static_cast<int>(n) * 80 + 5000);
  }
};

World* g_world = nullptr;

World& world() {
  if (g_world == nullptr) {
    g_world = new World;
    std::atexit([] { delete g_world; });
  }
  return *g_world;
}

int64_t cpu_ns(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One frame as the session thread hands it to the library.
struct Sent {
  std::vector<uint8_t> bytes;
  int32_t type;  // 0 audio, 1 video, 2 video key frame
  uint64_t pts;
};

// The frames the session would send for the encoder's frames first..first+n-1:
// per frame its microphone audio as G.711 mu-law, then its sub-stream video.
std::vector<Sent> frames_of(const view_lab::Feeder& feeder, uint64_t first, int n) {
  std::vector<Sent> out;
  for (uint64_t k = first; k < first + static_cast<uint64_t>(n); ++k) {
    const std::vector<int16_t> pcm = view_lab::tone_frame(k);
    std::vector<uint8_t> ulaw(IPC_WEBRTC_AUDIO_BUF);
    const int len = zubo_ipc_webrtc_convert_audio(MEDIA_CODEC_AUDIO_PCM, 8000, reinterpret_cast<const uint8_t*>(pcm.data()),
                                                  static_cast<uint32_t>(pcm.size() * 2), ulaw.data());
    ulaw.resize(static_cast<size_t>(std::max(len, 0)));
    out.push_back({ulaw, 0, view_lab::Feeder::pts(k)});
    const std::string& v = feeder.sub(k).bytes;
    const int nal = v.size() > 4 ? v[4] & 0x1F : 0;
    out.push_back({std::vector<uint8_t>(v.begin(), v.end()), nal == 5 || nal == 7 || nal == 8 ? 2 : 1,
                   view_lab::Feeder::pts(k)});
  }
  return out;
}

// The session's readers have taken every frame the ring buffer holds.
bool caught_up(int slot) {
  const int user = IPC_WEBRTC_RING_USER + slot;
  for (int ch : {E_CHANNEL_VIDEO_SUB, E_CHANNEL_AUDIO}) {
    const ring_buffer_channel_t& c = g_ringBufferChannels[ch];
    if (c.users[user].seqNo != c.seqNo) return false;
  }
  return true;
}

// The CPU time this thread spends on one 10 ms sleep.
double sleep_cost_ns() {
  constexpr int kSleeps = 50;
  const int64_t c0 = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < kSleeps; ++i) usleep(10000);
  return static_cast<double>(cpu_ns(CLOCK_THREAD_CPUTIME_ID) - c0) / kSleeps;
}

constexpr int kCpuFrames = 125;  // 5 s at 25 fps, for each side

// CPU per frame (ns) of one session's thread and of the bare sends of the same frames.
struct CpuFigures {
  double session = 0;  // the session thread streaming
  double idle = 0;     // the session thread while no frame is new
  double alone = 0;    // zubo_p2p_rtc_send_frame on the same frames
  double paced = 0;    // the thread making those sends, with its one sleep a frame
};

// Measures the open session sid; "" or what went wrong.
std::string measure_cpu(World& w, const std::string& sid, CpuFigures* out) {
  const int slot = __webRtc_sessionId_2_channel(sid.c_str());
  if (slot < 0) return "session not found";
  const ipc_webrtc_session_t& session = g_ipc_webrtc.sessions[slot];
  const int handle = session.handle;
  char name[16] = {};
  clockid_t clock{};
  if (pthread_getname_np(session.thread, name, sizeof name) != 0 || name != "sess" + std::to_string(handle) ||
      pthread_getcpuclockid(session.thread, &clock) != 0) {
    return "no session thread";
  }
  // The session thread at work; its start-up burst is over after a second.
  if (!w.frames_pass(view_lab::kFps)) return "encoder stalled";
  const uint64_t f0 = w.feeder().frames();
  const int64_t c0 = cpu_ns(clock);
  if (!w.frames_pass(kCpuFrames)) return "encoder stalled";
  out->session = static_cast<double>(cpu_ns(clock) - c0) / static_cast<double>(w.feeder().frames() - f0);

  // The encoder holds; the same session gets the next frames straight from here,
  // on the same clock, while its thread finds nothing new.
  const uint64_t next = w.feeder().pause();
  uint64_t sent = 0;
  std::string error;
  if (zubo_test::wait_for([&] { return caught_up(slot); }, 5000)) {
    const std::vector<Sent> frames = frames_of(w.feeder(), next, kCpuFrames);
    int64_t spent = 0;
    const int64_t i0 = cpu_ns(clock);
    const int64_t p0 = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    auto at = std::chrono::steady_clock::now();
    for (size_t i = 0; i + 1 < frames.size() && error.empty(); i += 2) {
      const uint64_t ms = uni_time_get_posix_ms();
      rtc_frame_t audio{const_cast<uint8_t*>(frames[i].bytes.data()), 0, static_cast<int32_t>(frames[i].bytes.size()),
                        frames[i].pts, ms, frames[i].type};
      rtc_frame_t video{const_cast<uint8_t*>(frames[i + 1].bytes.data()), 0,
                        static_cast<int32_t>(frames[i + 1].bytes.size()), frames[i + 1].pts, ms, frames[i + 1].type};
      const int64_t s0 = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
      const int a = zubo_p2p_rtc_send_frame(handle, &audio);
      const int v = zubo_p2p_rtc_send_frame(handle, &video);
      spent += cpu_ns(CLOCK_THREAD_CPUTIME_ID) - s0;
      if (a < 0 || v < 0) error = "send failed";
      ++sent;
      at += std::chrono::microseconds(1000000 / view_lab::kFps);
      std::this_thread::sleep_until(at);
    }
    out->idle = static_cast<double>(cpu_ns(clock) - i0) / kCpuFrames;
    out->paced = static_cast<double>(cpu_ns(CLOCK_THREAD_CPUTIME_ID) - p0) / kCpuFrames;
    out->alone = static_cast<double>(spent) / kCpuFrames;
  } else {
    error = "session thread did not catch up";
  }
  w.feeder().resume(next + sent);
  if (error.empty() && (__webRtc_sessionId_2_channel(sid.c_str()) != slot || session.handle != handle)) {
    error = "the session ended while measured";
  }
  return error;
}

void BM_SessionThreadCpu(benchmark::State& state) {
  World& w = world();
  if (!w.ready) {
    state.SkipWithError("device, viewer lab or page not ready");
    return;
  }
  const std::string sid = "cpu";
  CpuFigures cpu;
  std::string error;
  for (auto _ : state) {
    error = w.open(sid) ? measure_cpu(w, sid, &cpu) : "no frame decoded";
  }
  w.close({sid});
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["session_us_per_frame"] = cpu.session / 1000;
  state.counters["send_frame_us_per_frame"] = cpu.alone / 1000;
  state.counters["session_cpu_pct"] = cpu.session * view_lab::kFps / 1e7;
  state.counters["ratio"] = cpu.session / cpu.alone;
  // Where a session's time goes besides the sends: its loop turns while no frame
  // is new (four 10 ms sleeps a frame), and what one such sleep costs here.
  state.counters["idle_session_us_per_frame"] = cpu.idle / 1000;
  state.counters["paced_sender_us_per_frame"] = cpu.paced / 1000;
  state.counters["ratio_to_paced_sender"] = cpu.session / cpu.paced;
  state.counters["sleep_10ms_cpu_us"] = sleep_cost_ns() / 1000;
  state.SetLabel("target ratio <= 1.2");
}
BENCHMARK(BM_SessionThreadCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kRateSessions = 2;
constexpr int kRateFrames = 200;  // 8 s

// The decoded-frame count of a session, with the encoder's count at the same moment
// (the middle of the page's answer).
struct Sample {
  double decoded = -1;
  double appended = 0;
};
Sample sample(World& w, const std::string& sid) {
  const double before = static_cast<double>(w.feeder().frames());
  const Json s = w.summary(sid);
  const double after = static_cast<double>(w.feeder().frames());
  return {number_at(s.get(), {"video", "framesDecoded"}), (before + after) / 2};
}

void BM_DecodedBesideAppended(benchmark::State& state) {
  World& w = world();
  if (!w.ready) {
    state.SkipWithError("device, viewer lab or page not ready");
    return;
  }
  std::vector<std::string> sids;
  for (int i = 0; i < kRateSessions; ++i) sids.push_back("rate" + std::to_string(i));
  for (const std::string& sid : sids) {
    if (!w.open(sid)) {
      w.close(sids);
      state.SkipWithError("no frame decoded");
      return;
    }
  }
  double worst = 1e9, decoded_fps = 0, appended_fps = 0;
  for (auto _ : state) {
    std::vector<Sample> first;
    const bool fed = w.frames_pass(view_lab::kFps);  // past the sessions' start-up burst
    for (const std::string& sid : sids) first.push_back(sample(w, sid));
    const auto t0 = std::chrono::steady_clock::now();
    if (!fed || !w.frames_pass(kRateFrames)) {
      w.close(sids);
      state.SkipWithError("encoder stalled");
      return;
    }
    for (size_t i = 0; i < sids.size(); ++i) {
      const Sample last = sample(w, sids[i]);
      const double seconds = zubo_test::ms_since(t0) / 1000;
      if (first[i].decoded < 0 || last.decoded < 0) {
        w.close(sids);
        state.SkipWithError(("no stats of " + sids[i]).c_str());
        return;
      }
      const double ratio = (last.decoded - first[i].decoded) / (last.appended - first[i].appended);
      if (ratio < worst) {
        worst = ratio;
        decoded_fps = (last.decoded - first[i].decoded) / seconds;
        appended_fps = (last.appended - first[i].appended) / seconds;
      }
    }
  }
  w.close(sids);
  state.counters["sessions"] = kRateSessions;
  state.counters["appended_fps"] = appended_fps;
  state.counters["decoded_fps"] = decoded_fps;
  state.counters["ratio"] = worst;
  state.SetLabel("worst session; target ratio >= 0.98");
}
BENCHMARK(BM_DecodedBesideAppended)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kFirstFrameSessions = 10;

void BM_OfferToFirstFrame(benchmark::State& state) {
  World& w = world();
  if (!w.ready) {
    state.SkipWithError("device, viewer lab or page not ready");
    return;
  }
  std::vector<double> first, connected, gap;
  for (auto _ : state) {
    for (int i = 0; i < kFirstFrameSessions; ++i) {
      const std::string sid = "first" + std::to_string(i);
      Json s;
      if (w.page()->call("viewerStart", view_lab::start_arg(sid, false, "moto7")) == nullptr ||
          !zubo_test::wait_for([&] {
            s = w.summary(sid);
            return number_at(s.get(), {"offerToFirstFrameMs"}) >= 0 && number_at(s.get(), {"offerToConnectedMs"}) >= 0;
          }, 30000)) {
        w.close({sid});
        state.SkipWithError(("no frame decoded: " + printed(s.get())).c_str());
        return;
      }
      first.push_back(number_at(s.get(), {"offerToFirstFrameMs"}));
      connected.push_back(number_at(s.get(), {"offerToConnectedMs"}));
      gap.push_back(first.back() - connected.back());
      if (!w.close({sid})) {
        state.SkipWithError("session not ended");
        return;
      }
    }
  }
  state.counters["first_frame_p50_ms"] = median(first);
  state.counters["connected_p50_ms"] = median(connected);
  state.counters["after_connect_p50_ms"] = median(gap);
  state.counters["after_connect_max_ms"] = *std::max_element(gap.begin(), gap.end());
  state.counters["gop_ms"] = 1000.0 * view_lab::kGop / view_lab::kFps;
  state.SetLabel("target after_connect_max_ms <= gop_ms");
}
BENCHMARK(BM_OfferToFirstFrame)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
