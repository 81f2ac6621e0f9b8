#pragma once
// MD5 of RFC 1321 over a caller-owned context.
#include <cstdint>

struct UniMd5Ctx {
  uint32_t count[2];  // message length in bits, low word first
  uint32_t state[4];  // A, B, C, D
  uint8_t buffer[64];
};

void uni_md5_init(UniMd5Ctx* ctx);
void uni_md5_update(UniMd5Ctx* ctx, const void* data, uint32_t len);
// Pads, appends the bit count and writes the digest. Initialise again before reuse.
void uni_md5_final(UniMd5Ctx* ctx, uint8_t digest[16]);
