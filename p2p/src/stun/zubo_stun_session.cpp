/*
 * Runs STUN exchanges for one owner. Each outgoing message becomes a stun_tx_data_t that
 * common_send fills with SOFTWARE, credential attributes, MESSAGE-INTEGRITY and FINGERPRINT,
 * encodes into a 1500-byte buffer and passes to the owner's on_send_msg. A request stays in the
 * pending list, driven by a client transaction, until tsx_on_complete reports it. A response stays
 * in the cached list for 3000 ms so a repeated request gets the same bytes, and an indication is
 * sent once and freed. Received datagrams enter through zubo_p2p_stun_session_on_rx_pkt, which
 * routes responses to the pending request with the same id, indications to on_rx_indication, and
 * requests through authentication to on_rx_request.
 */
#include "p2p/src/stun/zubo_stun_session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>

#include "p2p/src/stun/zubo_stun_busy.h"
#include "p2p/src/stun/zubo_stun_transaction.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"
#include "p2p/src/zubo_pool.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_stun_session"

namespace {

// Size of the encode buffer for every outgoing message, and of the stack buffer used for a decode
// error reply.
constexpr size_t kPacketSize = 1500;
// How long a sent response stays in the cached list so that retransmitted requests can be answered
// from it.
constexpr uint64_t kResponseCacheMs = 3000;

}  // namespace

// One message in flight (request) or cached (response).
struct stun_tx_data_t {
  stun_request_t* req;  // none for responses
  stun_session_t* sess;
  stun_msg_t* msg;
  // Opaque value handed back untouched to on_send_msg and on_request_complete.
  void* token;
  // Client transaction that drives retransmission; set only for requests.
  stun_client_tsx_t* tsx;
  // Copy of the message's transaction id, used to match responses to pending requests and repeated
  // requests to cached responses.
  uint8_t tsx_id[12];
  stun_auth_cred_t cred;
  // Non-zero once the request has been resent after a long-term challenge, so a second challenge
  // is reported instead of answered.
  int retry;
  // Encoded bytes: kPacketSize are allocated and pkt_len are used; cached responses are resent
  // from here.
  uint8_t* pkt;
  size_t pkt_len;
  p2p_sockaddr_t dst;
  // One-shot expiry timer, used by cached responses only.
  uv_timer_t* timer;
};

struct stun_session_t {
  stun_session_cfg_t cfg;
  void* user_data;
  stun_session_cred_t cred;
  // Requests awaiting their transaction's completion; find_pending searches only this list.
  std::list<stun_tx_data_t*> pending;
  // Sent responses kept until their expiry timer fires.
  std::list<stun_tx_data_t*> cached;
  // busy.closing is set once destroy is requested, and alive() reads it.
  zubo_p2p_busy_t busy;
};

