/*
 * Implements the UDP form of the relay socket as a table of callbacks that the shared relay socket
 * code calls. Connecting binds a handle to the wildcard address. An IPv4 host is parsed directly,
 * while an IPv6 host is resolved asynchronously. In both cases ready() takes the descriptor,
 * starts reading and reports the outcome through relay_sock_on_connect. Each datagram then goes
 * through zubo_p2p_udp_sock_receive, which keeps only datagrams from the stored server address and
 * sends whole root TLV units to the handshake, heartbeat or data handler by root type. The
 * handle's close callback and the resolver callback each finish with relay_sock_unref.
 */
#include "p2p/src/relay/zubo_udp_socket.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_udp_socket"

#include <cstring>
#include <new>

#include "p2p/src/relay/zubo_tlv.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"

namespace {

// base must stay the first member, because udp() reinterprets a relay_sock_t pointer as the
// enclosing udp_sock_t.
struct udp_sock_t {
  relay_sock_t base;  // first: the common record
  uv_udp_t handle;
  bool handle_open;
  uv_getaddrinfo_t resolve_req;
  bool resolving;
  sockaddr_storage server;
  char server_text[64];  // address only, for the receive filter
  // on_alloc hands out this whole area for every read. A datagram longer than UDP_RELAY_RECV_AREA
  // (4096) therefore arrives flagged partial and is dropped.
  uint8_t recv_area[UDP_RELAY_RECV_AREA];
};

// Valid only for records made by udp_alloc, since it relies on base sitting at offset zero.
udp_sock_t* udp(relay_sock_t* s) { return reinterpret_cast<udp_sock_t*>(s); }

// Address text of an IPv4 or IPv6 socket address, without the port.
bool addr_text(const sockaddr* a, char* out, size_t cap) {
  if (a->sa_family == AF_INET) return uv_ip4_name(reinterpret_cast<const sockaddr_in*>(a), out, cap) == 0;
  if (a->sa_family == AF_INET6) return uv_ip6_name(reinterpret_cast<const sockaddr_in6*>(a), out, cap) == 0;
  // Any other family yields false, and the receive filter treats such a source as foreign.
  return false;
}

// The suggested size is ignored, so reads allocate nothing and every datagram lands in the same
// per-socket area, valid only until the next read.
void on_alloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
  udp_sock_t* u = udp(static_cast<relay_sock_t*>(h->data));
  *buf = uv_buf_init(reinterpret_cast<char*>(u->recv_area), sizeof u->recv_area);
}

// libuv also calls this with nread 0 and a null source when there is nothing more to read; the
// receive function ignores that case.
void on_recv(uv_udp_t* h, ssize_t nread, const uv_buf_t* buf, const sockaddr* from, unsigned flags) {
  auto* s = static_cast<relay_sock_t*>(h->data);
  zubo_p2p_udp_sock_receive(s, reinterpret_cast<const uint8_t*>(buf->base), nread, from,
                            (flags & UV_UDP_PARTIAL) != 0);
}

int start_read(relay_sock_t* s) {
  udp_sock_t* u = udp(s);
  // Before connect or after close the handle is not initialised, so this returns -1 and leaves
  // reading unset.
  if (!u->handle_open) return -1;
  const int ret = uv_udp_recv_start(&u->handle, on_alloc, on_recv);
  if (ret != 0) {
    P2P_LOG_ERROR("failed to start udp read\n");
    return -1;
  }
  // The flag lets stop_read skip uv_udp_recv_stop when reading was never started.
  s->reading = 1;
  return 0;
}

void stop_read(relay_sock_t* s) {
  udp_sock_t* u = udp(s);
  if (u->handle_open && s->reading) uv_udp_recv_stop(&u->handle);
  s->reading = 0;
}

