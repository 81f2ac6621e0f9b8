/*
 * Keeps one TURN allocation over UDP. The server is parsed as an IPv4 address, or resolved to IPv6
 * for an IPv6 bind. The socket then sends Allocate, and once a relayed address arrives it runs
 * three repeating timers: Refresh, CreatePermission for the listed peers, and empty Send
 * indications. Every STUN message passes through a stun_session_t, which takes long-term
 * credentials learned from the server's challenge and reports completions to
 * sess_on_request_complete; only datagrams from the server reach it. The pending Allocate, Refresh
 * and CreatePermission templates sit in three slots the socket frees. finish_sock is the teardown
 * named by every Guard and by close.
 */
#include "p2p/src/turn/zubo_turn_socket.h"

#include <netdb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "p2p/src/stun/zubo_stun_busy.h"
#include "p2p/src/stun/zubo_stun_session.h"
#include "p2p/src/stun/zubo_stun_udp.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"
#include "p2p/src/zubo_pool.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_turn_socket"

namespace {

// Cap on distinct peers kept for CreatePermission; more give ZUBO_P2P_ETOOMANY.
constexpr int kMaxPeers = 32;
constexpr uint32_t kUdpTransport = 0x11000000;  // protocol 17 in the top byte

// alloc_state starts at kAllocating from the zeroed allocation; kFailed is final.
enum { kAllocating = 0, kAllocated = 1, kFailed = 2 };
// In kReleaseAsked a Refresh with LIFETIME 0 is due; kReleaseSent means it went out or there is
// nothing to release. Outside kInUse no Allocate, CreatePermission or keepalive is sent.
enum { kInUse = 0, kReleaseAsked = 1, kReleaseSent = 2 };

}  // namespace

// Timers and udp carry the socket in their data field. The three request pointers are the pending
// templates, null when none is out.
struct turn_sock_t {
  uv_timer_t* alloc_timer;
  uv_timer_t* refresh_timer;
  uv_timer_t* keepalive_timer;
  uv_timer_t* perm_timer;
  stun_request_t* alloc_req;
  stun_request_t* refresh_req;
  stun_request_t* perm_req;
  uv_udp_t* udp;
  // Only used in log lines.
  int fd;
  p2p_sockaddr_t peers[kMaxPeers];
  int peer_count;
  uv_getaddrinfo_t* resolve;
  stun_session_t* sess;
  turn_sock_cfg_t cfg;
  char realm[ZUBO_P2P_STUN_MAX_REALM];
  char nonce[ZUBO_P2P_STUN_MAX_REALM];
  p2p_sockaddr_t relayed;
  p2p_sockaddr_t server;
  int alloc_state;
  int release_state;
  uint32_t refresh_ms;  // current Refresh period
  void* user_data;
  // One buffer for every datagram; libuv hands each to on_recv before the next read fills it
  // again.
  uint8_t rx[2048];
  zubo_p2p_busy_t busy;
};