namespace {

using Guard = zubo_p2p_busy_guard<stun_session_t>;

// Removes the entry from whichever list holds it, so this works for pending, cached and unlisted
// entries alike. The timer goes to uv_close with zubo_p2p_misc_release_uv_handle as its close
// callback, and the transaction is destroyed without completing.
void destroy_tdata(stun_tx_data_t* td) {
  stun_session_t* sess = td->sess;
  if (td->timer != nullptr) {
    uv_timer_stop(td->timer);
    uv_close(reinterpret_cast<uv_handle_t*>(td->timer), zubo_p2p_misc_release_uv_handle);
  }
  sess->pending.remove(td);
  sess->cached.remove(td);
  if (td->tsx != nullptr) zubo_p2p_stun_client_tsx_destroy(td->tsx);
  std::free(td->pkt);
  zubo_p2p_stun_msg_free(td->msg);
  delete td;
}

// Frees every pending and cached entry without calling the owner, then frees the session. Each
// destroy_tdata removes the front entry, so both loops end.
void finish_session(stun_session_t* sess) {
  while (!sess->pending.empty()) destroy_tdata(sess->pending.front());
  while (!sess->cached.empty()) destroy_tdata(sess->cached.front());
  delete sess;
}

// False once destroy has been requested; from then on, owner callbacks are skipped.
bool alive(const stun_session_t* sess) { return !sess->busy.closing; }

// The credential is zeroed first. With no get_cred callback, 0 is returned and the message goes
// out with key_len 0, so it carries no authentication.
int get_cred(stun_session_t* sess, int dir, int kind, const zubo_p2p_str_t* username, stun_auth_cred_t* out) {
  std::memset(out, 0, sizeof *out);
  if (sess->cred.get_cred == nullptr) return 0;
  return sess->cred.get_cred(sess->cred.user_data, dir, kind, username, out);
}

// Returns ZUBO_P2P_ENOMEM when no send callback is configured, and 0 without sending once the
// session is closing.
int send_bytes(stun_session_t* sess, void* token, const uint8_t* pkt, size_t len, const p2p_sockaddr_t* dst) {
  if (sess->cfg.on_send_msg == nullptr) return ZUBO_P2P_ENOMEM;
  if (!alive(sess)) return 0;
  return sess->cfg.on_send_msg(sess, token, pkt, len, dst);
}

// Adds a string attribute of at most ZUBO_P2P_STUN_MAX_REALM characters; an empty text adds
// nothing and counts as success.
int add_text(stun_msg_t* msg, uint16_t type, const char* text) {
  const size_t len = strnlen(text, ZUBO_P2P_STUN_MAX_REALM);
  if (len == 0) return 0;
  zubo_p2p_str_t s{const_cast<char*>(text), static_cast<int>(len)};
  return zubo_p2p_stun_msg_add_string_attr(msg, type, &s);
}

// Transaction send hook, used for the first send and for each retransmission; it goes to the owner
// with the request's token and destination.
int tsx_on_send(stun_client_tsx_t* tsx, const uint8_t* pkt, size_t len) {
  auto* td = static_cast<stun_tx_data_t*>(zubo_p2p_stun_client_tsx_get_user_data(tsx));
  Guard guard(td->sess, finish_session);
  return send_bytes(td->sess, td->token, pkt, len, &td->dst);
}

void tsx_on_complete(stun_client_tsx_t* tsx, int status, const stun_msg_t* resp, const p2p_sockaddr_t* src);

// The cached response's lifetime has ended, so the entry is dropped from the cached list and
// freed.
void on_cache_expired(uv_timer_t* timer) {
  auto* td = static_cast<stun_tx_data_t*>(timer->data);
  Guard guard(td->sess, finish_session);
  destroy_tdata(td);
}

// Appends the common attributes, encodes, and sends by the message's class.
int common_send(stun_session_t* sess, stun_tx_data_t* td) {
  // On success, a request or response belongs to its list. On failure, and always for indications,
  // the caller still owns td and must destroy it.
  td->pkt = static_cast<uint8_t*>(zubo_p2p_malloc(kPacketSize));
  if (td->pkt == nullptr) return ZUBO_P2P_ENOMEM;
  stun_msg_t* msg = td->msg;
  // Credentials apply only when the auth module accepts this message type. Otherwise the username
  // is empty and the key length is 0, so no MESSAGE-INTEGRITY is added.
  const bool auth = zubo_p2p_stun_auth_valid_for_msg(msg) != 0;
  const stun_auth_cred_t& c = td->cred;
  const char* username = auth ? c.username : "";
  // Clamped to the size of the key array, so a larger key_len from the callback cannot read past
  // it.
  const size_t key_len = auth ? std::min<size_t>(c.key_len, sizeof c.key) : 0;
  int rc = add_text(msg, ZUBO_P2P_STUN_ATTR_SOFTWARE, sess->cfg.software);
  // USERNAME, REALM and NONCE go only on requests; an empty realm or nonce adds nothing.
  if (rc == 0 && zubo_p2p_stun_is_request(msg->type) && auth) {
    rc = add_text(msg, ZUBO_P2P_STUN_ATTR_USERNAME, username);
    if (rc == 0) rc = add_text(msg, ZUBO_P2P_STUN_ATTR_REALM, c.realm);
    if (rc == 0) rc = add_text(msg, ZUBO_P2P_STUN_ATTR_NONCE, c.nonce);
  }
  // MESSAGE-INTEGRITY needs both a key and a username, and it is added before FINGERPRINT, which
  // must be the last attribute.
  if (rc == 0 && key_len > 0 && username[0] != 0) rc = zubo_p2p_stun_msg_add_msgint_attr(msg);
  if (rc == 0 && sess->cfg.fingerprint) rc = zubo_p2p_stun_msg_add_uint_attr(msg, ZUBO_P2P_STUN_ATTR_FINGERPRINT, 0);
  if (rc != 0) return rc;
  zubo_p2p_str_t key{reinterpret_cast<char*>(const_cast<uint8_t*>(c.key)), static_cast<int>(key_len)};
  // In: buffer size; out: encoded length.
  unsigned len = kPacketSize;
  rc = zubo_p2p_stun_msg_encode(msg, td->pkt, &len, 0, &key);
  if (rc != 0) return rc;
  td->pkt_len = len;

  if (zubo_p2p_stun_is_request(msg->type)) {
    const stun_tsx_cb_t cb{tsx_on_complete, tsx_on_send};
    // rto is raised to at least 20 ms here as well as at create.
    rc = zubo_p2p_stun_client_tsx_create(std::max<uint16_t>(sess->cfg.rto, 20), sess->cfg.loop, &cb, &td->tsx);
    if (rc != 0) return rc;
    zubo_p2p_stun_client_tsx_set_user_data(td->tsx, td);
    // Listed before the start, so a failed start is undone by unlisting it and the caller's
    // destroy_tdata frees it once.
    sess->pending.push_back(td);
    rc = zubo_p2p_stun_client_tsx_start(td->tsx, ZUBO_P2P_STUN_TSX_RETRANSMIT, td->pkt, td->pkt_len);
    if (rc != 0) sess->pending.remove(td);
    return rc;
  }
  // Indications are sent once with no transaction or timer.
  if (zubo_p2p_stun_is_indication(msg->type)) {
    return send_bytes(sess, td->token, td->pkt, td->pkt_len, &td->dst);
  }
  // Responses get a one-shot timer of kResponseCacheMs and are then sent. The send result is
  // ignored and 0 returned, because the entry already sits in the cached list and expires on its
  // own.
  td->timer = static_cast<uv_timer_t*>(zubo_p2p_zalloc(sizeof(uv_timer_t)));
  if (td->timer == nullptr) return ZUBO_P2P_ENOMEM;
  uv_timer_init(sess->cfg.loop, td->timer);
  td->timer->data = td;
  uv_timer_start(td->timer, on_cache_expired, kResponseCacheMs, 0);
  sess->cached.push_back(td);
  send_bytes(sess, td->token, td->pkt, td->pkt_len, &td->dst);
  return 0;
}

// Builds a request from the caller's template and keeps a pointer to it in td->req. After
// msg_create, any failure destroys td; a credential lookup failure returns 401.
int send_request(stun_session_t* sess, void* token, stun_request_t* req, int retry) {
  auto* td = new (std::nothrow) stun_tx_data_t{};
  if (td == nullptr) return ZUBO_P2P_ENOMEM;
  td->sess = sess;
  td->req = req;
  td->token = token;
  td->retry = retry;
  int rc = zubo_p2p_stun_msg_create(req->msg.type, sess->cfg.magic, req->msg.tsx_id, &td->msg);
  if (rc != 0) {
    delete td;
    return rc;
  }
  std::memcpy(td->tsx_id, td->msg->tsx_id, 12);
  zubo_p2p_sockaddr_copy(&td->dst, &req->dst);
  // Outgoing credentials are fetched once here and kept in td->cred for the challenge check and
  // for checking the response.
  if (get_cred(sess, ZUBO_P2P_STUN_DIR_OUTGOING, ZUBO_P2P_STUN_KIND_REQUEST, nullptr, &td->cred) != 0) {
    destroy_tdata(td);
    return 401;
  }
  // Template attributes are copied after creation, and the loop stops at the first failure.
  for (unsigned i = 0; i < req->msg.attr_count && rc == 0; ++i) {
    rc = zubo_p2p_stun_msg_add_attr2(td->msg, req->msg.attr[i]);
  }
  if (rc == 0) rc = common_send(sess, td);
  if (rc != 0) {
    P2P_LOG_ERROR("stun session send msg failed, ret = %d\n", rc);
    destroy_tdata(td);
  }
  return rc;
}

// Compares stored NUL-terminated text with a received attribute by length, then by bytes. For
// example, stored "abc" equals a 3-byte "abc" but not "abcd".
bool same_text(const char* stored, const stun_string_attr_t* got) {
  const size_t len = strnlen(stored, ZUBO_P2P_STUN_MAX_REALM);
  return len == static_cast<size_t>(got->value.len) && std::memcmp(stored, got->value.str, len) == 0;
}

// Called once per request, when its transaction ends with a response or a time-out.
void tsx_on_complete(stun_client_tsx_t* tsx, int status, const stun_msg_t* resp, const p2p_sockaddr_t* src) {
  auto* td = static_cast<stun_tx_data_t*>(zubo_p2p_stun_client_tsx_get_user_data(tsx));
  stun_session_t* sess = td->sess;
  Guard guard(sess, finish_session);
  // Completed: no longer pending, so that the owner cannot cancel it from a callback.
  sess->pending.remove(td);
  // A long-term challenge is a 401 or 438 with a response, for a request not already retried. For
  // example, the first request goes out with an empty realm and nonce and the server answers 401
  // with both. They differ, so on_challenge stores them and the request is resent with retry 1. A
  // second 401 then reaches on_request_complete.
  if ((status == 401 || status == 438) && td->cred.type == ZUBO_P2P_STUN_AUTH_LONG_TERM && resp != nullptr &&
      !td->retry) {
    P2P_LOG_DEBUG("zubo_p2p_stun_tsx_on_complete: handle challenge\n");
    const auto* realm = reinterpret_cast<const stun_string_attr_t*>(
        zubo_p2p_stun_msg_find_attr(resp, ZUBO_P2P_STUN_ATTR_REALM, 0));
    const auto* nonce = reinterpret_cast<const stun_string_attr_t*>(
        zubo_p2p_stun_msg_find_attr(resp, ZUBO_P2P_STUN_ATTR_NONCE, 0));
    // Answered only when the server's realm or nonce differs from the ones sent; the same pair
    // again means the credential itself failed.
    if (realm != nullptr && nonce != nullptr && (!same_text(td->cred.realm, realm) || !same_text(td->cred.nonce, nonce)) &&
        sess->cred.on_challenge != nullptr && alive(sess)) {
      sess->cred.on_challenge(sess->cred.user_data, realm->value.str, realm->value.len, nonce->value.str,
                              nonce->value.len);
      // Clearing the template's transaction id makes the resend use a new id instead of the failed
      // transaction's.
      std::memset(td->req->msg.tsx_id, 0, sizeof td->req->msg.tsx_id);
      // If the resend starts, the old entry is freed silently, and the owner hears only about the
      // new transaction.
      if (alive(sess) && send_request(sess, td->token, td->req, 1) == 0) {
        destroy_tdata(td);
        return;
      }
    }
    P2P_LOG_DEBUG("zubo_p2p_stun_tsx_on_complete: handle challenge failed\n");
  } else {
    P2P_LOG_DEBUG("zubo_p2p_stun_tsx_on_complete\n");
  }
  // Every other outcome, including failed challenge handling, reaches the owner unless the session
  // is closing; td is freed afterwards in every case.
  if (sess->cfg.on_request_complete != nullptr && alive(sess)) {
    sess->cfg.on_request_complete(sess, td->token, td->req, status, resp, src);
  }
  destroy_tdata(td);
}

// Linear search of pending requests by the 12-byte transaction id; returns null when none matches.
stun_tx_data_t* find_pending(stun_session_t* sess, const uint8_t* tsx_id) {
  auto it = std::find_if(sess->pending.begin(), sess->pending.end(),
                         [tsx_id](const stun_tx_data_t* td) { return std::memcmp(td->tsx_id, tsx_id, 12) == 0; });
  return it != sess->pending.end() ? *it : nullptr;
}

// A response with another magic word or an unknown id is dropped with a return of 0.
int on_incoming_response(stun_session_t* sess, const uint8_t* pkt, size_t len, const stun_msg_t* msg,
                         const p2p_sockaddr_t* src) {
  stun_tx_data_t* td = msg->magic == sess->cfg.magic ? find_pending(sess, msg->tsx_id) : nullptr;
  if (td == nullptr) {
    P2P_LOG_DEBUG("on_incoming_response cant find tdata!\n");
    return 0;
  }
  // Checked only if the request was sent with a key and the response type carries integrity. On
  // failure the transaction is not told of the response, and the error is returned.
  if (td->cred.key_len > 0 && zubo_p2p_stun_auth_valid_for_msg(msg)) {
    stun_auth_cred_t cred;
    int status = get_cred(sess, ZUBO_P2P_STUN_DIR_INCOMING, ZUBO_P2P_STUN_KIND_RESPONSE, nullptr, &cred);
    // Any credential lookup error becomes 401.
    if (status != 0) status = 401;
    if (status == 0) {
      status = zubo_p2p_stun_authenticate_response(pkt, len, msg, cred.key, std::min<size_t>(cred.key_len, sizeof cred.key));
    }
    if (status != 0) {
      P2P_LOG_ERROR("on_incoming_response zubo_p2p_stun_authenticate_response status:%d!\n", status);
      return status;
    }
  }
  // The transaction decides whether this completes it; completion arrives through tsx_on_complete.
  return zubo_p2p_stun_client_tsx_on_rx_msg(td->tsx, msg, src);
}

// Every incoming request must carry a USERNAME of at most 63 bytes. The owner looks up the
// credential by that name, and integrity is checked against the returned username and key. Each
// failure gives 401.
int authenticate_req(stun_session_t* sess, const uint8_t* pkt, size_t len, const stun_msg_t* msg) {
  const auto* user = reinterpret_cast<const stun_string_attr_t*>(
      zubo_p2p_stun_msg_find_attr(msg, ZUBO_P2P_STUN_ATTR_USERNAME, 0));
  if (user == nullptr) {
    P2P_LOG_ERROR("authenticate_req failed, no username\n");
    return 401;
  }
  if (user->value.str == nullptr || user->value.len >= 64) {
    P2P_LOG_ERROR("authenticate_req failed, invalid username\n");
    return 401;
  }
  stun_auth_cred_t cred;
  const int rc = get_cred(sess, ZUBO_P2P_STUN_DIR_INCOMING, ZUBO_P2P_STUN_KIND_REQUEST, &user->value, &cred);
  if (rc != 0) {
    P2P_LOG_ERROR("authenticate_req failed, get_cred = %d\n", rc);
    return 401;
  }
  const zubo_p2p_str_t expected{cred.username, static_cast<int>(strnlen(cred.username, sizeof cred.username))};
  return zubo_p2p_stun_authenticate_request(pkt, len, msg, &expected, cred.key,
                                            std::min<size_t>(cred.key_len, sizeof cred.key));
}

int on_incoming_request(stun_session_t* sess, void* token, const uint8_t* pkt, size_t len, const stun_msg_t* msg,
                        const p2p_sockaddr_t* src) {
  // The cache is looked up by magic word and transaction id before authentication, but
  // authentication must still succeed before the cached bytes are resent.
  auto cached = std::find_if(sess->cached.begin(), sess->cached.end(), [msg](const stun_tx_data_t* td) {
    return td->msg->magic == msg->magic && std::memcmp(td->tsx_id, msg->tsx_id, 12) == 0;
  });
  const int rc = authenticate_req(sess, pkt, len, msg);
  if (rc != 0) {
    P2P_LOG_ERROR("authenticate_req ret = %d\n", rc);
    return rc;
  }
  // A repeat of an answered request gets the same response bytes again.
  if (cached != sess->cached.end()) return send_bytes(sess, token, (*cached)->pkt, (*cached)->pkt_len, src);
  // Without on_rx_request, new requests fail with ZUBO_P2P_ENOMEM; while closing, they are dropped
  // with 0.
  if (sess->cfg.on_rx_request == nullptr) return ZUBO_P2P_ENOMEM;
  if (!alive(sess)) return 0;
  return sess->cfg.on_rx_request(sess, token, msg, src);
}

}  // namespace

