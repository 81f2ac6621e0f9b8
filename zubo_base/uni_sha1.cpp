/*
 * Computes SHA-1 and HMAC-SHA1. sha1_update adds the input length in bits to a two-word counter
 * and buffers the input in 64-byte blocks, handing each full block to transform, which runs the 80
 * steps on the five state words. sha1_final sends the 0x80 marker, zero fill and the big-endian
 * 64-bit length through sha1_update itself, so the last blocks are transformed there, then writes
 * the state big-endian. hmac_sha1 chains two such hashes: an inner one over the key XOR 0x36 and
 * the data, an outer one over the key XOR 0x5C and the inner digest.
 */
#include "zubo_base/uni_sha1.h"

#include <algorithm>
#include <cstring>

namespace {

// Only called with shift counts 1, 5 and 30.
uint32_t rotl(uint32_t x, int n) { return x << n | x >> (32 - n); }

uint32_t load_be(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The 80 steps unrolled, with the message schedule kept in a 16-word ring.
void transform(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = load_be(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

// Expands the schedule in place: indices i+13, i+8, i+2 and i masked by 15 are words i-3, i-8,
// i-14 and i-16, so slot i&15 is overwritten only after its old value, word i-16, was read.
#define SHA1_W(i) (w[(i) & 15] = rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// Instead of moving five variables each step, the new value is added into e and the next step is
// passed the names rotated by one, so after five steps they line up again; f reads b before b is
// rotated.
#define SHA1_STEP(wt, f, k, a, b, c, d, e) \
  e += rotl(a, 5) + (f) + (k) + (wt);         \
  b = rotl(b, 30)
#define SHA1_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_PAR(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_MAJ(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
#define SHA1_R0(i, a, b, c, d, e) SHA1_STEP(w[i], SHA1_CH(b, c, d), 0x5A827999u, a, b, c, d, e)
#define SHA1_R1(i, a, b, c, d, e) SHA1_STEP(SHA1_W(i), SHA1_CH(b, c, d), 0x5A827999u, a, b, c, d, e)
#define SHA1_R2(i, a, b, c, d, e) SHA1_STEP(SHA1_W(i), SHA1_PAR(b, c, d), 0x6ED9EBA1u, a, b, c, d, e)
#define SHA1_R3(i, a, b, c, d, e) SHA1_STEP(SHA1_W(i), SHA1_MAJ(b, c, d), 0x8F1BBCDCu, a, b, c, d, e)
#define SHA1_R4(i, a, b, c, d, e) SHA1_STEP(SHA1_W(i), SHA1_PAR(b, c, d), 0xCA62C1D6u, a, b, c, d, e)
#define SHA1_FIVE(R, i)       \
  R((i), a, b, c, d, e);     \
  R((i) + 1, e, a, b, c, d); \
  R((i) + 2, d, e, a, b, c); \
  R((i) + 3, c, d, e, a, b); \
  R((i) + 4, b, c, d, e, a)

  SHA1_FIVE(SHA1_R0, 0);
  SHA1_FIVE(SHA1_R0, 5);
  SHA1_FIVE(SHA1_R0, 10);
  SHA1_R0(15, a, b, c, d, e);
  // Steps 16 to 19 still use Ch but need scheduled words; the names continue the rotation from
  // step 15, and the loops below start at multiples of five so it stays aligned.
  SHA1_R1(16, e, a, b, c, d);
  SHA1_R1(17, d, e, a, b, c);
  SHA1_R1(18, c, d, e, a, b);
  SHA1_R1(19, b, c, d, e, a);
  for (int i = 20; i < 40; i += 5) {
    SHA1_FIVE(SHA1_R2, i);
  }
  for (int i = 40; i < 60; i += 5) {
    SHA1_FIVE(SHA1_R3, i);
  }
  for (int i = 60; i < 80; i += 5) {
    SHA1_FIVE(SHA1_R4, i);
  }
#undef SHA1_FIVE
#undef SHA1_R4
#undef SHA1_R3
#undef SHA1_R2
#undef SHA1_R1
#undef SHA1_R0
#undef SHA1_MAJ
#undef SHA1_PAR
#undef SHA1_CH
#undef SHA1_STEP
#undef SHA1_W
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
  // len << 3 loses the top three bits of len, which are added to the high word: len 0x20000000
  // gives bits 0 and adds 1 to count[1].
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
  // Captured before padding, since the padding also passes through sha1_update and changes count;
  // high word first, each word big-endian.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(ctx->count[1 - i / 4] >> (24 - 8 * (i % 4)));
  static constexpr uint8_t kPadding[64] = {0x80};
  const uint32_t used = ctx->buffered;
  // Leaves exactly 56 bytes buffered so the 8-byte length completes a block: with 60 bytes
  // buffered, 60 padding bytes fill one block and leave 56.
  sha1_update(ctx, kPadding, used < 56 ? 56 - used : 120 - used);
  sha1_update(ctx, length, 8);
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<uint8_t>(ctx->state[i / 4] >> (24 - 8 * (i % 4)));
}

void hmac_sha1(uint8_t out[20], const uint8_t* key, int key_len, const uint8_t* data, int data_len) {
  // A negative key_len counts as 0 and anything past 64 bytes is ignored; the rest of the 64-byte
  // pad is zero.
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
