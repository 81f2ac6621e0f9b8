// CPU of the P2P worker thread per second of a WebRTC call carrying 2 Mbit/s of H.264
// and PCMU (device to aiortc in a network namespace), beside the floor: a loop of
// libsrtp2 protect and sendto over the same packets. Target: within 3x of the floor.
// Also printed: the worker with the call up and no media pushed (its 5 ms state timer
// and the peer's audio), the media's share above that beside the floor, and what a bare
// libuv loop with one 5 ms timer and nothing else costs on this host meanwhile.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/h264_second.h"
#include "p2p/src/rtp/zubo_frame.h"
#include "p2p/src/rtp/zubo_rtp.h"
#include "tests/p2p_media/media_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kKbps = 2000;
constexpr int kFps = 25;
constexpr int kSeconds = 10;

// CPU time of the library's worker thread, in ms, from its per-thread CPU clock (the
// kernel's encoding of a thread's scheduler clock id, as pthread_getcpuclockid makes it).
double worker_cpu_ms() {
  DIR* d = opendir("/proc/self/task");
  double ms = -1;
  while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
    std::string comm;
    std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), comm);
    if (comm != "zubo_p2p") continue;
    const auto tid = static_cast<clockid_t>(atoi(e->d_name));
    const clockid_t clock = (~tid << 3) | 6;
    timespec ts{};
    if (clock_gettime(clock, &ts) == 0) {
      ms = static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
    }
  }
  if (d != nullptr) closedir(d);
  return ms;
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A libuv loop whose only handle is a 5 ms repeat timer with an empty callback, on a
// thread of its own: the cost of the wake-ups alone, measured beside the worker.
class BareTimer {
 public:
  BareTimer() {
    thread_ = std::thread([this] {
      uv_loop_t loop;
      uv_loop_init(&loop);
      uv_timer_t timer;
      uv_timer_init(&loop, &timer);
      uv_timer_start(&timer, [](uv_timer_t*) {}, 0, 5);
      while (!stop_) {
        uv_run(&loop, UV_RUN_ONCE);
        cpu_ms_ = thread_cpu_ms();
      }
      uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr);
      uv_run(&loop, UV_RUN_DEFAULT);
      uv_loop_close(&loop);
    });
  }
  ~BareTimer() {
    stop_ = true;
    thread_.join();
  }
  BareTimer(const BareTimer&) = delete;
  BareTimer& operator=(const BareTimer&) = delete;
  // CPU ms the loop's thread has used so far (as of its last turn).
  double cpu_ms() const { return cpu_ms_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> cpu_ms_{0};
  std::thread thread_;
};

// The call: the tests' aiortc fixture, driven by hand.
class Call : public media_test::MediaCall {
 public:
  void TestBody() override {}
  void begin() {
    SetUp();
    start_device(kKbps);
    listen_in_background();
    media_test::PeerOptions p;
    p.media_s = kSeconds + 9;
    p.tone_hz = 1000;
    offer(p);
  }
  int handle() {
    zubo_test::wait_for([&] { return accepted_.load() != 0; }, 60000);
    return accepted_.load();
  }
  void end() { TearDown(); }
};

// Reads the peer's audio as the embedding program does.
void drain_audio(int handle) {
  uint8_t buf[512];
  rtc_frame_t f{buf, sizeof(buf), 0, 0, 0, 0};
  while (zubo_p2p_rtc_recv_frame(handle, &f) > 0) {
  }
}

// The worker with the call up and only the peer's audio coming in, per second; the
// bare timer loop's CPU per second over the same time into *bare.
double idle_cpu_ms_per_s(int handle, const BareTimer& timer, double* bare) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = worker_cpu_ms();
  const double bare0 = timer.cpu_ms();
  for (int tick = 0; tick < 3 * 50; ++tick) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * tick));
    drain_audio(handle);
  }
  *bare = (timer.cpu_ms() - bare0) / 3;
  return (worker_cpu_ms() - cpu0) / 3;
}

// Pushes kSeconds of video and audio in real time; measures the worker over the
// seconds after the first.
double call_cpu_ms_per_s(int handle, const std::vector<Bytes>& aus) {
  const auto start = std::chrono::steady_clock::now();
  uint8_t pcmu[160];
  std::memset(pcmu, 0x7f, sizeof(pcmu));
  double cpu0 = 0;
  for (int tick = 0; tick < kSeconds * 50; ++tick) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * tick));
    drain_audio(handle);
    if (tick == 50) cpu0 = worker_cpu_ms();
    rtc_frame_t a{pcmu, 0, sizeof(pcmu), static_cast<uint64_t>(tick) * 20000, 0, 0};
    zubo_p2p_rtc_send_frame(handle, &a);
    if (tick % 2 == 0) {
      const Bytes& au = aus[static_cast<size_t>(tick / 2) % aus.size()];
      rtc_frame_t v{const_cast<uint8_t*>(au.data()), 0, static_cast<int32_t>(au.size()),
                    static_cast<uint64_t>(tick) * 20000, 0, tick % 50 == 0 ? 2 : 1};
      zubo_p2p_rtc_send_frame(handle, &v);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return (worker_cpu_ms() - cpu0) / (kSeconds - 1);
}