// Defaults: rto 20 ms, the standard magic word, the library's SOFTWARE text, no callbacks and no
// FINGERPRINT.
int zubo_p2p_stun_session_config_init(stun_session_cfg_t* cfg) {
  if (cfg == nullptr) return ZUBO_P2P_EINVAL;
  std::memset(cfg, 0, sizeof *cfg);
  cfg->rto = 20;
  cfg->magic = ZUBO_P2P_STUN_MAGIC;
  std::strcpy(cfg->software, "zubo_p2p_sdk_v3.3.1");
  return 0;
}

// Only the loop is required; callbacks may be null and are checked at use. The copy's SOFTWARE
// text is cut with a NUL at its last byte, and rto is raised to at least 20 ms.
int zubo_p2p_stun_session_create(const stun_session_cfg_t* cfg, stun_session_t** out) {
  if (cfg == nullptr || out == nullptr || cfg->loop == nullptr) return ZUBO_P2P_EINVAL;
  auto* sess = new (std::nothrow) stun_session_t{};
  if (sess == nullptr) return ZUBO_P2P_ENOMEM;
  sess->cfg = *cfg;
  sess->cfg.software[sizeof sess->cfg.software - 1] = 0;
  sess->cfg.rto = std::max<uint16_t>(sess->cfg.rto, 20);
  *out = sess;
  return 0;
}

