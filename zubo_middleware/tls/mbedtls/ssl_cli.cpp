// SSL client handshake: the client's state machine, its ClientHello and the
// checks on the server's messages (elliptic-curve key exchanges only).
#include <cstring>

#include "zubo_middleware/tls/mbedtls/ssl_core.h"

static const char kSslDebugFile[] = "zubo_middleware/tls/mbedtls/ssl_cli";

namespace {


// ---------------------------------------------------------------- ClientHello extensions

// Each writer puts one extension at p (at most end) and reports its length; an
// extension that does not fit is left out.
typedef void ExtWriter(mbedtls_ssl_context *ssl, unsigned char *p, const unsigned char *end, size_t *olen);

// Checking end < p first covers a cursor that is already past the buffer, where end - p would be
// negative. On failure the caller writes nothing and leaves *olen at its 0.
bool ext_fits(mbedtls_ssl_context *ssl, const unsigned char *p, const unsigned char *end, size_t need) {
  if (end < p || static_cast<size_t>(end - p) < need) {
    SSL_DEBUG_MSG(1, "buffer too small");
    return false;
  }
  return true;
}

// Layout: type (2), extension length len+5 (2), list length len+3 (2), name type (1), name length
// (2), then the name, so 9 bytes go before the name. For example, a 3-byte host gives lengths 8
// and 6 and *olen 12. With no hostname the extension is left out.
void write_hostname_ext(mbedtls_ssl_context *ssl, unsigned char *p, const unsigned char *end, size_t *olen) {
  if (ssl->hostname == nullptr) return;
  size_t len = std::strlen(ssl->hostname);
  SSL_DEBUG_MSG(3, "client hello, adding server name extension: %s", ssl->hostname);
  if (!ext_fits(ssl, p, end, len + 9)) return;
  ssl_put_u16(p, MBEDTLS_SSL_EXT_SERVERNAME);
  ssl_put_u16(p + 2, len + 5);
  ssl_put_u16(p + 4, len + 3);
  p[6] = 0;  // host_name
  ssl_put_u16(p + 7, len);
  std::memcpy(p + 9, ssl->hostname, len);
  *olen = len + 9;
}

// Sent only when the highest configured version is minor 3. Each hash the wire format knows adds
// the pairs (hash, ECDSA) and (hash, RSA), 4 bytes. For example, SHA256, SHA224 and SHA1 give 12
// bytes plus a 6-byte header, 18 in all. Both loops must skip the same hashes, because the first
// one sizes what the second one writes.
void write_signature_algorithms_ext(mbedtls_ssl_context *ssl, unsigned char *p, const unsigned char *end,
                                    size_t *olen) {
  if (ssl->conf->max_minor_ver != MBEDTLS_SSL_MINOR_VERSION_3 || ssl->conf->sig_hashes == nullptr) return;
  size_t sig_alg_len = 0;
  for (const int *md = ssl->conf->sig_hashes; *md != MBEDTLS_MD_NONE; ++md)
    if (mbedtls_ssl_hash_from_md_alg(*md) != MBEDTLS_SSL_HASH_NONE) sig_alg_len += 4;
  if (!ext_fits(ssl, p, end, sig_alg_len + 6)) return;
  unsigned char *q = p + 6;
  for (const int *md = ssl->conf->sig_hashes; *md != MBEDTLS_MD_NONE; ++md) {
    unsigned char hash = mbedtls_ssl_hash_from_md_alg(*md);
    if (hash == MBEDTLS_SSL_HASH_NONE) continue;
    *q++ = hash;
    *q++ = MBEDTLS_SSL_SIG_ECDSA;
    *q++ = hash;
    *q++ = MBEDTLS_SSL_SIG_RSA;
  }
  ssl_put_u16(p, MBEDTLS_SSL_EXT_SIG_ALG);
  ssl_put_u16(p + 2, sig_alg_len + 2);
  ssl_put_u16(p + 4, sig_alg_len);
  *olen = sig_alg_len + 6;
}

// A curve unknown to mbedtls_ecp_curve_info_from_grp_id anywhere in the list drops the whole
// extension. Each curve adds its 2-byte TLS id, so the 11 default curves give 22 bytes plus 6, 28
// in all.
void write_supported_curves_ext(mbedtls_ssl_context *ssl, unsigned char *p, const unsigned char *end, size_t *olen) {
  if (ssl->conf->curve_list == nullptr) return;
  size_t curves_len = 0;
  for (const mbedtls_ecp_group_id *gid = ssl->conf->curve_list; *gid != MBEDTLS_ECP_DP_NONE; ++gid) {
    if (mbedtls_ecp_curve_info_from_grp_id(*gid) == nullptr) {
      SSL_DEBUG_MSG(1, "invalid curve in ssl configuration");
      return;
    }
    curves_len += 2;
  }
  // An empty curve list also yields no extension.
  if (curves_len == 0 || !ext_fits(ssl, p, end, curves_len + 6)) return;
  unsigned char *q = p + 6;
  for (const mbedtls_ecp_group_id *gid = ssl->conf->curve_list; *gid != MBEDTLS_ECP_DP_NONE; ++gid) {
    ssl_put_u16(q, mbedtls_ecp_curve_info_from_grp_id(*gid)->tls_id);
    q += 2;
  }
  ssl_put_u16(p, MBEDTLS_SSL_EXT_SUPPORTED_ELLIPTIC_CURVES);
  ssl_put_u16(p + 2, curves_len + 2);
  ssl_put_u16(p + 4, curves_len);
  *olen = curves_len + 6;
}

// Copies the prepared bytes unchanged, or writes nothing if they do not fit.
void write_fixed_ext(mbedtls_ssl_context *ssl, unsigned char *p, const unsigned char *end, size_t *olen,
                     const unsigned char *bytes, size_t len) {
  if (!ext_fits(ssl, p, end, len)) return;
  std::memcpy(p, bytes, len);
  *olen = len;
}

void write_point_formats_ext(mbedtls_ssl_context *ssl, unsigned char *p, const unsigned char *end, size_t *olen) {
  static const unsigned char kUncompressedOnly[] = {0x00, 0x0B, 0x00, 0x02, 0x01, 0x00};
  write_fixed_ext(ssl, p, end, olen, kUncompressedOnly, sizeof(kUncompressedOnly));
}

void write_max_fragment_length_ext(mbedtls_ssl_context *ssl, unsigned char *p, const unsigned char *end,
                                   size_t *olen) {
  // Sent only when a fragment length is configured. The configured code goes into the last byte.
  if (ssl->conf->mfl_code == MBEDTLS_SSL_MAX_FRAG_LEN_NONE) return;
  const unsigned char ext[] = {0x00, 0x01, 0x00, 0x01, static_cast<unsigned char>(ssl->conf->mfl_code)};
  write_fixed_ext(ssl, p, end, olen, ext, sizeof(ext));
}

void write_encrypt_then_mac_ext(mbedtls_ssl_context *ssl, unsigned char *p, const unsigned char *end, size_t *olen) {
  // Neither encrypt-then-MAC nor extended master secret is offered when the highest allowed
  // version is minor 0. parse_server_hello_extension refuses the server's echo under the matching
  // test on the negotiated version.
  if (!ssl->conf->encrypt_then_mac || ssl->conf->max_minor_ver == MBEDTLS_SSL_MINOR_VERSION_0) return;
  static const unsigned char kExt[] = {0x00, 0x16, 0x00, 0x00};
  write_fixed_ext(ssl, p, end, olen, kExt, sizeof(kExt));
}

void write_extended_ms_ext(mbedtls_ssl_context *ssl, unsigned char *p, const unsigned char *end, size_t *olen) {
  if (!ssl->conf->extended_ms || ssl->conf->max_minor_ver == MBEDTLS_SSL_MINOR_VERSION_0) return;
  static const unsigned char kExt[] = {0x00, 0x17, 0x00, 0x00};
  write_fixed_ext(ssl, p, end, olen, kExt, sizeof(kExt));
}

// *olen takes the SRTP writer's return value as it is. Whatever that value is, it is added to
// ext_len, so the writer has to return 0 when it writes nothing.
void write_use_srtp_ext(mbedtls_ssl_context *ssl, unsigned char *p, const unsigned char *end, size_t *olen) {
  *olen = ssl_write_use_srtp_client(ssl, p, end);
}

// Extensions are emitted in this order, each one directly after the bytes of the one before. A
// writer that leaves itself out adds 0 bytes.
ExtWriter *const kClientHelloExtensions[] = {
    write_hostname_ext,         write_signature_algorithms_ext, write_supported_curves_ext,
    write_point_formats_ext,    write_max_fragment_length_ext,  write_encrypt_then_mac_ext,
    write_extended_ms_ext,      write_use_srtp_ext,
};

// ---------------------------------------------------------------- state 1: ClientHello

int write_client_hello(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> write client hello");
  const mbedtls_ssl_config *conf = ssl->conf;
  if (conf->f_rng == nullptr) {
    SSL_DEBUG_MSG(1, "no RNG provided");
    return MBEDTLS_ERR_SSL_NO_RNG;
  }
  // The version fields start at the configured minimum. The ClientHello body itself carries the
  // configured maximum, written below.
  ssl->major_ver = conf->min_major_ver;
  ssl->minor_ver = conf->min_minor_ver;
  // A zero maximum major version means the configuration was never filled in. The version fields
  // above are already set even on this error return.
  if (conf->max_major_ver == 0) {
    SSL_DEBUG_MSG(1, "configured max major version is invalid, consider using mbedtls_ssl_config_defaults()");
    return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  }
  // The body starts 4 bytes into out_msg. Those 4 bytes are counted in the length handed to
  // ssl_write_handshake_message. Every write is bounded by out_msg + out_content_len.
  unsigned char *buf = ssl->out_msg;
  const unsigned char *end = ssl->out_msg + ssl->out_content_len;
  unsigned char *p = buf + 4;
  mbedtls_ssl_write_version(conf->max_major_ver, conf->max_minor_ver, conf->transport, p);
  p += 2;

  mbedtls_ssl_handshake_params *hs = ssl->handshake;
  unsigned char *random = hs->randbytes;
  int ret = 0;
  // The ClientHello answering a HelloVerifyRequest keeps the first random.
  if (hs->verify_cookie == nullptr) {
    // The 32-byte random is drawn in two calls of 4 and 28 bytes. When a cookie is present, ret
    // stays 0 and the random from the first ClientHello is copied again.
    ret = conf->f_rng(conf->p_rng, random, 4);
    if (ret == 0) ret = conf->f_rng(conf->p_rng, random + 4, 28);
  }
  if (ret != 0) {
    SSL_DEBUG_RET(1, "ssl_generate_random", ret);
    return ret;
  }
  std::memcpy(p, random, 32);
  p += 32;

  // A session id is offered only when resuming, and only if its stored length is between 16 and
  // 32. Otherwise the id length byte is 0 and nothing is copied.
  size_t id_len = ssl->session_negotiate->id_len;
  if (id_len < 16 || id_len > 32 || ssl->handshake->resume == 0) id_len = 0;
  *p++ = static_cast<unsigned char>(id_len);
  std::memcpy(p, ssl->session_negotiate->id, id_len);
  p += id_len;

  // Datagram transport always carries the cookie field. Before any HelloVerifyRequest this field
  // is a single zero length byte.
  if (conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) {
    if (hs->verify_cookie == nullptr) SSL_DEBUG_MSG(3, "no verify cookie to send");
    *p++ = hs->verify_cookie_len;
    if (hs->verify_cookie_len > 0) std::memcpy(p, hs->verify_cookie, hs->verify_cookie_len);
    p += hs->verify_cookie_len;
  }

  // suites_len remembers where the 2-byte list length goes. It is filled in once count is final.
  unsigned char *suites_len = p;
  p += 2;
  size_t count = 0;
  // The list is chosen by ssl->minor_ver, which a few lines up was set to the configured minimum
  // minor version.
  const int *list = conf->ciphersuite_list[ssl->minor_ver];
  // Room kept for the two signalling values and the compression methods.
  for (const int *id = list; id != nullptr && *id != 0 && end - p > 8; ++id) {
    const mbedtls_ssl_ciphersuite_t *suite = mbedtls_ssl_ciphersuite_from_id(*id);
    // Ids with no table row, suites outside the configured version range or unusable on this
    // transport, and RC4 when disabled are all skipped without a message.
    if (!ssl_ciphersuite_usable(suite, conf->min_minor_ver, conf->max_minor_ver, conf->transport,
                                conf->arc4_disabled))
      continue;
    SSL_DEBUG_MSG(3, "client hello, add ciphersuite: %04x", unsigned(*id));
    ssl_put_u16(p, static_cast<size_t>(*id));
    p += 2;
    ++count;
  }
  SSL_DEBUG_MSG(3, "client hello, got %d ciphersuites (excluding SCSVs)", int(count));
  SSL_DEBUG_MSG(3, "adding EMPTY_RENEGOTIATION_INFO_SCSV");
  // The renegotiation SCSV is always sent and counted, so count * 2 is the full list length. For
  // example, 12 suites plus this SCSV give a length field of 26.
  ssl_put_u16(p, MBEDTLS_SSL_EMPTY_RENEGOTIATION_INFO);
  p += 2;
  ++count;
  if (conf->fallback) {
    SSL_DEBUG_MSG(3, "adding FALLBACK_SCSV");
    ssl_put_u16(p, MBEDTLS_SSL_FALLBACK_SCSV_VALUE);
    p += 2;
    ++count;
  }
  ssl_put_u16(suites_len, count * 2);

  *p++ = 1;  // one compression method: null
  *p++ = 0;

  size_t ext_len = 0;
  // Each writer gets the position just after the 2-byte total length and all earlier extensions.
  // Writers that add nothing leave olen at 0.
  for (ExtWriter *writer : kClientHelloExtensions) {
    size_t olen = 0;
    writer(ssl, p + 2 + ext_len, end, &olen);
    ext_len += olen;
  }
  // When no extension was produced, the total-length field is not written and p is not advanced,
  // so the 2 reserved bytes fall outside the message.
  if (ext_len > 0) {
    SSL_DEBUG_MSG(3, "client hello, total extension length: %d", int(ext_len));
    ssl_put_u16(p, ext_len);
    p += 2 + ext_len;
  }

  // The state moves to 2 before the send, so a failed ssl_write_handshake_message still returns
  // with the state advanced.
  ssl->state++;
  if (conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) ssl_send_flight_completed(ssl);
  ret = ssl_write_handshake_message(ssl, MBEDTLS_SSL_HS_CLIENT_HELLO, static_cast<size_t>(p - buf));
  SSL_DEBUG_MSG(2, "<= write client hello");
  return ret;
}

// ---------------------------------------------------------------- state 2: ServerHello

int bad_server_hello(mbedtls_ssl_context *ssl, unsigned char alert) {
  // Sends the given alert and returns the ServerHello parse error.
  return ssl_fail_with_alert(ssl, "bad server hello message", alert, MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO);
}

// renegotiation_info_seen is set as soon as the extension appears, even if its content is then
// refused.
int parse_server_hello_extension(mbedtls_ssl_context *ssl, size_t id, const unsigned char *data, size_t len,
                                 bool *renegotiation_info_seen) {
  const mbedtls_ssl_config *conf = ssl->conf;
  switch (id) {
    case MBEDTLS_SSL_EXT_RENEGOTIATION_INFO:
      *renegotiation_info_seen = true;
      // Only a body of one zero byte (an empty renegotiated_connection) is accepted. It marks the
      // connection as using secure renegotiation.
      if (len != 1 || data[0] != 0)
        return ssl_fail_with_alert(ssl, "non-zero length renegotiation info", MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE,
                               MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO);
      ssl->secure_renegotiation = 1;
      return 0;
    case MBEDTLS_SSL_EXT_MAX_FRAGMENT_LENGTH:
      // The server may echo a maximum fragment length only if the client sent one, and only with
      // the same code. That code is then stored in the session being negotiated.
      if (conf->mfl_code == MBEDTLS_SSL_MAX_FRAG_LEN_NONE || len != 1 || data[0] != conf->mfl_code)
        return ssl_fail_with_alert(ssl, "non-matching max fragment length extension",
                               MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE, MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO);
      ssl->session_negotiate->mfl_code = data[0];
      return 0;
    case MBEDTLS_SSL_EXT_ENCRYPT_THEN_MAC:
      // The server's echo must be empty and must follow a client offer, at a negotiated version
      // above minor 0. Once accepted, encrypt-then-MAC is recorded in the session.
      if (!conf->encrypt_then_mac || ssl->minor_ver == MBEDTLS_SSL_MINOR_VERSION_0 || len != 0)
        return ssl_fail_with_alert(ssl, "non-matching encrypt-then-MAC extension",
                               MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE, MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO);
      ssl->session_negotiate->encrypt_then_mac = 1;
      return 0;
    case MBEDTLS_SSL_EXT_EXTENDED_MASTER_SECRET:
      if (!conf->extended_ms || ssl->minor_ver == MBEDTLS_SSL_MINOR_VERSION_0 || len != 0)
        return ssl_fail_with_alert(ssl, "non-matching extended master secret extension",
                               MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE, MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO);
      ssl->handshake->extended_ms = 1;
      return 0;
    case MBEDTLS_SSL_EXT_SUPPORTED_POINT_FORMATS:
      // data[0] is the list length and must equal len - 1. The first format in the server's list
      // that the client supports is taken. For example, a list of [unknown, uncompressed] selects
      // the second entry.
      if (len == 0 || size_t(data[0]) + 1 != len) return bad_server_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
      for (size_t i = 1; i < len; ++i) {
        if (data[i] == MBEDTLS_ECP_PF_UNCOMPRESSED || data[i] == MBEDTLS_ECP_PF_COMPRESSED) {
          ssl->handshake->ecdh_ctx.point_format = data[i];
          SSL_DEBUG_MSG(4, "point format selected: %d", data[i]);
          return 0;
        }
      }
      return ssl_fail_with_alert(ssl, "no point format in common", MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE,
                             MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO);
    case MBEDTLS_SSL_EXT_USE_SRTP:
      return ssl_parse_use_srtp_server_hello(ssl, data, len);
    // Unknown extensions are accepted and skipped.
    default:
      SSL_DEBUG_MSG(3, "unknown extension found: %d (ignoring)", int(id));
      return 0;
  }
}

// DTLS: the server asks to repeat the ClientHello with its cookie.
int parse_hello_verify_request(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> parse hello verify request");
  const mbedtls_ssl_config *conf = ssl->conf;
  const unsigned char *p = ssl->in_msg + ssl_hs_hdr_len(ssl);
  const unsigned char *end = ssl->in_msg + ssl->in_hslen;
  // At least the 2 version bytes and the cookie length byte must be present.
  if (end - p < 3)
    return ssl_fail_with_alert(ssl, "cookie length does not match incoming message size",
                           MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR, MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO);
  int major, minor;
  mbedtls_ssl_read_version(&major, &minor, conf->transport, p);
  p += 2;
  // The version must be at least 3.2 and no higher than the configured maximum. The configured
  // minimum is not consulted here.
  if (major < MBEDTLS_SSL_MAJOR_VERSION_3 || minor < MBEDTLS_SSL_MINOR_VERSION_2 || major > conf->max_major_ver ||
      minor > conf->max_minor_ver)
    return ssl_fail_with_alert(ssl, "bad server version", MBEDTLS_SSL_ALERT_MSG_PROTOCOL_VERSION,
                           MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION);
  size_t cookie_len = *p++;
  if (static_cast<size_t>(end - p) < cookie_len)
    return ssl_fail_with_alert(ssl, "cookie length does not match incoming message size",
                           MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR, MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO);
  mbedtls_ssl_handshake_params *hs = ssl->handshake;
  // The old cookie is freed and its length zeroed before allocating, so a failed allocation leaves
  // no stale length. The extra byte gives even an empty cookie its own block, and
  // write_client_hello takes a non-null verify_cookie as the sign to reuse its random.
  ssl_free(hs->verify_cookie);
  hs->verify_cookie_len = 0;
  hs->verify_cookie = static_cast<unsigned char *>(ssl_calloc(1, cookie_len + 1));
  if (hs->verify_cookie == nullptr) {
    SSL_DEBUG_MSG(1, "alloc failed (%d bytes)", int(cookie_len));
    return MBEDTLS_ERR_SSL_ALLOC_FAILED;
  }
  std::memcpy(hs->verify_cookie, p, cookie_len);
  // cookie_len came from a single byte, so it fits in unsigned char.
  hs->verify_cookie_len = static_cast<unsigned char>(cookie_len);
  // The state goes back to ClientHello and the transcript checksum is reset, so the hashes cover
  // only the exchange that follows the cookie.
  ssl->state = MBEDTLS_SSL_CLIENT_HELLO;
  mbedtls_ssl_reset_checksum(ssl);
  ssl_recv_flight_completed(ssl);
  SSL_DEBUG_MSG(2, "<= parse hello verify request");
  return 0;
}

int parse_server_hello(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> parse server hello");
  const mbedtls_ssl_config *conf = ssl->conf;
  int ret = ssl_read_message(ssl);
  if (ret != 0) return ret;
  if (ssl->in_msgtype != MBEDTLS_SSL_MSG_HANDSHAKE)
    return ssl_fail_with_alert(ssl, "bad server hello message", MBEDTLS_SSL_ALERT_MSG_UNEXPECTED_MESSAGE,
                           MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE);
  if (conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) {
    // On datagram transport any message other than a HelloVerifyRequest discards the stored
    // cookie. A later ClientHello then draws a fresh random.
    if (ssl->in_msg[0] == MBEDTLS_SSL_HS_HELLO_VERIFY_REQUEST) return parse_hello_verify_request(ssl);
    ssl_free(ssl->handshake->verify_cookie);
    ssl->handshake->verify_cookie = nullptr;
    ssl->handshake->verify_cookie_len = 0;
  }
  size_t hs_hdr = ssl_hs_hdr_len(ssl);
  // 38 is the smallest body: version 2, random 32, session id length 1, suite 2 and compression 1,
  // with an empty id.
  if (ssl->in_hslen < 38 + hs_hdr || ssl->in_msg[0] != MBEDTLS_SSL_HS_SERVER_HELLO)
    return bad_server_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  const unsigned char *buf = ssl->in_msg + hs_hdr;

  mbedtls_ssl_read_version(&ssl->major_ver, &ssl->minor_ver, conf->transport, buf);
  if (ssl->major_ver < conf->min_major_ver || ssl->minor_ver < conf->min_minor_ver ||
      ssl->major_ver > conf->max_major_ver || ssl->minor_ver > conf->max_minor_ver) {
    SSL_DEBUG_MSG(1, "server version out of bounds -  min: [%d:%d], server: [%d:%d], max: [%d:%d]",
                  conf->min_major_ver, conf->min_minor_ver, ssl->major_ver, ssl->minor_ver, conf->max_major_ver,
                  conf->max_minor_ver);
    ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_PROTOCOL_VERSION);
    return MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION;
  }
  SSL_DEBUG_MSG(3, "server hello, current time: %lu",
                static_cast<unsigned long>((uint32_t(buf[2]) << 24) | (uint32_t(buf[3]) << 16) |
                                           (uint32_t(buf[4]) << 8) | buf[5]));
  // The server random fills the second half of randbytes, after the client's 32 bytes.
  std::memcpy(ssl->handshake->randbytes + 32, buf + 2, 32);

