/*
 * Wraps the runtime's CRC-32, MD5 and SHA-1 in chunked streaming calls, builds HMAC-SHA1 on top of
 * SHA-1, maps library error codes to text, and checks STUN message integrity. For authentication,
 * find_integrity sums the padded wire size of the attributes ahead of MESSAGE-INTEGRITY.
 * check_digest then recomputes the HMAC over the header, with its length field patched, plus those
 * attributes, and compares the result with the received value. Every final call wipes its context,
 * so a context must be initialised again before reuse. Results are 0 on success, STUN status codes
 * 400 or 401, or library error codes.
 */
#include "p2p/src/stun/zubo_stun_auth.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "p2p/src/zubo_log.h"
#include "zubo_base/crc32.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_stun_auth"

// ---- Digests: the runtime's CRC-32, MD5 and SHA-1, with a streaming HMAC-SHA1 ----

void zubo_p2p_crc32_init(uint32_t* crc) { *crc = crc32_init(); }

// The runtime update is fed at most 0xFFFF bytes at a time because the count is narrowed to 16
// bits; for example, 70000 bytes go in as 65535 and then 4465.
void zubo_p2p_crc32_update(uint32_t* crc, const uint8_t* data, size_t len) {
  while (len > 0) {
    const uint16_t chunk = static_cast<uint16_t>(std::min<size_t>(len, 0xFFFF));
    *crc = crc32_update(*crc, data, chunk);
    data += chunk;
    len -= chunk;
  }
}

uint32_t zubo_p2p_crc32_final(const uint32_t* crc) { return crc32_final(*crc); }

uint32_t zubo_p2p_crc32_calc(const uint8_t* data, size_t len) {
  uint32_t crc;
  zubo_p2p_crc32_init(&crc);
  zubo_p2p_crc32_update(&crc, data, len);
  return zubo_p2p_crc32_final(&crc);
}

void zubo_p2p_md5_init(zubo_p2p_md5_ctx_t* ctx) { uni_md5_init(ctx); }

void zubo_p2p_md5_update(zubo_p2p_md5_ctx_t* ctx, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    // Chunks of up to 2^30 bytes keep each count within the 32-bit length passed to the runtime
    // MD5.
    const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(len, 0x40000000));
    uni_md5_update(ctx, p, chunk);
    p += chunk;
    len -= chunk;
  }
}

// The context is zeroed after the digest is written, so the caller must call init again before
// reusing it.
void zubo_p2p_md5_final(zubo_p2p_md5_ctx_t* ctx, uint8_t digest[16]) {
  uni_md5_final(ctx, digest);
  std::memset(ctx, 0, sizeof *ctx);
}

void zubo_p2p_sha1_init(zubo_p2p_sha1_ctx_t* ctx) { sha1_init(ctx); }

void zubo_p2p_sha1_update(zubo_p2p_sha1_ctx_t* ctx, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    // Same chunking as MD5, with a 2^28-byte cap per call into the runtime SHA-1.
    const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(len, 0x10000000));
    sha1_update(ctx, p, chunk);
    p += chunk;
    len -= chunk;
  }
}

void zubo_p2p_sha1_final(zubo_p2p_sha1_ctx_t* ctx, uint8_t digest[20]) {
  sha1_final(digest, ctx);
  std::memset(ctx, 0, sizeof *ctx);
}

// Standard HMAC construction over SHA-1's 64-byte block: a key longer than 64 bytes is replaced by
// its 20-byte SHA-1 digest, and a shorter key is zero-padded to 64 bytes.
void zubo_p2p_hmac_sha1_init(zubo_p2p_hmac_sha1_ctx_t* ctx, const uint8_t* key, size_t key_len) {
  uint8_t hashed[20];
  if (key_len > 64) {
    zubo_p2p_sha1_ctx_t kc;
    zubo_p2p_sha1_init(&kc);
    zubo_p2p_sha1_update(&kc, key, key_len);
    zubo_p2p_sha1_final(&kc, hashed);
    key = hashed;
    key_len = sizeof hashed;
  }
  uint8_t k_ipad[64] = {};
  std::memset(ctx->k_opad, 0, sizeof ctx->k_opad);
  // With a zero-length key, nothing is copied, so a null key pointer is never read and both pads
  // stay all zero before the XOR.
  if (key_len > 0) {
    std::memcpy(k_ipad, key, key_len);
    std::memcpy(ctx->k_opad, key, key_len);
  }
  for (int i = 0; i < 64; ++i) {
    k_ipad[i] ^= 0x36;
    ctx->k_opad[i] ^= 0x5c;
  }
  // The inner hash starts with k_ipad. Only k_opad is kept in the context, because it is needed
  // again in final.
  zubo_p2p_sha1_init(&ctx->context);
  zubo_p2p_sha1_update(&ctx->context, k_ipad, sizeof k_ipad);
}