namespace {

using Guard = zubo_p2p_busy_guard<turn_sock_t>;

void close_timer(uv_timer_t* timer) {
  if (timer == nullptr) return;
  uv_timer_stop(timer);
  uv_close(reinterpret_cast<uv_handle_t*>(timer), zubo_p2p_misc_release_uv_handle);
}

// Cancels the request in the session, while one exists, before freeing it, and clears the slot; an
// empty slot is a no-op.
void drop_request(turn_sock_t* sock, stun_request_t** req) {
  if (*req == nullptr) return;
  if (sock->sess != nullptr) zubo_p2p_stun_session_cancel_request(sock->sess, *req);
  zubo_p2p_stun_request_free(*req);
  *req = nullptr;
}

void send_refresh(turn_sock_t* sock);

// A socket still in use first sends its release Refresh. Then the lookup is detached and the
// templates are dropped while the session that knows them exists. The timers are closed, the
// session destroyed and the UDP handle closed, its data cleared so late datagrams find no socket.
void finish_sock(turn_sock_t* sock) {
  if (sock->release_state == kInUse && sock->sess != nullptr) {
    sock->release_state = kReleaseAsked;
    send_refresh(sock);
  }
  if (sock->resolve != nullptr) zubo_p2p_stun_resolve_detach(sock->resolve);
  drop_request(sock, &sock->alloc_req);
  drop_request(sock, &sock->refresh_req);
  drop_request(sock, &sock->perm_req);
  close_timer(sock->alloc_timer);
  close_timer(sock->refresh_timer);
  close_timer(sock->keepalive_timer);
  close_timer(sock->perm_timer);
  if (sock->sess != nullptr) zubo_p2p_stun_session_destroy(sock->sess);
  zubo_p2p_stun_udp_close(sock->udp);
  std::free(sock);
}

void fail(turn_sock_t* sock) {
  // Only the first failure notifies, and none while the socket is closing.
  if (sock->alloc_state >= kFailed) return;
  sock->alloc_state = kFailed;
  if (!sock->busy.closing) sock->cfg.on_state(sock, ZUBO_P2P_TURN_STATE_FAILED);
}

// Sends a template through the session; the template is kept as the pending one.
void send_template(turn_sock_t* sock, stun_request_t** slot, stun_request_t* req) {
  *slot = req;
  if (req == nullptr) return;
  // If the session refuses the send, the template is freed and the slot left empty, so a later
  // call can try again.
  if (zubo_p2p_stun_session_send_request(sock->sess, sock, req) != 0) {
    zubo_p2p_stun_request_free(req);
    *slot = nullptr;
  }
}

void send_allocate(turn_sock_t* sock) {
  // At most one Allocate is pending, and none once a release has started.
  if (sock->release_state != kInUse || sock->alloc_req != nullptr) return;
  stun_request_t* req = zubo_p2p_stun_request_new(ZUBO_P2P_STUN_ALLOCATE_REQUEST, &sock->server);
  if (req != nullptr) zubo_p2p_stun_msg_add_uint_attr(&req->msg, ZUBO_P2P_STUN_ATTR_REQ_TRANSPORT, kUdpTransport);
  send_template(sock, &sock->alloc_req, req);
}

void send_refresh(turn_sock_t* sock) {
  // A release goes out at most once: the asked state becomes sent before the request, which then
  // carries LIFETIME 0. An ordinary Refresh first drops any earlier one still pending, so only the
  // newest is tracked.
  if (sock->release_state == kReleaseSent) return;
  const bool release = sock->release_state == kReleaseAsked;
  if (release) sock->release_state = kReleaseSent;
  drop_request(sock, &sock->refresh_req);
  stun_request_t* req = zubo_p2p_stun_request_new(ZUBO_P2P_STUN_REFRESH_REQUEST, &sock->server);
  if (req != nullptr && release) zubo_p2p_stun_msg_add_uint_attr(&req->msg, ZUBO_P2P_STUN_ATTR_LIFETIME, 0);
  send_template(sock, &sock->refresh_req, req);
}

void send_permission(turn_sock_t* sock) {
  // The server refuses a CreatePermission without peers, so none is sent.
  if (sock->release_state != kInUse || sock->peer_count == 0) return;
  drop_request(sock, &sock->perm_req);
  stun_request_t* req = zubo_p2p_stun_request_new(ZUBO_P2P_STUN_CREATE_PERM_REQUEST, &sock->server);
  // All listed peers go in one request, one XOR-PEER-ADDRESS each, so one CreatePermission renews
  // them all.
  for (int i = 0; req != nullptr && i < sock->peer_count; ++i) {
    zubo_p2p_stun_msg_add_sockaddr_attr(&req->msg, ZUBO_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, &sock->peers[i]);
  }
  send_template(sock, &sock->perm_req, req);
}

void send_keepalive(turn_sock_t* sock) {
  if (sock->release_state != kInUse) return;
  // Empty Send indication without a peer address, from keepalive_timer.
  stun_request_t* ind = zubo_p2p_stun_request_new(ZUBO_P2P_STUN_SEND_INDICATION, &sock->server);
  if (ind == nullptr) return;
  zubo_p2p_stun_msg_add_binary_attr(&ind->msg, ZUBO_P2P_STUN_ATTR_DATA, nullptr, 0);
  zubo_p2p_stun_session_send_indication(sock->sess, sock, ind);
  zubo_p2p_stun_request_free(ind);
}

template <void (*Step)(turn_sock_t*)>
void on_timer(uv_timer_t* timer) {
  auto* sock = static_cast<turn_sock_t*>(timer->data);
  Guard guard(sock, finish_sock);
  Step(sock);
}

uv_timer_t* make_timer(turn_sock_t* sock) {
  auto* t = static_cast<uv_timer_t*>(zubo_p2p_zalloc(sizeof(uv_timer_t)));
  if (t == nullptr) return nullptr;
  uv_timer_init(sock->cfg.loop, t);
  t->data = sock;
  return t;
}

// The Refresh period: the configured one, shortened to refresh well inside the
// lifetime the server granted.
void apply_lifetime(turn_sock_t* sock, const stun_msg_t* response) {
  const auto* life = reinterpret_cast<const stun_uint_attr_t*>(
      zubo_p2p_stun_msg_find_attr(response, ZUBO_P2P_STUN_ATTR_LIFETIME, 0));
  // A missing or zero LIFETIME keeps the current period.
  if (life == nullptr || life->value == 0) return;
  // LIFETIME is in seconds. The margin is the larger of half the lifetime and the lifetime less
  // one minute, and the period is the smaller of that and refresh_interval. With the 480 s
  // default, LIFETIME 600 gives 540000, so the period stays 480000. LIFETIME 300 gives max(150000,
  // 240000) = 240000, restarting the timer at 240 s. LIFETIME 60 gives 30000.
  const uint64_t granted_ms = uint64_t{life->value} * 1000;
  const uint64_t margin_ms = std::max<uint64_t>(granted_ms / 2, granted_ms > 60000 ? granted_ms - 60000 : 0);
  const uint32_t period = static_cast<uint32_t>(std::min<uint64_t>(sock->cfg.refresh_interval, margin_ms));
  if (period == sock->refresh_ms) return;
  // Floored to 1 ms, since a repeat of 0 would make the libuv timer fire only once.
  sock->refresh_ms = std::max<uint32_t>(period, 1);
  uv_timer_start(sock->refresh_timer, on_timer<send_refresh>, sock->refresh_ms, sock->refresh_ms);
}

void on_allocated(turn_sock_t* sock, const stun_msg_t* response) {
  const auto* relayed = reinterpret_cast<const stun_sockaddr_attr_t*>(
      zubo_p2p_stun_msg_find_attr(response, ZUBO_P2P_STUN_ATTR_XOR_RELAYED_ADDR, 0));
  // An Allocate success without a usable XOR-RELAYED-ADDRESS fails the socket.
  if (relayed == nullptr || !zubo_p2p_sockaddr_has_addr(&relayed->sockaddr)) {
    P2P_LOG_ERROR("turn socket %d allocate response without relayed address\n", sock->fd);
    fail(sock);
    return;
  }
  zubo_p2p_sockaddr_copy(&sock->relayed, &relayed->sockaddr);
  // Only the first success starts the timers and reports ZUBO_P2P_TURN_STATE_OK; a later one only
  // updates relayed.
  if (sock->alloc_state != kAllocating) return;
  sock->alloc_state = kAllocated;
  sock->refresh_ms = sock->cfg.refresh_interval;
  // Runs even with no peers; send_permission then sends nothing.
  uv_timer_start(sock->perm_timer, on_timer<send_permission>, sock->cfg.permission_interval,
                 sock->cfg.permission_interval);
  uv_timer_start(sock->refresh_timer, on_timer<send_refresh>, sock->refresh_ms, sock->refresh_ms);
  uv_timer_start(sock->keepalive_timer, on_timer<send_keepalive>, sock->cfg.keepalive_interval,
                 sock->cfg.keepalive_interval);
  // The Refresh timer starts with the configured period and may be shortened here from the granted
  // lifetime.
  apply_lifetime(sock, response);
  sock->cfg.on_state(sock, ZUBO_P2P_TURN_STATE_OK);
}

stun_request_t** slot_of(turn_sock_t* sock, const stun_request_t* req) {
  if (req == sock->alloc_req) return &sock->alloc_req;
  if (req == sock->refresh_req) return &sock->refresh_req;
  if (req == sock->perm_req) return &sock->perm_req;
  return nullptr;
}

void sess_on_request_complete(stun_session_t* sess, void*, stun_request_t* req, int status, const stun_msg_t* response,
                              const p2p_sockaddr_t*) {
  auto* sock = static_cast<turn_sock_t*>(zubo_p2p_stun_session_get_user_data(sess));
  Guard guard(sock, finish_sock);
  const unsigned method = req->msg.type & ZUBO_P2P_STUN_METHOD_MASK;
  P2P_LOG_DEBUG("turn socket %d got response(%d) for request(%u)\n", sock->fd, status, method);
  stun_request_t** slot = slot_of(sock, req);
  // Any failed Allocate, Refresh or CreatePermission fails the socket, including a Refresh sent as
  // a release.
  const bool ours = method == ZUBO_P2P_STUN_ALLOCATE_METHOD || method == ZUBO_P2P_STUN_REFRESH_METHOD ||
                    method == ZUBO_P2P_STUN_CREATE_PERM_METHOD;
  // The template is ours to free; the session does not touch it after this call.
  if (slot != nullptr) *slot = nullptr;
  if (status != 0) {
    if (ours) fail(sock);
  } else if (response != nullptr && (response->type & ZUBO_P2P_STUN_METHOD_MASK) == method) {
    if (method == ZUBO_P2P_STUN_ALLOCATE_METHOD) {
      on_allocated(sock, response);
    } else if (method == ZUBO_P2P_STUN_REFRESH_METHOD && sock->release_state == kInUse) {
      apply_lifetime(sock, response);
    }
  }
  // Freed last, after its method was read and the handlers ran; a request in no slot is not freed
  // here.
  if (slot != nullptr) zubo_p2p_stun_request_free(req);
}

int sess_on_send(stun_session_t* sess, void*, const uint8_t* pkt, size_t len, const p2p_sockaddr_t*) {
  auto* sock = static_cast<turn_sock_t*>(zubo_p2p_stun_session_get_user_data(sess));
  // Every message goes to the server, whatever destination the session passes.
  return zubo_p2p_stun_udp_send(sock->udp, pkt, len, &sock->server);
}

int sess_on_rx_indication(stun_session_t* sess, void*, const stun_msg_t* msg, const p2p_sockaddr_t*) {
  auto* sock = static_cast<turn_sock_t*>(zubo_p2p_stun_session_get_user_data(sess));
  // Only a Data indication with both XOR-PEER-ADDRESS and DATA reaches on_rx_data.
  if (msg->type != ZUBO_P2P_STUN_DATA_INDICATION || sock->busy.closing) return 0;
  const auto* peer = reinterpret_cast<const stun_sockaddr_attr_t*>(
      zubo_p2p_stun_msg_find_attr(msg, ZUBO_P2P_STUN_ATTR_XOR_PEER_ADDR, 0));
  const auto* data = reinterpret_cast<const stun_binary_attr_t*>(
      zubo_p2p_stun_msg_find_attr(msg, ZUBO_P2P_STUN_ATTR_DATA, 0));
  if (peer == nullptr || data == nullptr || sock->cfg.on_rx_data == nullptr) return 0;
  sock->cfg.on_rx_data(sock, data->data, data->length, &peer->sockaddr);
  return 0;
}

int get_cred(void* user_data, int, int, const zubo_p2p_str_t*, stun_auth_cred_t* out) {
  const auto* sock = static_cast<const turn_sock_t*>(user_data);
  out->type = ZUBO_P2P_STUN_AUTH_LONG_TERM;
  // Until on_challenge has stored both realm and nonce, only the type is set. After that,
  // username, realm and nonce are copied whole, and the key is derived from username, realm and
  // password with key_len fixed at 16.
  if (sock->realm[0] == 0 || sock->nonce[0] == 0) return 0;
  std::memcpy(out->username, sock->cfg.username, sizeof out->username);
  std::memcpy(out->realm, sock->realm, sizeof out->realm);
  std::memcpy(out->nonce, sock->nonce, sizeof out->nonce);
  zubo_p2p_stun_create_long_term_key(out->key, sock->cfg.username, sock->realm, sock->cfg.password);
  out->key_len = 16;
  return 0;
}

void on_challenge(void* user_data, const char* realm, int realm_len, const char* nonce, int nonce_len) {
  auto* sock = static_cast<turn_sock_t*>(user_data);
  // A realm or nonce longer than ZUBO_P2P_STUN_MAX_REALM - 1 bytes is cut to that length, and both
  // are always NUL-terminated.
  const int rl = std::min(realm_len, ZUBO_P2P_STUN_MAX_REALM - 1);
  const int nl = std::min(nonce_len, ZUBO_P2P_STUN_MAX_REALM - 1);
  std::memcpy(sock->realm, realm, static_cast<size_t>(rl));
  sock->realm[rl] = 0;
  std::memcpy(sock->nonce, nonce, static_cast<size_t>(nl));
  sock->nonce[nl] = 0;
  P2P_LOG_DEBUG("set credential: realm(%.*s), nonce(%.*s)\n", rl, realm, nl, nonce);
}

void on_alloc_buf(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  auto* sock = static_cast<turn_sock_t*>(handle->data);
  *buf = uv_buf_init(reinterpret_cast<char*>(sock->rx), sizeof sock->rx);
}

void on_recv(uv_udp_t* udp, ssize_t nread, const uv_buf_t* buf, const sockaddr* from, unsigned) {
  auto* sock = static_cast<turn_sock_t*>(udp->data);
  // data is null once zubo_p2p_stun_udp_close has run, and a zero nread carries nothing.
  if (sock == nullptr || nread == 0) return;
  Guard guard(sock, finish_sock);
  // A receive error fails the allocation but does not close the socket.
  if (nread < 0) {
    P2P_LOG_ERROR("turn socket %d recv eof or error: %d(%s)\n", sock->fd, static_cast<int>(nread),
                  uv_strerror(static_cast<int>(nread)));
    fail(sock);
    return;
  }
  if (from == nullptr) return;
  p2p_sockaddr_t src;
  zubo_p2p_sockaddr_from_native(&src, from);
  if (!zubo_p2p_sockaddr_cmp(&src, &sock->server)) return;  // only the server speaks to this socket
  zubo_p2p_stun_session_on_rx_pkt(sock->sess, sock, reinterpret_cast<const uint8_t*>(buf->base),
                                  static_cast<size_t>(nread), nullptr, &src);
}

void on_resolved(uv_getaddrinfo_t* req, int status, addrinfo* res) {
  // Null means the socket detached this lookup while closing, and the request is already freed.
  auto* sock = static_cast<turn_sock_t*>(zubo_p2p_stun_resolve_owner(req, res));
  P2P_LOG_DEBUG("on nat64 discovery: status = %d\n", status);
  if (sock == nullptr) return;
  Guard guard(sock, finish_sock);
  // Cleared first, so finish_sock never detaches a lookup that has finished.
  sock->resolve = nullptr;
  const bool found = zubo_p2p_stun_resolved_addr(status, res, AF_INET6, &sock->server);
  // The lookup had no service, so the configured port is set here.
  if (found) zubo_p2p_sockaddr_set_port(&sock->server, static_cast<uint16_t>(sock->cfg.port));
  zubo_p2p_stun_resolve_free(req, res);
  if (found) {
    // Allocate goes out from alloc_timer on the next loop iteration, under its own guard.
    uv_timer_start(sock->alloc_timer, on_timer<send_allocate>, 0, 0);
  } else {
    fail(sock);
  }
}

}  // namespace

