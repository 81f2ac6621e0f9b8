/*
 * Parses the shared options, owns the mbedtls objects a tool configures, and runs one session on a
 * connected socket. run_session installs the socket callbacks, plus the timer for DTLS, and steps
 * the handshake itself to capture the extended-master-secret flag. It then prints the negotiated
 * parameters and relays data until the peer closes.
 */
#include "tools/sslcommon/ssl_tool.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace ssltool {

// Splits on commas and converts each piece with strtol, so "1,,3" gives {1,0,3} and the trailing
// comma of "1," adds nothing.
std::vector<int> parse_list(const std::string &value, int base) {
  std::vector<int> list;
  for (size_t pos = 0; pos < value.size();) {
    size_t comma = value.find(',', pos);
    list.push_back(static_cast<int>(std::strtol(value.substr(pos, comma - pos).c_str(), nullptr, base)));
    pos = comma == std::string::npos ? value.size() : comma + 1;
  }
  return list;
}

bool parse_common_option(int argc, char **argv, int *i, CommonOptions *o) {
  std::string arg = argv[*i];
  if (arg == "--dtls" || arg == "--keymat") {
    (arg == "--dtls" ? o->dtls : o->keymat) = true;
    return true;
  }
  if (arg != "--connect" && arg != "--accept" && arg != "--ca" && arg != "--cert" && arg != "--key" &&
      arg != "--srtp")
    return false;
  if (*i + 1 >= argc) return false;
  std::string value = argv[++*i];
  if (arg == "--connect" || arg == "--accept") {
    // Splits at the last colon so an IPv6 literal keeps its colons: "::1:4433" gives host "::1"
    // and port "4433".
    size_t colon = value.rfind(':');
    if (colon == std::string::npos) return false;
    o->host = value.substr(0, colon);
    o->port = value.substr(colon + 1);
  } else if (arg == "--ca") {
    o->ca = value;
  } else if (arg == "--cert") {
    o->cert = value;
  } else if (arg == "--key") {
    o->key = value;
  } else {
    o->srtp = parse_list(value, 10);
  }
  return true;
}

// Every object is initialised up front, so the destructor's frees are valid even when configure
// fails part-way or is never called.
Endpoint::Endpoint() {
  mbedtls_entropy_init(&entropy_);
  mbedtls_ctr_drbg_init(&drbg_);
  mbedtls_x509_crt_init(&ca_);
  mbedtls_x509_crt_init(&cert_);
  mbedtls_pk_init(&key_);
  mbedtls_ssl_config_init(&conf);
  mbedtls_ssl_init(&ssl);
}

Endpoint::~Endpoint() {
  // Freed in reverse order of initialisation, the context before the configuration it refers to.
  mbedtls_ssl_free(&ssl);
  mbedtls_ssl_config_free(&conf);
  mbedtls_pk_free(&key_);
  mbedtls_x509_crt_free(&cert_);
  mbedtls_x509_crt_free(&ca_);
  mbedtls_ctr_drbg_free(&drbg_);
  mbedtls_entropy_free(&entropy_);
}

int Endpoint::configure(const CommonOptions &o, int endpoint) {
  int ret = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);
  if (ret == 0 && !o.ca.empty()) ret = mbedtls_x509_crt_parse_file(&ca_, o.ca.c_str());
  if (ret == 0 && !o.cert.empty()) ret = mbedtls_x509_crt_parse_file(&cert_, o.cert.c_str());
  if (ret == 0 && !o.key.empty()) ret = mbedtls_pk_parse_keyfile(&key_, o.key.c_str(), nullptr);
  if (ret == 0)
    ret = mbedtls_ssl_config_defaults(&conf, endpoint,
                                      o.dtls ? MBEDTLS_SSL_TRANSPORT_DATAGRAM : MBEDTLS_SSL_TRANSPORT_STREAM, 0);
  if (ret != 0) return ret;
  mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg_);
  if (!o.ca.empty()) mbedtls_ssl_conf_ca_chain(&conf, &ca_, nullptr);
  // An own certificate is installed only when both certificate and key were given; one alone is
  // loaded but not used.
  if (!o.cert.empty() && !o.key.empty()) ret = mbedtls_ssl_conf_own_cert(&conf, &cert_, &key_);
  if (ret == 0 && !o.srtp.empty())
    ret = mbedtls_ssl_conf_dtls_srtp_protection_profiles(&conf, o.srtp.data(), o.srtp.size());
  return ret;
}

int net_send(void *ctx, const unsigned char *buf, size_t len) {
  ssize_t n = send(*static_cast<int *>(ctx), buf, len, MSG_NOSIGNAL);
  return n < 0 ? -1 : static_cast<int>(n);
}

