/*
 * Checks the signature of a WebRTC offer: computes HMAC-SHA256 of message under key with mbedtls,
 * Base64-encodes the 32-byte digest and compares the text with expected byte by byte over its
 * whole length.
 */
#include "zubo_ipc_sdk/p2p/ppcs/zubo_ipc_webrtc.h"

#include <mbedtls/base64.h>
#include <mbedtls/md.h>

#include <cstdint>

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kDigestSize = 32;
// 32 bytes make 11 Base64 groups of 4, that is 44 characters, and mbedtls_base64_encode needs room
// for the terminator too.
constexpr size_t kTextSize = 45;  // 44 Base64 characters and the terminator

int hmac_sha256_base64(const char* key, const char* message, char text[kTextSize]) {
  uint8_t digest[kDigestSize];
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  int rc = mbedtls_md_setup(&ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
  if (rc != 0) {
    printf("mbedtls_md_setup returned -0x%04x\n", static_cast<unsigned>(-rc));
    mbedtls_md_free(&ctx);
    return -1;
  }
  rc = mbedtls_md_hmac_starts(&ctx, reinterpret_cast<const unsigned char*>(key), strlen(key));
  if (rc == 0) rc = mbedtls_md_hmac_update(&ctx, reinterpret_cast<const unsigned char*>(message), strlen(message));
  if (rc == 0) rc = mbedtls_md_hmac_finish(&ctx, digest);
  mbedtls_md_free(&ctx);
  size_t written = 0;
  if (rc == 0) {
    rc = mbedtls_base64_encode(reinterpret_cast<unsigned char*>(text), kTextSize, &written, digest, kDigestSize);
  }
  return rc == 0 ? 0 : -1;
}

}  // namespace

int __webrtc_auth_check(const char* key, const char* message, const char* expected, int expected_len) {
  if (key == nullptr || message == nullptr || expected == nullptr) return -1;
  char text[kTextSize] = {};
  if (hmac_sha256_base64(key, message, text) != 0) return -1;
  const size_t len = strlen(text);
  int ret = -1;
  if (expected_len >= 0 && static_cast<size_t>(expected_len) == len) {
    unsigned char diff = 0;
    // Differences are ORed over all bytes instead of stopping at the first mismatch, so the time
    // taken does not depend on where they differ.
    for (size_t i = 0; i < len; ++i) diff |= static_cast<unsigned char>(text[i] ^ expected[i]);
    ret = diff == 0 ? 0 : -1;
  }
  printf("ret: %d\n", ret);
  return ret;
}
