// SSL configuration, connection context and the public API around them.
#include <cstring>

#include "zubo_middleware/tls/mbedtls/ssl_core.h"

// Provides the setup and query layer of a TLS/DTLS endpoint: filling and freeing an
// `mbedtls_ssl_config`, copying and releasing sessions, building, resetting and freeing an
// `mbedtls_ssl_context`, and reading state back from it. The expected order is `config_init` and
// then `config_defaults` and the `conf_*` setters on a config; then `mbedtls_ssl_init`,
// `mbedtls_ssl_setup` (which stores the config pointer) and the `set_*` calls on a context; then
// `mbedtls_ssl_handshake`. The handshake steps through the client or server state machine until
// the state reaches `HANDSHAKE_OVER`. Every free and release path wipes memory with `ssl_zeroize`,
// and `ssl_release_*` nulls the owning pointer so a second release does nothing. Version bytes are
// translated between wire form and the internal major/minor pair by the two version helpers.
static const char kSslDebugFile[] = "zubo_middleware/tls/mbedtls/ssl_tls";

// Writes through a volatile pointer so the compiler cannot drop the stores as dead writes, even
// when the buffer is freed right after.
void ssl_zeroize(void *buf, size_t len) {
  volatile unsigned char *p = static_cast<volatile unsigned char *>(buf);
  while (len-- > 0) *p++ = 0;
}

// Returns zero only when all n bytes are equal. It ORs together the XOR of each pair, so every
// byte is visited whatever its position. The result is not an ordering like memcmp's; any nonzero
// value just means "different". With n == 0 it returns 0.
int ssl_safer_memcmp(const void *a, const void *b, size_t n) {
  const volatile unsigned char *pa = static_cast<const volatile unsigned char *>(a);
  const volatile unsigned char *pb = static_cast<const volatile unsigned char *>(b);
  unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= pa[i] ^ pb[i];
  return diff;
}

// For DTLS, each number is stored as its distance below 255. With the mbed TLS values (major 3,
// minor 3) the bytes are 255-1 = 254 and 255-2 = 253. Minor 2 is first lowered to 1, which gives
// 255.
void mbedtls_ssl_write_version(int major, int minor, int transport, unsigned char ver[2]) {
  if (transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) {
    if (minor == MBEDTLS_SSL_MINOR_VERSION_2) --minor;  // DTLS 1.0 is stored as TLS 1.1
    ver[0] = static_cast<unsigned char>(255 - (major - 2));
    ver[1] = static_cast<unsigned char>(255 - (minor - 1));
  } else {
    ver[0] = static_cast<unsigned char>(major);
    ver[1] = static_cast<unsigned char>(minor);
  }
}

void mbedtls_ssl_read_version(int *major, int *minor, int transport, const unsigned char ver[2]) {
  if (transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) {
    *major = 255 - ver[0] + 2;
    *minor = 255 - ver[1] + 1;
    if (*minor == MBEDTLS_SSL_MINOR_VERSION_1) ++*minor;
  } else {
    *major = ver[0];
    *minor = ver[1];
  }
}

// ---------------------------------------------------------------- configuration

namespace {

// Default cookie writer installed by config_defaults, so a server that never calls
// mbedtls_ssl_conf_dtls_cookies gets FEATURE_UNAVAILABLE rather than a null function pointer.
int cookie_write_unset(void *, unsigned char **, unsigned char *, const unsigned char *, size_t) {
  return MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
}

// Default cookie checker; like the writer, it only reports that cookies are not configured.
int cookie_check_unset(void *, const unsigned char *, size_t, const unsigned char *, size_t) {
  return MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
}

void set_all_ciphersuites(mbedtls_ssl_config *conf, const int *list) {
  for (auto &slot : conf->ciphersuite_list) slot = list;
}

}  // namespace

// Must run before config_defaults, which sets only some fields and relies on the rest being zero.
void mbedtls_ssl_config_init(mbedtls_ssl_config *conf) { std::memset(conf, 0, sizeof(*conf)); }

