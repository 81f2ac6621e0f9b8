/*
 * Keeps one UDP socket and learns its public address from a STUN server with a Binding request. A
 * stun_session_t with FINGERPRINT and short-term credentials from the configuration builds, sends
 * and matches the request. sess_on_request_complete stores the mapped address and reports it
 * through on_status. on_recv passes the server's Binding responses carrying this socket's id
 * prefix to the session, and everything else to on_rx_data. With an IPv6 bind address the server
 * name is first resolved to IPv6, and IPv4 destinations are reached through a NAT64 address
 * derived from the server.
 */
#include "p2p/src/stun/zubo_stun_socket.h"

#include <netdb.h>

#include <cstdlib>
#include <cstring>

#include "p2p/src/stun/zubo_stun_busy.h"
#include "p2p/src/stun/zubo_stun_session.h"
#include "p2p/src/stun/zubo_stun_udp.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"
#include "p2p/src/zubo_pool.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_stun_socket"

struct stun_sock_t {
  void* user_data;
  stun_sock_cfg_t cfg;
  p2p_sockaddr_t server;
  // Last public address learned; empty until the first success.
  p2p_sockaddr_t mapped;
  uv_udp_t* udp;
  // Outstanding name lookup; null once it has ended.
  uv_getaddrinfo_t* resolve;
  uint8_t tsx_id[12];  // the first 10 bytes name this socket's Binding requests
  stun_session_t* sess;
  // The single Binding request in flight; send_binding makes no new one while this is set.
  stun_request_t* pending;
  uv_timer_t* fail_timer;  // reports a server that cannot be used, on the next loop turn
  // Status handed to on_status when the fail timer fires.
  int fail_status;
  // Receive area reused for every datagram; longer datagrams arrive cut and are dropped.
  uint8_t rx[2048];
  zubo_p2p_busy_t busy;
};

