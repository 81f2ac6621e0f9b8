// SSL layer internals shared by the record layer, the handshake core and the
// handshake state machines.
#ifndef ZUBO_MIDDLEWARE_TLS_MBEDTLS_SSL_CORE_H
#define ZUBO_MIDDLEWARE_TLS_MBEDTLS_SSL_CORE_H

#include "zubo_middleware/tls/mbedtls/ssl.h"

#include "mbedtls/cipher.h"
#include "mbedtls/ecdh.h"
#include "mbedtls/dhm.h"
#include "mbedtls/md.h"
#include "mbedtls/md5.h"
#include "mbedtls/sha1.h"
#include "mbedtls/sha256.h"

#include "zubo_middleware/tls/mbedtls/ssl_alloc.h"
#include "zubo_middleware/tls/mbedtls/ssl_ciphersuites.h"
#include "zubo_middleware/tls/mbedtls/ssl_debug.h"

#define MBEDTLS_SSL_TLS_HDR_LEN 5
#define MBEDTLS_SSL_DTLS_HDR_LEN 13
#define MBEDTLS_SSL_COUNTER_LEN 8
// Largest record accepted before authentication: 2^14 + 2048.
#define MBEDTLS_SSL_MAX_RECORD_LEN (MBEDTLS_SSL_MAX_CONTENT_LEN + 2048)
#define MBEDTLS_SSL_PREMASTER_SIZE 66

#define MBEDTLS_SSL_RETRANS_PREPARING 0
#define MBEDTLS_SSL_RETRANS_SENDING 1
#define MBEDTLS_SSL_RETRANS_WAITING 2
#define MBEDTLS_SSL_RETRANS_FINISHED 3

#define MBEDTLS_SSL_EXT_SERVERNAME 0
#define MBEDTLS_SSL_EXT_MAX_FRAGMENT_LENGTH 1
#define MBEDTLS_SSL_EXT_SUPPORTED_ELLIPTIC_CURVES 10
#define MBEDTLS_SSL_EXT_SUPPORTED_POINT_FORMATS 11
#define MBEDTLS_SSL_EXT_SIG_ALG 13
#define MBEDTLS_SSL_EXT_USE_SRTP 14
#define MBEDTLS_SSL_EXT_ENCRYPT_THEN_MAC 22
#define MBEDTLS_SSL_EXT_EXTENDED_MASTER_SECRET 23
#define MBEDTLS_SSL_EXT_RENEGOTIATION_INFO 0xFF01

#define MBEDTLS_SSL_SIG_ANON 0
#define MBEDTLS_SSL_SIG_RSA 1
#define MBEDTLS_SSL_SIG_ECDSA 3

#define MBEDTLS_SSL_HASH_NONE 0
#define MBEDTLS_SSL_HASH_MD5 1
#define MBEDTLS_SSL_HASH_SHA1 2
#define MBEDTLS_SSL_HASH_SHA224 3
#define MBEDTLS_SSL_HASH_SHA256 4
#define MBEDTLS_SSL_HASH_SHA384 5
#define MBEDTLS_SSL_HASH_SHA512 6

struct mbedtls_ssl_transform {
  const mbedtls_ssl_ciphersuite_t *ciphersuite_info;
  unsigned int keylen;
  size_t minlen;
  size_t ivlen;
  size_t fixed_ivlen;
  size_t maclen;
  unsigned char iv_enc[16];
  unsigned char iv_dec[16];
  mbedtls_md_context_t md_ctx_enc;
  mbedtls_md_context_t md_ctx_dec;
  mbedtls_cipher_context_t cipher_ctx_enc;
  mbedtls_cipher_context_t cipher_ctx_dec;
};

// One outgoing DTLS handshake or ChangeCipherSpec message kept for resending.
typedef struct mbedtls_ssl_flight_item {
  unsigned char *p;
  size_t len;
  unsigned char type;
  struct mbedtls_ssl_flight_item *next;
} mbedtls_ssl_flight_item;

