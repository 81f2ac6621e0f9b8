// Reference peer of the SSL benchmarks, built on the system's own libmbedtls and
// never on our layer.
//   mbedtls_reference client PORT CA_FILE CURVES SECONDS SUITES
//     full handshakes (TCP connect, handshake, close_notify) against 127.0.0.1:PORT
//     for SECONDS, offering SUITES (hex ids, comma separated); prints
//     "handshakes=N seconds=S suite=NAME".
//   mbedtls_reference bulk PORT CA_FILE SUITE URL_PATH
//     one HTTP/1.0 GET of URL_PATH offering SUITE, the response received until the
//     server closes; prints "bytes=N seconds=S cpu_seconds=C" of the receiving.
//   mbedtls_reference server PORT CERT_FILE KEY_FILE CURVES
//     serves handshakes one connection after the other on 127.0.0.1:PORT until
//     killed; prints "ACCEPT" once it listens.
// CURVES is "p256" (secp256r1 only) or "default" (the library's own order).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "mbedtls/ctr_drbg.h"
#include "mbedtls/entropy.h"
#include "mbedtls/net_sockets.h"
#include "mbedtls/ssl.h"
#include "mbedtls/x509_crt.h"

namespace {

const mbedtls_ecp_group_id kP256Only[] = {MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_NONE};

// Configuration, random source and credentials shared by every connection.
struct Peer {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_x509_crt crt;
  mbedtls_pk_context key;
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;

  Peer() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_x509_crt_init(&crt);
    mbedtls_pk_init(&key);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&ssl);
  }
  ~Peer() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&crt);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }

  int setup(int endpoint, const std::string &curves) {
    int ret = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    if (ret == 0) ret = mbedtls_ssl_config_defaults(&conf, endpoint, MBEDTLS_SSL_TRANSPORT_STREAM,
                                                    MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) return ret;
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    if (curves == "p256") mbedtls_ssl_conf_curves(&conf, kP256Only);
    return 0;
  }
};

// Each handshake record goes out at once, as in the benchmarks' own peers.
void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