  size_t id_len = buf[34];
  if (id_len > 32) return bad_server_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  size_t ext_len = 0;
  // The length decides whether extensions follow. A body longer than 39 + id_len bytes must carry
  // a 2-byte extension length at offset 38 + id_len and end exactly after the extensions; for
  // example, id_len 32 and ext_len 10 require in_hslen = hs_hdr + 82. Otherwise the body must be
  // exactly 38 + id_len bytes. Extension lengths of 1 to 3 are refused.
  if (ssl->in_hslen > hs_hdr + 39 + id_len) {
    ext_len = ssl_get_u16(buf + 38 + id_len);
    if ((ext_len > 0 && ext_len < 4) || ssl->in_hslen != hs_hdr + 40 + id_len + ext_len)
      return bad_server_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  } else if (ssl->in_hslen != hs_hdr + 38 + id_len) {
    return bad_server_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  }

  // The suite sits at offset 35 + id_len and the compression byte at 37 + id_len.
  int suite_id = static_cast<int>(ssl_get_u16(buf + 35 + id_len));
  unsigned char comp = buf[37 + id_len];
  // Only the null compression method is accepted.
  if (comp != 0) {
    SSL_DEBUG_MSG(1, "server hello, bad compression: %d", comp);
    ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_ILLEGAL_PARAMETER);
    return MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
  }
  const mbedtls_ssl_ciphersuite_t *suite = mbedtls_ssl_ciphersuite_from_id(suite_id);
  if (suite == nullptr) {
    SSL_DEBUG_MSG(1, "ciphersuite info for %04x not found", unsigned(suite_id));
    ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_INTERNAL_ERROR);
    return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  }
  // The suite is recorded and the checksum is narrowed to it before the check below that the suite
  // was offered.
  ssl->transform_negotiate->ciphersuite_info = suite;
  mbedtls_ssl_optimize_checksum(ssl, suite);
  SSL_DEBUG_MSG(3, "server hello, session id len.: %d", int(id_len));

  mbedtls_ssl_session *session = ssl->session_negotiate;
  // Resumption holds only if the client asked for it, the server returned a non-empty id, and the
  // suite, compression and id all match the cached session; the state then jumps to the server's
  // ChangeCipherSpec. Otherwise this is a full handshake: the state moves to the certificate step
  // and the session fields are overwritten.
  if (ssl->handshake->resume == 0 || id_len == 0 || session->ciphersuite != suite_id || session->compression != comp ||
      session->id_len != id_len || std::memcmp(session->id, buf + 35, id_len) != 0) {
    ssl->state++;
    ssl->handshake->resume = 0;
    session->ciphersuite = suite_id;
    session->compression = comp;
    session->id_len = id_len;
    std::memcpy(session->id, buf + 35, id_len);
  } else {
    ssl->state = MBEDTLS_SSL_SERVER_CHANGE_CIPHER_SPEC;
  }
  // Encrypt-then-MAC is agreed anew in every ServerHello, resumed or not.
  session->encrypt_then_mac = 0;
  SSL_DEBUG_MSG(3, "%s session has been resumed", ssl->handshake->resume ? "a" : "no");
  SSL_DEBUG_MSG(3, "server hello, chosen ciphersuite: %04x", unsigned(suite_id));

  bool offered = false;
  // The chosen suite must appear in the configured list for the negotiated minor version and be
  // usable at exactly that version.
  for (const int *id = conf->ciphersuite_list[ssl->minor_ver]; id != nullptr && *id != 0; ++id)
    offered = offered || *id == suite_id;
  if (!offered ||
      !ssl_ciphersuite_usable(suite, ssl->minor_ver, ssl->minor_ver, conf->transport, conf->arc4_disabled))
    return bad_server_hello(ssl, MBEDTLS_SSL_ALERT_MSG_ILLEGAL_PARAMETER);

  bool renegotiation_info_seen = false;
  const unsigned char *ext = buf + 40 + id_len;
  // Every extension has a 4-byte header and a body no longer than what remains. The total length
  // was matched earlier, so the walk ends at exactly 0.
  while (ext_len > 0) {
    if (ext_len < 4) return bad_server_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
    size_t ext_id = ssl_get_u16(ext);
    size_t ext_size = ssl_get_u16(ext + 2);
    if (ext_size + 4 > ext_len) return bad_server_hello(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
    ret = parse_server_hello_extension(ssl, ext_id, ext + 4, ext_size, &renegotiation_info_seen);
    if (ret != 0) return ret;
    ext_len -= 4 + ext_size;
    ext += 4 + ext_size;
  }
  // A missing renegotiation info extension stops the handshake only under the BREAK_HANDSHAKE
  // policy.
  if (!renegotiation_info_seen && conf->allow_legacy_renegotiation == MBEDTLS_SSL_LEGACY_BREAK_HANDSHAKE)
    return ssl_fail_with_alert(ssl, "legacy renegotiation, breaking off handshake",
                           MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE, MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO);
  // A resumed session derives its keys at once, after the extensions fixed the record protection.
  if (ssl->handshake->resume != 0) {
    // For a full handshake, the keys are derived later, in write_certificate_verify.
    ret = mbedtls_ssl_derive_keys(ssl);
    if (ret != 0) {
      SSL_DEBUG_RET(1, "mbedtls_ssl_derive_keys", ret);
      ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_INTERNAL_ERROR);
      return ret;
    }
  }
  SSL_DEBUG_MSG(2, "<= parse server hello");
  return 0;
}

