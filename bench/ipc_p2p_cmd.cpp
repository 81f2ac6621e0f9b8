// Commands of a phone session with the P2P transfer service: the device online on
// mosquitto in the service tests' fixture, the phone a tools/p2pcall caller bridged
// to this process (login record and commands built here).
// - Offer to first answer: from the caller starting its offer to the answer of
//   command 10 sent right after the login record, p50/p95 over kSessions sessions,
//   beside the library's connect time of the same sessions (offer to connected).
//   Target: at most 1.2x. The time after the connect is one channel-0 round trip
//   plus the service's work: compare it with the raw echo of the second benchmark.
// - Command 10 round trip beside a raw channel-0 echo of two library instances
//   (tools/p2pcall --listen --echo as the device) over the same broker and STUN
//   server. Target: within 1.5x.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/latency.h"
#include "tests/ipc_p2p/phone_session.h"
#include "tests/iot_cloud/cloud_fixture.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/uni_md5.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_session.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"

namespace {

using zubo_bench::percentile;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 20;
constexpr int kRoundTrips = 200;
constexpr char kEchoId[] = "echo-dev";

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string login_record(const std::string& password) {
  const std::string text = password + "||" + zubo_test::kFrameKey;
  UniMd5Ctx ctx;
  uni_md5_init(&ctx);
  uni_md5_update(&ctx, text.data(), static_cast<uint32_t>(text.size()));
  uint8_t digest[16];
  uni_md5_final(&ctx, digest);
  std::string rec(P2P_LOGIN_SIZE, '\0');
  const uint32_t magic = P2P_MAGIC;
  memcpy(rec.data(), &magic, 4);
  memcpy(rec.data() + 8, "admin", 5);
  for (int i = 0; i < 16; ++i) snprintf(rec.data() + 40 + 2 * i, 3, "%02x", digest[i]);
  return rec;
}

// Command 10 (payload: one zero word) and the size of its answer.
std::string command10(uint32_t req) {
  const p2p_cmd_head_t head{P2P_MAGIC, req, 0, P2P_CMD_FIXED_QUERY, 0, 4};
  std::string out(reinterpret_cast<const char*>(&head), sizeof head);
  return out + std::string(4, '\0');
}
constexpr size_t kAnswer10 = sizeof(p2p_cmd_head_t) + 4;

// The first line of a child's output starting with prefix, or "" (its end or 30 s).
std::string line_starting(zubo_test::ChildProcess& p, const std::string& prefix) {
  for (;;) {
    std::string l;
    if (p.next_line(&l, 30000) != zubo_test::ChildProcess::Line::kRead) return "";
    if (l.rfind(prefix, 0) == 0) return l;
  }
}

// A tools/p2pcall caller whose channels are bridged to this process.
class Caller {
 public:
  Caller(const std::string& peer, const std::string& token_file) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    proc_ = std::make_unique<zubo_test::ChildProcess>(
        std::vector<std::string>{std::string(ZUBO_BINARY_DIR) + "/bin/p2pcall", "--id",
                                 "bench-phone-" + std::to_string(++count_), "--broker",
                                 "127.0.0.1:" + std::to_string(MQC_PLAIN_PORT), "--key", zubo_test::kFrameKey,
                                 "--user", "cloud", "--pass", zubo_test::kCloudPwd, "--connect", peer, "--token",
                                 token_file, "--bridge", "127.0.0.1:" + std::to_string(ntohs(sa.sin_port))},
        "/dev/null");
  }
  ~Caller() {
    if (fd_ >= 0) {
      close(fd_);  // the caller ends the session ...
      line_starting(*proc_, "done");  // ... and tells the device
    }
    close(listener_);
  }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // Waits for the offer to start ("ready"), the session ("connect N") and the bridge.
  bool connect() {
    if (line_starting(*proc_, "ready").empty()) return false;
    offer_at = Clock::now();
    const std::string c = line_starting(*proc_, "connect ");
    connected_at = Clock::now();
    if (c.empty() || std::atoi(c.c_str() + 8) < 0) return false;
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 15000) != 1) return false;
    fd_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }

  bool send0(const std::string& data) {
    std::string unit(5, '\0');
    const uint32_t n = static_cast<uint32_t>(data.size());
    memcpy(unit.data() + 1, &n, 4);
    unit += data;
    return ::send(fd_, unit.data(), unit.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(unit.size());
  }

  // n bytes of channel 0 (other channels are dropped).
  bool take0(size_t n, int ms = 10000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (ch0_.size() < n) {
      if (Clock::now() >= end) return false;
      char head[5];
      if (!read_exact(head, 5, end)) return false;
      uint32_t len = 0;
      memcpy(&len, head + 1, 4);
      std::string body(len, '\0');
      if (len > 0 && !read_exact(body.data(), len, end)) return false;
      if (head[0] == 0) ch0_ += body;
    }
    ch0_.erase(0, n);
    return true;
  }

  Clock::time_point offer_at, connected_at;

 private:
  bool read_exact(char* out, size_t n, Clock::time_point end) {
    for (size_t at = 0; at < n;) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
      const ssize_t r = recv(fd_, out + at, n - at, 0);
      if (r <= 0) return false;
      at += static_cast<size_t>(r);
    }
    return true;
  }

  static inline int count_ = 0;
  int listener_ = -1;
  int fd_ = -1;
  std::string ch0_;
  std::unique_ptr<zubo_test::ChildProcess> proc_;
};

// The service tests' fixture with the service started.
struct Lab : p2p_test::P2pServiceTest {
  bool ready = false;
  std::string token_file;

