// HTTP responses from a server, through the client's real receive path: the
// session connects to a loopback listener of this process, whose side of the
// connection sends the input and ends its half. Two requests go out at once on
// the kept-alive session and both answers are read.
// The first input byte picks the form:
//   even: the rest is sent as it stands (status lines, headers, chunked and
//         identity bodies as a hostile server writes them);
//   odd:  the rest is a body sent twice, first chunked in pieces the byte
//         picks and then with a Content-Length, both responses in one write;
//         each must read back exactly.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_middleware/httpc/httpc.h"

namespace {

// A session connected to a fresh loopback listener, and the listener's side of
// the connection. A connect cut short by a signal (libFuzzer's timer) is tried
// again on a new listener, so a late connection never answers the next try.
struct Connection {
  HttpSession* session = nullptr;
  int peer = -1;
};

Connection connect_session() {
  static const bool dns = (unw_init_dns_cache(), true);
  (void)dns;
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = 0;
    const int listen_fd = fuzz::loopback_listener(&port);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    Connection c;
    if (http_open_session(&c.session, url.c_str(), 0, 1) == 0) {
      fuzz::check(fuzz::wait_readable(listen_fd, 10000), "no connection came");
      do {
        c.peer = accept(listen_fd, nullptr, nullptr);
      } while (c.peer < 0 && errno == EINTR);
      fuzz::check(c.peer >= 0, "accept failed");
      close(listen_fd);
      return c;
    }
    close(listen_fd);
  }
  fuzz::fail("session does not connect");
}

// The body of one response read with reads of `size` bytes; false when a read failed.
bool read_body(HttpSession* s, uint32_t size, std::string* body, size_t limit) {
  std::vector<uint8_t> buf(size);
  for (;;) {
    const int n = http_read_content(s, buf.data(), size);
    if (n <= 0) return n == 0;
    fuzz::check(static_cast<uint32_t>(n) <= size, "read returned more than asked");
    body->append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
    fuzz::check(body->size() <= limit, "more body bytes than the server sent");
  }
}

int request(HttpSession* s, HttpInfRequest* req) {
  *req = HttpInfRequest{HTTP_GET, "/file", HTTP_VER_1_1, nullptr, 0, nullptr, nullptr, 0, 0};
  const int ret = http_prepare_req(s, req, HTTP_FLAG_USER_AGENT | HTTP_FLAG_KEEP_ALIVE);
  return ret != 0 ? ret : http_send_request(s, req);
}

// The next response: its header looked at and its body read; false when anything failed.
bool response(HttpSession* s, uint32_t read_size, size_t limit, std::string* body) {
  HttpResponse* resp = nullptr;
  if (http_get_response_hdr(s, &resp) != 0) return false;
  fuzz::check(resp != nullptr, "no response record");
  HttpHeaderPair pairs[8];
  int count = 8;
  if (http_get_response_hdr_all(s, pairs, &count) == 0) fuzz::check(count >= 0 && count <= 8, "header count out of range");
  char* value = nullptr;
  http_get_response_hdr_value(s, "Content-Type", &value);
  if (s->state != HTTP_SESS_HDR_READ) return true;  // a response without body is complete with its header
  return read_body(s, read_size, body, limit);
}

std::string chunked(const std::string& body, uint8_t pick) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
  uint32_t state = pick | 1u;
  for (size_t at = 0; at < body.size();) {
    state = state * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(body.size() - at, 1 + (state >> 16) % 97);
    char size_line[16];
    std::snprintf(size_line, sizeof size_line, (state & 0x100) ? "%zX\r\n" : "%zx;ext=1\r\n", n);
    out += size_line + body.substr(at, n) + "\r\n";
    at += n;
  }
  return out + "0\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool framed = (mode & 1) != 0;
  const std::string wire = framed ? chunked(rest, mode) + "HTTP/1.1 200 OK\r\nContent-Length: " +
                                        std::to_string(rest.size()) + "\r\n\r\n" + rest
                                  : rest;
  const uint32_t read_size = (mode & 2) != 0 ? 4096 : 1 + (mode >> 2);

  const Connection conn = connect_session();
  HttpSession* s = conn.session;
  const int peer = conn.peer;
  for (size_t sent = 0; sent < wire.size();) {
    const ssize_t n = send(peer, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(peer, SHUT_WR);

  // Both requests go out before the answers are read (pipelined).
  HttpInfRequest req1{}, req2{};
  const bool sent = request(s, &req1) == 0 && request(s, &req2) == 0;
  std::string first, second;
  const bool first_ok = sent && response(s, read_size, wire.size(), &first);
  const bool second_ok = first_ok && response(s, read_size, wire.size(), &second);
  if (framed) {
    fuzz::check(first_ok && first == rest, "chunked body read differently");
    fuzz::check(second_ok && second == rest, "identity body after a chunked one read differently");
  }
  // The listener's side ends the connection with a reset once the client has
  // read all it will: no side keeps the port pair waiting, so thousands of
  // connections a second do not run out of local ports.
  const linger reset{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(peer);
  http_destroy_session(&s);
  return 0;
}