// ---------------------------------------------------------------- state 4: ServerKeyExchange

int ecdh_params_from_cert(mbedtls_ssl_context *ssl) {
  // For static ECDH, the server's certificate key becomes the peer's ECDH share, and its curve
  // must then pass mbedtls_ssl_check_curve.
  const mbedtls_x509_crt *peer = ssl->session_negotiate->peer_cert;
  if (peer == nullptr) {
    SSL_DEBUG_MSG(1, "certificate required");
    return MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE;
  }
  if (!mbedtls_pk_can_do(&peer->pk, MBEDTLS_PK_ECKEY)) {
    SSL_DEBUG_MSG(1, "server key not ECDH capable");
    return MBEDTLS_ERR_SSL_PK_TYPE_MISMATCH;
  }
  const mbedtls_ecp_keypair *peer_key = mbedtls_pk_ec(peer->pk);
  int ret = mbedtls_ecdh_get_params(&ssl->handshake->ecdh_ctx, peer_key, MBEDTLS_ECDH_THEIRS);
  if (ret != 0) {
    SSL_DEBUG_RET(1, "mbedtls_ecdh_get_params", ret);
    return ret;
  }
  if (mbedtls_ssl_check_curve(ssl, peer_key->grp.id) != 0) {
    SSL_DEBUG_MSG(1, "bad server certificate (ECDH curve)");
    return MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE;
  }
  return 0;
}

