// MD5, SHA-1 and AES-128-CBC throughput against `openssl speed -evp` on the same
// machine; target: within 3x of OpenSSL.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "zubo_base/aes_inf.h"
#include "zubo_base/uni_md5.h"
#include "zubo_base/uni_sha1.h"

namespace {

// Matches the `-bytes` argument given to openssl, so both sides measure the same block size.
constexpr int kBlock = 16384;

// MB/s of `openssl speed -evp ALG` on 16 KB blocks, 0 when it cannot be run.
double openssl_mbps(const std::string& alg) {
  // Caches per algorithm because the benchmark function may be entered several times, and each
  // openssl run takes about a second.
  static std::map<std::string, double> cache;
  if (auto it = cache.find(alg); it != cache.end()) return it->second;
  const std::string cmd = "openssl speed -evp " + alg + " -bytes " + std::to_string(kBlock) +
                          " -seconds 1 -mr 2>/dev/null";
  double bytes_per_s = 0;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
      // With `-mr` the result comes on lines starting "+F:"; the figure after the last colon is
      // read as bytes per second. If no such line appears, or popen fails, the result stays 0.
      if (std::strncmp(line, "+F:", 3) == 0) bytes_per_s = std::stod(std::strrchr(line, ':') + 1);
    }
    pclose(p);
  }
  // Converts to MB/s, e.g. 1.6e9 bytes/s becomes 1600.
  return cache[alg] = bytes_per_s / 1e6;
}

void report(benchmark::State& state, const std::string& alg) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
  const double ref = openssl_mbps(alg);
  // kIsRate divides by elapsed time: 1000 iterations give 16.384 MB, and over 0.01 s that reads
  // 1638.4 MB/s.
  state.counters["MBps"] = benchmark::Counter(static_cast<double>(kBlock) / 1e6 * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
  state.counters["openssl_MBps"] = ref;
  state.SetLabel("target: openssl_MBps / MBps <= 3");
}

// One digest of a 16 KB block per iteration; final takes the context first.
template <typename Ctx, size_t N>
void digest_loop(benchmark::State& state, void (*init)(Ctx*), void (*update)(Ctx*, const void*, uint32_t),
                 void (*final)(Ctx*, uint8_t*)) {
  // A fresh context per iteration means each timed digest includes init and final, as one 16 KB
  // message.
  std::vector<uint8_t> data(kBlock, 0x5A);
  uint8_t digest[N];
  for (auto _ : state) {
    Ctx ctx;
    init(&ctx);
    update(&ctx, data.data(), kBlock);
    final(&ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
}

void BM_Md5(benchmark::State& state) {
  digest_loop<UniMd5Ctx, 16>(state, uni_md5_init, uni_md5_update, uni_md5_final);
  report(state, "md5");
}

void BM_Sha1(benchmark::State& state) {
  digest_loop<Sha1Ctx, 20>(state, sha1_init, sha1_update,
                           [](Sha1Ctx* ctx, uint8_t* digest) { sha1_final(digest, ctx); });
  report(state, "sha1");
}

void BM_Aes128Cbc(benchmark::State& state) {
  std::vector<uint8_t> data(kBlock, 0x5A);
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t iv[16] = {};
  for (auto _ : state) {
    // Encrypts in place, so each iteration runs over the previous iteration's cipher text; the
    // bytes change but the length stays 16 KB.
    aes128_cbc_encode_raw(data.data(), kBlock, key, iv, data.data());
    benchmark::DoNotOptimize(data.data());
  }
  report(state, "aes-128-cbc");
}

BENCHMARK(BM_Md5);
BENCHMARK(BM_Sha1);
BENCHMARK(BM_Aes128Cbc);

}  // namespace
