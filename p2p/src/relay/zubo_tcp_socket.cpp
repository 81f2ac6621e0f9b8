/*
 * Implements the TCP transport for the shared relay socket. tcp_sock_t extends relay_sock_t with
 * the libuv handle, requests and buffers, and kTcp hands its functions to relay_sock_create.
 * Connecting binds to the any-address, then either connects directly to an IPv4 literal or
 * resolves the host first for IPv6. Opening the handle, each connect and each write add to
 * base.pending, and their callbacks, like the resolve callback, end with relay_sock_unref, so the
 * record outlives them. Reads land in read_area and pass through zubo_p2p_tcp_sock_feed, which
 * reassembles TLV units in stream and dispatches each one by root type.
 */
#include "p2p/src/relay/zubo_tcp_socket.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_tcp_socket"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "p2p/src/relay/zubo_tlv.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"

namespace {

constexpr size_t kDataUnitCap = 2048;

// base must stay the first member, because tcp() and the transport functions reinterpret a
// relay_sock_t* as the whole record. pending_write counts bytes handed to uv_write whose callback
// has not run yet. fill counts the received bytes at the front of stream that are not handled yet.
struct tcp_sock_t {
  relay_sock_t base;  // first: the common record
  uv_tcp_t handle;
  bool handle_open;
  uv_connect_t connect_req;
  uv_getaddrinfo_t resolve_req;
  bool resolving;
  uint8_t read_area[TCP_RELAY_READ_AREA];
  uint32_t pending_write;
  uint8_t stream[TCP_RELAY_STREAM_CAP];
  uint32_t fill;
};

// One heap block per write holds the libuv request, its owner and a copy of the data. uv_write
// does not copy the bytes, so the block must live until on_written.
struct write_req_t {
  uv_write_t req;
  tcp_sock_t* sock;
  uint32_t len;
  uint8_t data[];
};

tcp_sock_t* tcp(relay_sock_t* s) { return reinterpret_cast<tcp_sock_t*>(s); }

uv_stream_t* stream_of(tcp_sock_t* t) { return reinterpret_cast<uv_stream_t*>(&t->handle); }

// A failed uv_fileno leaves base.fd at its previous value.
void read_descriptor(tcp_sock_t* t) {
  uv_os_fd_t fd = -1;
  const int ret = uv_fileno(reinterpret_cast<uv_handle_t*>(&t->handle), &fd);
  if (ret != 0) {
    P2P_LOG_ERROR("invalid tcp fileno, ret = %d, %d\n", ret, fd);
    return;
  }
  t->base.fd = fd;
  P2P_LOG_DEBUG("tcp socket create, fd = %d\n", fd);
}

// libuv's size hint is ignored; each read gets the whole read_area, which on_read passes to feed
// before another read can reuse it.
void on_alloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
  tcp_sock_t* t = tcp(static_cast<relay_sock_t*>(h->data));
  *buf = uv_buf_init(reinterpret_cast<char*>(t->read_area), sizeof t->read_area);
}

void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t*) {
  auto* s = static_cast<relay_sock_t*>(stream->data);
  // An nread of 0 means nothing was read and is not an error. Reads that arrive after destroy are
  // dropped.
  if (s->destroyed || nread == 0) return;
  // A negative nread covers end of stream as well as errors. Reading is stopped before the machine
  // is told.
  if (nread < 0) {
    P2P_LOG_ERROR("tcp socket %d recv EOF or Error: %d(%s)\n", s->fd, static_cast<int>(nread),
                  uv_strerror(static_cast<int>(nread)));
    s->transport->stop_read(s);
    relay_sock_on_io_error(s);
    return;
  }
  P2P_LOG_TRACE("tcp socket <<< [%4d]\n", static_cast<int>(nread));
  zubo_p2p_tcp_sock_feed(s, tcp(s)->read_area, static_cast<size_t>(nread));
}