// Fills a config for one endpoint and transport; preset selects Suite B or the default algorithm
// sets. On a server, a failure to load the DH group returns early, leaving the version limits and
// algorithm lists unset.
int mbedtls_ssl_config_defaults(mbedtls_ssl_config *conf, int endpoint, int transport, int preset) {
  mbedtls_ssl_conf_endpoint(conf, endpoint);
  mbedtls_ssl_conf_transport(conf, transport);
  // Only clients are forced to verify the peer; a server keeps whatever authmode the config
  // already held.
  if (endpoint == MBEDTLS_SSL_IS_CLIENT) conf->authmode = MBEDTLS_SSL_VERIFY_REQUIRED;
  conf->arc4_disabled = MBEDTLS_SSL_ARC4_DISABLED;
  conf->encrypt_then_mac = 1;
  conf->extended_ms = 1;
  conf->cert_req_ca_list = 1;
  conf->f_cookie_write = cookie_write_unset;
  conf->f_cookie_check = cookie_check_unset;
  conf->hs_timeout_min = MBEDTLS_SSL_DTLS_TIMEOUT_DFL_MIN;
  conf->hs_timeout_max = MBEDTLS_SSL_DTLS_TIMEOUT_DFL_MAX;

  // Servers get a built-in DH group so DHE suites work without a call to
  // mbedtls_ssl_conf_dh_param*.
  if (endpoint == MBEDTLS_SSL_IS_SERVER) {
    static const unsigned char dhm_p[] = MBEDTLS_DHM_RFC3526_MODP_2048_P_BIN;
    static const unsigned char dhm_g[] = MBEDTLS_DHM_RFC3526_MODP_2048_G_BIN;
    int ret = mbedtls_ssl_conf_dh_param_bin(conf, dhm_p, sizeof(dhm_p), dhm_g, sizeof(dhm_g));
    if (ret != 0) return ret;
  }

  conf->max_major_ver = MBEDTLS_SSL_MAJOR_VERSION_3;
  conf->max_minor_ver = MBEDTLS_SSL_MINOR_VERSION_3;
  conf->min_major_ver = MBEDTLS_SSL_MAJOR_VERSION_3;
  // Suite B allows only minor 3 and narrows suites, hashes, curves and certificate profile
  // together. dhm_min_bitlen is left untouched in this branch.
  if (preset == MBEDTLS_SSL_PRESET_SUITEB) {
    conf->min_minor_ver = MBEDTLS_SSL_MINOR_VERSION_3;
    set_all_ciphersuites(conf, ssl_suiteb_ciphersuites());
    conf->sig_hashes = ssl_suiteb_sig_hashes();
    conf->curve_list = ssl_suiteb_curves();
    conf->cert_profile = &mbedtls_x509_crt_profile_suiteb;
  } else {
    conf->min_minor_ver = transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM ? MBEDTLS_SSL_MINOR_VERSION_2
                                                                      : MBEDTLS_SSL_MINOR_VERSION_1;
    set_all_ciphersuites(conf, mbedtls_ssl_list_ciphersuites());
    conf->sig_hashes = ssl_default_sig_hashes();
    conf->curve_list = ssl_default_curves();
    conf->cert_profile = &mbedtls_x509_crt_profile_default;
    conf->dhm_min_bitlen = 1024;
  }
  return 0;
}

// Frees only what the config owns: the DH numbers, the key/cert list nodes and the SRTP profile
// array. The certificates, keys and CA chains the nodes point to belong to the caller. The final
// wipe leaves the struct zeroed, as after config_init.
void mbedtls_ssl_config_free(mbedtls_ssl_config *conf) {
  mbedtls_mpi_free(&conf->dhm_P);
  mbedtls_mpi_free(&conf->dhm_G);
  for (mbedtls_ssl_key_cert *node = conf->key_cert; node != nullptr;) {
    mbedtls_ssl_key_cert *next = node->next;
    ssl_free(node);
    node = next;
  }
  ssl_free(conf->srtp_profiles);
  ssl_zeroize(conf, sizeof(*conf));
}

// Each flag setter masks its input to its field's width: endpoint and transport keep one bit, so
// passing 2 stores 0; authmode keeps two bits.
void mbedtls_ssl_conf_endpoint(mbedtls_ssl_config *conf, int endpoint) { conf->endpoint = endpoint & 1; }
void mbedtls_ssl_conf_transport(mbedtls_ssl_config *conf, int transport) { conf->transport = transport & 1; }
void mbedtls_ssl_conf_authmode(mbedtls_ssl_config *conf, int authmode) { conf->authmode = authmode & 3; }

void mbedtls_ssl_conf_verify(mbedtls_ssl_config *conf, int (*f_vrfy)(void *, mbedtls_x509_crt *, int, uint32_t *),
                             void *p_vrfy) {
  conf->f_vrfy = f_vrfy;
  conf->p_vrfy = p_vrfy;
}

