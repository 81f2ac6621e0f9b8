// The recorder's work per second of a 1024 kbit/s stream (25 fps, GOP 25, with
// 8 kHz 16-bit audio), fed faster than real time: frame intake with encryption of
// I frames and audio, slices of 3 s uploaded to the test cloud's storage stub over
// S3. Beside it, in the same run: the floor (the same cipher call over the bytes
// it encrypts plus a memcpy of the rest), EVP AES-128-CBC over the same bytes, and
// curl PUTs of one slice to the same stub.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/storage_stub.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/cloud_oss.h"
#include "zubo_ipc_sdk/cloud_storage/cloud_storage.h"

namespace {

constexpr char kKey[] = "Mk7pQ2xR9tV4yN6w";
constexpr uint8_t kIv[16] = {0x9b, 0x27, 0xe0, 0x4c, 0x5a, 0x13, 0xd8, 0xf6,
                             0xe1, 0xc0, 0x7b, 0x45, 0xa2, 0x96, 0x8d, 0x3f};
constexpr int kFps = 25;
constexpr size_t kIFrame = 20000;
constexpr size_t kPFrame = 4500;  // 20000 + 24 x 4500 bytes: 1024 kbit/s
constexpr size_t kAudio = 640;
constexpr uint32_t kEncCap = 196608;
constexpr int kSliceSecs = 3;

void quiet(const char*) {}

std::string bytes(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 17) >> 3);
  return out;
}

// One second of the stream.
struct Second {
  std::vector<std::string> video;  // [0] the I frame
  std::vector<std::string> audio;
  Second() {
    video.push_back(bytes(kIFrame, 1));
    for (int i = 1; i < kFps; ++i) video.push_back(bytes(kPFrame, static_cast<unsigned>(i + 1)));
    for (int i = 0; i < kFps; ++i) audio.push_back(bytes(kAudio, static_cast<unsigned>(100 + i)));
  }
};

struct World {
  zubo_bench::StorageStub stub;
  Second second;
  std::string slice_file;
  bool ready = false;

  World() {
    uni_log_create_manage(LOG_LEVEL_ERR, 1024, quiet);
    cloud_storage_ctx_t& c = g_cloud_storage;
    c.config = std::make_unique<cloud_storage_cfg_t>();
    if (!stub.start("MediaStor", "alltime", "mediaStor", "/media/bench") ||
        cloud_get_storage_config(c.config.get(), 1) != 0 || !stub.trust_storage())
      return;
    // The recorder's record as start-up leaves it for this stream description.
    memcpy(c.key, kKey, sizeof c.key);
    memcpy(c.iv, kIv, sizeof c.iv);
    c.slice_secs = kSliceSecs;
    c.enc_cap = kEncCap;
    c.enc_buf = static_cast<uint8_t*>(malloc(kEncCap + 16));
    c.buf_cap = (1024 * 1024 / 8) * (kSliceSecs + 1) + (kSliceSecs + 1) * 16000;
    c.buf = static_cast<uint8_t*>(malloc(c.buf_cap));
    c.group_start = c.slice_start = c.last_uploaded_end = uni_time_get_posix();
    snprintf(c.slice_name, sizeof c.slice_name, "%u_0000.media", c.group_start);
    // One slice of the stream for curl.
    std::string slice;
    for (int s = 0; s < kSliceSecs; ++s) {
      for (int i = 0; i < kFps; ++i) slice += std::string(24, 'h') + second.video[i] + second.audio[i];
    }
    slice_file = stub.file("bench_slice.media");
    std::ofstream(slice_file, std::ios::binary) << slice;
    ready = c.enc_buf != nullptr && c.buf != nullptr;
  }
};

World& world() {
  static World w;
  return w;
}

