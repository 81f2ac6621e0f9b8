// SSL server handshake: the server's state machine, ClientHello parsing, suite
// and certificate choice, the server's flight and the checks on the client's
// key exchange and CertificateVerify (elliptic-curve key exchanges only).
#include <cstring>

#include "zubo_middleware/tls/mbedtls/ssl_core.h"

static const char kSslDebugFile[] = "zubo_middleware/tls/mbedtls/ssl_srv";

namespace {

int bad_client_hello(mbedtls_ssl_context *ssl, unsigned char alert) {
  return ssl_fail_with_alert(ssl, "bad client hello message", alert, MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO);
}

int bad_client_hello_no_alert(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(1, "bad client hello message");
  return MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO;
}

bool is_datagram(const mbedtls_ssl_context *ssl) { return ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM; }

// ---------------------------------------------------------------- ClientHello extensions

int parse_servername_ext(mbedtls_ssl_context *ssl, const unsigned char *data, size_t len) {
  if (ssl->conf->f_sni == nullptr) return 0;
  SSL_DEBUG_MSG(3, "found ServerName extension");
  if (len < 2 || ssl_get_u16(data) != len - 2) return bad_client_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  const unsigned char *p = data + 2;
  const unsigned char *end = data + len;
  while (p < end) {
    if (end - p < 3) return bad_client_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
    size_t name_len = ssl_get_u16(p + 1);
    if (name_len + 3 > static_cast<size_t>(end - p)) return bad_client_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
    if (p[0] == 0) {
      if (ssl->conf->f_sni(ssl->conf->p_sni, ssl, p + 3, name_len) != 0) {
        SSL_DEBUG_RET(1, "ssl_sni_wrapper", MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO);
        ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_UNRECOGNIZED_NAME);
        return MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO;
      }
      return 0;
    }
    p += 3 + name_len;
  }
  return 0;
}

int parse_curves_ext(mbedtls_ssl_context *ssl, const unsigned char *data, size_t len) {
  if (len < 2) return bad_client_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  size_t list_len = ssl_get_u16(data);
  mbedtls_ssl_handshake_params *hs = ssl->handshake;
  if (list_len + 2 != len || list_len % 2 != 0 || hs->curves != nullptr)
    return bad_client_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  size_t count = list_len / 2 + 1;
  if (count > 12) count = 12;
  auto *curves = static_cast<const mbedtls_ecp_curve_info **>(ssl_calloc(count, sizeof(mbedtls_ecp_curve_info *)));
  if (curves == nullptr) {
    ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_INTERNAL_ERROR);
    return MBEDTLS_ERR_SSL_ALLOC_FAILED;
  }
  hs->curves = curves;
  size_t n = 0;
  for (size_t i = 0; i < list_len && n + 1 < count; i += 2) {
    const mbedtls_ecp_curve_info *info = mbedtls_ecp_curve_info_from_tls_id(static_cast<uint16_t>(ssl_get_u16(data + 2 + i)));
    if (info != nullptr) curves[n++] = info;
  }
  return 0;
}

int parse_point_formats_ext(mbedtls_ssl_context *ssl, const unsigned char *data, size_t len) {
  ssl->handshake->cli_exts |= SSL_CLI_EXT_POINT_FORMATS;
  if (len == 0 || size_t(data[0]) + 1 != len) return bad_client_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  for (size_t i = 1; i < len; ++i) {
    if (data[i] == MBEDTLS_ECP_PF_UNCOMPRESSED || data[i] == MBEDTLS_ECP_PF_COMPRESSED) {
      ssl->handshake->ecdh_ctx.point_format = data[i];
      SSL_DEBUG_MSG(4, "point format selected: %d", data[i]);
      return 0;
    }
  }
  return 0;
}

int parse_sig_alg_ext(mbedtls_ssl_context *ssl, const unsigned char *data, size_t len) {
  if (len < 2) return bad_client_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  size_t list_len = ssl_get_u16(data);
  if (list_len + 2 != len || list_len % 2 != 0) return bad_client_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  mbedtls_ssl_handshake_params *hs = ssl->handshake;
  for (size_t i = 0; i < list_len; i += 2) {
    unsigned char hash = data[2 + i];
    unsigned char sig = data[3 + i];
    mbedtls_md_type_t *slot = sig == MBEDTLS_SSL_SIG_RSA     ? &hs->sig_hash_rsa
                              : sig == MBEDTLS_SSL_SIG_ECDSA ? &hs->sig_hash_ecdsa
                                                             : nullptr;
    if (slot == nullptr) {
      SSL_DEBUG_MSG(3, "client hello v3, signature_algorithm ext unknown sig alg encoding %d", sig);
      continue;
    }
    mbedtls_md_type_t md = mbedtls_ssl_md_alg_from_hash(hash);
    if (md == MBEDTLS_MD_NONE) {
      SSL_DEBUG_MSG(3, "client hello v3, signature_algorithm ext: unknown hash alg encoding %d", hash);
      continue;
    }
    if (mbedtls_ssl_check_sig_hash(ssl, md) != 0) {
      SSL_DEBUG_MSG(3, "client hello v3, signature_algorithm ext: hash alg %d not supported", hash);
      continue;
    }
    if (*slot == MBEDTLS_MD_NONE) {
      *slot = md;
      SSL_DEBUG_MSG(3, "client hello v3, signature_algorithm ext: match sig %d and hash %d", sig, hash);
    }
  }
  return 0;
}

