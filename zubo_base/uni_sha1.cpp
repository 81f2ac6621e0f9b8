#include "zubo_base/uni_sha1.h"

#include <algorithm>
#include <cstring>

namespace {

uint32_t rotl(uint32_t x, int n) { return x << n | x >> (32 - n); }

void transform(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 |
           uint32_t{block[4 * i + 2]} << 8 | block[4 * i + 3];
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

void sha1_init(Sha1Ctx* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xC3D2E1F0;
  ctx->count[0] = ctx->count[1] = 0;
  ctx->buffered = 0;
}

void sha1_update(Sha1Ctx* ctx, const void* data, uint32_t len) {
  const auto* in = static_cast<const uint8_t*>(data);
  const uint32_t bits = len << 3;
  ctx->count[0] += bits;
  if (ctx->count[0] < bits) ++ctx->count[1];
  ctx->count[1] += len >> 29;
  while (len > 0) {
    const uint32_t take = std::min(len, 64 - ctx->buffered);
    std::memcpy(ctx->buffer + ctx->buffered, in, take);
    ctx->buffered += take;
    in += take;
    len -= take;
    if (ctx->buffered == 64) {
      transform(ctx->state, ctx->buffer);
      ctx->buffered = 0;
    }
  }
}

void sha1_final(uint8_t digest[20], Sha1Ctx* ctx) {
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(ctx->count[1 - i / 4] >> (24 - 8 * (i % 4)));
  static constexpr uint8_t kPadding[64] = {0x80};
  const uint32_t used = ctx->buffered;
  sha1_update(ctx, kPadding, used < 56 ? 56 - used : 120 - used);
  sha1_update(ctx, length, 8);
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<uint8_t>(ctx->state[i / 4] >> (24 - 8 * (i % 4)));
}

void hmac_sha1(uint8_t out[20], const uint8_t* key, int key_len, const uint8_t* data, int data_len) {
  const int used = std::clamp(key_len, 0, 64);
  uint8_t ipad[64], opad[64];
  for (int i = 0; i < 64; ++i) {
    const uint8_t k = i < used ? key[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5C;
  }
  Sha1Ctx ctx;
  uint8_t inner[20];
  sha1_init(&ctx);
  sha1_update(&ctx, ipad, 64);
  sha1_update(&ctx, data, data_len > 0 ? static_cast<uint32_t>(data_len) : 0);
  sha1_final(inner, &ctx);
  sha1_init(&ctx);
  sha1_update(&ctx, opad, 64);
  sha1_update(&ctx, inner, 20);
  sha1_final(out, &ctx);
}
