// DTLS identity routines.
#include "p2p/src/zubo_misc_cert.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <cstring>

#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"
#include "zubo_adapter/uni_thread.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_misc"

namespace {

// Subject and issuer both get this one name; with the same key on both sides below, the
// certificate is self-signed.
constexpr char kName[] = "CN=Cert,O=WebRTC,C=US";
// Serial length in decimal digits; the buffers add one byte for the terminating zero.
constexpr int kSerialDigits = 19;

// Entropy and a CTR-DRBG seeded from it, freed with the scope.
struct Drbg {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context ctr;
  Drbg() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&ctr);
  }
  // The DRBG is freed before the entropy context it draws from, the reverse of their setup.
  ~Drbg() {
    mbedtls_ctr_drbg_free(&ctr);
    mbedtls_entropy_free(&entropy);
  }
  // Seeds with no personalization string; a nonzero result is an mbed TLS error code, which
  // callers log and turn into -1.
  int seed() { return mbedtls_ctr_drbg_seed(&ctr, mbedtls_entropy_func, &entropy, nullptr, 0); }
  Drbg(const Drbg&) = delete;
  Drbg& operator=(const Drbg&) = delete;
};

// This wrapper and the next three each own one mbed TLS context for a scope; copying is deleted so
// each context is freed exactly once on every return path.
struct Pk {
  mbedtls_pk_context ctx;
  Pk() { mbedtls_pk_init(&ctx); }
  ~Pk() { mbedtls_pk_free(&ctx); }
  Pk(const Pk&) = delete;
  Pk& operator=(const Pk&) = delete;
};

struct Mpi {
  mbedtls_mpi v;
  Mpi() { mbedtls_mpi_init(&v); }
  ~Mpi() { mbedtls_mpi_free(&v); }
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
};

struct CrtWriter {
  mbedtls_x509write_cert ctx;
  CrtWriter() { mbedtls_x509write_crt_init(&ctx); }
  ~CrtWriter() { mbedtls_x509write_crt_free(&ctx); }
  CrtWriter(const CrtWriter&) = delete;
  CrtWriter& operator=(const CrtWriter&) = delete;
};

struct Crt {
  mbedtls_x509_crt ctx;
  Crt() { mbedtls_x509_crt_init(&ctx); }
  ~Crt() { mbedtls_x509_crt_free(&ctx); }
  Crt(const Crt&) = delete;
  Crt& operator=(const Crt&) = delete;
};

// Readable text of an mbed TLS error code, built in place so it can be written straight into a
// logging call.
struct ErrText {
  char text[256];
  explicit ErrText(int code) { mbedtls_strerror(code, text, sizeof(text)); }
};

// 19 decimal digits, the first not zero, from the secure source.
bool random_serial(char (&out)[kSerialDigits + 1]) {
  // The first digit is drawn apart from the other eighteen so that it alone can be offset from '1'
  // rather than '0'.
  uint8_t first = 0;
  uint8_t rest[kSerialDigits - 1];
  if (uni_system_get_random_bytes(&first, 1, 9) != UNI_OK ||
      uni_system_get_random_bytes(rest, sizeof(rest), 10) != UNI_OK) {
    return false;
  }
  out[0] = static_cast<char>('1' + first);
  // Each remaining byte becomes a character offset from '0'; the string is later read by
  // mbedtls_mpi_read_string in base 10.
  for (int i = 1; i < kSerialDigits; ++i) out[i] = static_cast<char>('0' + rest[i - 1]);
  out[kSerialDigits] = '\0';
  return true;
}

// Exact, case-sensitive match: "SHA-256", "sha-384" or a null name all give MBEDTLS_MD_NONE.
mbedtls_md_type_t md_of(const char* name) {
  struct Row {
    const char* name;
    mbedtls_md_type_t md;
  };
  // SHA-384 and SHA-512 are not offered.
  static constexpr Row kRows[] = {
      {"sha-1", MBEDTLS_MD_SHA1}, {"sha-224", MBEDTLS_MD_SHA224}, {"sha-256", MBEDTLS_MD_SHA256}};
  if (name == nullptr) return MBEDTLS_MD_NONE;
  for (const Row& r : kRows) {
    if (strcmp(name, r.name) == 0) return r.md;
  }
  return MBEDTLS_MD_NONE;
}

}  // namespace

