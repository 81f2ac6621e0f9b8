#pragma once
// A network namespace of its own for a test: fixed ports of the build (and
// broadcast or multicast) are used there without touching the host's network.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace zubo_test {

namespace netns_detail {

inline bool write_text(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

}  // namespace netns_detail

// Brings the loopback interface of the current namespace up.
inline bool netns_loopback_up() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq req{};
  strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  close(fd);
  return ok;
}

// Moves the calling process (and the children it starts later) into a new
// network namespace with only loopback, up. Without the right to do so as it
// is, a user namespace that maps the caller to root comes with it. Call it
// before the process starts a thread (tests run one case per process).
inline bool enter_new_netns() {
  if (unshare(CLONE_NEWNET) != 0) {
    if (errno != EPERM) return false;
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    netns_detail::write_text("/proc/self/setgroups", "deny");
    if (!netns_detail::write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !netns_detail::write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      return false;
    }
  }
  return netns_loopback_up();
}

}  // namespace zubo_test
