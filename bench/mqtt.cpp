// MQTT session through a local mosquitto: QoS-0 rate (target >= 10k messages/s),
// QoS-1 rate, and publish-to-receive latency, beside mosquitto_pub/mosquitto_sub
// doing the same in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/network/loopback.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_base/cmmod.h"
#include "zubo_middleware/mqtt/mqtt_client.h"

// Environment handed to each spawned client.
extern char** environ;

// The session links the TLS wrapper, which asks the device core's CA list for a
// host's CA; the benchmark runs over plain TCP without the device core.
int cloud_add_ca_to_tls(mbedtls_x509_crt*, const char*) { return UNI_KVS_KEY_NOT_FOUND; }
int cloud_replace_ca(const char*) { return UNI_KVS_KEY_NOT_FOUND; }

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 20000;

// Starts argv[0] with stdout on /dev/null and, when stdin_path is given, stdin read from that
// file; returns the pid posix_spawn stored.
pid_t spawn(const std::vector<std::string>& argv, const char* stdin_path = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (stdin_path) posix_spawn_file_actions_addopen(&fa, 0, stdin_path, O_RDONLY, 0);
  pid_t pid = -1;
  posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void reap(pid_t pid) { waitpid(pid, nullptr, 0); }

// Mosquitto on a free loopback port with its config in a fresh temp dir, started on construction
// and terminated and reaped on destruction.
struct Broker {
  std::string dir;
  uint16_t port = 0;
  pid_t pid = -1;
  Broker() {
    char path[] = "/tmp/mqtt_bench_XXXXXX";
    dir = mkdtemp(path);
    // The Listener is a temporary, gone before mosquitto starts; only its port number is kept.
    port = zubo_test::Listener().port;
    std::ofstream(dir + "/m.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                                   << "persistence false\nlog_dest none\nset_tcp_nodelay true\n"
                                   << (getuid() == 0 ? "user root\n" : "");
    pid = spawn({"/usr/sbin/mosquitto", "-c", dir + "/m.conf"});
    // A fixed 300 ms for mosquitto to start listening; nothing checks that it is up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~Broker() {
    kill(pid, SIGTERM);
    reap(pid);
  }
  // argv prefix for mosquitto_pub or mosquitto_sub against this broker with MQTT 3.1; callers
  // append topic and options.
  std::vector<std::string> client(const char* prog) const {
    return {prog, "-V", "mqttv31", "-h", "127.0.0.1", "-p", std::to_string(port)};
  }
};

std::atomic<uint64_t> g_received{0};
std::atomic<int> g_acked{0};
void on_data(uint8_t*, uint32_t) { g_received.fetch_add(1, std::memory_order_release); }
void on_ack(int, void*) { ++g_acked; }

// One session shared by all three benchmarks through session(); publications to bench/in come back
// through on_data, which the benchmarks count.
struct Session {
  Broker broker;
  MqttClient* cli = nullptr;
  Session() {
    signal(SIGPIPE, SIG_IGN);
    uni_log_create_manage(LOG_LEVEL_ERR, 1024, &uni_log_output);
    system_timer_init();
    cmmod_init();
    unw_init_dns_cache();
    const char* hosts[] = {"127.0.0.1"};
    const MqttClientInfo info{"bench/in", "bench", "bench", nullptr};
    create_mqtt_hand(hosts, 1, broker.port, 0, &info, 0, &on_data, &cli);
    mqtt_client_start(cli, "mq_bench");
    while (mqtt_get_alive(cli) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

Session& session() {
  static Session s;
  return s;
}

// Yields until target is reached or 30 s pass; on timeout it returns silently, so the measured
// time includes the wait.
void wait_received(uint64_t target) {
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (g_received.load(std::memory_order_acquire) < target && Clock::now() < end) {
    std::this_thread::yield();
  }
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// mosquitto_sub counting N messages while mosquitto_pub sends N lines at qos.
double reference_rate(const Broker& b, int qos) {
  // One line per message, for mosquitto_pub -l.
  const std::string lines = b.dir + "/lines";
  {
    std::ofstream out(lines);
    for (int i = 0; i < kMessages; ++i) out << "payload-" << i << "\n";
  }
  auto sub = b.client("/usr/bin/mosquitto_sub");
  sub.insert(sub.end(), {"-t", "bench/ref", "-C", std::to_string(kMessages), "-q",
                         std::to_string(qos)});
  const pid_t sub_pid = spawn(sub);
  // The subscriber gets 300 ms to subscribe; timing runs from the publisher's spawn until the
  // subscriber exits after -C messages, so process start is included.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto pub = b.client("/usr/bin/mosquitto_pub");
  pub.insert(pub.end(), {"-t", "bench/ref", "-l", "-q", std::to_string(qos)});
  const auto start = Clock::now();
  const pid_t pub_pid = spawn(pub, lines.c_str());
  reap(sub_pid);
  const double s = seconds_since(start);
  reap(pub_pid);
  // 20000 messages in 0.5 s give 40000 msg/s.
  return kMessages / s;
}

void BM_MqttQos0Rate(benchmark::State& state) {
  Session& s = session();
  const uint8_t payload[] = "payload-00000";
  for (auto _ : state) {
    // base is read before publishing so each round waits for its own 20000; msg_per_s is
    // overwritten, keeping the last of three rounds.
    const uint64_t base = g_received.load();
    const auto start = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
      mqtt_publish_async(s.cli, "bench/in", 0, payload, sizeof payload - 1, 0, nullptr, nullptr);
    }
    wait_received(base + kMessages);
    state.counters["msg_per_s"] = kMessages / seconds_since(start);
  }
  state.counters["mosquitto_pub_sub_msg_per_s"] = reference_rate(s.broker, 0);
  state.SetLabel("target >= 10000 msg/s");
}

void BM_MqttQos1Rate(benchmark::State& state) {
  Session& s = session();
  const uint8_t payload[] = "payload-00000";
  for (auto _ : state) {
    const uint64_t base = g_received.load();
    const int acked = g_acked.load();
    const auto start = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
      // Eight publications in flight: one per QoS-1 slot.
      while (i - (g_acked.load() - acked) >= MQTT_QOS1_SLOTS) std::this_thread::yield();
      mqtt_publish_async(s.cli, "bench/in", 1, payload, sizeof payload - 1, 0, &on_ack, nullptr);
    }
    while (g_acked.load() < acked + kMessages) std::this_thread::yield();
    wait_received(base + kMessages);
    state.counters["msg_per_s"] = kMessages / seconds_since(start);
  }
  state.counters["mosquitto_pub_sub_msg_per_s"] = reference_rate(s.broker, 1);
}

void BM_MqttLatency(benchmark::State& state) {
  Session& s = session();
  const uint8_t payload[] = "ping";
  std::vector<double> us;
  for (auto _ : state) {
    const uint64_t target = g_received.load() + 1;
    const auto start = Clock::now();
    mqtt_publish_async(s.cli, "bench/in", 0, payload, 4, 0, nullptr, nullptr);
    wait_received(target);
    us.push_back(seconds_since(start) * 1e6);
  }
  std::sort(us.begin(), us.end());
  // Indexes into the sorted samples: with 2000 iterations, median is us[1000] and p99 is us[1980].
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  // Reference: one mosquitto_pub process to a waiting mosquitto_sub (includes
  // the process start and the client's CONNECT).
  auto sub = s.broker.client("/usr/bin/mosquitto_sub");
  sub.insert(sub.end(), {"-t", "bench/lat", "-C", "1"});
  const pid_t sub_pid = spawn(sub);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto pub = s.broker.client("/usr/bin/mosquitto_pub");
  pub.insert(pub.end(), {"-t", "bench/lat", "-m", "ping"});
  const auto start = Clock::now();
  const pid_t pub_pid = spawn(pub);
  // Timing ends when the subscriber exits after its one message.
  reap(sub_pid);
  state.counters["mosquitto_pub_sub_us"] = seconds_since(start) * 1e6;
  reap(pub_pid);
}

BENCHMARK(BM_MqttQos0Rate)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MqttQos1Rate)->Iterations(1)->Unit(benchmark::kMillisecond);
// 2000 single-message round trips give the latency samples.
BENCHMARK(BM_MqttLatency)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
