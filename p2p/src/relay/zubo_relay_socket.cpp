/*
 * Runs the connection to one relay server through CONNECT, REQUEST, ACK and STREAM, or FAILED, for
 * either transport. The transport table supplies connect, write, send, read stop, close and
 * memory, and it reports events through the relay_sock_on_* entry points. Those entry points only
 * set the connect, response, complete and keepalive status fields and call relay_sock_restart.
 * That arms state_timer at once, so the machine then runs on a loop tick rather than inside an I/O
 * callback. The status callback gets 1 when STREAM is entered and -1 on FAILED. pending counts the
 * open timers and outstanding resolve requests, and the memory is freed once a destroyed socket's
 * count reaches zero.
 */
#include "p2p/src/relay/zubo_relay_socket.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_relay_socket"

#include <cstring>
#include <string>

#include "p2p/src/relay/zubo_tlv.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"

namespace {

// Handshake units are encoded into a stack buffer of this size; a larger unit fails to encode.
constexpr size_t kUnitCap = 2048;

// Indexed by state value, like kHandlers, so both must follow the RELAY_SOCK_* order.
const char* const kNames[] = {"CONNECT", "REQUEST", "ACK", "STREAM", "FAILED"};

// STREAM has no DONE row and FAILED only a STAY row, so a handler must never return DONE there.
const relay_state_row_t kRows[] = {
    {RELAY_SOCK_CONNECT, RELAY_DONE, RELAY_SOCK_REQUEST}, {RELAY_SOCK_CONNECT, RELAY_FAIL, RELAY_SOCK_FAILED},
    {RELAY_SOCK_CONNECT, RELAY_STAY, RELAY_SOCK_CONNECT}, {RELAY_SOCK_REQUEST, RELAY_DONE, RELAY_SOCK_ACK},
    {RELAY_SOCK_REQUEST, RELAY_FAIL, RELAY_SOCK_FAILED},  {RELAY_SOCK_REQUEST, RELAY_STAY, RELAY_SOCK_REQUEST},
    {RELAY_SOCK_ACK, RELAY_DONE, RELAY_SOCK_STREAM},      {RELAY_SOCK_ACK, RELAY_FAIL, RELAY_SOCK_FAILED},
    {RELAY_SOCK_ACK, RELAY_STAY, RELAY_SOCK_ACK},         {RELAY_SOCK_STREAM, RELAY_FAIL, RELAY_SOCK_FAILED},
    {RELAY_SOCK_STREAM, RELAY_STAY, RELAY_SOCK_STREAM},   {RELAY_SOCK_FAILED, RELAY_STAY, RELAY_SOCK_FAILED},
};

relay_sock_t* of(void* p) { return static_cast<relay_sock_t*>(p); }

uint64_t now_ms() { return zubo_p2p_misc_get_time_ms(); }

// Sends the request or ack unit; logs an encoding failure.
void send_step(relay_sock_t* s, bool ack) {
  // When encoding fails nothing is written; a resending transport tries again on the next run.
  uint8_t buf[kUnitCap] = {};
  size_t off = 0;
  const int ret = ack ? relay_session_handshake_ack(&s->hs, buf, sizeof buf, &off)
                      : relay_session_handshake_request(&s->hs, buf, sizeof buf, &off);
  if (ret != 0) {
    P2P_LOG_ERROR("%s socket encode handshake %s failed: %d\n", s->transport->word, ack ? "ack" : "request", ret);
    return;
  }
  s->transport->write(s, buf, off);
}

int on_connect_state(void* p) {
  relay_sock_t* s = of(p);
  // Keys are set up on entry to CONNECT, before the connect starts.
  if (relay_machine_enter(&s->m, relay_timing()->step_limit)) {
    if (relay_session_setup_keys(&s->hs, s->cfg.credential) != 0) return RELAY_FAIL;
    // The transport must return RELAY_STAY, meaning the connect is under way; any other value
    // fails the socket at once.
    if (s->transport->connect(s) != RELAY_STAY) return RELAY_FAIL;
  }
  // connect_status is set by relay_sock_on_connect or relay_sock_on_io_error; 0 means still
  // waiting.
  if (s->connect_status == 1) return RELAY_DONE;
  if (s->connect_status == -1) return RELAY_FAIL;
  if (relay_machine_expired(&s->m)) {
    P2P_LOG_ERROR("%s connect to server timeout\n", s->transport->word);
    return RELAY_FAIL;
  }
  return RELAY_STAY;
}

// REQUEST and ACK: send on entry (and on every run for a resending transport)
// until the step's status changes or the time runs out.
int on_step_state(relay_sock_t* s, bool ack) {
  const int32_t status = ack ? s->complete_status : s->response_status;
  const bool first = relay_machine_enter(&s->m, relay_timing()->step_limit);
  // begin runs only on entry to REQUEST, so the request and the response proof use the same own
  // random.
  if (first && !ack &&
      relay_session_begin(&s->hs, s->cfg.session_id, s->cfg.username, s->cfg.client_type, s->cfg.local_id,
                          s->cfg.remote_id) != 0) {
    P2P_LOG_ERROR("%s socket has no random for its request\n", s->transport->word);
    return RELAY_FAIL;
  }
  if (status == 1) return RELAY_DONE;
  if (status == -1) return RELAY_FAIL;
  if (relay_machine_expired(&s->m)) {
    P2P_LOG_ERROR("%s wait handshake %s timeout\n", s->transport->word, ack ? "complete" : "response");
    return RELAY_FAIL;
  }
  if (ack && s->transport->resend) P2P_LOG_DEBUG("ACK: complete_status: %d\n", s->complete_status);
  // Without resend, one message goes out per state entry. With resend, it goes out on every run
  // until the status changes or the step limit (10 s by default) runs out.
  if (first || s->transport->resend) send_step(s, ack);
  return RELAY_STAY;
}

int on_request_state(void* p) { return on_step_state(of(p), false); }
int on_ack_state(void* p) { return on_step_state(of(p), true); }

void on_heartbeat_timer(uv_timer_t* t) {
  // Sent every heartbeat period once STREAM starts, 1 s by default.
  static const uint8_t kHeartbeat[4] = {0xF5, 0x00, 0x00, 0x00};
  relay_sock_t* s = of(t->data);
  s->transport->write(s, kHeartbeat, sizeof kHeartbeat);
}

void on_silence_timer(uv_timer_t* t) {
  relay_sock_t* s = of(t->data);
  P2P_LOG_ERROR("%s %d peer silent for %u ms\n", s->transport->word, s->fd, relay_timing()->silence);
  // Marking keepalive failed and restarting makes the STREAM handler return RELAY_FAIL on its next
  // run.
  s->keepalive_status = -1;
  relay_sock_restart(s);
}

int on_stream_state(void* p) {
  relay_sock_t* s = of(p);
  // STREAM enters with limit 0, so it has no deadline; only status failures or silence end it.
  if (relay_machine_enter(&s->m, 0)) {
    // The server's signature and random are needed only for the ack and are freed here.
    relay_session_clear_server(&s->hs);
    uv_timer_start(&s->heartbeat_timer, on_heartbeat_timer, relay_timing()->heartbeat, relay_timing()->heartbeat);
    // Silence is one-shot; relay_sock_on_heartbeat rearms it, so the socket fails after 10 s (by
    // default) without a heartbeat.
    uv_timer_start(&s->silence_timer, on_silence_timer, relay_timing()->silence, 0);
    s->cfg.status_cb(s, 1);
    // The status callback may destroy this socket. Returning at once avoids reading its fields,
    // and gone() then ends the pass.
    if (s->destroyed) return RELAY_STAY;
  }
  // Any negative status, including a late I/O error, moves the socket to FAILED.
  if (s->connect_status < 0 || s->response_status < 0 || s->complete_status < 0 || s->keepalive_status < 0) {
    P2P_LOG_ERROR("connect [%d] / response [%d] / complete [%d] / keepalive [%d]\n", s->connect_status,
                  s->response_status, s->complete_status, s->keepalive_status);
    return RELAY_FAIL;
  }
  return RELAY_STAY;
}

int on_failed_state(void* p) {
  relay_sock_t* s = of(p);
  if (relay_machine_enter(&s->m, 0)) {
    relay_session_clear_server(&s->hs);
    // FAILED is terminal: reading and all three timers stop, so no further pass runs unless the
    // socket is restarted.
    s->transport->stop_read(s);
    uv_timer_stop(&s->heartbeat_timer);
    uv_timer_stop(&s->silence_timer);
    uv_timer_stop(&s->state_timer);
    s->cfg.status_cb(s, -1);
  }
  return RELAY_STAY;
}

int (*const kHandlers[])(void*) = {on_connect_state, on_request_state, on_ack_state, on_stream_state,
                                   on_failed_state};

void log_change(void* p, const char* from, const char* to) {
  relay_sock_t* s = of(p);
  P2P_LOG_INFO("%s %d state change: %s -> %s\n", s->transport->word, s->fd, from, to);
}

bool gone(void* p) { return of(p)->destroyed != 0; }

const relay_machine_def_t kMachine = {kHandlers, kNames, kRows, sizeof kRows / sizeof kRows[0], log_change, gone};

void on_state_timer(uv_timer_t* t) {
  relay_sock_t* s = of(t->data);
  // A timer that fires after destruction does nothing.
  if (!s->destroyed) relay_machine_run(&s->m, &kMachine, s);
}

// Each closed timer drops one pending count; the last close of a destroyed socket frees it.
void on_timer_closed(uv_handle_t* h) { relay_sock_unref(of(h->data)); }

int init_common(relay_sock_t* sock, const relay_sock_cfg_t* cfg, const relay_transport_t* transport) {
  sock->cfg = *cfg;
  sock->transport = transport;
  sock->fd = -1;
  // info.server holds "host:port", for example "relay.example:443".
  relay_copy_text(sock->info.server, sizeof sock->info.server, std::string(cfg->host) + ":" + std::to_string(cfg->port));
  for (uv_timer_t* t : {&sock->state_timer, &sock->heartbeat_timer, &sock->silence_timer}) {
    if (uv_timer_init(cfg->loop, t) != 0) return RELAY_ERR_CREATE;
    t->data = sock;
    // pending counts only the timers that were initialized.
    ++sock->pending;
  }
  P2P_LOG_INFO("create %s sock to: [%s:%d]\n", transport->word, cfg->host, cfg->port);
  // The first pass runs on the next loop turn, not inside create.
  relay_sock_restart(sock);
  return 0;
}

}  // namespace