// The floor: the same second of packets (packetized as the library does, 50 PCMU
// packets) protected with libsrtp2 and sent with sendto, in CPU ms per second.
double floor_cpu_ms_per_s(const std::vector<Bytes>& aus) {
  zubo_p2p_memory_pool_t* pool = zubo_p2p_memory_pool_create(4096, zubo_p2p_rtc_packet_unit(1500));
  std::vector<Bytes> packets;
  for (size_t i = 0; i < aus.size(); ++i) {
    rtc_frame_t frame{const_cast<uint8_t*>(aus[i].data()), 0, static_cast<int32_t>(aus[i].size()), 40000 * i, 0, 1};
    zubo_p2p_rtc_packetized_frame_t* f = zubo_p2p_rtc_packetize_frame(pool, &frame);
    for (zubo_p2p_rtc_packet_t* p = f->packets.head; p != nullptr; p = p->next) {
      packets.emplace_back(12 + p->payload_len);
      std::memcpy(packets.back().data() + 12, zubo_p2p_rtc_packet_payload(p), static_cast<size_t>(p->payload_len));
    }
    zubo_p2p_rtc_packetized_frame_destroy(nullptr, f);
  }
  zubo_p2p_memory_pool_destroy(pool);
  for (int i = 0; i < 50; ++i) packets.emplace_back(12 + 160, 0x7f);
  uint8_t key[30];
  for (int i = 0; i < 30; ++i) key[i] = static_cast<uint8_t>(i * 7);
  srtp_policy_t policy{};
  srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, srtp_profile_aes128_cm_sha1_80);
  srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtcp, srtp_profile_aes128_cm_sha1_80);
  policy.ssrc.type = ssrc_any_outbound;
  policy.key = key;
  policy.window_size = 128;
  srtp_t srtp = nullptr;
  srtp_create(&srtp, &policy);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);  // discarded
  to.sin_addr.s_addr = htonl(0x0a090001);
  uint8_t buf[1600];
  uint16_t seq = 0;
  const double t0 = thread_cpu_ms();
  for (int s = 0; s < kSeconds; ++s) {
    for (const Bytes& p : packets) {
      std::memcpy(buf, p.data(), p.size());
      buf[0] = 0x80;
      buf[1] = 96;
      buf[2] = static_cast<uint8_t>(seq >> 8);
      buf[3] = static_cast<uint8_t>(seq);
      ++seq;
      std::memset(buf + 4, 0, 4);
      buf[8] = 1;
      int len = static_cast<int>(p.size());
      srtp_protect(srtp, buf, &len);
      sendto(fd, buf, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
  }
  const double ms = (thread_cpu_ms() - t0) / kSeconds;
  close(fd);
  srtp_dealloc(srtp);
  return ms;
}

void BM_WorkerCpuPerSecond(benchmark::State& state) {
  const std::vector<Bytes> aus = zubo_bench::h264_second(kKbps, kFps);
  for (auto _ : state) {
    Call call;
    call.begin();
    const int handle = call.handle();
    if (handle <= 0) {
      state.SkipWithError("no WebRTC session with aiortc");
      call.end();
      return;
    }
    double bare = 0;
    double idle = 0;
    {
      // Started a little ahead so its thread is in its loop when the window opens.
      const BareTimer timer;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      idle = idle_cpu_ms_per_s(handle, timer, &bare);
    }
    const double worker = call_cpu_ms_per_s(handle, aus);
    const double floor = floor_cpu_ms_per_s(aus);
    zubo_p2p_rtc_close(handle, 0);
    call.end();
    state.counters["worker_cpu_ms_per_s"] = worker;
    state.counters["srtp_sendto_floor_ms_per_s"] = floor;
    state.counters["ratio"] = worker / floor;
    state.counters["worker_idle_cpu_ms_per_s"] = idle;
    state.counters["media_ratio"] = (worker - idle) / floor;  // the media's own share
    state.counters["bare_5ms_timer_cpu_ms_per_s"] = bare;
  }
  state.SetLabel("2 Mbit/s H.264 + PCMU; target ratio <= 3");
}

BENCHMARK(BM_WorkerCpuPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
