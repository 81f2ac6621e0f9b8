// Ciphersuite table of the SSL layer and the default suite, curve and hash lists.
#ifndef ZUBO_MIDDLEWARE_TLS_MBEDTLS_SSL_CIPHERSUITES_H
#define ZUBO_MIDDLEWARE_TLS_MBEDTLS_SSL_CIPHERSUITES_H

#include "mbedtls/cipher.h"
#include "mbedtls/ecp.h"
#include "mbedtls/md.h"
#include "mbedtls/pk.h"

typedef enum {
  MBEDTLS_KEY_EXCHANGE_NONE = 0,
  MBEDTLS_KEY_EXCHANGE_ECDHE_RSA,
  MBEDTLS_KEY_EXCHANGE_ECDHE_ECDSA,
  MBEDTLS_KEY_EXCHANGE_ECDH_RSA,
  MBEDTLS_KEY_EXCHANGE_ECDH_ECDSA,
} mbedtls_key_exchange_type_t;

#define MBEDTLS_CIPHERSUITE_NODTLS 0x04

typedef struct mbedtls_ssl_ciphersuite_t {
  int id;
  const char *name;
  mbedtls_cipher_type_t cipher;
  mbedtls_md_type_t mac;
  mbedtls_key_exchange_type_t key_exchange;
  int min_major_ver;
  int min_minor_ver;
  int max_major_ver;
  int max_minor_ver;
  unsigned char flags;
} mbedtls_ssl_ciphersuite_t;

const mbedtls_ssl_ciphersuite_t *mbedtls_ssl_ciphersuite_from_id(int ciphersuite_id);

// Whether a suite may be offered or accepted for the version range and transport.
bool ssl_ciphersuite_usable(const mbedtls_ssl_ciphersuite_t *suite, int min_minor, int max_minor, int transport,
                            int arc4_disabled);
bool ssl_ciphersuite_is_rc4(const mbedtls_ssl_ciphersuite_t *suite);
// Signature algorithm of the server's key exchange (none for static ECDH).
mbedtls_pk_type_t mbedtls_ssl_get_ciphersuite_sig_pk_alg(const mbedtls_ssl_ciphersuite_t *suite);
bool ssl_ciphersuite_is_ecdhe(const mbedtls_ssl_ciphersuite_t *suite);
bool ssl_ciphersuite_is_static_ecdh(const mbedtls_ssl_ciphersuite_t *suite);

const mbedtls_ecp_group_id *ssl_default_curves(void);
const int *ssl_default_sig_hashes(void);
const int *ssl_suiteb_ciphersuites(void);
const int *ssl_suiteb_sig_hashes(void);
const mbedtls_ecp_group_id *ssl_suiteb_curves(void);

#endif
