// Datagrams from the server into a TURN socket whose Allocate is pending: each input
// as it came and again carrying the Allocate's transaction id.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "p2p/src/turn/zubo_turn_socket.h"

namespace {

// Runs the loop until the server socket has a datagram (or a while has passed).
bool wait_datagram(uv_loop_t* loop, int fd, std::vector<uint8_t>* got, sockaddr_in* from) {
  for (int i = 0; i < 200; ++i) {
    uv_run(loop, UV_RUN_NOWAIT);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5) > 0) {
      got->resize(2048);
      socklen_t len = sizeof *from;
      const ssize_t n = recvfrom(fd, got->data(), got->size(), 0, reinterpret_cast<sockaddr*>(from), &len);
      got->resize(n > 0 ? static_cast<size_t>(n) : 0);
      return n > 0;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uv_loop_t loop;
  static int server = -1;
  static sockaddr_in server_addr{};
  if (server < 0) {
    uv_loop_init(&loop);
    server = socket(AF_INET, SOCK_DGRAM, 0);
    server_addr.sin_family = AF_INET;
    server_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof server_addr;
    bind(server, reinterpret_cast<sockaddr*>(&server_addr), sizeof server_addr);
    getsockname(server, reinterpret_cast<sockaddr*>(&server_addr), &len);
  }
  turn_sock_cfg_t cfg;
  zubo_p2p_turn_sock_config_init(&cfg);
  cfg.loop = &loop;
  zubo_p2p_sockaddr_parse(&cfg.bind_addr, "127.0.0.1", 0);
  std::strcpy(cfg.server, "127.0.0.1");
  cfg.port = ntohs(server_addr.sin_port);
  std::strcpy(cfg.username, "user");
  std::strcpy(cfg.password, "pass");
  cfg.on_state = [](turn_sock_t*, int) {};
  cfg.on_rx_data = [](turn_sock_t*, const uint8_t*, size_t, const p2p_sockaddr_t*) {};
  turn_sock_t* sock = nullptr;
  if (zubo_p2p_turn_sock_create(&cfg, &sock) != 0) return 0;
  std::vector<uint8_t> allocate;
  sockaddr_in client{};
  if (wait_datagram(&loop, server, &allocate, &client)) {
    std::vector<uint8_t> pkt(data, data + size);
    sendto(server, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
    if (pkt.size() >= 20 && allocate.size() >= 20) {
      std::memcpy(pkt.data() + 8, allocate.data() + 8, 12);
      sendto(server, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
    }
    for (int i = 0; i < 5; ++i) uv_run(&loop, UV_RUN_NOWAIT);
  }
  zubo_p2p_turn_sock_close(sock);
  // Let the closes finish, then drop what the socket sent meanwhile.
  for (int i = 0; i < 3; ++i) uv_run(&loop, UV_RUN_NOWAIT);
  uint8_t rest[2048];
  while (recv(server, rest, sizeof rest, MSG_DONTWAIT) > 0) {
  }
  return 0;
}