namespace {

using Guard = zubo_p2p_busy_guard<stun_sock_t>;

// Teardown order: the lookup is detached and the socket closed. The pending request is cancelled
// in the session before its template is freed. Then the fail timer is closed, the session
// destroyed and the block freed.
void finish_sock(stun_sock_t* sock) {
  if (sock->resolve != nullptr) zubo_p2p_stun_resolve_detach(sock->resolve);
  zubo_p2p_stun_udp_close(sock->udp);
  if (sock->pending != nullptr) {
    if (sock->sess != nullptr) zubo_p2p_stun_session_cancel_request(sock->sess, sock->pending);
    zubo_p2p_stun_request_free(sock->pending);
  }
  if (sock->fail_timer != nullptr) {
    uv_timer_stop(sock->fail_timer);
    uv_close(reinterpret_cast<uv_handle_t*>(sock->fail_timer), zubo_p2p_misc_release_uv_handle);
  }
  if (sock->sess != nullptr) zubo_p2p_stun_session_destroy(sock->sess);
  std::free(sock);
}

// on_status is suppressed once close has been requested.
void report(stun_sock_t* sock, int status) {
  if (!sock->busy.closing) sock->cfg.on_status(sock, status);
}

void free_pending(stun_sock_t* sock) {
  zubo_p2p_stun_request_free(sock->pending);
  sock->pending = nullptr;
}

// Keeps at most one request at a time. For example, if bytes 10-11 hold 7 as a host-order word,
// the next request's id ends in 8 while its first 10 bytes stay the same.
void send_binding(stun_sock_t* sock) {
  if (sock->pending != nullptr) return;
  // The last 16-bit word counts this socket's requests.
  uint16_t last;
  std::memcpy(&last, sock->tsx_id + 10, 2);
  ++last;
  std::memcpy(sock->tsx_id + 10, &last, 2);
  sock->pending = zubo_p2p_stun_request_new(ZUBO_P2P_STUN_BINDING_REQUEST, &sock->server);
  if (sock->pending == nullptr) return;
  std::memcpy(sock->pending->msg.tsx_id, sock->tsx_id, 12);
  // Token 1 is not read by this file's session callbacks. On failure the template is freed, so a
  // later call can try again.
  if (zubo_p2p_stun_session_send_request(sock->sess, reinterpret_cast<void*>(1), sock->pending) != 0) {
    free_pending(sock);
  }
}

// Fires on a loop turn after create has returned, so the caller already holds the socket when
// on_status runs.
void on_fail_timer(uv_timer_t* timer) {
  auto* sock = static_cast<stun_sock_t*>(timer->data);
  Guard guard(sock, finish_sock);
  report(sock, sock->fail_status);
}

// A server address this machine cannot send to is reported on the next loop turn.
void fail_later(stun_sock_t* sock, int status) {
  // If the timer cannot be allocated, nothing is reported.
  sock->fail_status = status;
  sock->fail_timer = static_cast<uv_timer_t*>(zubo_p2p_zalloc(sizeof(uv_timer_t)));
  if (sock->fail_timer == nullptr) return;
  uv_timer_init(sock->cfg.loop, sock->fail_timer);
  sock->fail_timer->data = sock;
  uv_timer_start(sock->fail_timer, on_fail_timer, 0, 0);
}

// Session send hook: every outgoing STUN message leaves through zubo_p2p_stun_sock_send, which
// applies the NAT64 mapping.
int sess_on_send(stun_session_t* sess, void*, const uint8_t* pkt, size_t len, const p2p_sockaddr_t* dst) {
  return zubo_p2p_stun_sock_send(static_cast<stun_sock_t*>(zubo_p2p_stun_session_get_user_data(sess)), pkt, len, dst);
}

// The template is freed first, so a new Binding can be sent from inside on_status.
void sess_on_request_complete(stun_session_t* sess, void*, stun_request_t*, int status, const stun_msg_t* response,
                              const p2p_sockaddr_t*) {
  auto* sock = static_cast<stun_sock_t*>(zubo_p2p_stun_session_get_user_data(sess));
  Guard guard(sock, finish_sock);
  free_pending(sock);
  // Errors and time-outs go to on_status with the session's status unchanged.
  if (status != 0) {
    P2P_LOG_ERROR("sess_on_request_complete: status = %d\n", status);
    report(sock, status);
    return;
  }
  // XOR-MAPPED-ADDRESS is preferred; a plain MAPPED-ADDRESS is the fallback.
  const auto* attr = reinterpret_cast<const stun_sockaddr_attr_t*>(
      zubo_p2p_stun_msg_find_attr(response, ZUBO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0));
  if (attr == nullptr) {
    P2P_LOG_ERROR("not get ZUBO_P2P_STUN_ATTR_XOR_MAPPED_ADDR\n");
    attr = reinterpret_cast<const stun_sockaddr_attr_t*>(
        zubo_p2p_stun_msg_find_attr(response, ZUBO_P2P_STUN_ATTR_MAPPED_ADDR, 0));
  }
  if (attr == nullptr) {
    P2P_LOG_ERROR("sess_on_request_complete: status = %d, no mapped attr\n", status);
    report(sock, ZUBO_P2P_ESTUNNOMAPPEDADDR);
    return;
  }
  // on_status(0) is sent only for the first address or a changed one; a repeat of the same mapped
  // address is silent.
  if (!zubo_p2p_sockaddr_has_addr(&sock->mapped) || !zubo_p2p_sockaddr_cmp(&sock->mapped, &attr->sockaddr)) {
    zubo_p2p_sockaddr_copy(&sock->mapped, &attr->sockaddr);
    report(sock, 0);
  }
}

// Returns the short-term credential from the configured username and password for every direction
// and kind, so both requests and incoming responses use it.
int get_cred(void* user_data, int, int, const zubo_p2p_str_t*, stun_auth_cred_t* out) {
  const auto* sock = static_cast<const stun_sock_t*>(user_data);
  zubo_p2p_stun_short_term_cred(sock->cfg.username, sock->cfg.password, out);
  return 0;
}

// Each read is offered the whole rx area.
void on_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  auto* sock = static_cast<stun_sock_t*>(handle->data);
  *buf = uv_buf_init(reinterpret_cast<char*>(sock->rx), sizeof sock->rx);
}