// On entry *length is the buffer capacity; a PEM that does not fit makes the PEM writer fail, and
// the buffer is then cleared.
int zubo_p2p_misc_gen_key(char* buf, int* length) {
  if (buf == nullptr || length == nullptr || *length <= 0) return -1;
  Drbg drbg;
  Pk pk;
  int rc = drbg.seed();
  if (rc != 0) {
    P2P_LOG_ERROR(" failed\n  ! mbedtls_ctr_drbg_seed returned -0x%04x\n", static_cast<unsigned>(-rc));
    return -1;
  }
  // The context must be set up as an EC key before mbedtls_pk_ec can hand over the keypair that
  // generation fills.
  rc = mbedtls_pk_setup(&pk.ctx, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
  if (rc != 0) {
    P2P_LOG_ERROR(" failed\n  !  mbedtls_pk_setup returned -0x%04x", static_cast<unsigned>(-rc));
    return -1;
  }
  rc = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk.ctx), mbedtls_ctr_drbg_random, &drbg.ctr);
  if (rc != 0) {
    P2P_LOG_ERROR(" failed\n  !  mbedtls_ecp_gen_key returned -0x%04x", static_cast<unsigned>(-rc));
    return -1;
  }
  // Clearing the whole buffer leaves no earlier content after the PEM's end.
  memset(buf, 0, static_cast<size_t>(*length));
  rc = mbedtls_pk_write_key_pem(&pk.ctx, reinterpret_cast<unsigned char*>(buf), static_cast<size_t>(*length));
  if (rc != 0) {
    P2P_LOG_ERROR(" failed\n  !  mbedtls_pk_write_key_pem returned -0x%04x", static_cast<unsigned>(-rc));
    // A failed write may leave part of a private key in the buffer, so it is wiped before
    // returning.
    memset(buf, 0, static_cast<size_t>(*length));
    return -1;
  }
  *length = static_cast<int>(strlen(buf)) + 1;
  // The key itself never reaches the log.
  P2P_LOG_DEBUG("pkey: %d bytes of PEM\n", *length);
  return 0;
}

// key_length must count the PEM's terminating zero, as mbedtls_pk_parse_key needs for PEM input;
// gen_key's resulting *length gives exactly that.
int zubo_p2p_misc_gen_cert(const char* key_pem, int key_length, char* cert, int* length) {
  if (key_pem == nullptr || key_length <= 0 || cert == nullptr || length == nullptr || *length <= 0) return -1;
  Drbg drbg;
  int rc = drbg.seed();
  if (rc != 0) {
    P2P_LOG_ERROR(" failed\n  !  mbedtls_ctr_drbg_seed returned %d - %s\n", rc, ErrText(rc).text);
    return -1;
  }
  char digits[kSerialDigits + 1];
  Mpi serial;
  if (!random_serial(digits)) {
    P2P_LOG_ERROR(" failed\n  !  random serial source failed\n");
    return -1;
  }
  rc = mbedtls_mpi_read_string(&serial.v, 10, digits);
  if (rc != 0) {
    P2P_LOG_ERROR(" failed\n  !  mbedtls_mpi_read_string returned -0x%04x - %s\n\n", static_cast<unsigned>(-rc),
                  ErrText(rc).text);
    return -1;
  }
  // Parsed with no password; this one key becomes both subject and issuer key.
  Pk key;
  rc = mbedtls_pk_parse_key(&key.ctx, reinterpret_cast<const unsigned char*>(key_pem), static_cast<size_t>(key_length),
                            nullptr, 0);
  if (rc != 0) {
    P2P_LOG_ERROR(" failed\n  !  mbedtls_pk_parse_keyfile returned -x%02x - %s\n\n", static_cast<unsigned>(-rc),
                  ErrText(rc).text);
    return -1;
  }
  CrtWriter w;
  mbedtls_x509write_crt_set_subject_key(&w.ctx, &key.ctx);
  mbedtls_x509write_crt_set_issuer_key(&w.ctx, &key.ctx);
  struct Step {
    int rc;
    const char* name;
  };
  // Both setters run while the array is built, before either result is checked; the loop then logs
  // and returns on the first that failed.
  const Step steps[] = {
      {mbedtls_x509write_crt_set_subject_name(&w.ctx, kName), "mbedtls_x509write_crt_set_subject_name"},
      {mbedtls_x509write_crt_set_issuer_name(&w.ctx, kName), "mbedtls_x509write_crt_set_issuer_name"},
  };
  for (const Step& s : steps) {
    if (s.rc != 0) {
      P2P_LOG_ERROR(" failed\n  !  %s returned -0x%04x - %s\n\n", s.name, static_cast<unsigned>(-s.rc),
                    ErrText(s.rc).text);
      return -1;
    }
  }
  // With an EC key and SHA-256 set here, the signature written below is ECDSA over SHA-256.
  mbedtls_x509write_crt_set_version(&w.ctx, MBEDTLS_X509_CRT_VERSION_3);
  mbedtls_x509write_crt_set_md_alg(&w.ctx, MBEDTLS_MD_SHA256);
  rc = mbedtls_x509write_crt_set_serial(&w.ctx, &serial.v);
  if (rc != 0) {
    P2P_LOG_ERROR(" failed\n  !  mbedtls_x509write_crt_set_serial returned -0x%04x - %s\n\n",
                  static_cast<unsigned>(-rc), ErrText(rc).text);
    return -1;
  }
  // Times use the YYYYMMDDhhmmss form mbed TLS expects.
  rc = mbedtls_x509write_crt_set_validity(&w.ctx, "20180101000000", "20351231235959");
  if (rc != 0) {
    P2P_LOG_ERROR(" failed\n  !  mbedtls_x509write_crt_set_validity returned -0x%04x - %s\n\n",
                  static_cast<unsigned>(-rc), ErrText(rc).text);
    return -1;
  }
  // Cleared as in gen_key; on entry *length is the capacity, and the DRBG supplies the signing
  // randomness.
  memset(cert, 0, static_cast<size_t>(*length));
  rc = mbedtls_x509write_crt_pem(&w.ctx, reinterpret_cast<unsigned char*>(cert), static_cast<size_t>(*length),
                                 mbedtls_ctr_drbg_random, &drbg.ctr);
  if (rc != 0) return -1;
  *length = static_cast<int>(strlen(cert)) + 1;
  // Unlike the key, the certificate's PEM is logged in full.
  P2P_LOG_DEBUG("cert:\n%s\n", cert);
  return 0;
}