int zubo_p2p_turn_sock_config_init(turn_sock_cfg_t* cfg) {
  if (cfg == nullptr) return ZUBO_P2P_EINVAL;
  std::memset(cfg, 0, sizeof *cfg);
  // Defaults in ms: Refresh every 480 s, CreatePermission every 280 s, keepalive every 15 s.
  cfg->refresh_interval = 480000;
  cfg->permission_interval = 280000;
  cfg->keepalive_interval = 15000;
  return 0;
}

int zubo_p2p_turn_sock_create(const turn_sock_cfg_t* cfg, turn_sock_t** out) {
  if (out == nullptr || cfg == nullptr || cfg->loop == nullptr || cfg->on_state == nullptr) return ZUBO_P2P_EINVAL;
  P2P_LOG_DEBUG("create turn sock, server:%.*s:%d\n", static_cast<int>(sizeof cfg->server), cfg->server, cfg->port);
  auto* sock = static_cast<turn_sock_t*>(zubo_p2p_zalloc(sizeof(turn_sock_t)));
  if (sock == nullptr) return ZUBO_P2P_ENOMEM;
  sock->cfg = *cfg;
  // Forces each copied string to end inside its array, so a full array loses its last byte.
  sock->cfg.server[sizeof sock->cfg.server - 1] = 0;
  sock->cfg.username[sizeof sock->cfg.username - 1] = 0;
  sock->cfg.password[sizeof sock->cfg.password - 1] = 0;
  sock->release_state = kReleaseSent;  // nothing to release until the session exists
  uv_os_fd_t fd = -1;
  if (zubo_p2p_stun_udp_open(cfg->loop, &cfg->bind_addr, sock, on_alloc_buf, on_recv, ZUBO_P2P_LOG_SOURCE,
                             &sock->udp) != 0) {
    finish_sock(sock);
    return ZUBO_P2P_ENOMEM;
  }
  // The descriptor only feeds log lines; a handle without one still fails the create.
  const int rc = uv_fileno(reinterpret_cast<uv_handle_t*>(sock->udp), &fd);
  if (rc != 0 || fd < 0) {
    P2P_LOG_ERROR("invalid udp fileno, ret = %d, %d\n", rc, fd);
    finish_sock(sock);
    return ZUBO_P2P_ENOMEM;
  }
  sock->fd = fd;
  P2P_LOG_DEBUG("turn socket create, udp fd = %d\n", sock->fd);

  stun_session_cfg_t scfg;
  zubo_p2p_stun_session_config_init(&scfg);
  scfg.loop = cfg->loop;
  // Outgoing messages carry FINGERPRINT, and incoming requests are accepted and ignored.
  scfg.fingerprint = 1;
  scfg.on_send_msg = sess_on_send;
  scfg.on_request_complete = sess_on_request_complete;
  scfg.on_rx_indication = sess_on_rx_indication;
  scfg.on_rx_request = [](stun_session_t*, void*, const stun_msg_t*, const p2p_sockaddr_t*) { return 0; };
  sock->alloc_timer = make_timer(sock);
  sock->refresh_timer = make_timer(sock);
  sock->keepalive_timer = make_timer(sock);
  sock->perm_timer = make_timer(sock);
  // finish_sock copes with any of these still null, since each teardown step checks for it.
  if (sock->alloc_timer == nullptr || sock->refresh_timer == nullptr || sock->keepalive_timer == nullptr ||
      sock->perm_timer == nullptr || zubo_p2p_stun_session_create(&scfg, &sock->sess) != 0) {
    finish_sock(sock);
    return ZUBO_P2P_ENOMEM;
  }
  // From here a close sends a release Refresh.
  sock->release_state = kInUse;
  zubo_p2p_stun_session_set_user_data(sock->sess, sock);
  const stun_session_cred_t cred{sock, get_cred, on_challenge};
  zubo_p2p_stun_session_set_credential(sock->sess, &cred);

  if (cfg->bind_addr.family == ZUBO_P2P_AF_INET6) {
    if (zubo_p2p_stun_resolve(cfg->loop, sock->cfg.server, AF_INET6, sock, on_resolved, &sock->resolve) != 0) {
      P2P_LOG_ERROR("uv_getaddrinfo failed\n");
      // No release is sent when the lookup never started, since server holds no address.
      sock->release_state = kReleaseSent;
      finish_sock(sock);
      return ZUBO_P2P_ENOMEM;
    }
  } else {
    zubo_p2p_sockaddr_parse(&sock->server, sock->cfg.server, cfg->port);
    if (sock->server.family != ZUBO_P2P_AF_INET || !zubo_p2p_sockaddr_has_addr(&sock->server)) {
      // A name or no address: never sent to as 0.0.0.0 (this machine); fails on the next turn.
      P2P_LOG_ERROR("invalid turn server: %s\n", sock->cfg.server);
      sock->release_state = kReleaseSent;
      // The failure is reported from the timer after create has returned and *out is set, so
      // on_state never runs inside create.
      uv_timer_start(sock->alloc_timer, on_timer<fail>, 0, 0);
    } else {
      uv_timer_start(sock->alloc_timer, on_timer<send_allocate>, 0, 0);
    }
  }
  *out = sock;
  return 0;
}

