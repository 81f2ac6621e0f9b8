// Doorbell video message: collecting a clip (one second of 1024 kbit/s H.264 at
// 25 fps and 25 frames of 8 kHz 16-bit PCM a round, through the append the
// recording thread runs) beside the cipher call alone (the SDK's AES-128-CBC pair)
// on its I frames and audio plus a copy of the P frames into a clip-sized buffer.
// Target ratio <= 1.3. For scale, the same work with OpenSSL's EVP cipher.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/h264_second.h"
#include "zubo_ipc_sdk/video_msg/video_msg.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace {

constexpr int kFps = 25;
constexpr uint32_t kAudioFrame = 640;  // 40 ms of 8 kHz 16-bit PCM
constexpr uint32_t kClipBytes = 1617792;  // the application's clip buffer
constexpr int kRefRounds = 200;
constexpr uint8_t kKey[16] = {'3', 'f', '9', 'a', '0', 'c', '5', 'e', '1', 'b', '7', 'd', '2', '8', '6', '4'};
constexpr uint8_t kIv[16] = {0x5e, 0x81, 0xc4, 0xa7, 0xf0, 0x2d, 0x9b, 0x36,
                             0xa1, 0xc8, 0xe4, 0xf0, 0x7b, 0x2d, 0x59, 0x30};

struct Second {
  std::vector<std::vector<uint8_t>> video = zubo_bench::h264_second(1024, kFps);
  std::vector<uint8_t> audio = std::vector<uint8_t>(kAudioFrame, 0x21);
  int64_t bytes() const {
    int64_t n = static_cast<int64_t>(audio.size()) * kFps;
    for (const auto& v : video) n += static_cast<int64_t>(v.size());
    return n;
  }
};

IpcMediaInfo media() {
  IpcMediaInfo m{};
  m.channel_enable[0] = 1;
  m.channel_enable[9] = 1;
  m.video_fps[0] = kFps;
  m.video_bitrate[0] = 1024;
  m.video_width[0] = 1280;
  m.video_height[0] = 720;
  m.video_codec[0] = MEDIA_CODEC_VIDEO_H264;
  m.audio_codec[9] = MEDIA_CODEC_AUDIO_PCM;
  m.audio_sample[9] = 8000;
  m.audio_databits[9] = 16;
  return m;
}

// A new message once the previous one was handed over (the ring buffer is not fed,
// so the recording thread itself appends nothing). A message left recording by an
// earlier run of the benchmark goes on.
bool g_recording = false;
void start_message() {
  static const char kPicture[] = "\xff\xd8 picture \xff\xd9";
  while (!g_recording && __leave_video_msg(kPicture, sizeof kPicture, 5) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_recording = true;
}

// Nanoseconds of the cipher on the I frames and audio plus a copy of the P frames
// of one second, into a buffer of the clip's size: with the SDK's pair, or with EVP.
double reference_ns(const Second& s, bool evp) {
  std::vector<uint8_t> clip(kClipBytes);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  size_t at = 0;
  const auto put = [&](const std::vector<uint8_t>& frame, bool encrypt) {
    if (at + frame.size() + 40 >= clip.size()) at = 0;
    uint8_t* out = clip.data() + at;
    const auto size = static_cast<uint32_t>(frame.size());
    if (encrypt && evp) {
      int n = 0, tail = 0;
      EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, kIv);
      EVP_EncryptUpdate(ctx, out, &n, frame.data(), static_cast<int>(size));
      EVP_EncryptFinal_ex(ctx, out + n, &tail);
      at += static_cast<size_t>(n + tail);
    } else if (encrypt) {
      uint32_t len = 0;
      OpensslAES_CBC128_encrypt(frame.data(), size, out, &len, kKey, kIv);
      at += len;
    } else {
      memcpy(out, frame.data(), size);
      at += size;
    }
    benchmark::DoNotOptimize(clip.data());
  };
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < kRefRounds; ++r) {
    for (size_t i = 0; i < s.video.size(); ++i) {
      put(s.video[i], i == 0);
      put(s.audio, true);
    }
  }
  const std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - t0;
  EVP_CIPHER_CTX_free(ctx);
  return d.count() / kRefRounds;
}

void BM_ClipCollection(benchmark::State& state) {
  static const IpcMediaInfo m = media();
  static const int inited = zubo_ipc_video_msg_init(&m, VIDEO_MSG_AUDIO_VIDEO, 10);
  if (inited != 0) {
    state.SkipWithError("init failed");
    return;
  }
  const Second s;
  std::vector<MediaFrame> frames;
  uint64_t pts = 0;
  for (size_t i = 0; i < s.video.size(); ++i, pts += 40000) {
    frames.push_back({i == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, const_cast<uint8_t*>(s.video[i].data()),
                      static_cast<uint32_t>(s.video[i].size()), pts, pts / 1000});
    frames.push_back({E_AUDIO_FRAME, const_cast<uint8_t*>(s.audio.data()), kAudioFrame, pts, pts / 1000});
  }
  start_message();
  std::chrono::duration<double, std::nano> spent{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < frames.size(); ++i) {
      const int ret = __append_media_frame(&frames[i]);
      if (ret == VIDEO_MSG_CLIP_DONE) {
        // Buffer full: the recording thread uploads (and fails, offline) and frees it.
        spent += std::chrono::steady_clock::now() - t0;
        state.PauseTiming();
        g_recording = false;
        start_message();
        state.ResumeTiming();
        t0 = std::chrono::steady_clock::now();
        i = static_cast<size_t>(-1);  // a clip starts at an I frame: the second again (counted once)
      } else if (ret != 0) {
        state.SkipWithError("append failed");
        return;
      }
    }
    spent += std::chrono::steady_clock::now() - t0;
  }
  const double ns = spent.count() / static_cast<double>(state.iterations());
  const double ref = reference_ns(s, false);
  state.counters["collect_us_per_s"] = ns / 1000;
  state.counters["cipher_copy_us_per_s"] = ref / 1000;
  state.counters["ratio"] = ns / ref;
  state.counters["evp_copy_us_per_s"] = reference_ns(s, true) / 1000;
  state.SetBytesProcessed(state.iterations() * s.bytes());
  state.SetLabel("target ratio <= 1.3");
}

BENCHMARK(BM_ClipCollection)->Unit(benchmark::kMicrosecond);

}  // namespace
