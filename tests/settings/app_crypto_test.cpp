/*
 * Encrypts a 64-byte block with the DES and AES CBC helpers and compares the ciphertext with what
 * the openssl command line tool makes from the same key and IV. It then decrypts the block back.
 * The helpers return 1 on success and 0 for null arguments.
 */
#include "src/Control/AppCrypto.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "src/Control/BuiltinSettings.h"

namespace {

std::string Hex(const unsigned char* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Encrypts data with the openssl command line tool (an independent peer).
std::vector<unsigned char> OpensslEncrypt(const std::string& cipher, const std::string& keyHex,
                                          const std::string& ivHex, const std::string& data,
                                          const std::string& extra = "") {
  // The process id in the name keeps parallel test processes off each other's input file.
  std::string in = ::testing::TempDir() + "crypto-in-" + std::to_string(getpid()) + ".bin";
  FILE* f = std::fopen(in.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  // -nopad works only because the inputs are whole blocks: 64 bytes are 8 DES or 4 AES blocks, so
  // the output is also 64 bytes.
  std::string cmd = "openssl enc -" + cipher + " -K " + keyHex + " -iv " + ivHex +
                    " -nopad " + extra + " -in " + in;
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<unsigned char> out;
  int c;
  while ((c = std::fgetc(p)) != EOF) out.push_back(static_cast<unsigned char>(c));
  pclose(p);
  std::remove(in.c_str());
  return out;
}

const std::string kPlain = "zb00112233445566778899aa-identity-block-of-sixty-four-bytes.....";

TEST(DesCbc, MatchesOpensslWithTheIdentityKeyAndRoundTrips) {
  ASSERT_EQ(kPlain.size(), 64u);
  auto expected = OpensslEncrypt(
      "des-cbc", Hex(kDeviceFileDesKey, 8),
      Hex(reinterpret_cast<const unsigned char*>(kDeviceFileDesIv), 8), kPlain,
      "-provider legacy -provider default");
  ASSERT_EQ(expected.size(), 64u);
  unsigned char cipher[64];
  // One extra zeroed byte terminates the decrypted text for the string comparison.
  unsigned char plain[65] = {};
  EXPECT_EQ(DesCbcEncrypt(reinterpret_cast<const unsigned char*>(kPlain.data()), cipher, 64), 1);
  EXPECT_EQ(Hex(cipher, 64), Hex(expected.data(), 64));
  EXPECT_EQ(DesCbcDecrypt(cipher, plain, 64), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain)), kPlain);
}

TEST(AesCbc, MatchesOpensslWithZeroIvAndRoundTrips) {
  const unsigned char key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // 32 hex zeros make a 16-byte IV of zeros.
  auto expected = OpensslEncrypt("aes-128-cbc", Hex(key, 16), std::string(32, '0'), kPlain);
  ASSERT_EQ(expected.size(), 64u);
  unsigned char cipher[64];
  unsigned char plain[65] = {};
  EXPECT_EQ(AesCbcEncrypt(reinterpret_cast<const unsigned char*>(kPlain.data()), key, cipher, 64),
            1);
  EXPECT_EQ(Hex(cipher, 64), Hex(expected.data(), 64));
  EXPECT_EQ(AesCbcDecrypt(cipher, key, plain, 64), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain)), kPlain);
}

TEST(AesCbc, RefusesNullArguments) {
  unsigned char buf[16] = {};
  const unsigned char key[16] = {};
  EXPECT_EQ(AesCbcEncrypt(nullptr, key, buf, 16), 0);
  EXPECT_EQ(AesCbcEncrypt(buf, nullptr, buf, 16), 0);
  EXPECT_EQ(AesCbcDecrypt(buf, key, nullptr, 16), 0);
}

}  // namespace
