/*
 * Builds and checks the four-step relay handshake of one socket, and encodes and decodes its data
 * units. relay_session_setup_keys derives an AES-128 key and an HMAC-SHA256 key from the
 * credential. relay_session_begin then fixes the identities and draws the own random, and the
 * request carries that random. The server's response must hold an HMAC over the identities and
 * that random. The ack answers with an HMAC over the server's signature and random, and the
 * complete message closes the exchange. Each handshake JSON is padded, AES-CBC encrypted under a
 * fresh IV and wrapped in a signed TLV unit. Incoming units are verified, decrypted and sent to
 * the response or complete parser, each at most once.
 */
#include "p2p/src/relay/zubo_relay_session.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_relay_session"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {  // this header lacks its own C linkage block
#include "mbedtls/constant_time.h"
}
#include "mbedtls/platform_util.h"
#include "p2p/src/relay/zubo_tlv.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"
#include "zubo_base/json_owned.h"

namespace {

// 32-byte SHA-256 digest written as 64 hex characters.
constexpr size_t kSigHexLen = 64;

// Compact JSON text of obj, or empty on failure.
std::string print_json(const cJSON* obj) {
  // cJSON allocates the text, so it is copied into a std::string and handed back to cJSON_free.
  char* text = cJSON_PrintUnformatted(obj);
  if (text == nullptr) return {};
  std::string out(text);
  cJSON_free(text);
  return out;
}

// With client_type 0 the local id is sent as devId and the remote id as uId; any other client_type
// swaps them.
const char* dev_id(const relay_session_t* rec) { return rec->client_type == 0 ? rec->local_id : rec->remote_id; }
const char* u_id(const relay_session_t* rec) { return rec->client_type == 0 ? rec->remote_id : rec->local_id; }

// Lower-case hex HMAC-SHA256 of text with the handshake key; 0 or the digest layer's code.
int proof_hex(relay_session_t* rec, const std::string& text, char out[kSigHexLen + 1], const char* when) {
  P2P_LOG_DEBUG("hmac msg: [%zu]\n", text.size());
  uint8_t mac[32];
  // The record's one HMAC context is restarted with the key on every call, so proofs never mix.
  // The key length is always 64 bytes, the credential followed by zeros.
  int ret = mbedtls_md_hmac_starts(&rec->hmac, rec->hs_key, static_cast<size_t>(rec->hs_key_len));
  if (ret != 0) {
    P2P_LOG_ERROR("hmac starts error when %s\n", when);
    return ret;
  }
  ret = mbedtls_md_hmac_update(&rec->hmac, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (ret != 0) {
    P2P_LOG_ERROR("hmac update error when %s\n", when);
    return ret;
  }
  ret = mbedtls_md_hmac_finish(&rec->hmac, mac);
  if (ret != 0) {
    P2P_LOG_ERROR("hmac finish error when %s\n", when);
    return ret;
  }
  // The output is 64 hex digits plus a terminator, which is why callers size their buffers
  // kSigHexLen + 1.
  zubo_p2p_misc_bytes_to_hex(out, kSigHexLen + 1, mac, sizeof mac, 0);
  return 0;
}

std::string proof_prefix(const relay_session_t* rec) {
  // Both proofs start with "username:session_id:local_id:". The response proof appends the own
  // random, and the ack proof appends the server's signature, a colon and the server's random.
  return std::string(rec->username) + ":" + rec->session_id + ":" + rec->local_id + ":";
}

// Returns a NUL-terminated heap copy of the first n bytes, or null when malloc fails. The caller
// frees it with free, as relay_session_clear_server does.
char* dup_text(const char* s, size_t n) {
  auto* out = static_cast<char*>(std::malloc(n + 1));
  if (out != nullptr) {
    std::memcpy(out, s, n);
    out[n] = '\0';
  }
  return out;
}

// Only '0'-'9' and 'a'-'f' pass; an upper-case digest fails even when it has the same value.
bool is_lower_hex(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Builds the message JSON of step and writes its unit.
int send_json(relay_session_t* rec, const cJSON* obj, uint16_t step, const char* what, uint8_t* buf, size_t cap,
              size_t* offset) {
  // An empty text means printing failed, because a printed object always has at least its braces.
  const std::string text = print_json(obj);
  if (text.empty()) {
    P2P_LOG_ERROR("handshake %s JSON to string error\n", what);
    return -1;
  }
  P2P_LOG_DEBUG("handshake %s:[%s]\n", what, text.c_str());
  relay_hs_msg_t msg{};
  msg.step = step;
  // msg.json points into text, which outlives the synchronous encrypt call below.
  msg.json = text.c_str();
  msg.json_len = text.size();
  return relay_session_encrypt_handshake(rec, &msg, buf, cap, offset);
}

// Adds the members common to request and ack; false when cJSON fails.
bool add_common(cJSON* obj, const relay_session_t* rec, const char* method) {
  // The && chain stops at the first member cJSON fails to add.
  return cJSON_AddNumberToObject(obj, "clientType", rec->client_type) != nullptr &&
         cJSON_AddStringToObject(obj, "method", method) != nullptr &&
         cJSON_AddStringToObject(obj, "devId", dev_id(rec)) != nullptr &&
         cJSON_AddStringToObject(obj, "uId", u_id(rec)) != nullptr;
}

int on_response(relay_session_t* rec, const char* body, size_t len) {
  P2P_LOG_DEBUG("handshake response:[%zu]\n", len);
  Json root(cJSON_ParseWithLength(body, len));
  if (!root || !cJSON_IsObject(root.get())) {
    P2P_LOG_ERROR("parse handshake response JSON failed\n");
    return RELAY_HS_FAILED;
  }
  // Only the codes 400, 1000 and 1001 end the handshake here; any other code, or a missing one,
  // falls through to the authorization check.
  const cJSON* status = cJSON_GetObjectItem(root.get(), "statuscode");
  if (cJSON_IsNumber(status)) {
    switch (status->valueint) {
      case 400: P2P_LOG_ERROR("Bad Request 400\n"); return RELAY_HS_FAILED;
      case 1000: P2P_LOG_ERROR("session occupied\n"); return RELAY_HS_FAILED;
      case 1001: P2P_LOG_ERROR("session not exist\n"); return RELAY_HS_FAILED;
      default: break;
    }
  }
  const cJSON* auth = cJSON_GetObjectItem(root.get(), "authorization");
  // A missing authorization fails the attempt. One that is present but not a string counts as a
  // signature mismatch.
  if (auth == nullptr) {
    P2P_LOG_ERROR("not auth in handshake response\n");
    return RELAY_HS_FAILED;
  }
  if (!cJSON_IsString(auth) || auth->valuestring == nullptr) {
    P2P_LOG_ERROR("NULL pointer when parse auth\n");
    return RELAY_HS_RESPONSE_MISMATCH;
  }
  const char* text = auth->valuestring;
  const char* sig = std::strstr(text, "signature=");
  // The random marker is only searched after the signature, so the expected form is
  // "signature=<sig>,random=<rnd>". The random runs to the end of the text.
  const char* rnd = sig != nullptr ? std::strstr(sig, ",random=") : nullptr;
  if (rnd == nullptr) {
    P2P_LOG_ERROR("no signature or random in handshake response auth\n");
    return RELAY_HS_RESPONSE_MISMATCH;
  }
  sig += std::strlen("signature=");
  // For "signature=ab,random=xy", sig points at "ab", rnd at ",random=xy", so sig_len is 2 and the
  // random is "xy".
  const size_t sig_len = static_cast<size_t>(rnd - sig);
  rnd += std::strlen(",random=");
  // Any signature or random kept from an earlier response is freed before the new copies replace
  // it.
  relay_session_clear_server(rec);
  rec->server_signature = dup_text(sig, sig_len);
  // Both values are stored before the proof is checked; the ack step reads them from the record.
  rec->server_random = dup_text(rnd, std::strlen(rnd));
  if (rec->server_signature == nullptr || rec->server_random == nullptr) {
    P2P_LOG_ERROR("malloc server signature failed\n");
    return RELAY_HS_FAILED;
  }
  P2P_LOG_DEBUG("signature: [%zu]\nrandom: [%zu]\n", sig_len, std::strlen(rnd));
  char expect[kSigHexLen + 1];
  const int ret = proof_hex(rec, proof_prefix(rec) + rec->own_random, expect, "handle handshake response");
  if (ret != 0) return ret;
  // Length and hex form are checked first, so mbedtls_ct_memcmp always compares exactly 64 bytes
  // of two buffers that are that long. Its time does not depend on where the bytes differ.
  if (sig_len != kSigHexLen || !is_lower_hex(rec->server_signature, sig_len) ||
      mbedtls_ct_memcmp(expect, rec->server_signature, kSigHexLen) != 0) {
    P2P_LOG_ERROR("hmac not match when handling handshake response\n");
    return RELAY_HS_RESPONSE_MISMATCH;
  }
  P2P_LOG_DEBUG("handshake response signature matches\n");
  return RELAY_HS_RESPONSE_OK;
}

int on_complete(const char* body, size_t len) {
  P2P_LOG_DEBUG("handshake complete:[%zu]\n", len);
  Json root(cJSON_ParseWithLength(body, len));
  if (!root || !cJSON_IsObject(root.get())) {
    P2P_LOG_ERROR("parse handshake complete body JSON failed\n");
    return RELAY_HS_FAILED;
  }
  const cJSON* method = cJSON_GetObjectItem(root.get(), "method");
  const cJSON* status = cJSON_GetObjectItem(root.get(), "statuscode");
  // A message without method or statuscode fails the attempt. One with both but the wrong values
  // is a refusal, RELAY_HS_COMPLETE_BAD.
  if (method == nullptr || status == nullptr) {
    P2P_LOG_ERROR("handshake complete without method or statuscode\n");
    return RELAY_HS_FAILED;
  }
  if (cJSON_IsString(method) && std::strcmp(method->valuestring, "complete") == 0 && cJSON_IsNumber(status) &&
      status->valuedouble == 200) {
    P2P_LOG_DEBUG("handshake complete accepted\n");
    return RELAY_HS_COMPLETE_OK;
  }
  P2P_LOG_ERROR("handshake complete refused\n");
  return RELAY_HS_COMPLETE_BAD;
}

}  // namespace

int relay_session_setup_keys(relay_session_t* rec, const char* credential) {
  // Releasing first lets the record be set up again: earlier contexts are freed and earlier keys
  // wiped.
  relay_session_release(rec);
  const size_t n = std::strlen(credential);
  // The length is checked before any context is initialized, so a credential that is too long
  // leaves the record released.
  if (n > RELAY_CREDENTIAL_MAX) return -1;
  mbedtls_md_init(&rec->hmac);
  mbedtls_aes_init(&rec->aes_enc);
  mbedtls_aes_init(&rec->aes_dec);
  // keys_ready is set before the steps that can fail, so relay_session_release still frees the
  // contexts that were initialized.
  rec->keys_ready = 1;
  rec->md_info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (rec->md_info == nullptr || mbedtls_md_setup(&rec->hmac, rec->md_info, 1) != 0) {
    P2P_LOG_ERROR("get info of SHA256 failed\n");
    return -1;
  }
  std::memset(rec->tlv_key, 0, sizeof rec->tlv_key);
  // The AES key is the first 16 credential bytes, zero-padded when the credential is shorter. For
  // "abc" it is a, b, c and 13 zero bytes.
  std::memcpy(rec->tlv_key, credential, n < RELAY_TLV_KEY_LEN ? n : RELAY_TLV_KEY_LEN);
  rec->tlv_key_len = RELAY_TLV_KEY_LEN;
  std::memset(rec->hs_key, 0, sizeof rec->hs_key);
  // n is at most 63, so the copy fits the 64-byte key and leaves at least one zero byte after it.
  std::memcpy(rec->hs_key, credential, n);
  rec->hs_key_len = RELAY_HS_KEY_LEN;
  // Both directions use the same 128-bit key, which is also handed to the TLV layer as tlv_key.
  if (mbedtls_aes_setkey_enc(&rec->aes_enc, rec->tlv_key, 128) != 0 ||
      mbedtls_aes_setkey_dec(&rec->aes_dec, rec->tlv_key, 128) != 0) {
    P2P_LOG_ERROR("set aes key failed\n");
    return -1;
  }
  return 0;
}

void relay_session_release(relay_session_t* rec) {
  relay_session_clear_server(rec);
  // The contexts are freed only when keys_ready says they were initialized. The key buffers are
  // zeroized on every call.
  if (rec->keys_ready) {
    mbedtls_md_free(&rec->hmac);
    mbedtls_aes_free(&rec->aes_enc);
    mbedtls_aes_free(&rec->aes_dec);
    rec->keys_ready = 0;
  }
  mbedtls_platform_zeroize(rec->tlv_key, sizeof rec->tlv_key);
  mbedtls_platform_zeroize(rec->hs_key, sizeof rec->hs_key);
}

void relay_session_clear_server(relay_session_t* rec) {
  // free of null does nothing, so this may run whether or not a response was stored.
  std::free(rec->server_signature);
  std::free(rec->server_random);
  rec->server_signature = nullptr;
  rec->server_random = nullptr;
}

int relay_session_begin(relay_session_t* rec, const char* session_id, const char* username, int32_t client_type,
                        const char* local_id, const char* remote_id) {
  // Only the pointers are kept, so these texts must outlive the handshake.
  rec->session_id = session_id;
  rec->username = username;
  rec->client_type = client_type;
  rec->local_id = local_id;
  rec->remote_id = remote_id;
  // The random is drawn again on each begin, so every attempt sends a new one.
  return zubo_p2p_misc_random_string(rec->own_random, sizeof rec->own_random);
}

int relay_session_handshake_request(relay_session_t* rec, uint8_t* buf, size_t cap, size_t* offset) {
  Json obj(cJSON_CreateObject());
  // Example body:
  // {"clientType":1,"method":"request","devId":...,"uId":...,"authorization":"random=<own
  // random>"}.
  const std::string auth = std::string("random=") + rec->own_random;
  if (!obj || !add_common(obj.get(), rec, "request") ||
      cJSON_AddStringToObject(obj.get(), "authorization", auth.c_str()) == nullptr) {
    P2P_LOG_ERROR("handshake request JSON error\n");
    return -1;
  }
  return send_json(rec, obj.get(), RELAY_STEP_REQUEST, "request", buf, cap, offset);
}

int relay_session_handshake_ack(relay_session_t* rec, uint8_t* buf, size_t cap, size_t* offset) {
  // The ack can only be built after a response was parsed and stored; relay_session_clear_server
  // or relay_session_release makes this fail again.
  if (rec->server_signature == nullptr || rec->server_random == nullptr) {
    P2P_LOG_ERROR("handshake ack without server signature\n");
    return -1;
  }
  char sig[kSigHexLen + 1];
  const std::string text = proof_prefix(rec) + rec->server_signature + ":" + rec->server_random;
  const int ret = proof_hex(rec, text, sig, "send handshake ack");
  if (ret != 0) return ret;
  Json obj(cJSON_CreateObject());
  const std::string auth = std::string("signature=") + sig;
  // The ack adds statuscode 200 and carries "signature=<64 hex>" as its authorization.
  if (!obj || !add_common(obj.get(), rec, "ack") || cJSON_AddNumberToObject(obj.get(), "statuscode", 200) == nullptr ||
      cJSON_AddStringToObject(obj.get(), "authorization", auth.c_str()) == nullptr) {
    P2P_LOG_ERROR("handshake ack JSON error\n");
    return -1;
  }
  return send_json(rec, obj.get(), RELAY_STEP_ACK, "ack", buf, cap, offset);
}

int relay_session_encrypt_handshake(relay_session_t* rec, relay_hs_msg_t* msg, uint8_t* buf, size_t cap,
                                    size_t* offset) {
  // A new IV is drawn for every outgoing message, including resent ones.
  if (zubo_p2p_misc_random_bytes(msg->iv, sizeof msg->iv) != 0) {
    P2P_LOG_ERROR("handshake pkt encrypt fail: %d\n", -1);
    return -1;
  }
  return relay_session_wrap_handshake(rec, msg, buf, cap, offset);
}

int relay_session_wrap_handshake(relay_session_t* rec, const relay_hs_msg_t* msg, uint8_t* buf, size_t cap,
                                 size_t* offset) {
  // The padding adds 1 to 16 bytes, each equal to the count. A 30-byte JSON gets 2 bytes of value
  // 2 (32 in all); a 32-byte JSON gets a full block of 16s (48 in all).
  const size_t pad = 16 - msg->json_len % 16;
  std::vector<uint8_t> data(msg->json_len + pad, static_cast<uint8_t>(pad));
  // The TLV length field is 16 bits, so a padded body over 65535 bytes is refused before any
  // encryption.
  if (data.size() > UINT16_MAX) {
    P2P_LOG_ERROR("handshake pkt encrypt fail: %d\n", -1);
    return -1;
  }
  std::memcpy(data.data(), msg->json, msg->json_len);
  uint8_t iv[RELAY_IV_LEN];
  // CBC updates the IV it is given, so a copy is used and msg->iv stays the value that goes into
  // the unit.
  std::memcpy(iv, msg->iv, sizeof iv);
  // The data is encrypted in place.
  const int ret = mbedtls_aes_crypt_cbc(&rec->aes_enc, MBEDTLS_AES_ENCRYPT, data.size(), iv, data.data(), data.data());
  if (ret != 0) {
    P2P_LOG_ERROR("cbc enc handshake packet error\n");
    P2P_LOG_ERROR("handshake pkt encrypt fail: %d\n", ret);
    return -1;
  }
  root_tlv_t* unit = zubo_p2p_tlv_root_new(ZUBO_TLV_ROOT_HANDSHAKE, &rec->hmac, rec->md_info, rec->tlv_key,
                                           rec->tlv_key_len);
  if (unit == nullptr) {
    P2P_LOG_ERROR("create root tlv for handshake fail\n");
    return -1;
  }
  const auto text_len = [](const char* s) { return static_cast<uint16_t>(std::strlen(s)); };
  // The unit carries, in order, the step, the IV, the session id, the username and the ciphertext.
  // The receiver finds them by attribute type.
  zubo_p2p_tlv_add_attr(unit, ZUBO_TLV_ATTR_STEP, 2, &msg->step, ZUBO_TLV_KIND_U16);
  zubo_p2p_tlv_add_attr(unit, ZUBO_TLV_ATTR_IV, RELAY_IV_LEN, msg->iv, ZUBO_TLV_KIND_BYTES);
  zubo_p2p_tlv_add_attr(unit, ZUBO_TLV_ATTR_SESSION_ID, text_len(rec->session_id), rec->session_id, ZUBO_TLV_KIND_TEXT);
  zubo_p2p_tlv_add_attr(unit, ZUBO_TLV_ATTR_USERNAME, text_len(rec->username), rec->username, ZUBO_TLV_KIND_TEXT);
  zubo_p2p_tlv_add_attr(unit, ZUBO_TLV_ATTR_PAYLOAD, static_cast<uint16_t>(data.size()), data.data(),
                        ZUBO_TLV_KIND_BYTES);
  const int enc = zubo_p2p_tlv_encode_signed(unit, buf, cap, offset);
  // The unit is freed whether or not encoding succeeded; buf and offset hold the result only on 0.
  zubo_p2p_tlv_free(unit);
  if (enc != 0) {
    P2P_LOG_ERROR("root tlv encode fail: %d\n", enc);
    return -1;
  }
  return 0;
}

int relay_session_on_handshake(relay_session_t* rec, const uint8_t* data, size_t len) {
  root_tlv_t* unit = zubo_p2p_tlv_root_new(ZUBO_TLV_ROOT_HANDSHAKE, &rec->hmac, rec->md_info, rec->tlv_key,
                                           rec->tlv_key_len);
  if (unit == nullptr) return RELAY_HS_FAILED;
  // The guard frees the unit on every return below.
  std::unique_ptr<root_tlv_t, void (*)(root_tlv_t*)> guard(unit, zubo_p2p_tlv_free);
  if (zubo_p2p_tlv_decode_verify(unit, data, len) != 0) {
    P2P_LOG_ERROR("decode handshake tlv fail\n");
    return RELAY_HS_FAILED;
  }
  const tlv_attr_t* step = zubo_p2p_tlv_find(unit, ZUBO_TLV_ATTR_STEP);
  const tlv_attr_t* iv = zubo_p2p_tlv_find(unit, ZUBO_TLV_ATTR_IV);
  const tlv_attr_t* body = zubo_p2p_tlv_find(unit, ZUBO_TLV_ATTR_PAYLOAD);
  if (step == nullptr || step->length != 2 || iv == nullptr || iv->length != RELAY_IV_LEN || body == nullptr ||
      body->length == 0 || body->length % 16 != 0) {
    P2P_LOG_ERROR("handshake unit without valid step, iv or body\n");
    return RELAY_HS_FAILED;
  }
  const auto* sp = static_cast<const uint8_t*>(step->value);
  // The step is read as a big-endian 16-bit value: bytes 00 03 give 3, RELAY_STEP_COMPLETE.
  const int code = sp[0] << 8 | sp[1];
  // Steps other than response and complete, such as request or ack, are reported as duplicates
  // without decryption.
  if (code != RELAY_STEP_RESPONSE && code != RELAY_STEP_COMPLETE) {
    P2P_LOG_DEBUG("duplicated handshake pkt [%d] from server\n", code);
    return RELAY_HS_DUPLICATE;
  }
  std::vector<uint8_t> plain(body->length);
  uint8_t ivc[RELAY_IV_LEN];
  // The IV is copied because CBC updates it, and the attribute's value must stay as decoded.
  std::memcpy(ivc, iv->value, sizeof ivc);
  P2P_LOG_TRACE("encrypted_buf: %p\n", body->value);
  const int ret = mbedtls_aes_crypt_cbc(&rec->aes_dec, MBEDTLS_AES_DECRYPT, plain.size(), ivc,
                                        static_cast<const uint8_t*>(body->value), plain.data());
  if (ret != 0) {
    P2P_LOG_ERROR("cbc decrypt handshake error: %d\n", ret);
    return RELAY_HS_FAILED;
  }
  const size_t n = plain.back();
  // The last byte gives the padding count, 1 to 16, and must leave at least one text byte. A
  // 16-byte body whose last byte is 16 is rejected.
  if (n < 1 || n > 16 || n >= plain.size()) {
    P2P_LOG_ERROR("padding size [%zu] error when decrypt\n", n);
    return RELAY_HS_FAILED;
  }
  const size_t text_len = plain.size() - n;
  P2P_LOG_DEBUG("raw body: [%zu]\n", text_len);
  const char* text = reinterpret_cast<const char*>(plain.data());
  int result = RELAY_HS_DUPLICATE;
  // The seen flags are set before parsing, so a repeated response or complete counts as a
  // duplicate even if the first copy failed.
  if (code == RELAY_STEP_RESPONSE && !rec->response_seen) {
    rec->response_seen = 1;
    result = on_response(rec, text, text_len);
  } else if (code == RELAY_STEP_COMPLETE && !rec->complete_seen) {
    rec->complete_seen = 1;
    result = on_complete(text, text_len);
  } else {
    P2P_LOG_DEBUG("duplicated handshake pkt [%d] from server\n", code);
  }
  // on_response keeps its own copies of the signature and random, so the plaintext can be wiped
  // before returning.
  mbedtls_platform_zeroize(plain.data(), plain.size());
  return result;
}

int relay_session_encode_data(relay_session_t* rec, const uint8_t* data, size_t len, uint8_t* buf, size_t cap,
                              size_t* offset) {
  // The payload length must fit the 16-bit attribute length.
  if (len > UINT16_MAX) return -1;
  // The unit lives on the stack and holds a pointer to data, so data must stay valid until
  // encoding returns.
  root_tlv_t unit{};
  unit.type = ZUBO_TLV_ROOT_DATA;
  unit.hmac = &rec->hmac;
  unit.md_info = rec->md_info;
  zubo_p2p_tlv_add_attr(&unit, ZUBO_TLV_ATTR_PAYLOAD, static_cast<uint16_t>(len), data, ZUBO_TLV_KIND_BYTES);
  const int ret = zubo_p2p_tlv_encode(&unit, buf, cap, offset);
  if (ret != 0) {
    P2P_LOG_ERROR("root tlv encode fail: %d\n", ret);
    return -1;
  }
  return 0;
}

// The payload pointer points into data, so it is valid only while the caller keeps that buffer.
const uint8_t* relay_session_decode_data(relay_session_t* rec, const uint8_t* data, size_t len, size_t* out_len) {
  root_tlv_t unit{};
  unit.hmac = &rec->hmac;
  unit.md_info = rec->md_info;
  if (zubo_p2p_tlv_decode(&unit, data, len) != 0) {
    P2P_LOG_ERROR("decode tcp data tlv fail\n");
    return nullptr;
  }
  const tlv_attr_t* payload = zubo_p2p_tlv_find(&unit, ZUBO_TLV_ATTR_PAYLOAD);
  // out_len is written only when a payload is found.
  if (payload == nullptr) return nullptr;
  *out_len = payload->length;
  return static_cast<const uint8_t*>(payload->value);
}
