// sslcli: connects with our SSL layer (TLS, or DTLS with --dtls), prints one
// line with the negotiated parameters, then relays standard input to the
// connection and the connection to standard output.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mbedtls/ctr_drbg.h"
#include "mbedtls/entropy.h"
#include "zubo_middleware/tls/mbedtls/ssl_core.h"

namespace {

struct Options {
  std::string host, port, ca, servername, cert, key;
  std::vector<int> suites;
  std::vector<int> srtp;  // DTLS-SRTP profiles 1..4
  bool dtls = false;
  bool keymat = false;
};

std::vector<int> parse_list(const std::string &value, int base) {
  std::vector<int> list;
  for (size_t pos = 0; pos < value.size();) {
    size_t comma = value.find(',', pos);
    list.push_back(static_cast<int>(std::strtol(value.substr(pos, comma - pos).c_str(), nullptr, base)));
    pos = comma == std::string::npos ? value.size() : comma + 1;
  }
  return list;
}

void usage() {
  std::fprintf(stderr,
               "usage: sslcli --connect HOST:PORT --ca FILE --servername NAME [--cert FILE --key FILE]\n"
               "              [--suites HEX,...] [--dtls] [--srtp N,...] [--keymat]\n");
}

bool parse_args(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--dtls" || arg == "--keymat") {
      (arg == "--dtls" ? o->dtls : o->keymat) = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (arg == "--connect") {
      size_t colon = value.rfind(':');
      if (colon == std::string::npos) return false;
      o->host = value.substr(0, colon);
      o->port = value.substr(colon + 1);
    } else if (arg == "--ca") {
      o->ca = value;
    } else if (arg == "--servername") {
      o->servername = value;
    } else if (arg == "--cert") {
      o->cert = value;
    } else if (arg == "--key") {
      o->key = value;
    } else if (arg == "--suites") {
      o->suites = parse_list(value, 16);
      o->suites.push_back(0);
    } else if (arg == "--srtp") {
      o->srtp = parse_list(value, 10);
    } else {
      return false;
    }
  }
  return !o->host.empty() && !o->ca.empty() && !o->servername.empty();
}

int open_socket(const Options &o) {
  addrinfo hints{};
  hints.ai_socktype = o.dtls ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo *ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  return fd;
}

int net_send(void *ctx, const unsigned char *buf, size_t len) {
  ssize_t n = send(*static_cast<int *>(ctx), buf, len, MSG_NOSIGNAL);
  return n < 0 ? -1 : static_cast<int>(n);
}