int bad_server_key_exchange(mbedtls_ssl_context *ssl, unsigned char alert) {
  return ssl_fail_with_alert(ssl, "bad server key exchange message", alert, MBEDTLS_ERR_SSL_BAD_HS_SERVER_KEY_EXCHANGE);
}

// Reads the TLS 1.2 SignatureAndHashAlgorithm and checks it against the offer and the suite.
int read_signature_algorithm(mbedtls_ssl_context *ssl, const unsigned char **p, const unsigned char *end,
                             mbedtls_md_type_t *md_alg, mbedtls_pk_type_t *pk_alg) {
  // Reads the hash byte and the signature byte. The cursor advances by 2 only after every check
  // passes.
  if (end - *p < 2) return bad_server_key_exchange(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  unsigned char hash = (*p)[0];
  unsigned char sig = (*p)[1];
  *md_alg = mbedtls_ssl_md_alg_from_hash(hash);
  *pk_alg = mbedtls_ssl_pk_alg_from_sig(sig);
  if (*md_alg == MBEDTLS_MD_NONE) {
    SSL_DEBUG_MSG(1, "Server used unsupported HashAlgorithm %d", hash);
    return bad_server_key_exchange(ssl, MBEDTLS_SSL_ALERT_MSG_ILLEGAL_PARAMETER);
  }
  if (*pk_alg == MBEDTLS_PK_NONE) {
    SSL_DEBUG_MSG(1, "server used unsupported SignatureAlgorithm %d", sig);
    return bad_server_key_exchange(ssl, MBEDTLS_SSL_ALERT_MSG_ILLEGAL_PARAMETER);
  }
  if (mbedtls_ssl_check_sig_hash(ssl, *md_alg) != 0) {
    SSL_DEBUG_MSG(1, "server used HashAlgorithm %d that was not offered", hash);
    return bad_server_key_exchange(ssl, MBEDTLS_SSL_ALERT_MSG_ILLEGAL_PARAMETER);
  }
  // The signature type must match the suite. For example, an ECDSA signature under an ECDHE-RSA
  // suite is refused with illegal_parameter.
  if (*pk_alg != mbedtls_ssl_get_ciphersuite_sig_pk_alg(ssl_negotiated_suite(ssl)))
    return bad_server_key_exchange(ssl, MBEDTLS_SSL_ALERT_MSG_ILLEGAL_PARAMETER);
  *p += 2;
  return 0;
}

int parse_server_key_exchange(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> parse server key exchange");
  const mbedtls_ssl_ciphersuite_t *suite = ssl_negotiated_suite(ssl);
  int ret;
  // Static ECDH expects no ServerKeyExchange. The state advances without reading a message.
  if (ssl_ciphersuite_is_static_ecdh(suite)) {
    ret = ecdh_params_from_cert(ssl);
    if (ret != 0) {
      SSL_DEBUG_RET(1, "ssl_get_ecdh_params_from_cert", ret);
      ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE);
      return ret;
    }
    SSL_DEBUG_MSG(2, "<= skip parse server key exchange");
    ssl->state++;
    return 0;
  }

  ret = ssl_read_message(ssl);
  if (ret != 0) return ret;
  if (ssl->in_msgtype != MBEDTLS_SSL_MSG_HANDSHAKE)
    return ssl_fail_with_alert(ssl, "bad server key exchange message", MBEDTLS_SSL_ALERT_MSG_UNEXPECTED_MESSAGE,
                           MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE);
  // ECDHE suites require this message, so any other handshake message here is an error.
  if (ssl->in_msg[0] != MBEDTLS_SSL_HS_SERVER_KEY_EXCHANGE)
    return ssl_fail_with_alert(ssl, "server key exchange message must not be skipped",
                           MBEDTLS_SSL_ALERT_MSG_UNEXPECTED_MESSAGE, MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE);

  const unsigned char *p = ssl->in_msg + ssl_hs_hdr_len(ssl);
  const unsigned char *end = ssl->in_msg + ssl->in_hslen;
  // params marks where the ECDH parameters start. The signed hash covers exactly the params_len
  // bytes that mbedtls_ecdh_read_params consumed.
  const unsigned char *params = p;
  mbedtls_ecdh_context *ecdh = &ssl->handshake->ecdh_ctx;
  if (mbedtls_ecdh_read_params(ecdh, &p, end) != 0)
    return bad_server_key_exchange(ssl, MBEDTLS_SSL_ALERT_MSG_ILLEGAL_PARAMETER);
  const mbedtls_ecp_curve_info *curve = mbedtls_ecp_curve_info_from_grp_id(ecdh->grp.id);
  if (curve == nullptr) {
    SSL_DEBUG_MSG(1, "should never happen");
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  }
  SSL_DEBUG_MSG(2, "ECDH curve: %s", curve->name);
  if (mbedtls_ssl_check_curve(ssl, ecdh->grp.id) != 0)
    return ssl_fail_with_alert(ssl, "bad server key exchange message (ECDHE curve)",
                           MBEDTLS_SSL_ALERT_MSG_ILLEGAL_PARAMETER, MBEDTLS_ERR_SSL_BAD_HS_SERVER_KEY_EXCHANGE);
  size_t params_len = static_cast<size_t>(p - params);

  mbedtls_md_type_t md_alg = MBEDTLS_MD_NONE;
  mbedtls_pk_type_t pk_alg = mbedtls_ssl_get_ciphersuite_sig_pk_alg(suite);
  // TLS 1.2 reads the algorithm from the message. Earlier versions use SHA-1 for ECDSA and leave
  // md_alg at NONE for RSA, which selects the tls1 digest.
  if (ssl->minor_ver == MBEDTLS_SSL_MINOR_VERSION_3) {
    ret = read_signature_algorithm(ssl, &p, end, &md_alg, &pk_alg);
    if (ret != 0) return ret;
  } else if (pk_alg == MBEDTLS_PK_ECDSA) {
    md_alg = MBEDTLS_MD_SHA1;
  }

  // A 2-byte signature length must follow, and the signature must run exactly to the end of the
  // message.
  if (end - p < 2) return bad_server_key_exchange(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  size_t sig_len = ssl_get_u16(p);
  p += 2;
  if (static_cast<size_t>(end - p) != sig_len) return bad_server_key_exchange(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);

  unsigned char hash[MBEDTLS_MD_MAX_SIZE];
  // 36 is the digest length for the tls1 path. The tls1_2 path overwrites hashlen through its
  // pointer.
  size_t hashlen = 36;
  if (md_alg == MBEDTLS_MD_NONE)
    ret = mbedtls_ssl_get_key_exchange_md_tls1(ssl, hash, params, params_len);
  else
    ret = mbedtls_ssl_get_key_exchange_md_tls1_2(ssl, hash, &hashlen, params, params_len, md_alg);
  if (ret != 0) return ret;

  mbedtls_x509_crt *peer = ssl->session_negotiate->peer_cert;
  if (peer == nullptr)
    return ssl_fail_with_alert(ssl, "certificate required", MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE,
                           MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE);
  // The certificate key must support the signature type, which comes from the suite or from the
  // TLS 1.2 field.
  if (!mbedtls_pk_can_do(&peer->pk, pk_alg))
    return ssl_fail_with_alert(ssl, "bad server key exchange message", MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE,
                           MBEDTLS_ERR_SSL_PK_TYPE_MISMATCH);
  // A failed verification sends decrypt_error and leaves the state unchanged.
  ret = mbedtls_pk_verify(&peer->pk, md_alg, hash, hashlen, p, sig_len);
  if (ret != 0) {
    ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_DECRYPT_ERROR);
    SSL_DEBUG_RET(1, "mbedtls_pk_verify", ret);
    return ret;
  }
  ssl->state++;
  SSL_DEBUG_MSG(2, "<= parse server key exchange");
  return 0;
}

