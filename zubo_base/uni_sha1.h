#pragma once
// SHA-1 of FIPS 180 over a caller-owned context, and a one-shot HMAC-SHA1.
#include <cstdint>

struct Sha1Ctx {
  uint32_t state[5];  // H0..H4
  uint32_t count[2];  // message length in bits, low word first
  uint8_t buffer[64];
  uint32_t buffered;  // bytes waiting in buffer
};

void sha1_init(Sha1Ctx* ctx);
void sha1_update(Sha1Ctx* ctx, const void* data, uint32_t len);
// The digest is the five state words, big-endian. Note: digest first.
void sha1_final(uint8_t digest[20], Sha1Ctx* ctx);

// HMAC-SHA1 with block size 64. A key longer than 64 bytes is cut to its first
// 64 bytes (not hashed first); key_len < 1 counts as an empty key.
void hmac_sha1(uint8_t out[20], const uint8_t* key, int key_len, const uint8_t* data, int data_len);
