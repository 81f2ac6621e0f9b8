// Our SSL server under `openssl s_time -new` (TLS 1.2, 0xC027, RSA certificate,
// secp256r1 pinned) beside openssl's own s_server and the libmbedtls reference
// server under the same load in the same run; target: within 15% of the
// reference. Also the raw ECDH cost of libmbedcrypto (one key pair and one
// shared secret, the server's share of a handshake) and the latency of a
// DTLS-SRTP handshake of our client with our server on loopback when both poll
// every 5 ms, beside the same handshake on blocking reads.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "bench/ssl/ssl_bench.h"
#include "mbedtls/ecdh.h"

using namespace ssltest;
using namespace sslbench;

namespace {

const mbedtls_ecp_group_id kP256Only[] = {MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_NONE};
const char kSTimeArgs[] = "-tls1_2 -cipher ECDHE-RSA-AES128-SHA256";

struct Credentials {
  TempDir dir;
  TestPki pki{dir};
};

Credentials &credentials() {
  static Credentials instance;
  return instance;
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Our server on a loopback port, serving one connection after the other on a
// thread: handshake, then reads until the client has gone.
class TlsServer {
 public:
  explicit TlsServer(const TestPki &pki)
      : server_(MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM, "", pki.rsa_crt, pki.rsa_key) {
    mbedtls_ssl_conf_curves(&server_.conf, kP256Only);
    port_ = free_port();
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port_);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (server_.ok && bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
        listen(listen_fd_, 16) == 0)
      thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }
  bool ready() const { return thread_.joinable(); }
  int port() const { return port_; }
  int failures() const { return failures_; }

 private:
  void serve() {
    for (;;) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      set_nodelay(fd);
      server_.reset();
      mbedtls_ssl_set_bio(&server_.ssl, &fd, net_send, net_recv, nullptr);
      if (mbedtls_ssl_handshake(&server_.ssl) == 0) {
        unsigned char buf[256];
        while (mbedtls_ssl_read(&server_.ssl, buf, sizeof(buf)) > 0) {
        }
      } else {
        ++failures_;
      }
      close(fd);
    }
  }

  Endpoint server_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> failures_{0};
  std::thread thread_;
};

// The server's ECDHE share in libmbedcrypto on secp256r1 (a key pair and the
// shared secret with a fixed peer key), per second.
double ecdh_rate() {
  Rng rng;
  mbedtls_ecp_group grp;
  mbedtls_ecp_point peer_q, q;
  mbedtls_mpi peer_d, d, z;
  mbedtls_ecp_group_init(&grp);
  mbedtls_ecp_point_init(&peer_q);
  mbedtls_ecp_point_init(&q);
  mbedtls_mpi_init(&peer_d);
  mbedtls_mpi_init(&d);
  mbedtls_mpi_init(&z);
  double rate = 0;
  if (mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
      mbedtls_ecdh_gen_public(&grp, &peer_d, &peer_q, Rng::callback, rng.context()) == 0)
    rate = rate_of(kSeconds / 3, [&] {
      int ret = mbedtls_ecdh_gen_public(&grp, &d, &q, Rng::callback, rng.context());
      return ret != 0 ? ret : mbedtls_ecdh_compute_shared(&grp, &z, &peer_q, &d, Rng::callback, rng.context());
    });
  mbedtls_mpi_free(&z);
  mbedtls_mpi_free(&d);
  mbedtls_mpi_free(&peer_d);
  mbedtls_ecp_point_free(&q);
  mbedtls_ecp_point_free(&peer_q);
  mbedtls_ecp_group_free(&grp);
  return rate;
}

void BM_ServerHandshakes(benchmark::State &state) {
  const TestPki &pki = credentials().pki;
  const TempDir &dir = credentials().dir;
  TlsServer ours(pki);
  OpenSslServer openssl(dir, {"-cert", pki.rsa_crt, "-key", pki.rsa_key, "-groups", "P-256"});
  ServerProcess reference(dir, [&pki](int port) {
    return std::vector<std::string>{reference_program(), "server", std::to_string(port), pki.rsa_crt, pki.rsa_key,
                                    "p256"};
  });
  if (!pki.ok || !ours.ready() || !openssl.ready() || !reference.ready())
    return state.SkipWithError("a server did not start");
  double rate = 0, openssl_rate = 0, reference_rate = 0, ecdh = 0;
  // Best of interleaved rounds: the machine is shared.
  for (auto _ : state) {
    rate = std::max(rate, s_time_rate(dir, ours.port(), kSTimeArgs, true));
    reference_rate = std::max(reference_rate, s_time_rate(dir, reference.port(), kSTimeArgs, true));
    openssl_rate = std::max(openssl_rate, s_time_rate(dir, openssl.port(), kSTimeArgs, true));
    ecdh = std::max(ecdh, ecdh_rate());
  }
  if (rate == 0 || ours.failures() > 0) return state.SkipWithError("handshakes with our server failed");
  state.counters["hs_per_s"] = rate;
  state.counters["mbedtls_ref_hs_per_s"] = reference_rate;
  state.counters["s_server_hs_per_s"] = openssl_rate;
  state.counters["vs_ref"] = reference_rate > 0 ? rate / reference_rate : 0;
  state.counters["vs_s_server"] = openssl_rate > 0 ? rate / openssl_rate : 0;
  state.counters["mbedcrypto_ecdh_per_s"] = ecdh;
  state.SetLabel("secp256r1 TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA256; target: vs_ref >= 0.85");
}

