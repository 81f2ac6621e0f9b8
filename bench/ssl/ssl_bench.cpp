/*
 * Helpers shared by the SSL benchmarks. Endpoint owns one mbedtls configuration and context, built
 * from optional CA, certificate and key files and reused across connections through reset. rate_of
 * times repeated calls against the steady clock, and field reads numbers from a peer's "key=value"
 * output. s_time_rate runs `openssl s_time` and turns the count of connections it prints into a
 * rate.
 */
#include "bench/ssl/ssl_bench.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <regex>

namespace sslbench {

Endpoint::Endpoint(int endpoint, int transport, const std::string &ca_file, const std::string &cert_file,
                   const std::string &key_file) {
  mbedtls_x509_crt_init(&ca);
  mbedtls_x509_crt_init(&cert);
  mbedtls_pk_init(&key);
  mbedtls_ssl_config_init(&conf);
  mbedtls_ssl_init(&ssl);
  // Each later step is chained with ok && ..., so it runs only while every earlier one has
  // succeeded.
  ok = mbedtls_ssl_config_defaults(&conf, endpoint, transport, MBEDTLS_SSL_PRESET_DEFAULT) == 0;
  mbedtls_ssl_conf_rng(&conf, ssltest::Rng::callback, rng.context());
  with_ca = !ca_file.empty();
  if (with_ca) ok = ok && mbedtls_x509_crt_parse_file(&ca, ca_file.c_str()) == 0;
  // The key file is read only when a certificate file is given.
  if (!cert_file.empty())
    ok = ok && mbedtls_x509_crt_parse_file(&cert, cert_file.c_str()) == 0 &&
         mbedtls_pk_parse_keyfile(&key, key_file.c_str(), nullptr) == 0 &&
         mbedtls_ssl_conf_own_cert(&conf, &cert, &key) == 0;
  // The context keeps a pointer to conf, which is why the destructor frees ssl before conf.
  ok = ok && mbedtls_ssl_setup(&ssl, &conf) == 0;
}

int Endpoint::reset() {
  // With no CA file the configuration's chain is left as it is.
  if (with_ca) mbedtls_ssl_conf_ca_chain(&conf, &ca, nullptr);
  return mbedtls_ssl_session_reset(&ssl);
}

Endpoint::~Endpoint() {
  mbedtls_ssl_free(&ssl);
  mbedtls_ssl_config_free(&conf);
  mbedtls_pk_free(&key);
  mbedtls_x509_crt_free(&cert);
  mbedtls_x509_crt_free(&ca);
}

void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

std::string reference_program() { return ZUBO_SSL_REFERENCE; }

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double seconds_since(double start) { return now_seconds() - start; }

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double rate_of(double seconds, const std::function<int()> &once) {
  long count = 0;
  double start = now_seconds();
  while (seconds_since(start) < seconds) {
    // A single failing call discards the count gathered so far.
    if (once() != 0) return 0;
    ++count;
  }
  // This divides by the measured elapsed time, not by `seconds`. For example, 3100 calls over 1.55
  // s give 2000 per second.
  return static_cast<double>(count) / seconds_since(start);
}

double field(const std::string &text, const std::string &key) {
  size_t at = text.find(key + "=");
  // With text "handshakes=420 ..." and key "handshakes", this returns 420.
  return at == std::string::npos ? 0 : std::atof(text.c_str() + at + key.size() + 1);
}

double s_time_rate(const ssltest::TempDir &dir, int port, const std::string &args, bool pin_p256) {
  std::string env;
  if (pin_p256) {
    std::string conf = dir.file("p256.cnf");
    // The config reaches s_time through an OPENSSL_CONF= prefix on the shell command.
    std::ofstream(conf) << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = groups\n"
                           "[groups]\nGroups = P-256\n";
    env = "OPENSSL_CONF=" + conf + " ";
  }
  // s_time takes whole seconds, so 1.5 becomes 2.
  const int seconds = static_cast<int>(kSeconds + 0.5);
  double start = now_seconds();
  std::string out = ssltest::command_output(env + "openssl s_time -connect 127.0.0.1:" + std::to_string(port) +
                                            " -new -time " + std::to_string(seconds) + " " + args + " 2>&1");
  // Elapsed time also covers process start-up. When no count is found the function returns 0.
  double elapsed = seconds_since(start);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("([0-9]+) connections in"))) return 0;
  return std::stod(m[1]) / elapsed;
}

}  // namespace sslbench
