// SSL layer: TLS over byte streams and DTLS over datagrams, client and server,
// built on libmbedcrypto and libmbedx509. Public records, constants and API.
#ifndef ZUBO_MIDDLEWARE_TLS_MBEDTLS_SSL_H
#define ZUBO_MIDDLEWARE_TLS_MBEDTLS_SSL_H

#if defined(MBEDTLS_SSL_H) || defined(MBEDTLS_SSL_CIPHERSUITES_H) || defined(MBEDTLS_SSL_INTERNAL_H)
#error "the system mbedtls/ssl.h was included before zubo_middleware/tls/mbedtls/ssl.h"
#endif
// Keep the system's SSL headers out of every unit that uses this layer.
#define MBEDTLS_SSL_H
#define MBEDTLS_SSL_CIPHERSUITES_H
#define MBEDTLS_SSL_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "mbedtls/bignum.h"
#include "mbedtls/ecp.h"
#include "mbedtls/x509_crl.h"
#include "mbedtls/x509_crt.h"

// Error codes.
#define MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE -0x7080
// Every error code is negative, so callers can test for any result below zero; zero or a positive
// byte count means success.
#define MBEDTLS_ERR_SSL_BAD_INPUT_DATA -0x7100
#define MBEDTLS_ERR_SSL_INVALID_MAC -0x7180
#define MBEDTLS_ERR_SSL_INVALID_RECORD -0x7200
// Raised when the transport's receive callback returns 0, which marks the end of the stream.
#define MBEDTLS_ERR_SSL_CONN_EOF -0x7280
#define MBEDTLS_ERR_SSL_NO_CIPHER_CHOSEN -0x7380
#define MBEDTLS_ERR_SSL_NO_RNG -0x7400
#define MBEDTLS_ERR_SSL_NO_CLIENT_CERTIFICATE -0x7480
#define MBEDTLS_ERR_SSL_CERTIFICATE_TOO_LARGE -0x7500
#define MBEDTLS_ERR_SSL_CERTIFICATE_REQUIRED -0x7580
#define MBEDTLS_ERR_SSL_PRIVATE_KEY_REQUIRED -0x7600
#define MBEDTLS_ERR_SSL_CA_CHAIN_REQUIRED -0x7680
#define MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE -0x7700
#define MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE -0x7780
// The peer ended the session with a close_notify alert, an orderly end rather than a broken link.
#define MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY -0x7880
#define MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO -0x7900
#define MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO -0x7980
#define MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE -0x7A00
#define MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE_REQUEST -0x7A80
#define MBEDTLS_ERR_SSL_BAD_HS_SERVER_KEY_EXCHANGE -0x7B00
#define MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO_DONE -0x7B80
#define MBEDTLS_ERR_SSL_BAD_HS_CLIENT_KEY_EXCHANGE -0x7C00
#define MBEDTLS_ERR_SSL_BAD_HS_CLIENT_KEY_EXCHANGE_RP -0x7C80
#define MBEDTLS_ERR_SSL_BAD_HS_CLIENT_KEY_EXCHANGE_CS -0x7D00
#define MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE_VERIFY -0x7D80
#define MBEDTLS_ERR_SSL_BAD_HS_CHANGE_CIPHER_SPEC -0x7E00
#define MBEDTLS_ERR_SSL_BAD_HS_FINISHED -0x7E80
#define MBEDTLS_ERR_SSL_ALLOC_FAILED -0x7F00
#define MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION -0x6E80
#define MBEDTLS_ERR_SSL_PK_TYPE_MISMATCH -0x6D00
#define MBEDTLS_ERR_SSL_INTERNAL_ERROR -0x6C00
#define MBEDTLS_ERR_SSL_COUNTER_WRAPPING -0x6B80
#define MBEDTLS_ERR_SSL_HELLO_VERIFY_REQUIRED -0x6A80
#define MBEDTLS_ERR_SSL_BUFFER_TOO_SMALL -0x6A00
#define MBEDTLS_ERR_SSL_NO_USABLE_CIPHERSUITE -0x6980
// WANT_READ and WANT_WRITE are not failures. With non-blocking I/O the same handshake, read or
// write call is repeated once the socket is ready, with the same arguments.
#define MBEDTLS_ERR_SSL_WANT_READ -0x6900
#define MBEDTLS_ERR_SSL_WANT_WRITE -0x6880
// Raised when a receive-with-time-out callback got no data in time.
#define MBEDTLS_ERR_SSL_TIMEOUT -0x6800
#define MBEDTLS_ERR_SSL_UNEXPECTED_RECORD -0x6700
#define MBEDTLS_ERR_SSL_NON_FATAL -0x6680
#define MBEDTLS_ERR_SSL_INVALID_VERIFY_HASH -0x6600
#define MBEDTLS_ERR_SSL_CONTINUE_PROCESSING -0x6580

