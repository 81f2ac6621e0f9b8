// TCP relay reassembly over arbitrary chunks: the socket's stream buffer takes
// every chunk as a read would and hands out handshake, heartbeat and data units.
// Input: one byte of socket state (bits 0-1: request, ack or stream; bit 2:
// handshake complete), then chunks of [length byte][bytes].
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "p2p/src/relay/zubo_tcp_socket.h"
#include "p2p/src/zubo_log.h"

namespace {

void on_data(relay_sock_t*, const uint8_t* data, size_t len) {
  volatile uint8_t sink = len ? data[len - 1] : 0;
  (void)sink;
}
void on_status(relay_sock_t*, int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uv_loop_t* loop = [] {
    zubo_p2p_log_set_level(ZUBO_P2P_LOG_FATAL);
    static uv_loop_t l;
    uv_loop_init(&l);
    return &l;
  }();
  if (size < 1) return 0;
  relay_sock_cfg_t cfg{};
  cfg.loop = loop;
  cfg.data_cb = on_data;
  cfg.status_cb = on_status;
  std::strcpy(cfg.session_id, "sess-0001");
  std::strcpy(cfg.username, "user-01");
  std::strcpy(cfg.credential, "golden-credential-0123456789");
  std::strcpy(cfg.local_id, "dev-local");
  std::strcpy(cfg.remote_id, "app-remote");
  std::strcpy(cfg.host, "127.0.0.1");
  cfg.port = 9;
  relay_sock_t* sock = zubo_p2p_tcp_sock_create(&cfg);
  if (sock == nullptr) return 0;
  // The machine never runs: the test sets the state the bytes arrive in.
  relay_session_setup_keys(&sock->hs, cfg.credential);
  relay_session_begin(&sock->hs, cfg.session_id, cfg.username, 0, cfg.local_id, cfg.remote_id);
  static const int kStates[] = {RELAY_SOCK_REQUEST, RELAY_SOCK_ACK, RELAY_SOCK_STREAM, RELAY_SOCK_STREAM};
  sock->m.state = kStates[data[0] & 3];
  sock->complete_status = (data[0] & 4) ? 1 : 0;
  for (size_t at = 1; at < size && !sock->destroyed;) {
    const size_t n = data[at++];
    const size_t take = n < size - at ? n : size - at;
    zubo_p2p_tcp_sock_feed(sock, data + at, take);
    at += take;
  }
  relay_sock_destroy(sock);
  while (uv_loop_alive(loop)) uv_run(loop, UV_RUN_NOWAIT);
  return 0;
}
