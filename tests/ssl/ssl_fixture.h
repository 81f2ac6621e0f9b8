// Test helpers for the SSL layer: a test PKI made with the openssl tool, an
// `openssl s_server` peer on a free loopback port, our client over TCP, and an
// in-memory transport.
#ifndef TESTS_SSL_SSL_FIXTURE_H
#define TESTS_SSL_SSL_FIXTURE_H

#include <sys/types.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "mbedtls/ctr_drbg.h"
#include "mbedtls/entropy.h"
#include "zubo_middleware/tls/mbedtls/ssl.h"

namespace ssltest {

// A temporary directory removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a shell command line built by the test itself; true on exit status 0.
bool run_command(const std::string &command);
// Runs a shell command line built by the test itself; its standard output.
std::string command_output(const std::string &command);

// Certificates generated at test time: one CA, server certificates for
// "localhost" (RSA 2048 and ECDSA P-256, and an expired ECDSA one) and a
// certificate of a second CA.
// Generated once a day into the build directory and shared by the test
// processes.
struct TestPki {
  explicit TestPki(const TempDir &scratch);
  bool ok = false;
  std::string ca_crt;
  std::string rsa_crt, rsa_key;
  std::string ec_crt, ec_key;
  std::string other_crt, other_key;  // signed by a CA the client does not trust
  std::string client_rsa_crt, client_rsa_key;  // client authentication, signed by the CA
  std::string client_ec_crt, client_ec_key;
  std::string expired_crt, expired_key;  // signed by the CA, valid only in 2020
};

// A peer program started from the test; its standard input stays open (more
// can be written to it), its output goes to a log; killed at destruction.
class PeerProcess {
 public:
  // Starts argv in `dir` and waits until its log shows `ready_text`.
  PeerProcess(const TempDir &dir, const std::vector<std::string> &argv, const std::string &ready_text,
              const std::string &input = "");
  ~PeerProcess();
  PeerProcess(const PeerProcess &) = delete;
  PeerProcess &operator=(const PeerProcess &) = delete;
  bool running() const { return ready_; }
  std::string output() const;
  void input(const std::string &text);  // more standard input
  void close_input();
  // Waits up to `timeout_ms` for the exit; its status, or -1 when it still runs.
  int wait_exit(int timeout_ms);
  // Waits up to `timeout_ms` for the text in the output; whether it came.
  bool wait_output(const std::string &text, int timeout_ms);

 private:
  pid_t pid_ = -1;
  int input_fd_ = -1;
  bool ready_ = false;
  std::string log_;
};

// A server program on 127.0.0.1 with a free port, ready once it prints
// ACCEPT; `command` gives its command line for the port. Its standard input
// holds `input`.
class ServerProcess : public PeerProcess {
 public:
  ServerProcess(const TempDir &dir, const std::function<std::vector<std::string>(int port)> &command,
                const std::string &input = "");
  bool ready() const { return port_ != 0; }
  int port() const { return port_; }

 private:
  ServerProcess(const TempDir &dir, int port, const std::function<std::vector<std::string>(int port)> &command,
                const std::string &input);
  int port_ = 0;
};

// `openssl s_server` with the given arguments (sent to the first client: `input`).
class OpenSslServer : public ServerProcess {
 public:
  OpenSslServer(const TempDir &dir, const std::vector<std::string> &args, const std::string &input = "");
};

// Random source of the tests: CTR-DRBG seeded from the system entropy.
class Rng {
 public:
  Rng();
  ~Rng();
  static int callback(void *ctx, unsigned char *out, size_t len);
  void *context() { return &drbg_; }

 private:
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
};

struct ClientOptions {
  std::string ca_file;
  std::string hostname = "localhost";
  std::vector<int> suites;  // empty: the default list
  int min_minor = MBEDTLS_SSL_MINOR_VERSION_1;
  int max_minor = MBEDTLS_SSL_MINOR_VERSION_3;
  bool encrypt_then_mac = true;
  std::vector<mbedtls_ecp_group_id> curves;  // empty: the default list
  std::string own_cert, own_key;             // client certificate, when set
  bool datagram = false;                     // DTLS over UDP
};

// Timer callbacks of the layer over the monotonic clock.
struct DelayTimer {
  long long start_ms = 0;
  uint32_t intermediate_ms = 0;
  uint32_t final_ms = 0;
  static void set(void *ctx, uint32_t int_ms, uint32_t fin_ms);
  static int get(void *ctx);
};

// Our SSL client over a TCP connection.
class TlsClient {
 public:
  explicit TlsClient(const ClientOptions &options);
  ~TlsClient();
  // TCP connect and handshake, resuming the session when given; 0 or the layer's error.
  int connect(int port, const mbedtls_ssl_session *resume = nullptr);
  int write_all(const std::string &data);
  // Reads until `len` bytes arrived or the peer closed; returns the bytes read.
  std::string read_exactly(size_t len);
  std::string read_until_close();
  mbedtls_ssl_context &ssl() { return ssl_; }
  mbedtls_ssl_config &conf() { return conf_; }