int zubo_p2p_turn_sock_set_user_data(turn_sock_t* sock, void* data) {
  if (sock == nullptr) return ZUBO_P2P_EINVAL;
  sock->user_data = data;
  return 0;
}

void* zubo_p2p_turn_sock_get_user_data(const turn_sock_t* sock) { return sock != nullptr ? sock->user_data : nullptr; }

int zubo_p2p_turn_sock_get_relayed_addr(const turn_sock_t* sock, p2p_sockaddr_t* out) {
  if (sock == nullptr || out == nullptr) return ZUBO_P2P_EINVAL;
  // Only while allocated; before that or after a failure it returns ZUBO_P2P_ENOMEM.
  if (sock->alloc_state != kAllocated) return ZUBO_P2P_ENOMEM;
  zubo_p2p_sockaddr_copy(out, &sock->relayed);
  return 0;
}

int zubo_p2p_turn_sock_create_permission(turn_sock_t* sock, int count, const p2p_sockaddr_t* peers) {
  if (sock == nullptr || peers == nullptr || count <= 0) return ZUBO_P2P_ENOMEM;
  Guard guard(sock, finish_sock);
  int rc = 0;
  // Peers already listed, including repeats within peers, are skipped. With 30 listed and 4 new, 2
  // are added and ZUBO_P2P_ETOOMANY is returned, yet the request below carries all 32.
  for (int i = 0; i < count; ++i) {
    const bool listed = std::any_of(sock->peers, sock->peers + sock->peer_count,
                                    [&](const p2p_sockaddr_t& p) { return zubo_p2p_sockaddr_cmp(&p, &peers[i]); });
    if (listed) continue;
    if (sock->peer_count >= kMaxPeers) {
      rc = ZUBO_P2P_ETOOMANY;
      break;
    }
    zubo_p2p_sockaddr_copy(&sock->peers[sock->peer_count++], &peers[i]);
    char text[64];
    P2P_LOG_DEBUG("turn socket %d create permission for peer: %s\n", sock->fd,
                  zubo_p2p_sockaddr_print(&peers[i], text, sizeof text, 3));
  }
  send_permission(sock);
  // Restarting the timer puts the next renewal one full interval after this request.
  uv_timer_start(sock->perm_timer, on_timer<send_permission>, sock->cfg.permission_interval,
                 sock->cfg.permission_interval);
  return rc;
}

