/*
 * Encrypts and decrypts AES in ECB and CBC mode over whole 16-byte blocks, with PKCS#7 padding
 * helpers. Every public cipher call builds a Cipher and goes through crypt_blocks, which checks
 * the arguments and then uses a registered AES-128 bulk hook if one exists, else mbed TLS in
 * software. The allocating variants copy the input into a Malloc buffer and work on it in place.
 * g_aes holds the bulk hooks and the context callbacks set by aes_method_register, and the
 * AesHwCtx functions work through a copy of those callbacks taken when the context is created.
 */
#include "zubo_base/aes_inf.h"

#include <mbedtls/aes.h>

#include <climits>
#include <cstring>

#include "zubo_adapter/mem_pool.h"

namespace {

struct AesModule {
  AesHwOps ops;
  AesHwCbs cbs;
};

AesModule g_aes{};

// One cipher setting: mode, key and, for CBC, the chaining IV.
struct Cipher {
  bool cbc;
  // 128 or 192 here; passed to mbed TLS as the key length in bits.
  unsigned bits;
  const uint8_t* key;
  uint8_t* iv;  // null for ECB
};

// Software path: a key schedule on the stack, wiped before returning.
int software_crypt(const Cipher& c, bool encrypt, const uint8_t* in, uint32_t len, uint8_t* out) {
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  // Decryption needs the decryption key schedule, so the key is set for the direction; a setkey
  // failure skips the crypt and its code is returned.
  int rc = encrypt ? mbedtls_aes_setkey_enc(&aes, c.key, c.bits) : mbedtls_aes_setkey_dec(&aes, c.key, c.bits);
  const int mode = encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT;
  if (rc == 0 && c.cbc) {
    // mbed TLS advances iv to the last ciphertext block, which lets chained calls continue one
    // stream.
    rc = mbedtls_aes_crypt_cbc(&aes, mode, len, c.iv, in, out);
  } else {
    // ECB has no chaining, so each 16-byte block is processed alone, and the loop stops at the
    // first failure.
    for (uint32_t i = 0; rc == 0 && i < len; i += 16) rc = mbedtls_aes_crypt_ecb(&aes, mode, in + i, out + i);
  }
  mbedtls_aes_free(&aes);
  return rc;
}

// Whole blocks of in to out (which may be in): the registered AES-128 hook of this
// operation when there is one, else software.
int crypt_blocks(const Cipher& c, bool encrypt, const uint8_t* in, uint32_t len, uint8_t* out) {
  // Example: len 32 passes, while 0 or 20 returns AES_BAD_ARG, so hooks and software only ever see
  // whole blocks.
  if (!in || !out || !c.key || (c.cbc && !c.iv) || len == 0 || len % 16 != 0) return AES_BAD_ARG;
  const AesHwOps& ops = g_aes.ops;
  // Only AES-128 has bulk hooks; AES-192 and an empty hook slot fall through to software.
  if (c.bits == 128 && c.cbc) {
    if (auto* hook = encrypt ? ops.cbc_encode : ops.cbc_decode) return hook(in, len, c.key, c.iv, out);
  } else if (c.bits == 128) {
    if (auto* hook = encrypt ? ops.ecb_encode : ops.ecb_decode) return hook(in, len, c.key, out);
  }
  return software_crypt(c, encrypt, in, len, out);
}

// Pads a copy of in into a new buffer of len + 16 bytes and encrypts it in place.
int encode_alloc(const Cipher& c, const uint8_t* in, uint32_t len, uint8_t** out, uint32_t* out_len) {
  if (!out || !out_len) return AES_BAD_ARG;
  *out = nullptr;
  if (!in || !c.key || (c.cbc && !c.iv) || len == 0) return AES_BAD_ARG;
  // Keeps len + 16 within int for the Malloc size and the pad call.
  if (len > INT_MAX - 16) return AES_NO_MEMORY;
  auto* buf = static_cast<uint8_t*>(Malloc(static_cast<int>(len) + 16));
  if (!buf) return AES_NO_MEMORY;
  std::memcpy(buf, in, len);
  // Example: len 5 gets 11 pad bytes of value 11, padded 16; len 16 gets a full extra block,
  // padded 32, which is why the buffer has 16 spare bytes.
  const auto padded = static_cast<uint32_t>(aes128_pkcs7_pad(buf, static_cast<int>(len)));
  const int rc = crypt_blocks(c, true, buf, padded, buf);
  if (rc != AES_OK) {
    // On failure the caller's *out stays null, as set above.
    Free(buf);
    return rc;
  }
  *out = buf;
  *out_len = padded;
  return AES_OK;
}

// Decrypts a copy of in into a new NUL-terminated buffer of len + 1 bytes; the
// padding stays.
int decode_alloc(const Cipher& c, const uint8_t* in, uint32_t len, uint8_t** out, uint32_t* out_len) {
  if (!out || !out_len) return AES_BAD_ARG;
  *out = nullptr;
  if (!in || !c.key || (c.cbc && !c.iv) || len == 0 || len % 16 != 0) return AES_BAD_ARG;
  if (len > INT_MAX - 1) return AES_NO_MEMORY;
  // The extra byte holds the NUL, so the decrypted data can be read as a C string.
  auto* buf = static_cast<uint8_t*>(Malloc(static_cast<int>(len) + 1));
  if (!buf) return AES_NO_MEMORY;
  std::memcpy(buf, in, len);
  const int rc = crypt_blocks(c, false, buf, len, buf);
  if (rc != AES_OK) {
    Free(buf);
    return rc;
  }
  buf[len] = '\0';
  *out = buf;
  *out_len = len;
  return AES_OK;
}

Cipher ecb128(const uint8_t* key) { return {false, 128, key, nullptr}; }
Cipher cbc(unsigned bits, const uint8_t* key, uint8_t* iv) { return {true, bits, key, iv}; }

}  // namespace