int parse_client_hello_extension(mbedtls_ssl_context *ssl, size_t id, const unsigned char *data, size_t len,
                                 bool *sig_alg_seen) {
  const mbedtls_ssl_config *conf = ssl->conf;
  switch (id) {
    case MBEDTLS_SSL_EXT_SERVERNAME:
      return parse_servername_ext(ssl, data, len);
    case MBEDTLS_SSL_EXT_MAX_FRAGMENT_LENGTH:
      if (len != 1 || data[0] > MBEDTLS_SSL_MAX_FRAG_LEN_4096)
        return bad_client_hello(ssl, MBEDTLS_SSL_ALERT_MSG_ILLEGAL_PARAMETER);
      ssl->session_negotiate->mfl_code = data[0];
      return 0;
    case MBEDTLS_SSL_EXT_SUPPORTED_ELLIPTIC_CURVES:
      return parse_curves_ext(ssl, data, len);
    case MBEDTLS_SSL_EXT_SUPPORTED_POINT_FORMATS:
      return parse_point_formats_ext(ssl, data, len);
    case MBEDTLS_SSL_EXT_SIG_ALG:
      *sig_alg_seen = true;
      return parse_sig_alg_ext(ssl, data, len);
    case MBEDTLS_SSL_EXT_USE_SRTP:
      return ssl_parse_use_srtp_client_hello(ssl, data, len);
    case MBEDTLS_SSL_EXT_ENCRYPT_THEN_MAC:
    case MBEDTLS_SSL_EXT_EXTENDED_MASTER_SECRET:
      if (len != 0) return bad_client_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
      if (ssl->minor_ver == MBEDTLS_SSL_MINOR_VERSION_0) return 0;
      if (id == MBEDTLS_SSL_EXT_ENCRYPT_THEN_MAC && conf->encrypt_then_mac) ssl->session_negotiate->encrypt_then_mac = 1;
      if (id == MBEDTLS_SSL_EXT_EXTENDED_MASTER_SECRET && conf->extended_ms) ssl->handshake->extended_ms = 1;
      return 0;
    case MBEDTLS_SSL_EXT_RENEGOTIATION_INFO:
      if (len != 1 || data[0] != 0)
        return ssl_fail_with_alert(ssl, "non-zero length renegotiation info", MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE,
                               MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO);
      ssl->secure_renegotiation = 1;
      return 0;
    default:
      SSL_DEBUG_MSG(3, "unknown extension found: %d (ignoring)", int(id));
      return 0;
  }
}

int parse_client_hello_extensions(mbedtls_ssl_context *ssl, const unsigned char *p, const unsigned char *end,
                                  bool *sig_alg_seen) {
  if (p == end) return 0;
  if (end - p < 2) return bad_client_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  size_t ext_len = ssl_get_u16(p);
  p += 2;
  if ((ext_len > 0 && ext_len < 4) || ext_len != static_cast<size_t>(end - p))
    return bad_client_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  while (ext_len > 0) {
    size_t id = ssl_get_u16(p);
    size_t size = ssl_get_u16(p + 2);
    if (size + 4 > ext_len) return bad_client_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
    int ret = parse_client_hello_extension(ssl, id, p + 4, size, sig_alg_seen);
    if (ret != 0) return ret;
    ext_len -= 4 + size;
    p += 4 + size;
    if (ext_len > 0 && ext_len < 4) return bad_client_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  }
  return 0;
}

// ---------------------------------------------------------------- suite and certificate choice

bool client_offers(const unsigned char *suites, size_t len, size_t id) {
  for (size_t i = 0; i < len; i += 2)
    if (ssl_get_u16(suites + i) == id) return true;
  return false;
}

bool curve_listed(const mbedtls_ssl_context *ssl, mbedtls_ecp_group_id id) {
  const mbedtls_ecp_curve_info **curves = ssl->handshake->curves;
  for (; curves != nullptr && *curves != nullptr; ++curves)
    if ((*curves)->grp_id == id) return true;
  return false;
}

// The key a suite needs: the signing key, or for static ECDH an EC key.
mbedtls_pk_type_t suite_key_type(const mbedtls_ssl_ciphersuite_t *suite) {
  mbedtls_pk_type_t sig = mbedtls_ssl_get_ciphersuite_sig_pk_alg(suite);
  return sig == MBEDTLS_PK_NONE ? MBEDTLS_PK_ECKEY : sig;
}

// Picks the certificate for the suite into the handshake; false when none fits.
bool pick_certificate(mbedtls_ssl_context *ssl, const mbedtls_ssl_ciphersuite_t *suite) {
  SSL_DEBUG_MSG(3, "ciphersuite requires certificate");
  mbedtls_ssl_handshake_params *hs = ssl->handshake;
  mbedtls_ssl_key_cert *list = hs->sni_key_cert != nullptr ? hs->sni_key_cert : ssl->conf->key_cert;
  if (list == nullptr) {
    SSL_DEBUG_MSG(3, "server has no certificate");
    return false;
  }
  mbedtls_pk_type_t key_type = suite_key_type(suite);
  mbedtls_ssl_key_cert *fallback = nullptr;
  for (mbedtls_ssl_key_cert *cur = list; cur != nullptr; cur = cur->next) {
    SSL_DEBUG_MSG(3, "candidate certificate chain, certificate");
    if (!mbedtls_pk_can_do(&cur->cert->pk, key_type)) {
      SSL_DEBUG_MSG(3, "certificate mismatch: key type");
      continue;
    }
    uint32_t flags = 0;
    if (mbedtls_ssl_check_cert_usage(cur->cert, suite, MBEDTLS_SSL_IS_SERVER, &flags) != 0) {
      SSL_DEBUG_MSG(3, "certificate mismatch: (extended) key usage extension");
      continue;
    }
    if (mbedtls_pk_can_do(&cur->cert->pk, MBEDTLS_PK_ECKEY) &&
        !curve_listed(ssl, mbedtls_pk_ec(cur->cert->pk)->grp.id)) {
      SSL_DEBUG_MSG(3, "certificate mismatch: elliptic curve");
      continue;
    }
    if (ssl->minor_ver < MBEDTLS_SSL_MINOR_VERSION_3 && cur->cert->sig_md != MBEDTLS_MD_SHA1) {
      if (fallback == nullptr) fallback = cur;
      SSL_DEBUG_MSG(3, "certificate not preferred: sha-2 with pre-TLS 1.2 client");
      continue;
    }
    fallback = cur;
    break;
  }
  if (fallback == nullptr) return false;
  hs->key_cert = fallback;
  SSL_DEBUG_MSG(3, "selected certificate chain, certificate");
  return true;
}

