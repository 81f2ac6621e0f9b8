#pragma once
// Plain POSIX loopback peers for the socket tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace zubo_test {

inline sockaddr_in loopback_addr(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

inline uint16_t local_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A TCP listener on a free loopback port.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  explicit Listener(int backlog = 8) {
    const sockaddr_in sa = loopback_addr(0);
    bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    port = local_port(fd);
    listen(fd, backlog);
  }
  ~Listener() { close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
};

// Starts a TCP connect to the loopback port; flags as for socket().
inline int connect_to(uint16_t port, int flags = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
  const sockaddr_in sa = loopback_addr(port);
  connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
  return fd;
}

}  // namespace zubo_test