relay_sock_t* relay_sock_create(const relay_sock_cfg_t* cfg, const relay_transport_t* transport) {
  if (cfg == nullptr) {
    P2P_LOG_ERROR("!cfg || !sock\n");
    return nullptr;
  }
  relay_sock_t* sock = transport->alloc();
  if (sock == nullptr) {
    P2P_LOG_ERROR("malloc & memset(0) failed\n");
    return nullptr;
  }
  if (init_common(sock, cfg, transport) != 0) {
    // On a timer init failure the memory goes back through the transport; no status callback is
    // made.
    transport->free(sock);
    return nullptr;
  }
  return sock;
}

void relay_sock_destroy(relay_sock_t* sock) {
  // The destroyed flag makes a second destroy do nothing.
  if (sock == nullptr || sock->destroyed) return;
  P2P_LOG_INFO("%s sock destroy\n", sock->transport->word);
  sock->destroyed = 1;
  sock->transport->stop_read(sock);
  sock->transport->close(sock);
  for (uv_timer_t* t : {&sock->state_timer, &sock->heartbeat_timer, &sock->silence_timer}) {
    uv_timer_stop(t);
    // The memory is not freed here: each close callback calls relay_sock_unref, and the final one
    // frees it.
    uv_close(reinterpret_cast<uv_handle_t*>(t), on_timer_closed);
  }
  // Keys are wiped right away even though the memory lives until the timers close.
  relay_session_release(&sock->hs);
}