// The server address is known: descriptor, receiving, connected.
void ready(udp_sock_t* u) {
  relay_sock_t* s = &u->base;
  uv_os_fd_t fd = -1;
  const int ret = uv_fileno(reinterpret_cast<uv_handle_t*>(&u->handle), &fd);
  if (ret != 0) {
    P2P_LOG_ERROR("invalid udp fileno, ret = %d, %d\n", ret, fd);
    relay_sock_on_connect(s, false);
    return;
  }
  s->fd = fd;
  P2P_LOG_DEBUG("udp socket create, fd = %d\n", fd);
  // The connect is reported as successful only if both the descriptor lookup and the read start
  // succeed.
  relay_sock_on_connect(s, start_read(s) == 0);
}

void on_resolved(uv_getaddrinfo_t* req, int status, addrinfo* res) {
  auto* s = static_cast<relay_sock_t*>(req->data);
  udp_sock_t* u = udp(s);
  // Cleared first so that udp_close no longer tries to cancel a request that has already
  // completed.
  u->resolving = false;
  sockaddr_in6 addr;
  // A socket destroyed while resolution was pending gets no connect report, but the address list
  // is still freed and the reference still dropped.
  if (!s->destroyed) {
    if (!relay_sock_resolved_addr(s, status, res, &addr)) {
      relay_sock_on_connect(s, false);
    } else {
      // The resolved address is always stored as sockaddr_in6, so the server family becomes
      // AF_INET6 and the receive filter accepts only IPv6 sources.
      std::memcpy(&u->server, &addr, sizeof addr);
      uv_ip6_name(&addr, u->server_text, sizeof u->server_text);
      P2P_LOG_INFO("server ipv6 addr: [%s:%d]\n", u->server_text, s->cfg.port);
      ready(u);
    }
  }
  uv_freeaddrinfo(res);
  relay_sock_unref(s);
}

int udp_connect(relay_sock_t* s) {
  udp_sock_t* u = udp(s);
  if (uv_udp_init(s->cfg.loop, &u->handle) != 0) {
    P2P_LOG_ERROR("malloc & memset(0) uv_udp_t failed\n");
    return RELAY_FAIL;
  }
  u->handle.data = s;
  u->handle_open = true;
  // This reference belongs to the open handle and is released by on_handle_closed once uv_close
  // finishes.
  ++s->pending;
  sockaddr_storage local;
  // Binding creates the descriptor that ready() queries; the family of the wildcard address
  // follows cfg.ipv6.
  const int ret = uv_udp_bind(&u->handle, relay_sock_any_addr(s, &local), 0);
  if (ret != 0) {
    P2P_LOG_ERROR("uv_udp_bind %s failed, ret = %d, %s\n", s->cfg.ipv6 ? "IPV6" : "IPV4", ret, uv_strerror(ret));
    return RELAY_FAIL;
  }
  if (!s->cfg.ipv6) {
    sockaddr_in server;
    // uv_ip4_addr does no name lookup, so an IPv4 host must already be a numeric address.
    if (uv_ip4_addr(s->cfg.host, s->cfg.port, &server) != 0) return RELAY_FAIL;
    std::memcpy(&u->server, &server, sizeof server);
    addr_text(reinterpret_cast<const sockaddr*>(&server), u->server_text, sizeof u->server_text);
    P2P_LOG_INFO("udp to %s at %llu\n", s->cfg.host, static_cast<unsigned long long>(zubo_p2p_misc_get_time_ms()));
    ready(u);
    // ready() has already reported the outcome, and connect_status 1 means that report was a
    // success.
    return s->connect_status == 1 ? RELAY_STAY : RELAY_FAIL;
  }
  if (relay_sock_resolve(s, &u->resolve_req, SOCK_DGRAM, on_resolved) != 0) return RELAY_FAIL;
  u->resolving = true;
  // The outcome arrives later, in on_resolved.
  return RELAY_STAY;
}