// Copied by value; it can be replaced at any time and is used from the next credential lookup on.
int zubo_p2p_stun_session_set_credential(stun_session_t* sess, const stun_session_cred_t* cred) {
  if (sess == nullptr || cred == nullptr) return ZUBO_P2P_EINVAL;
  sess->cred = *cred;
  return 0;
}

int zubo_p2p_stun_session_set_user_data(stun_session_t* sess, void* data) {
  if (sess == nullptr) return ZUBO_P2P_EINVAL;
  sess->user_data = data;
  return 0;
}

void* zubo_p2p_stun_session_get_user_data(const stun_session_t* sess) {
  return sess != nullptr ? sess->user_data : nullptr;
}

// Hands finish_session to the busy helper, so teardown waits for a running callback as the header
// describes.
int zubo_p2p_stun_session_destroy(stun_session_t* sess) {
  if (sess == nullptr) return ZUBO_P2P_EINVAL;
  return zubo_p2p_busy_destroy(sess, finish_session);
}

// The template must outlive the transaction, because td->req points to it and a challenge resend
// rewrites its transaction id.
int zubo_p2p_stun_session_send_request(stun_session_t* sess, void* token, stun_request_t* req) {
  if (sess == nullptr || req == nullptr) return ZUBO_P2P_EINVAL;
  Guard guard(sess, finish_session);
  return send_request(sess, token, req, 0);
}

