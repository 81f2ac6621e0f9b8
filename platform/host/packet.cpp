// Capture sockets of the simulated board: a local datagram socket per interface,
// bound to ".board/packet-<ifname>", fed by sim_inject_frame.
#include "platform/packet.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/event_log.h"
#include "platform/host/sim_internal.h"
#include "platform/sim.h"

namespace {

bool socket_address(const char* ifname, sockaddr_un* addr) {
  std::string path = sim_state_path(std::string("packet-") + ifname);
  // sun_path must also hold the terminating NUL, so a path exactly sizeof sun_path long is
  // rejected too.
  if (path.size() >= sizeof addr->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

int plat_packet_socket(const char* ifname) {
  sockaddr_un addr;
  if (ifname == nullptr || *ifname == '\0') {
    errno = ENODEV;
    return -1;
  }
  sim_prepare_board();
  if (!socket_address(ifname, &addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(addr.sun_path);  // left by an earlier capture
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, so bind's error is saved and restored for the caller.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  plat_event("packet", "%s open", ifname);
  return fd;
}

int sim_inject_frame(const char* ifname, const uint8_t* frame, size_t len) {
  sockaddr_un addr;
  if (ifname == nullptr || !socket_address(ifname, &addr)) return -1;
  // A throwaway unbound socket per frame. The datagram goes to the path that plat_packet_socket
  // bound, so injecting before that interface is opened fails.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ssize_t sent = ::sendto(fd, frame, len, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  // A short or failed send counts as failure and logs nothing.
  if (sent != static_cast<ssize_t>(len)) return -1;
  plat_event("packet", "%s frame %zu bytes", ifname, len);
  return 0;
}
