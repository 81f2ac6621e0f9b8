// UDP relay receive over arbitrary datagrams: the source filter, the length
// checks and the handshake, heartbeat and data paths of one socket.
// Input: one byte (bits 0-1: request, ack or stream; bit 2: handshake complete;
// bit 3: datagrams marked truncated; bit 4: sent from another address), then
// datagrams of [length, 2 bytes big-endian][bytes].
#include <arpa/inet.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "p2p/src/relay/zubo_udp_socket.h"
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
  relay_sock_t* sock = zubo_p2p_udp_sock_create(&cfg);
  if (sock == nullptr) return 0;
  uv_run(loop, UV_RUN_NOWAIT);  // CONNECT: binds and learns the server address
  static const int kStates[] = {RELAY_SOCK_REQUEST, RELAY_SOCK_ACK, RELAY_SOCK_STREAM, RELAY_SOCK_STREAM};
  sock->m.state = kStates[data[0] & 3];
  sock->complete_status = (data[0] & 4) ? 1 : 0;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(9);
  inet_pton(AF_INET, (data[0] & 16) ? "127.0.0.2" : "127.0.0.1", &from.sin_addr);
  for (size_t at = 1; at + 2 <= size && !sock->destroyed;) {
    const size_t n = static_cast<size_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    const size_t take = n < size - at ? n : size - at;
    zubo_p2p_udp_sock_receive(sock, data + at, static_cast<ssize_t>(take), reinterpret_cast<const sockaddr*>(&from),
                              (data[0] & 8) != 0);
    at += take;
  }
  relay_sock_destroy(sock);
  while (uv_loop_alive(loop)) uv_run(loop, UV_RUN_NOWAIT);
  return 0;
}
