#pragma once
// STUN endpoint shared by the ICE agent, the NAT detector and the STUN and TURN
// sockets: builds and sends requests, responses and indications with the owner's
// credentials, retransmits requests, matches responses, answers long-term
// challenges once, authenticates incoming requests and caches responses for 3 s.
// The owner sends the bytes and feeds every received STUN datagram in.
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "p2p/src/stun/zubo_stun_auth.h"
#include "p2p/src/stun/zubo_stun_message.h"

struct stun_session_t;

// Request template, made and owned by the caller: only the message's type,
// transaction id (all zero: generate one, written back) and attributes are used.
struct stun_request_t {
  stun_msg_t msg;
  p2p_sockaddr_t dst;
  void* owner;
};

struct stun_session_cfg_t {
  uv_loop_t* loop;
  int (*on_send_msg)(stun_session_t* sess, void* token, const uint8_t* pkt, size_t len, const p2p_sockaddr_t* dst);
  int (*on_rx_request)(stun_session_t* sess, void* token, const stun_msg_t* msg, const p2p_sockaddr_t* src);
  // response and src are none on time-out.
  void (*on_request_complete)(stun_session_t* sess, void* token, stun_request_t* req, int status,
                              const stun_msg_t* response, const p2p_sockaddr_t* src);
  int (*on_rx_indication)(stun_session_t* sess, void* token, const stun_msg_t* msg, const p2p_sockaddr_t* src);
  uint16_t rto;         // first retransmission interval, at least 20 ms
  int32_t fingerprint;  // non-zero: FINGERPRINT on every message sent
  uint32_t magic;       // magic word of every message made and accepted as a response
  char software[64];    // SOFTWARE text when not empty
};

enum {
  ZUBO_P2P_STUN_DIR_OUTGOING = 0,
  ZUBO_P2P_STUN_DIR_INCOMING = 1,
  ZUBO_P2P_STUN_KIND_REQUEST = 0,
  ZUBO_P2P_STUN_KIND_RESPONSE = 1,
};

struct stun_session_cred_t {
  void* user_data;
  // Fills the credential for one message; 0 when it did. username: the received
  // USERNAME of an incoming request, else none.
  int (*get_cred)(void* user_data, int direction, int kind, const zubo_p2p_str_t* username, stun_auth_cred_t* out);
  // The server asked for this realm and nonce (long-term credentials); may be none.
  void (*on_challenge)(void* user_data, const char* realm, int realm_len, const char* nonce, int nonce_len);
};

int zubo_p2p_stun_session_config_init(stun_session_cfg_t* cfg);
int zubo_p2p_stun_session_create(const stun_session_cfg_t* cfg, stun_session_t** out);
int zubo_p2p_stun_session_set_credential(stun_session_t* sess, const stun_session_cred_t* cred);
int zubo_p2p_stun_session_set_user_data(stun_session_t* sess, void* data);
void* zubo_p2p_stun_session_get_user_data(const stun_session_t* sess);
// Frees every pending and cached message without callbacks. Called from inside one
// of the session's callbacks, the session goes when that callback has returned.
int zubo_p2p_stun_session_destroy(stun_session_t* sess);

int zubo_p2p_stun_session_send_request(stun_session_t* sess, void* token, stun_request_t* req);
// Sets the indication class in the template's type and sends it once.
int zubo_p2p_stun_session_send_indication(stun_session_t* sess, void* token, stun_request_t* tmpl);
int zubo_p2p_stun_session_respond(stun_session_t* sess, void* token, const stun_msg_t* request, int status,
                                  const zubo_p2p_str_t* reason, const stun_request_t* tmpl, const p2p_sockaddr_t* dst);
int zubo_p2p_stun_session_on_rx_pkt(stun_session_t* sess, void* token, const uint8_t* pkt, size_t len,
                                    size_t* parsed_len, const p2p_sockaddr_t* src);
int zubo_p2p_stun_session_cancel_request(stun_session_t* sess, const stun_request_t* req);
int zubo_p2p_stun_session_retransmit_request(stun_session_t* sess, const stun_request_t* req);

// Request templates: zeroed, with type and destination; the message's attributes
// are freed with the template.
stun_request_t* zubo_p2p_stun_request_new(uint16_t type, const p2p_sockaddr_t* dst);
void zubo_p2p_stun_request_free(stun_request_t* req);