mbedtls_md_type_t sig_hash_for(const mbedtls_ssl_context *ssl, mbedtls_pk_type_t sig) {
  return sig == MBEDTLS_PK_RSA ? ssl->handshake->sig_hash_rsa : ssl->handshake->sig_hash_ecdsa;
}

// 0 when the suite is usable for this client, else the reason has been logged.
int check_suite(mbedtls_ssl_context *ssl, const mbedtls_ssl_ciphersuite_t *suite) {
  SSL_DEBUG_MSG(3, "trying ciphersuite: %s", suite->name);
  if (!ssl_ciphersuite_usable(suite, ssl->minor_ver, ssl->minor_ver, ssl->conf->transport,
                              ssl->conf->arc4_disabled)) {
    SSL_DEBUG_MSG(3, ssl_ciphersuite_is_rc4(suite) ? "ciphersuite mismatch: rc4" : "ciphersuite mismatch: version");
    return -1;
  }
  if (ssl->handshake->curves == nullptr || ssl->handshake->curves[0] == nullptr) {
    SSL_DEBUG_MSG(3, "ciphersuite mismatch: no common elliptic curve");
    return -1;
  }
  mbedtls_pk_type_t sig = mbedtls_ssl_get_ciphersuite_sig_pk_alg(suite);
  if (ssl->minor_ver == MBEDTLS_SSL_MINOR_VERSION_3 && sig != MBEDTLS_PK_NONE &&
      sig_hash_for(ssl, sig) == MBEDTLS_MD_NONE) {
    SSL_DEBUG_MSG(3, "ciphersuite mismatch: no suitable hash algorithm for signature algorithm %d", int(sig));
    return -1;
  }
  if (!pick_certificate(ssl, suite)) {
    SSL_DEBUG_MSG(3, "ciphersuite mismatch: no suitable certificate");
    return -1;
  }
  return 0;
}

int choose_suite(mbedtls_ssl_context *ssl, const unsigned char *suites, size_t suites_len) {
  bool common = false;
  for (const int *id = ssl->conf->ciphersuite_list[ssl->minor_ver]; id != nullptr && *id != 0; ++id) {
    if (!client_offers(suites, suites_len, static_cast<size_t>(*id))) continue;
    common = true;
    const mbedtls_ssl_ciphersuite_t *suite = mbedtls_ssl_ciphersuite_from_id(*id);
    if (suite == nullptr) {
      SSL_DEBUG_MSG(1, "should never happen");
      return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    }
    if (check_suite(ssl, suite) != 0) continue;
    SSL_DEBUG_MSG(2, "selected ciphersuite: %s", suite->name);
    ssl->session_negotiate->ciphersuite = *id;
    ssl->transform_negotiate->ciphersuite_info = suite;
    mbedtls_ssl_optimize_checksum(ssl, suite);
    return 0;
  }
  if (common)
    return ssl_fail_with_alert(ssl, "got ciphersuites in common, but none of them usable",
                           MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE, MBEDTLS_ERR_SSL_NO_USABLE_CIPHERSUITE);
  return ssl_fail_with_alert(ssl, "got no ciphersuites in common", MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE,
                         MBEDTLS_ERR_SSL_NO_CIPHER_CHOSEN);
}

// ---------------------------------------------------------------- state 1: ClientHello

// Reads the record holding the ClientHello; its content ends up at in_msg.
int read_client_hello_record(mbedtls_ssl_context *ssl, size_t *msg_len) {
  size_t hdr_len = ssl_hdr_len(ssl);
  int ret = mbedtls_ssl_fetch_input(ssl, hdr_len);
  if (ret != 0) {
    SSL_DEBUG_RET(1, "mbedtls_ssl_fetch_input", ret);
    return ret;
  }
  const unsigned char *hdr = ssl->in_hdr;
  if (hdr[0] != MBEDTLS_SSL_MSG_HANDSHAKE) return bad_client_hello_no_alert(ssl);
  int major, minor;
  mbedtls_ssl_read_version(&major, &minor, ssl->conf->transport, hdr + 1);
  if (major < MBEDTLS_SSL_MAJOR_VERSION_3) return bad_client_hello_no_alert(ssl);
  if (is_datagram(ssl)) {
    if (ssl_get_u16(ssl->in_ctr) != 0) return bad_client_hello_no_alert(ssl);
    std::memcpy(ssl->out_ctr + 2, ssl->in_ctr + 2, 6);  // a HelloVerifyRequest answers with the same number
  }
  size_t n = ssl_get_u16(ssl->in_len);
  if (n > MBEDTLS_SSL_MAX_CONTENT_LEN) return bad_client_hello_no_alert(ssl);
  if (is_datagram(ssl)) {
    if (ssl->in_left < hdr_len + n) return bad_client_hello_no_alert(ssl);
    ssl->next_record_offset = hdr_len + n;  // further records of the datagram wait
  } else {
    ret = mbedtls_ssl_fetch_input(ssl, hdr_len + n);
    if (ret != 0) {
      SSL_DEBUG_RET(1, "mbedtls_ssl_fetch_input", ret);
      return ret;
    }
    ssl->in_left = 0;
  }
  ssl->handshake->update_checksum(ssl, ssl->in_msg, n);
  *msg_len = n;
  return 0;
}

