#pragma once
// Relay sessions of the library on a libuv loop run by the test thread.
#include <uv.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/src/relay/zubo_relay_machine.h"
#include "p2p/src/relay/zubo_tcp_session.h"
#include "p2p/src/relay/zubo_udp_session.h"

namespace relay_test {

enum class Transport { Tcp, Udp };

const char* name(Transport t);

// One relay session of either transport with what its callbacks saw.
struct Endpoint {
  Transport transport;
  void* session = nullptr;  // tcp_session_t* or udp_session_t*
  int create_result = -1;
  std::vector<int> states;  // every state callback
  std::vector<std::string> received;
  uint64_t state_at_ms = 0;  // when the last state callback came

  ~Endpoint() { destroy(); }
  int state() const { return states.empty() ? 0 : states.back(); }
  int send(const std::string& data);
  int info(relay_info_t* out) const;
  void destroy();
};

class Harness {
 public:
  Harness();
  ~Harness();
  uv_loop_t* loop() { return &loop_; }

  // A session on the token text; callee 1 answers, 0 calls.
  std::unique_ptr<Endpoint> open(Transport t, const std::string& token, int callee, const std::string& local,
                                 const std::string& remote);
  // Runs the loop until pred holds or ms pass; pred's last value.
  bool run_until(const std::function<bool()>& pred, int ms);
  // Runs the loop for ms.
  void run_for(int ms);

 private:
  uv_loop_t loop_{};
};

// Writes the token to a file in a fresh directory; the path.
std::string write_token_file(const std::string& token);
std::string make_token(const std::vector<std::string>& urls, const std::string& sid = "relay-session-1",
                       const std::string& user = "relay-user", const std::string& credential = "s3cret-credential-of-relay",
                       const std::string& domain = "localhost");

// Captures the library's log lines at TRACE into a file for the test's life.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text();

 private:
  FILE* file_ = nullptr;
};

// Shorter relay times for tests (restored on destruction).
class Timing {
 public:
  Timing(uint32_t limit, uint32_t heartbeat, uint32_t silence);
  ~Timing();

 private:
  relay_timing_t saved_;
};

uint64_t now_ms();

}  // namespace relay_test
