// DTLS-SRTP: protection profile configuration, the use_srtp extension of both
// endpoints and access to the exported keying material.
#include <cstring>

#include "zubo_middleware/tls/mbedtls/ssl_core.h"

static const char kSslDebugFile[] = "zubo_middleware/tls/mbedtls/ssl_srtp";

namespace {

// Layer profile value by wire value 1..6 (0: not a profile).
const int kProfileFromWire[] = {0, MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80, MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_32, 0, 0,
                                MBEDTLS_SRTP_NULL_HMAC_SHA1_80, MBEDTLS_SRTP_NULL_HMAC_SHA1_32};
// Wire value by layer profile value 1..4.
const uint16_t kWireFromProfile[] = {0, 0x0001, 0x0002, 0x0005, 0x0006};

const ssl_srtp_profile_info kProfileNames[] = {
    {MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80, "MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80"},
    {MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_32, "MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_32"},
    {MBEDTLS_SRTP_NULL_HMAC_SHA1_80, "MBEDTLS_SRTP_NULL_HMAC_SHA1_80"},
    {MBEDTLS_SRTP_NULL_HMAC_SHA1_32, "MBEDTLS_SRTP_NULL_HMAC_SHA1_32"},
    {0, ""},
};

bool valid_profile(int value) { return value >= 1 && value <= 4; }

bool srtp_configured(const mbedtls_ssl_context *ssl) {
  return ssl->conf->srtp_profiles != nullptr && ssl->conf->srtp_profiles_count != 0;
}

size_t own_mki_len(const mbedtls_ssl_context *ssl) { return ssl->conf->srtp_mki_supported ? ssl->srtp_mki_len : 0; }

// Logs a profile found on the wire and reports whether it is one we configured.
bool match_configured(mbedtls_ssl_context *ssl, int profile) {
  if (profile == 0) return false;
  SSL_DEBUG_MSG(3, "found srtp profile: %s", ssl_srtp_profile_info_from_id(profile)->name);
  for (size_t i = 0; i < ssl->conf->srtp_profiles_count; ++i) {
    if (ssl->conf->srtp_profiles[i] == profile) {
      ssl->chosen_srtp_profile = profile;
      SSL_DEBUG_MSG(3, "selected srtp profile: %s", ssl_srtp_profile_info_from_id(profile)->name);
      return true;
    }
  }
  return false;
}

// Writes the extension with the given profiles and our MKI; 0 when it does not fit.
size_t write_use_srtp(mbedtls_ssl_context *ssl, unsigned char *p, const unsigned char *end, const int *profiles,
                      size_t count) {
  size_t mki_len = own_mki_len(ssl);
  size_t total = 4 + 2 + 2 * count + 1 + mki_len;
  if (end < p || static_cast<size_t>(end - p) < total) {
    SSL_DEBUG_MSG(1, "buffer too small");
    return 0;
  }
  ssl_put_u16(p, MBEDTLS_SSL_EXT_USE_SRTP);
  ssl_put_u16(p + 2, total - 4);
  ssl_put_u16(p + 4, 2 * count);
  unsigned char *q = p + 6;
  for (size_t i = 0; i < count; ++i) {
    if (!valid_profile(profiles[i])) {
      SSL_DEBUG_MSG(3, "client hello, ignore illegal DTLS-SRTP protection profile %d", profiles[i]);
      continue;
    }
    SSL_DEBUG_MSG(3, "ssl_write_use_srtp_ext, add profile: %04x", unsigned(ssl_srtp_profile_to_wire(profiles[i])));
    ssl_put_u16(q, ssl_srtp_profile_to_wire(profiles[i]));
    q += 2;
  }
  *q++ = static_cast<unsigned char>(mki_len);
  if (mki_len > 0) {
    SSL_DEBUG_MSG(3, "sending mki");
    std::memcpy(q, ssl->srtp_mki, mki_len);
  }
  return total;
}

}  // namespace

int ssl_srtp_profile_from_wire(size_t wire) { return wire <= 6 ? kProfileFromWire[wire] : 0; }

uint16_t ssl_srtp_profile_to_wire(int profile) { return valid_profile(profile) ? kWireFromProfile[profile] : 0; }

const ssl_srtp_profile_info *ssl_srtp_profile_info_from_id(int profile) {
  for (const ssl_srtp_profile_info *info = kProfileNames; info->value != 0; ++info)
    if (info->value == profile) return info;
  return nullptr;
}

int mbedtls_ssl_conf_dtls_srtp_protection_profiles(mbedtls_ssl_config *conf, const int *profiles, size_t count) {
  if (count > 4) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  ssl_free(conf->srtp_profiles);
  conf->srtp_profiles = nullptr;
  conf->srtp_profiles_count = 0;
  if (count == 0) return 0;
  auto *list = static_cast<int *>(ssl_calloc(count, sizeof(int)));
  if (list == nullptr) return MBEDTLS_ERR_SSL_ALLOC_FAILED;
  for (size_t i = 0; i < count; ++i) {
    if (!valid_profile(profiles[i])) {
      ssl_free(list);
      return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    }
    list[i] = profiles[i];
  }
  conf->srtp_profiles = list;
  conf->srtp_profiles_count = count;
  return 0;
}