// ---------------------------------------------------------------- states 5 and 6

int bad_certificate_request(mbedtls_ssl_context *ssl) {
  // Sends decode_error and returns the CertificateRequest parse error.
  return ssl_fail_with_alert(ssl, "bad certificate request message", MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR,
                         MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE_REQUEST);
}

// Only the structure of a CertificateRequest is checked; its contents are not used.
int check_certificate_request(mbedtls_ssl_context *ssl) {
  const unsigned char *buf = ssl->in_msg;
  size_t hs_hdr = ssl_hs_hdr_len(ssl);
  size_t len = ssl->in_hslen;
  if (len <= hs_hdr) return bad_certificate_request(ssl);
  // buf[hs_hdr] counts the certificate types, and pos skips that byte and the types.
  size_t pos = hs_hdr + 1 + buf[hs_hdr];  // behind the certificate types
  if (ssl->minor_ver == MBEDTLS_SSL_MINOR_VERSION_3) {
    if (pos + 2 > len) return bad_certificate_request(ssl);
    size_t sig_alg_len = ssl_get_u16(buf + pos);
    pos += 2;
    // The signature algorithm list must fit in the message and hold whole 2-byte pairs.
    if (pos + sig_alg_len > len || sig_alg_len % 2 != 0) return bad_certificate_request(ssl);
    for (size_t i = 0; i < sig_alg_len; i += 2)
      SSL_DEBUG_MSG(3, "Supported Signature Algorithm found: %d,%d", buf[pos + i], buf[pos + i + 1]);
    pos += sig_alg_len;
  }
  if (pos + 2 > len) return bad_certificate_request(ssl);
  size_t dn_len = ssl_get_u16(buf + pos);
  // The distinguished-names list must end exactly at the end of the message.
  if (pos + 2 + dn_len != len) return bad_certificate_request(ssl);
  return 0;
}