// Versions travel as two bytes: major 3 with minor 0, 1, 2 or 3 means SSL 3.0, TLS 1.0, TLS 1.1 or
// TLS 1.2. For example, mbedtls_ssl_conf_max_version(conf, 3, 3) caps a connection at TLS 1.2.
#define MBEDTLS_SSL_MAJOR_VERSION_3 3
#define MBEDTLS_SSL_MINOR_VERSION_0 0
#define MBEDTLS_SSL_MINOR_VERSION_1 1
#define MBEDTLS_SSL_MINOR_VERSION_2 2
#define MBEDTLS_SSL_MINOR_VERSION_3 3

// Each pair fits the one-bit endpoint and transport fields of mbedtls_ssl_config.
#define MBEDTLS_SSL_IS_CLIENT 0
#define MBEDTLS_SSL_IS_SERVER 1
#define MBEDTLS_SSL_TRANSPORT_STREAM 0
#define MBEDTLS_SSL_TRANSPORT_DATAGRAM 1

// NONE skips checking the peer certificate. OPTIONAL checks it but lets the handshake go on,
// leaving the outcome to mbedtls_ssl_get_verify_result. REQUIRED aborts on failure. UNSET is 3,
// the largest value the two-bit authmode field holds.
#define MBEDTLS_SSL_VERIFY_NONE 0
#define MBEDTLS_SSL_VERIFY_OPTIONAL 1
#define MBEDTLS_SSL_VERIFY_REQUIRED 2
#define MBEDTLS_SSL_VERIFY_UNSET 3

// Presets for mbedtls_ssl_config_defaults; they choose which suites, hashes and curves the config
// starts with.
#define MBEDTLS_SSL_PRESET_DEFAULT 0
#define MBEDTLS_SSL_PRESET_SUITEB 2

// Policy toward peers without secure renegotiation; the values fit the two-bit
// allow_legacy_renegotiation field.
#define MBEDTLS_SSL_LEGACY_NO_RENEGOTIATION 0
#define MBEDTLS_SSL_LEGACY_ALLOW_RENEGOTIATION 1
#define MBEDTLS_SSL_LEGACY_BREAK_HANDSHAKE 2

// Code n asks for fragments of 256 << n bytes, so 1 gives 512 and 4 gives 4096, while 0 keeps the
// full record size. The codes fit the three-bit mfl_code fields.
#define MBEDTLS_SSL_MAX_FRAG_LEN_NONE 0
#define MBEDTLS_SSL_MAX_FRAG_LEN_512 1
#define MBEDTLS_SSL_MAX_FRAG_LEN_1024 2
#define MBEDTLS_SSL_MAX_FRAG_LEN_2048 3
#define MBEDTLS_SSL_MAX_FRAG_LEN_4096 4

#define MBEDTLS_SSL_ARC4_ENABLED 0
#define MBEDTLS_SSL_ARC4_DISABLED 1

// Bounds of the DTLS handshake retransmission timer, in milliseconds, matching hs_timeout_min and
// hs_timeout_max.
#define MBEDTLS_SSL_DTLS_TIMEOUT_DFL_MIN 1000
#define MBEDTLS_SSL_DTLS_TIMEOUT_DFL_MAX 60000

// Record sizes: content capacity plus the largest header (13), explicit IV (16),
// MAC (32) and CBC padding (256).
#define MBEDTLS_SSL_MAX_CONTENT_LEN 16384
// Overhead is 13 + 16 + 32 + 256 = 317.
#define MBEDTLS_SSL_BUFFER_OVERHEAD 317
// The total is 16384 + 317 = 16701 bytes, enough for the largest record with all protection added.
#define MBEDTLS_SSL_BUFFER_LEN (MBEDTLS_SSL_MAX_CONTENT_LEN + MBEDTLS_SSL_BUFFER_OVERHEAD)

