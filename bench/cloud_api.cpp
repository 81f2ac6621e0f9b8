// The cloud API's costs beside their references, each printed as a counter with
// the reference's figure and the ratio:
// - building a request with a 1 KB body beside bare MD5 of the sign text plus
//   AES-128-ECB of the body on libmbedcrypto (target >= 50% of the reference's speed);
// - reading a 90 KB signed reply beside cJSON_Parse of the reply and of its
//   plain text plus AES of it (target within 1.5x of the reference's time);
// - the firmware download with its digest from the test cloud beside curl from
//   the same server piped to sha256sum (target >= 80% of curl's speed).
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <malloc.h>
#include <mbedtls/aes.h>
#include <mbedtls/md5.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/testcloud.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/aes_inf.h"
#include "zubo_base/uni_base64.h"
#include "zubo_base/uni_md5.h"
#include "zubo_iot_sdk/iot_download.h"
#include "zubo_iot_sdk/iot_httpc.h"
#include "zubo_middleware/tls/zubo_tls.h"

namespace {

using Clock = std::chrono::steady_clock;
const char kKey[] = "K7fQ2mZpX9vL4sT1aB3cD5eF6gH8jJ0k";
std::string g_ca_file;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string json_body(size_t size) {
  std::string body = "{\"data\":\"";
  body += std::string(size - body.size() - 2, 'x');
  return body + "\"}";
}

void BM_RequestBuild1KB(benchmark::State& state) {
  const std::string text = json_body(1024);
  std::vector<char> body(text.size() + 64);
  std::string url;
  std::string form;
  // Reference: MD5 over a sign text of the request's length and AES-128-ECB of the body.
  const std::string sign_text = std::string(220, 'q') + kKey;
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_enc(&aes, reinterpret_cast<const uint8_t*>(kKey), 128);
  std::vector<uint8_t> padded(text.size() / 16 * 16 + 16, 16);
  std::copy(text.begin(), text.end(), padded.begin());
  std::vector<uint8_t> cipher(padded.size());
  uint8_t digest[16];
  // Both run in turn, so that the machine's load falls on both alike.
  double ours = 0;
  double ref = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    memcpy(body.data(), text.c_str(), text.size() + 1);
    const IotHttpcReq req{"zubo.device.property.save", "1.0", nullptr, kKey, "6c1234567890abcdefghij",
                          body.data(), static_cast<uint32_t>(body.size()), nullptr};
    if (iot_httpc_make_request("https://localhost:9442/d.json", req, 1700000000, &url, &form) != 0) {
      state.SkipWithError("request not built");
      return;
    }
    benchmark::DoNotOptimize(form.data());
    ours += seconds_since(start);
    start = Clock::now();
    mbedtls_md5_ret(reinterpret_cast<const uint8_t*>(sign_text.data()), sign_text.size(), digest);
    for (size_t off = 0; off < cipher.size(); off += 16) {
      mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, padded.data() + off, cipher.data() + off);
    }
    benchmark::DoNotOptimize(cipher.data());
    benchmark::DoNotOptimize(digest);
    ref += seconds_since(start);
  }
  mbedtls_aes_free(&aes);
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = ours / n * 1e6;
  state.counters["bare_md5_aes_us"] = ref / n * 1e6;
  state.counters["speed_vs_bare"] = ref / ours;
  state.SetLabel("target speed_vs_bare >= 0.5");
}

std::string signed_reply(const std::string& plain, uint32_t t) {
  uint8_t* out = nullptr;
  uint32_t len = 0;
  aes128_ecb_encode(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size()), &out, &len,
                    reinterpret_cast<const uint8_t*>(kKey));
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  uni_base64_encode(out, b64.data(), static_cast<int>(len));
  b64.resize(strlen(b64.c_str()));
  Free(out);
  const std::string text = "result=" + b64 + "||t=" + std::to_string(t) + "||" + kKey;
  UniMd5Ctx ctx;
  uni_md5_init(&ctx);
  uni_md5_update(&ctx, text.data(), static_cast<uint32_t>(text.size()));
  uint8_t d[16];
  uni_md5_final(&ctx, d);
  char sign[17];
  for (int i = 0; i < 8; ++i) snprintf(sign + 2 * i, 3, "%02x", d[4 + i]);
  return "{\"t\":" + std::to_string(t) + ",\"sign\":\"" + sign + "\",\"result\":\"" + b64 + "\"}";
}