int parse_certificate_request(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> parse certificate request");
  int ret = ssl_read_message(ssl);
  if (ret != 0) return ret;
  if (ssl->in_msgtype != MBEDTLS_SSL_MSG_HANDSHAKE)
    return ssl_fail_with_alert(ssl, "bad certificate request message", MBEDTLS_SSL_ALERT_MSG_UNEXPECTED_MESSAGE,
                           MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE);
  ssl->state++;
  // The state advances whichever handshake message arrived. Only a CertificateRequest sets
  // client_auth.
  ssl->client_auth = ssl->in_msg[0] == MBEDTLS_SSL_HS_CERTIFICATE_REQUEST;
  SSL_DEBUG_MSG(3, "got %s certificate request", ssl->client_auth ? "a" : "no");
  if (!ssl->client_auth && ssl->chosen_srtp_profile != 0)
    return ssl_fail_with_alert(ssl, "DTLS-SRTP needs client authentication, none requested",
                           MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE, MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE);
  // Any other message is kept, so parse_server_hello_done reads the same buffer instead of a new
  // record.
  if (!ssl->client_auth) {
    ssl->keep_current_message = 1;  // normally ServerHelloDone, read by the next state
    return 0;
  }
  ret = check_certificate_request(ssl);
  SSL_DEBUG_MSG(2, "<= parse certificate request");
  return ret;
}