// Record content types, the first byte of each record header; in_msgtype and out_msgtype hold
// them.
#define MBEDTLS_SSL_MSG_CHANGE_CIPHER_SPEC 20
#define MBEDTLS_SSL_MSG_ALERT 21
#define MBEDTLS_SSL_MSG_HANDSHAKE 22
#define MBEDTLS_SSL_MSG_APPLICATION_DATA 23

// A fatal alert ends the connection; a warning may leave it open.
#define MBEDTLS_SSL_ALERT_LEVEL_WARNING 1
#define MBEDTLS_SSL_ALERT_LEVEL_FATAL 2

// Alert descriptions, the byte after the level; mbedtls_ssl_send_alert_message takes a level and
// one of these.
#define MBEDTLS_SSL_ALERT_MSG_CLOSE_NOTIFY 0
#define MBEDTLS_SSL_ALERT_MSG_UNEXPECTED_MESSAGE 10
#define MBEDTLS_SSL_ALERT_MSG_BAD_RECORD_MAC 20
#define MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE 40
#define MBEDTLS_SSL_ALERT_MSG_BAD_CERT 42
#define MBEDTLS_SSL_ALERT_MSG_UNSUPPORTED_CERT 43
#define MBEDTLS_SSL_ALERT_MSG_CERT_REVOKED 44
#define MBEDTLS_SSL_ALERT_MSG_CERT_EXPIRED 45
#define MBEDTLS_SSL_ALERT_MSG_CERT_UNKNOWN 46
#define MBEDTLS_SSL_ALERT_MSG_ILLEGAL_PARAMETER 47
#define MBEDTLS_SSL_ALERT_MSG_UNKNOWN_CA 48
#define MBEDTLS_SSL_ALERT_MSG_ACCESS_DENIED 49
#define MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR 50
#define MBEDTLS_SSL_ALERT_MSG_DECRYPT_ERROR 51
#define MBEDTLS_SSL_ALERT_MSG_PROTOCOL_VERSION 70
#define MBEDTLS_SSL_ALERT_MSG_INTERNAL_ERROR 80
#define MBEDTLS_SSL_ALERT_MSG_INAPROPRIATE_FALLBACK 86
#define MBEDTLS_SSL_ALERT_MSG_NO_RENEGOTIATION 100
#define MBEDTLS_SSL_ALERT_MSG_UNRECOGNIZED_NAME 112

// Handshake message types, the first byte of each handshake message.
#define MBEDTLS_SSL_HS_HELLO_REQUEST 0
#define MBEDTLS_SSL_HS_CLIENT_HELLO 1
#define MBEDTLS_SSL_HS_SERVER_HELLO 2
#define MBEDTLS_SSL_HS_HELLO_VERIFY_REQUEST 3
#define MBEDTLS_SSL_HS_CERTIFICATE 11
#define MBEDTLS_SSL_HS_SERVER_KEY_EXCHANGE 12
#define MBEDTLS_SSL_HS_CERTIFICATE_REQUEST 13
#define MBEDTLS_SSL_HS_SERVER_HELLO_DONE 14
#define MBEDTLS_SSL_HS_CERTIFICATE_VERIFY 15
#define MBEDTLS_SSL_HS_CLIENT_KEY_EXCHANGE 16
#define MBEDTLS_SSL_HS_FINISHED 20

// These values signal rather than select a suite. EMPTY_RENEGOTIATION_INFO announces secure
// renegotiation support. FALLBACK_SCSV marks a retry at a lower version, which a server that
// supports a higher one refuses with INAPROPRIATE_FALLBACK.
#define MBEDTLS_SSL_EMPTY_RENEGOTIATION_INFO 0x00FF
#define MBEDTLS_SSL_FALLBACK_SCSV_VALUE 0x5600