void mbedtls_ssl_conf_rng(mbedtls_ssl_config *conf, int (*f_rng)(void *, unsigned char *, size_t), void *p_rng) {
  conf->f_rng = f_rng;
  conf->p_rng = p_rng;
}

void mbedtls_ssl_conf_dbg(mbedtls_ssl_config *conf, void (*f_dbg)(void *, int, const char *, int, const char *),
                          void *p_dbg) {
  conf->f_dbg = f_dbg;
  conf->p_dbg = p_dbg;
}

void mbedtls_ssl_conf_read_timeout(mbedtls_ssl_config *conf, uint32_t timeout) { conf->read_timeout = timeout; }

void mbedtls_ssl_conf_handshake_timeout(mbedtls_ssl_config *conf, uint32_t min, uint32_t max) {
  conf->hs_timeout_min = min;
  conf->hs_timeout_max = max;
}

void mbedtls_ssl_conf_session_cache(mbedtls_ssl_config *conf, void *p_cache,
                                    int (*f_get_cache)(void *, mbedtls_ssl_session *),
                                    int (*f_set_cache)(void *, const mbedtls_ssl_session *)) {
  conf->p_cache = p_cache;
  conf->f_get_cache = f_get_cache;
  conf->f_set_cache = f_set_cache;
}

// Replaces the list for every protocol version at once; use the _for_version variant to set a
// single slot.
void mbedtls_ssl_conf_ciphersuites(mbedtls_ssl_config *conf, const int *ciphersuites) {
  set_all_ciphersuites(conf, ciphersuites);
}

void mbedtls_ssl_conf_ciphersuites_for_version(mbedtls_ssl_config *conf, const int *ciphersuites, int major,
                                               int minor) {
  if (major != MBEDTLS_SSL_MAJOR_VERSION_3 || minor < 0 || minor > MBEDTLS_SSL_MINOR_VERSION_3) return;
  conf->ciphersuite_list[minor] = ciphersuites;
}

void mbedtls_ssl_conf_cert_profile(mbedtls_ssl_config *conf, const mbedtls_x509_crt_profile *profile) {
  conf->cert_profile = profile;
}

// Appends a key/certificate pair to a list owned by the configuration or handshake.
static int append_key_cert(mbedtls_ssl_key_cert **head, mbedtls_x509_crt *cert, mbedtls_pk_context *key) {
  // calloc leaves node->next null, so the new node ends the list. Only the pointers are stored, so
  // cert and key must outlive the list.
  auto *node = static_cast<mbedtls_ssl_key_cert *>(ssl_calloc(1, sizeof(mbedtls_ssl_key_cert)));
  if (node == nullptr) return MBEDTLS_ERR_SSL_ALLOC_FAILED;
  node->cert = cert;
  node->key = key;
  // Walks to the last next pointer so pairs keep the order they were added in; an empty list makes
  // head itself the tail.
  mbedtls_ssl_key_cert **tail = head;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;
  return 0;
}

int mbedtls_ssl_conf_own_cert(mbedtls_ssl_config *conf, mbedtls_x509_crt *own_cert, mbedtls_pk_context *pk_key) {
  return append_key_cert(&conf->key_cert, own_cert, pk_key);
}

void mbedtls_ssl_conf_ca_chain(mbedtls_ssl_config *conf, mbedtls_x509_crt *ca_chain, mbedtls_x509_crl *ca_crl) {
  conf->ca_chain = ca_chain;
  conf->ca_crl = ca_crl;
}

// Runs one way of reading P and G; on failure both numbers are freed.
template <typename ReadP, typename ReadG>
static int set_dh_numbers(mbedtls_ssl_config *conf, ReadP read_p, ReadG read_g) {
  // G is read only if P succeeded, and any failure frees both numbers, so the config never holds
  // only one of them.
  int ret = read_p(&conf->dhm_P);
  if (ret == 0) ret = read_g(&conf->dhm_G);
  if (ret != 0) {
    mbedtls_mpi_free(&conf->dhm_P);
    mbedtls_mpi_free(&conf->dhm_G);
  }
  return ret;
}

int mbedtls_ssl_conf_dh_param(mbedtls_ssl_config *conf, const char *dhm_P, const char *dhm_G) {
  // Both strings are parsed as hexadecimal (radix 16).
  return set_dh_numbers(
      conf, [&](mbedtls_mpi *p) { return mbedtls_mpi_read_string(p, 16, dhm_P); },
      [&](mbedtls_mpi *g) { return mbedtls_mpi_read_string(g, 16, dhm_G); });
}

