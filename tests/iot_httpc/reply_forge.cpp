/*
 * Builds cloud replies and reads request bodies the way the device does, so tests can check the
 * reader and the writer against known values. encrypt_result AES-128-ECB encodes under the key cut
 * or zero-filled to 16 bytes and gives Base64. reply_sign signs that Base64 text together with the
 * time and the whole key, and signed_reply wraps both in the JSON envelope. decrypt_form reverses
 * the writer's hex form body under the same 16-byte key rule. Nothing is kept between calls.
 */
#include "tests/iot_httpc/reply_forge.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "zubo_adapter/mem_pool.h"
#include "zubo_base/aes_inf.h"
#include "zubo_base/uni_base64.h"
#include "zubo_base/uni_md5.h"

namespace iot_test {

namespace {

// The key "short" becomes its 5 bytes and 11 zeros; a 32-character key keeps only its first 16.
void key16(const std::string& key, uint8_t out[16]) {
  memset(out, 0, 16);
  memcpy(out, key.data(), key.size() < 16 ? key.size() : 16);
}

}  // namespace

std::string reply_sign(const std::string& r, uint32_t t, const std::string& key) {
  // The signed text is "result=R||t=T||KEY", and the sign is the hex of MD5 bytes 4 to 11: 16
  // lowercase characters.
  const std::string text = "result=" + r + "||t=" + std::to_string(t) + "||" + key;
  UniMd5Ctx ctx;
  uni_md5_init(&ctx);
  uni_md5_update(&ctx, text.data(), static_cast<uint32_t>(text.size()));
  uint8_t d[16];
  uni_md5_final(&ctx, d);
  char hex[17];
  for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02x", d[4 + i]);
  return hex;
}

std::string encrypt_result(const std::string& plain, const std::string& key) {
  uint8_t k[16];
  key16(key, k);
  uint8_t* out = nullptr;
  uint32_t len = 0;
  if (aes128_ecb_encode(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size()), &out,
                        &len, k) != 0) {
    // An empty string stands for a failed encryption.
    return "";
  }
  // Room for the Base64 text and its terminator: 32 cipher bytes need 4*((32+2)/3) = 44 characters
  // plus one.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  uni_base64_encode(out, b64.data(), static_cast<int>(len));
  // Trimmed to the text the encoder actually wrote.
  b64.resize(strlen(b64.c_str()));
  Free(out);
  return b64;
}

std::string signed_reply(const std::string& plain, uint32_t t, const std::string& key) {
  const std::string r = encrypt_result(plain, key);
  return "{\"t\":" + std::to_string(t) + ",\"sign\":\"" + reply_sign(r, t, key) + "\",\"result\":\"" + r + "\"}";
}

std::string decrypt_form(const std::string& form, const std::string& key) {
  // The body must start with "data=" and hold whole 16-byte blocks, that is 32 hex characters per
  // block; the prefix check also ensures the subtraction cannot go below zero.
  if (form.rfind("data=", 0) != 0 || (form.size() - 5) % 32 != 0) return "";
  std::vector<uint8_t> cipher;
  for (size_t i = 5; i + 1 < form.size(); i += 2) cipher.push_back(static_cast<uint8_t>(std::stoi(form.substr(i, 2), nullptr, 16)));
  uint8_t k[16];
  key16(key, k);
  uint8_t* out = nullptr;
  uint32_t len = 0;
  if (aes128_ecb_decode(cipher.data(), static_cast<uint32_t>(cipher.size()), &out, &len, k) != 0) return "";
  // Padding is removed by length; a negative length means it was not valid, and the result is then
  // "".
  const int plain = aes128_unpad_len(out, static_cast<int>(len));
  std::string text = plain < 0 ? "" : std::string(reinterpret_cast<char*>(out), static_cast<size_t>(plain));
  Free(out);
  return text;
}

}  // namespace iot_test
