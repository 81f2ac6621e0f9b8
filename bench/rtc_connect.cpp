// Time from a phone's offer to the device's streaming session, over ICE, the TCP
// relay and the UDP relay: two tools/p2pcall processes (device listening, phone
// calling) whose signalling lines this benchmark forwards, coturn as the STUN
// server and the relay stand-in, all in a network namespace of their own.
// Reference: a floor from the same run, the signalling round trip plus the 200 ms
// nomination wait plus three round trips of the path; target at most 2x.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/p2p_relay/relay_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/coturn.h"
#include "tests/support/netns.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr double kNominationWaitMs = 200;
const std::string kP2pcall = std::string(ZUBO_BINARY_DIR) + "/bin/p2pcall";

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

int listen_loopback(int type, int* port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  if (type == SOCK_STREAM) listen(fd, 4);
  return fd;
}

// Round trip of one small datagram through the loopback path, the median of many.
double udp_round_trip_ms() {
  int port = 0;
  const int echo = listen_loopback(SOCK_DGRAM, &port);
  int unused = 0;
  const int cli = listen_loopback(SOCK_DGRAM, &unused);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  std::vector<double> rtts;
  for (int i = 0; i < 50; ++i) {
    char b[64] = {};
    const auto t0 = Clock::now();
    sendto(cli, b, sizeof(b), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    recvfrom(echo, b, sizeof(b), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    sendto(echo, b, sizeof(b), 0, reinterpret_cast<sockaddr*>(&from), fl);
    recv(cli, b, sizeof(b), 0);
    rtts.push_back(ms_between(t0, Clock::now()));
  }
  close(echo);
  close(cli);
  std::sort(rtts.begin(), rtts.end());
  return rtts[rtts.size() / 2];
}

// Forwards signalling lines between the two p2pcall processes; notes when the
// phone's first offer passed.
class Hub {
 public:
  Hub() : fd_(listen_loopback(SOCK_STREAM, &port_)) {}
  ~Hub() {
    stop();
    close(fd_);
  }
  int port() const { return port_; }
  int accept_one() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  void run(int device, int phone) {
    device_ = device;
    phone_ = phone;
    offer_seen_ = false;
    threads_.emplace_back([this] { pump(phone_, device_, true); });
    threads_.emplace_back([this] { pump(device_, phone_, false); });
  }
  void stop() {
    for (int fd : {device_, phone_}) {
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
    for (int fd : {device_, phone_}) {
      if (fd >= 0) close(fd);
    }
    device_ = phone_ = -1;
  }
  bool offer_seen() const { return offer_seen_; }
  Clock::time_point offer_at() const { return offer_at_; }

  // Round trip of one line through a TCP loopback connection (the signalling link).
  static double line_round_trip_ms() {
    int port = 0;
    const int lfd = listen_loopback(SOCK_STREAM, &port);
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    const int s = accept(lfd, nullptr, nullptr);
    std::vector<double> rtts;
    for (int i = 0; i < 50; ++i) {
      char b[512] = {};
      const auto t0 = Clock::now();
      send(c, b, sizeof(b), 0);
      recv(s, b, sizeof(b), MSG_WAITALL);
      send(s, b, sizeof(b), 0);
      recv(c, b, sizeof(b), MSG_WAITALL);
      rtts.push_back(ms_between(t0, Clock::now()));
    }
    close(c);
    close(s);
    close(lfd);
    std::sort(rtts.begin(), rtts.end());
    return rtts[rtts.size() / 2];
  }

 private:
  void pump(int from, int to, bool phone) {
    std::string buf;
    char chunk[8192];
    for (;;) {
      const ssize_t n = recv(from, chunk, sizeof(chunk), 0);
      if (n <= 0) return;
      if (phone && !offer_seen_) {
        buf.append(chunk, static_cast<size_t>(n));
        if (buf.find(R"("type":"offer")") != std::string::npos) {
          offer_at_ = Clock::now();
          offer_seen_ = true;
        }
      }
      send(to, chunk, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
  }

  int port_ = 0;
  int fd_;
  int device_ = -1;
  int phone_ = -1;
  std::vector<std::thread> threads_;
  std::atomic<bool> offer_seen_{false};
  Clock::time_point offer_at_;
};

std::string line_starting(zubo_test::ChildProcess& p, const std::string& prefix, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    // One read for the whole time left: a line is never cut by a slice's end.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    const std::string l = p.read_line(static_cast<int>(std::max<int64_t>(left.count(), 1)));
    if (l.rfind(prefix, 0) == 0) return l;
  }
  return "";
}

struct Rig {
  std::unique_ptr<zubo_test::Coturn> stun;
  std::unique_ptr<relay_test::RelayServer> relay;
  std::string dir;
  bool ok = false;
};

const char kRelayCredential[] = "bench-relay-credential";

std::string relay_token(const std::string& url, int run) {
  return R"({"urls":[")" + url + R"("],"domain":"localhost","sessionId":"bench-relay-)" + std::to_string(run) +
         R"(","username":"bench","credential":")" + kRelayCredential + "\"}";
}

Rig& rig() {
  static Rig r = [] {
    Rig x;
    if (!zubo_test::enter_new_netns() || std::system("ip addr add 10.9.0.1/24 dev lo") != 0) return x;
    char tmpl[] = "/tmp/bench_rtc_XXXXXX";
    x.dir = mkdtemp(tmpl);
    std::string tokens = "[";
    for (int i = 0; i < 3 * kRuns; ++i) tokens += (i ? "," : "") + relay_token("tcp4:127.0.0.1:1", i);
    std::ofstream(x.dir + "/tokens.json") << tokens << "]";
    zubo_test::CoturnOptions o;
    o.listen_ips = {"10.9.0.1"};
    o.relay_ip = "10.9.0.1";
    x.stun = std::make_unique<zubo_test::Coturn>(o);
    x.relay = std::make_unique<relay_test::RelayServer>(x.dir + "/tokens.json", std::vector<std::string>{}, true, true);
    x.ok = x.stun->wait_ready() && x.relay->tcp_port() > 0 && x.relay->udp_port() > 0;
    return x;
  }();
  return r;
}

// One call: ms from the phone's offer to the device's accepted session; < 0 on failure.
double one_call(const std::string& transport, int run) {
  Rig& r = rig();
  const std::string session = R"("session":{"uid":"u","devId":"dev1","sessionId":"bench-)" + transport +
                              std::to_string(run) +
                              R"(","iceUfrag":"Ph0n","icePassword":"phonePassword0123456789x","aesKey":"00112233445566778899aabbccddeeff"})";
  std::string token = "{" + session;
  if (transport == "ice") token += R"(,"ices":[{"urls":"stun:10.9.0.1:)" + std::to_string(r.stun->port()) + R"("}])";
  if (transport == "tcp") {
    token += R"(,"tcpRelay":)" + relay_token("tcp4:127.0.0.1:" + std::to_string(r.relay->tcp_port()), run);
  }
  if (transport == "udp") {
    token += R"(,"udpRelay":)" + relay_token("udp4:127.0.0.1:" + std::to_string(r.relay->udp_port()), run);
  }
  token += "}";
  const std::string token_file = r.dir + "/token-" + transport + std::to_string(run) + ".json";
  std::ofstream(token_file) << token;
  Hub hub;
  const std::string lan = "127.0.0.1:" + std::to_string(hub.port());
  zubo_test::ChildProcess device({kP2pcall, "--id", "dev1", "--lan", lan, "--listen"}, "/dev/null");
  const int dfd = hub.accept_one();
  if (line_starting(device, "ready", 10000).empty()) return -1;
  zubo_test::ChildProcess phone(
      {kP2pcall, "--id", "phone1", "--lan", lan, "--connect", "dev1", "--token", token_file, "--hold", "200"},
      "/dev/null");
  const int pfd = hub.accept_one();
  hub.run(dfd, pfd);
  const std::string accepted = line_starting(device, "accepted ", 20000);
  const auto at = Clock::now();
  if (accepted.empty() || !hub.offer_seen() || std::stoi(accepted.substr(9)) <= 0) return -1;
  const double ms = ms_between(hub.offer_at(), at);
  line_starting(phone, "done", 10000);
  hub.stop();
  return ms;
}

void BM_OfferToStream(benchmark::State& state, const std::string& transport) {
  if (!rig().ok) {
    state.SkipWithError("namespace, coturn or relay stand-in not available");
    return;
  }
  const double floor = Hub::line_round_trip_ms() + kNominationWaitMs + 3 * udp_round_trip_ms();
  std::vector<double> times;
  const int base = transport == "ice" ? 0 : transport == "tcp" ? kRuns : 2 * kRuns;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      const double ms = one_call(transport, base + i);
      if (ms < 0) {
        state.SkipWithError("call failed");
        return;
      }
      times.push_back(ms);
    }
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  state.counters["offer_to_stream_ms"] = median;
  state.counters["floor_ms"] = floor;
  state.counters["ratio"] = median / floor;
  state.counters["target_ratio_max"] = 2.0;
}

BENCHMARK_CAPTURE(BM_OfferToStream, ice, std::string("ice"))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OfferToStream, tcp, std::string("tcp"))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OfferToStream, udp, std::string("udp"))->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
