// Cloud streamer CPU: the streamer thread's CPU time per second of media while it
// streams the main (1024 kbit/s) and sub (512 kbit/s) video at 25 fps and 8 kHz
// 16-bit audio, fed in real time, to the gateway stub on loopback. Beside it, the
// CPU time of AES-128-CBC (OpenSSL EVP) plus HMAC-SHA256 over the same frames, the
// work no streamer can avoid. Target: within 1.5x of that. Also reported: the
// floor under any streamer here (the low-level AES the media key is used with,
// the frame HMAC and one loopback TCP send per frame), the streamer's user and
// system shares, and the frames per second the gateway checked and logged.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level AES interface the media key is used with
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "bench/h264_second.h"
#include "platform/board_root.h"
#include "tests/support/child_process.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/ws_db_gw.h"
#include "zubo_iot_sdk/zubo_iot_api.h"
#include "zubo_ipc_sdk/TStreamer/tstreamer.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

namespace {

// Each iteration sleeps for this many seconds while the streamer runs, and every per-second figure
// is that iteration's difference divided by 8.
constexpr int kSeconds = 8;
constexpr int kFps = 25;
// 1000000 / 25 = 40000 µs, the spacing of frames and of their pts in both the feeder and the
// floor.
constexpr int kFrameUs = 1000000 / kFps;
constexpr char kMediaKey[] = "m3diaK3ym3diaK3y";
constexpr char kLocalKey[] = "a1b2c3d4e5f6g7h8";
constexpr char kDevId[] = "6cbench0123456789abcd";

using Frames = std::vector<std::vector<uint8_t>>;

Frames audio_second() {
  // 8000 * 2 / 25 = 640 bytes per frame, which is 40 ms of 8 kHz 16-bit mono; the 25 frames make
  // one second.
  return Frames(kFps, std::vector<uint8_t>(8000 * 2 / kFps, 0x11));
}

// CPU nanoseconds of one thread of this process.
int64_t thread_cpu_ns(pid_t tid) {
  // Builds a clock id for the thread's CPU clock from its kernel tid: the inverted tid shifted
  // left three bits, with low bits 6. This lets the benchmark read another thread's CPU time;
  // clock_gettime failing gives -1.
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// User and system CPU ticks of one thread.
std::pair<long, long> thread_ticks(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  std::getline(in, text);
  // The comm field in parentheses may itself hold spaces or ')', so parsing starts after the last
  // ')' plus its following space, where field 3 begins.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  // Counts fields from 3; fields 14 and 15 are the thread's user and system times in clock ticks.
  // A short line leaves them 0.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = atol(f.c_str());
    if (i == 15) stime = atol(f.c_str());
  }
  return {utime, stime};
}

// Scans every task of this process and returns the tid whose comm matches; with several matches
// the last one read wins, and with none it returns -1.
pid_t thread_named(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  pid_t found = -1;
  // The "." and ".." entries have no comm file, so getline fails on them and they are skipped.
  while (dirent* e = readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    if (std::getline(comm, n) && n == name) found = static_cast<pid_t>(atoi(e->d_name));
  }
  closedir(dir);
  return found;
}

// AES-128-CBC and HMAC-SHA256 over every frame of one second: CPU ns.
int64_t reference_ns(const std::vector<const Frames*>& seconds) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(300000);
  uint8_t mac[32];
  unsigned mac_len = 0;
  const uint8_t iv[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  constexpr int kRounds = 20;
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  for (int r = 0; r < kRounds; ++r) {
    for (const Frames* s : seconds) {
      for (const auto& f : *s) {
        int n = 0, m = 0;
        // Re-initialised for every frame, so each frame is encrypted from the same IV with EVP's
        // own padding, as the streamer would encrypt frames one by one.
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t*>(kMediaKey), iv);
        EVP_EncryptUpdate(ctx, out.data(), &n, f.data(), static_cast<int>(f.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
        // The MAC covers the whole ciphertext, n + m bytes including the final padded block.
        HMAC(EVP_sha256(), kLocalKey, 16, out.data(), static_cast<size_t>(n + m), mac, &mac_len);
        benchmark::DoNotOptimize(mac);
      }
    }
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  EVP_CIPHER_CTX_free(ctx);
  // Averaged over 20 passes, each pass being one second of all three streams. The result is this
  // thread's CPU ns per media second.
  return ((b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec)) / kRounds;
}

// The floor under any streamer on this host: the low-level AES-128-CBC the media
// key is used with, the HMAC-SHA256 and one send of each frame, at its time, on a
// loopback TCP connection to a reader thread: CPU ns of one second of media.
int64_t floor_ns(const std::vector<const Frames*>& seconds) {
  const int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port stays 0, so the kernel picks a free port and getsockname writes it back into a for
  // the connect.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 1) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(lfd);
    return -1;
  }
  const int cfd = socket(AF_INET, SOCK_STREAM, 0);
  // With backlog 1 the connect completes before accept is called, so one thread can open both
  // ends.
  if (connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(lfd);
    close(cfd);
    return -1;
  }
  const int sfd = accept(lfd, nullptr, nullptr);
  // Drains the receiving end until EOF, so send never stalls on a full socket buffer. close(cfd)
  // below ends it, and join must wait for that.
  std::thread reader([sfd] {
    std::vector<uint8_t> buf(65536);
    while (read(sfd, buf.data(), buf.size()) > 0) {
    }
  });
  AES_KEY key;
  AES_set_encrypt_key(reinterpret_cast<const uint8_t*>(kMediaKey), 128, &key);
  std::vector<uint8_t> out(300000);
  uint8_t mac[32];
  unsigned mac_len = 0;
  // Paced like the streams themselves: each tick's frames sent at their time.
  constexpr int kRounds = 4;
  timespec t0{}, t1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  const auto start = std::chrono::steady_clock::now();
  for (int tick = 0; tick < kRounds * kFps; ++tick) {
    // Absolute deadlines keep the pacing from drifting. The 100 ticks take about 4 s of wall time,
    // but only this thread's CPU time is counted; the reader's is not.
    std::this_thread::sleep_until(start + std::chrono::microseconds(tick * kFrameUs));
    for (const Frames* s : seconds) {
      const auto& f = (*s)[static_cast<size_t>(tick % kFps)];
      // AES_cbc_encrypt advances the IV it is given, so it is reset for every frame.
      uint8_t iv[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
      // Always adds at least one byte of padding: 100 bytes become 112 with twelve bytes of value
      // 12, and 96 bytes become 112 with a full block of value 16.
      const size_t padded = (f.size() / 16 + 1) * 16;
      memcpy(out.data(), f.data(), f.size());
      memset(out.data() + f.size(), static_cast<int>(padded - f.size()), padded - f.size());
      AES_cbc_encrypt(out.data(), out.data(), padded, &key, iv, AES_ENCRYPT);
      HMAC(EVP_sha256(), kLocalKey, 16, out.data(), 88, mac, &mac_len);
      benchmark::DoNotOptimize(mac);
      // Loops until the whole padded frame is sent, since send may take part of it; an error stops
      // that frame only.
      for (size_t sent = 0; sent < padded;) {
        const ssize_t n = send(cfd, out.data() + sent, padded - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  close(cfd);
  reader.join();
  close(sfd);
  close(lfd);
  // Four rounds of 25 ticks, so dividing by 4 gives CPU ns per media second.
  return ((t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec)) / kRounds;
}

void BM_StreamerCpuPerMediaSecond(benchmark::State& state) {
  char tmpl[] = "/tmp/bench_streamer_XXXXXX";
  // mkdtemp replaces the X's in tmpl, which then names the folder of the database, the gateway
  // output and, at the end, the rm.
  if (mkdtemp(tmpl) == nullptr) return state.SkipWithError("no temporary folder");
  const std::string dir = tmpl;
  plat_set_board_root(dir);
  mkdir((dir + "/kv").c_str(), 0755);
  const uint8_t db_key[16] = {4, 2};
  if (ws_db_init("/kv/", db_key, sizeof db_key) != 0 ||
      iot_wd_common_write("cloud_enc_key", reinterpret_cast<const uint8_t*>(kMediaKey), 17) != 0) {
    return state.SkipWithError("settings database");
  }
  GwCntl* gw = get_gw_cntl();
  // The device id and local key match the --dev-id and --local-key given to the gateway below.
  snprintf(gw->gw_if.id, sizeof gw->gw_if.id, "%s", kDevId);
  snprintf(gw->gw_ai.lckey, sizeof gw->gw_ai.lckey, "%s", kLocalKey);

  const Frames main_s = zubo_bench::h264_second(1024, kFps);
  const Frames sub_s = zubo_bench::h264_second(512, kFps);
  const Frames audio_s = audio_second();
  zubo_ipc_ring_buffer_init(E_CHANNEL_VIDEO, 1024, kFps, 0, nullptr);
  zubo_ipc_ring_buffer_init(E_CHANNEL_VIDEO_SUB, 512, kFps, 0, nullptr);
  // 8000 Hz × 16 bits = 128000 bit/s, which is 125 when a kbit is 1024 bits.
  zubo_ipc_ring_buffer_init(E_CHANNEL_AUDIO, 125, kFps, 0, nullptr);
  std::atomic<bool> feeding{true};
  // Feeds all three channels in real time at 25 fps until feeding is cleared. Frame k == 0 is an
  // I-frame, so there is one GOP per second.
  std::thread feeder([&] {
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; feeding; ++i) {
      // Absolute deadlines, so a late wake-up does not push back later frames. feeding is only
      // checked once per frame, so join can wait up to 40 ms.
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * kFrameUs));
      const size_t k = i % kFps;
      const uint64_t pts = i * kFrameUs;
      zubo_ipc_ring_buffer_append_data(E_CHANNEL_VIDEO, main_s[k].data(), static_cast<uint32_t>(main_s[k].size()),
                                       k == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, pts);
      zubo_ipc_ring_buffer_append_data(E_CHANNEL_VIDEO_SUB, sub_s[k].data(), static_cast<uint32_t>(sub_s[k].size()),
                                       k == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, pts);
      zubo_ipc_ring_buffer_append_data(E_CHANNEL_AUDIO, audio_s[k].data(), static_cast<uint32_t>(audio_s[k].size()),
                                       E_AUDIO_FRAME, pts);
    }
  });

  zubo_test::ChildProcess gateway({"/usr/bin/python3", std::string(ZUBO_SOURCE_DIR) + "/tools/testcloud/gateway.py",
                                   "--out", dir + "/gw", "--user", "u", "--password", "p", "--session", "s1",
                                   "--dev-id", kDevId, "--local-key", kLocalKey, "--media-key", kMediaKey});
  int port = 0;
  std::string line;
  while (port == 0 && gateway.next_line(&line, 30000) == zubo_test::ChildProcess::Line::kRead) {
    // 13 is the length of "PORT gateway ". Reading stops at the first such line, or when next_line
    // gives anything but a line within 30 s.
    if (line.rfind("PORT gateway ", 0) == 0) port = atoi(line.c_str() + 13);
  }
  TStreamer* streamer = GetTStreamerInstance();
  if (port == 0 || streamer == nullptr) {
    // The feeder is stopped and joined on every early return, since destroying a joinable
    // std::thread terminates the program.
    feeding = false;
    feeder.join();
    return state.SkipWithError("gateway or streamer did not start");
  }
  IpcMediaInfo m{};
  for (int ch : {0, 1}) {
    m.channel_enable[ch] = 1;
    m.video_fps[ch] = kFps;
    // Only channels 0 and 1 get fps and codec, while audio is only enabled.
    m.video_codec[ch] = 2;
  }
  m.channel_enable[E_CHANNEL_AUDIO] = 1;
  streamer->ops.SetMediaSetting(&m);
  // The session, user, password and port all match what the gateway was started with.
  const std::string req = R"({"header":{"type":"start","sessionId":"s1"},"msg":{"mode":"wg","username":"u",)"
                          R"("password":"p","streamType":7,"port":)" + std::to_string(port) +
                          R"(,"host":"127.0.0.1"}})";
  cJSON* msg = cJSON_Parse(req.c_str());
  // The start request goes straight to ProcessMqttMessage; msg is deleted once the call returns.
  ProcessMqttMessage(msg);
  cJSON_Delete(msg);

  uint32_t count = 0;
  // Reopens frames.jsonl on every call, so it sees the gateway's later appends; a missing file
  // counts 0.
  const auto logged = [&dir] {
    std::ifstream log(dir + "/gw/frames.jsonl");
    int n = 0;
    for (std::string l; std::getline(log, l);) ++n;
    return n;
  };
  // Waits for more than 3 × 25 = 75 logged lines, so the session is streaming before the thread is
  // looked up and measured.
  const bool streaming = zubo_test::wait_for([&] { return logged() > 3 * kFps; });
  const pid_t tid = thread_named("streamer");  // named by the thread itself once it runs
  // Exactly one session must be open; otherwise the benchmark is skipped.
  GetStreamingSessionNum(&count);
  if (tid < 0 || !streaming || count != 1) {
    feeding = false;
    feeder.join();
    return state.SkipWithError("no session streamed");
  }
  double cpu_ms_per_s = 0;
  double frames_per_s = 0;
  double user_ms_per_s = 0, sys_ms_per_s = 0;
  // Runs once (see Iterations(1)). The streamer thread is measured from outside across an 8 s
  // sleep; for example, 400 ms of CPU in 8 s gives 50 ms/s.
  for (auto _ : state) {
    const int before = logged();
    const int64_t a = thread_cpu_ns(tid);
    const auto ta = thread_ticks(tid);
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const int64_t b = thread_cpu_ns(tid);
    const auto tb = thread_ticks(tid);
    // At 100 ticks per second a tick is 10 ms, so 3 user ticks over 8 s report 3.75 ms/s.
    const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    user_ms_per_s = static_cast<double>(tb.first - ta.first) * tick_ms / kSeconds;
    sys_ms_per_s = static_cast<double>(tb.second - ta.second) * tick_ms / kSeconds;
    cpu_ms_per_s = static_cast<double>(b - a) / 1e6 / kSeconds;
    frames_per_s = static_cast<double>(logged() - before) / kSeconds;
  }
  // Stopped before the references run, so the feeder does not share the CPU with them.
  feeding = false;
  feeder.join();
  const double ref_ms_per_s = static_cast<double>(reference_ns({&main_s, &sub_s, &audio_s})) / 1e6;
  const double floor_ms_per_s = static_cast<double>(floor_ns({&main_s, &sub_s, &audio_s})) / 1e6;
  state.counters["floor_lowlevel_aes_hmac_send_cpu_ms_per_s"] = floor_ms_per_s;
  state.counters["streamer_cpu_ms_per_s"] = cpu_ms_per_s;
  state.counters["aes_hmac_cpu_ms_per_s"] = ref_ms_per_s;
  state.counters["gateway_frames_per_s"] = frames_per_s;
  state.counters["streamer_user_ms_per_s"] = user_ms_per_s;  // clock ticks: 10 ms steps over the run
  state.counters["streamer_sys_ms_per_s"] = sys_ms_per_s;
  state.counters["ratio"] = cpu_ms_per_s / ref_ms_per_s;
  state.counters["ratio_to_floor"] = cpu_ms_per_s / floor_ms_per_s;
  // For example, a reference of 20 ms/s and a streamer at 28 ms/s give a ratio of 1.4, which is
  // within the 1.5x target, so the counter is 1.
  state.counters["within_target"] = cpu_ms_per_s <= 1.5 * ref_ms_per_s ? 1 : 0;
  state.SetLabel("target <= 1.5x AES-128-CBC + HMAC-SHA256 of the same bytes");
  std::system(("rm -rf " + dir).c_str());
}
// A single iteration, since each one already spans 8 s on top of a gateway process and a session.
BENCHMARK(BM_StreamerCpuPerMediaSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