// Handshake states.
enum mbedtls_ssl_states {
  // The state field of the context holds these values. Each mbedtls_ssl_handshake_step moves it
  // forward until HANDSHAKE_OVER (16).
  MBEDTLS_SSL_HELLO_REQUEST = 0,
  MBEDTLS_SSL_CLIENT_HELLO = 1,
  MBEDTLS_SSL_SERVER_HELLO = 2,
  MBEDTLS_SSL_SERVER_CERTIFICATE = 3,
  MBEDTLS_SSL_SERVER_KEY_EXCHANGE = 4,
  MBEDTLS_SSL_CERTIFICATE_REQUEST = 5,
  MBEDTLS_SSL_SERVER_HELLO_DONE = 6,
  MBEDTLS_SSL_CLIENT_CERTIFICATE = 7,
  MBEDTLS_SSL_CLIENT_KEY_EXCHANGE = 8,
  MBEDTLS_SSL_CERTIFICATE_VERIFY = 9,
  MBEDTLS_SSL_CLIENT_CHANGE_CIPHER_SPEC = 10,
  MBEDTLS_SSL_CLIENT_FINISHED = 11,
  MBEDTLS_SSL_SERVER_CHANGE_CIPHER_SPEC = 12,
  MBEDTLS_SSL_SERVER_FINISHED = 13,
  MBEDTLS_SSL_FLUSH_BUFFERS = 14,
  MBEDTLS_SSL_HANDSHAKE_WRAPUP = 15,
  MBEDTLS_SSL_HANDSHAKE_OVER = 16,
  // A DTLS server reaches this state after answering with a HelloVerifyRequest. The handshake then
  // returns MBEDTLS_ERR_SSL_HELLO_VERIFY_REQUIRED, and the context is reset to wait for the
  // ClientHello that carries the cookie.
  MBEDTLS_SSL_SERVER_HELLO_VERIFY_REQUEST_SENT = 18,
};

// Sizes srtp_keys. An MKI is at most 255 bytes, so srtp_mki has room for 256.
#define MBEDTLS_SSL_SRTP_KEY_MATERIAL_LEN 60
#define MBEDTLS_SSL_SRTP_MAX_MKI_LEN 255

// DTLS-SRTP protection profiles (layer values; 0: none negotiated).
enum mbedtls_dtls_srtp_protection_profiles {
  MBEDTLS_SRTP_UNSET_PROFILE = 0,
  MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80 = 1,
  MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_32 = 2,
  MBEDTLS_SRTP_NULL_HMAC_SHA1_80 = 3,
  MBEDTLS_SRTP_NULL_HMAC_SHA1_32 = 4,
};

// These types are declared without members here, so users of this header only pass pointers to
// them.
struct mbedtls_ssl_context;
struct mbedtls_ssl_transform;
struct mbedtls_ssl_handshake_params;
typedef struct mbedtls_ssl_context mbedtls_ssl_context;
typedef struct mbedtls_ssl_transform mbedtls_ssl_transform;
typedef struct mbedtls_ssl_handshake_params mbedtls_ssl_handshake_params;

// A send or receive callback returns the number of bytes moved, or a negative code such as
// WANT_READ or WANT_WRITE when the call would block. A receive that returns 0 means end of stream.
typedef int mbedtls_ssl_send_t(void *ctx, const unsigned char *buf, size_t len);
typedef int mbedtls_ssl_recv_t(void *ctx, unsigned char *buf, size_t len);
// timeout is in milliseconds, and 0 waits without limit; when it elapses the callback returns
// MBEDTLS_ERR_SSL_TIMEOUT.
typedef int mbedtls_ssl_recv_timeout_t(void *ctx, unsigned char *buf, size_t len, uint32_t timeout);
// int_ms is the intermediate delay and fin_ms the final one; a fin_ms of 0 cancels the timer.
typedef void mbedtls_ssl_set_timer_t(void *ctx, uint32_t int_ms, uint32_t fin_ms);
// Returns -1 when the timer is cancelled, 0 when no delay has passed, 1 after the intermediate
// delay and 2 after the final one.
typedef int mbedtls_ssl_get_timer_t(void *ctx);

// Holds what session resumption needs: a session ID of up to 32 bytes (id_len of them valid) and
// the 48-byte master secret.
typedef struct mbedtls_ssl_session {
  int ciphersuite;
  int compression;
  size_t id_len;
  unsigned char id[32];
  unsigned char master[48];
  mbedtls_x509_crt *peer_cert;
  // Bit flags for each certificate check that failed; 0 means every check passed.
  uint32_t verify_result;
  unsigned char mfl_code;
  int encrypt_then_mac;
} mbedtls_ssl_session;

