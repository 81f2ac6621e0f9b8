// sslcli: connects with our SSL layer (TLS, or DTLS with --dtls), prints one
// line with the negotiated parameters, then relays standard input to the
// connection and the connection to standard output.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/sslcommon/ssl_tool.h"

namespace {

struct Options {
  ssltool::CommonOptions common;
  std::string servername;
  std::vector<int> suites;
};

void usage() {
  std::fprintf(stderr,
               "usage: sslcli --connect HOST:PORT --ca FILE --servername NAME [--cert FILE --key FILE]\n"
               "              [--suites HEX,...] [--dtls] [--srtp N,...] [--keymat]\n");
}

bool parse_args(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--servername" && i + 1 < argc) {
      o->servername = argv[++i];
    } else if (arg == "--suites" && i + 1 < argc) {
      // A hex list, so "--suites C02F,C030" gives {0xC02F, 0xC030}; the 0 pushed next ends the
      // list, as mbedtls_ssl_conf_ciphersuites expects.
      o->suites = ssltool::parse_list(argv[++i], 16);
      o->suites.push_back(0);
    } else if (!ssltool::parse_common_option(argc, argv, &i, &o->common)) {
      return false;
    }
  }
  // A connect address, a CA file and a server name are all required.
  return !o->common.host.empty() && !o->common.ca.empty() && !o->servername.empty();
}

int open_socket(const ssltool::CommonOptions &o) {
  addrinfo hints{};
  // The family is left unspecified, so both IPv4 and IPv6 results are tried; the socket type
  // follows the transport.
  hints.ai_socktype = o.dtls ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  // Tries each resolved address in order and stops at the first that connects; on a datagram
  // socket, connect only fixes the peer.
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

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse_args(argc, argv, &o)) {
    usage();
    return 2;
  }
  ssltool::Endpoint ep;
  int fd = -1;
  int status = 1;
  // Each step runs only while the previous one returned 0, so ret holds the first mbedtls error; a
  // failed connect leaves status at 1.
  int ret = ep.configure(o.common, MBEDTLS_SSL_IS_CLIENT);
  if (ret == 0 && !o.suites.empty()) mbedtls_ssl_conf_ciphersuites(&ep.conf, o.suites.data());
  if (ret == 0) ret = mbedtls_ssl_setup(&ep.ssl, &ep.conf);
  if (ret == 0) ret = mbedtls_ssl_set_hostname(&ep.ssl, o.servername.c_str());
  if (ret != 0) {
    status = ssltool::fail("set-up", ret);
  } else if ((fd = open_socket(o.common)) < 0) {
    std::fprintf(stderr, "sslcli: cannot connect to %s:%s\n", o.common.host.c_str(), o.common.port.c_str());
  } else {
    status = ssltool::run_session(&ep.ssl, fd, o.common, false);
  }
  if (fd >= 0) close(fd);
  return status;
}
