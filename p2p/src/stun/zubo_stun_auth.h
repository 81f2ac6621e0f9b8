#pragma once
// STUN integrity and credentials: CRC-32, MD5, SHA-1 and HMAC-SHA1 routines, the
// library's error texts, the credential record, the long-term key and the checks
// of MESSAGE-INTEGRITY on received requests and responses.
#include <cstddef>
#include <cstdint>

#include "p2p/src/stun/zubo_stun_message.h"
#include "zubo_base/uni_md5.h"
#include "zubo_base/uni_sha1.h"

// ---- Digests (state in the caller's context) ----
void zubo_p2p_crc32_init(uint32_t* crc);
void zubo_p2p_crc32_update(uint32_t* crc, const uint8_t* data, size_t len);
uint32_t zubo_p2p_crc32_final(const uint32_t* crc);
uint32_t zubo_p2p_crc32_calc(const uint8_t* data, size_t len);

using zubo_p2p_md5_ctx_t = UniMd5Ctx;
void zubo_p2p_md5_init(zubo_p2p_md5_ctx_t* ctx);
void zubo_p2p_md5_update(zubo_p2p_md5_ctx_t* ctx, const void* data, size_t len);
void zubo_p2p_md5_final(zubo_p2p_md5_ctx_t* ctx, uint8_t digest[16]);  // clears ctx

using zubo_p2p_sha1_ctx_t = Sha1Ctx;
void zubo_p2p_sha1_init(zubo_p2p_sha1_ctx_t* ctx);
void zubo_p2p_sha1_update(zubo_p2p_sha1_ctx_t* ctx, const void* data, size_t len);
void zubo_p2p_sha1_final(zubo_p2p_sha1_ctx_t* ctx, uint8_t digest[20]);  // clears ctx

struct zubo_p2p_hmac_sha1_ctx_t {
  zubo_p2p_sha1_ctx_t context;
  uint8_t k_opad[64];
};
// RFC 2104 over SHA-1; a key longer than 64 bytes is replaced by its SHA-1 digest.
void zubo_p2p_hmac_sha1_init(zubo_p2p_hmac_sha1_ctx_t* ctx, const uint8_t* key, size_t key_len);
void zubo_p2p_hmac_sha1_update(zubo_p2p_hmac_sha1_ctx_t* ctx, const uint8_t* data, size_t len);
void zubo_p2p_hmac_sha1_final(zubo_p2p_hmac_sha1_ctx_t* ctx, uint8_t digest[20]);  // clears ctx
void zubo_p2p_hmac_sha1(const uint8_t* data, size_t len, const uint8_t* key, size_t key_len,
                        uint8_t digest[20]);

// "Success" for 0, the text of a library code, else "Unknown zubo p2p error %d".
// Returns the length written; with no buffer or size 0 writes nothing and returns code.
int zubo_p2p_strerror(int code, char* buf, size_t size);

// ---- Credentials ----
enum {
  ZUBO_P2P_STUN_AUTH_SHORT_TERM = 1,
  ZUBO_P2P_STUN_AUTH_LONG_TERM = 2,
};
// REALM and NONCE are kept whole: the value of a STUN attribute is at most 763 bytes.
constexpr int ZUBO_P2P_STUN_MAX_REALM = 764;

struct stun_auth_cred_t {
  uint32_t type;
  char username[64];
  uint8_t key[64];  // short-term: the password text; long-term: 16 MD5 bytes
  char realm[ZUBO_P2P_STUN_MAX_REALM];
  char nonce[ZUBO_P2P_STUN_MAX_REALM];
  uint32_t key_len;
};

// Short-term credential from a configuration's username and password fields: the
// username field whole, the password up to its first NUL (at most 63 bytes).
void zubo_p2p_stun_short_term_cred(const char (&username)[64], const char (&password)[64], stun_auth_cred_t* out);

// Long-term key: MD5 of "username:realm:password", all three taken whole.
void zubo_p2p_stun_create_long_term_key(uint8_t key[16], const char* username, const char* realm,
                                        const char* password);

// 1 when the message must carry (and be checked for) MESSAGE-INTEGRITY.
int zubo_p2p_stun_auth_valid_for_msg(const stun_msg_t* msg);
// 0, 400 (no MESSAGE-INTEGRITY or USERNAME) or 401 (wrong username or digest).
int zubo_p2p_stun_authenticate_request(const uint8_t* pkt, size_t len, const stun_msg_t* msg,
                                       const zubo_p2p_str_t* username, const uint8_t* key,
                                       size_t key_len);
// 0, 401 or 10002.
int zubo_p2p_stun_authenticate_response(const uint8_t* pkt, size_t len, const stun_msg_t* msg,
                                        const uint8_t* key, size_t key_len);