void mbedtls_ssl_conf_srtp_mki_support(mbedtls_ssl_config *conf, int support_mki) {
  conf->srtp_mki_supported = support_mki & 1;
}

int mbedtls_ssl_set_srtp_mki_value(mbedtls_ssl_context *ssl, const unsigned char *mki, size_t len) {
  if (len > MBEDTLS_SSL_SRTP_MAX_MKI_LEN) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  if (!ssl->conf->srtp_mki_supported) return MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
  std::memcpy(ssl->srtp_mki, mki, len);
  ssl->srtp_mki_len = len;
  return 0;
}

int mbedtls_ssl_get_dtls_srtp_profile(const mbedtls_ssl_context *ssl) { return ssl->chosen_srtp_profile; }

int mbedtls_ssl_get_dtls_srtp_key_material(const mbedtls_ssl_context *ssl, unsigned char *key, size_t *len) {
  if (*len < ssl->srtp_keys_len) return MBEDTLS_ERR_SSL_BUFFER_TOO_SMALL;
  std::memcpy(key, ssl->srtp_keys, ssl->srtp_keys_len);
  *len = ssl->srtp_keys_len;
  return 0;
}

void ssl_srtp_clear(mbedtls_ssl_context *ssl) {
  ssl_zeroize(ssl->srtp_keys, sizeof(ssl->srtp_keys));
  ssl->srtp_keys_len = 0;
  ssl->chosen_srtp_profile = 0;
}

size_t ssl_write_use_srtp_client(mbedtls_ssl_context *ssl, unsigned char *p, const unsigned char *end) {
  if (ssl->conf->transport != MBEDTLS_SSL_TRANSPORT_DATAGRAM || !srtp_configured(ssl)) return 0;
  SSL_DEBUG_MSG(3, "client hello, adding use_srtp extension");
  return write_use_srtp(ssl, p, end, ssl->conf->srtp_profiles, ssl->conf->srtp_profiles_count);
}

size_t ssl_write_use_srtp_server(mbedtls_ssl_context *ssl, unsigned char *p, const unsigned char *end) {
  if (ssl->chosen_srtp_profile == 0) return 0;
  SSL_DEBUG_MSG(3, "server hello, adding use_srtp extension");
  return write_use_srtp(ssl, p, end, &ssl->chosen_srtp_profile, 1);
}

// The profile list (even, at least one entry) and the MKI must lie inside the
// extension; the client's first profile that we configured wins.
int ssl_parse_use_srtp_client_hello(mbedtls_ssl_context *ssl, const unsigned char *data, size_t len) {
  if (!srtp_configured(ssl)) return 0;
  SSL_DEBUG_MSG(3, "found use_srtp extension");
  if (len < 5) return MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO;
  size_t list_len = ssl_get_u16(data);
  if (list_len < 2 || list_len % 2 != 0 || list_len + 3 > len || list_len + 3 + data[2 + list_len] != len) {
    SSL_DEBUG_MSG(1, "bad client hello message");
    ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
    return MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO;
  }
  ssl->chosen_srtp_profile = 0;
  for (size_t i = 0; i < list_len; i += 2)
    if (match_configured(ssl, ssl_srtp_profile_from_wire(ssl_get_u16(data + 2 + i)))) break;
  if (ssl->conf->srtp_mki_supported) {
    ssl->srtp_mki_len = data[2 + list_len];
    std::memcpy(ssl->srtp_mki, data + 3 + list_len, ssl->srtp_mki_len);
    SSL_DEBUG_BUF(3, "using mki", ssl->srtp_mki, ssl->srtp_mki_len);
  }
  return 0;
}

int ssl_parse_use_srtp_server_hello(mbedtls_ssl_context *ssl, const unsigned char *data, size_t len) {
  if (!srtp_configured(ssl)) return 0;
  size_t mki_len = own_mki_len(ssl);
  if ((len != 5 && len != 5 + mki_len) || ssl_get_u16(data) != 2) {
    SSL_DEBUG_MSG(1, "bad server hello message");
    return MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO;
  }
  if (!match_configured(ssl, ssl_srtp_profile_from_wire(ssl_get_u16(data + 2)))) {
    SSL_DEBUG_MSG(1, "bad server hello message");
    ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE);
    return MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO;
  }
  if (len > 5 && (data[4] != mki_len || std::memcmp(data + 5, ssl->srtp_mki, mki_len) != 0)) {
    SSL_DEBUG_MSG(1, "bad server hello message");
    ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_ILLEGAL_PARAMETER);
    return MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO;
  }
  SSL_DEBUG_BUF(3, "received mki", data + 5, len - 5);
  return 0;
}