typedef int ssl_prf_fn(const unsigned char *secret, size_t slen, const char *label, const unsigned char *random,
                       size_t rlen, unsigned char *dstbuf, size_t dlen);

struct mbedtls_ssl_handshake_params {
  mbedtls_md_type_t sig_hash_rsa;
  mbedtls_md_type_t sig_hash_ecdsa;

  mbedtls_dhm_context dhm_ctx;
  mbedtls_ecdh_context ecdh_ctx;
  const mbedtls_ecp_curve_info **curves;
  mbedtls_ssl_key_cert *key_cert;

  int sni_authmode;
  mbedtls_ssl_key_cert *sni_key_cert;
  mbedtls_x509_crt *sni_ca_chain;
  mbedtls_x509_crl *sni_ca_crl;

  unsigned int out_msg_seq;
  unsigned int in_msg_seq;
  unsigned char *verify_cookie;
  unsigned char verify_cookie_len;
  unsigned char *hs_msg;
  uint32_t retransmit_timeout;
  unsigned char retransmit_state;
  mbedtls_ssl_flight_item *flight;
  mbedtls_ssl_flight_item *cur_msg;
  unsigned int in_flight_start_seq;
  mbedtls_ssl_transform *alt_transform_out;
  unsigned char alt_out_ctr[8];

  mbedtls_md5_context fin_md5;
  mbedtls_sha1_context fin_sha1;
  mbedtls_sha256_context fin_sha256;

  void (*update_checksum)(mbedtls_ssl_context *, const unsigned char *, size_t);
  void (*calc_verify)(const mbedtls_ssl_context *, unsigned char *, size_t *);
  void (*calc_finished)(mbedtls_ssl_context *, unsigned char *, int);
  ssl_prf_fn *tls_prf;

  size_t pmslen;
  unsigned char randbytes[64];
  unsigned char premaster[MBEDTLS_SSL_PREMASTER_SIZE];

  int resume;
  int max_major_ver;
  int max_minor_ver;
  int cli_exts;
  int extended_ms;
  int cookie_failed;  // server: the ClientHello carried no valid cookie
};

// ClientHello extensions the server saw (cli_exts bits).
#define SSL_CLI_EXT_POINT_FORMATS 1

// Ciphersuite of the session being negotiated.
inline const mbedtls_ssl_ciphersuite_t *ssl_negotiated_suite(const mbedtls_ssl_context *ssl) {
  return ssl->transform_negotiate->ciphersuite_info;
}

inline size_t ssl_hdr_len(const mbedtls_ssl_context *ssl) {
  return ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM ? MBEDTLS_SSL_DTLS_HDR_LEN : MBEDTLS_SSL_TLS_HDR_LEN;
}
inline size_t ssl_hs_hdr_len(const mbedtls_ssl_context *ssl) {
  return ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM ? 12 : 4;
}

inline void ssl_put_u16(unsigned char *p, size_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline void ssl_put_u24(unsigned char *p, size_t v) {
  p[0] = static_cast<unsigned char>(v >> 16);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v);
}
inline size_t ssl_get_u16(const unsigned char *p) { return (size_t(p[0]) << 8) | p[1]; }
inline size_t ssl_get_u24(const unsigned char *p) { return (size_t(p[0]) << 16) | (size_t(p[1]) << 8) | p[2]; }

void ssl_zeroize(void *buf, size_t len);
int ssl_safer_memcmp(const void *a, const void *b, size_t n);

// Version encoding on the wire (DTLS numbering for datagrams).
void mbedtls_ssl_write_version(int major, int minor, int transport, unsigned char ver[2]);
void mbedtls_ssl_read_version(int *major, int *minor, int transport, const unsigned char ver[2]);