// Non-blocking receive for the polling loop.
int recv_nonblocking(void *ctx, unsigned char *buf, size_t len) {
  ssize_t n = recv(*static_cast<int *>(ctx), buf, len, MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? MBEDTLS_ERR_SSL_WANT_READ : -1;
  return static_cast<int>(n);
}

// One end of a DTLS-SRTP association, certificates in both directions.
class DtlsEnd {
 public:
  DtlsEnd(int endpoint, const TestPki &pki)
      : end_(endpoint, MBEDTLS_SSL_TRANSPORT_DATAGRAM, pki.ca_crt,
             endpoint == MBEDTLS_SSL_IS_SERVER ? pki.ec_crt : pki.client_ec_crt,
             endpoint == MBEDTLS_SSL_IS_SERVER ? pki.ec_key : pki.client_ec_key),
        client_(endpoint == MBEDTLS_SSL_IS_CLIENT) {
    static const int kProfiles[] = {MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80};
    end_.ok = end_.ok && mbedtls_ssl_conf_dtls_srtp_protection_profiles(&end_.conf, kProfiles, 1) == 0;
    mbedtls_ssl_conf_min_version(&end_.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_authmode(&end_.conf, client_ ? MBEDTLS_SSL_VERIFY_REQUIRED : MBEDTLS_SSL_VERIFY_OPTIONAL);
    if (!client_) mbedtls_ssl_conf_dtls_cookies(&end_.conf, nullptr, nullptr, nullptr);
  }
  ~DtlsEnd() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return end_.ok; }

  // A new association over a UDP socket bound to `port` and connected to `peer_port`.
  bool open(int port, int peer_port) {
    if (fd_ >= 0) close(fd_);
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in own = loopback(port), peer = loopback(peer_port);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&own), sizeof(own)) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr *>(&peer), sizeof(peer)) != 0)
      return false;
    return end_.reset() == 0 && (!client_ || mbedtls_ssl_set_hostname(&end_.ssl, "localhost") == 0);
  }

  // Runs the handshake: with `poll_ms` > 0 on non-blocking reads retried every
  // `poll_ms`, otherwise on blocking reads. 0 with keys exported, or an error.
  int handshake(int poll_ms) {
    mbedtls_ssl_set_bio(&end_.ssl, &fd_, net_send, poll_ms > 0 ? recv_nonblocking : net_recv,
                        poll_ms > 0 ? nullptr : net_recv_timeout);
    mbedtls_ssl_set_timer_cb(&end_.ssl, &timer_, DelayTimer::set, DelayTimer::get);
    int ret;
    while ((ret = mbedtls_ssl_handshake(&end_.ssl)) == MBEDTLS_ERR_SSL_WANT_READ ||
           ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
      if (poll_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    if (ret != 0) return ret;
    unsigned char keys[MBEDTLS_SSL_SRTP_KEY_MATERIAL_LEN];
    size_t len = sizeof(keys);
    return mbedtls_ssl_get_dtls_srtp_key_material(&end_.ssl, keys, &len);
  }

 private:
  Endpoint end_;
  bool client_;
  DelayTimer timer_;
  int fd_ = -1;
};

// Milliseconds from the client's first call until both ends completed; negative on failure.
double dtls_srtp_latency_ms(DtlsEnd &client, DtlsEnd &server, int poll_ms) {
  const int client_port = free_port(), server_port = free_port();
  if (!client.open(client_port, server_port) || !server.open(server_port, client_port)) return -1;
  std::atomic<double> server_done{0};
  std::atomic<int> server_ret{0};
  std::thread peer([&] {
    server_ret = server.handshake(poll_ms);
    server_done = now_seconds();
  });
  // Let the server's loop start, as it would be running already.
  std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms + 2));
  double start = now_seconds();
  int ret = client.handshake(poll_ms);
  double client_done = now_seconds();
  peer.join();
  if (ret != 0 || server_ret != 0) return -1;
  return (std::max(client_done, server_done.load()) - start) * 1e3;
}

void BM_DtlsSrtpHandshake(benchmark::State &state) {
  const TestPki &pki = credentials().pki;
  DtlsEnd client(MBEDTLS_SSL_IS_CLIENT, pki), server(MBEDTLS_SSL_IS_SERVER, pki);
  if (!pki.ok || !client.ok() || !server.ok()) return state.SkipWithError("DTLS setup failed");
  std::vector<double> polled, blocking;
  for (auto _ : state) {
    polled.push_back(dtls_srtp_latency_ms(client, server, 5));
    blocking.push_back(dtls_srtp_latency_ms(client, server, 0));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  if (*std::min_element(polled.begin(), polled.end()) < 0 || *std::min_element(blocking.begin(), blocking.end()) < 0)
    return state.SkipWithError("a DTLS-SRTP handshake failed");
  state.counters["poll5ms_latency_ms"] = median(polled);
  state.counters["blocking_latency_ms"] = median(blocking);
  state.SetLabel("median, our client with our server, SRTP_AES128_CM_HMAC_SHA1_80, ECDSA both ways");
}

BENCHMARK(BM_ServerHandshakes)->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DtlsSrtpHandshake)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace
