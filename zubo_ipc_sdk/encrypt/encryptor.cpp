/*
 * Holds one process-wide media key and encrypts and decrypts with it in AES-128-CBC.
 * GetEncryptorInstance fills the function table, then loads the key from the device database or,
 * failing that, fetches it from the cloud, which also writes it back to the database. Encrypt and
 * Decrypt copy the key under g_key_lock into a local buffer, run the EVP-based CBC pair with
 * PKCS#7 and wipe the copy; when keyValid is 0 they fetch the key first. CheckAndUpdateEncKey
 * compares the MD5 of the held key with the one given and fetches again on a mismatch, holding
 * g_load_lock across the fetch.
 */
#include "zubo_ipc_sdk/encrypt/encryptor.h"

#include <cjson/cJSON.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/aes_inf.h"
#include "zubo_base/uni_md5.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_iot_sdk/iot_httpc.h"
#include "zubo_iot_sdk/zubo_iot_api.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace {

// Record name under which the key text, terminator included, is kept in the device database.
constexpr char kKeyRecord[] = "cloud_enc_key";

// The only instance handed out; inited and keyValid start at 0 and the function pointers at null
// until GetEncryptorInstance runs.
Encryptor g_encryptor{};
// Guards the loading and the checking of the key (held across a cloud fetch).
std::mutex g_load_lock;
// Guards the key bytes only, so an encryption never sees a half-written key.
std::mutex g_key_lock;

// AES block size in bytes; lengths are split at multiples of it.
constexpr int kBlock = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }  // cleanses the key schedule
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// AES-128-CBC over whole blocks, padding left to the caller; through EVP, which
// uses the CPU's AES instructions where it has them. Null when it cannot be set up.
CipherCtx cbc_context(bool encrypt, const uint8_t* key, const uint8_t* iv) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // Padding is turned off so EVP never adds or strips a block; both directions rely on the caller
  // to handle PKCS#7.
  if (ctx == nullptr || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return nullptr;
  return ctx;
}

// Runs len bytes (whole blocks) of in through ctx into out; the chain goes on
// across calls.
bool cbc_update(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out, size_t len) {
  int n = 0;
  // With padding off, EVP must return exactly len bytes, and any other count is a failure. Zero
  // bytes succeed without a call, which is the case for an input shorter than one block.
  return len == 0 || (EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len)) == 1 && static_cast<size_t>(n) == len);
}

// EVP works in place or on separate buffers only: an output that partly overlaps
// the input gets the input moved there first. Returns where to read from.
const uint8_t* input_for(const uint8_t* in, uint8_t* out, size_t len) {
  // True when the ranges share bytes without starting at the same address; e.g. in at 100 and out
  // at 108 with len 32 overlap, so the input is moved to 108 and read from there.
  if (out != in && out < in + len && in < out + len) {
    memmove(out, in, len);
    return out;
  }
  return in;
}

void set_key(const char* key) {
  std::lock_guard lock(g_key_lock);
  // Copies exactly 16 bytes and adds the terminator itself, so the source need not be terminated.
  memcpy(g_encryptor.key, key, ENCRYPTOR_KEY_LEN);
  g_encryptor.key[ENCRYPTOR_KEY_LEN] = '\0';
}

void copy_key(uint8_t out[ENCRYPTOR_KEY_LEN]) {
  std::lock_guard lock(g_key_lock);
  memcpy(out, g_encryptor.key, ENCRYPTOR_KEY_LEN);
}

// A key is 16 characters exactly.
bool key_text_ok(const char* text, size_t room) { return strnlen(text, room) == ENCRYPTOR_KEY_LEN; }

bool load_stored_key() {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  const int rc = iot_wd_common_read(kKeyRecord, &data, &len);
  // The record must hold 16 characters before any terminator within its length. A 16-byte record
  // without a terminator passes, since set_key adds one.
  const bool ok = rc == 0 && data != nullptr && len >= ENCRYPTOR_KEY_LEN &&
                  key_text_ok(reinterpret_cast<const char*>(data), len);
  if (ok) set_key(reinterpret_cast<const char*>(data));
  // The read copy is wiped and freed whether or not it held a valid key.
  if (data != nullptr) {
    OPENSSL_cleanse(data, len);
    iot_wd_common_free(data);
  }
  if (!ok) PR_ERR("read local cloud encrypt key fails ..%d", rc);
  return ok;
}

