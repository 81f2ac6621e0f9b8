#pragma once
// DES-CBC of the identity file and AES-128-CBC helpers (OpenSSL libcrypto).
// Lengths that are not a multiple of the block size are zero-padded to the next
// block, so out must hold the length rounded up to 8 (DES) or 16 (AES) bytes.

// DES-CBC with the identity-file key and IV. Return 1.
int DesCbcEncrypt(const unsigned char* in, unsigned char* out, long length);
int DesCbcDecrypt(const unsigned char* in, unsigned char* out, long length);

// AES-128-CBC with a 16-byte key and a zero IV. 1, or 0 for a null argument or
// a key OpenSSL refuses.
int AesCbcEncrypt(const unsigned char* in, const unsigned char* key, unsigned char* out,
                  unsigned long length);
int AesCbcDecrypt(const unsigned char* in, const unsigned char* key, unsigned char* out,
                  unsigned long length);
