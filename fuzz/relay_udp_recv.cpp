// UDP relay receive over arbitrary datagrams: the source filter, the length
// checks and the handshake, heartbeat and data paths of one socket.
// Input: one byte (bits 0-1: request, ack or stream; bit 2: handshake complete;
// bit 3: datagrams marked truncated; bit 4: sent from another address), then
// datagrams of [length, 2 bytes big-endian][bytes].
#include <arpa/inet.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/relay_fuzz.h"
#include "p2p/src/relay/zubo_udp_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const relay_sock_cfg_t cfg = relay_fuzz::config();
  relay_sock_t* sock = zubo_p2p_udp_sock_create(&cfg);
  if (sock == nullptr) return 0;
  uv_run(cfg.loop, UV_RUN_NOWAIT);  // CONNECT: binds and learns the server address
  relay_fuzz::set_state(sock, data[0]);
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
  relay_fuzz::finish(sock);
  return 0;
}