void relay_sock_unref(relay_sock_t* sock) {
  // Dropping the count on a socket that is not destroyed only decrements it.
  if (--sock->pending == 0 && sock->destroyed) sock->transport->free(sock);
}

void relay_sock_restart(relay_sock_t* sock) {
  // Timeout 0 runs the machine on the next loop turn, then every tick (50 ms by default).
  if (!sock->destroyed) uv_timer_start(&sock->state_timer, on_state_timer, 0, relay_timing()->tick);
}

void relay_sock_on_connect(relay_sock_t* sock, bool ok) {
  sock->connect_status = ok ? 1 : -1;
  if (ok) sock->info.connect_time = now_ms();
  relay_sock_restart(sock);
}

void relay_sock_on_io_error(relay_sock_t* sock) {
  // Marking all three steps failed makes whichever state is current fail on the next pass.
  sock->connect_status = sock->response_status = sock->complete_status = -1;
  relay_sock_restart(sock);
}

void relay_sock_on_handshake(relay_sock_t* sock, const uint8_t* unit, size_t len) {
  // Units that arrive in CONNECT, STREAM or FAILED are ignored, so a late handshake unit cannot
  // change the status of a streaming socket.
  if (sock->m.state != RELAY_SOCK_REQUEST && sock->m.state != RELAY_SOCK_ACK) {
    P2P_LOG_DEBUG("%s %d handshake unit in state %s dropped\n", sock->transport->word, sock->fd,
                  kNames[sock->m.state]);
    return;
  }
  const int ret = relay_session_on_handshake(&sock->hs, unit, len);
  switch (ret) {
    case RELAY_HS_RESPONSE_OK:
      sock->response_status = 1;
      if (sock->info.response_time == 0) sock->info.response_time = now_ms();
      break;
    case RELAY_HS_COMPLETE_OK:
      // A complete counts only after a verified response; one that arrives first is not recorded.
      if (sock->response_status == 1) {
        sock->complete_status = 1;
        if (sock->info.complete_time == 0) sock->info.complete_time = now_ms();
      }
      break;
    case -2: sock->response_status = -1; break;
    case RELAY_HS_COMPLETE_BAD: sock->complete_status = -1; break;
    // Duplicates and undecodable units leave the status as it was and do not restart the machine.
    case RELAY_HS_DUPLICATE: P2P_LOG_DEBUG("skip duplicated handshake pkt\n"); return;
    case RELAY_HS_FAILED: P2P_LOG_ERROR("relay session handle handshake msg fail: %d\n", ret); return;
    default: break;
  }
  relay_sock_restart(sock);
}