int net_recv_timeout(void *ctx, unsigned char *buf, size_t len, uint32_t timeout_ms) {
  pollfd pfd{*static_cast<int *>(ctx), POLLIN, 0};
  int ready = poll(&pfd, 1, timeout_ms == 0 ? -1 : static_cast<int>(timeout_ms));
  if (ready == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
  ssize_t n = ready < 0 ? -1 : recv(pfd.fd, buf, len, 0);
  return n < 0 ? -1 : static_cast<int>(n);
}

// DTLS timer over the monotonic clock.
struct Timer {
  timespec start{};
  uint32_t int_ms = 0, fin_ms = 0;
  static void set(void *ctx, uint32_t int_ms, uint32_t fin_ms) {
    auto *t = static_cast<Timer *>(ctx);
    clock_gettime(CLOCK_MONOTONIC, &t->start);
    t->int_ms = int_ms;
    t->fin_ms = fin_ms;
  }
  static int get(void *ctx) {
    auto *t = static_cast<Timer *>(ctx);
    if (t->fin_ms == 0) return -1;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long elapsed = (now.tv_sec - t->start.tv_sec) * 1000LL + (now.tv_nsec - t->start.tv_nsec) / 1000000;
    return elapsed >= t->fin_ms ? 2 : elapsed >= t->int_ms ? 1 : 0;
  }
};

int fail(const char *what, int ret) {
  std::fprintf(stderr, "sslcli: %s failed: -0x%04x\n", what, static_cast<unsigned>(-ret));
  return 1;
}

// Runs the handshake; the extended master secret is read before the handshake
// record goes at the wrap-up.
int handshake(mbedtls_ssl_context *ssl, int *ems) {
  int ret = 0;
  while (ssl->state != MBEDTLS_SSL_HANDSHAKE_OVER) {
    if (ssl->state == MBEDTLS_SSL_HANDSHAKE_WRAPUP) *ems = ssl->handshake->extended_ms;
    ret = mbedtls_ssl_handshake_step(ssl);
    if (ret != 0 && ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) return ret;
  }
  return 0;
}

// Standard input to the connection, the connection to standard output, until
// the peer closes.
int relay(mbedtls_ssl_context *ssl, int fd) {
  bool stdin_open = true;
  unsigned char buf[16384];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
    if (mbedtls_ssl_get_bytes_avail(ssl) == 0 && poll(fds, 2, -1) < 0) return fail("poll", -1);
    if (mbedtls_ssl_get_bytes_avail(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      int n = mbedtls_ssl_read(ssl, buf, sizeof(buf));
      if (n == 0 || n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
      if (n == MBEDTLS_ERR_SSL_WANT_READ) continue;
      if (n < 0) return fail("read", n);
      if (fwrite(buf, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) return 1;
      fflush(stdout);
    }
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      ssize_t n = read(0, buf, sizeof(buf));
      if (n <= 0) {
        stdin_open = false;
        continue;
      }
      for (size_t off = 0; off < static_cast<size_t>(n);) {
        int w = mbedtls_ssl_write(ssl, buf + off, static_cast<size_t>(n) - off);
        if (w < 0) return fail("write", w);
        off += static_cast<size_t>(w);
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse_args(argc, argv, &o)) {
    usage();
    return 2;
  }
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_x509_crt ca, cert;
  mbedtls_pk_context key;
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  Timer timer;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_x509_crt_init(&ca);
  mbedtls_x509_crt_init(&cert);
  mbedtls_pk_init(&key);
  mbedtls_ssl_config_init(&conf);
  mbedtls_ssl_init(&ssl);

  int fd = -1;
  int status = 1;
  int ret = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
  if (ret == 0) ret = mbedtls_x509_crt_parse_file(&ca, o.ca.c_str());
  if (ret == 0 && !o.cert.empty()) ret = mbedtls_x509_crt_parse_file(&cert, o.cert.c_str());
  if (ret == 0 && !o.key.empty()) ret = mbedtls_pk_parse_keyfile(&key, o.key.c_str(), nullptr);
  if (ret == 0)
    ret = mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT,
                                      o.dtls ? MBEDTLS_SSL_TRANSPORT_DATAGRAM : MBEDTLS_SSL_TRANSPORT_STREAM, 0);
  if (ret != 0) {
    status = fail("set-up", ret);
  } else {
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    mbedtls_ssl_conf_ca_chain(&conf, &ca, nullptr);
    if (!o.suites.empty()) mbedtls_ssl_conf_ciphersuites(&conf, o.suites.data());
    if (!o.cert.empty() && !o.key.empty()) ret = mbedtls_ssl_conf_own_cert(&conf, &cert, &key);
    if (ret == 0 && !o.srtp.empty())
      ret = mbedtls_ssl_conf_dtls_srtp_protection_profiles(&conf, o.srtp.data(), o.srtp.size());
    if (ret == 0) ret = mbedtls_ssl_setup(&ssl, &conf);
    if (ret == 0) ret = mbedtls_ssl_set_hostname(&ssl, o.servername.c_str());
    fd = ret == 0 ? open_socket(o) : -1;
    if (ret != 0) {
      status = fail("set-up", ret);
    } else if (fd < 0) {
      std::fprintf(stderr, "sslcli: cannot connect to %s:%s\n", o.host.c_str(), o.port.c_str());
    } else {
      mbedtls_ssl_set_bio(&ssl, &fd, net_send, nullptr, net_recv_timeout);
      if (o.dtls) mbedtls_ssl_set_timer_cb(&ssl, &timer, Timer::set, Timer::get);
      int ems = 0;
      ret = handshake(&ssl, &ems);
      if (ret != 0) {
        status = fail("handshake", ret);
      } else {
        std::printf("version=%s suite=%s ems=%d etm=%d", mbedtls_ssl_get_version(&ssl),
                    mbedtls_ssl_get_ciphersuite(&ssl), ems, ssl.session->encrypt_then_mac);
        if (o.keymat) {
          unsigned char keys[MBEDTLS_SSL_SRTP_KEY_MATERIAL_LEN];
          size_t len = sizeof(keys);
          mbedtls_ssl_get_dtls_srtp_key_material(&ssl, keys, &len);
          std::printf(" keymat=");
          for (size_t i = 0; i < len; ++i) std::printf("%02X", keys[i]);
        }
        std::printf("\n");
        std::fflush(stdout);
        status = relay(&ssl, fd);
        mbedtls_ssl_close_notify(&ssl);
      }
    }
  }
  if (fd >= 0) close(fd);
  mbedtls_ssl_free(&ssl);
  mbedtls_ssl_config_free(&conf);
  mbedtls_pk_free(&key);
  mbedtls_x509_crt_free(&cert);
  mbedtls_x509_crt_free(&ca);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  return status;
}