int start_read(relay_sock_t* s) {
  tcp_sock_t* t = tcp(s);
  // Returns -1 when the handle was never opened or has already been closed.
  if (!t->handle_open) return -1;
  const int ret = uv_read_start(stream_of(t), on_alloc, on_read);
  if (ret != 0) {
    P2P_LOG_ERROR("start tcp read failed: , %d\n", ret);
    return -1;
  }
  s->reading = 1;
  return 0;
}

void stop_read(relay_sock_t* s) {
  tcp_sock_t* t = tcp(s);
  // uv_read_stop is called only when reading was started on an open handle; the reading flag is
  // cleared either way.
  if (t->handle_open && s->reading) uv_read_stop(stream_of(t));
  s->reading = 0;
}

// The callback ends with one unref even after destroy, which balances the ++pending in
// start_connect.
void on_connected(uv_connect_t* req, int status) {
  auto* s = static_cast<relay_sock_t*>(req->data);
  if (!s->destroyed) {
    if (status < 0) {
      P2P_LOG_ERROR("connect to tcp server failed: %d, %s\n", status, uv_strerror(status));
      relay_sock_on_connect(s, false);
    } else {
      P2P_LOG_INFO("connect to tcp server [%s:%d] success\n", s->cfg.host, s->cfg.port);
      start_read(s);
      relay_sock_on_connect(s, true);
    }
  }
  relay_sock_unref(s);
}

// pending is counted only once uv_tcp_connect accepts the request, because a refused request never
// calls back.
int start_connect(tcp_sock_t* t, const sockaddr* addr) {
  t->connect_req.data = &t->base;
  const int ret = uv_tcp_connect(&t->connect_req, &t->handle, addr, on_connected);
  if (ret != 0) {
    P2P_LOG_ERROR("connect to tcp server failed: %d, %s\n", ret, uv_strerror(ret));
    return ret;
  }
  ++t->base.pending;
  read_descriptor(t);
  return 0;
}

// resolving is cleared first so tcp_close stops cancelling a finished lookup. A lookup cancelled
// by tcp_close also arrives here, with UV_ECANCELED. When destroyed, the result is only freed.
void on_resolved(uv_getaddrinfo_t* req, int status, addrinfo* res) {
  auto* s = static_cast<relay_sock_t*>(req->data);
  tcp_sock_t* t = tcp(s);
  t->resolving = false;
  sockaddr_in6 addr;
  if (!s->destroyed) {
    if (!relay_sock_resolved_addr(s, status, res, &addr)) {
      relay_sock_on_connect(s, false);
    } else {
      char text[64] = {};
      uv_ip6_name(&addr, text, sizeof text);
      P2P_LOG_INFO("server ipv6 addr: [%s:%d]\n", text, s->cfg.port);
      if (start_connect(t, reinterpret_cast<const sockaddr*>(&addr)) != 0) relay_sock_on_connect(s, false);
    }
  }
  uv_freeaddrinfo(res);
  relay_sock_unref(s);
}

// Steps run in order: init the handle, mark it open and count it, then bind and connect. A failure
// after init returns RELAY_FAIL with the handle still open; tcp_close closes it, and
// on_handle_closed returns its count.
int tcp_connect(relay_sock_t* s) {
  tcp_sock_t* t = tcp(s);
  if (uv_tcp_init(s->cfg.loop, &t->handle) != 0) {
    P2P_LOG_ERROR("malloc & memset(0) uv_tcp_t failed\n");
    return RELAY_FAIL;
  }
  t->handle.data = s;
  t->handle_open = true;
  ++s->pending;
  uv_tcp_nodelay(&t->handle, 1);
  sockaddr_storage local;
  const int ret = uv_tcp_bind(&t->handle, relay_sock_any_addr(s, &local), 0);
  if (ret != 0) {
    P2P_LOG_ERROR("uv_tcp_bind %s failed, ret = %d, %s\n", s->cfg.ipv6 ? "IPV6" : "IPV4", ret, uv_strerror(ret));
    return RELAY_FAIL;
  }
  // An IPv4 literal is connected at once; otherwise the host is resolved and on_resolved connects.
  if (!s->cfg.ipv6) {
    sockaddr_in server;
    if (uv_ip4_addr(s->cfg.host, s->cfg.port, &server) != 0) return RELAY_FAIL;
    P2P_LOG_INFO("tcp connect to %s at %llu\n", s->cfg.host,
                 static_cast<unsigned long long>(zubo_p2p_misc_get_time_ms()));
    return start_connect(t, reinterpret_cast<const sockaddr*>(&server)) == 0 ? RELAY_STAY : RELAY_FAIL;
  }
  if (relay_sock_resolve(s, &t->resolve_req, SOCK_STREAM, on_resolved) != 0) return RELAY_FAIL;
  t->resolving = true;
  return RELAY_STAY;
}