void relay_sock_on_heartbeat(relay_sock_t* sock) {
  P2P_LOG_TRACE("recv %s heartbeat\n", sock->transport->word);
  // Before STREAM the silence timer is not running, so heartbeats do not arm it.
  if (sock->m.state == RELAY_SOCK_STREAM) uv_timer_start(&sock->silence_timer, on_silence_timer, relay_timing()->silence, 0);
}

void relay_sock_on_data(relay_sock_t* sock, const uint8_t* data, size_t len) {
  // Data before the complete step is dropped, so data_cb only sees handshaken traffic.
  if (sock->complete_status != 1) {
    P2P_LOG_DEBUG("%s %d data before the handshake completed dropped\n", sock->transport->word, sock->fd);
    return;
  }
  sock->cfg.data_cb(sock, data, len);
}

int relay_sock_send(relay_sock_t* sock, const uint8_t* data, size_t len) {
  // Empty sends and sends on a destroyed socket are refused with RELAY_ERR_ARG before the
  // transport is called.
  if (sock == nullptr || sock->destroyed || data == nullptr || len == 0) return RELAY_ERR_ARG;
  return sock->transport->send_data(sock, data, len);
}

const sockaddr* relay_sock_any_addr(const relay_sock_t* sock, sockaddr_storage* out) {
  *out = {};
  // The wildcard address of the configured family with port 0, so the system picks the local port.
  if (sock->cfg.ipv6) {
    uv_ip6_addr("::", 0, reinterpret_cast<sockaddr_in6*>(out));
  } else {
    uv_ip4_addr("0.0.0.0", 0, reinterpret_cast<sockaddr_in*>(out));
  }
  return reinterpret_cast<const sockaddr*>(out);
}

int relay_sock_resolve(relay_sock_t* sock, uv_getaddrinfo_t* req, int socktype, uv_getaddrinfo_cb cb) {
  P2P_LOG_INFO("getaddrinfo NAT64 from %s\n", sock->cfg.host);
  addrinfo hints{};
  // Only IPv6 answers are asked for, to learn the address to use for the host, as the NAT64 log
  // line says.
  hints.ai_family = AF_INET6;
  hints.ai_socktype = socktype;
  req->data = sock;
  const int ret = uv_getaddrinfo(sock->cfg.loop, req, cb, sock->cfg.host, nullptr, &hints);
  if (ret != 0) {
    P2P_LOG_ERROR("uv_getaddrinfo failed\n");
    return ret;
  }
  // The count rises only when the request started, so a pending lookup keeps the socket's memory
  // alive.
  ++sock->pending;
  return 0;
}

bool relay_sock_resolved_addr(const relay_sock_t* sock, int status, const addrinfo* res, sockaddr_in6* out) {
  P2P_LOG_DEBUG("%s sock on nat64 discovery: status = %d\n", sock->transport->word, status);
  // A failed lookup skips the list; the first IPv6 entry is used and the rest are ignored.
  for (const addrinfo* a = status == 0 ? res : nullptr; a != nullptr; a = a->ai_next) {
    P2P_LOG_DEBUG("query ip, type = %d, expect(%d)\n", a->ai_family, AF_INET6);
    if (a->ai_family == AF_INET6) {
      std::memcpy(out, a->ai_addr, sizeof *out);
      // The lookup gave no service, so the configured port is set in network byte order.
      out->sin6_port = htons(static_cast<uint16_t>(sock->cfg.port));
      return true;
    }
  }
  return false;
}