// One second of frames through the recorder's intake; a frame refused at a cut is
// offered again, as the recorder does.
void BM_RecorderPerStreamSecond(benchmark::State& state) {
  World& w = world();
  if (!w.ready) {
    state.SkipWithError("test cloud not ready");
    return;
  }
  // Stamps run on across the benchmark's runs.
  static uint64_t stamp = uint64_t{g_cloud_storage.group_start} * 1000;
  static uint64_t pts = 0;
  int64_t slices = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFps; ++i, stamp += 40, pts += 40000) {
      std::string& v = w.second.video[i];
      MediaFrame video{i == 0 ? uint32_t{E_VIDEO_I_FRAME} : uint32_t{E_VIDEO_PB_FRAME},
                       reinterpret_cast<uint8_t*>(v.data()), static_cast<uint32_t>(v.size()), pts, stamp};
      int ret = __upload_media_frame(&video, -1);
      if (ret == CLOUD_STORAGE_ERR_CUT) {
        ++slices;
        ret = __upload_media_frame(&video, -1);
      }
      std::string& a = w.second.audio[i];
      MediaFrame audio{E_AUDIO_FRAME, reinterpret_cast<uint8_t*>(a.data()), static_cast<uint32_t>(a.size()), pts,
                       stamp};
      if (ret == 0) ret = __upload_media_frame(&audio, -1);
      if (ret != 0) {
        state.SkipWithError(("frame refused " + std::to_string(ret)).c_str());
        return;
      }
    }
  }
  state.counters["slices"] = static_cast<double>(slices);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kIFrame + 24 * kPFrame + 25 * kAudio));
}
BENCHMARK(BM_RecorderPerStreamSecond)->Unit(benchmark::kMillisecond)->MinTime(6.0);

// One slice upload of the same size as the recorder's (its CPU per stream second
// is a third of this): where the recorder's time beyond the floor goes.
void BM_SlicePut(benchmark::State& state) {
  World& w = world();
  if (!w.ready) {
    state.SkipWithError("test cloud not ready");
    return;
  }
  std::ifstream in(w.slice_file, std::ios::binary);
  const std::string slice((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto _ : state) {
    if (cloud_storage_put("bench_put.media", "media/av", reinterpret_cast<const uint8_t*>(slice.data()),
                          static_cast<uint32_t>(slice.size())) != 0) {
      state.SkipWithError("upload failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(slice.size()));
}
BENCHMARK(BM_SlicePut)->Unit(benchmark::kMillisecond);

// The floor: the same cipher call over I frames and audio, a memcpy of P frames.
void BM_FloorPerStreamSecond(benchmark::State& state) {
  World& w = world();
  std::vector<uint8_t> out(kEncCap + 16);
  std::vector<uint8_t> slice((1024 * 1024 / 8) * 2);
  for (auto _ : state) {
    size_t at = 0;
    for (int i = 0; i < kFps; ++i) {
      const std::string& v = w.second.video[i];
      if (i == 0) {
        uint32_t len = static_cast<uint32_t>(out.size());
        OpensslAES_CBC128_encrypt(reinterpret_cast<const uint8_t*>(v.data()), static_cast<uint32_t>(v.size()),
                                  out.data(), &len, reinterpret_cast<const uint8_t*>(kKey), kIv);
        benchmark::DoNotOptimize(out.data());
      } else {
        memcpy(slice.data() + at, v.data(), v.size());
        at += v.size();
      }
      const std::string& a = w.second.audio[i];
      uint32_t len = static_cast<uint32_t>(out.size());
      OpensslAES_CBC128_encrypt(reinterpret_cast<const uint8_t*>(a.data()), static_cast<uint32_t>(a.size()),
                                out.data(), &len, reinterpret_cast<const uint8_t*>(kKey), kIv);
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FloorPerStreamSecond)->Unit(benchmark::kMillisecond);

// EVP AES-128-CBC over the same encrypted bytes.
void BM_EvpCbcPerStreamSecond(benchmark::State& state) {
  World& w = world();
  std::vector<uint8_t> out(kEncCap + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    for (int i = 0; i < kFps; ++i) {
      const std::string& data = i == 0 ? w.second.video[0] : w.second.audio[i];
      int n = 0;
      int tail = 0;
      EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t*>(kKey), kIv);
      EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const uint8_t*>(data.data()),
                        static_cast<int>(data.size()));
      EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
      benchmark::DoNotOptimize(out.data());
    }
  }
  EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(BM_EvpCbcPerStreamSecond)->Unit(benchmark::kMillisecond);

// curl -T of one 3 s slice to the same stub (refused unsigned once the body is in:
// a transport reference), per stream second.
void BM_CurlSlicePerStreamSecond(benchmark::State& state) {
  World& w = world();
  if (!w.ready) {
    state.SkipWithError("test cloud not ready");
    return;
  }
  const std::string cmd = w.stub.curl_put(w.slice_file, "media/av", "/media/bench/curl.media");
  for (auto _ : state) {
    if (system(cmd.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.counters["stream_seconds_per_put"] = kSliceSecs;
}
BENCHMARK(BM_CurlSlicePerStreamSecond)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
