// AES-128-CBC with PKCS#7 on 150 KB pictures: the SDK's pair beside OpenSSL's
// EVP AES-128-CBC (target: at least 0.8x EVP) and the low-level cipher call on
// the same padded bytes (no AES instructions: what the pair ran at on it).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/aes.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace {

constexpr size_t kPicture = 150 * 1024;
constexpr uint8_t kKey[16] = {'k', '3', 'Y', '9', 'f', '0', 'a', 'Z', 'q', '7', 'L', 'w', '2', 'X', 'c', '5'};
constexpr uint8_t kIv[16] = {'0', 'a', '1', 'b', '2', 'c', '3', 'd', '4', 'e', '5', 'f', '6', '7', '8', '9'};

std::vector<uint8_t> picture() {
  std::vector<uint8_t> p(kPicture);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 131 + 7);
  return p;
}

void BM_SdkPair(benchmark::State& state) {
  const auto in = picture();
  std::vector<uint8_t> out(in.size() + 16);
  for (auto _ : state) {
    uint32_t len = 0;
    if (OpensslAES_CBC128_encrypt(in.data(), static_cast<uint32_t>(in.size()), out.data(), &len, kKey, kIv) != 0) {
      state.SkipWithError("encrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPicture));
}

// The raw cipher call on the same padded bytes: key set-up, copy, pad, CBC.
void BM_RawAesCbc(benchmark::State& state) {
  const auto in = picture();
  std::vector<uint8_t> out(in.size() + 16);
  for (auto _ : state) {
    AES_KEY key;
    AES_set_encrypt_key(kKey, 128, &key);
    uint8_t iv[16];
    memcpy(iv, kIv, sizeof iv);
    memcpy(out.data(), in.data(), in.size());
    memset(out.data() + in.size(), 16, 16);  // 150 KB is whole blocks: a full pad block
    AES_cbc_encrypt(out.data(), out.data(), out.size(), &key, iv, AES_ENCRYPT);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPicture));
}

void BM_EvpAesCbc(benchmark::State& state) {
  const auto in = picture();
  std::vector<uint8_t> out(in.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, kIv);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPicture));
}

BENCHMARK(BM_SdkPair);
BENCHMARK(BM_RawAesCbc);
BENCHMARK(BM_EvpAesCbc);

}  // namespace
