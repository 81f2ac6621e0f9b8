/*
 * Starts a coturn turnserver for a test and probes it over UDP until it answers. Coturn builds the
 * turnserver command line from CoturnOptions, prefixed by "ip netns exec" when a namespace is
 * named. It keeps the server's database, pid file, log and stderr in a folder made by mkdtemp, and
 * the destructor releases the process and then deletes that folder. wait_ready probes the first
 * listening address through stun_server_answers, so tests call it after construction and before
 * using the server.
 */
#pragma once
// coturn's turnserver run by a test: long-term credentials, its database in a
// private temporary folder, plain UDP, waited for until it answers a Binding request.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace zubo_test {

// Sends Binding requests to ip:port until any answer comes or ms pass.
inline bool stun_server_answers(const std::string& ip, int port, int ms = 10000) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  const unsigned char req[20] = {0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42, 'p', 'r', 'o', 'b', 'e', 0, 0, 0, 0, 0, 0, 1};
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool ok = false;
  // Each round resends the same request and waits up to 100 ms. Any datagram that arrives counts
  // as an answer, and its content is not read. With ms = 10000 that is at most about 100 rounds.
  while (!ok && std::chrono::steady_clock::now() < end) {
    sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    ok = poll(&p, 1, 100) > 0;
  }
  close(fd);
  return ok;
}

struct CoturnOptions {
  std::vector<std::string> listen_ips = {"127.0.0.1"};
  std::string relay_ip = "127.0.0.1";
  int port = 0;  // 0: a free pair of loopback ports
  std::string user = "alice";
  std::string password = "secret";
  std::string realm = "zubo.test";
  std::vector<std::string> extra;  // further turnserver options
  std::string netns;               // run inside this network namespace
};

class Coturn {
 public:
  explicit Coturn(CoturnOptions opts) : opts_(std::move(opts)) {
    if (opts_.port == 0) opts_.port = free_udp_port_pair();
    char tmpl[] = "/tmp/zubo_coturn_XXXXXX";
    // When mkdtemp fails, the files go straight into /tmp, and the destructor then deletes
    // nothing.
    dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    std::vector<std::string> argv;
    if (!opts_.netns.empty()) argv = {"ip", "netns", "exec", opts_.netns};
    const std::string port = std::to_string(opts_.port);
    for (const std::string& a :
         {std::string("turnserver"), std::string("-n"), std::string("--no-cli"), std::string("--lt-cred-mech"),
          "--user=" + opts_.user + ":" + opts_.password, "--realm=" + opts_.realm, "--listening-port=" + port,
          "--relay-ip=" + opts_.relay_ip, std::string("--allow-loopback-peers"), "--db=" + dir_ + "/turndb",
          std::string("--no-tls"), std::string("--no-dtls"), "--pidfile=" + dir_ + "/turnserver.pid",
          "--log-file=" + dir_ + "/turnserver.log", std::string("--no-stdout-log"), std::string("--simple-log"),
          std::string("--min-port=49200"), std::string("--max-port=65000")}) {
      argv.push_back(a);
    }
    for (const std::string& ip : opts_.listen_ips) argv.push_back("--listening-ip=" + ip);
    for (const std::string& e : opts_.extra) argv.push_back(e);
    proc_ = std::make_unique<ChildProcess>(argv, dir_ + "/stderr.log");
  }
  ~Coturn() {
    // The process object is released before its folder is deleted, and a folder that is /tmp
    // itself is left in place.
    proc_.reset();
    if (dir_ != "/tmp") std::system(("rm -rf " + dir_).c_str());
  }
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  int port() const { return opts_.port; }
  // Requires at least one listening address, and probes go to the first one.
  const std::string& ip() const { return opts_.listen_ips.front(); }
  bool wait_ready(int ms = 10000) const { return stun_server_answers(ip(), opts_.port, ms); }
  std::string log_path() const { return dir_ + "/turnserver.log"; }

 private:
  CoturnOptions opts_;
  std::string dir_;
  std::unique_ptr<ChildProcess> proc_;
};

}  // namespace zubo_test
