/*
 * Runs the relay script under python3 as a child process and gathers its stdout on a reader
 * thread, so tests can wait for lines by prefix while the child keeps running. RelayServer builds
 * the "serve" command line with port 0 listeners, waits for the ready line, then reads each bound
 * port from the line printed for it. run_output runs a command that ends by itself and returns its
 * output once the last line is a closing brace. from_hex and closed_tcp_port are standalone
 * helpers.
 */
#include "relay_peer.h"
#include "tests/support/hex.h"
#include "tests/support/tree_paths.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace relay_test {

// ZUBO_SOURCE_DIR must be defined at compile time; the script is taken from the source tree.
std::string relay_script() { return std::string(ZUBO_SOURCE_DIR) + "/tools/relay/relay.py"; }

namespace {

std::vector<std::string> relay_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", relay_script()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

// child_ is declared before reader_, so it is constructed before this body starts the thread. The
// reader waits at most 1000 ms per call and loops on anything that is neither a line nor the end.
// It appends under lock_ because wait_line and lines read from the test thread.
RelayProcess::RelayProcess(const std::vector<std::string>& args) : child_(relay_argv(args)) {
  reader_ = std::thread([this] {
    std::string line;
    for (;;) {
      const auto got = child_.next_line(&line, 1000);
      if (got == zubo_test::ChildProcess::Line::kEnd) break;
      if (got == zubo_test::ChildProcess::Line::kRead) {
        std::lock_guard<std::mutex> g(lock_);
        lines_.push_back(line);
      }
    }
  });
}

// terminate must come first: the reader only stops at the end of the child's output, so joining
// first could wait indefinitely.
RelayProcess::~RelayProcess() {
  child_.terminate();
  reader_.join();
}

// Each pass scans every line collected so far, so a line printed before the call still matches,
// and the first such line is returned. The do-while makes ms 0 a single scan; otherwise it polls
// every 5 ms and returns empty at the deadline.
std::string RelayProcess::wait_line(const std::string& prefix, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    {
      std::lock_guard<std::mutex> g(lock_);
      for (const auto& l : lines_) {
        if (l.rfind(prefix, 0) == 0) return l;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < end);
  return {};
}

std::vector<std::string> RelayProcess::lines() {
  std::lock_guard<std::mutex> g(lock_);
  // Returns a copy so callers can iterate without holding the lock.
  return lines_;
}

int RelayProcess::count_lines(const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

std::vector<std::string> RelayServer::args(const std::string& token_file, const std::vector<std::string>& faults,
                                           bool tcp, bool udp, const std::vector<std::string>& extra,
                                           const std::string& host) {
  // A host containing a colon is taken as IPv6 and bracketed, and port 0 lets the system choose:
  // host h gives "h:0", IPv6 host h gives "[h]:0".
  const std::string any = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":0";
  std::vector<std::string> a = {"serve", "--tokens", token_file};
  if (tcp) a.insert(a.end(), {"--tcp", any});
  if (udp) a.insert(a.end(), {"--udp", any});
  for (const auto& f : faults) a.insert(a.end(), {"--fault", f});
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

RelayServer::RelayServer(const std::string& token_file, const std::vector<std::string>& faults, bool tcp, bool udp,
                         const std::vector<std::string>& extra, const std::string& host)
    : proc_(args(token_file, faults, tcp, udp, extra, host)) {
  // Python and its crypto imports may take many seconds to start on a loaded machine.
  if (proc_.wait_line("ready", 60000).empty()) return;
  // Looks only at lines already collected (0 ms) and parses the text after the last space as the
  // port; a missing line gives 0.
  const auto port_of = [this](const std::string& prefix) {
    const std::string l = proc_.wait_line(prefix, 0);
    return l.empty() ? 0 : std::stoi(l.substr(l.rfind(' ') + 1));
  };
  // Reached only after ready appeared; otherwise the constructor returned early and both ports
  // stay 0, which tests check before use.
  if (tcp) tcp_port_ = port_of("tcp ");
  if (udp) udp_port_ = port_of("udp ");
}

std::string run_output(const std::vector<std::string>& args) {
  RelayProcess p(args);
  std::string text;
  // The process ends by itself; the destructor reaps it after the reader drained.
  for (int i = 0; i < 1000; ++i) {
    // Polls up to 1000 times 10 ms apart, about ten seconds, treating a final "}" line as complete
    // output. On timeout the empty text is returned, because lines are copied only on success.
    const auto ls = p.lines();
    if (!ls.empty() && ls.back() == "}") {
      for (const auto& l : ls) text += l + "\n";
      return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  // Reads two hex digits per byte; the i + 1 bound skips a trailing odd digit, so "0a1" gives one
  // byte.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back.
// Closing the socket leaves nothing listening there, though another process may take the port
// later.
int closed_tcp_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace relay_test