int mbedtls_ssl_conf_dh_param_bin(mbedtls_ssl_config *conf, const unsigned char *dhm_P, size_t P_len,
                                  const unsigned char *dhm_G, size_t G_len) {
  return set_dh_numbers(
      conf, [&](mbedtls_mpi *p) { return mbedtls_mpi_read_binary(p, dhm_P, P_len); },
      [&](mbedtls_mpi *g) { return mbedtls_mpi_read_binary(g, dhm_G, G_len); });
}

int mbedtls_ssl_conf_dh_param_ctx(mbedtls_ssl_config *conf, mbedtls_dhm_context *dhm_ctx) {
  return set_dh_numbers(
      conf, [&](mbedtls_mpi *p) { return mbedtls_mpi_copy(p, &dhm_ctx->P); },
      [&](mbedtls_mpi *g) { return mbedtls_mpi_copy(g, &dhm_ctx->G); });
}

void mbedtls_ssl_conf_dhm_min_bitlen(mbedtls_ssl_config *conf, unsigned int bitlen) { conf->dhm_min_bitlen = bitlen; }
void mbedtls_ssl_conf_sig_hashes(mbedtls_ssl_config *conf, const int *hashes) { conf->sig_hashes = hashes; }
void mbedtls_ssl_conf_curves(mbedtls_ssl_config *conf, const mbedtls_ecp_group_id *curves) {
  conf->curve_list = curves;
}

void mbedtls_ssl_conf_sni(mbedtls_ssl_config *conf,
                          int (*f_sni)(void *, mbedtls_ssl_context *, const unsigned char *, size_t), void *p_sni) {
  conf->f_sni = f_sni;
  conf->p_sni = p_sni;
}

void mbedtls_ssl_conf_max_version(mbedtls_ssl_config *conf, int major, int minor) {
  conf->max_major_ver = static_cast<unsigned char>(major);
  conf->max_minor_ver = static_cast<unsigned char>(minor);
}

void mbedtls_ssl_conf_min_version(mbedtls_ssl_config *conf, int major, int minor) {
  conf->min_major_ver = static_cast<unsigned char>(major);
  conf->min_minor_ver = static_cast<unsigned char>(minor);
}

void mbedtls_ssl_conf_fallback(mbedtls_ssl_config *conf, char fallback) { conf->fallback = fallback & 1; }
void mbedtls_ssl_conf_encrypt_then_mac(mbedtls_ssl_config *conf, char etm) { conf->encrypt_then_mac = etm & 1; }
void mbedtls_ssl_conf_extended_master_secret(mbedtls_ssl_config *conf, char ems) { conf->extended_ms = ems & 1; }
void mbedtls_ssl_conf_arc4_support(mbedtls_ssl_config *conf, char arc4) { conf->arc4_disabled = arc4 & 1; }
void mbedtls_ssl_conf_cert_req_ca_list(mbedtls_ssl_config *conf, char cert_req_ca_list) {
  conf->cert_req_ca_list = cert_req_ca_list & 1;
}

// Codes above MBEDTLS_SSL_MAX_FRAG_LEN_4096 are rejected, which keeps mfl_code_to_length's table
// index in range.
int mbedtls_ssl_conf_max_frag_len(mbedtls_ssl_config *conf, unsigned char mfl_code) {
  if (mfl_code > MBEDTLS_SSL_MAX_FRAG_LEN_4096) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  conf->mfl_code = mfl_code;
  return 0;
}

// Two bits are kept, so values 0..3 pass through unchanged and larger ones are truncated.
void mbedtls_ssl_conf_legacy_renegotiation(mbedtls_ssl_config *conf, int allow_legacy) {
  conf->allow_legacy_renegotiation = allow_legacy & 3;
}

void mbedtls_ssl_conf_dtls_cookies(mbedtls_ssl_config *conf,
                                   int (*f_cookie_write)(void *, unsigned char **, unsigned char *,
                                                         const unsigned char *, size_t),
                                   int (*f_cookie_check)(void *, const unsigned char *, size_t,
                                                         const unsigned char *, size_t),
                                   void *p_cookie) {
  conf->f_cookie_write = f_cookie_write;
  conf->f_cookie_check = f_cookie_check;
  conf->p_cookie = p_cookie;
}

// ---------------------------------------------------------------- sessions

void mbedtls_ssl_session_init(mbedtls_ssl_session *session) { std::memset(session, 0, sizeof(*session)); }

