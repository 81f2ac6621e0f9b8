// What the SSL tools share: the common options, the keys and certificates
// they load, the socket and timer callbacks of the layer, and the session run
// (handshake, one line with the negotiated parameters, then the data relay).
#ifndef TOOLS_SSLCOMMON_SSL_TOOL_H
#define TOOLS_SSLCOMMON_SSL_TOOL_H

#include <string>
#include <vector>

#include "mbedtls/ctr_drbg.h"
#include "mbedtls/entropy.h"
#include "zubo_middleware/tls/mbedtls/ssl_core.h"

namespace ssltool {

struct CommonOptions {
  std::string host, port;  // --connect or --accept HOST:PORT
  std::string ca, cert, key;
  std::vector<int> srtp;  // DTLS-SRTP profiles 1..4
  bool dtls = false;
  bool keymat = false;
};

// A comma-separated list of numbers in the given base.
std::vector<int> parse_list(const std::string &value, int base);

// Takes the common option at argv[*i] (with its value, advancing *i); false
// when it is no common option or its value is missing or malformed.
bool parse_common_option(int argc, char **argv, int *i, CommonOptions *o);

// A tool's SSL configuration and context with the random source, trust
// anchors, own certificate and key they use.
class Endpoint {
 public:
  Endpoint();
  ~Endpoint();
  Endpoint(const Endpoint &) = delete;
  Endpoint &operator=(const Endpoint &) = delete;
  // Seeds the random source, loads the files named in the options and sets
  // the configuration up: defaults of the role and transport, random source,
  // CA chain, own certificate and DTLS-SRTP profiles.
  int configure(const CommonOptions &o, int endpoint);
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;

 private:
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_x509_crt ca_, cert_;
  mbedtls_pk_context key_;
};

// Socket callbacks of the layer; the context points at the file descriptor.
int net_send(void *ctx, const unsigned char *buf, size_t len);
int net_recv_timeout(void *ctx, unsigned char *buf, size_t len, uint32_t timeout_ms);

// DTLS timer over the monotonic clock.
struct Timer {
  long long start_ms = 0;
  uint32_t int_ms = 0, fin_ms = 0;
  static void set(void *ctx, uint32_t int_ms, uint32_t fin_ms);
  static int get(void *ctx);
};

// Prints "<tool>: <what> failed: -0xNNNN" and returns exit status 1.
int fail(const char *what, int ret);

// Handshake over the connected socket, the line
// "version=... suite=... ems=0|1 etm=0|1[ keymat=HEX]", then either standard
// input to the connection and the connection to standard output, or (echo)
// the connection back to itself, until the peer closes. Returns the exit status.
int run_session(mbedtls_ssl_context *ssl, int fd, const CommonOptions &o, bool echo);

}  // namespace ssltool

#endif
