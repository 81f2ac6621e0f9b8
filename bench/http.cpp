// HTTPS download through the HTTP request interface from `openssl s_server
// -WWW`: throughput of a 64 MB file (target >= 80% of curl's from the same
// server in the same run, curl held to the cipher suite our client
// negotiates; curl's own choice shown beside) and time to the first body byte.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "zubo_adapter/uni_log.h"
#include "zubo_middleware/httpc/http_inf.h"
#include "zubo_middleware/tls/zubo_tls.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFileBytes = 64u << 20;
constexpr size_t kSmallBytes = 1024;
// The first suite our client offers, which s_server picks.
const char kOurSuite[] = "ECDHE-RSA-AES128-SHA";

std::string g_ca_file;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof(buf), pipe) != nullptr) out += buf;
  pclose(pipe);
  return out;
}

// A test CA, a "localhost" server certificate, the files and the peer.
struct Server {
  std::string dir;
  pid_t pid = -1;
  int port = 0;
  int input_[2] = {-1, -1};
  Server() {
    char path[] = "/tmp/http_bench_XXXXXX";
    dir = mkdtemp(path);
    const std::string d = dir + "/";
    std::ofstream(d + "ext") << "subjectAltName=DNS:localhost\n";
    const bool pki =
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=BenchCA"
            " -addext basicConstraints=critical,CA:TRUE -keyout " + d + "ca.key -out " + d + "ca.crt") &&
        run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d + "srv.key -out " + d + "srv.csr") &&
        run("openssl x509 -req -in " + d + "srv.csr -CA " + d + "ca.crt -CAkey " + d + "ca.key -CAcreateserial"
            " -days 1 -extfile " + d + "ext -out " + d + "srv.crt");
    if (!pki) return;
    g_ca_file = d + "ca.crt";
    std::string data(kFileBytes, '\0');
    std::mt19937 gen(1);
    for (auto& c : data) c = static_cast<char>(gen());
    std::ofstream(d + "big.bin", std::ios::binary) << data;
    std::ofstream(d + "small.bin", std::ios::binary) << data.substr(0, kSmallBytes);
    start(d);
  }
  // s_server on a free loopback port; its input stays open so that it keeps serving.
  void start(const std::string& d) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    close(probe);
    const std::string accept = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    const std::string log = d + "s_server.log";
    if (pipe(input_) != 0) return;
    pid = fork();
    if (pid == 0) {
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(input_[0], 0);
      close(input_[1]);
      dup2(out, 1);
      dup2(out, 2);
      if (chdir(d.c_str()) != 0) _exit(126);
      execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-tls1_2", "-cert", "srv.crt", "-key",
             "srv.key", "-WWW", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(input_[0]);
    for (int i = 0; i < 500 && port == 0; ++i) {
      if (output_of("cat " + log).find("ACCEPT") != std::string::npos) port = ntohs(addr.sin_port);
      usleep(10000);
    }
  }
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (input_[1] >= 0) close(input_[1]);
    run("rm -rf " + dir);
  }
  std::string url(const char* file) const { return "https://localhost:" + std::to_string(port) + "/" + file; }
  // curl's figure for url (its -w variable), with the given cipher suites when not empty.
  double curl(const std::string& url, const char* variable, const std::string& ciphers = "") const {
    const std::string suites = ciphers.empty() ? "" : " --ciphers " + ciphers;
    return std::atof(output_of("curl -s -o /dev/null --cacert " + g_ca_file + suites + " -w '%{" + variable +
                               "}' '" + url + "'").c_str());
  }
};

Server& server() {
  static Server s;
  return s;
}

struct Sink {
  size_t bytes = 0;
  Clock::time_point first_byte;
};

int drain(HttpInfResponse* resp) {
  auto* sink = static_cast<Sink*>(resp->user_data);
  static uint8_t buf[64 * 1024];
  for (;;) {
    const int n = http_inf_read_content(resp, buf, sizeof(buf));
    if (n <= 0) return n;
    if (sink->bytes == 0) sink->first_byte = Clock::now();
    sink->bytes += static_cast<size_t>(n);
  }
}

// The running server; null (and the benchmark failed) when it did not start.
const Server* ready_server(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  uni_log_create_manage(LOG_LEVEL_ERR, 1024, &uni_log_output);
  const Server& s = server();
  if (s.port != 0) return &s;
  state.SkipWithError("test server did not start");
  return nullptr;
}

// One whole download of url; false (and the benchmark failed) unless it
// brought `bytes` bytes.
bool fetch(benchmark::State& state, const std::string& url, size_t bytes, Sink* sink) {
  if (http_inf_client_get_file(url.c_str(), drain, sink, 0, 0) == 0 && sink->bytes == bytes) return true;
  state.SkipWithError("download failed");
  return false;
}

void BM_HttpsDownload64MB(benchmark::State& state) {
  const Server* s = ready_server(state);
  if (s == nullptr) return;
  const std::string url = s->url("big.bin");
  for (auto _ : state) {
    Sink sink;
    const auto start = Clock::now();
    if (!fetch(state, url, kFileBytes, &sink)) return;
    state.counters["MB_per_s"] = kFileBytes / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["curl_MB_per_s"] = s->curl(url, "speed_download", kOurSuite) / 1e6;
  state.counters["curl_own_suite_MB_per_s"] = s->curl(url, "speed_download") / 1e6;
  state.SetLabel("target >= 80% of curl (same suite)");
}

void BM_HttpsTimeToFirstByte(benchmark::State& state) {
  const Server* s = ready_server(state);
  if (s == nullptr) return;
  const std::string url = s->url("small.bin");
  for (auto _ : state) {
    Sink sink;
    const auto start = Clock::now();
    if (!fetch(state, url, kSmallBytes, &sink)) return;
    state.counters["ttfb_ms"] = std::chrono::duration<double, std::milli>(sink.first_byte - start).count();
  }
  state.counters["curl_ttfb_ms"] = s->curl(url, "time_starttransfer", kOurSuite) * 1000;
}

BENCHMARK(BM_HttpsDownload64MB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpsTimeToFirstByte)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The device core's CA list stands here for the benchmark's CA.
int cloud_add_ca_to_tls(mbedtls_x509_crt* chain, const char*) {
  return mbedtls_x509_crt_parse_file(chain, g_ca_file.c_str());
}

int cloud_replace_ca(const char*) { return 0; }

void log_serv_handle_err_log_seq_cb(LogSeq*, uint32_t, uint32_t) {}