// A singly linked list, ended by a null next, that pairs each own certificate with its private
// key.
typedef struct mbedtls_ssl_key_cert {
  mbedtls_x509_crt *cert;
  mbedtls_pk_context *key;
  struct mbedtls_ssl_key_cert *next;
} mbedtls_ssl_key_cert;

typedef struct mbedtls_ssl_config {
  // One suite list for each minor version from 0 to 3. mbedtls_ssl_conf_ciphersuites_for_version
  // sets one entry, and mbedtls_ssl_conf_ciphersuites sets all four.
  const int *ciphersuite_list[4];

  // Each callback is paired with a context pointer that is passed back to it as the first
  // argument.
  void (*f_dbg)(void *, int, const char *, int, const char *);
  void *p_dbg;
  int (*f_rng)(void *, unsigned char *, size_t);
  void *p_rng;
  int (*f_get_cache)(void *, mbedtls_ssl_session *);
  int (*f_set_cache)(void *, const mbedtls_ssl_session *);
  void *p_cache;
  int (*f_sni)(void *, mbedtls_ssl_context *, const unsigned char *, size_t);
  void *p_sni;
  // Called for each certificate in the peer chain with its depth and a pointer to its flags, which
  // the callback may change.
  int (*f_vrfy)(void *, mbedtls_x509_crt *, int, uint32_t *);
  void *p_vrfy;
  // DTLS server hooks that write a HelloVerifyRequest cookie and check the returned cookie against
  // the client transport ID.
  int (*f_cookie_write)(void *, unsigned char **, unsigned char *, const unsigned char *, size_t);
  int (*f_cookie_check)(void *, const unsigned char *, size_t, const unsigned char *, size_t);
  void *p_cookie;

  const mbedtls_x509_crt_profile *cert_profile;
  mbedtls_ssl_key_cert *key_cert;
  mbedtls_x509_crt *ca_chain;
  mbedtls_x509_crl *ca_crl;
  const int *sig_hashes;
  const mbedtls_ecp_group_id *curve_list;
  // Diffie-Hellman group a server offers, set by one of the mbedtls_ssl_conf_dh_param functions.
  mbedtls_mpi dhm_P;
  mbedtls_mpi dhm_G;
  int *srtp_profiles;
  size_t srtp_profiles_count;

  // Milliseconds a read waits on the receive-with-time-out callback; 0 waits without limit.
  uint32_t read_timeout;
  uint32_t hs_timeout_min;
  uint32_t hs_timeout_max;
  // A client rejects a Diffie-Hellman group shorter than this many bits.
  uint32_t dhm_min_bitlen;

  // Version window, as major and minor bytes, that the handshake may negotiate.
  unsigned char max_major_ver;
  unsigned char max_minor_ver;
  unsigned char min_major_ver;
  unsigned char min_minor_ver;

  unsigned int endpoint : 1;
  unsigned int transport : 1;
  unsigned int authmode : 2;
  unsigned int allow_legacy_renegotiation : 2;
  unsigned int arc4_disabled : 1;
  unsigned int mfl_code : 3;
  unsigned int encrypt_then_mac : 1;
  unsigned int extended_ms : 1;
  unsigned int fallback : 1;
  unsigned int cert_req_ca_list : 1;
  unsigned int srtp_mki_supported : 1;
} mbedtls_ssl_config;

struct mbedtls_ssl_context {
  void *embedder_slot;  // belongs to the embedding code; never used here

  // Set by mbedtls_ssl_setup and not copied, so the config must stay valid for as long as the
  // context is used.
  mbedtls_ssl_config *conf;
  int state;
  int major_ver;
  int minor_ver;

  // Set by mbedtls_ssl_set_bio; p_bio is the first argument handed to each of these callbacks.
  mbedtls_ssl_send_t *f_send;
  mbedtls_ssl_recv_t *f_recv;
  mbedtls_ssl_recv_timeout_t *f_recv_timeout;
  void *p_bio;

  // session is the one in use, while session_negotiate is filled during a handshake and takes its
  // place when the handshake completes.
  mbedtls_ssl_session *session_in;
  mbedtls_ssl_session *session_out;
  mbedtls_ssl_session *session;
  mbedtls_ssl_session *session_negotiate;
  mbedtls_ssl_handshake_params *handshake;

