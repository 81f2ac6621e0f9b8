// Pack plus parse of a 300-byte DP report in a binary MQTT frame beside AES-128-ECB
// of the same bytes on libmbedcrypto alone (encrypt and decrypt, the key schedules
// made once); target: within 3x of the reference's time.
#include <benchmark/benchmark.h>
#include <mbedtls/aes.h>

#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_iot_sdk/frame_codec.h"
#include "zubo_iot_sdk/gw_cntl.h"

namespace {

// Thread CPU time: the machine is shared, wall time would count other processes.
struct Clock {
  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
};
constexpr char kKey[] = "a1b2c3d4e5f6g7h8";

double seconds_since(double start) { return Clock::now() - start; }

// A DP report of 300 bytes: {"dps":{"101":"xxx..."}}.
std::string dp_report() {
  std::string r = "{\"dps\":{\"101\":\"";
  r += std::string(300 - r.size() - 3, 'x');
  return r + "\"}}";
}

void BM_PackParseDpReport300(benchmark::State& state) {
  uni_log_set_level(LOG_LEVEL_ERR);
  GwCntl* gw = get_gw_cntl();
  snprintf(gw->gw_if.pv, sizeof gw->gw_if.pv, "2.2");
  snprintf(gw->gw_ai.lckey, sizeof gw->gw_ai.lckey, "%s", kKey);
  const std::string report = dp_report();
  // Reference: the same 300 bytes, PKCS#7-padded, encrypted and decrypted.
  mbedtls_aes_context enc, dec;
  mbedtls_aes_init(&enc);
  mbedtls_aes_init(&dec);
  mbedtls_aes_setkey_enc(&enc, reinterpret_cast<const uint8_t*>(kKey), 128);
  mbedtls_aes_setkey_dec(&dec, reinterpret_cast<const uint8_t*>(kKey), 128);
  std::vector<uint8_t> padded(report.size() / 16 * 16 + 16, static_cast<uint8_t>(16 - report.size() % 16));
  std::copy(report.begin(), report.end(), padded.begin());
  std::vector<uint8_t> cipher(padded.size()), plain(padded.size());
  double ours = 0;
  double ref = 0;
  // Both run in turn, so that the machine's load falls on both alike.
  for (auto _ : state) {
    auto start = Clock::now();
    uint8_t* frame = nullptr;
    uint32_t len = 0;
    uint8_t* text = nullptr;
    if (pack_data_with_cmd(FRAME_CMD_MQTT, report.c_str(), 4, 1, &frame, &len) != 0 ||
        parse_data_with_cmd(FRAME_CMD_MQTT, frame, len, &text) != 0) {
      state.SkipWithError("frame not packed or parsed");
      return;
    }
    benchmark::DoNotOptimize(text);
    Free(frame);
    Free(text);
    ours += seconds_since(start);
    start = Clock::now();
    for (size_t off = 0; off < padded.size(); off += 16) {
      mbedtls_aes_crypt_ecb(&enc, MBEDTLS_AES_ENCRYPT, padded.data() + off, cipher.data() + off);
    }
    for (size_t off = 0; off < cipher.size(); off += 16) {
      mbedtls_aes_crypt_ecb(&dec, MBEDTLS_AES_DECRYPT, cipher.data() + off, plain.data() + off);
    }
    benchmark::DoNotOptimize(plain.data());
    ref += seconds_since(start);
  }
  mbedtls_aes_free(&enc);
  mbedtls_aes_free(&dec);
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = ours / n * 1e6;
  state.counters["mbedtls_ecb_us"] = ref / n * 1e6;
  state.counters["time_vs_mbedtls"] = ours / ref;
  state.SetLabel("target time_vs_mbedtls <= 3");
}
BENCHMARK(BM_PackParseDpReport300);

}  // namespace