int check_cookie(mbedtls_ssl_context *ssl, const unsigned char *cookie, size_t len) {
  const mbedtls_ssl_config *conf = ssl->conf;
  if (conf->f_cookie_check != nullptr) {
    if (conf->f_cookie_check(conf->p_cookie, cookie, len, ssl->cli_id, ssl->cli_id_len) != 0) {
      SSL_DEBUG_MSG(2, "cookie verification failed");
      ssl->handshake->cookie_failed = 1;
    } else {
      SSL_DEBUG_MSG(2, "cookie verification passed");
    }
    return 0;
  }
  if (len != 0) return bad_client_hello_no_alert(ssl);
  SSL_DEBUG_MSG(2, "cookie verification skipped");
  return 0;
}

int parse_client_hello(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> parse client hello");
  const mbedtls_ssl_config *conf = ssl->conf;
  mbedtls_ssl_handshake_params *hs = ssl->handshake;
  size_t rec_len = 0;
  int ret = read_client_hello_record(ssl, &rec_len);
  if (ret != 0) return ret;

  const unsigned char *msg = ssl->in_msg;
  size_t hs_hdr = ssl_hs_hdr_len(ssl);
  if (rec_len < hs_hdr || msg[0] != MBEDTLS_SSL_HS_CLIENT_HELLO || hs_hdr + ssl_get_u24(msg + 1) != rec_len)
    return bad_client_hello_no_alert(ssl);
  if (is_datagram(ssl)) {
    unsigned int seq = static_cast<unsigned int>(ssl_get_u16(msg + 4));
    hs->out_msg_seq = seq;
    hs->in_msg_seq = seq + 1;
    if (ssl_get_u24(msg + 6) != 0 || ssl_get_u24(msg + 9) != ssl_get_u24(msg + 1)) {
      SSL_DEBUG_MSG(1, "ClientHello fragmentation not supported");
      return MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
    }
  }
  const unsigned char *p = msg + hs_hdr;
  const unsigned char *end = msg + rec_len;
  if (end - p < 38) return bad_client_hello_no_alert(ssl);

  int cli_major, cli_minor;
  mbedtls_ssl_read_version(&cli_major, &cli_minor, conf->transport, p);
  hs->max_major_ver = cli_major;
  hs->max_minor_ver = cli_minor;
  ssl->major_ver = cli_major;
  ssl->minor_ver = cli_minor;
  if (cli_major < conf->min_major_ver || (cli_major == conf->min_major_ver && cli_minor < conf->min_minor_ver)) {
    SSL_DEBUG_MSG(1, "client only supports ssl smaller than minimum [%d:%d] < [%d:%d]", cli_major, cli_minor,
                  conf->min_major_ver, conf->min_minor_ver);
    ssl->major_ver = conf->min_major_ver;
    ssl->minor_ver = conf->min_minor_ver;
    ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_PROTOCOL_VERSION);
    return MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION;
  }
  if (ssl->major_ver > conf->max_major_ver) {
    ssl->major_ver = conf->max_major_ver;
    ssl->minor_ver = conf->max_minor_ver;
  } else if (ssl->minor_ver > conf->max_minor_ver) {
    ssl->minor_ver = conf->max_minor_ver;
  }
  p += 2;
  std::memcpy(hs->randbytes, p, 32);
  p += 32;

  size_t id_len = *p++;
  if (id_len > 32 || id_len > static_cast<size_t>(end - p)) return bad_client_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  ssl->session_negotiate->id_len = id_len;
  std::memset(ssl->session_negotiate->id, 0, sizeof(ssl->session_negotiate->id));
  std::memcpy(ssl->session_negotiate->id, p, id_len);
  p += id_len;

  if (is_datagram(ssl)) {
    if (end - p < 1 || *p + 1 > end - p) return bad_client_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
    size_t cookie_len = *p++;
    ret = check_cookie(ssl, p, cookie_len);
    if (ret != 0) return ret;
    p += cookie_len;
  }

  if (end - p < 2) return bad_client_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  size_t suites_len = ssl_get_u16(p);
  p += 2;
  if (suites_len < 2 || suites_len % 2 != 0 || suites_len > static_cast<size_t>(end - p))
    return bad_client_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  const unsigned char *suites = p;
  p += suites_len;
  if (end - p < 1) return bad_client_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  size_t comp_len = *p++;
  if (comp_len < 1 || comp_len > 16 || comp_len > static_cast<size_t>(end - p))
    return bad_client_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  p += comp_len;
  ssl->session_negotiate->compression = 0;

  bool sig_alg_seen = false;
  ret = parse_client_hello_extensions(ssl, p, end, &sig_alg_seen);
  if (ret != 0) return ret;

  if (client_offers(suites, suites_len, MBEDTLS_SSL_FALLBACK_SCSV_VALUE)) {
    SSL_DEBUG_MSG(2, "received FALLBACK_SCSV");
    if (ssl->minor_ver < conf->max_minor_ver)
      return ssl_fail_with_alert(ssl, "inapropriate fallback", MBEDTLS_SSL_ALERT_MSG_INAPROPRIATE_FALLBACK,
                             MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO);
  }
  if (!sig_alg_seen) {
    mbedtls_md_type_t md = mbedtls_ssl_check_sig_hash(ssl, MBEDTLS_MD_SHA1) == 0 ? MBEDTLS_MD_SHA1 : MBEDTLS_MD_NONE;
    hs->sig_hash_rsa = md;
    hs->sig_hash_ecdsa = md;
  }
  if (client_offers(suites, suites_len, MBEDTLS_SSL_EMPTY_RENEGOTIATION_INFO)) {
    SSL_DEBUG_MSG(3, "received TLS_EMPTY_RENEGOTIATION_INFO ");
    ssl->secure_renegotiation = 1;
  }
  if (!ssl->secure_renegotiation && conf->allow_legacy_renegotiation == MBEDTLS_SSL_LEGACY_BREAK_HANDSHAKE)
    return ssl_fail_with_alert(ssl, "legacy renegotiation, breaking off handshake",
                           MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE, MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO);

  ret = choose_suite(ssl, suites, suites_len);
  if (ret != 0) return ret;
  ssl->state++;
  if (is_datagram(ssl)) ssl_recv_flight_completed(ssl);
  SSL_DEBUG_MSG(2, "<= parse client hello");
  return 0;
}