// cert_length must include the PEM's terminating zero, as mbedtls_x509_crt_parse requires for PEM;
// for "sha-256" the output needs 8 bytes of name and blank plus 64 digits, 31 separators and a
// zero, 104 in all.
int zubo_p2p_misc_cert_fingerprint(const char* md_name, const char* cert, int cert_length, char* out,
                                   int out_size) {
  const mbedtls_md_type_t type = md_of(md_name);
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(type);
  // Both checks are needed: a listed name can still map to a digest the mbed TLS build leaves out,
  // which gives no info.
  if (type == MBEDTLS_MD_NONE || info == nullptr) {
    P2P_LOG_ERROR("calculate cert fingerprint: invalid md type\n");
    return -1;
  }
  Crt crt;
  if (cert == nullptr || cert_length <= 0 ||
      mbedtls_x509_crt_parse(&crt.ctx, reinterpret_cast<const unsigned char*>(cert),
                             static_cast<size_t>(cert_length)) != 0) {
    P2P_LOG_ERROR("calculate cert fingerprint: parse crt\n");
    return -1;
  }
  // Sized for the largest digest mbed TLS supports, so any of the three names fits.
  uint8_t digest[MBEDTLS_MD_MAX_SIZE];
  // The digest covers the DER bytes kept in raw, not the PEM text, so PEM and DER input of one
  // certificate give the same fingerprint.
  mbedtls_md(info, crt.ctx.raw.p, crt.ctx.raw.len, digest);
  // Name length plus one for the blank; the hex starts right after it, at 8 for "sha-256".
  const int name_len = static_cast<int>(strlen(md_name)) + 1;
  // The hex is written first and the name only after it succeeds; on any failure out becomes an
  // empty string when it has room.
  if (out == nullptr || out_size <= name_len ||
      zubo_p2p_misc_bytes_to_hex(out + name_len, static_cast<size_t>(out_size - name_len), digest,
                                 mbedtls_md_get_size(info), ':') != 0) {
    P2P_LOG_ERROR("calculate cert fingerprint: hex to string\n");
    if (out != nullptr && out_size > 0) out[0] = '\0';
    return -1;
  }
  // The name is copied without its zero, and the blank takes that slot, joining name and hex into
  // one string.
  memcpy(out, md_name, static_cast<size_t>(name_len - 1));
  out[name_len - 1] = ' ';
  return 0;
}

// id must not be null; key_len and cert_len start as their buffers' sizes because each generator
// reads them as capacity and overwrites them with the written length.
int zubo_p2p_misc_gen_dtls_identity(rtc_dtls_identity_t* id) {
  id->key_len = sizeof(id->key);
  id->cert_len = sizeof(id->cert);
  // Order matters: the certificate needs the key's PEM and counted length, and the fingerprint
  // needs the certificate's.
  if (zubo_p2p_misc_gen_key(id->key, &id->key_len) != 0 ||
      zubo_p2p_misc_gen_cert(id->key, id->key_len, id->cert, &id->cert_len) != 0 ||
      zubo_p2p_misc_cert_fingerprint("sha-256", id->cert, id->cert_len, id->fingerprint,
                                     sizeof(id->fingerprint)) != 0) {
    return -1;
  }
  return 0;
}
