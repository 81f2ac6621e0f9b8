/*
 * Computes an S3 request signature in three steps. The canonical request is hashed to hex and
 * placed in a string-to-sign with the timestamp and the credential scope. A signing key is derived
 * by chaining HMAC-SHA256 over the date, region, service and terminator. That key signs the
 * string, and the result is returned as hex. All hashing goes through mbedtls.
 */
#include "zubo_iot_sdk/s3_sign.h"

#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include <cstddef>
#include <cstdint>

namespace {

// Writes two lower-case hex digits per byte, high nibble first, so 32 bytes give 64 characters.
std::string hex(const uint8_t* data, size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

// Returns the raw 32-byte MAC, not hex, so it can key the next round of the derivation directly.
std::string hmac256(std::string_view key, std::string_view data) {
  uint8_t out[32];
  mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), reinterpret_cast<const uint8_t*>(key.data()),
                  key.size(), reinterpret_cast<const uint8_t*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::string sha256_hex(std::string_view data) {
  uint8_t out[32];
  mbedtls_sha256_ret(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out, 0);
  return hex(out, sizeof out);
}

}  // namespace

std::string s3_sign(std::string_view sk, std::string_view date_time, std::string_view region,
                    std::string_view canonical_request) {
  // Takes the YYYYMMDD part of date_time, which both the scope and the first key round need.
  const std::string date(date_time.substr(0, 8));
  const std::string scope = date + "/" + std::string(region) + "/s3/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + std::string(date_time) + "\n" + scope + "\n" + sha256_hex(canonical_request);
  // Each round is keyed by the previous binary MAC. The order date, region, "s3", "aws4_request"
  // must match the scope string built above.
  std::string key = hmac256("AWS4" + std::string(sk), date);
  key = hmac256(key, region);
  key = hmac256(key, "s3");
  key = hmac256(key, "aws4_request");
  const std::string mac = hmac256(key, to_sign);
  return hex(reinterpret_cast<const uint8_t*>(mac.data()), mac.size());
}
