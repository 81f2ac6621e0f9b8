// The low-level DES and AES interfaces are deprecated in OpenSSL 3 but are the
// ones this module speaks.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "src/Control/AppCrypto.h"

#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/des.h>

#include <cstring>

#include "src/Control/BuiltinSettings.h"

namespace {

// Builds a fresh key schedule from the fixed identity-file key on each call and runs CBC over
// length bytes into out; enc picks the direction.
int DesCbc(const unsigned char* in, unsigned char* out, long length, int enc) {
  DES_cblock key;
  std::memcpy(key, kDeviceFileDesKey, sizeof key);
  DES_key_schedule schedule;
  // The unchecked setter skips OpenSSL's parity and weak-key checks, so the fixed key is always
  // accepted.
  DES_set_key_unchecked(&key, &schedule);
  DES_cblock iv;
  // The IV is copied into a local block, so the shared constant is never handed to OpenSSL.
  std::memcpy(iv, kDeviceFileDesIv, sizeof iv);
  DES_cbc_encrypt(in, out, length, &schedule, &iv, enc);
  // The expanded key schedule is wiped from the stack before returning.
  OPENSSL_cleanse(&schedule, sizeof schedule);
  return 1;
}

int AesCbc(const unsigned char* in, const unsigned char* key, unsigned char* out,
           unsigned long length, int enc) {
  if (in == nullptr || key == nullptr || out == nullptr) return 0;
  AES_KEY aesKey;
  // A 128-bit key size means key must point to 16 bytes; decryption needs its own expanded key.
  int rc = enc == AES_ENCRYPT ? AES_set_encrypt_key(key, 128, &aesKey)
                              : AES_set_decrypt_key(key, 128, &aesKey);
  if (rc != 0) return 0;
  // AES_cbc_encrypt advances the IV it is given, so a fresh local IV keeps each call independent.
  unsigned char iv[AES_BLOCK_SIZE] = {};
  AES_cbc_encrypt(in, out, length, &aesKey, iv, enc);
  OPENSSL_cleanse(&aesKey, sizeof aesKey);
  return 1;
}

}  // namespace

int DesCbcEncrypt(const unsigned char* in, unsigned char* out, long length) {
  return DesCbc(in, out, length, DES_ENCRYPT);
}

int DesCbcDecrypt(const unsigned char* in, unsigned char* out, long length) {
  return DesCbc(in, out, length, DES_DECRYPT);
}

int AesCbcEncrypt(const unsigned char* in, const unsigned char* key, unsigned char* out,
                  unsigned long length) {
  return AesCbc(in, key, out, length, AES_ENCRYPT);
}

int AesCbcDecrypt(const unsigned char* in, const unsigned char* key, unsigned char* out,
                  unsigned long length) {
  return AesCbc(in, key, out, length, AES_DECRYPT);
}