int zubo_p2p_stun_session_send_indication(stun_session_t* sess, void* token, stun_request_t* tmpl) {
  if (sess == nullptr || tmpl == nullptr) return ZUBO_P2P_EINVAL;
  Guard guard(sess, finish_session);
  // Replaces the class bits of the caller's template type with the indication class, so the
  // caller's template is changed.
  tmpl->msg.type = static_cast<uint16_t>((tmpl->msg.type & ~ZUBO_P2P_STUN_CLASS_MASK) | ZUBO_P2P_STUN_INDICATION_CLASS);
  auto* td = new (std::nothrow) stun_tx_data_t{};
  if (td == nullptr) return ZUBO_P2P_ENOMEM;
  td->sess = sess;
  td->token = token;
  zubo_p2p_sockaddr_copy(&td->dst, &tmpl->dst);
  int rc = zubo_p2p_stun_msg_create(tmpl->msg.type, sess->cfg.magic, nullptr, &td->msg);
  if (rc != 0) {
    delete td;
    return rc;
  }
  for (unsigned i = 0; i < tmpl->msg.attr_count && rc == 0; ++i) {
    rc = zubo_p2p_stun_msg_add_attr2(td->msg, tmpl->msg.attr[i]);
  }
  // The entry is freed right after the single send, whether or not it worked; only
  // message-building errors are returned.
  if (rc == 0) common_send(sess, td);
  destroy_tdata(td);
  return rc;
}