// Makes sure a key is held, fetching it when it is not valid.
bool key_ready() {
  // A valid key returns at once, without a lock; otherwise the fetch runs on the caller's thread.
  if (g_encryptor.keyValid.load() != 0) return true;
  PR_DEBUG("no encrypt key, update");
  return UpdateEncryptInfo() == 0;
}

int encrypt_with_key(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* outLen, uint8_t* iv) {
  if (in == nullptr || out == nullptr || outLen == nullptr || iv == nullptr) return UNI_INVALID_PARM;
  if (!key_ready()) return -1;
  // A fresh IV is drawn on every call, before the key is copied, so a failing random source
  // returns -1 with no key copy made.
  if (uni_system_get_random_str(reinterpret_cast<char*>(iv), ENCRYPTOR_IV_LEN) != 0) return -1;
  uint8_t key[ENCRYPTOR_KEY_LEN];
  // The key is copied under g_key_lock and used outside it, so a concurrent set_key cannot change
  // it in mid-encryption.
  copy_key(key);
  const int rc = OpensslAES_CBC128_encrypt(in, len, out, outLen, key, iv);
  OPENSSL_cleanse(key, sizeof key);
  return rc;
}

int decrypt_with_key(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* outLen, const uint8_t* iv) {
  if (!key_ready()) return -1;
  uint8_t key[ENCRYPTOR_KEY_LEN];
  copy_key(key);
  const int rc = OpensslAES_CBC128_decrypt(in, len, out, outLen, key, iv);
  OPENSSL_cleanse(key, sizeof key);
  return rc;
}

int check_and_update_key(const char* md5) {
  if (g_encryptor.inited.load() == 0) {
    PR_ERR("check encrypt key fail, because encryptor not init");
    return -1;
  }
  if (md5 == nullptr) return UNI_INVALID_PARM;
  // Held across the digest and any fetch, so two checks never fetch at once and
  // GetEncryptorInstance waits for them.
  std::lock_guard lock(g_load_lock);
  if (g_encryptor.keyValid.load() != 0) {
    uint8_t key[ENCRYPTOR_KEY_LEN];
    copy_key(key);
    UniMd5Ctx ctx;
    uni_md5_init(&ctx);
    uni_md5_update(&ctx, key, sizeof key);
    OPENSSL_cleanse(key, sizeof key);
    uint8_t digest[16];
    uni_md5_final(&ctx, digest);
    char hex[33];
    // Writes the digest as 32 lower-case hex digits; each snprintf writes 3 bytes, so the last
    // terminator lands in hex[32].
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    // Both tests are needed: strncmp alone would accept a longer md5 that starts with the right 32
    // digits, and strnlen rejects it.
    if (strncmp(hex, md5, 32) == 0 && strnlen(md5, 33) == 32) {
      PR_DEBUG("CHECK cloud enc key success");
      return 0;
    }
    PR_ERR("cloud encrypt key MD5 check failed!\r\n");
  }
  PR_DEBUG("CHECK cloud enc key fail, update from cloud");
  // A missing key, or one whose digest differs, is fetched again, and the fetch's result is
  // returned.
  const int rc = UpdateEncryptInfo();
  // After a failed fetch the old key stays in use.
  g_encryptor.keyValid.store(1);
  return rc;
}

}  // namespace

int OpensslAES_CBC128_encrypt(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* outLen, const uint8_t* key,
                              const uint8_t* iv) {
  // The padded length must stay a positive int.
  if (in == nullptr || out == nullptr || outLen == nullptr || key == nullptr || iv == nullptr ||
      len > INT_MAX - kBlock) {
    PR_ERR("parameter error \r\n");
    return UNI_INVALID_PARM;
  }
  const CipherCtx ctx = cbc_context(true, key, iv);
  if (ctx == nullptr) {
    PR_ERR("Unable to set encryption key in AES...\n");
    return UNI_INVALID_PARM;
  }
  in = input_for(in, out, len);
  // Whole blocks straight from the input, then the tail with its padding.
  const size_t whole = len - len % kBlock;
  // Holds the tail, under 16 bytes, plus its PKCS#7 padding. E.g. len 20 gives whole 16 and a
  // 4-byte tail; len 32 gives a tail of 0, so the last block is all padding.
  uint8_t last[kBlock];
  // The tail is copied before any output is written: when in and out coincide, the second update
  // writes over in+whole, where the tail lies.
  memcpy(last, in + whole, len - whole);
  const int padded = aes128_pkcs7_pad(last, static_cast<int>(len - whole));
  // The chain carries on from the whole blocks into the padded block, so both updates use the same
  // context.
  const bool ok = cbc_update(ctx.get(), in, out, whole) && cbc_update(ctx.get(), last, out + whole, kBlock);
  OPENSSL_cleanse(last, sizeof last);
  if (!ok) {
    PR_ERR("Unable to set encryption key in AES...\n");
    return UNI_INVALID_PARM;
  }
  *outLen = static_cast<uint32_t>(whole) + static_cast<uint32_t>(padded);
  return 0;
}