 private:
  ClientOptions options_;
  Rng rng_;
  mbedtls_x509_crt ca_;
  mbedtls_x509_crt own_cert_;
  mbedtls_pk_context own_key_;
  mbedtls_ssl_config conf_;
  mbedtls_ssl_context ssl_;
  std::vector<int> suites_;
  std::vector<mbedtls_ecp_group_id> curves_;
  DelayTimer timer_;
  int fd_ = -1;
};

// Bytes queued for the layer to read and the bytes it wrote.
struct MemoryPipe {
  std::string to_layer;
  size_t read_pos = 0;
  std::string from_layer;
  static int send(void *ctx, const unsigned char *buf, size_t len);
  static int recv(void *ctx, unsigned char *buf, size_t len);
};

// Datagrams queued for the layer and the datagrams it sent; reading an empty
// queue wants more.
struct DatagramPipe {
  std::vector<std::string> to_layer;
  size_t next = 0;
  std::vector<std::string> from_layer;
  static int send(void *ctx, const unsigned char *buf, size_t len);
  static int recv(void *ctx, unsigned char *buf, size_t len);
};

// A timer that expires as soon as it is set, recording every final delay.
struct ExpiringTimer {
  std::vector<uint32_t> finals;
  uint32_t current = 0;
  static void set(void *ctx, uint32_t int_ms, uint32_t fin_ms);
  static int get(void *ctx);
};

// Our DTLS client and our DTLS server in one process, joined by two datagram
// queues. Each sent datagram passes `keep` (false drops it); a side's timer
// expires only when both sides wait with nothing left to read.
class DtlsPair {
 public:
  struct Datagram {
    bool from_client;
    std::string bytes;
  };
  // Both sides certified (as DTLS-SRTP asks), with the given SRTP profiles.
  DtlsPair(const TestPki &pki, const std::vector<int> &srtp_profiles);
  ~DtlsPair();
  DtlsPair(const DtlsPair &) = delete;
  DtlsPair &operator=(const DtlsPair &) = delete;
  // Runs both handshakes to the end: 0, or the first error of either side.
  int handshake();
  // Queues a datagram for one side as if the other had sent it.
  void inject(bool to_server, const std::string &bytes);
  mbedtls_ssl_context &client() { return client_.ssl; }
  mbedtls_ssl_context &server() { return server_.ssl; }
  bool ok() const { return ok_; }
  // The n-th datagram of one direction, counting only datagrams first sent
  // (a retransmission counts again); called before it is queued.
  std::function<bool(size_t n, bool from_client, const std::string &bytes)> keep;
  std::vector<Datagram> sent;  // every datagram sent, dropped ones included
  int timer_expiries = 0;

 private:
  struct Side {
    DtlsPair *pair = nullptr;
    bool is_client = false;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    std::deque<std::string> inbox;
    size_t sent_count = 0;
    uint32_t timer_final = 0;
    bool timer_expired = false;
    int result = MBEDTLS_ERR_SSL_WANT_READ;
  };
  static int send(void *ctx, const unsigned char *buf, size_t len);
  static int recv(void *ctx, unsigned char *buf, size_t len);
  static void timer_set(void *ctx, uint32_t int_ms, uint32_t fin_ms);
  static int timer_get(void *ctx);
  bool step(Side *side);

  Rng rng_;
  mbedtls_x509_crt ca_, server_crt_, client_crt_;
  mbedtls_pk_context server_key_, client_key_;
  Side client_, server_;
  bool ok_ = false;
};

// A ClientHello record: TLS with client_version 3.minor, or DTLS 1.2 with an
// empty cookie; empty session id, the suites, null compression and the given
// extension entries.
struct ClientHelloFields {
  bool datagram = false;
  int minor = MBEDTLS_SSL_MINOR_VERSION_3;
  std::vector<int> suites;
  std::string extensions;
  size_t fragment_short_by = 0;  // DTLS: a fragment this much shorter than the message
};
std::string client_hello_record(const ClientHelloFields &fields);
// Big-endian 16- and 24-bit length fields of handshake messages.
inline std::string u16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string u24(size_t v) { return {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)}; }

// A free loopback port and the socket callbacks of the layer over a file descriptor.
int free_port();
int net_send(void *ctx, const unsigned char *buf, size_t len);
int net_recv(void *ctx, unsigned char *buf, size_t len);
int net_recv_timeout(void *ctx, unsigned char *buf, size_t len, uint32_t timeout_ms);

}  // namespace ssltest

#endif
