// sslsrv: serves one connection with our SSL layer (TLS, or DTLS with --dtls):
// prints "accept=HOST:PORT" once listening (the port the system gave for port
// 0), then after the handshake one line with the negotiated parameters, then
// relays standard input to the connection and the connection to standard
// output, or echoes the connection back with --echo.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tools/sslcommon/ssl_tool.h"

namespace {

struct Options {
  ssltool::CommonOptions common;
  int authmode = MBEDTLS_SSL_VERIFY_NONE;
  bool echo = false;
};

void usage() {
  std::fprintf(stderr,
               "usage: sslsrv --accept HOST:PORT --cert FILE --key FILE [--ca FILE] [--dtls]\n"
               "              [--auth none|optional|required] [--srtp N,...] [--keymat] [--echo]\n");
}

bool parse_auth(const std::string &value, int *mode) {
  static const struct {
    const char *name;
    int mode;
  } kModes[] = {{"none", MBEDTLS_SSL_VERIFY_NONE},
                {"optional", MBEDTLS_SSL_VERIFY_OPTIONAL},
                {"required", MBEDTLS_SSL_VERIFY_REQUIRED}};
  for (const auto &m : kModes) {
    if (value == m.name) {
      *mode = m.mode;
      return true;
    }
  }
  return false;
}

bool parse_args(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--echo") {
      o->echo = true;
    } else if (arg == "--auth") {
      if (i + 1 >= argc || !parse_auth(argv[++i], &o->authmode)) return false;
    } else if (!ssltool::parse_common_option(argc, argv, &i, &o->common)) {
      return false;
    }
  }
  return !o->common.host.empty() && !o->common.cert.empty() && !o->common.key.empty();
}

// A bound socket (listening for TCP); prints the address it took.
int open_listener(const ssltool::CommonOptions &o) {
  addrinfo hints{};
  hints.ai_socktype = o.dtls ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo *res = nullptr;
  if (getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo *ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (fd >= 0 && (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || (!o.dtls && listen(fd, 1) != 0))) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  char port[NI_MAXSERV];
  if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0 &&
      getnameinfo(reinterpret_cast<sockaddr *>(&addr), len, nullptr, 0, port, sizeof(port), NI_NUMERICSERV) == 0) {
    std::printf("accept=%s:%s\n", o.host.c_str(), port);
    std::fflush(stdout);
  }
  return fd;
}

// The first client: a TCP accept, or the socket connected to the sender of
// the first datagram, whose address becomes the client's transport id.
int accept_client(int listener, bool dtls, mbedtls_ssl_context *ssl) {
  if (!dtls) return accept(listener, nullptr, nullptr);
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  char byte;
  if (recvfrom(listener, &byte, 1, MSG_PEEK, reinterpret_cast<sockaddr *>(&peer), &len) < 0 ||
      connect(listener, reinterpret_cast<sockaddr *>(&peer), len) != 0)
    return -1;
  int ret = mbedtls_ssl_set_client_transport_id(ssl, reinterpret_cast<const unsigned char *>(&peer), len);
  return ret == 0 ? dup(listener) : -1;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse_args(argc, argv, &o)) {
    usage();
    return 2;
  }
  ssltool::Endpoint ep;
  int listener = -1, fd = -1;
  int status = 1;
  int ret = ep.configure(o.common, MBEDTLS_SSL_IS_SERVER);
  if (ret == 0) {
    mbedtls_ssl_conf_authmode(&ep.conf, o.authmode);
    // Datagram clients are served without HelloVerifyRequest, as the media sessions do.
    if (o.common.dtls) mbedtls_ssl_conf_dtls_cookies(&ep.conf, nullptr, nullptr, nullptr);
    ret = mbedtls_ssl_setup(&ep.ssl, &ep.conf);
  }
  if (ret != 0) {
    status = ssltool::fail("set-up", ret);
  } else if ((listener = open_listener(o.common)) < 0) {
    std::fprintf(stderr, "sslsrv: cannot listen on %s:%s\n", o.common.host.c_str(), o.common.port.c_str());
  } else if ((fd = accept_client(listener, o.common.dtls, &ep.ssl)) < 0) {
    std::fprintf(stderr, "sslsrv: no client\n");
  } else {
    status = ssltool::run_session(&ep.ssl, fd, o.common, o.echo);
  }
  if (fd >= 0) close(fd);
  if (listener >= 0) close(listener);
  return status;
}