int OpensslAES_CBC128_decrypt(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* outLen, const uint8_t* key,
                              const uint8_t* iv) {
  if (in == nullptr || out == nullptr || outLen == nullptr || key == nullptr || iv == nullptr) {
    PR_ERR("parameter error \r\n");
    return UNI_INVALID_PARM;
  }
  const CipherCtx ctx = cbc_context(false, key, iv);
  if (ctx == nullptr) {
    PR_ERR("Unable to set decryption key in AES...\n");
    return UNI_INVALID_PARM;
  }
  *outLen = 0;
  // Ciphertext must be one or more whole blocks; outLen stays 0 on every failure from here on.
  if (len == 0 || len % kBlock != 0 || len > INT_MAX) {
    PR_ERR("have some error\r\n");
    return -1;
  }
  // Decryption may run in place; the output keeps its padding until it is measured below.
  if (!cbc_update(ctx.get(), input_for(in, out, len), out, len)) {
    PR_ERR("have some error\r\n");
    return -1;
  }
  // A negative result means the last block does not end in valid padding.
  const int plain = aes128_unpad_len(out, static_cast<int>(len));
  if (plain < 0) {
    PR_ERR("have some error\r\n");
    return -1;
  }
  *outLen = static_cast<uint32_t>(plain);
  return 0;
}

int UpdateEncryptInfo() {
  cJSON* reply = nullptr;
  const int rc = httpc_iot_cloud_storage_encrypt_key_get(&reply);
  if (rc != 0) {
    // The reply is deleted on failure too, since the call may have filled it.
    cJSON_Delete(reply);
    PR_ERR("httpc_iot_cloud_storage_encrypt_key_get fail %d", rc);
    return rc;
  }
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(reply, "encryptKey");
  int result = 0;
  if (!cJSON_IsString(item)) {
    PR_ERR("fail to get value for encryptKey");
    result = IOT_HTTPC_ERR_MEMBER;
  } else if (!key_text_ok(item->valuestring, ENCRYPTOR_KEY_LEN + 1)) {
    PR_ERR("invalid key value for encryptKey");
    result = IOT_HTTPC_ERR_MEMBER;
  } else {
    // The key is used from memory even when writing it to the database fails.
    set_key(item->valuestring);
    const int wrc = iot_wd_common_write(kKeyRecord, reinterpret_cast<const uint8_t*>(item->valuestring),
                                        ENCRYPTOR_KEY_LEN + 1);
    if (wrc != 0) PR_ERR("store cloud encrypt key fails %d", wrc);
    g_encryptor.keyValid.store(1);
    PR_DEBUG("encryptKey updated");
  }
  // Wipes the key text inside the reply before the reply is freed.
  if (item != nullptr && cJSON_IsString(item)) OPENSSL_cleanse(item->valuestring, strlen(item->valuestring));
  cJSON_Delete(reply);
  return result;
}

Encryptor* GetEncryptorInstance() {
  std::lock_guard lock(g_load_lock);
  if (g_encryptor.inited.load() != 0) return &g_encryptor;
  // The pointers are set before the key is loaded, so a caller that gets the instance after a
  // failed load can still call Encrypt, which fetches the key at that point.
  g_encryptor.Encrypt = encrypt_with_key;
  g_encryptor.Decrypt = decrypt_with_key;
  g_encryptor.OpensslAES_CBC128_encrypt = OpensslAES_CBC128_encrypt;
  g_encryptor.CheckAndUpdateEncKey = check_and_update_key;
  // The stored key comes first, and the cloud is asked only when none is stored or it is not 16
  // characters.
  if (!load_stored_key() && UpdateEncryptInfo() != 0) return &g_encryptor;
  PR_DEBUG("use cloud encrypt key");
  g_encryptor.keyValid.store(1);
  g_encryptor.inited.store(1);
  return &g_encryptor;
}