int fail(const char *what, int ret) {
  std::fprintf(stderr, "%s failed: -0x%04x\n", what, static_cast<unsigned>(-ret));
  return 1;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A client configuration offering `suite_list` (hex ids, comma separated) and
// verifying the server against `ca_file`; 0 or an error.
int setup_client(Peer &peer, const char *ca_file, const std::string &curves, const char *suite_list,
                 std::vector<int> &suites) {
  for (const char *p = suite_list; *p != '\0';) {
    char *end = nullptr;
    long id = std::strtol(p, &end, 16);
    if (end == p) return -1;
    suites.push_back(static_cast<int>(id));
    p = *end == ',' ? end + 1 : end;
  }
  suites.push_back(0);
  int ret = peer.setup(MBEDTLS_SSL_IS_CLIENT, curves);
  if (ret == 0) ret = mbedtls_x509_crt_parse_file(&peer.crt, ca_file);
  if (ret != 0) return ret;
  mbedtls_ssl_conf_ca_chain(&peer.conf, &peer.crt, nullptr);
  mbedtls_ssl_conf_authmode(&peer.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ciphersuites(&peer.conf, suites.data());
  return mbedtls_ssl_setup(&peer.ssl, &peer.conf);
}

// TCP connect to 127.0.0.1:port and a full handshake; 0 or an error.
int connect_client(Peer &peer, mbedtls_net_context *net, const std::string &port) {
  int ret = mbedtls_ssl_session_reset(&peer.ssl);
  if (ret == 0) ret = mbedtls_ssl_set_hostname(&peer.ssl, "localhost");
  if (ret == 0) ret = mbedtls_net_connect(net, "127.0.0.1", port.c_str(), MBEDTLS_NET_PROTO_TCP);
  if (ret != 0) return ret;
  set_nodelay(net->fd);
  mbedtls_ssl_set_bio(&peer.ssl, net, mbedtls_net_send, mbedtls_net_recv, nullptr);
  return mbedtls_ssl_handshake(&peer.ssl);
}

int run_client(const std::string &port, const char *ca_file, const std::string &curves, double seconds,
               const char *suite_list) {
  Peer peer;
  std::vector<int> suites;
  int ret = setup_client(peer, ca_file, curves, suite_list, suites);
  if (ret != 0) return fail("client setup", ret);
  long count = 0;
  std::string suite;
  auto start = std::chrono::steady_clock::now();
  while (seconds_since(start) < seconds) {
    mbedtls_net_context net;
    mbedtls_net_init(&net);
    ret = connect_client(peer, &net, port);
    if (ret == 0) {
      suite = mbedtls_ssl_get_ciphersuite(&peer.ssl);
      mbedtls_ssl_close_notify(&peer.ssl);
    }
    mbedtls_net_free(&net);
    if (ret != 0) return fail("handshake", ret);
    ++count;
  }
  std::printf("handshakes=%ld seconds=%.6f suite=%s\n", count, seconds_since(start), suite.c_str());
  return 0;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int run_bulk(const std::string &port, const char *ca_file, const char *suite, const std::string &path) {
  Peer peer;
  std::vector<int> suites;
  int ret = setup_client(peer, ca_file, "default", suite, suites);
  if (ret != 0) return fail("client setup", ret);
  mbedtls_net_context net;
  mbedtls_net_init(&net);
  ret = connect_client(peer, &net, port);
  const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
  if (ret == 0) ret = mbedtls_ssl_write(&peer.ssl, reinterpret_cast<const unsigned char *>(request.data()),
                                        request.size());
  if (ret < 0) return fail("request", ret);
  std::vector<unsigned char> buf(16384);
  long bytes = 0;
  auto start = std::chrono::steady_clock::now();
  double cpu_start = thread_cpu_seconds();
  while ((ret = mbedtls_ssl_read(&peer.ssl, buf.data(), buf.size())) > 0) bytes += ret;
  std::printf("bytes=%ld seconds=%.6f cpu_seconds=%.6f\n", bytes, seconds_since(start),
              thread_cpu_seconds() - cpu_start);
  mbedtls_net_free(&net);
  return 0;
}

int run_server(const std::string &port, const char *cert_file, const char *key_file, const std::string &curves) {
  Peer peer;
  int ret = peer.setup(MBEDTLS_SSL_IS_SERVER, curves);
  if (ret == 0) ret = mbedtls_x509_crt_parse_file(&peer.crt, cert_file);
  if (ret == 0) ret = mbedtls_pk_parse_keyfile(&peer.key, key_file, nullptr);
  if (ret == 0) ret = mbedtls_ssl_conf_own_cert(&peer.conf, &peer.crt, &peer.key);
  if (ret == 0) ret = mbedtls_ssl_setup(&peer.ssl, &peer.conf);
  if (ret != 0) return fail("server setup", ret);
  mbedtls_net_context listener;
  mbedtls_net_init(&listener);
  if ((ret = mbedtls_net_bind(&listener, "127.0.0.1", port.c_str(), MBEDTLS_NET_PROTO_TCP)) != 0)
    return fail("bind", ret);
  std::printf("ACCEPT\n");
  std::fflush(stdout);
  for (;;) {
    mbedtls_net_context client;
    mbedtls_net_init(&client);
    mbedtls_ssl_session_reset(&peer.ssl);
    if (mbedtls_net_accept(&listener, &client, nullptr, 0, nullptr) == 0) {
      set_nodelay(client.fd);
      mbedtls_ssl_set_bio(&peer.ssl, &client, mbedtls_net_send, mbedtls_net_recv, nullptr);
      // The client closes right after its handshake; read until it has.
      if (mbedtls_ssl_handshake(&peer.ssl) == 0) {
        unsigned char buf[256];
        while (mbedtls_ssl_read(&peer.ssl, buf, sizeof(buf)) > 0) {
        }
      }
    }
    mbedtls_net_free(&client);
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "client" && argc == 7) return run_client(argv[2], argv[3], argv[4], std::atof(argv[5]), argv[6]);
  if (mode == "bulk" && argc == 6) return run_bulk(argv[2], argv[3], argv[4], argv[5]);
  if (mode == "server" && argc == 6) return run_server(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr,
               "usage: mbedtls_reference client PORT CA_FILE p256|default SECONDS SUITES\n"
               "       mbedtls_reference bulk PORT CA_FILE SUITE URL_PATH\n"
               "       mbedtls_reference server PORT CERT_FILE KEY_FILE p256|default\n");
  return 2;
}
