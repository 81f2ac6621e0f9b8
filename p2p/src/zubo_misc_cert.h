#pragma once
// DTLS identity: an EC key, a self-signed certificate for it and the certificate's
// fingerprint, made with mbed TLS.
#include <cstdint>

// One ready-made identity.
struct rtc_dtls_identity_t {
  char cert[8192];         // PEM
  char key[8192];          // PEM
  char fingerprint[1024];  // "sha-256 " and the digest as lower-case hex pairs joined by ':'
  int32_t cert_len;        // PEM length plus its terminating zero
  int32_t key_len;
};

// secp256r1 key as PEM into the zeroed buffer of *length bytes; *length becomes the
// text length plus 1. 0, or -1 after a logged failure.
int zubo_p2p_misc_gen_key(char* buf, int* length);
// Self-signed X.509 v3 certificate "CN=Cert,O=WebRTC,C=US" for the key, ECDSA with
// SHA-256, a random 19-digit serial, valid 2018-01-01 to 2035-12-31 23:59:59.
int zubo_p2p_misc_gen_cert(const char* key_pem, int key_length, char* cert, int* length);
// "<name> <hex pairs>" of the certificate (PEM with its zero, or DER) for "sha-1",
// "sha-224" or "sha-256"; -1 for any other name, a bad certificate or a small output.
int zubo_p2p_misc_cert_fingerprint(const char* md_name, const char* cert, int cert_length, char* out,
                                   int out_size);
// Key, certificate and "sha-256" fingerprint into one record; 0 or -1.
int zubo_p2p_misc_gen_dtls_identity(rtc_dtls_identity_t* id);