int parse_server_hello_done(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> parse server hello done");
  int ret = ssl_read_message(ssl);
  if (ret != 0) return ret;
  if (ssl->in_msgtype != MBEDTLS_SSL_MSG_HANDSHAKE) {
    SSL_DEBUG_MSG(1, "bad server hello done message");
    return MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE;
  }
  // ServerHelloDone must have an empty body, only the handshake header.
  if (ssl->in_hslen != ssl_hs_hdr_len(ssl) || ssl->in_msg[0] != MBEDTLS_SSL_HS_SERVER_HELLO_DONE)
    return ssl_fail_with_alert(ssl, "bad server hello done message", MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR,
                           MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO_DONE);
  ssl->state++;
  if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) ssl_recv_flight_completed(ssl);
  SSL_DEBUG_MSG(2, "<= parse server hello done");
  return 0;
}

// ---------------------------------------------------------------- states 8 and 9

// Once the server is authenticated the trust anchors and the peer chain have served.
// The CA chain belongs to the caller: it is detached, never freed here.
void release_verification_material(mbedtls_ssl_context *ssl) {
  ssl->conf->ca_chain = nullptr;
  mbedtls_ssl_session *session = ssl->session_negotiate;
  // After this call session_negotiate->peer_cert is released. Every check that needs the server
  // certificate must therefore run before state 8.
  ssl_release_crt(&session->peer_cert);
}