void on_recv(uv_udp_t* udp, ssize_t nread, const uv_buf_t* buf, const sockaddr* from, unsigned flags) {
  auto* sock = static_cast<stun_sock_t*>(udp->data);
  // Errors, empty reads and reads without a sender are ignored.
  if (sock == nullptr || nread <= 0 || from == nullptr) return;
  if ((flags & UV_UDP_PARTIAL) != 0) {
    // Cut by the kernel to the area: never passed on as if whole.
    P2P_LOG_WARN("stun sock: datagram over %d bytes dropped\n", static_cast<int>(sizeof sock->rx));
    return;
  }
  Guard guard(sock, finish_sock);
  p2p_sockaddr_t src;
  zubo_p2p_sockaddr_from_native(&src, from);
  const auto* pkt = reinterpret_cast<const uint8_t*>(buf->base);
  const size_t len = static_cast<size_t>(nread);
  // A datagram is ours only if it is valid STUN and its type, with the indication-class bits
  // cleared, is the Binding response type. Its bytes 8-17 must match this socket's 10-byte id
  // prefix, and it must come from the server. The type is read big-endian from bytes 0-1. Matching
  // only 10 bytes accepts a reply to any of this socket's requests.
  const bool ours = zubo_p2p_stun_msg_check(pkt, len, ZUBO_P2P_STUN_IS_DATAGRAM | ZUBO_P2P_STUN_CHECK_PACKET) == 0 &&
                    ((pkt[0] << 8 | pkt[1]) & ~ZUBO_P2P_STUN_INDICATION_CLASS) == ZUBO_P2P_STUN_BINDING_RESPONSE &&
                    std::memcmp(pkt + 8, sock->tsx_id, 10) == 0 && zubo_p2p_sockaddr_cmp(&src, &sock->server);
  if (ours) {
    zubo_p2p_stun_session_on_rx_pkt(sock->sess, nullptr, pkt, len, nullptr, &src);
  } else if (sock->cfg.on_rx_data != nullptr && !sock->busy.closing) {
    sock->cfg.on_rx_data(sock, pkt, len, &src);
  }
}

void on_resolved(uv_getaddrinfo_t* req, int status, addrinfo* res) {
  auto* sock = static_cast<stun_sock_t*>(zubo_p2p_stun_resolve_owner(req, res));
  P2P_LOG_DEBUG("stun sock on nat64 discovery: status = %d\n", status);
  // With no owner returned, the result is not used.
  if (sock == nullptr) return;
  Guard guard(sock, finish_sock);
  // Cleared first, so that finish_sock does not detach a lookup that has already ended.
  sock->resolve = nullptr;
  // Only an IPv6 result is taken, and the configured port is set on it.
  const bool found = zubo_p2p_stun_resolved_addr(status, res, AF_INET6, &sock->server);
  if (found) {
    zubo_p2p_sockaddr_set_port(&sock->server, static_cast<uint16_t>(sock->cfg.port));
    char text[64];
    P2P_LOG_DEBUG("stun server: %s\n", zubo_p2p_sockaddr_print(&sock->server, text, sizeof text, 3));
  }
  zubo_p2p_stun_resolve_free(req, res);
  if (found) {
    send_binding(sock);
  } else {
    // With no IPv6 address found, on_status gets -1.
    report(sock, -1);
  }
}

}  // namespace

// All fields are zero: no callbacks, an empty server and empty credentials.
int zubo_p2p_stun_sock_config_init(stun_sock_cfg_t* cfg) {
  if (cfg == nullptr) return ZUBO_P2P_EINVAL;
  std::memset(cfg, 0, sizeof *cfg);
  return 0;
}

