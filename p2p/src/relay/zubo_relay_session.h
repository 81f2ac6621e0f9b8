#pragma once
// The relay handshake of one relay socket: request, response, ack and
// complete JSON messages under AES-128-CBC in signed 0xF400 units, and the
// 0xF600 data units of the TCP relay.
#include <cstddef>
#include <cstdint>

#include "mbedtls/aes.h"
#include "mbedtls/md.h"

constexpr int RELAY_STEP_REQUEST = 0;
constexpr int RELAY_STEP_RESPONSE = 1;
constexpr int RELAY_STEP_ACK = 2;
constexpr int RELAY_STEP_COMPLETE = 3;

// Results of relay_session_on_handshake.
constexpr int RELAY_HS_RESPONSE_OK = 2;
constexpr int RELAY_HS_COMPLETE_OK = 3;
constexpr int RELAY_HS_RESPONSE_MISMATCH = 0;
constexpr int RELAY_HS_FAILED = -1;
constexpr int RELAY_HS_COMPLETE_BAD = -3;
constexpr int RELAY_HS_DUPLICATE = -4;

constexpr size_t RELAY_TLV_KEY_LEN = 16;
constexpr size_t RELAY_HS_KEY_LEN = 64;
constexpr size_t RELAY_CREDENTIAL_MAX = 63;
constexpr size_t RELAY_RANDOM_LEN = 32;
constexpr size_t RELAY_IV_LEN = 16;

struct relay_session_t {
  const char* session_id;  // the token's "sessionId"
  const char* username;    // the token's "username"
  int32_t client_type;     // 0 callee, 1 caller
  const char* local_id;
  const char* remote_id;
  char own_random[RELAY_RANDOM_LEN + 1];
  char* server_signature;  // owned, from the response
  char* server_random;     // owned, from the response
  uint8_t response_seen;
  uint8_t complete_seen;
  mbedtls_md_context_t hmac;
  const mbedtls_md_info_t* md_info;
  uint8_t tlv_key[RELAY_TLV_KEY_LEN];
  int32_t tlv_key_len;
  uint8_t hs_key[RELAY_HS_KEY_LEN];
  int32_t hs_key_len;
  mbedtls_aes_context aes_enc;
  mbedtls_aes_context aes_dec;
  uint8_t keys_ready;
};

// One outgoing handshake message.
struct relay_hs_msg_t {
  uint16_t step;
  uint8_t iv[RELAY_IV_LEN];
  const char* json;
  size_t json_len;
};

// Sets up the HMAC-SHA256 context, both keys and the AES contexts from the
// credential (at most 63 characters); 0 or -1.
int relay_session_setup_keys(relay_session_t* rec, const char* credential);
// Frees the contexts and what the response left; the record may be set up again.
void relay_session_release(relay_session_t* rec);
// Forgets the server's signature and random.
void relay_session_clear_server(relay_session_t* rec);
// Fills the identities of the attempt (texts stay the caller's) and draws the
// own random; 0, or -1 when no random is to be had.
int relay_session_begin(relay_session_t* rec, const char* session_id, const char* username, int32_t client_type,
                        const char* local_id, const char* remote_id);

int relay_session_handshake_request(relay_session_t* rec, uint8_t* buf, size_t cap, size_t* offset);
int relay_session_handshake_ack(relay_session_t* rec, uint8_t* buf, size_t cap, size_t* offset);
// Draws a fresh IV into msg, then wraps it as relay_session_wrap_handshake.
int relay_session_encrypt_handshake(relay_session_t* rec, relay_hs_msg_t* msg, uint8_t* buf, size_t cap,
                                    size_t* offset);
// Encrypts msg's JSON with msg's IV and writes the signed handshake unit.
int relay_session_wrap_handshake(relay_session_t* rec, const relay_hs_msg_t* msg, uint8_t* buf, size_t cap,
                                 size_t* offset);
int relay_session_on_handshake(relay_session_t* rec, const uint8_t* data, size_t len);

int relay_session_encode_data(relay_session_t* rec, const uint8_t* data, size_t len, uint8_t* buf, size_t cap,
                              size_t* offset);
// Value of the unit's last payload attribute, or null; points into data.
const uint8_t* relay_session_decode_data(relay_session_t* rec, const uint8_t* data, size_t len, size_t* out_len);