  // The transforms follow the same pattern: transform_negotiate gets its keys during the
  // handshake, and transform_in and transform_out protect the records currently read and written.
  mbedtls_ssl_transform *transform_in;
  mbedtls_ssl_transform *transform_out;
  mbedtls_ssl_transform *transform;
  mbedtls_ssl_transform *transform_negotiate;

  void *p_timer;
  mbedtls_ssl_set_timer_t *f_set_timer;
  mbedtls_ssl_get_timer_t *f_get_timer;

  // The in_ pointers mark the header, length, IV and message inside in_buf; in_left counts the
  // bytes of the current record read so far.
  unsigned char *in_buf;
  size_t in_buf_len;
  size_t in_content_len;
  unsigned char *in_ctr;
  unsigned char *in_hdr;
  unsigned char *in_len;
  unsigned char *in_iv;
  unsigned char *in_msg;
  unsigned char *in_offt;
  int in_msgtype;
  size_t in_msglen;
  size_t in_left;
  uint16_t in_epoch;
  size_t next_record_offset;
  size_t in_hslen;
  int nb_zero;
  int keep_current_message;

  // out_left counts bytes already protected but not yet handed to the send callback; a write that
  // got WANT_WRITE leaves them there.
  unsigned char *out_buf;
  size_t out_buf_len;
  size_t out_content_len;
  unsigned char *out_ctr;
  unsigned char *out_hdr;
  unsigned char *out_len;
  unsigned char *out_iv;
  unsigned char *out_msg;
  int out_msgtype;
  size_t out_msglen;
  size_t out_left;

  int client_auth;
  // Set by mbedtls_ssl_set_hostname. A client sends it in the handshake and checks it against the
  // server certificate.
  char *hostname;

  int chosen_srtp_profile;
  unsigned char srtp_keys[MBEDTLS_SSL_SRTP_KEY_MATERIAL_LEN];
  size_t srtp_keys_len;
  unsigned char srtp_mki[256];
  size_t srtp_mki_len;

  // DTLS client transport ID, set by mbedtls_ssl_set_client_transport_id and fed to the cookie
  // callbacks.
  unsigned char *cli_id;
  size_t cli_id_len;

  int secure_renegotiation;
};

// Configuration.
void mbedtls_ssl_config_init(mbedtls_ssl_config *conf);
// Returns 0 or a negative error code. Call it after mbedtls_ssl_config_init and before using the
// config in mbedtls_ssl_setup.
int mbedtls_ssl_config_defaults(mbedtls_ssl_config *conf, int endpoint, int transport, int preset);
void mbedtls_ssl_config_free(mbedtls_ssl_config *conf);
void mbedtls_ssl_conf_endpoint(mbedtls_ssl_config *conf, int endpoint);
void mbedtls_ssl_conf_transport(mbedtls_ssl_config *conf, int transport);
void mbedtls_ssl_conf_authmode(mbedtls_ssl_config *conf, int authmode);
void mbedtls_ssl_conf_verify(mbedtls_ssl_config *conf, int (*f_vrfy)(void *, mbedtls_x509_crt *, int, uint32_t *),
                             void *p_vrfy);
void mbedtls_ssl_conf_rng(mbedtls_ssl_config *conf, int (*f_rng)(void *, unsigned char *, size_t), void *p_rng);
void mbedtls_ssl_conf_dbg(mbedtls_ssl_config *conf, void (*f_dbg)(void *, int, const char *, int, const char *),
                          void *p_dbg);
void mbedtls_ssl_conf_read_timeout(mbedtls_ssl_config *conf, uint32_t timeout);
void mbedtls_ssl_conf_handshake_timeout(mbedtls_ssl_config *conf, uint32_t min, uint32_t max);
void mbedtls_ssl_conf_session_cache(mbedtls_ssl_config *conf, void *p_cache,
                                    int (*f_get_cache)(void *, mbedtls_ssl_session *),
                                    int (*f_set_cache)(void *, const mbedtls_ssl_session *));
void mbedtls_ssl_conf_ciphersuites(mbedtls_ssl_config *conf, const int *ciphersuites);
void mbedtls_ssl_conf_ciphersuites_for_version(mbedtls_ssl_config *conf, const int *ciphersuites, int major,
                                               int minor);
