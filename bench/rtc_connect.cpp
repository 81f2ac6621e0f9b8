// Time from a phone's offer to the device's streaming session, over ICE, the TCP
// relay and the UDP relay: two tools/p2pcall processes (device listening, phone
// calling) signalling over mosquitto as the device's cloud connection does, coturn
// as the STUN server and the relay stand-in, all in a network namespace of their own.
// Reference: a floor from the same run, the broker round trip (offer there, answer
// back) plus the 200 ms nomination wait plus three round trips of the path; target
// at most 2x.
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
#include "tests/support/tree_paths.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/sys_timer.h"
#include "zubo_middleware/mqtt/mqtt_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr double kNominationWaitMs = 200;
const std::string kP2pcall = std::string(ZUBO_BINARY_DIR) + "/bin/p2pcall";
constexpr char kLocalKey[] = "0123456789abcdef";

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A UDP socket on a free loopback port.
int udp_loopback(int* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// Round trip of one small datagram through the loopback path, the median of many.
double udp_round_trip_ms() {
  int port = 0;
  const int echo = udp_loopback(&port);
  int unused = 0;
  const int cli = udp_loopback(&unused);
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

// The calls' broker (mosquitto) and a probe session on the device's command topic:
// it notes when the phone's offer passed and times messages through the broker.
struct ProbeState {
  std::atomic<bool> armed{false};
  std::atomic<bool> offer_seen{false};
  std::atomic<int> arrivals{0};
  Clock::time_point offer_at;
};
ProbeState g_probe;

void probe_on_data(uint8_t*, uint32_t) {
  if (g_probe.armed && !g_probe.offer_seen) {
    g_probe.offer_at = Clock::now();
    g_probe.offer_seen = true;
  }
  ++g_probe.arrivals;
}

void log_nowhere(const char*) {}

class Broker {
 public:
  bool start(const std::string& dir) {
    port_ = zubo_test::free_udp_port_pair();
    std::ofstream(dir + "/mosquitto.conf") << "listener " << port_
                                           << " 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\n"
                                           << (getuid() == 0 ? "user root\n" : "");
    proc_ = std::make_unique<zubo_test::ChildProcess>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir + "/mosquitto.conf"}, dir + "/mosquitto.err");
    uni_log_create_manage(LOG_LEVEL_ERR, 1024, &log_nowhere);
    if (system_timer_init() != 0 || cmmod_init() != 0 || unw_init_dns_cache() != 0) return false;
    const char* hosts[] = {"127.0.0.1"};
    const MqttClientInfo info{kCommandTopic, "bench-probe", "bench", nullptr};
    for (int attempt = 0; attempt < 100 && mqtt_get_alive(client_) != 1; ++attempt) {
      if (client_ == nullptr) {
        if (create_mqtt_hand(hosts, 1, static_cast<uint16_t>(port_), 0, &info, 0, &probe_on_data, &client_) != 0) {
          return false;
        }
        mqtt_client_start(client_, "bench_probe");
      }
      usleep(100000);
    }
    return mqtt_get_alive(client_) == 1;
  }
  ~Broker() {
    if (client_ != nullptr) release_mqtt_hand(client_);
  }
  int port() const { return port_; }
  void arm() {
    g_probe.offer_seen = false;
    g_probe.armed = true;
  }
  bool offer_seen() const { return g_probe.offer_seen; }
  Clock::time_point offer_at() const { return g_probe.offer_at; }

  // Time from publishing a message on the command topic to its delivery back
  // through the broker, the median of many (the calls are not armed meanwhile).
  double relay_ms() {
    g_probe.armed = false;
    static const uint8_t kProbe[64] = {};
    std::vector<double> times;
    for (int i = 0; i < 30; ++i) {
      const int before = g_probe.arrivals;
      const auto t0 = Clock::now();
      if (mqtt_publish_async(client_, kCommandTopic, 0, kProbe, sizeof kProbe, 0, nullptr, nullptr) != 0) return -1;
      while (g_probe.arrivals == before && ms_between(t0, Clock::now()) < 2000) usleep(50);
      times.push_back(ms_between(t0, Clock::now()));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }

 private:
  static constexpr const char* kCommandTopic = "smart/device/in/dev1";
  int port_ = 0;
  std::unique_ptr<zubo_test::ChildProcess> proc_;
  MqttClient* client_ = nullptr;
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
  std::unique_ptr<Broker> broker = std::make_unique<Broker>();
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
    x.ok = x.stun->wait_ready() && x.relay->tcp_port() > 0 && x.relay->udp_port() > 0 && x.broker->start(x.dir);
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
  const std::string broker = "127.0.0.1:" + std::to_string(r.broker->port());
  zubo_test::ChildProcess device({kP2pcall, "--id", "dev1", "--broker", broker, "--key", kLocalKey, "--listen"},
                                 "/dev/null");
  if (line_starting(device, "ready", 10000).empty()) return -1;
  r.broker->arm();
  zubo_test::ChildProcess phone({kP2pcall, "--id", "phone1", "--broker", broker, "--key", kLocalKey, "--connect",
                                 "dev1", "--token", token_file, "--hold", "200"},
                                "/dev/null");
  const std::string accepted = line_starting(device, "accepted ", 20000);
  const auto at = Clock::now();
  if (accepted.empty() || !r.broker->offer_seen() || std::stoi(accepted.substr(9)) <= 0) return -1;
  const double ms = ms_between(r.broker->offer_at(), at);
  line_starting(phone, "done", 10000);
  return ms;
}

void BM_OfferToStream(benchmark::State& state, const std::string& transport) {
  if (!rig().ok) {
    state.SkipWithError("namespace, coturn or relay stand-in not available");
    return;
  }
  // The offer's and the answer's way through the broker.
  const double floor = 2 * rig().broker->relay_ms() + kNominationWaitMs + 3 * udp_round_trip_ms();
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
