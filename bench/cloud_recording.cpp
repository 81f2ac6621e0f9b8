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

#include "tests/support/testcloud.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/cloud_oss.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_ipc_sdk/cloud_storage/cloud_storage.h"
#include "zubo_middleware/tls/zubo_tls.h"

namespace {

constexpr char kDomain[] = "storage.test";
constexpr char kKey[] = "Mk7pQ2xR9tV4yN6w";
constexpr uint8_t kIv[16] = {0x9b, 0x27, 0xe0, 0x4c, 0x5a, 0x13, 0xd8, 0xf6,
                             0xe1, 0xc0, 0x7b, 0x45, 0xa2, 0x96, 0x8d, 0x3f};
constexpr int kFps = 25;
constexpr size_t kIFrame = 20000;
constexpr size_t kPFrame = 4500;  // 20000 + 24 x 4500 bytes: 1024 kbit/s
constexpr size_t kAudio = 640;
constexpr uint32_t kEncCap = 196608;
constexpr int kSliceSecs = 3;

int resolve(const char*, uint32_t* addr, void*) {
  *addr = 0x7f000001;
  return 0;
}

void quiet(const char*) {}

void put(char* dst, size_t size, const std::string& src) { snprintf(dst, size, "%s", src.c_str()); }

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
  std::unique_ptr<zubo_test::TestCloud> cloud;
  Second second;
  std::string slice_file;
  std::string storage_ca;
  int port = 0;
  bool ready = false;

  World() {
    uni_log_create_manage(LOG_LEVEL_ERR, 1024, quiet);
    uni_time_init();
    uni_time_set_posix(static_cast<uint32_t>(time(nullptr)), TIME_SRC_TM);
    unw_register_gethostbyname(resolve);
    cloud = std::make_unique<zubo_test::TestCloud>();
    if (!cloud->ready()) return;
    port = cloud->port("storage");
    const std::string storage = R"({"provider":"s3","ak":"AKIDBENCH","sk":"bench/secret","expiration":")" +
                                std::to_string(time(nullptr) + 86400) +
                                R"(","bucket":"zb-media","endpoint":"storage.test:)" + std::to_string(port) +
                                R"(","region":"us-east-1","mode":"alltime","token":"BENCHTOKEN",)"
                                R"("pathConfig":{"mediaStor":"/media/bench"}})";
    const std::string device = R"({"uuid":"zbbench","auth_key":"K7fQ2mZpX9vL4sT1aB3cD5eF6gH8jJ0k","dev_id":)"
                               R"("6cbench","sec_key":"0123456789abcdef","local_key":"fedcba9876543210",)"
                               R"("storage":{"MediaStor":)" + storage + "}}";
    if (!cloud->ok(R"({"cmd":"device","device":)" + device + "}")) return;
    GwCntl* gw = get_gw_cntl();
    put(gw->gw_if.id, sizeof gw->gw_if.id, "6cbench");
    put(gw->gw_ai.key, sizeof gw->gw_ai.key, "0123456789abcdef");
    put(gw->gw_ai.hs_url, sizeof gw->gw_ai.hs_url, cloud->url());
    gw->gw_wsm.stat = GW_ACTIVATED;
    zubo_tls_set_ssl_verify(MBEDTLS_SSL_VERIFY_OPTIONAL);
    const int boot = cloud_require_new_ca("localhost", 1);
    zubo_tls_set_ssl_verify(MBEDTLS_SSL_VERIFY_REQUIRED);
    cloud_storage_ctx_t& c = g_cloud_storage;
    c.config = std::make_unique<cloud_storage_cfg_t>();
    if (boot != 0 || cloud_get_storage_config(c.config.get(), 1) != 0 ||
        cloud_require_new_ca((std::string("zb-media.") + kDomain).c_str(), 2) != 0)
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
    const std::string dir = cloud->ca_file().substr(0, cloud->ca_file().rfind('/'));
    slice_file = dir + "/bench_slice.media";
    std::ofstream(slice_file, std::ios::binary) << slice;
    storage_ca = dir + "/storage1/ca.pem";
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
  const std::string host = std::string("zb-media.") + kDomain;
  const std::string cmd = "curl -s -o /dev/null --cacert " + w.storage_ca + " --resolve " + host + ":" +
                          std::to_string(w.port) + ":127.0.0.1 -H 'Content-Type: media/av' -H 'Expect:' -T " +
                          w.slice_file + " https://" + host + ":" + std::to_string(w.port) + "/media/bench/curl.media";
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