int udp_write(relay_sock_t* s, const uint8_t* data, size_t len) {
  udp_sock_t* u = udp(s);
  // Writes made before a successful connect, or with empty data, return RELAY_ERR_ARG without
  // touching the socket.
  if (!u->handle_open || s->connect_status != 1 || data == nullptr || len == 0) return RELAY_ERR_ARG;
  const uv_buf_t buf = uv_buf_init(const_cast<char*>(reinterpret_cast<const char*>(data)), static_cast<unsigned>(len));
  // uv_udp_try_send does not queue. The result is libuv's: the number of bytes sent, or a negative
  // error such as UV_EAGAIN.
  return uv_udp_try_send(&u->handle, &buf, 1, reinterpret_cast<const sockaddr*>(&u->server));
}

void on_handle_closed(uv_handle_t* h) { relay_sock_unref(static_cast<relay_sock_t*>(h->data)); }

void udp_close(relay_sock_t* s) {
  udp_sock_t* u = udp(s);
  // If the lookup is already running the cancel fails, and on_resolved still runs later; it checks
  // destroyed.
  if (u->resolving) uv_cancel(reinterpret_cast<uv_req_t*>(&u->resolve_req));
  if (u->handle_open) {
    // Cleared before uv_close, so later reads, writes or closes treat the handle as gone.
    u->handle_open = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&u->handle), on_handle_closed);
  }
}

void udp_free(relay_sock_t* s) { delete udp(s); }

relay_sock_t* udp_alloc() {
  // Value-initialised, so the flags start false and the addresses zeroed before connect.
  auto* u = new (std::nothrow) udp_sock_t{};
  return u == nullptr ? nullptr : &u->base;
}

// The same udp_write fills both write slots of the transport.
const relay_transport_t kUdp = {"udp",      true,      udp_connect, udp_write, udp_write, stop_read,
                                start_read, udp_close, udp_free,    udp_alloc};

}  // namespace

relay_sock_t* zubo_p2p_udp_sock_create(const relay_sock_cfg_t* cfg) { return relay_sock_create(cfg, &kUdp); }

void zubo_p2p_udp_sock_receive(relay_sock_t* s, const uint8_t* data, ssize_t nread, const sockaddr* from,
                               bool truncated) {
  udp_sock_t* u = udp(s);
  // An empty read with a null source, or an empty datagram, is dropped here.
  if (s->destroyed || from == nullptr || nread == 0) return;
  char text[64] = {};
  // The family and the address text must both match the server. Ports are not compared, so any
  // port on the server host passes.
  if (from->sa_family != u->server.ss_family || !addr_text(from, text, sizeof text) ||
      std::strcmp(text, u->server_text) != 0) {
    P2P_LOG_DEBUG("udp %d datagram from another address ignored\n", s->fd);
    return;
  }
  if (nread < 0) {
    P2P_LOG_ERROR("udp socket %d recv EOF or Error: %d(%s)\n", s->fd, static_cast<int>(nread),
                  uv_strerror(static_cast<int>(nread)));
    relay_sock_on_io_error(s);
    return;
  }
  const size_t len = static_cast<size_t>(nread);
  P2P_LOG_TRACE("udp socket recv success [%4zu] < ----------\n", len);
  // The kernel cut this datagram to fit the area, so it cannot hold a whole unit.
  if (truncated) {
    P2P_LOG_ERROR("udp %d truncated datagram dropped\n", s->fd);
    return;
  }
  if (len < ZUBO_TLV_HEADER_LEN) {
    P2P_LOG_ERROR("invalid udp header [4B]\n");
    return;
  }
  uint16_t type = 0, length = 0;
  // The result needs no check because len >= 4 was tested just above.
  zubo_p2p_tlv_get_root(data, &type, &length);
  // Example: a 20-byte datagram whose header claims length 24 needs 28 bytes and is dropped. Bytes
  // after a complete unit are passed on with the full len.
  if (ZUBO_TLV_HEADER_LEN + length > len) {
    P2P_LOG_DEBUG("not enough data for whole root TLV\n");
    return;
  }
  if (type == ZUBO_TLV_ROOT_HANDSHAKE) {
    relay_sock_on_handshake(s, data, len);
  } else if (type == ZUBO_TLV_ROOT_HEARTBEAT) {
    relay_sock_on_heartbeat(s);
  } else {
    relay_sock_on_data(s, data, len);
  }
}