// Accepts null. It frees the copied peer certificate chain and then wipes the whole session,
// including its key material.
void mbedtls_ssl_session_free(mbedtls_ssl_session *session) {
  if (session == nullptr) return;
  ssl_release_crt(&session->peer_cert);
  ssl_zeroize(session, sizeof(*session));
}

// Frees the chain's contents and then the chain struct itself, and nulls the caller's pointer so a
// repeat call is a no-op.
void ssl_release_crt(mbedtls_x509_crt **crt) {
  if (*crt == nullptr) return;
  mbedtls_x509_crt_free(*crt);
  ssl_free(*crt);
  *crt = nullptr;
}

void ssl_release_session(mbedtls_ssl_session **session) {
  if (*session == nullptr) return;
  mbedtls_ssl_session_free(*session);
  ssl_free(*session);
  *session = nullptr;
}

void ssl_release_transform(mbedtls_ssl_transform **transform) {
  if (*transform == nullptr) return;
  mbedtls_ssl_transform_free(*transform);
  ssl_free(*transform);
  *transform = nullptr;
}

// Copies a session; the peer certificate is parsed again into a chain of its own.
static int session_copy(mbedtls_ssl_session *dst, const mbedtls_ssl_session *src) {
  // dst must already be initialized, because its old peer certificate is freed first.
  mbedtls_ssl_session_free(dst);
  std::memcpy(dst, src, sizeof(*src));
  dst->peer_cert = nullptr;
  if (src->peer_cert == nullptr) return 0;
  auto *crt = static_cast<mbedtls_x509_crt *>(ssl_calloc(1, sizeof(mbedtls_x509_crt)));
  if (crt == nullptr) return MBEDTLS_ERR_SSL_ALLOC_FAILED;
  mbedtls_x509_crt_init(crt);
  dst->peer_cert = crt;
  // Parsing the raw DER again gives dst a chain of its own. If parsing fails, the chain is
  // released, but the other copied fields stay in dst.
  int ret = mbedtls_x509_crt_parse_der(crt, src->peer_cert->raw.p, src->peer_cert->raw.len);
  if (ret != 0) ssl_release_crt(&dst->peer_cert);
  return ret;
}

// ---------------------------------------------------------------- context

void mbedtls_ssl_init(mbedtls_ssl_context *ssl) { std::memset(ssl, 0, sizeof(*ssl)); }

// Keeps only a pointer to conf, so the config must stay alive and unchanged for the context's
// lifetime. Both record buffers are allocated at MBEDTLS_SSL_MAX_CONTENT_LEN before the handshake
// parameters are created.
int mbedtls_ssl_setup(mbedtls_ssl_context *ssl, mbedtls_ssl_config *conf) {
  ssl->conf = conf;
  if (ssl_out_buf_modify(ssl, MBEDTLS_SSL_MAX_CONTENT_LEN) != 0 ||
      ssl_in_buf_modify(ssl, MBEDTLS_SSL_MAX_CONTENT_LEN) != 0) {
    SSL_DEBUG_MSG(1, "alloc(%d bytes) failed", MBEDTLS_SSL_MAX_CONTENT_LEN);
    return MBEDTLS_ERR_SSL_ALLOC_FAILED;
  }
  ssl_reset_in_out_pointers(ssl);
  ssl->chosen_srtp_profile = 0;
  ssl->srtp_keys_len = 0;
  ssl->srtp_mki_len = 0;
  return mbedtls_ssl_handshake_params_init(ssl);
}

// Returns the context to its pre-handshake state so it can serve a new connection with the same
// config and buffers. The buffers are wiped, not reallocated.
int mbedtls_ssl_session_reset(mbedtls_ssl_context *ssl) {
  if (ssl == nullptr || ssl->conf == nullptr) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  // A zero delay cancels any pending retransmission timer left over from the previous connection.
  ssl_set_timer(ssl, 0);
  ssl->state = MBEDTLS_SSL_HELLO_REQUEST;
  ssl->secure_renegotiation = 0;
  ssl->in_offt = nullptr;
  ssl->in_msgtype = 0;
  ssl->in_msglen = 0;
  ssl->in_left = 0;
  ssl->in_epoch = 0;
  ssl->next_record_offset = 0;
  ssl->in_hslen = 0;
  ssl->nb_zero = 0;
  ssl->keep_current_message = 0;
  ssl->out_msgtype = 0;
  ssl->out_msglen = 0;
  ssl->out_left = 0;
  ssl->client_auth = 0;
  ssl->transform_in = nullptr;
  ssl->transform_out = nullptr;
  ssl->session_in = nullptr;
  ssl->session_out = nullptr;
  std::memset(ssl->out_buf, 0, ssl->out_buf_len);
  std::memset(ssl->in_buf, 0, ssl->in_buf_len);
  // The pointers into the buffers are recomputed after the wipe, as in setup.
  ssl_reset_in_out_pointers(ssl);
  ssl_release_transform(&ssl->transform);
  ssl_release_session(&ssl->session);
  ssl_free(ssl->cli_id);
  ssl->cli_id = nullptr;
  ssl->cli_id_len = 0;
  ssl_srtp_clear(ssl);
  // Fresh handshake parameters are needed because handshake_step rejects a context without them.
  return mbedtls_ssl_handshake_params_init(ssl);
}