// Builds a response to request with the given status and reason, adds the template's attributes,
// and sends and caches it through common_send.
int zubo_p2p_stun_session_respond(stun_session_t* sess, void* token, const stun_msg_t* request, int status,
                                  const zubo_p2p_str_t* reason, const stun_request_t* tmpl, const p2p_sockaddr_t* dst) {
  if (sess == nullptr || request == nullptr || dst == nullptr) return ZUBO_P2P_EINVAL;
  Guard guard(sess, finish_session);
  auto* td = new (std::nothrow) stun_tx_data_t{};
  if (td == nullptr) return ZUBO_P2P_ENOMEM;
  td->sess = sess;
  td->token = token;
  zubo_p2p_sockaddr_copy(&td->dst, dst);
  int rc = zubo_p2p_stun_msg_create_response(request, status, reason, &td->msg);
  if (rc != 0) {
    delete td;
    return rc;
  }
  std::memcpy(td->tsx_id, td->msg->tsx_id, 12);
  // A credential failure is recorded as 401, which skips the attribute loop and the send, and td
  // is freed below.
  if (get_cred(sess, ZUBO_P2P_STUN_DIR_OUTGOING, ZUBO_P2P_STUN_KIND_RESPONSE, nullptr, &td->cred) != 0) rc = 401;
  for (unsigned i = 0; tmpl != nullptr && i < tmpl->msg.attr_count && rc == 0; ++i) {
    rc = zubo_p2p_stun_msg_add_attr2(td->msg, tmpl->msg.attr[i]);
  }
  if (rc == 0) rc = common_send(sess, td);
  if (rc != 0) destroy_tdata(td);
  return rc;
}