int aes128_pkcs7_pad(uint8_t* buf, int len) {
  if (!buf || len < 0) return AES_BAD_ARG;
  // Example: len 20 gives n 12 and returns 32; len 0 gives n 16 and returns 16.
  const int n = 16 - len % 16;
  std::memset(buf + len, n, static_cast<size_t>(n));
  return len + n;
}

int aes128_unpad_len(const uint8_t* buf, int len) {
  if (!buf || len <= 0) return -1;
  const int n = buf[len - 1];
  if (n < 1 || n > 16 || n > len) return -1;
  unsigned diff = 0;
  // Every pad byte is compared without an early exit, with differences OR'ed into diff; example:
  // len 32 ending in three 0x03 bytes returns 29.
  for (int i = len - n; i < len; ++i) diff |= buf[i] ^ static_cast<unsigned>(n);
  return diff == 0 ? len - n : -1;
}

int aes128_free(void* buf) {
  if (!buf) return AES_BAD_ARG;
  Free(buf);
  return AES_OK;
}

int aes128_ecb_encode_raw(const uint8_t* in, uint32_t len, uint8_t* out, const uint8_t key[16]) {
  return crypt_blocks(ecb128(key), true, in, len, out);
}

int aes128_ecb_decode_raw(const uint8_t* in, uint32_t len, uint8_t* out, const uint8_t key[16]) {
  return crypt_blocks(ecb128(key), false, in, len, out);
}

int aes128_ecb_encode(const uint8_t* in, uint32_t len, uint8_t** out, uint32_t* out_len, const uint8_t key[16]) {
  return encode_alloc(ecb128(key), in, len, out, out_len);
}

int aes128_ecb_decode(const uint8_t* in, uint32_t len, uint8_t** out, uint32_t* out_len, const uint8_t key[16]) {
  return decode_alloc(ecb128(key), in, len, out, out_len);
}

int aes128_cbc_encode_raw(const uint8_t* in, uint32_t len, const uint8_t key[16], uint8_t iv[16], uint8_t* out) {
  return crypt_blocks(cbc(128, key, iv), true, in, len, out);
}

int aes128_cbc_decode_raw(const uint8_t* in, uint32_t len, const uint8_t key[16], uint8_t iv[16], uint8_t* out) {
  return crypt_blocks(cbc(128, key, iv), false, in, len, out);
}

int aes128_cbc_encode(const uint8_t* in, uint32_t len, const uint8_t key[16], uint8_t iv[16], uint8_t** out,
                      uint32_t* out_len) {
  return encode_alloc(cbc(128, key, iv), in, len, out, out_len);
}

int aes128_cbc_decode(const uint8_t* in, uint32_t len, const uint8_t key[16], uint8_t iv[16], uint8_t** out,
                      uint32_t* out_len) {
  return decode_alloc(cbc(128, key, iv), in, len, out, out_len);
}

