#pragma once
// Shared by the relay socket targets: one quiet loop, a socket configuration of the
// golden token's values, the state the first input byte sets, and the teardown.
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "p2p/src/relay/zubo_relay_socket.h"
#include "p2p/src/zubo_log.h"

namespace relay_fuzz {

inline void on_data(relay_sock_t*, const uint8_t* data, size_t len) {
  volatile uint8_t sink = len ? data[len - 1] : 0;
  (void)sink;
}
inline void on_status(relay_sock_t*, int) {}

inline uv_loop_t* loop() {
  static uv_loop_t* l = [] {
    zubo_p2p_log_set_level(ZUBO_P2P_LOG_FATAL);
    static uv_loop_t storage;
    uv_loop_init(&storage);
    return &storage;
  }();
  return l;
}

inline relay_sock_cfg_t config() {
  relay_sock_cfg_t cfg{};
  cfg.loop = loop();
  cfg.data_cb = on_data;
  cfg.status_cb = on_status;
  std::strcpy(cfg.session_id, "sess-0001");
  std::strcpy(cfg.username, "user-01");
  std::strcpy(cfg.credential, "golden-credential-0123456789");
  std::strcpy(cfg.local_id, "dev-local");
  std::strcpy(cfg.remote_id, "app-remote");
  std::strcpy(cfg.host, "127.0.0.1");
  cfg.port = 9;
  return cfg;
}

// Bits 0-1: request, ack or stream; bit 2: handshake complete.
inline void set_state(relay_sock_t* sock, uint8_t bits) {
  static const int kStates[] = {RELAY_SOCK_REQUEST, RELAY_SOCK_ACK, RELAY_SOCK_STREAM, RELAY_SOCK_STREAM};
  sock->m.state = kStates[bits & 3];
  sock->complete_status = (bits & 4) ? 1 : 0;
}

inline void finish(relay_sock_t* sock) {
  relay_sock_destroy(sock);
  while (uv_loop_alive(loop())) uv_run(loop(), UV_RUN_NOWAIT);
}

}  // namespace relay_fuzz