// Runs for success and failure alike: the queued byte count drops, the copy is freed and the
// write's pending count is returned.
void on_written(uv_write_t* req, int status) {
  auto* w = static_cast<write_req_t*>(req->data);
  tcp_sock_t* t = w->sock;
  if (status < 0) {
    P2P_LOG_ERROR("tcp socket write failed\n");
  } else {
    P2P_LOG_TRACE("tcp socket >>> [%4u]\n", w->len);
  }
  t->pending_write -= w->len;
  std::free(w);
  relay_sock_unref(&t->base);
}

int tcp_write(relay_sock_t* s, const uint8_t* data, size_t len) {
  tcp_sock_t* t = tcp(s);
  // Writes are refused until connect_status is 1 and after the handle is closed. Example: a
  // 100-byte write allocates sizeof(write_req_t) + 100 bytes and raises pending_write by 100 until
  // on_written runs.
  if (!t->handle_open || s->connect_status != 1) return -1;
  auto* w = static_cast<write_req_t*>(std::malloc(sizeof(write_req_t) + len));
  if (w == nullptr) return -1;
  std::memcpy(w->data, data, len);
  w->sock = t;
  w->len = static_cast<uint32_t>(len);
  w->req.data = w;
  const uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(w->data), static_cast<unsigned>(len));
  const int ret = uv_write(&w->req, stream_of(t), &buf, 1, on_written);
  // A refused uv_write never calls back, so the copy is freed here and neither count is raised.
  if (ret != 0) {
    P2P_LOG_ERROR("tcp socket write failed\n");
    std::free(w);
    return ret;
  }
  t->pending_write += w->len;
  ++s->pending;
  return 0;
}

// Wraps the datagram in a data unit using the handshake session state, then writes that unit as it
// is.
int tcp_send_data(relay_sock_t* s, const uint8_t* data, size_t len) {
  uint8_t buf[kDataUnitCap] = {};
  size_t off = 0;
  if (relay_session_encode_data(&s->hs, data, len, buf, sizeof buf, &off) != 0) {
    P2P_LOG_ERROR("encode tcp in kcp fail\n");
    return RELAY_ERR_ARG;
  }
  return tcp_write(s, buf, off);
}

void on_handle_closed(uv_handle_t* h) { relay_sock_unref(static_cast<relay_sock_t*>(h->data)); }

// Cancelling the lookup and closing the handle each lead to a callback that returns one pending
// count. handle_open is cleared first, so a second call does not close again and later reads and
// writes fail.
void tcp_close(relay_sock_t* s) {
  tcp_sock_t* t = tcp(s);
  if (t->resolving) uv_cancel(reinterpret_cast<uv_req_t*>(&t->resolve_req));
  if (t->handle_open) {
    t->handle_open = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&t->handle), on_handle_closed);
  }
}

// Deletes the whole tcp_sock_t, which works from a relay_sock_t* because base sits at its start.
void tcp_free(relay_sock_t* s) { delete tcp(s); }