int aes192_cbc_encode_raw(const uint8_t* in, uint32_t len, const uint8_t key[24], uint8_t iv[16], uint8_t* out) {
  return crypt_blocks(cbc(192, key, iv), true, in, len, out);
}

int aes192_cbc_decode_raw(const uint8_t* in, uint32_t len, const uint8_t key[24], uint8_t iv[16], uint8_t* out) {
  return crypt_blocks(cbc(192, key, iv), false, in, len, out);
}

int aes192_cbc_encode(const uint8_t* in, uint32_t len, const uint8_t key[24], uint8_t iv[16], uint8_t** out,
                      uint32_t* out_len) {
  return encode_alloc(cbc(192, key, iv), in, len, out, out_len);
}

int aes192_cbc_decode(const uint8_t* in, uint32_t len, const uint8_t key[24], uint8_t iv[16], uint8_t** out,
                      uint32_t* out_len) {
  return decode_alloc(cbc(192, key, iv), in, len, out, out_len);
}

int aes_method_register(const AesHwOps* ops, const AesHwCbs* cbs) {
  // A null table leaves that table as it was, so the bulk hooks and the context callbacks can be
  // registered separately.
  if (ops) g_aes.ops = *ops;
  if (cbs) g_aes.cbs = *cbs;
  return AES_OK;
}

void aes_method_unregister() { g_aes.ops = AesHwOps{}; }

void aes_get_hw_cbs(AesHwCbs* out) {
  if (out) *out = g_aes.cbs;
}

int aes_hw_ctx_create(AesHwCtx* ctx, const uint8_t key[16]) {
  if (!ctx) return AES_BAD_ARG;
  ctx->ready = 0;
  // The callbacks are copied into the context, so a later registration does not change a context
  // that already exists.
  ctx->cbs = g_aes.cbs;
  ctx->handle = nullptr;
  if (!ctx->cbs.create) return AES_HW_FAIL;
  // Direction 0 (encrypt) and mode 1 (CBC), as AesHwParams defines them.
  const AesHwParams params{0, 1};
  if (ctx->cbs.create(&ctx->handle, &params, 0) < 0) return AES_HW_FAIL;
  const int rc = ctx->cbs.set_key ? ctx->cbs.set_key(ctx->handle, key, 128) : AES_HW_FAIL;
  if (rc >= 0) {
    ctx->ready = 1;
    return rc;
  }
  // After a set_key failure, or a missing set_key, the handle is destroyed and ready stays 0, and
  // that result is returned.
  if (ctx->cbs.destroy) ctx->cbs.destroy(ctx->handle);
  return rc;
}

int aes_hw_ctx_set_key(AesHwCtx* ctx, const uint8_t key[16]) {
  if (!ctx) return AES_BAD_ARG;
  return ctx->cbs.set_key ? ctx->cbs.set_key(ctx->handle, key, 128) : AES_HW_FAIL;
}

int aes_hw_ctx_destroy(AesHwCtx* ctx) {
  if (!ctx) return AES_BAD_ARG;
  if (ctx->cbs.destroy) ctx->cbs.destroy(ctx->handle);
  ctx->ready = 0;
  return AES_OK;
}

int aes_hw_cbc_encode(AesHwCtx* ctx, uint8_t iv[16], int /*bits*/, const uint8_t* in, uint32_t in_len, uint8_t* out,
                      uint32_t* out_len) {
  if (!ctx || !iv || !in || !out || !out_len) return AES_BAD_ARG;
  // Bounds in_len so the int cast and the padded sum cannot overflow.
  if (!ctx->cbs.crypt || in_len > INT_MAX - 16) return AES_HW_FAIL;
  // Example: in_len 20 gives 32; in_len 32 gives 48, a full pad block.
  const uint32_t padded = in_len - in_len % 16 + 16;
  if (*out_len < padded) return AES_HW_FAIL;
  // memmove because out may overlap in; the padding is then written after in_len inside out.
  std::memmove(out, in, in_len);
  aes128_pkcs7_pad(out, static_cast<int>(in_len));
  const int rc = ctx->cbs.crypt(ctx->handle, iv, 128, out, padded, out);
  // *out_len changes only on success, so after a failure it still holds the capacity.
  if (rc == 0) *out_len = padded;
  return rc;
}