// Decodes one datagram and dispatches it by class. msg is freed on return, so handlers must copy
// anything they keep.
int zubo_p2p_stun_session_on_rx_pkt(stun_session_t* sess, void* token, const uint8_t* pkt, size_t len,
                                    size_t* parsed_len, const p2p_sockaddr_t* src) {
  if (sess == nullptr || pkt == nullptr || src == nullptr) return ZUBO_P2P_EINVAL;
  Guard guard(sess, finish_session);
  stun_msg_t* msg = nullptr;
  stun_msg_t* err = nullptr;
  int rc = zubo_p2p_stun_msg_decode(pkt, len, 0, &msg, parsed_len, &err);
  if (rc != 0) {
    // A decode failure may come with an error response from the decoder; that response is encoded
    // without integrity and sent back to the source.
    if (err != nullptr) {
      uint8_t buf[kPacketSize];
      unsigned out_len = sizeof buf;
      if (zubo_p2p_stun_msg_encode(err, buf, &out_len, 0, nullptr) == 0) send_bytes(sess, token, buf, out_len, src);
      zubo_p2p_stun_msg_free(err);
    }
    return rc;
  }
  // Anything that is neither a response nor an indication is handled as a request.
  if (zubo_p2p_stun_is_response(msg->type)) {
    rc = on_incoming_response(sess, pkt, len, msg, src);
  } else if (zubo_p2p_stun_is_indication(msg->type)) {
    rc = sess->cfg.on_rx_indication != nullptr && alive(sess) ? sess->cfg.on_rx_indication(sess, token, msg, src) : 0;
  } else {
    rc = on_incoming_request(sess, token, pkt, len, msg, src);
  }
  zubo_p2p_stun_msg_free(msg);
  return rc;
}

// No guard and no callback: the pending entry is freed on the spot. An unknown id gives
// ZUBO_P2P_EINVAL.
int zubo_p2p_stun_session_cancel_request(stun_session_t* sess, const stun_request_t* req) {
  if (sess == nullptr || req == nullptr) return ZUBO_P2P_EINVAL;
  stun_tx_data_t* td = find_pending(sess, req->msg.tsx_id);
  if (td == nullptr) return ZUBO_P2P_EINVAL;
  destroy_tdata(td);
  return 0;
}

// Asks the pending request's transaction for an early retransmission.
int zubo_p2p_stun_session_retransmit_request(stun_session_t* sess, const stun_request_t* req) {
  if (sess == nullptr || req == nullptr) return ZUBO_P2P_EINVAL;
  Guard guard(sess, finish_session);
  stun_tx_data_t* td = find_pending(sess, req->msg.tsx_id);
  if (td == nullptr) return ZUBO_P2P_EINVAL;
  return zubo_p2p_stun_client_tsx_retransmit(td->tsx);
}

// Zero-filled, so the transaction id is all zero and has no attributes until the caller adds them.
stun_request_t* zubo_p2p_stun_request_new(uint16_t type, const p2p_sockaddr_t* dst) {
  auto* req = static_cast<stun_request_t*>(zubo_p2p_zalloc(sizeof(stun_request_t)));
  if (req == nullptr) return nullptr;
  req->msg.type = type;
  if (dst != nullptr) zubo_p2p_sockaddr_copy(&req->dst, dst);
  return req;
}

// Frees the template's message contents, then the template itself.
void zubo_p2p_stun_request_free(stun_request_t* req) {
  if (req == nullptr) return;
  zubo_p2p_stun_msg_destroy(&req->msg);
  std::free(req);
}