// Handles the unit at the front of the stream buffer.
void handle_unit(relay_sock_t* s, const uint8_t* unit, size_t len) {
  uint16_t type = 0, length = 0;
  zubo_p2p_tlv_get_root(unit, &type, &length);
  // Handshake and heartbeat units are handled in any state. Other units are payload only after the
  // handshake completed (complete_status 1) and are dropped before that.
  if (type == ZUBO_TLV_ROOT_HANDSHAKE) {
    relay_sock_on_handshake(s, unit, len);
  } else if (type == ZUBO_TLV_ROOT_HEARTBEAT) {
    relay_sock_on_heartbeat(s);
  } else if (s->complete_status != 1) {
    P2P_LOG_DEBUG("tcp %d data unit before the handshake completed dropped\n", s->fd);
  } else {
    size_t n = 0;
    const uint8_t* payload = relay_session_decode_data(&s->hs, unit, len, &n);
    // A unit that fails to decode is still passed on, as an empty payload of length 0.
    if (payload == nullptr) {
      static const uint8_t kEmpty = 0;
      P2P_LOG_ERROR("decode tcp in kcp fail\n");
      payload = &kEmpty;
      n = 0;
    }
    relay_sock_on_data(s, payload, n);
  }
}

// Value-initialised, so every field, including pending, pending_write and fill, starts at zero as
// alloc requires.
relay_sock_t* tcp_alloc() {
  auto* t = new (std::nothrow) tcp_sock_t{};
  return t == nullptr ? nullptr : &t->base;
}

// Members are listed in relay_transport_t's order. resend is false, so handshake messages are not
// sent again on each run of REQUEST and ACK.
const relay_transport_t kTcp = {"tcp",      false,      tcp_connect, tcp_write, tcp_send_data, stop_read,
                                start_read, tcp_close, tcp_free,    tcp_alloc};

}  // namespace

relay_sock_t* zubo_p2p_tcp_sock_create(const relay_sock_cfg_t* cfg) { return relay_sock_create(cfg, &kTcp); }

uint32_t zubo_p2p_tcp_sock_pending_bytes(const relay_sock_t* sock) {
  return reinterpret_cast<const tcp_sock_t*>(sock)->pending_write;
}

// Copies as much as fits into stream, then takes whole units from its front; a unit's size is the
// 4-byte header plus its root length. Example: a root length of 10 makes a 14-byte unit, so with 9
// bytes buffered the inner loop stops and waits. Handled bytes are shifted out before the next
// copy, so a large input is processed in slices no bigger than the free space.
void zubo_p2p_tcp_sock_feed(relay_sock_t* sock, const uint8_t* data, size_t len) {
  tcp_sock_t* t = tcp(sock);
  while (len > 0 && !sock->destroyed) {
    const size_t take = std::min<size_t>(len, sizeof t->stream - t->fill);
    std::memcpy(t->stream + t->fill, data, take);
    t->fill += static_cast<uint32_t>(take);
    data += take;
    len -= take;
    size_t at = 0;
    // destroyed is checked again before each unit, so handling a unit that ends with the socket
    // destroyed stops the loop.
    while (t->fill - at >= ZUBO_TLV_HEADER_LEN && !sock->destroyed) {
      uint16_t type = 0, length = 0;
      zubo_p2p_tlv_get_root(t->stream + at, &type, &length);
      const size_t unit = ZUBO_TLV_HEADER_LEN + length;
      // A unit larger than the whole buffer could never complete, so the buffered stream is
      // discarded and treated as an I/O error.
      if (unit > sizeof t->stream) {
        P2P_LOG_ERROR("tcp %d unit of %zu bytes exceeds the stream buffer\n", sock->fd, unit);
        t->fill = 0;
        stop_read(sock);
        relay_sock_on_io_error(sock);
        return;
      }
      if (t->fill - at < unit) break;
      handle_unit(sock, t->stream + at, unit);
      at += unit;
    }
    std::memmove(t->stream, t->stream + at, t->fill - at);
    t->fill -= static_cast<uint32_t>(at);
  }
}