int zubo_p2p_turn_sock_send(turn_sock_t* sock, const uint8_t* data, size_t len, const p2p_sockaddr_t* peer) {
  if (sock == nullptr || data == nullptr || len == 0 || peer == nullptr) return ZUBO_P2P_EINVAL;
  Guard guard(sock, finish_sock);
  stun_request_t* ind = zubo_p2p_stun_request_new(ZUBO_P2P_STUN_SEND_INDICATION, &sock->server);
  // If the indication cannot be allocated, the data is dropped and 0 is still returned.
  if (ind == nullptr) return 0;
  zubo_p2p_stun_msg_add_sockaddr_attr(&ind->msg, ZUBO_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, peer);
  zubo_p2p_stun_msg_add_binary_attr(&ind->msg, ZUBO_P2P_STUN_ATTR_DATA, data, static_cast<uint16_t>(len));
  // Sent whatever the allocation state.
  zubo_p2p_stun_session_send_indication(sock->sess, sock, ind);
  zubo_p2p_stun_request_free(ind);
  return 0;
}

int zubo_p2p_turn_sock_release(turn_sock_t* sock) {
  if (sock == nullptr) return ZUBO_P2P_EINVAL;
  // A second call, a create that never had a server address, or a failed lookup start makes this a
  // no-op.
  if (sock->release_state != kInUse) return 0;
  Guard guard(sock, finish_sock);
  sock->release_state = kReleaseAsked;
  // Sends the LIFETIME 0 Refresh. After it no Allocate, CreatePermission or keepalive goes out,
  // but the socket stays open until closed.
  send_refresh(sock);
  return 0;
}

int zubo_p2p_turn_sock_close(turn_sock_t* sock) {
  if (sock == nullptr) return ZUBO_P2P_EINVAL;
  P2P_LOG_DEBUG("turn socket close\n");
  // Hands finish_sock to the busy helper as the teardown.
  return zubo_p2p_busy_destroy(sock, finish_sock);
}