// ---------------------------------------------------------------- state 2: ServerHello

int write_hello_verify_request(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> write hello verify request");
  const mbedtls_ssl_config *conf = ssl->conf;
  unsigned char *p = ssl->out_msg + 4;
  mbedtls_ssl_write_version(ssl->major_ver, ssl->minor_ver, conf->transport, p);
  p += 2;
  if (conf->f_cookie_write == nullptr) {
    SSL_DEBUG_MSG(1, "inconsistent cookie callbacks");
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  }
  unsigned char *cookie_len = p++;
  int ret = conf->f_cookie_write(conf->p_cookie, &p, ssl->out_buf + ssl->out_buf_len, ssl->cli_id, ssl->cli_id_len);
  if (ret != 0) {
    SSL_DEBUG_RET(1, "f_cookie_write", ret);
    return ret;
  }
  *cookie_len = static_cast<unsigned char>(p - (cookie_len + 1));
  SSL_DEBUG_BUF(3, "cookie sent", cookie_len + 1, *cookie_len);
  ssl->state = MBEDTLS_SSL_SERVER_HELLO_VERIFY_REQUEST_SENT;
  ret = ssl_write_handshake_message(ssl, MBEDTLS_SSL_HS_HELLO_VERIFY_REQUEST, static_cast<size_t>(p - ssl->out_msg));
  SSL_DEBUG_MSG(2, "<= write hello verify request");
  return ret;
}

// Looks the client's session id up in the cache; the extensions agreed in this
// ClientHello stay.
bool resume_from_cache(mbedtls_ssl_context *ssl) {
  mbedtls_ssl_session *session = ssl->session_negotiate;
  if (session->id_len == 0 || ssl->conf->f_get_cache == nullptr) return false;
  unsigned char mfl = session->mfl_code;
  int etm = session->encrypt_then_mac;
  if (ssl->conf->f_get_cache(ssl->conf->p_cache, session) != 0) return false;
  session->mfl_code = mfl;
  session->encrypt_then_mac = etm;
  SSL_DEBUG_MSG(3, "session successfully restored from cache");
  return true;
}

size_t append_fixed(unsigned char *p, const unsigned char *bytes, size_t len) {
  std::memcpy(p, bytes, len);
  return len;
}

// Extensions of ServerHello in their fixed order; returns their total length.
size_t write_server_hello_extensions(mbedtls_ssl_context *ssl, unsigned char *p, const unsigned char *end) {
  size_t len = 0;
  const mbedtls_ssl_session *session = ssl->session_negotiate;
  bool ssl3 = ssl->minor_ver == MBEDTLS_SSL_MINOR_VERSION_0;
  if (ssl->secure_renegotiation) {
    static const unsigned char kRenegotiationInfo[] = {0xFF, 0x01, 0x00, 0x01, 0x00};
    len += append_fixed(p + len, kRenegotiationInfo, sizeof(kRenegotiationInfo));
  }
  if (session->mfl_code != MBEDTLS_SSL_MAX_FRAG_LEN_NONE) {
    const unsigned char ext[] = {0x00, 0x01, 0x00, 0x01, session->mfl_code};
    len += append_fixed(p + len, ext, sizeof(ext));
  }
  const mbedtls_cipher_info_t *cipher = mbedtls_cipher_info_from_type(ssl_negotiated_suite(ssl)->cipher);
  if (session->encrypt_then_mac && !ssl3 && cipher != nullptr && cipher->mode == MBEDTLS_MODE_CBC) {
    static const unsigned char kEtm[] = {0x00, 0x16, 0x00, 0x00};
    len += append_fixed(p + len, kEtm, sizeof(kEtm));
  } else {
    ssl->session_negotiate->encrypt_then_mac = 0;
  }
  if (ssl->handshake->extended_ms && !ssl3) {
    static const unsigned char kEms[] = {0x00, 0x17, 0x00, 0x00};
    len += append_fixed(p + len, kEms, sizeof(kEms));
  }
  if (ssl->handshake->cli_exts & SSL_CLI_EXT_POINT_FORMATS) {
    static const unsigned char kPointFormats[] = {0x00, 0x0B, 0x00, 0x02, 0x01, 0x00};
    len += append_fixed(p + len, kPointFormats, sizeof(kPointFormats));
  }
  len += ssl_write_use_srtp_server(ssl, p + len, end);
  return len;
}