// Accepts null. Buffers and the hostname are wiped before they are freed because they may hold
// record data or the server name. The config is not freed; the context only points to it.
void mbedtls_ssl_free(mbedtls_ssl_context *ssl) {
  if (ssl == nullptr) return;
  if (ssl->out_buf != nullptr) {
    ssl_zeroize(ssl->out_buf, ssl->out_buf_len);
    ssl_free(ssl->out_buf);
  }
  if (ssl->in_buf != nullptr) {
    ssl_zeroize(ssl->in_buf, ssl->in_buf_len);
    ssl_free(ssl->in_buf);
  }
  ssl_release_transform(&ssl->transform);
  mbedtls_ssl_handshake_free(ssl);
  ssl_release_session(&ssl->session);
  if (ssl->hostname != nullptr) {
    ssl_zeroize(ssl->hostname, std::strlen(ssl->hostname));
    ssl_free(ssl->hostname);
  }
  ssl_free(ssl->cli_id);
  ssl_srtp_clear(ssl);
  ssl_zeroize(ssl, sizeof(*ssl));
}

// f_recv_timeout may be given alongside f_recv; the record layer, not shown here, chooses between
// them.
void mbedtls_ssl_set_bio(mbedtls_ssl_context *ssl, void *p_bio, mbedtls_ssl_send_t *f_send, mbedtls_ssl_recv_t *f_recv,
                         mbedtls_ssl_recv_timeout_t *f_recv_timeout) {
  ssl->p_bio = p_bio;
  ssl->f_send = f_send;
  ssl->f_recv = f_recv;
  ssl->f_recv_timeout = f_recv_timeout;
}

// Installing the callbacks also cancels any timer, through the new callbacks.
void mbedtls_ssl_set_timer_cb(mbedtls_ssl_context *ssl, void *p_timer, mbedtls_ssl_set_timer_t *f_set_timer,
                              mbedtls_ssl_get_timer_t *f_get_timer) {
  ssl->p_timer = p_timer;
  ssl->f_set_timer = f_set_timer;
  ssl->f_get_timer = f_get_timer;
  ssl_set_timer(ssl, 0);
}

// A null hostname clears the stored name. Longer than 255 bytes is rejected before the old name is
// touched.
int mbedtls_ssl_set_hostname(mbedtls_ssl_context *ssl, const char *hostname) {
  size_t len = hostname != nullptr ? std::strlen(hostname) : 0;
  if (len > 255) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  if (ssl->hostname != nullptr) {
    ssl_zeroize(ssl->hostname, std::strlen(ssl->hostname));
    ssl_free(ssl->hostname);
    ssl->hostname = nullptr;
  }
  if (hostname == nullptr) return 0;
  // calloc of len + 1 supplies the terminating zero that memcpy leaves out; for example, an
  // 11-character name gets 12 bytes.
  ssl->hostname = static_cast<char *>(ssl_calloc(1, len + 1));
  if (ssl->hostname == nullptr) return MBEDTLS_ERR_SSL_ALLOC_FAILED;
  std::memcpy(ssl->hostname, hostname, len);
  return 0;
}

// Clients only; needs setup to have created session_negotiate and handshake. The resume flag is
// set only after the copy succeeds, so a failed copy does not try a resumption.
int mbedtls_ssl_set_session(mbedtls_ssl_context *ssl, const mbedtls_ssl_session *session) {
  if (ssl == nullptr || session == nullptr || ssl->session_negotiate == nullptr || ssl->handshake == nullptr ||
      ssl->conf->endpoint != MBEDTLS_SSL_IS_CLIENT)
    return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  int ret = session_copy(ssl->session_negotiate, session);
  if (ret != 0) return ret;
  ssl->handshake->resume = 1;
  return 0;
}