void zubo_p2p_hmac_sha1_update(zubo_p2p_hmac_sha1_ctx_t* ctx, const uint8_t* data, size_t len) {
  zubo_p2p_sha1_update(&ctx->context, data, len);
}

// The result is SHA1(k_opad || SHA1(k_ipad || data)). The SHA-1 context is reused for the outer
// pass, and the whole HMAC context, pad included, is wiped at the end.
void zubo_p2p_hmac_sha1_final(zubo_p2p_hmac_sha1_ctx_t* ctx, uint8_t digest[20]) {
  uint8_t inner[20];
  zubo_p2p_sha1_final(&ctx->context, inner);
  zubo_p2p_sha1_init(&ctx->context);
  zubo_p2p_sha1_update(&ctx->context, ctx->k_opad, sizeof ctx->k_opad);
  zubo_p2p_sha1_update(&ctx->context, inner, sizeof inner);
  zubo_p2p_sha1_final(&ctx->context, digest);
  std::memset(ctx, 0, sizeof *ctx);
}

void zubo_p2p_hmac_sha1(const uint8_t* data, size_t len, const uint8_t* key, size_t key_len,
                        uint8_t digest[20]) {
  zubo_p2p_hmac_sha1_ctx_t ctx;
  zubo_p2p_hmac_sha1_init(&ctx, key, key_len);
  zubo_p2p_hmac_sha1_update(&ctx, data, len);
  zubo_p2p_hmac_sha1_final(&ctx, digest);
}

// ---- Error texts ----

namespace {

struct ErrText {
  int code;
  const char* text;
};

constexpr ErrText kErrTexts[] = {
    {10001, "Invalid STUN message (ZUBO_P2P_EINSTUNMSG)"},
    {10002, "Invalid STUN message length (ZUBO_P2P_EINSTUNMSGLEN)"},
    {10003, "Invalid or unexpected STUN message type (ZUBO_P2P_EINSTUNMSGTYPE)"},
    {10004, "STUN transaction has timed out (ZUBO_P2P_ESTUNTIMEDOUT)"},
    {10021, "Too many STUN attributes (ZUBO_P2P_ESTUNTOOMANYATTR)"},
    {10022, "Invalid STUN attribute length (ZUBO_P2P_ESTUNINATTRLEN)"},
    {10023, "Found duplicate STUN attribute (ZUBO_P2P_ESTUNDUPATTR)"},
    {10030, "STUN FINGERPRINT verification failed (ZUBO_P2P_ESTUNFINGERPRINT)"},
    {10031, "Invalid STUN attribute after MESSAGE-INTEGRITY (ZUBO_P2P_ESTUNMSGINTPOS)"},
    {10033, "Invalid STUN attribute after FINGERPRINT (ZUBO_P2P_ESTUNFINGERPOS)"},
    {10040, "STUN (XOR-)MAPPED-ADDRESS attribute not found (ZUBO_P2P_ESTUNNOMAPPEDADDR)"},
    {10041, "STUN IPv6 attribute not supported (ZUBO_P2P_ESTUNIPV6NOTSUPP)"},
    {10042, "Invalid address family value in STUN message (ZUBO_P2P_EINVAF)"},
    {10050, "Invalid STUN server or server not configured (ZUBO_P2P_ESTUNINSERVER)"},
    {10060, "STUN object has been destoyed (ZUBO_P2P_ESTUNDESTROYED)"},
    {10080, "ICE session not available (ZUBO_P2P_ENOICE)"},
    {10081, "ICE check is in progress (ZUBO_P2P_EICEINPROGRESS)"},
    {10082, "ICE connectivity check has failed (ZUBO_P2P_EICEFAILED)"},
    {10083, "Default destination does not match any ICE candidates (ZUBO_P2P_EICEMISMATCH)"},
    {10086, "Invalid ICE component ID (ZUBO_P2P_EICEINCOMPID)"},
    {10087, "Invalid ICE candidate ID (ZUBO_P2P_EICEINCANDID)"},
    {10088, "Source address mismatch (ZUBO_P2P_EICEINSRCADDR)"},
    {10090, "Missing ICE SDP attribute (ZUBO_P2P_EICEMISSINGSDP)"},
    {10091, "Invalid SDP candidate attribute (ZUBO_P2P_EICEINCANDSDP)"},
    {10092, "No host candidate associated with srflx (ZUBO_P2P_EICENOHOSTCAND)"},
    {10093,
     "Controlled timed-out waiting for  Controlling  to send nominated check "
     "(ZUBO_P2P_EICENOMTIMEOUT)"},
    {10120, "Invalid or unsupported TURN transport (ZUBO_P2P_ETURNINTP)"},
};

}  // namespace