int write_server_hello(mbedtls_ssl_context *ssl) {
  if (is_datagram(ssl) && ssl->handshake->cookie_failed) {
    SSL_DEBUG_MSG(2, "client hello was not authenticated");
    return write_hello_verify_request(ssl);
  }
  SSL_DEBUG_MSG(2, "=> write server hello");
  const mbedtls_ssl_config *conf = ssl->conf;
  if (conf->f_rng == nullptr) {
    SSL_DEBUG_MSG(1, "no RNG provided");
    return MBEDTLS_ERR_SSL_NO_RNG;
  }
  mbedtls_ssl_handshake_params *hs = ssl->handshake;
  unsigned char *buf = ssl->out_msg;
  unsigned char *p = buf + 4;
  mbedtls_ssl_write_version(ssl->major_ver, ssl->minor_ver, conf->transport, p);
  SSL_DEBUG_MSG(3, "server hello, chosen version: [%d:%d]", ssl->major_ver, ssl->minor_ver);
  p += 2;
  int ret = conf->f_rng(conf->p_rng, p, 4);
  if (ret == 0) ret = conf->f_rng(conf->p_rng, p + 4, 28);
  if (ret != 0) return ret;
  std::memcpy(hs->randbytes + 32, p, 32);
  p += 32;

  mbedtls_ssl_session *session = ssl->session_negotiate;
  if (resume_from_cache(ssl)) {
    hs->resume = 1;
    ssl->state = MBEDTLS_SSL_SERVER_CHANGE_CIPHER_SPEC;
  } else {
    ssl->state++;
    session->id_len = 32;
    ret = conf->f_rng(conf->p_rng, session->id, 32);
    if (ret != 0) return ret;
  }
  SSL_DEBUG_MSG(3, "%s session has been resumed", hs->resume ? "a" : "no");
  *p++ = static_cast<unsigned char>(session->id_len);
  std::memcpy(p, session->id, session->id_len);
  p += session->id_len;
  ssl_put_u16(p, static_cast<size_t>(session->ciphersuite));
  p += 2;
  *p++ = 0;  // null compression

  const unsigned char *end = ssl->out_msg + ssl->out_content_len;
  size_t ext_len = write_server_hello_extensions(ssl, p + 2, end);
  if (ext_len > 0) {
    SSL_DEBUG_MSG(3, "server hello, total extension length: %d", int(ext_len));
    ssl_put_u16(p, ext_len);
    p += 2 + ext_len;
  }
  // A resumed session derives its keys at once (the randoms are complete now).
  if (hs->resume) {
    ret = mbedtls_ssl_derive_keys(ssl);
    if (ret != 0) {
      SSL_DEBUG_RET(1, "mbedtls_ssl_derive_keys", ret);
      return ret;
    }
  }
  ret = ssl_write_handshake_message(ssl, MBEDTLS_SSL_HS_SERVER_HELLO, static_cast<size_t>(p - buf));
  SSL_DEBUG_MSG(2, "<= write server hello");
  return ret;
}

// ---------------------------------------------------------------- state 4: ServerKeyExchange

int ecdh_params_from_own_key(mbedtls_ssl_context *ssl) {
  mbedtls_pk_context *key = ssl_own_key(ssl);
  if (key == nullptr || !mbedtls_pk_can_do(key, MBEDTLS_PK_ECKEY)) {
    SSL_DEBUG_MSG(1, "server key not ECDH capable");
    return MBEDTLS_ERR_SSL_PK_TYPE_MISMATCH;
  }
  int ret = mbedtls_ecdh_get_params(&ssl->handshake->ecdh_ctx, mbedtls_pk_ec(*key), MBEDTLS_ECDH_OURS);
  if (ret != 0) SSL_DEBUG_RET(1, "mbedtls_ecdh_get_params", ret);
  return ret;
}

const mbedtls_ecp_curve_info *ecdhe_curve(const mbedtls_ssl_context *ssl) {
  for (const mbedtls_ecp_group_id *gid = ssl->conf->curve_list; gid != nullptr && *gid != MBEDTLS_ECP_DP_NONE; ++gid)
    if (curve_listed(ssl, *gid)) return mbedtls_ecp_curve_info_from_grp_id(*gid);
  return nullptr;
}

// Signs client random || server random || params; writes the algorithm (TLS 1.2),
// length and signature at p and reports their length.
int sign_params(mbedtls_ssl_context *ssl, const unsigned char *params, size_t params_len, unsigned char *p,
                size_t *olen) {
  mbedtls_pk_type_t sig = mbedtls_ssl_get_ciphersuite_sig_pk_alg(ssl_negotiated_suite(ssl));
  mbedtls_md_type_t md_alg;
  if (ssl->minor_ver == MBEDTLS_SSL_MINOR_VERSION_3) {
    md_alg = sig_hash_for(ssl, sig);
    if (md_alg == MBEDTLS_MD_NONE) {
      SSL_DEBUG_MSG(1, "should never happen");
      return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    }
  } else {
    md_alg = sig == MBEDTLS_PK_ECDSA ? MBEDTLS_MD_SHA1 : MBEDTLS_MD_NONE;
  }
  SSL_DEBUG_MSG(3, "pick hash algorithm %d for signing", int(md_alg));
  unsigned char hash[MBEDTLS_MD_MAX_SIZE];
  size_t hashlen = 36;
  int ret = md_alg == MBEDTLS_MD_NONE ? mbedtls_ssl_get_key_exchange_md_tls1(ssl, hash, params, params_len)
                                      : mbedtls_ssl_get_key_exchange_md_tls1_2(ssl, hash, &hashlen, params,
                                                                               params_len, md_alg);
  if (ret != 0) return ret;
  SSL_DEBUG_BUF(3, "parameters hash", hash, hashlen);
  mbedtls_pk_context *key = ssl_own_key(ssl);
  if (key == nullptr) {
    SSL_DEBUG_MSG(1, "got no private key");
    return MBEDTLS_ERR_SSL_PRIVATE_KEY_REQUIRED;
  }
  size_t n = 0;
  if (ssl->minor_ver == MBEDTLS_SSL_MINOR_VERSION_3) {
    *p++ = mbedtls_ssl_hash_from_md_alg(md_alg);
    *p++ = mbedtls_ssl_sig_from_pk(key);
    n = 2;
  }
  size_t sig_len = 0;
  ret = mbedtls_pk_sign(key, md_alg, hash, hashlen, p + 2, &sig_len, ssl->conf->f_rng, ssl->conf->p_rng);
  if (ret != 0) {
    SSL_DEBUG_RET(1, "mbedtls_pk_sign", ret);
    return ret;
  }
  ssl_put_u16(p, sig_len);
  SSL_DEBUG_BUF(3, "my signature", p + 2, sig_len);
  *olen = n + 2 + sig_len;
  return 0;
}

