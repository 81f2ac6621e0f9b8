// Arbitrary ciphertext through the AES-128-CBC decryption with PKCS#7: the first
// 32 bytes are key and IV. An accepted input leaves a plaintext no longer than
// the ciphertext, ending where a whole padding began; a refused one a length of 0.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 32) return 0;
  const uint8_t* key = data;
  const uint8_t* iv = data + 16;
  const std::vector<uint8_t> in(data + 32, data + size);  // exactly the bytes given
  const auto len = static_cast<uint32_t>(in.size());
  static const uint8_t kNone = 0;  // a valid pointer for no bytes
  std::vector<uint8_t> out(std::max<size_t>(in.size(), 1));
  uint32_t out_len = 0xFFFFFFFFu;
  const int rc = OpensslAES_CBC128_decrypt(in.empty() ? &kNone : in.data(), len, out.data(), &out_len, key, iv);
  if (rc != 0) {
    fuzz::check(rc == -1 && out_len == 0, "refused input left a length");
    return 0;
  }
  fuzz::check(len > 0 && len % 16 == 0, "accepted a partial block");
  fuzz::check(out_len < len && len - out_len <= 16, "padding length outside 1..16");
  const uint8_t pad = static_cast<uint8_t>(len - out_len);
  for (uint32_t i = out_len; i < len; ++i) fuzz::check(out[i] == pad, "accepted a mixed padding");
  // Encrypting the plaintext again gives the same ciphertext back.
  std::vector<uint8_t> again(out_len + 16);
  uint32_t again_len = 0;
  fuzz::check(OpensslAES_CBC128_encrypt(out.data(), out_len, again.data(), &again_len, key, iv) == 0 &&
                  again_len == len && std::equal(again.begin(), again.begin() + len, in.begin()),
              "plaintext does not encrypt back to the input");
  return 0;
}