// A null buffer or zero size returns the code unchanged. Otherwise, unknown codes get a generic
// text that includes the number.
int zubo_p2p_strerror(int code, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return code;
  int n;
  if (code == 0) {
    n = std::snprintf(buf, size, "Success");
  } else {
    const auto* it = std::find_if(std::begin(kErrTexts), std::end(kErrTexts),
                                  [code](const ErrText& e) { return e.code == code; });
    n = it != std::end(kErrTexts) ? std::snprintf(buf, size, "%s", it->text)
                                  : std::snprintf(buf, size, "Unknown zubo p2p error %d", code);
  }
  // snprintf reports the untruncated length, so the result is capped at the bytes actually stored;
  // for example, an 80-character text into a 16-byte buffer returns 15.
  return std::min<int>(n, static_cast<int>(size - 1));
}

// ---- Credentials and checks ----

void zubo_p2p_stun_short_term_cred(const char (&username)[64], const char (&password)[64], stun_auth_cred_t* out) {
  out->type = ZUBO_P2P_STUN_AUTH_SHORT_TERM;
  std::memcpy(out->username, username, sizeof out->username);
  // The username is copied as the full 64-byte array. The password key takes at most 63 bytes,
  // stops at the first NUL, and is stored without a terminator, with key_len giving its size.
  const size_t n = strnlen(password, sizeof password - 1);
  std::memcpy(out->key, password, n);
  out->key_len = static_cast<uint32_t>(n);
}

// The long-term key is MD5 of "username:realm:password", joined with single colons and no
// terminators.
void zubo_p2p_stun_create_long_term_key(uint8_t key[16], const char* username, const char* realm,
                                        const char* password) {
  zubo_p2p_md5_ctx_t ctx;
  zubo_p2p_md5_init(&ctx);
  zubo_p2p_md5_update(&ctx, username, std::strlen(username));
  zubo_p2p_md5_update(&ctx, ":", 1);
  zubo_p2p_md5_update(&ctx, realm, std::strlen(realm));
  zubo_p2p_md5_update(&ctx, ":", 1);
  zubo_p2p_md5_update(&ctx, password, std::strlen(password));
  zubo_p2p_md5_final(&ctx, key);
}

// Returns 1 when the message should be checked for integrity. Requests and success responses
// always are, and indications never are. Error responses are exempt for codes 400, 401, 420 and
// 438, and they are checked when the code is any other value or when the error attribute is
// absent.
int zubo_p2p_stun_auth_valid_for_msg(const stun_msg_t* msg) {
  if (zubo_p2p_stun_is_request(msg->type) || zubo_p2p_stun_is_success_response(msg->type)) return 1;
  if (zubo_p2p_stun_is_indication(msg->type)) return 0;
  const auto* err = reinterpret_cast<const stun_errcode_attr_t*>(
      zubo_p2p_stun_msg_find_attr(msg, ZUBO_P2P_STUN_ATTR_ERROR_CODE, 0));
  if (err == nullptr) {
    P2P_LOG_DEBUG("STUN error code attribute not present in error response\n");
    return 1;
  }
  switch (err->err_code) {
    case 400:
    case 401:
    case 420:
    case 438:
      return 0;
    default:
      return 1;
  }
}