// Record layer.
int mbedtls_ssl_fetch_input(mbedtls_ssl_context *ssl, size_t nb_want);
int mbedtls_ssl_flush_output(mbedtls_ssl_context *ssl);
int mbedtls_ssl_write_record(mbedtls_ssl_context *ssl);
int mbedtls_ssl_read_record(mbedtls_ssl_context *ssl);
int mbedtls_ssl_read_record_layer(mbedtls_ssl_context *ssl);
int mbedtls_ssl_handle_message_type(mbedtls_ssl_context *ssl);
void ssl_reset_in_out_pointers(mbedtls_ssl_context *ssl);
void ssl_update_out_pointers(mbedtls_ssl_context *ssl, const mbedtls_ssl_transform *transform);
void ssl_update_in_pointers(mbedtls_ssl_context *ssl);
int ssl_in_buf_modify(mbedtls_ssl_context *ssl, size_t content_len);
int ssl_out_buf_modify(mbedtls_ssl_context *ssl, size_t content_len);
// Reads the next message; a failure is logged and returned.
int ssl_read_message(mbedtls_ssl_context *ssl);
// Sends the message of the given record type and length placed at out_msg.
int ssl_write_message(mbedtls_ssl_context *ssl, int type, size_t len);
// Sends the handshake message of the given type whose body follows its header at out_msg.
int ssl_write_handshake_message(mbedtls_ssl_context *ssl, unsigned char hs_type, size_t len);
// Reads the next record and handles its type without adding a handshake message to the checksum.
int ssl_read_record_unhashed(mbedtls_ssl_context *ssl);
// Logs the text, sends the fatal alert and returns the error: the common failure path.
int ssl_fail_with_alert(mbedtls_ssl_context *ssl, const char *text, unsigned char alert, int ret);
// Sends a fatal alert during a handshake; a failure to send is only logged.
void ssl_send_fatal_alert(mbedtls_ssl_context *ssl, unsigned char message);

// DTLS: timer, flights, datagram input and handshake message sequencing.
void ssl_set_timer(mbedtls_ssl_context *ssl, uint32_t millisecs);
bool ssl_timer_expired(mbedtls_ssl_context *ssl);
int ssl_flight_append(mbedtls_ssl_context *ssl);
void ssl_flight_free(mbedtls_ssl_flight_item *flight);
void ssl_send_flight_completed(mbedtls_ssl_context *ssl);
void ssl_recv_flight_completed(mbedtls_ssl_context *ssl);
int mbedtls_ssl_resend(mbedtls_ssl_context *ssl);
int ssl_dtls_fetch_input(mbedtls_ssl_context *ssl, size_t nb_want);
// 0 to process the message, CONTINUE_PROCESSING when it was dropped or is still
// being reassembled, or an error.
int ssl_dtls_prepare_handshake(mbedtls_ssl_context *ssl);
void mbedtls_ssl_transform_free(mbedtls_ssl_transform *transform);
// Free an owned record and clear the pointer to it (nothing when already clear).
void ssl_release_transform(mbedtls_ssl_transform **transform);
void ssl_release_session(mbedtls_ssl_session **session);
void ssl_release_crt(mbedtls_x509_crt **crt);

// Handshake core.
int mbedtls_ssl_handshake_params_init(mbedtls_ssl_context *ssl);
void mbedtls_ssl_handshake_free(mbedtls_ssl_context *ssl);
void mbedtls_ssl_optimize_checksum(mbedtls_ssl_context *ssl, const mbedtls_ssl_ciphersuite_t *suite);
void mbedtls_ssl_reset_checksum(mbedtls_ssl_context *ssl);
void mbedtls_ssl_update_handshake_status(mbedtls_ssl_context *ssl);
int mbedtls_ssl_derive_keys(mbedtls_ssl_context *ssl);
int mbedtls_ssl_write_certificate(mbedtls_ssl_context *ssl);
int mbedtls_ssl_parse_certificate(mbedtls_ssl_context *ssl);
int mbedtls_ssl_write_change_cipher_spec(mbedtls_ssl_context *ssl);
int mbedtls_ssl_parse_change_cipher_spec(mbedtls_ssl_context *ssl);
int mbedtls_ssl_write_finished(mbedtls_ssl_context *ssl);
int mbedtls_ssl_parse_finished(mbedtls_ssl_context *ssl);
void mbedtls_ssl_handshake_wrapup(mbedtls_ssl_context *ssl);
// Frees the handshake record; the negotiated transform becomes the current one.
void ssl_release_held_handshake(mbedtls_ssl_context *ssl);
int mbedtls_ssl_get_key_exchange_md_tls1(mbedtls_ssl_context *ssl, unsigned char *output, const unsigned char *data,
                                         size_t data_len);
