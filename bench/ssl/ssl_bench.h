// Helpers of the SSL benchmarks: the libmbedtls reference peer, `openssl s_time`
// runs and rates over a fixed time.
#ifndef BENCH_SSL_SSL_BENCH_H
#define BENCH_SSL_SSL_BENCH_H

#include <functional>
#include <string>

#include "tests/ssl/ssl_fixture.h"

namespace sslbench {

// One configuration and one context of our layer, for connections one after the
// other (mbedtls_ssl_session_reset between them). Empty file names are skipped.
struct Endpoint {
  Endpoint(int endpoint, int transport, const std::string &ca_file, const std::string &cert_file,
           const std::string &key_file);
  ~Endpoint();
  Endpoint(const Endpoint &) = delete;
  Endpoint &operator=(const Endpoint &) = delete;
  // Ready for the next connection. The client detaches the trust anchors from
  // the configuration once the server is verified, so they are set again.
  int reset();

  ssltest::Rng rng;
  mbedtls_x509_crt ca, cert;
  mbedtls_pk_context key;
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  bool ok = false;       // credentials loaded and context set up
  bool with_ca = false;  // trust anchors given
};

// Sets TCP_NODELAY: handshake records go out at once (benchmark sockets only).
void set_nodelay(int fd);

// Time each figure of a comparison is measured for, and rounds of a comparison
// (its best figures count).
constexpr double kSeconds = 1.5;
constexpr int kRounds = 2;

// The reference peer built on the system's libmbedtls (bench/reference).
std::string reference_program();

// Steady clock in seconds, and the seconds since a reading of it.
double now_seconds();
double seconds_since(double start);
// CPU seconds of the calling thread.
double thread_cpu_seconds();

// Calls `once` (0 on success) for `seconds`; successes per second, 0 when a call failed.
double rate_of(double seconds, const std::function<int()> &once);

// The number after "key=" in `text`; 0 when missing.
double field(const std::string &text, const std::string &key);

// Full handshakes per second of `openssl s_time -new` against 127.0.0.1:port, by
// the wall clock of the run. `pin_p256`: its groups are limited to P-256.
double s_time_rate(const ssltest::TempDir &dir, int port, const std::string &args, bool pin_p256);

}  // namespace sslbench

#endif
