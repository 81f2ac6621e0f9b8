// The PRFs of the key schedule against `openssl kdf ... TLS1-PRF`.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zubo_middleware/tls/mbedtls/ssl_core.h"

namespace {

// Produces uppercase hex, two digits per byte; b holds both digits plus the null that snprintf
// writes.
std::string to_hex(const unsigned char *p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%02X", p[i]);
    out += b;
  }
  return out;
}

// Output of the openssl tool, colons removed.
std::string openssl_prf(const char *digest, const std::string &secret_hex, const std::string &seed_hex, size_t len) {
  // openssl kdf's TLS1-PRF takes the label as part of the seed, so callers pass the two joined.
  // stderr is discarded so that only the result is parsed.
  std::string cmd = "openssl kdf -keylen " + std::to_string(len) + " -kdfopt digest:" + digest +
                    " -kdfopt hexsecret:" + secret_hex + " -kdfopt hexseed:" + seed_hex + " TLS1-PRF 2>/dev/null";
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    pclose(p);
  }
  std::string hex;
  // Keeps only hex digits, dropping the colons and line ends. An empty result from a failed
  // command is caught by the caller's length check.
  for (char c : out)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  return hex;
}

struct PrfCase {
  const char *name;
  bool tls12;
  size_t secret_len;  // odd lengths exercise the overlapping halves of the TLS 1.0 PRF
  const char *label;
  size_t seed_len;
  size_t out_len;
};

void PrintTo(const PrfCase &c, std::ostream *os) { *os << c.name; }

// Labels and lengths follow the master secret, key expansion, extended master secret and finished
// computations, plus odd-length and one-byte secrets.
const PrfCase kPrfCases[] = {
    {"tls12_master_secret", true, 66, "master secret", 64, 48},
    {"tls12_key_expansion", true, 48, "key expansion", 64, 256},
    {"tls12_extended_master_secret", true, 32, "extended master secret", 32, 48},
    {"tls12_finished", true, 48, "client finished", 32, 12},
    {"tls10_master_secret_odd_secret", false, 65, "master secret", 64, 48},
    {"tls10_key_expansion", false, 48, "key expansion", 64, 256},
    {"tls10_extended_master_secret", false, 32, "extended master secret", 36, 48},
    {"tls10_finished", false, 48, "server finished", 36, 12},
    {"tls10_one_byte_secret", false, 1, "x", 5, 20},
};

class PrfVectors : public ::testing::TestWithParam<PrfCase> {};

TEST_P(PrfVectors, MatchOpenSsl) {
  const PrfCase &c = GetParam();
  std::vector<unsigned char> secret(c.secret_len), seed(c.seed_len), out(c.out_len);
  // A deterministic secret and seed make any mismatch reproducible.
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(i * 7 + 3);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(0xA0 ^ i);
  int ret = c.tls12 ? ssl_tls12_prf_sha256(secret.data(), secret.size(), c.label, seed.data(), seed.size(),
                                           out.data(), out.size())
                    : ssl_tls1_prf(secret.data(), secret.size(), c.label, seed.data(), seed.size(), out.data(),
                                   out.size());
  ASSERT_EQ(0, ret);
  std::string label_hex = to_hex(reinterpret_cast<const unsigned char *>(c.label), std::strlen(c.label));
  // MD5-SHA1 is OpenSSL's digest name for the TLS 1.0/1.1 PRF. The seed passed is the label bytes
  // followed by the seed bytes.
  std::string expected = openssl_prf(c.tls12 ? "SHA256" : "MD5-SHA1", to_hex(secret.data(), secret.size()),
                                     label_hex + to_hex(seed.data(), seed.size()), c.out_len);
  // Two hex digits per byte: a 48-byte output must come back as 96 characters.
  ASSERT_EQ(c.out_len * 2, expected.size()) << "openssl kdf failed";
  EXPECT_EQ(expected, to_hex(out.data(), out.size()));
}

INSTANTIATE_TEST_SUITE_P(Table, PrfVectors, ::testing::ValuesIn(kPrfCases),
                         [](const ::testing::TestParamInfo<PrfCase> &info) { return info.param.name; });

TEST(PrfLimits, LabelAndSeedBeyondTheWorkingBufferAreRefused) {
  unsigned char secret[48] = {1}, out[12];
  std::vector<unsigned char> seed(200, 0x55);
  const char *label = "master secret";  // 13 bytes
  // TLS 1.0/1.1: label + seed up to 108 bytes.
  EXPECT_EQ(0, ssl_tls1_prf(secret, sizeof(secret), label, seed.data(), 95, out, sizeof(out)));
  EXPECT_EQ(MBEDTLS_ERR_SSL_BAD_INPUT_DATA, ssl_tls1_prf(secret, sizeof(secret), label, seed.data(), 96, out, sizeof(out)));
  // TLS 1.2: up to 100 bytes.
  EXPECT_EQ(0, ssl_tls12_prf_sha256(secret, sizeof(secret), label, seed.data(), 87, out, sizeof(out)));
  EXPECT_EQ(MBEDTLS_ERR_SSL_BAD_INPUT_DATA,
            ssl_tls12_prf_sha256(secret, sizeof(secret), label, seed.data(), 88, out, sizeof(out)));
}

}  // namespace
