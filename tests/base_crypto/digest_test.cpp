/*
 * Checks the MD5, SHA-1 and HMAC-SHA-1 routines against published vectors by comparing hex
 * digests. Each hash's init, update and final calls sit in a Hash table of function pointers, so
 * digest_hex can drive either one. It feeds the message in slices of each size in kPieces to
 * exercise every split around the 64-byte block. For each digest, init runs first and final last,
 * on one context kept on the stack.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/base_crypto/hex.h"
#include "zubo_base/uni_md5.h"
#include "zubo_base/uni_sha1.h"

namespace {

// One message with its expected hex digests; a null md5 skips MD5 for that row just as a null sha1
// skips SHA-1, and both tests check the pointer before use.
struct DigestCase {
  std::string message;
  const char* md5;
  const char* sha1;  // nullptr where the standard gives no vector
};

// RFC 1321 appendix A.5; FIPS 180 / RFC 3174 section 7.3.
const DigestCase kCases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"a", "0cc175b9c0f1b6a831c399e269772661", nullptr},
    {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", nullptr},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f",
     nullptr},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a", nullptr},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", nullptr,
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

// A digest's calls over one context type, so one routine can feed either hash.
template <typename Ctx, size_t N>
struct Hash {
  // N is the digest size in bytes (16 or 20) and only sizes the output buffer in digest_hex.
  void (*init)(Ctx*);
  void (*update)(Ctx*, const void*, uint32_t);
  void (*final)(Ctx*, uint8_t*);
};

const Hash<UniMd5Ctx, 16> kMd5{uni_md5_init, uni_md5_update, uni_md5_final};
// sha1_final takes the digest before the context, so a captureless lambda, which converts to a
// plain function pointer, swaps the arguments to fit the Hash shape.
const Hash<Sha1Ctx, 20> kSha1{sha1_init, sha1_update, [](Sha1Ctx* ctx, uint8_t* digest) { sha1_final(digest, ctx); }};

// The message fed in pieces of the given size.
template <typename Ctx, size_t N>
std::string digest_hex(const Hash<Ctx, N>& hash, const std::string& message, size_t piece) {
  Ctx ctx;
  hash.init(&ctx);
  // Each step passes at most piece bytes, and the last slice is the shorter remainder: 1000 bytes
  // in pieces of 64 gives fifteen full slices and one of 40. An empty message never calls update,
  // only init and final.
  for (size_t i = 0; i < message.size(); i += piece)
    hash.update(&ctx, message.data() + i, static_cast<uint32_t>(std::min(piece, message.size() - i)));
  uint8_t digest[N];
  hash.final(&ctx, digest);
  return to_hex(digest, N);
}

std::string md5_hex(const std::string& message, size_t piece) { return digest_hex(kMd5, message, piece); }
std::string sha1_hex(const std::string& message, size_t piece) { return digest_hex(kSha1, message, piece); }

// Whole messages and every way of splitting them around the 64-byte block.
const size_t kPieces[] = {1000000, 1, 55, 63, 64, 65, 1000};

TEST(Md5, StandardVectorsInAnyPieces) {
  for (const auto& c : kCases) {
    if (!c.md5) continue;
    for (size_t piece : kPieces) EXPECT_EQ(md5_hex(c.message, piece), c.md5) << c.message.size() << "/" << piece;
  }
}

TEST(Sha1, StandardVectorsInAnyPieces) {
  for (const auto& c : kCases) {
    if (!c.sha1) continue;
    for (size_t piece : kPieces) EXPECT_EQ(sha1_hex(c.message, piece), c.sha1) << c.message.size() << "/" << piece;
  }
}

TEST(Sha1, RepeatedEightyTimes) {
  // RFC 3174 test 4: "01234567" eighty times, 640 bytes.
  std::string message;
  for (int i = 0; i < 80; ++i) message += "01234567";
  // With piece 640 the whole message goes in one update call.
  EXPECT_EQ(sha1_hex(message, 640), "dea356a2cddd90c7a7ecedc5ebb563934f460452");
}

TEST(HmacSha1, Rfc2202Cases1To5AndTheLongKeyCut) {
  struct Case {
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    const char* mac;
  };
  std::vector<uint8_t> key25;
  for (uint8_t i = 1; i <= 25; ++i) key25.push_back(i);
  const Case cases[] = {
      {std::vector<uint8_t>(20, 0x0b), bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {bytes("Jefe"), bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {key25, std::vector<uint8_t>(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::vector<uint8_t>(20, 0x0c), bytes("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      // A key longer than 64 bytes counts by its first 64 bytes (RFC 2104 with 0xaa * 64).
      {std::vector<uint8_t>(80, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "070a98992c4c1a83474cb780fc564608df3cf503"},
      {std::vector<uint8_t>(64, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "070a98992c4c1a83474cb780fc564608df3cf503"},
      {{}, {}, "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const auto& c : cases) {
    uint8_t mac[20];
    // The 80-byte and 64-byte 0xaa keys share one expected MAC, so the test requires the key bytes
    // past 64 to leave the result unchanged.
    hmac_sha1(mac, c.key.data(), static_cast<int>(c.key.size()), c.data.data(), static_cast<int>(c.data.size()));
    EXPECT_EQ(to_hex(mac, sizeof mac), c.mac) << c.key.size();
  }
}

TEST(HmacSha1, NegativeKeyLengthIsAnEmptyKey) {
  uint8_t with_empty[20], with_negative[20];
  const uint8_t key[1] = {0x55};
  hmac_sha1(with_empty, key, 0, key, 1);
  // A key length of -5 must give the same MAC as length 0 with the same key pointer.
  hmac_sha1(with_negative, key, -5, key, 1);
  EXPECT_EQ(to_hex(with_empty, 20), to_hex(with_negative, 20));
}

}  // namespace
