#pragma once
// The relay stand-in (tools/relay/relay.py) run from a test, and small helpers.
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/hex.h"

namespace relay_test {

// Runs relay.py with args; collects its stdout lines.
class RelayProcess {
 public:
  explicit RelayProcess(const std::vector<std::string>& args);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // Waits until a line starting with prefix is printed; the line, or empty.
  std::string wait_line(const std::string& prefix, int ms = 10000);
  std::vector<std::string> lines();
  int count_lines(const std::string& prefix);
  bool running() const { return child_.running(); }

 private:
  zubo_test::ChildProcess child_;
  std::thread reader_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// The stand-in's server on loopback: "serve" with the token file.
class RelayServer {
 public:
  RelayServer(const std::string& token_file, const std::vector<std::string>& faults, bool tcp, bool udp,
              const std::vector<std::string>& extra = {}, const std::string& host = "127.0.0.1");
  int tcp_port() const { return tcp_port_; }
  int udp_port() const { return udp_port_; }
  RelayProcess& process() { return proc_; }

 private:
  static std::vector<std::string> args(const std::string& token_file, const std::vector<std::string>& faults,
                                       bool tcp, bool udp, const std::vector<std::string>& extra,
                                       const std::string& host);
  RelayProcess proc_;
  int tcp_port_ = 0;
  int udp_port_ = 0;
};

std::string run_output(const std::vector<std::string>& args);
std::vector<uint8_t> from_hex(const std::string& hex);
using zubo_test::to_hex;
std::string relay_script();
// A loopback TCP port nothing listens on.
int closed_tcp_port();

}  // namespace relay_test
