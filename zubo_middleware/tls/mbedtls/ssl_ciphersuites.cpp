// Ciphersuite table of the SSL layer and the default suite, curve and hash lists.
#include "zubo_middleware/tls/mbedtls/ssl_ciphersuites.h"

#include <cstring>

#include "zubo_middleware/tls/mbedtls/ssl.h"

namespace {

// Short aliases keep the table rows readable. In each row the four version fields are min major,
// min minor, max major and max minor, so M3, V1, M3, V3 spans minor versions 1 to 3 of major
// version 3.
constexpr int M3 = MBEDTLS_SSL_MAJOR_VERSION_3;
constexpr int V1 = MBEDTLS_SSL_MINOR_VERSION_1;
constexpr int V3 = MBEDTLS_SSL_MINOR_VERSION_3;

// Every suite this layer knows, searched linearly by id or by name. Rows flagged
// MBEDTLS_CIPHERSUITE_NODTLS (the RC4 ones) are refused on datagram transport by
// ssl_ciphersuite_usable. The SHA256 rows start at minor version 3 and the others at minor version
// 1.
const mbedtls_ssl_ciphersuite_t kSuites[] = {
    {0xC009, "TLS-ECDHE-ECDSA-WITH-AES-128-CBC-SHA", MBEDTLS_CIPHER_AES_128_CBC, MBEDTLS_MD_SHA1,
     MBEDTLS_KEY_EXCHANGE_ECDHE_ECDSA, M3, V1, M3, V3, 0},
    {0xC00A, "TLS-ECDHE-ECDSA-WITH-AES-256-CBC-SHA", MBEDTLS_CIPHER_AES_256_CBC, MBEDTLS_MD_SHA1,
     MBEDTLS_KEY_EXCHANGE_ECDHE_ECDSA, M3, V1, M3, V3, 0},
    {0xC023, "TLS-ECDHE-ECDSA-WITH-AES-128-CBC-SHA256", MBEDTLS_CIPHER_AES_128_CBC, MBEDTLS_MD_SHA256,
     MBEDTLS_KEY_EXCHANGE_ECDHE_ECDSA, M3, V3, M3, V3, 0},
    {0xC007, "TLS-ECDHE-ECDSA-WITH-RC4-128-SHA", MBEDTLS_CIPHER_ARC4_128, MBEDTLS_MD_SHA1,
     MBEDTLS_KEY_EXCHANGE_ECDHE_ECDSA, M3, V1, M3, V3, MBEDTLS_CIPHERSUITE_NODTLS},
    {0xC013, "TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA", MBEDTLS_CIPHER_AES_128_CBC, MBEDTLS_MD_SHA1,
     MBEDTLS_KEY_EXCHANGE_ECDHE_RSA, M3, V1, M3, V3, 0},
    {0xC014, "TLS-ECDHE-RSA-WITH-AES-256-CBC-SHA", MBEDTLS_CIPHER_AES_256_CBC, MBEDTLS_MD_SHA1,
     MBEDTLS_KEY_EXCHANGE_ECDHE_RSA, M3, V1, M3, V3, 0},
    {0xC027, "TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA256", MBEDTLS_CIPHER_AES_128_CBC, MBEDTLS_MD_SHA256,
     MBEDTLS_KEY_EXCHANGE_ECDHE_RSA, M3, V3, M3, V3, 0},
    {0xC011, "TLS-ECDHE-RSA-WITH-RC4-128-SHA", MBEDTLS_CIPHER_ARC4_128, MBEDTLS_MD_SHA1,
     MBEDTLS_KEY_EXCHANGE_ECDHE_RSA, M3, V1, M3, V3, MBEDTLS_CIPHERSUITE_NODTLS},
    {0xC00E, "TLS-ECDH-RSA-WITH-AES-128-CBC-SHA", MBEDTLS_CIPHER_AES_128_CBC, MBEDTLS_MD_SHA1,
     MBEDTLS_KEY_EXCHANGE_ECDH_RSA, M3, V1, M3, V3, 0},
    {0xC00F, "TLS-ECDH-RSA-WITH-AES-256-CBC-SHA", MBEDTLS_CIPHER_AES_256_CBC, MBEDTLS_MD_SHA1,
     MBEDTLS_KEY_EXCHANGE_ECDH_RSA, M3, V1, M3, V3, 0},
    {0xC029, "TLS-ECDH-RSA-WITH-AES-128-CBC-SHA256", MBEDTLS_CIPHER_AES_128_CBC, MBEDTLS_MD_SHA256,
     MBEDTLS_KEY_EXCHANGE_ECDH_RSA, M3, V3, M3, V3, 0},
    {0xC00C, "TLS-ECDH-RSA-WITH-RC4-128-SHA", MBEDTLS_CIPHER_ARC4_128, MBEDTLS_MD_SHA1, MBEDTLS_KEY_EXCHANGE_ECDH_RSA,
     M3, V1, M3, V3, MBEDTLS_CIPHERSUITE_NODTLS},
    {0xC004, "TLS-ECDH-ECDSA-WITH-AES-128-CBC-SHA", MBEDTLS_CIPHER_AES_128_CBC, MBEDTLS_MD_SHA1,
     MBEDTLS_KEY_EXCHANGE_ECDH_ECDSA, M3, V1, M3, V3, 0},
    {0xC005, "TLS-ECDH-ECDSA-WITH-AES-256-CBC-SHA", MBEDTLS_CIPHER_AES_256_CBC, MBEDTLS_MD_SHA1,
     MBEDTLS_KEY_EXCHANGE_ECDH_ECDSA, M3, V1, M3, V3, 0},
    {0xC025, "TLS-ECDH-ECDSA-WITH-AES-128-CBC-SHA256", MBEDTLS_CIPHER_AES_128_CBC, MBEDTLS_MD_SHA256,
     MBEDTLS_KEY_EXCHANGE_ECDH_ECDSA, M3, V3, M3, V3, 0},
    {0xC002, "TLS-ECDH-ECDSA-WITH-RC4-128-SHA", MBEDTLS_CIPHER_ARC4_128, MBEDTLS_MD_SHA1,
     MBEDTLS_KEY_EXCHANGE_ECDH_ECDSA, M3, V1, M3, V3, MBEDTLS_CIPHERSUITE_NODTLS},
};

// Preference order of this build, RC4 left out.
const int kDefaultSuites[] = {0xC00A, 0xC014, 0xC023, 0xC027, 0xC009, 0xC013,
                              0xC00F, 0xC005, 0xC029, 0xC00E, 0xC025, 0xC004, 0};

// Like every list below, it is read until its terminator (MBEDTLS_ECP_DP_NONE, MBEDTLS_MD_NONE or
// 0), and its order is the preference order, largest curves first.
const mbedtls_ecp_group_id kDefaultCurves[] = {
    MBEDTLS_ECP_DP_SECP521R1, MBEDTLS_ECP_DP_BP512R1,   MBEDTLS_ECP_DP_SECP384R1, MBEDTLS_ECP_DP_BP384R1,
    MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_SECP256K1, MBEDTLS_ECP_DP_BP256R1,   MBEDTLS_ECP_DP_SECP224R1,
    MBEDTLS_ECP_DP_SECP224K1, MBEDTLS_ECP_DP_SECP192R1, MBEDTLS_ECP_DP_SECP192K1, MBEDTLS_ECP_DP_NONE};

const int kDefaultSigHashes[] = {MBEDTLS_MD_SHA256, MBEDTLS_MD_SHA224, MBEDTLS_MD_SHA1, MBEDTLS_MD_NONE};

// Suite B suite ids, zero-terminated in the same way as kDefaultSuites.
const int kSuiteBSuites[] = {0xC02B, 0xC02C, 0};
const int kSuiteBSigHashes[] = {MBEDTLS_MD_SHA256, MBEDTLS_MD_SHA384, MBEDTLS_MD_NONE};
const mbedtls_ecp_group_id kSuiteBCurves[] = {MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_SECP384R1,
                                              MBEDTLS_ECP_DP_NONE};

}  // namespace