void mbedtls_ssl_conf_cert_profile(mbedtls_ssl_config *conf, const mbedtls_x509_crt_profile *profile);
int mbedtls_ssl_conf_own_cert(mbedtls_ssl_config *conf, mbedtls_x509_crt *own_cert, mbedtls_pk_context *pk_key);
void mbedtls_ssl_conf_ca_chain(mbedtls_ssl_config *conf, mbedtls_x509_crt *ca_chain, mbedtls_x509_crl *ca_crl);
int mbedtls_ssl_conf_dh_param(mbedtls_ssl_config *conf, const char *dhm_P, const char *dhm_G);
int mbedtls_ssl_conf_dh_param_bin(mbedtls_ssl_config *conf, const unsigned char *dhm_P, size_t P_len,
                                  const unsigned char *dhm_G, size_t G_len);
struct mbedtls_dhm_context;
int mbedtls_ssl_conf_dh_param_ctx(mbedtls_ssl_config *conf, struct mbedtls_dhm_context *dhm_ctx);
void mbedtls_ssl_conf_dhm_min_bitlen(mbedtls_ssl_config *conf, unsigned int bitlen);
void mbedtls_ssl_conf_sig_hashes(mbedtls_ssl_config *conf, const int *hashes);
void mbedtls_ssl_conf_curves(mbedtls_ssl_config *conf, const mbedtls_ecp_group_id *curves);
void mbedtls_ssl_conf_sni(mbedtls_ssl_config *conf,
                          int (*f_sni)(void *, mbedtls_ssl_context *, const unsigned char *, size_t), void *p_sni);
void mbedtls_ssl_conf_max_version(mbedtls_ssl_config *conf, int major, int minor);
void mbedtls_ssl_conf_min_version(mbedtls_ssl_config *conf, int major, int minor);
void mbedtls_ssl_conf_fallback(mbedtls_ssl_config *conf, char fallback);
void mbedtls_ssl_conf_encrypt_then_mac(mbedtls_ssl_config *conf, char etm);
void mbedtls_ssl_conf_extended_master_secret(mbedtls_ssl_config *conf, char ems);
void mbedtls_ssl_conf_arc4_support(mbedtls_ssl_config *conf, char arc4);
void mbedtls_ssl_conf_cert_req_ca_list(mbedtls_ssl_config *conf, char cert_req_ca_list);
int mbedtls_ssl_conf_max_frag_len(mbedtls_ssl_config *conf, unsigned char mfl_code);
void mbedtls_ssl_conf_legacy_renegotiation(mbedtls_ssl_config *conf, int allow_legacy);
void mbedtls_ssl_conf_dtls_cookies(mbedtls_ssl_config *conf,
                                   int (*f_cookie_write)(void *, unsigned char **, unsigned char *,
                                                         const unsigned char *, size_t),
                                   int (*f_cookie_check)(void *, const unsigned char *, size_t,
                                                         const unsigned char *, size_t),
                                   void *p_cookie);

// Connection.
void mbedtls_ssl_init(mbedtls_ssl_context *ssl);
// Binds the config and allocates the record buffers; call it once per context, after
// mbedtls_ssl_init.
int mbedtls_ssl_setup(mbedtls_ssl_context *ssl, mbedtls_ssl_config *conf);
// Clears connection state so the same context and config can serve a new connection without
// another setup.
int mbedtls_ssl_session_reset(mbedtls_ssl_context *ssl);
void mbedtls_ssl_free(mbedtls_ssl_context *ssl);
// When f_recv_timeout is not null it is used together with read_timeout; otherwise f_recv blocks
// or returns WANT_READ.
void mbedtls_ssl_set_bio(mbedtls_ssl_context *ssl, void *p_bio, mbedtls_ssl_send_t *f_send, mbedtls_ssl_recv_t *f_recv,
                         mbedtls_ssl_recv_timeout_t *f_recv_timeout);
void mbedtls_ssl_set_timer_cb(mbedtls_ssl_context *ssl, void *p_timer, mbedtls_ssl_set_timer_t *f_set_timer,
                              mbedtls_ssl_get_timer_t *f_get_timer);
