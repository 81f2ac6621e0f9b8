#pragma once
// The cloud media key and AES-128-CBC under it. The key comes from the device
// database ("cloud_enc_key") or from the cloud, which also sends its MD5 along
// with requests so that a changed key is fetched again. The AES-128-CBC pair
// with PKCS#7 itself (OpensslAES_CBC128_encrypt/_decrypt) is declared with the
// camera SDK API.
#include <atomic>
#include <cstdint>

inline constexpr int ENCRYPTOR_KEY_LEN = 16;
inline constexpr int ENCRYPTOR_IV_LEN = 16;

struct Encryptor {
  std::atomic<int32_t> inited;    // 1 once a key was loaded or fetched
  std::atomic<int32_t> keyValid;  // 0: the next Encrypt/Decrypt fetches the key first
  // The media key: 16 characters and a terminator. Written only under the
  // encryptor's key lock; the operations below read it the same way.
  char key[24];
  // Draws a fresh IV of 16 lower-case hex characters into iv (no terminator) and
  // encrypts; out holds len + 16 bytes. 0, -1 when no key could be had, -2 for a
  // missing argument.
  int (*Encrypt)(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* outLen, uint8_t* iv);
  // 0, -1 when no key could be had or the data is not valid ciphertext, -2 for a
  // missing argument.
  int (*Decrypt)(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* outLen, const uint8_t* iv);
  int (*OpensslAES_CBC128_encrypt)(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* outLen,
                                   const uint8_t* key, const uint8_t* iv);
  // md5: 32 lower-case hex characters of the key's MD5. 0 when the held key
  // matches, else the result of fetching the key again; -1 before init.
  int (*CheckAndUpdateEncKey)(const char* md5);
};

// The process-wide encryptor; the first call (and every call until one succeeds)
// loads the stored key or fetches it from the cloud.
Encryptor* GetEncryptorInstance();
// Fetches the media key from the cloud and stores it: 0, -803 for a reply without
// a 16-character "encryptKey", or the call's error.
int UpdateEncryptInfo();