namespace {

// Wire bytes of the attributes before MESSAGE-INTEGRITY; the integrity record or none.
const stun_msgint_attr_t* find_integrity(const stun_msg_t* msg, size_t* before) {
  *before = 0;
  // Each attribute adds its 4-byte header plus its value rounded up to 4 bytes; a USERNAME of
  // length 9 adds 4 + 12 = 16.
  for (unsigned i = 0; i < msg->attr_count; ++i) {
    const stun_attr_hdr_t* a = msg->attr[i];
    if (a->type == ZUBO_P2P_STUN_ATTR_MESSAGE_INTEGRITY) {
      return reinterpret_cast<const stun_msgint_attr_t*>(a);
    }
    *before += 4 + ((a->length + 3u) & ~3u);
  }
  return nullptr;
}

// HMAC-SHA1 over the received header, its length field counting the attributes up
// to and including MESSAGE-INTEGRITY, and those attributes; constant-time compare.
int check_digest(const uint8_t* pkt, size_t len, size_t before, const stun_msgint_attr_t* mi,
                 const uint8_t* key, size_t key_len) {
  // The packet must hold the header, the preceding attributes and the 24-byte MESSAGE-INTEGRITY
  // attribute (4-byte header plus 20-byte HMAC); a shorter packet fails as 401.
  if (ZUBO_P2P_STUN_HEADER_LEN + before + 24 > len) return 401;
  uint8_t hdr[ZUBO_P2P_STUN_HEADER_LEN];
  std::memcpy(hdr, pkt, sizeof hdr);
  const size_t counted = before + 24;
  // The length field is rewritten to end at MESSAGE-INTEGRITY, so any attribute after it, such as
  // FINGERPRINT, does not change the digest; with before = 16, counted = 40, giving bytes 0x00 and
  // 0x28.
  hdr[2] = static_cast<uint8_t>(counted >> 8);
  hdr[3] = static_cast<uint8_t>(counted);
  zubo_p2p_hmac_sha1_ctx_t ctx;
  zubo_p2p_hmac_sha1_init(&ctx, key, key_len);
  zubo_p2p_hmac_sha1_update(&ctx, hdr, sizeof hdr);
  zubo_p2p_hmac_sha1_update(&ctx, pkt + ZUBO_P2P_STUN_HEADER_LEN, before);
  uint8_t digest[20];
  zubo_p2p_hmac_sha1_final(&ctx, digest);
  uint8_t diff = 0;
  for (size_t i = 0; i < sizeof digest; ++i) diff |= static_cast<uint8_t>(digest[i] ^ mi->hmac[i]);
  return diff == 0 ? 0 : 401;
}

}  // namespace

int zubo_p2p_stun_authenticate_request(const uint8_t* pkt, size_t len, const stun_msg_t* msg,
                                       const zubo_p2p_str_t* username, const uint8_t* key,
                                       size_t key_len) {
  // A null key is accepted only together with key_len 0, which gives an HMAC with an all-pad key.
  if (pkt == nullptr || msg == nullptr || username == nullptr || (key == nullptr && key_len > 0)) {
    return ZUBO_P2P_EINVAL;
  }
  size_t before = 0;
  const stun_msgint_attr_t* mi = find_integrity(msg, &before);
  if (mi == nullptr) {
    P2P_LOG_ERROR("no msg integrity\n");
    return 400;
  }
  const auto* user = reinterpret_cast<const stun_string_attr_t*>(
      zubo_p2p_stun_msg_find_attr(msg, ZUBO_P2P_STUN_ATTR_USERNAME, 0));
  if (user == nullptr) {
    P2P_LOG_ERROR("no username\n");
    return 400;
  }
  // The received USERNAME must match in both length and bytes; a mismatch is reported as 401
  // before any HMAC is computed.
  if (user->value.len != username->len ||
      (username->len > 0 && std::memcmp(user->value.str, username->str, username->len) != 0)) {
    return 401;
  }
  return check_digest(pkt, len, before, mi, key, key_len);
}

int zubo_p2p_stun_authenticate_response(const uint8_t* pkt, size_t len, const stun_msg_t* msg,
                                        const uint8_t* key, size_t key_len) {
  if (pkt == nullptr || msg == nullptr || (key == nullptr && key_len > 0)) return ZUBO_P2P_EINVAL;
  size_t before = 0;
  const stun_msgint_attr_t* mi = find_integrity(msg, &before);
  // Unlike requests, a response missing MESSAGE-INTEGRITY is reported as 401 rather than 400.
  if (mi == nullptr) return 401;
  // A body shorter than 24 bytes cannot hold the integrity attribute, so it is rejected as a
  // length error.
  if (msg->length < 24) return ZUBO_P2P_EINSTUNMSGLEN;
  return check_digest(pkt, len, before, mi, key, key_len);
}