void BM_ReadReply90KB(benchmark::State& state) {
  // A plain reply of about 67 KB: 90 KB once encrypted and Base64-encoded.
  std::string items;
  for (int i = 0; items.size() < 66 * 1024; ++i) {
    items += (i ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"name\":\"timer-" +
             std::to_string(i) + "\",\"on\":true}";
  }
  const std::string plain = "{\"success\":true,\"t\":1700000005,\"result\":{\"timers\":[" + items + "]}}";
  const std::string reply = signed_reply(plain, 1700000005);
  // Reference: cJSON_Parse of the reply and of the plain text, and AES of the cipher text.
  std::vector<uint8_t> cipher(plain.size() / 16 * 16 + 16);
  std::vector<uint8_t> clear(cipher.size());
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_dec(&aes, reinterpret_cast<const uint8_t*>(kKey), 128);
  // Both sides build and free the same trees in turn. With glibc's heap trimming,
  // the side that frees last hands the tree's pages back to the kernel and the
  // other side faults them in again on its next parse (tens of microseconds per
  // page on a virtual machine): the heap is kept instead, so each side is timed
  // on its own work.
  struct KeptHeap {
    KeptHeap() { mallopt(M_TRIM_THRESHOLD, 64 << 20); }
    ~KeptHeap() { mallopt(M_TRIM_THRESHOLD, 128 * 1024); }  // glibc's default
  } kept_heap;
  double ours = 0;
  double ref = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    IotHttpcReply out;
    if (iot_httpc_read_reply(reply.data(), reply.size(), kKey, &out) != 0) {
      state.SkipWithError("reply not read");
      return;
    }
    cJSON_Delete(out.result);
    ours += seconds_since(start);
    start = Clock::now();
    cJSON* outer = cJSON_Parse(reply.c_str());
    for (size_t off = 0; off < cipher.size(); off += 16) {
      mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_DECRYPT, cipher.data() + off, clear.data() + off);
    }
    cJSON* inner = cJSON_Parse(plain.c_str());
    benchmark::DoNotOptimize(clear.data());
    cJSON_Delete(inner);
    cJSON_Delete(outer);
    ref += seconds_since(start);
  }
  mbedtls_aes_free(&aes);
  const auto n = static_cast<double>(state.iterations());
  state.counters["reply_KB"] = static_cast<double>(reply.size()) / 1024;
  state.counters["ours_us"] = ours / n * 1e6;
  state.counters["parse_aes_us"] = ref / n * 1e6;
  state.counters["time_vs_ref"] = ours / ref;
  state.SetLabel("target time_vs_ref <= 1.5");
}

int discard(void*, uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t* remain) {
  *remain = 0;
  return 0;
}

void BM_FirmwareDownload32MB(benchmark::State& state) {
  constexpr uint32_t kBytes = 32u << 20;
  uni_log_create_manage(LOG_LEVEL_ERR, 1024, &uni_log_output);
  char dir_template[] = "/tmp/cloud_bench_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string file = dir + "/fw.bin";
  {
    std::string data(kBytes, '\0');
    std::mt19937 gen(3);
    for (char& c : data) c = static_cast<char>(gen());
    std::ofstream(file, std::ios::binary) << data;
  }
  zubo_test::TestCloud cloud;
  if (!cloud.ready() || !cloud.ok("{\"cmd\":\"file\",\"name\":\"fw.bin\",\"path\":\"" + file + "\"}")) {
    state.SkipWithError("test cloud did not start");
    return;
  }
  g_ca_file = cloud.ca_file();
  const std::string url = "https://localhost:" + std::to_string(cloud.port("api")) + "/files/fw.bin";
  double ours = 0;
  int job = 0;
  for (auto _ : state) {
    uint8_t digest[32];
    const auto start = Clock::now();
    if (httpc_get_file_v10(url.c_str(), 16384, discard, &job, kBytes, reinterpret_cast<const uint8_t*>(kKey), 16,
                           digest) != 0) {
      state.SkipWithError("download failed");
      return;
    }
    ours = kBytes / 1e6 / seconds_since(start);
  }
  const auto start = Clock::now();
  const std::string curl = "curl -s --cacert " + g_ca_file + " '" + url + "' | sha256sum >/dev/null";
  const bool curl_ok = std::system(curl.c_str()) == 0;
  const double theirs = kBytes / 1e6 / seconds_since(start);
  std::system(("rm -rf " + dir).c_str());
  if (!curl_ok) {
    state.SkipWithError("curl failed");
    return;
  }
  state.counters["ours_MB_per_s"] = ours;
  state.counters["curl_sha256sum_MB_per_s"] = theirs;
  state.counters["speed_vs_curl"] = ours / theirs;
  state.SetLabel("target speed_vs_curl >= 0.8");
}

BENCHMARK(BM_RequestBuild1KB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadReply90KB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirmwareDownload32MB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The device core's CA list stands here for the test cloud's CA.
int cloud_add_ca_to_tls(mbedtls_x509_crt* chain, const char*) {
  return mbedtls_x509_crt_parse_file(chain, g_ca_file.c_str());
}

int cloud_replace_ca(const char*) { return 0; }

void log_serv_handle_err_log_seq_cb(LogSeq*, uint32_t, uint32_t) {}