int zubo_p2p_stun_sock_create(const stun_sock_cfg_t* cfg, stun_sock_t** out) {
  // loop and on_status are required; the other callbacks may be null.
  if (cfg == nullptr || out == nullptr || cfg->loop == nullptr || cfg->on_status == nullptr) return ZUBO_P2P_EINVAL;
  P2P_LOG_DEBUG("create stun sock, server:%.*s:%d\n", static_cast<int>(sizeof cfg->server), cfg->server, cfg->port);
  auto* sock = static_cast<stun_sock_t*>(zubo_p2p_zalloc(sizeof(stun_sock_t)));
  if (sock == nullptr) return ZUBO_P2P_ENOMEM;
  sock->cfg = *cfg;
  // The copied server and username are NUL-terminated at their last byte, so oversized input is
  // cut.
  sock->cfg.server[sizeof sock->cfg.server - 1] = 0;
  sock->cfg.username[sizeof sock->cfg.username - 1] = 0;
  // A random 12-byte id whose first 10 bytes name this socket. If that fails, or opening the UDP
  // socket fails, everything is freed and ZUBO_P2P_ENOMEM is returned.
  if (zubo_p2p_misc_random_bytes(sock->tsx_id, sizeof sock->tsx_id) != 0 ||
      zubo_p2p_stun_udp_open(cfg->loop, &cfg->bind_addr, sock, on_alloc, on_recv, ZUBO_P2P_LOG_SOURCE, &sock->udp) !=
          0) {
    finish_sock(sock);
    return ZUBO_P2P_ENOMEM;
  }
  stun_session_cfg_t scfg;
  zubo_p2p_stun_session_config_init(&scfg);
  scfg.loop = cfg->loop;
  scfg.fingerprint = 1;
  scfg.on_send_msg = sess_on_send;
  scfg.on_request_complete = sess_on_request_complete;
  if (zubo_p2p_stun_session_create(&scfg, &sock->sess) != 0) {
    finish_sock(sock);
    return ZUBO_P2P_ENOMEM;
  }
  zubo_p2p_stun_session_set_user_data(sock->sess, sock);
  const stun_session_cred_t cred{sock, get_cred, nullptr};
  zubo_p2p_stun_session_set_credential(sock->sess, &cred);

  // IPv6 bind: the server name is looked up asynchronously, and the Binding is sent from
  // on_resolved.
  if (cfg->bind_addr.family == ZUBO_P2P_AF_INET6) {
    if (zubo_p2p_stun_resolve(cfg->loop, sock->cfg.server, AF_INET6, sock, on_resolved, &sock->resolve) != 0) {
      P2P_LOG_ERROR("uv_getaddrinfo failed\n");
      finish_sock(sock);
      return ZUBO_P2P_ENOMEM;
    }
    *out = sock;
    return 0;
  }
  // IPv4 bind: the server must be a literal IPv4 address.
  zubo_p2p_sockaddr_parse(&sock->server, sock->cfg.server, cfg->port);
  *out = sock;
  // *out is already set, so the call succeeds and fail_later reports ZUBO_P2P_ESTUNINSERVER later.
  if (sock->server.family != ZUBO_P2P_AF_INET || !zubo_p2p_sockaddr_has_addr(&sock->server)) {
    // A name or no address: never sent to as 0.0.0.0 (this machine).
    P2P_LOG_ERROR("invalid stun server: %s\n", sock->cfg.server);
    fail_later(sock, ZUBO_P2P_ESTUNINSERVER);
    return 0;
  }
  // Guarded because the send runs session code that can call back into this socket.
  Guard guard(sock, finish_sock);
  send_binding(sock);
  return 0;
}

int zubo_p2p_stun_sock_set_user_data(stun_sock_t* sock, void* data) {
  if (sock == nullptr) return ZUBO_P2P_EINVAL;
  sock->user_data = data;
  return 0;
}

void* zubo_p2p_stun_sock_get_user_data(const stun_sock_t* sock) { return sock != nullptr ? sock->user_data : nullptr; }