// Clients only, and only once ssl->session exists. dst must be initialized, since session_copy
// frees its old contents.
int mbedtls_ssl_get_session(const mbedtls_ssl_context *ssl, mbedtls_ssl_session *dst) {
  if (ssl == nullptr || dst == nullptr || ssl->session == nullptr || ssl->conf->endpoint != MBEDTLS_SSL_IS_CLIENT)
    return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  return session_copy(dst, ssl->session);
}

// Servers only. The length is reset before allocating so that, if allocation fails, cli_id is null
// and cli_id_len is 0.
int mbedtls_ssl_set_client_transport_id(mbedtls_ssl_context *ssl, const unsigned char *info, size_t ilen) {
  if (ssl->conf->endpoint != MBEDTLS_SSL_IS_SERVER) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  ssl_free(ssl->cli_id);
  ssl->cli_id_len = 0;
  ssl->cli_id = static_cast<unsigned char *>(ssl_calloc(1, ilen));
  if (ssl->cli_id == nullptr) return MBEDTLS_ERR_SSL_ALLOC_FAILED;
  std::memcpy(ssl->cli_id, info, ilen);
  ssl->cli_id_len = ilen;
  return 0;
}

// Adds to the handshake's own list rather than the config's, so ssl->handshake must exist. The
// pair applies to the current handshake only.
int mbedtls_ssl_set_hs_own_cert(mbedtls_ssl_context *ssl, mbedtls_x509_crt *own_cert, mbedtls_pk_context *pk_key) {
  return append_key_cert(&ssl->handshake->sni_key_cert, own_cert, pk_key);
}

void mbedtls_ssl_set_hs_ca_chain(mbedtls_ssl_context *ssl, mbedtls_x509_crt *ca_chain, mbedtls_x509_crl *ca_crl) {
  ssl->handshake->sni_ca_chain = ca_chain;
  ssl->handshake->sni_ca_crl = ca_crl;
}

// Stored without masking, unlike mbedtls_ssl_conf_authmode.
void mbedtls_ssl_set_hs_authmode(mbedtls_ssl_context *ssl, int authmode) { ssl->handshake->sni_authmode = authmode; }

// ---------------------------------------------------------------- handshake

int mbedtls_ssl_handshake_step(mbedtls_ssl_context *ssl) {
  // Rejects a finished handshake, so extra calls after completion return BAD_INPUT_DATA instead of
  // running the state machine again.
  if (ssl == nullptr || ssl->conf == nullptr || ssl->handshake == nullptr || ssl->state == MBEDTLS_SSL_HANDSHAKE_OVER)
    return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  if (ssl->conf->endpoint == MBEDTLS_SSL_IS_CLIENT) return mbedtls_ssl_handshake_client_step(ssl);
  return mbedtls_ssl_handshake_server_step(ssl);
}

// Steps until the state reaches HANDSHAKE_OVER or a step returns nonzero. Progress is kept in
// ssl->state, so calling again after an error return continues from the same state.
int mbedtls_ssl_handshake(mbedtls_ssl_context *ssl) {
  if (ssl == nullptr || ssl->conf == nullptr) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  SSL_DEBUG_MSG(2, "=> handshake");
  int ret = 0;
  while (ssl->state != MBEDTLS_SSL_HANDSHAKE_OVER) {
    ret = mbedtls_ssl_handshake_step(ssl);
    if (ret != 0) break;
  }
  SSL_DEBUG_MSG(2, "<= handshake");
  return ret;
}

// ---------------------------------------------------------------- queries

size_t mbedtls_ssl_get_bytes_avail(const mbedtls_ssl_context *ssl) {
  // in_offt is set only while application data is being read, so outside that it reports 0 even if
  // in_msglen is nonzero.
  return ssl->in_offt == nullptr ? 0 : ssl->in_msglen;
}

// Returns 1 if data already buffered can be processed without another read from the transport. The
// cases checked are a held-back record, further records in the current datagram, further handshake
// messages in the current record, and unread application data.
int mbedtls_ssl_check_pending(const mbedtls_ssl_context *ssl) {
  if (ssl->keep_current_message == 1) {
    SSL_DEBUG_MSG(3, "ssl_check_pending: record held back for processing");
    return 1;
  }
  if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM && ssl->in_left > ssl->next_record_offset) {
    SSL_DEBUG_MSG(3, "ssl_check_pending: more records within current datagram");
    return 1;
  }
  if (ssl->in_hslen > 0 && ssl->in_hslen < ssl->in_msglen) {
    SSL_DEBUG_MSG(3, "ssl_check_pending: more handshake messages within current record");
    return 1;
  }
  if (ssl->in_offt != nullptr) {
    SSL_DEBUG_MSG(3, "ssl_check_pending: application data record is being processed");
    return 1;
  }
  return 0;
}