  void TestBody() override {}
  using P2pServiceTest::alive;

  Lab() {
    SetUp();
    if (HasFatalFailure()) return;
    uni_log_set_level(LOG_LEVEL_ERR);
    if (start_service() != 0) return;
    char tmpl[] = "/tmp/bench_p2p_cmd_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    token_file = dir + "/token.json";
    std::ofstream(token_file) << R"({"ices":[{"urls":"stun:)" << p2p_test::kServerIp << ":" << stun_->port()
                              << R"("}]})";
    ready = !password().empty();
  }

  void stop() {
    echo.reset();
    TearDown();
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }

  // A logged-in phone session whose first answer (command 10) has arrived.
  std::unique_ptr<Caller> session(Clock::time_point* answered = nullptr) {
    auto c = std::make_unique<Caller>(iot_test::kDevId, token_file);
    if (!c->connect() || !c->send0(login_record(password())) || !c->send0(command10(1)) || !c->take0(kAnswer10)) {
      return nullptr;
    }
    if (answered != nullptr) *answered = Clock::now();
    return c;
  }

  // tools/p2pcall echoing every channel, listening as kEchoId.
  bool start_echo() {
    if (echo) return true;
    echo = std::make_unique<zubo_test::ChildProcess>(
        std::vector<std::string>{std::string(ZUBO_BINARY_DIR) + "/bin/p2pcall", "--id", kEchoId, "--broker",
                                 "127.0.0.1:" + std::to_string(MQC_PLAIN_PORT), "--key", zubo_test::kFrameKey,
                                 "--user", "cloud", "--pass", zubo_test::kCloudPwd, "--listen", "--echo"},
        "/dev/null");
    return !line_starting(*echo, "ready").empty();
  }

  std::string dir;
  std::unique_ptr<zubo_test::ChildProcess> echo;
};

Lab* g_lab = nullptr;

Lab& lab() {
  if (g_lab == nullptr) {
    g_lab = new Lab;
    std::atexit([] {
      g_lab->stop();
      delete g_lab;  // its peers (broker, cloud, STUN server) go with it
    });
  }
  return *g_lab;
}

void BM_OfferToFirstAnswer(benchmark::State& state) {
  Lab& l = lab();
  if (!l.ready) {
    state.SkipWithError("device, broker or STUN server not ready");
    return;
  }
  std::vector<double> first, connect, after;
  for (auto _ : state) {
    for (int i = 0; i < kSessions; ++i) {
      if (!zubo_test::wait_for([&] { return l.alive() == 0; }, 30000)) {
        state.SkipWithError("a slot stayed taken");
        return;
      }
      Clock::time_point answered;
      auto c = l.session(&answered);
      if (!c) {
        state.SkipWithError("session or first answer failed");
        return;
      }
      first.push_back(ms_between(c->offer_at, answered));
      connect.push_back(ms_between(c->offer_at, c->connected_at));
      after.push_back(first.back() - connect.back());
    }
  }
  state.counters["first_answer_p50_ms"] = percentile(first, 0.5);
  state.counters["first_answer_p95_ms"] = percentile(first, 0.95);
  state.counters["connect_p50_ms"] = percentile(connect, 0.5);
  state.counters["connect_p95_ms"] = percentile(connect, 0.95);
  state.counters["ratio_p50"] = percentile(first, 0.5) / percentile(connect, 0.5);
  state.counters["ratio_p95"] = percentile(first, 0.95) / percentile(connect, 0.95);
  state.counters["target_ratio_max"] = 1.2;
  // The service's share: login record and command 10 out, the answer back.
  state.counters["after_connect_p50_ms"] = percentile(after, 0.5);
}
BENCHMARK(BM_OfferToFirstAnswer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Round trips of one request on channel 0, each waiting for its answer of n bytes.
std::vector<double> round_trips(Caller& c, const std::string& request, size_t n) {
  std::vector<double> out;
  for (int i = 0; i < kRoundTrips; ++i) {
    const auto t0 = Clock::now();
    if (!c.send0(request) || !c.take0(n)) return {};
    out.push_back(ms_between(t0, Clock::now()));
  }
  return out;
}

void BM_Command10BesideRawEcho(benchmark::State& state) {
  Lab& l = lab();
  if (!l.ready || !l.start_echo()) {
    state.SkipWithError("device, broker, STUN server or echo peer not ready");
    return;
  }
  std::vector<double> cmd, echo;
  for (auto _ : state) {
    if (!zubo_test::wait_for([&] { return l.alive() == 0; }, 30000)) {
      state.SkipWithError("a slot stayed taken");
      return;
    }
    auto service = l.session();
    Caller raw(kEchoId, l.token_file);
    if (!service || !raw.connect()) {
      state.SkipWithError("a session failed");
      return;
    }
    cmd = round_trips(*service, command10(2), kAnswer10);
    echo = round_trips(raw, command10(2), kAnswer10);  // the same 24 bytes, echoed
    if (cmd.empty() || echo.empty()) {
      state.SkipWithError("a round trip failed");
      return;
    }
  }
  state.counters["cmd10_rtt_p50_ms"] = percentile(cmd, 0.5);
  state.counters["cmd10_rtt_p95_ms"] = percentile(cmd, 0.95);
  state.counters["echo_rtt_p50_ms"] = percentile(echo, 0.5);
  state.counters["echo_rtt_p95_ms"] = percentile(echo, 0.95);
  state.counters["ratio_p50"] = percentile(cmd, 0.5) / percentile(echo, 0.5);
  state.counters["target_ratio_max"] = 1.5;
}
BENCHMARK(BM_Command10BesideRawEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
