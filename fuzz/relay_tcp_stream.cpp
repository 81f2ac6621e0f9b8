// TCP relay reassembly over arbitrary chunks: the socket's stream buffer takes
// every chunk as a read would and hands out handshake, heartbeat and data units.
// Input: one byte of socket state (bits 0-1: request, ack or stream; bit 2:
// handshake complete), then chunks of [length byte][bytes].
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/relay_fuzz.h"
#include "p2p/src/relay/zubo_tcp_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const relay_sock_cfg_t cfg = relay_fuzz::config();
  relay_sock_t* sock = zubo_p2p_tcp_sock_create(&cfg);
  if (sock == nullptr) return 0;
  // The machine never runs: the test sets the state the bytes arrive in.
  relay_session_setup_keys(&sock->hs, cfg.credential);
  relay_session_begin(&sock->hs, cfg.session_id, cfg.username, 0, cfg.local_id, cfg.remote_id);
  relay_fuzz::set_state(sock, data[0]);
  for (size_t at = 1; at < size && !sock->destroyed;) {
    const size_t n = data[at++];
    const size_t take = n < size - at ? n : size - at;
    zubo_p2p_tcp_sock_feed(sock, data + at, take);
    at += take;
  }
  relay_fuzz::finish(sock);
  return 0;
}