// Prefers the established session, then the one being negotiated. It returns all bits set when
// neither exists.
uint32_t mbedtls_ssl_get_verify_result(const mbedtls_ssl_context *ssl) {
  if (ssl->session != nullptr) {
    SSL_DEBUG_MSG(3, "ssl->session != NULL");
    return ssl->session->verify_result;
  }
  if (ssl->session_negotiate != nullptr) {
    SSL_DEBUG_MSG(3, "ssl->session_negotiate != NULL");
    return ssl->session_negotiate->verify_result;
  }
  return 0xFFFFFFFF;
}

const char *mbedtls_ssl_get_ciphersuite(const mbedtls_ssl_context *ssl) {
  if (ssl == nullptr || ssl->session == nullptr) return nullptr;
  return mbedtls_ssl_get_ciphersuite_name(ssl->session->ciphersuite);
}

const char *mbedtls_ssl_get_version(const mbedtls_ssl_context *ssl) {
  if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) {
    switch (ssl->minor_ver) {
      case MBEDTLS_SSL_MINOR_VERSION_2:
        return "DTLSv1.0";
      case MBEDTLS_SSL_MINOR_VERSION_3:
        return "DTLSv1.2";
      default:
        return "unknown (DTLS)";
    }
  }
  switch (ssl->minor_ver) {
    case MBEDTLS_SSL_MINOR_VERSION_0:
      return "SSLv3.0";
    case MBEDTLS_SSL_MINOR_VERSION_1:
      return "TLSv1.0";
    case MBEDTLS_SSL_MINOR_VERSION_2:
      return "TLSv1.1";
    case MBEDTLS_SSL_MINOR_VERSION_3:
      return "TLSv1.2";
    default:
      return "unknown";
  }
}

// Without an outgoing transform, only the record header is added. For CBC, the result is header +
// one cipher block + MAC; for example, a 5-byte header, 16-byte block and 20-byte MAC give 41. For
// stream ciphers it is header + transform->minlen. Any other mode returns
// MBEDTLS_ERR_SSL_INTERNAL_ERROR.
int mbedtls_ssl_get_record_expansion(const mbedtls_ssl_context *ssl) {
  const mbedtls_ssl_transform *transform = ssl->transform_out;
  size_t hdr = ssl_hdr_len(ssl);
  if (transform == nullptr) return static_cast<int>(hdr);
  switch (mbedtls_cipher_get_cipher_mode(&transform->cipher_ctx_enc)) {
    case MBEDTLS_MODE_CBC:
      return static_cast<int>(hdr + mbedtls_cipher_get_block_size(&transform->cipher_ctx_enc) + transform->maclen);
    case MBEDTLS_MODE_STREAM:
      return static_cast<int>(hdr + transform->minlen);
    default:
      SSL_DEBUG_MSG(1, "should never happen");
      return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  }
}

// Code 0 means no negotiated limit and maps to the full content length; codes 1..4 map to
// 512..4096. Out-of-range codes also map to the full length.
static size_t mfl_code_to_length(unsigned char code) {
  static const size_t kLengths[] = {MBEDTLS_SSL_MAX_CONTENT_LEN, 512, 1024, 2048, 4096};
  return code <= MBEDTLS_SSL_MAX_FRAG_LEN_4096 ? kLengths[code] : MBEDTLS_SSL_MAX_CONTENT_LEN;
}

// Takes the smaller of the configured and negotiated limits; for example, config code 3 (2048) and
// session code 1 (512) give 512.
size_t mbedtls_ssl_get_max_frag_len(const mbedtls_ssl_context *ssl) {
  size_t max_len = mfl_code_to_length(static_cast<unsigned char>(ssl->conf->mfl_code));
  if (ssl->session_out != nullptr) {
    size_t session_len = mfl_code_to_length(ssl->session_out->mfl_code);
    if (session_len < max_len) max_len = session_len;
  }
  return max_len;
}

// Returns the session's own chain; it becomes invalid when the session is released by
// mbedtls_ssl_session_reset or mbedtls_ssl_free.
const mbedtls_x509_crt *mbedtls_ssl_get_peer_cert(const mbedtls_ssl_context *ssl) {
  if (ssl == nullptr || ssl->session == nullptr) return nullptr;
  return ssl->session->peer_cert;
}