int write_server_key_exchange(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> write server key exchange");
  const mbedtls_ssl_ciphersuite_t *suite = ssl_negotiated_suite(ssl);
  if (!ssl_ciphersuite_is_ecdhe(suite)) {
    if (ssl_ciphersuite_is_static_ecdh(suite)) ecdh_params_from_own_key(ssl);
    SSL_DEBUG_MSG(2, "<= skip write server key exchange");
    ssl->state++;
    return 0;
  }
  const mbedtls_ecp_curve_info *curve = ecdhe_curve(ssl);
  if (curve == nullptr) {
    SSL_DEBUG_MSG(1, "no matching curve for ECDHE");
    return MBEDTLS_ERR_SSL_NO_CIPHER_CHOSEN;
  }
  SSL_DEBUG_MSG(2, "ECDHE curve: %s", curve->name);
  mbedtls_ecdh_context *ecdh = &ssl->handshake->ecdh_ctx;
  int ret = mbedtls_ecp_group_load(&ecdh->grp, curve->grp_id);
  if (ret != 0) {
    SSL_DEBUG_RET(1, "mbedtls_ecp_group_load", ret);
    return ret;
  }
  unsigned char *params = ssl->out_msg + 4;
  size_t len = 0;
  ret = mbedtls_ecdh_make_params(ecdh, &len, params, MBEDTLS_SSL_MAX_CONTENT_LEN - 4, ssl->conf->f_rng,
                                 ssl->conf->p_rng);
  if (ret != 0) {
    SSL_DEBUG_RET(1, "mbedtls_ecdh_make_params", ret);
    return ret;
  }
  size_t sig_len = 0;
  ret = sign_params(ssl, params, len, params + len, &sig_len);
  if (ret != 0) return ret;
  ssl->state++;
  ret = ssl_write_handshake_message(ssl, MBEDTLS_SSL_HS_SERVER_KEY_EXCHANGE, 4 + len + sig_len);
  SSL_DEBUG_MSG(2, "<= write server key exchange");
  return ret;
}

// ---------------------------------------------------------------- states 5 and 6

int write_certificate_request(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> write certificate request");
  ssl->state++;
  mbedtls_ssl_handshake_params *hs = ssl->handshake;
  int authmode = hs->sni_authmode != MBEDTLS_SSL_VERIFY_UNSET ? hs->sni_authmode : ssl->conf->authmode;
  if (ssl->chosen_srtp_profile != 0) {
    if (hs->sni_authmode == MBEDTLS_SSL_VERIFY_NONE) {
      SSL_DEBUG_MSG(1, "should not happen");
      return MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE;
    }
  } else if (authmode == MBEDTLS_SSL_VERIFY_NONE) {
    SSL_DEBUG_MSG(2, "<= skip write certificate request");
    return 0;
  }
  unsigned char *buf = ssl->out_msg;
  unsigned char *p = buf + 4;
  *p++ = 2;
  *p++ = MBEDTLS_SSL_SIG_RSA;  // rsa_sign
  *p++ = 64;                   // ecdsa_sign
  if (ssl->minor_ver == MBEDTLS_SSL_MINOR_VERSION_3) {
    unsigned char *list_len = p;
    p += 2;
    size_t n = 0;
    for (const int *md = ssl->conf->sig_hashes; md != nullptr && *md != MBEDTLS_MD_NONE; ++md) {
      if (*md != MBEDTLS_MD_SHA256 && *md != MBEDTLS_MD_SHA1) continue;  // the verify hashes we can compute
      unsigned char hash = mbedtls_ssl_hash_from_md_alg(*md);
      p[n++] = hash;
      p[n++] = MBEDTLS_SSL_SIG_RSA;
      p[n++] = hash;
      p[n++] = MBEDTLS_SSL_SIG_ECDSA;
    }
    ssl_put_u16(list_len, n);
    p += n;
  }
  unsigned char *dn_len = p;
  p += 2;
  size_t total = 0;
  if (ssl->conf->cert_req_ca_list) {
    const mbedtls_x509_crt *crt = hs->sni_ca_chain != nullptr ? hs->sni_ca_chain : ssl->conf->ca_chain;
    const unsigned char *limit = buf + MBEDTLS_SSL_MAX_CONTENT_LEN;
    for (; crt != nullptr && crt->version != 0; crt = crt->next) {
      size_t len = crt->subject_raw.len;
      if (p + 2 + len > limit) {
        SSL_DEBUG_MSG(1, "skipping CAs: buffer too short");
        break;
      }
      ssl_put_u16(p, len);
      std::memcpy(p + 2, crt->subject_raw.p, len);
      SSL_DEBUG_BUF(3, "requested DN", p + 2, len);
      p += 2 + len;
      total += 2 + len;
    }
  }
  ssl_put_u16(dn_len, total);
  int ret = ssl_write_handshake_message(ssl, MBEDTLS_SSL_HS_CERTIFICATE_REQUEST, static_cast<size_t>(p - buf));
  SSL_DEBUG_MSG(2, "<= write certificate request");
  return ret;
}

int write_server_hello_done(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> write server hello done");
  ssl->state++;
  if (is_datagram(ssl)) ssl_send_flight_completed(ssl);
  int ret = ssl_write_handshake_message(ssl, MBEDTLS_SSL_HS_SERVER_HELLO_DONE, 4);
  SSL_DEBUG_MSG(2, "<= write server hello done");
  return ret;
}

// ---------------------------------------------------------------- states 8 and 9