int mbedtls_ssl_get_key_exchange_md_tls1_2(mbedtls_ssl_context *ssl, unsigned char *hash, size_t *hashlen,
                                           const unsigned char *data, size_t data_len, mbedtls_md_type_t md_alg);
// SHA-1 of the TLS 1.2 handshake messages so far.
void ssl_tls12_sha1_verify(const mbedtls_ssl_context *ssl, unsigned char hash[20]);
int mbedtls_ssl_check_curve(const mbedtls_ssl_context *ssl, mbedtls_ecp_group_id grp_id);
int mbedtls_ssl_check_sig_hash(const mbedtls_ssl_context *ssl, mbedtls_md_type_t md);
int mbedtls_ssl_check_cert_usage(const mbedtls_x509_crt *cert, const mbedtls_ssl_ciphersuite_t *suite, int cert_endpoint,
                                 uint32_t *flags);
unsigned char mbedtls_ssl_sig_from_pk(const mbedtls_pk_context *pk);
mbedtls_pk_type_t mbedtls_ssl_pk_alg_from_sig(unsigned char sig);
mbedtls_md_type_t mbedtls_ssl_md_alg_from_hash(unsigned char hash);
unsigned char mbedtls_ssl_hash_from_md_alg(int md);
mbedtls_pk_context *ssl_own_key(const mbedtls_ssl_context *ssl);
mbedtls_x509_crt *ssl_own_cert(const mbedtls_ssl_context *ssl);

// PRFs (exposed for the key schedule tests).
int ssl_tls1_prf(const unsigned char *secret, size_t slen, const char *label, const unsigned char *random, size_t rlen,
                 unsigned char *dstbuf, size_t dlen);
int ssl_tls12_prf_sha256(const unsigned char *secret, size_t slen, const char *label, const unsigned char *random,
                         size_t rlen, unsigned char *dstbuf, size_t dlen);

// Handshake state machines: tables of steps indexed by state.
typedef int ssl_step_fn(mbedtls_ssl_context *ssl);
int ssl_hello_request_step(mbedtls_ssl_context *ssl);
int ssl_flush_buffers_step(mbedtls_ssl_context *ssl);
int ssl_wrapup_step(mbedtls_ssl_context *ssl);
// Flushes pending output, goes on resending a DTLS flight, then runs the step of the state.
int ssl_run_handshake_step(mbedtls_ssl_context *ssl, ssl_step_fn *const *steps, size_t count);
int mbedtls_ssl_handshake_client_step(mbedtls_ssl_context *ssl);
int mbedtls_ssl_handshake_server_step(mbedtls_ssl_context *ssl);

// DTLS-SRTP.
struct ssl_srtp_profile_info {
  int value;
  const char *name;
};
// Layer profile of a wire value (0 when it is not a profile).
int ssl_srtp_profile_from_wire(size_t wire);
// Wire value (RFC 5764) of a layer profile 1..4, as SRTP libraries take it; 0 for any other value.
uint16_t ssl_srtp_profile_to_wire(int profile);
const ssl_srtp_profile_info *ssl_srtp_profile_info_from_id(int profile);
// Wipes the exported keys and forgets the negotiated profile.
void ssl_srtp_clear(mbedtls_ssl_context *ssl);
// Writers return the extension length (0 when not sent).
size_t ssl_write_use_srtp_client(mbedtls_ssl_context *ssl, unsigned char *p, const unsigned char *end);
size_t ssl_write_use_srtp_server(mbedtls_ssl_context *ssl, unsigned char *p, const unsigned char *end);
int ssl_parse_use_srtp_client_hello(mbedtls_ssl_context *ssl, const unsigned char *data, size_t len);
int ssl_parse_use_srtp_server_hello(mbedtls_ssl_context *ssl, const unsigned char *data, size_t len);

#endif
