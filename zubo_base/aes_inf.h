#pragma once
// AES-128 ECB/CBC and AES-192-CBC with PKCS#7 padding, on mbed TLS's AES block
// cipher, with hook tables for hardware AES.
//
// Results: 0 success, AES_BAD_ARG for a null pointer, zero length or a length that
// is not whole blocks, AES_NO_MEMORY when the output buffer cannot be allocated;
// a registered hook's own result is passed back unchanged. Buffers returned through
// an out-pointer come from Malloc and are released with Free or aes128_free.
#include <cstdint>

inline constexpr int AES_OK = 0;
inline constexpr int AES_HW_FAIL = -1;  // hardware context: missing callback or failure
inline constexpr int AES_BAD_ARG = -2;
inline constexpr int AES_NO_MEMORY = -3;

// Bulk hooks: a non-null entry replaces the software path of that AES-128 raw operation.
struct AesHwOps {
  int (*ecb_encode)(const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t* out);
  int (*ecb_decode)(const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t* out);
  int (*cbc_encode)(const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t* iv, uint8_t* out);
  int (*cbc_decode)(const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t* iv, uint8_t* out);
};

struct AesHwParams {
  uint32_t direction;  // 0 encrypt, 1 decrypt
  uint32_t mode;       // 1 CBC
};

// Callbacks of an accelerator's AES contexts (negative results are failures).
struct AesHwCbs {
  int (*create)(void** handle, const AesHwParams* params, int flags);
  void (*destroy)(void* handle);
  int (*set_key)(void* handle, const uint8_t* key, int bits);
  int (*reserved1)(void* handle);  // not called by this module
  int (*reserved2)(void* handle);  // not called by this module
  int (*crypt)(void* handle, uint8_t* iv, int bits, const uint8_t* in, uint32_t len, uint8_t* out);  // 0 ok
};

struct AesHwCtx {
  int ready;     // 1 after a successful create
  AesHwCbs cbs;  // the callbacks registered when the context was created
  void* handle;
};

// PKCS#7: appends n = 16 - len % 16 bytes of value n at buf + len (room for 16 more
// bytes); returns len + n.
int aes128_pkcs7_pad(uint8_t* buf, int len);
// Length without the padding, or -1 when buf is null or the padding is not valid
// (last byte 1..16, no longer than the data, all pad bytes equal).
int aes128_unpad_len(const uint8_t* buf, int len);
int aes128_free(void* buf);

int aes128_ecb_encode_raw(const uint8_t* in, uint32_t len, uint8_t* out, const uint8_t key[16]);
int aes128_ecb_decode_raw(const uint8_t* in, uint32_t len, uint8_t* out, const uint8_t key[16]);
// Pads and encrypts a copy into a new buffer of len + 16 bytes; *out_len = padded length.
int aes128_ecb_encode(const uint8_t* in, uint32_t len, uint8_t** out, uint32_t* out_len, const uint8_t key[16]);
// Decrypts a copy into a new buffer of len + 1 bytes, NUL-terminated; the padding
// stays (*out_len = len), shorten with aes128_unpad_len.
int aes128_ecb_decode(const uint8_t* in, uint32_t len, uint8_t** out, uint32_t* out_len, const uint8_t key[16]);

// CBC: iv is updated in place to the last ciphertext block, so chained calls
// continue one stream.
int aes128_cbc_encode_raw(const uint8_t* in, uint32_t len, const uint8_t key[16], uint8_t iv[16], uint8_t* out);
int aes128_cbc_decode_raw(const uint8_t* in, uint32_t len, const uint8_t key[16], uint8_t iv[16], uint8_t* out);
int aes128_cbc_encode(const uint8_t* in, uint32_t len, const uint8_t key[16], uint8_t iv[16], uint8_t** out,
                      uint32_t* out_len);
int aes128_cbc_decode(const uint8_t* in, uint32_t len, const uint8_t key[16], uint8_t iv[16], uint8_t** out,
                      uint32_t* out_len);

int aes192_cbc_encode_raw(const uint8_t* in, uint32_t len, const uint8_t key[24], uint8_t iv[16], uint8_t* out);
int aes192_cbc_decode_raw(const uint8_t* in, uint32_t len, const uint8_t key[24], uint8_t iv[16], uint8_t* out);
int aes192_cbc_encode(const uint8_t* in, uint32_t len, const uint8_t key[24], uint8_t iv[16], uint8_t** out,
                      uint32_t* out_len);
int aes192_cbc_decode(const uint8_t* in, uint32_t len, const uint8_t key[24], uint8_t iv[16], uint8_t** out,
                      uint32_t* out_len);

// Registration belongs to start-up: the tables are read without a lock.
int aes_method_register(const AesHwOps* ops, const AesHwCbs* cbs);
void aes_method_unregister();  // clears the bulk hooks; the context callbacks stay
void aes_get_hw_cbs(AesHwCbs* out);

int aes_hw_ctx_create(AesHwCtx* ctx, const uint8_t key[16]);
int aes_hw_ctx_set_key(AesHwCtx* ctx, const uint8_t key[16]);
int aes_hw_ctx_destroy(AesHwCtx* ctx);
// Pads in into out and encrypts it there with AES-128-CBC; *out_len is the capacity
// of out on entry and the padded length on success. bits is ignored (always 128).
int aes_hw_cbc_encode(AesHwCtx* ctx, uint8_t iv[16], int bits, const uint8_t* in, uint32_t in_len, uint8_t* out,
                      uint32_t* out_len);