// Linear scan over kSuites that returns a pointer into the static table, valid for the program's
// lifetime, or null for an id with no row. RC4 ids are found here even though kDefaultSuites
// leaves them out.
const mbedtls_ssl_ciphersuite_t *mbedtls_ssl_ciphersuite_from_id(int ciphersuite_id) {
  for (const auto &suite : kSuites)
    if (suite.id == ciphersuite_id) return &suite;
  return nullptr;
}

// The returned list is static and zero-terminated, and callers loop until the 0.
const int *mbedtls_ssl_list_ciphersuites(void) { return kDefaultSuites; }

// Never returns null: an id with no row yields the literal "unknown".
const char *mbedtls_ssl_get_ciphersuite_name(int ciphersuite_id) {
  const mbedtls_ssl_ciphersuite_t *suite = mbedtls_ssl_ciphersuite_from_id(ciphersuite_id);
  return suite != nullptr ? suite->name : "unknown";
}

// Exact, case-sensitive match that returns 0 when nothing matches. The table has no row with id 0,
// so a 0 result cannot be mistaken for a real suite. ciphersuite_name must not be null, because
// strcmp needs a string.
int mbedtls_ssl_get_ciphersuite_id(const char *ciphersuite_name) {
  for (const auto &suite : kSuites)
    if (std::strcmp(suite.name, ciphersuite_name) == 0) return suite.id;
  return 0;
}

