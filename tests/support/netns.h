#pragma once
// Network namespaces for tests: one of its own for a test process, so fixed ports of
// the build (and broadcast or multicast) are used without touching the host's network,
// or a topology of named namespaces joined by veth links (NetnsLab).
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// enter_new_netns once per process, for fixtures whose cases may run in one
// process: the runtime's service threads stay in the namespace they started in.
inline bool enter_process_netns() {
  static const bool entered = enter_new_netns();
  return entered;
}

// nftables ruleset of a NAT box that puts one inside host behind its outside
// address. mapping and filtering: 1 endpoint-independent, 2 address-dependent,
// 3 address-and-port-dependent; NAT type = 3 (mapping - 1) + filtering (type 1 full
// cone ... type 9 symmetric). Sets filled after translation (postrouting, priority
// 110) remember, per outgoing flow: external port -> internal port, (internal port,
// destination address) -> external port, and (destination address, external port).
inline std::string nat_box_ruleset(int mapping, int filtering, const std::string& out_if,
                                   const std::string& inside_ip, const std::string& outside_ip) {
  const std::string out = "oifname \"" + out_if + "\" ";
  const std::string in = "iifname \"" + out_if + "\" ";
  const std::string map_rules[] = {
      "",
      out + "masquerade",
      out + "meta l4proto udp snat to " + outside_ip + " : udp sport . ip daddr map @adm\n    " + out +
          "masquerade fully-random",
      out + "masquerade fully-random",
  };
  const std::string filter_rules[] = {
      "",
      in + "meta l4proto udp dnat to " + inside_ip + " : udp dport map @ext2int",
      in + "meta l4proto udp ip saddr . udp dport @seen dnat to " + inside_ip + " : udp dport map @ext2int",
      "",
  };
  if (mapping < 1 || mapping > 3 || filtering < 1 || filtering > 3) return "";
  return "table ip zubo_nat {\n"
         "  map ext2int { type inet_service : inet_service; flags dynamic; size 4096; }\n"
         "  map adm { type inet_service . ipv4_addr : inet_service; flags dynamic; size 4096; }\n"
         "  set seen { type ipv4_addr . inet_service; flags dynamic; size 4096; }\n"
         "  chain learn_map {\n"
         "    type filter hook postrouting priority 110; policy accept;\n"
         "    " + out + "meta l4proto udp update @ext2int { udp sport : ct original proto-src }\n"
         "    " + out + "meta l4proto udp update @adm { ct original proto-src . ip daddr : udp sport }\n"
         "    " + out + "meta l4proto udp update @seen { ip daddr . udp sport }\n"
         "  }\n"
         "  chain nat_out {\n"
         "    type nat hook postrouting priority srcnat; policy accept;\n    " +
         map_rules[mapping] +
         "\n  }\n"
         "  chain nat_in {\n"
         "    type nat hook prerouting priority dstnat; policy accept;\n    " +
         filter_rules[filtering] +
         "\n  }\n"
         "  chain filter_fw {\n"
         "    type filter hook forward priority 0; policy drop;\n"
         "    ct state established,related accept\n"
         "    iifname != \"" + out_if + "\" accept\n"
         "    ct status dnat accept\n"
         "  }\n"
         "}\n";
}

// Named network namespaces for a test topology (devices, boxes, servers joined by
// veth links), built with iproute2 and torn down when the object goes. The test
// process itself may enter one of them (each test case runs in its own process).
class NetnsLab {
 public:
  // Namespace names get the tag and this process's id, so parallel tests never meet.
  explicit NetnsLab(const std::string& tag) : prefix_(tag + std::to_string(getpid()) + "_") {}
  ~NetnsLab() {
    for (const std::string& ns : names_) {
      // Every process left inside but this one (which may have entered it).
      sh("ip netns pids " + ns + " | grep -vx " + std::to_string(getpid()) + " | xargs -r kill -9");
      sh("ip netns del " + ns);
    }
  }
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  // Creates namespace NAME (loopback up); its full name.
  std::string add(const std::string& name) {
    const std::string ns = prefix_ + name;
    if (sh("ip netns add " + ns) && sh("ip -n " + ns + " link set lo up")) names_.push_back(ns);
    return ns;
  }
  // A veth pair from if_a in ns_a to if_b in ns_b, both up.
  bool link(const std::string& ns_a, const std::string& if_a, const std::string& ns_b, const std::string& if_b) {
    return sh("ip link add " + if_a + " netns " + ns_a + " type veth peer name " + if_b + " netns " + ns_b) &&
           sh("ip -n " + ns_a + " link set " + if_a + " up") && sh("ip -n " + ns_b + " link set " + if_b + " up");
  }
  bool addr(const std::string& ns, const std::string& dev, const std::string& cidr) {
    return sh("ip -n " + ns + " addr add " + cidr + " dev " + dev);
  }
  // A shell command run inside the namespace; true when it exits 0.
  bool run(const std::string& ns, const std::string& command) {
    return sh("ip netns exec " + ns + " sh -c '" + command + "'");
  }
  // Loads an nftables ruleset text inside the namespace.
  bool nft(const std::string& ns, const std::string& ruleset) {
    char path[] = "/tmp/zubo_nft_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    const bool written = write(fd, ruleset.data(), ruleset.size()) == static_cast<ssize_t>(ruleset.size());
    close(fd);
    const bool ok = written && sh("ip netns exec " + ns + " nft -f " + path);
    unlink(path);
    return ok;
  }
  // Moves the calling process into the namespace.
  static bool enter(const std::string& ns) {
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
  }

 private:
  static bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

  std::string prefix_;
  std::vector<std::string> names_;
};

}  // namespace zubo_test