int parse_client_key_exchange(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> parse client key exchange");
  int ret = ssl_read_message(ssl);
  if (ret != 0) return ret;
  if (ssl->in_msgtype != MBEDTLS_SSL_MSG_HANDSHAKE || ssl->in_msg[0] != MBEDTLS_SSL_HS_CLIENT_KEY_EXCHANGE) {
    SSL_DEBUG_MSG(1, "bad client key exchange message");
    return MBEDTLS_ERR_SSL_BAD_HS_CLIENT_KEY_EXCHANGE;
  }
  const mbedtls_ssl_ciphersuite_t *suite = ssl_negotiated_suite(ssl);
  if (!ssl_ciphersuite_is_ecdhe(suite) && !ssl_ciphersuite_is_static_ecdh(suite)) {
    SSL_DEBUG_MSG(1, "should never happen");
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  }
  mbedtls_ssl_handshake_params *hs = ssl->handshake;
  size_t hs_hdr = ssl_hs_hdr_len(ssl);
  if (mbedtls_ecdh_read_public(&hs->ecdh_ctx, ssl->in_msg + hs_hdr, ssl->in_hslen - hs_hdr) != 0) {
    SSL_DEBUG_MSG(1, "mbedtls_ecdh_read_public failed");
    return MBEDTLS_ERR_SSL_BAD_HS_CLIENT_KEY_EXCHANGE_RP;
  }
  if (mbedtls_ecdh_calc_secret(&hs->ecdh_ctx, &hs->pmslen, hs->premaster, MBEDTLS_SSL_PREMASTER_SIZE,
                               ssl->conf->f_rng, ssl->conf->p_rng) != 0) {
    SSL_DEBUG_MSG(1, "mbedtls_ecdh_calc_secret failed");
    return MBEDTLS_ERR_SSL_BAD_HS_CLIENT_KEY_EXCHANGE_CS;
  }
  ret = mbedtls_ssl_derive_keys(ssl);
  if (ret != 0) {
    SSL_DEBUG_RET(1, "mbedtls_ssl_derive_keys", ret);
    return ret;
  }
  ssl->state++;
  SSL_DEBUG_MSG(2, "<= parse client key exchange");
  return 0;
}

int bad_certificate_verify(mbedtls_ssl_context *ssl, const char *text) {
  SSL_DEBUG_MSG(1, "%s", text);
  return MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE_VERIFY;
}

int parse_certificate_verify(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> parse certificate verify");
  const mbedtls_x509_crt *peer = ssl->session_negotiate->peer_cert;
  if (peer == nullptr) {
    SSL_DEBUG_MSG(2, "<= skip parse certificate verify");
    ssl->state++;
    return 0;
  }
  int ret = ssl_read_record_unhashed(ssl);
  if (ret != 0) return ret;
  ssl->state++;
  if (ssl->in_msgtype != MBEDTLS_SSL_MSG_HANDSHAKE || ssl->in_msg[0] != MBEDTLS_SSL_HS_CERTIFICATE_VERIFY)
    return bad_certificate_verify(ssl, "bad certificate verify message");

  unsigned char hash[48];
  size_t hashlen = 0;
  const unsigned char *hash_start = hash;
  ssl->handshake->calc_verify(ssl, hash, &hashlen);
  size_t i = ssl_hs_hdr_len(ssl);
  const unsigned char *msg = ssl->in_msg;
  mbedtls_md_type_t md_alg;
  if (ssl->minor_ver == MBEDTLS_SSL_MINOR_VERSION_3) {
    if (i + 2 > ssl->in_hslen) return bad_certificate_verify(ssl, "bad certificate verify message");
    md_alg = mbedtls_ssl_md_alg_from_hash(msg[i]);
    mbedtls_pk_type_t pk_alg = mbedtls_ssl_pk_alg_from_sig(msg[i + 1]);
    if ((md_alg != MBEDTLS_MD_SHA256 && md_alg != MBEDTLS_MD_SHA1) || pk_alg == MBEDTLS_PK_NONE)
      return bad_certificate_verify(ssl, "peer not adhering to requested sig_alg for verify message");
    if (!mbedtls_pk_can_do(&peer->pk, pk_alg)) return bad_certificate_verify(ssl, "sig_alg doesn't match cert key");
    if (md_alg == MBEDTLS_MD_SHA1) {
      ssl_tls12_sha1_verify(ssl, hash);
      hashlen = 20;
    }
    i += 2;
  } else if (mbedtls_pk_can_do(&peer->pk, MBEDTLS_PK_ECDSA)) {
    md_alg = MBEDTLS_MD_SHA1;
    hash_start += 16;
    hashlen = 20;
  } else {
    md_alg = MBEDTLS_MD_NONE;
  }
  if (i + 2 > ssl->in_hslen || i + 2 + ssl_get_u16(msg + i) != ssl->in_hslen)
    return bad_certificate_verify(ssl, "bad certificate verify message");
  size_t sig_len = ssl_get_u16(msg + i);
  ret = mbedtls_pk_verify(&ssl->session_negotiate->peer_cert->pk, md_alg, hash_start, hashlen, msg + i + 2, sig_len);
  ssl_zeroize(hash, sizeof(hash));
  if (ret != 0) {
    SSL_DEBUG_RET(1, "mbedtls_pk_verify", ret);
    return ret;
  }
  mbedtls_ssl_update_handshake_status(ssl);
  SSL_DEBUG_MSG(2, "<= parse certificate verify");
  return 0;
}

// ---------------------------------------------------------------- state table

// Indexed by handshake state 0..15.
ssl_step_fn *const kServerSteps[] = {
    ssl_hello_request_step,                      // 0
    parse_client_hello,                      // 1
    write_server_hello,                      // 2
    mbedtls_ssl_write_certificate,           // 3
    write_server_key_exchange,               // 4
    write_certificate_request,               // 5
    write_server_hello_done,                 // 6
    mbedtls_ssl_parse_certificate,           // 7
    parse_client_key_exchange,               // 8
    parse_certificate_verify,                // 9
    mbedtls_ssl_parse_change_cipher_spec,    // 10
    mbedtls_ssl_parse_finished,              // 11
    mbedtls_ssl_write_change_cipher_spec,    // 12
    mbedtls_ssl_write_finished,              // 13
    ssl_flush_buffers_step,                  // 14
    ssl_wrapup_step,                         // 15
};

}  // namespace

int mbedtls_ssl_handshake_server_step(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "server state: %d", ssl->state);
  return ssl_run_handshake_step(ssl, kServerSteps, sizeof(kServerSteps) / sizeof(kServerSteps[0]));
}