int mbedtls_ssl_set_hostname(mbedtls_ssl_context *ssl, const char *hostname);
int mbedtls_ssl_set_session(mbedtls_ssl_context *ssl, const mbedtls_ssl_session *session);
int mbedtls_ssl_get_session(const mbedtls_ssl_context *ssl, mbedtls_ssl_session *dst);
int mbedtls_ssl_set_client_transport_id(mbedtls_ssl_context *ssl, const unsigned char *info, size_t ilen);
int mbedtls_ssl_set_hs_own_cert(mbedtls_ssl_context *ssl, mbedtls_x509_crt *own_cert, mbedtls_pk_context *pk_key);
void mbedtls_ssl_set_hs_ca_chain(mbedtls_ssl_context *ssl, mbedtls_x509_crt *ca_chain, mbedtls_x509_crl *ca_crl);
void mbedtls_ssl_set_hs_authmode(mbedtls_ssl_context *ssl, int authmode);

// Calls mbedtls_ssl_handshake_step repeatedly until HANDSHAKE_OVER or an error; on WANT_READ or
// WANT_WRITE it can be called again to resume.
int mbedtls_ssl_handshake(mbedtls_ssl_context *ssl);
int mbedtls_ssl_handshake_step(mbedtls_ssl_context *ssl);
// Returns the number of plaintext bytes copied, up to len, or a negative code.
int mbedtls_ssl_read(mbedtls_ssl_context *ssl, unsigned char *buf, size_t len);
// May accept fewer than len bytes; it returns the number actually sent.
int mbedtls_ssl_write(mbedtls_ssl_context *ssl, const unsigned char *buf, size_t len);
// Sends a close_notify alert; after WANT_WRITE it must be called again.
int mbedtls_ssl_close_notify(mbedtls_ssl_context *ssl);
int mbedtls_ssl_send_alert_message(mbedtls_ssl_context *ssl, unsigned char level, unsigned char message);
int mbedtls_ssl_send_fatal_handshake_failure(mbedtls_ssl_context *ssl);

// Decrypted bytes already buffered, which a read returns without new I/O.
size_t mbedtls_ssl_get_bytes_avail(const mbedtls_ssl_context *ssl);
int mbedtls_ssl_check_pending(const mbedtls_ssl_context *ssl);
uint32_t mbedtls_ssl_get_verify_result(const mbedtls_ssl_context *ssl);
const char *mbedtls_ssl_get_ciphersuite(const mbedtls_ssl_context *ssl);
const char *mbedtls_ssl_get_version(const mbedtls_ssl_context *ssl);
int mbedtls_ssl_get_record_expansion(const mbedtls_ssl_context *ssl);
size_t mbedtls_ssl_get_max_frag_len(const mbedtls_ssl_context *ssl);
const mbedtls_x509_crt *mbedtls_ssl_get_peer_cert(const mbedtls_ssl_context *ssl);

// mbedtls_ssl_get_session fills a session prepared with mbedtls_ssl_session_init;
// mbedtls_ssl_session_free releases it.
void mbedtls_ssl_session_init(mbedtls_ssl_session *session);
void mbedtls_ssl_session_free(mbedtls_ssl_session *session);

// DTLS-SRTP.
int mbedtls_ssl_conf_dtls_srtp_protection_profiles(mbedtls_ssl_config *conf, const int *profiles, size_t count);
void mbedtls_ssl_conf_srtp_mki_support(mbedtls_ssl_config *conf, int support_mki);
int mbedtls_ssl_set_srtp_mki_value(mbedtls_ssl_context *ssl, const unsigned char *mki, size_t len);
// Returns one of mbedtls_dtls_srtp_protection_profiles, or 0 when no profile was negotiated.
int mbedtls_ssl_get_dtls_srtp_profile(const mbedtls_ssl_context *ssl);
// Copies up to MBEDTLS_SSL_SRTP_KEY_MATERIAL_LEN bytes and stores the length written in *len.
int mbedtls_ssl_get_dtls_srtp_key_material(const mbedtls_ssl_context *ssl, unsigned char *key, size_t *len);

// Suites of this build.
const int *mbedtls_ssl_list_ciphersuites(void);
// Translates between a suite number and its name using this build's suite table.
const char *mbedtls_ssl_get_ciphersuite_name(int ciphersuite_id);
int mbedtls_ssl_get_ciphersuite_id(const char *ciphersuite_name);

// Process-wide debug threshold (0 none .. 4 buffer dumps).
void mbedtls_debug_set_threshold(int threshold);

// Allocation hooks of this layer (the system libmbedcrypto offers none).
int mbedtls_platform_set_calloc_free(void *(*calloc_func)(size_t, size_t), void (*free_func)(void *));

#endif