int write_client_key_exchange(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> write client key exchange");
  // Releasing first means no later state can consult the CA chain or the peer certificate.
  release_verification_material(ssl);
  const mbedtls_ssl_ciphersuite_t *suite = ssl_negotiated_suite(ssl);
  if (!ssl_ciphersuite_is_ecdhe(suite) && !ssl_ciphersuite_is_static_ecdh(suite)) {
    SSL_DEBUG_MSG(1, "should never happen");
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  }
  mbedtls_ssl_handshake_params *hs = ssl->handshake;
  size_t n = 0;
  // The client's public point is written after the 4-byte header, with 1000 bytes given as its
  // room. n is its length, and the message length is 4 + n.
  int ret = mbedtls_ecdh_make_public(&hs->ecdh_ctx, &n, ssl->out_msg + 4, 1000, ssl->conf->f_rng, ssl->conf->p_rng);
  if (ret != 0) {
    SSL_DEBUG_RET(1, "mbedtls_ecdh_make_public", ret);
    return ret;
  }
  // The shared secret becomes the premaster, with its length stored in pmslen.
  ret = mbedtls_ecdh_calc_secret(&hs->ecdh_ctx, &hs->pmslen, hs->premaster, MBEDTLS_SSL_PREMASTER_SIZE,
                                 ssl->conf->f_rng, ssl->conf->p_rng);
  if (ret != 0) {
    SSL_DEBUG_RET(1, "mbedtls_ecdh_calc_secret", ret);
    return ret;
  }
  ssl->state++;
  ret = ssl_write_handshake_message(ssl, MBEDTLS_SSL_HS_CLIENT_KEY_EXCHANGE, 4 + n);
  SSL_DEBUG_MSG(2, "<= write client key exchange");
  return ret;
}

int write_certificate_verify(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> write certificate verify");
  // Keys for a full handshake are derived here, before any signing. A resumed session derived them
  // in parse_server_hello.
  int ret = mbedtls_ssl_derive_keys(ssl);
  if (ret != 0) {
    SSL_DEBUG_RET(1, "mbedtls_ssl_derive_keys", ret);
    return ret;
  }
  // Skipped when no certificate was requested or none is configured. With an SRTP profile chosen,
  // it returns an error and does not advance.
  if (ssl->client_auth == 0 || ssl_own_cert(ssl) == nullptr) {
    if (ssl->chosen_srtp_profile != 0) return MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE;
    SSL_DEBUG_MSG(2, "<= skip write certificate verify");
    ssl->state++;
    return 0;
  }
  mbedtls_pk_context *key = ssl_own_key(ssl);
  if (key == nullptr) {
    SSL_DEBUG_MSG(1, "got no private key for certificate");
    return MBEDTLS_ERR_SSL_PRIVATE_KEY_REQUIRED;
  }
  unsigned char hash[48];
  size_t hashlen = 0;
  // The transcript digest is written into a 48-byte buffer, and hashlen receives its length.
  ssl->handshake->calc_verify(ssl, hash, &hashlen);
  const unsigned char *hash_start = hash;
  mbedtls_md_type_t md_alg;
  size_t offset = 0;
  // TLS 1.2 fixes SHA-256 and writes the 2 algorithm bytes at offsets 4 and 5. This shifts the
  // signature length and the signature by 2. For example, a 71-byte signature gives 6 + 71 + 2 =
  // 79 bytes.
  if (ssl->minor_ver == MBEDTLS_SSL_MINOR_VERSION_3) {
    md_alg = MBEDTLS_MD_SHA256;
    ssl->out_msg[4] = MBEDTLS_SSL_HASH_SHA256;
    ssl->out_msg[5] = mbedtls_ssl_sig_from_pk(key);
    offset = 2;
  } else if (mbedtls_pk_can_do(key, MBEDTLS_PK_ECDSA)) {
    md_alg = MBEDTLS_MD_SHA1;  // ECDSA signs the SHA-1 part
    hash_start += 16;
    hashlen = 20;
  } else {
    md_alg = MBEDTLS_MD_NONE;  // RSA signs all 36 bytes without digest identifier
  }
  size_t n = 0;
  ret = mbedtls_pk_sign(key, md_alg, hash_start, hashlen, ssl->out_msg + 6 + offset, &n, ssl->conf->f_rng,
                        ssl->conf->p_rng);
  // The digest is wiped whether or not signing succeeded.
  ssl_zeroize(hash, sizeof(hash));
  if (ret != 0) {
    SSL_DEBUG_RET(1, "mbedtls_pk_sign", ret);
    return ret;
  }
  ssl_put_u16(ssl->out_msg + 4 + offset, n);
  ssl->state++;
  ret = ssl_write_handshake_message(ssl, MBEDTLS_SSL_HS_CERTIFICATE_VERIFY, 6 + n + offset);
  SSL_DEBUG_MSG(2, "<= write certificate verify");
  return ret;
}

// ---------------------------------------------------------------- state table

// Indexed by handshake state 0..15.
ssl_step_fn *const kClientSteps[] = {
    ssl_hello_request_step,                      // 0
    write_client_hello,                      // 1
    parse_server_hello,                      // 2
    mbedtls_ssl_parse_certificate,           // 3
    parse_server_key_exchange,               // 4
    parse_certificate_request,               // 5
    parse_server_hello_done,                 // 6
    mbedtls_ssl_write_certificate,           // 7
    write_client_key_exchange,               // 8
    write_certificate_verify,                // 9
    mbedtls_ssl_write_change_cipher_spec,    // 10
    mbedtls_ssl_write_finished,              // 11
    mbedtls_ssl_parse_change_cipher_spec,    // 12
    mbedtls_ssl_parse_finished,              // 13
    ssl_flush_buffers_step,                  // 14
    ssl_wrapup_step,                         // 15
};

}  // namespace

// Each call runs the single step selected by ssl->state from kClientSteps. The table's entry count
// is passed along with it.
int mbedtls_ssl_handshake_client_step(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "client state: %d", ssl->state);
  return ssl_run_handshake_step(ssl, kClientSteps, sizeof(kClientSteps) / sizeof(kClientSteps[0]));
}