// A destination of the same family is sent as given. An IPv4 destination from an IPv6 socket
// becomes a NAT64 address built with the resolved server, and any other mix gives ZUBO_P2P_EINVAL.
// The UDP send result is not returned.
int zubo_p2p_stun_sock_send(stun_sock_t* sock, const uint8_t* data, size_t len, const p2p_sockaddr_t* dst) {
  if (sock == nullptr || data == nullptr || dst == nullptr) return ZUBO_P2P_EINVAL;
  p2p_sockaddr_t to;
  zubo_p2p_sockaddr_copy(&to, dst);
  if (dst->family != sock->cfg.bind_addr.family) {
    if (sock->cfg.bind_addr.family != ZUBO_P2P_AF_INET6 || dst->family != ZUBO_P2P_AF_INET) return ZUBO_P2P_EINVAL;
    zubo_p2p_sockaddr_synthesize_nat64(&to, dst, &sock->server);
    if (to.family != ZUBO_P2P_AF_INET6) return ZUBO_P2P_EINVAL;
  }
  zubo_p2p_stun_udp_send(sock->udp, data, len, &to);
  return 0;
}

// count is in/out: capacity in, number written out. A specific bound address is the only answer. A
// wildcard bind lists global-scope interface addresses of the bound family, each with the bound
// port. For example, with port 5000, capacity 2 and three global IPv4 interfaces, the first two
// are returned with port 5000.
int zubo_p2p_stun_sock_get_local_addrs(stun_sock_t* sock, p2p_sockaddr_t* addrs, int* count) {
  if (sock == nullptr || addrs == nullptr || count == nullptr) return ZUBO_P2P_EINVAL;
  sockaddr_storage bound{};
  int len = sizeof bound;
  if (uv_udp_getsockname(sock->udp, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    P2P_LOG_ERROR("stun sock get bound address failed\n");
    return ZUBO_P2P_ENOMEM;
  }
  p2p_sockaddr_t self;
  zubo_p2p_sockaddr_from_native(&self, reinterpret_cast<sockaddr*>(&bound));
  const int capacity = *count;
  *count = 0;
  if (capacity <= 0) return 0;
  if (zubo_p2p_sockaddr_has_addr(&self)) {
    P2P_LOG_INFO("has bound address\n");
    zubo_p2p_sockaddr_copy(&addrs[0], &self);
    *count = 1;
    return 0;
  }
  uv_interface_address_t* ifs = nullptr;
  int n = 0;
  // If the interfaces cannot be listed, count stays 0 and the call still returns 0.
  if (uv_interface_addresses(&ifs, &n) != 0) return 0;
  const uint16_t port = zubo_p2p_sockaddr_get_port(&self);
  for (int i = 0; i < n && *count < capacity; ++i) {
    const sockaddr* a = reinterpret_cast<const sockaddr*>(&ifs[i].address);
    if (a->sa_family != bound.ss_family || zubo_p2p_misc_addr_scope(a) != ZUBO_P2P_ADDR_GLOBAL) continue;
    zubo_p2p_sockaddr_from_native(&addrs[*count], a);
    zubo_p2p_sockaddr_set_port(&addrs[*count], port);
    ++*count;
  }
  uv_free_interface_addresses(ifs, n);
  return 0;
}

// local has room for one address; when none is found, it falls back to the configured bind
// address.
int zubo_p2p_stun_sock_get_mapped_addr(stun_sock_t* sock, p2p_sockaddr_t* mapped, p2p_sockaddr_t* local) {
  if (sock == nullptr || mapped == nullptr || local == nullptr) return ZUBO_P2P_EINVAL;
  zubo_p2p_sockaddr_copy(mapped, &sock->mapped);
  int count = 1;
  const int rc = zubo_p2p_stun_sock_get_local_addrs(sock, local, &count);
  if (rc != 0) return rc;
  if (count == 0) zubo_p2p_sockaddr_copy(local, &sock->cfg.bind_addr);
  return 0;
}

// Hands finish_sock to the busy helper, the same way the session is destroyed.
int zubo_p2p_stun_sock_close(stun_sock_t* sock) {
  if (sock == nullptr) return ZUBO_P2P_EINVAL;
  P2P_LOG_DEBUG("stun socket close\n");
  return zubo_p2p_busy_destroy(sock, finish_sock);
}