// suite must be non-null. Only the cipher field is compared.
bool ssl_ciphersuite_is_rc4(const mbedtls_ssl_ciphersuite_t *suite) { return suite->cipher == MBEDTLS_CIPHER_ARC4_128; }

// A suite passes only if its span [min_minor_ver, max_minor_ver] overlaps [min_minor, max_minor].
// For example, 0xC023 (3..3) against the range 1..2 fails because 3 > 2. The major version fields
// are never compared. A null suite, such as the lookup of an unknown id, is unusable.
bool ssl_ciphersuite_usable(const mbedtls_ssl_ciphersuite_t *suite, int min_minor, int max_minor, int transport,
                            int arc4_disabled) {
  if (suite == nullptr) return false;
  if (suite->min_minor_ver > max_minor || suite->max_minor_ver < min_minor) return false;
  if (transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM && (suite->flags & MBEDTLS_CIPHERSUITE_NODTLS) != 0) return false;
  if (arc4_disabled == MBEDTLS_SSL_ARC4_DISABLED && ssl_ciphersuite_is_rc4(suite)) return false;
  return true;
}

// Only ECDHE suites have the server sign its key exchange. Static ECDH and NONE give
// MBEDTLS_PK_NONE, and read_signature_algorithm compares the received algorithm against this
// value.
mbedtls_pk_type_t mbedtls_ssl_get_ciphersuite_sig_pk_alg(const mbedtls_ssl_ciphersuite_t *suite) {
  switch (suite->key_exchange) {
    case MBEDTLS_KEY_EXCHANGE_ECDHE_RSA:
      return MBEDTLS_PK_RSA;
    case MBEDTLS_KEY_EXCHANGE_ECDHE_ECDSA:
      return MBEDTLS_PK_ECDSA;
    default:
      return MBEDTLS_PK_NONE;
  }
}

// suite must be non-null. ECDHE covers exactly the RSA and ECDSA variants.
bool ssl_ciphersuite_is_ecdhe(const mbedtls_ssl_ciphersuite_t *suite) {
  return suite->key_exchange == MBEDTLS_KEY_EXCHANGE_ECDHE_RSA ||
         suite->key_exchange == MBEDTLS_KEY_EXCHANGE_ECDHE_ECDSA;
}

// suite must be non-null. Static ECDH suites take the server's key from its certificate, not from
// a ServerKeyExchange.
bool ssl_ciphersuite_is_static_ecdh(const mbedtls_ssl_ciphersuite_t *suite) {
  return suite->key_exchange == MBEDTLS_KEY_EXCHANGE_ECDH_RSA || suite->key_exchange == MBEDTLS_KEY_EXCHANGE_ECDH_ECDSA;
}

// These accessors expose the static, terminated tables above, and each pointer stays valid for the
// program's lifetime.
const mbedtls_ecp_group_id *ssl_default_curves(void) { return kDefaultCurves; }
const int *ssl_default_sig_hashes(void) { return kDefaultSigHashes; }
const int *ssl_suiteb_ciphersuites(void) { return kSuiteBSuites; }
const int *ssl_suiteb_sig_hashes(void) { return kSuiteBSigHashes; }
const mbedtls_ecp_group_id *ssl_suiteb_curves(void) { return kSuiteBCurves; }