int net_recv_timeout(void *ctx, unsigned char *buf, size_t len, uint32_t timeout_ms) {
  pollfd pfd{*static_cast<int *>(ctx), POLLIN, 0};
  // A zero timeout from the layer means waiting without limit; poll expiry maps to the layer's
  // timeout error so that DTLS can retransmit.
  int ready = poll(&pfd, 1, timeout_ms == 0 ? -1 : static_cast<int>(timeout_ms));
  if (ready == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
  ssize_t n = ready < 0 ? -1 : recv(pfd.fd, buf, len, 0);
  return n < 0 ? -1 : static_cast<int>(n);
}

namespace {

long long now_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Runs the handshake; the extended master secret is read before the handshake
// record goes at the wrap-up.
int handshake(mbedtls_ssl_context *ssl, int *ems) {
  while (ssl->state != MBEDTLS_SSL_HANDSHAKE_OVER) {
    if (ssl->state == MBEDTLS_SSL_HANDSHAKE_WRAPUP) *ems = ssl->handshake->extended_ms;
    int ret = mbedtls_ssl_handshake_step(ssl);
    if (ret != 0 && ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) return ret;
  }
  return 0;
}

void print_session(mbedtls_ssl_context *ssl, int ems, bool keymat) {
  std::printf("version=%s suite=%s ems=%d etm=%d", mbedtls_ssl_get_version(ssl), mbedtls_ssl_get_ciphersuite(ssl),
              ems, ssl->session->encrypt_then_mac);
  if (keymat) {
    unsigned char keys[MBEDTLS_SSL_SRTP_KEY_MATERIAL_LEN];
    size_t len = sizeof(keys);
    mbedtls_ssl_get_dtls_srtp_key_material(ssl, keys, &len);
    std::printf(" keymat=");
    for (size_t i = 0; i < len; ++i) std::printf("%02X", keys[i]);
  }
  std::printf("\n");
  std::fflush(stdout);
}

int write_all(mbedtls_ssl_context *ssl, const unsigned char *buf, size_t len) {
  for (size_t off = 0; off < len;) {
    // mbedtls_ssl_write may accept only part of the buffer, so the loop resends the rest until all
    // of it is written.
    int w = mbedtls_ssl_write(ssl, buf + off, len - off);
    if (w < 0) return fail("write", w);
    off += static_cast<size_t>(w);
  }
  return 0;
}

// The connection to standard output (or back to itself when echoing) and
// standard input to the connection, until the peer closes.
int relay(mbedtls_ssl_context *ssl, int fd, bool echo) {
  // In echo mode standard input is never polled; a descriptor of -1 makes poll ignore that entry.
  bool stdin_open = !echo;
  unsigned char buf[16384];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
    // Records already decrypted and buffered in the context do not make the socket readable, so
    // poll is skipped while bytes are available; otherwise it could block on data already at hand.
    if (mbedtls_ssl_get_bytes_avail(ssl) == 0 && poll(fds, 2, -1) < 0) return fail("poll", -1);
    if (mbedtls_ssl_get_bytes_avail(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      int n = mbedtls_ssl_read(ssl, buf, sizeof(buf));
      // Both a zero read and a close-notify alert count as the peer closing and end the relay with
      // status 0.
      if (n == 0 || n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
      if (n == MBEDTLS_ERR_SSL_WANT_READ) continue;
      if (n < 0) return fail("read", n);
      if (echo) {
        if (write_all(ssl, buf, static_cast<size_t>(n)) != 0) return 1;
      } else if (fwrite(buf, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) {
        return 1;
      }
      fflush(stdout);
    }
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      ssize_t n = read(0, buf, sizeof(buf));
      // End of input or a read error stops polling standard input, but relaying from the
      // connection goes on until the peer closes.
      if (n <= 0) {
        stdin_open = false;
        continue;
      }
      if (write_all(ssl, buf, static_cast<size_t>(n)) != 0) return 1;
    }
  }
}

}  // namespace

void Timer::set(void *ctx, uint32_t int_ms, uint32_t fin_ms) {
  auto *t = static_cast<Timer *>(ctx);
  t->start_ms = now_ms();
  t->int_ms = int_ms;
  t->fin_ms = fin_ms;
}

int Timer::get(void *ctx) {
  auto *t = static_cast<Timer *>(ctx);
  // A final delay of 0 means cancelled and gives -1; with int_ms 100 and fin_ms 400, a get 250 ms
  // after set returns 1, and one after 400 ms returns 2.
  if (t->fin_ms == 0) return -1;
  long long elapsed = now_ms() - t->start_ms;
  return elapsed >= t->fin_ms ? 2 : elapsed >= t->int_ms ? 1 : 0;
}

int fail(const char *what, int ret) {
  std::fprintf(stderr, "%s: %s failed: -0x%04x\n", program_invocation_short_name, what, static_cast<unsigned>(-ret));
  return 1;
}

int run_session(mbedtls_ssl_context *ssl, int fd, const CommonOptions &o, bool echo) {
  Timer timer;
  // The address of fd is the socket context, valid only while this call runs; with no plain
  // receive callback, every read goes through net_recv_timeout.
  mbedtls_ssl_set_bio(ssl, &fd, net_send, nullptr, net_recv_timeout);
  if (o.dtls) mbedtls_ssl_set_timer_cb(ssl, &timer, Timer::set, Timer::get);
  int ems = 0;
  int ret = handshake(ssl, &ems);
  if (ret != 0) return fail("handshake", ret);
  print_session(ssl, ems, o.keymat);
  int status = relay(ssl, fd, echo);
  // Close-notify is sent whether the relay ended normally or with an error, and the relay's status
  // is returned.
  mbedtls_ssl_close_notify(ssl);
  return status;
}

}  // namespace ssltool
