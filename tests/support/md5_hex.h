#pragma once
// MD5 of bytes in lowercase hex, by OpenSSL: a reference beside the product's own
// digests (link crypto).
#include <openssl/evp.h>

#include <cstdio>
#include <string>

namespace zubo_test {

inline std::string md5_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < n; ++i) {
    snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

}  // namespace zubo_test
