/*
 * Runs HTTP/1.0 and 1.1 requests over a plain TCP or a TLS connection, one session record at a
 * time. http_open_session parses the URL inside the session's work buffer, resolves the host,
 * connects and layers TLS when asked or when the scheme is https. The same buffer then holds, in
 * turn, the request header block built by http_prepare_req and http_add_header and sent by
 * http_send_request, and the received response header, which http_get_response_hdr splits in place
 * so that header values point into it. http_read_content serves the body, plain or chunked, first
 * from bytes already held behind the header and then from the connection. The session's state
 * field fixes the call order: IDLE or SENT, then PREPARED, SENT, HDR_READ, READING, and back to
 * IDLE or CLOSED, with FAILED on errors and LOWLEVEL once raw transfer starts.
 */
#include "zubo_middleware/httpc/httpc.h"

#include <strings.h>
#include <sys/select.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/uni_time.h"
#include "zubo_middleware/tls/zubo_tls.h"

namespace {

// Send timeout handed to unw_set_timeout for every new socket.
constexpr int kSendTimeoutMs = 12000;
// Longest wait for readability before each plain read, and inside the TLS receive callback, in
// milliseconds.
constexpr uint32_t kRecvWaitMs = 10000;
// Handshake timeout handed to zubo_tls_connect, in seconds.
constexpr int kTlsTimeoutS = 10;
// Socket creation attempts used when the caller passes a retry count of zero or less.
constexpr int kDefaultSocketAttempts = 3;
// Pause between two failed socket creations.
constexpr uint32_t kSocketRetryMs = 1000;
// Size of the chunk-size line buffer: get_content_len keeps at most 30 characters, so the line
// with its CR LF is at most 32 bytes and the array always ends in a NUL.
constexpr int kChunkLineMax = 32;
// Non-blocking reads tried by the TLS receive callback after the socket reported readable.
constexpr int kTlsRecvAttempts = 20;
// The errno value that the TLS receive callback treats as a passing memory shortage and retries
// after 100 ms, instead of failing.
constexpr int kUnwNoMemory = -28;
// The received header: 4095 characters and the NUL.
constexpr int kHeaderMax = HTTP_WORK_BUF_SIZE - 1;
// The request header block before its closing empty line, so that the whole
// block still fits in kHeaderMax characters.
constexpr size_t kRequestHeadMax = kHeaderMax - 2;

// Indexed by req->method once http_prepare_req has checked it lies in HTTP_GET..HTTP_PUT, so the
// order must match those constants; entry 0 is never read.
const char* const kMethodNames[] = {nullptr, "GET", "HEAD", "POST", "PUT"};
// Indexed by req->version after it was checked to be HTTP_VER_1_0 or HTTP_VER_1_1.
const char* const kVersionNames[] = {"1.0", "1.1"};

// Only these methods send a body and get a Content-Length line when the request is not chunked.
bool has_body_method(int method) { return method == HTTP_POST || method == HTTP_PUT; }

// False when the log level cannot be read; a larger level number is more verbose, so TRACE text is
// built only when the current level reaches it.
bool log_enabled(uint32_t level) {
  uint32_t current = LOG_LEVEL_ERR;
  return uni_log_get_level(&current) == 0 && current >= level;
}

// Header names whose values are credentials and never reach the log.
bool is_secret_header(const std::string& name) {
  // Lowered so the match ignores case; any name containing either word counts, e.g. a
  // Proxy-Authorization line is masked as well.
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("authorization") != std::string::npos || lower.find("security-token") != std::string::npos;
}

// The request header block as it may be logged: the query of the request
// line shortened to its length and credential header values masked.
std::string loggable_request_head(const char* block) {
  std::string out;
  const char* line = block;
  bool first = true;
  // Walks the block line by line at each CR LF; a last line without CR LF is taken whole and still
  // gets a CR LF in the output.
  while (*line != '\0') {
    const char* next = strstr(line, "\r\n");
    const size_t len = next != nullptr ? static_cast<size_t>(next - line) : strlen(line);
    std::string text(line, len);
    const size_t colon = text.find(": ");
    if (first) {
      // Example: in "GET /a?x=1&y=2 HTTP/1.1" the '?' is at 6 and the last space at 14, so
      // "?x=1&y=2" becomes "?<7 bytes>"; a '?' after the last space is left alone.
      const size_t query = text.find('?');
      const size_t tail = text.rfind(' ');
      if (query != std::string::npos && tail != std::string::npos && query < tail)
        text.replace(query, tail - query, "?<" + std::to_string(tail - query - 1) + " bytes>");
    } else if (colon != std::string::npos && is_secret_header(text.substr(0, colon))) {
      char masked[32];
      // Keeps the name, the colon and the blank, and replaces only the value with its masked form
      // in a 32-byte scratch buffer.
      text = text.substr(0, colon + 2) + uni_log_mask_secret(text.c_str() + colon + 2, masked, sizeof(masked));
    }
    out += text;
    out += "\r\n";
    first = false;
    // Skips the CR LF when there was one; the loop ends at the block's NUL.
    line += len + (next != nullptr ? 2 : 0);
  }
  return out;
}

// A chunked transfer under way is also marked failed, so the chunk state cannot be mistaken for
// one still being read.
void fail_session(HttpSession* s) {
  s->state = HTTP_SESS_FAILED;
  if (s->chunk_state != HTTP_CHUNK_NONE) s->chunk_state = HTTP_CHUNK_FAILED;
}

// The response is read to its end: the connection is idle again or closed.
void complete_response(HttpSession* s, bool peer_closed) {
  // outstanding counts requests sent whose response is not yet read to its end; it never goes
  // below zero.
  if (s->outstanding > 0) --s->outstanding;
  s->content_read = 0;
  s->chunk_state = HTTP_CHUNK_NONE;
  // The connection is reused only when the response acknowledged keep-alive and the peer has not
  // closed; otherwise the session ends CLOSED and needs a new one.
  s->state = s->resp.keep_alive_ack != 0 && !peer_closed ? HTTP_SESS_IDLE : HTTP_SESS_CLOSED;
}

// Appends formatted text to the request being built when the block keeps room
// for its closing empty line; false (and nothing appended) otherwise.
__attribute__((format(printf, 2, 3))) bool request_append(HttpSession* s, const char* fmt, ...) {
  // The builder measures the block with strlen on each call, so s->buf must hold NUL-terminated
  // text; http_prepare_req starts it empty.
  const size_t used = strlen(s->buf);
  if (used > kRequestHeadMax) return false;
  const size_t room = kRequestHeadMax - used;
  va_list args;
  va_start(args, fmt);
  // room + 1 lets vsnprintf write its NUL. Example with a 4096-byte work buffer: the limit is
  // 4093, so with 4090 used the room is 3 and "ab\r\n" (4 characters) is refused.
  const int n = vsnprintf(s->buf + used, room + 1, fmt, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) > room) {
    // A truncated piece is cut off again, so a refused append leaves the block exactly as it was.
    s->buf[used] = '\0';
    return false;
  }
  return true;
}

bool request_header(HttpSession* s, const char* name, const char* value) {
  return request_append(s, "%s: %s\r\n", name, value);
}

// A decimal Content-Length within int: -1 when it is not one.
int parse_content_length(const char* text) {
  // Rejects empty text and any non-digit, including signs and blanks; the check after each digit
  // refuses e.g. "2147483648" before it can wrap.
  long long value = 0;
  if (*text == '\0') return -1;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
    if (value > INT_MAX) return -1;
  }
  return static_cast<int>(value);
}

// The hexadecimal size at the start of a chunk-size line (an extension after
// the digits is ignored): -1 without digits or beyond int.
int parse_chunk_size(const char* line) {
  // Example: "1a;ext" yields 26, stopping at the ';'; the value is checked after each digit, so
  // more than int's range gives -1.
  long long value = 0;
  const char* p = line;
  for (; std::isxdigit(static_cast<unsigned char>(*p)) != 0; ++p) {
    const int digit = std::isdigit(static_cast<unsigned char>(*p)) != 0 ? *p - '0' : std::tolower(*p) - 'a' + 10;
    value = value * 16 + digit;
    if (value > INT_MAX) return -1;
  }
  return p == line ? -1 : static_cast<int>(value);
}

}  // namespace

// ---- Transport ----

static int __http_raw_send(HttpSession* s, const uint8_t* data, int len) {
  // Returns the underlying write's count or error; callers treat any result other than the full
  // length as a failed send.
  if (s->tls != nullptr) return zubo_tls_write(s->tls, data, static_cast<uint32_t>(len));
  return unw_send(s->sock, data, len);
}

// Waits for readability: 0, -11 when the wait fails or -13 after 10 s. The
// reads that follow never block whatever the socket's mode, which is left
// alone (switching it costs four system calls a read).
static int __select_wait_socketfd(int fd) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  // unw_select takes the timeout in milliseconds; only readability of this one descriptor is
  // watched.
  const int ret = unw_select(fd + 1, &readable, nullptr, nullptr, kRecvWaitMs);
  if (ret < 0) {
    PR_ERR("select fail %d err:%d", ret, unw_get_errno());
    return HTTP_ERR_RECV;
  }
  if (ret == 0) {
    PR_ERR("http socket recv select time out. err:%d", unw_get_errno());
    return HTTP_ERR_TIMEOUT;
  }
  return 0;
}

static int __zubo_tls_http_recv_cb(void* ctx, uint8_t* buf, int len) {
  // The session is the context registered by http_open_session; only its socket is used here.
  const int fd = static_cast<HttpSession*>(ctx)->sock;
  // Bytes already there need no wait: the wait's system call is saved for a
  // read that would block (a download reads twice per TLS record).
  int ret = unw_recv_nowait(fd, buf, len);
  // A result of 0 (peer closed) is returned as it is, like any count.
  if (ret >= 0) return ret;
  ret = __select_wait_socketfd(fd);
  if (ret != 0) return ret;
  // After readability, up to 20 non-blocking reads: a memory shortage waits 100 ms and a
  // would-block 10 ms before the next try; any other error is returned at once.
  for (int attempt = 1; attempt <= kTlsRecvAttempts; ++attempt) {
    ret = unw_recv_nowait(fd, buf, len);
    if (ret >= 0) return ret;
    const int err = unw_get_errno();
    if (err == kUnwNoMemory) {
      PR_TRACE("tls http recv no memory.len:%d ret:%d err:%d. try recv again %d", len, ret, err, attempt);
      uni_system_sleep(100);
    } else if (err == UNW_EAGAIN) {
      PR_TRACE("tls http recv again.len:%d ret:%d err:%d. try recv again %d", len, ret, err, attempt);
      uni_system_sleep(10);
    } else {
      PR_ERR("tls http recv fail.len:%d ret:%d err:%d", len, ret, err);
      return ret;
    }
  }
  // Every attempt ended in a retried error.
  PR_ERR("tls http recv fail.len:%d err:%d", len, unw_get_errno());
  return -1;
}

// TLS records go out as plain socket writes on the session's connection.
static int __http_tls_send_cb(void* ctx, const uint8_t* data, int len) {
  return unw_send(static_cast<HttpSession*>(ctx)->sock, data, len);
}

// One read from the connection: the count, -12 when the peer closed, -11 or
// -13. With `wait`, a read that would block is tried once more.
static int _http_raw_recv(HttpSession* s, uint8_t* buf, uint32_t size, bool wait) {
  for (int attempt = 0;; ++attempt) {
    int ret = 0;
    bool would_block = false;
    if (s->tls != nullptr) {
      // zubo_tls_read drives the TLS receive callback above, which does the waiting; a
      // close-notify from the peer counts as an orderly close.
      ret = zubo_tls_read(s->tls, buf, size);
      if (ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) ret = 0;
      if (ret == HTTP_ERR_TIMEOUT) return ret;
    } else {
      // Plain connections wait for readability first, then read without blocking.
      ret = __select_wait_socketfd(s->sock);
      if (ret == HTTP_ERR_RECV || ret == HTTP_ERR_TIMEOUT) return ret;
      ret = unw_recv_nowait(s->sock, buf, static_cast<int>(size));
      would_block = ret < 0 && unw_get_errno() == UNW_EAGAIN;
    }
    // Only the plain path can report a would-block; any other negative result, TLS errors
    // included, ends as HTTP_ERR_RECV.
    if (ret > 0) return ret;
    if (ret == 0) return HTTP_ERR_CLOSED;
    if (!would_block) {
      // errno is cleared so body_read_error fails the session rather than keeping it for a retry.
      errno = 0;  // a failure, not a read to retry
      return HTTP_ERR_RECV;
    }
    if (wait) {
      // The first would-block with wait set loops once more through the wait; a second one returns
      // the read's own negative result.
      if (attempt == 0) continue;
      return ret;
    }
    PR_ERR("The recv data may larger than recv buff,you may need to set wait_for_to to true");
    // EAGAIN together with HTTP_ERR_RECV is how body_read_error recognises a read that may be
    // retried without failing the session.
    errno = EAGAIN;  // the caller may retry
    return HTTP_ERR_RECV;
  }
}

// Serves the bytes held in the work buffer first, then reads the connection.
static int recv_buf(HttpSession* s, uint8_t* buf, uint32_t size, bool wait) {
  // Bytes left between buf_pos and buf_count (behind the response header) are served first; a call
  // returns either held bytes or connection bytes, never both, and at most size.
  if (s->buf_pos < s->buf_count) {
    const int n = static_cast<int>(std::min<uint32_t>(size, static_cast<uint32_t>(s->buf_count - s->buf_pos)));
    PR_TRACE("Using prefetch: %d %d %d %d", s->buf_count, s->buf_pos, static_cast<int>(size), n);
    memcpy(buf, s->buf + s->buf_pos, static_cast<size_t>(n));
    s->buf_pos += n;
    return n;
  }
  return _http_raw_recv(s, buf, size, wait);
}

// ---- URL ----

int _http_parse_URL(const char* url, char* buf, int buf_size, HttpUrlParts* out) {
  if (url == nullptr || buf == nullptr || out == nullptr) {
    PR_ERR("Cannot parse URL");
    PR_ERR("NULL pointer(s) received as argument.");
    return HTTP_ERR_ARG;
  }
  const size_t len = strlen(url);
  // The copy needs one byte more than the URL for the shift below, and the check asks for ten.
  if (buf_size < 0 || static_cast<size_t>(buf_size) < len + 10) {
    PR_ERR("Cannot parse URL");
    PR_ERR("Temporary buffer size is less than required");
    return HTTP_ERR_ARG;
  }
  memcpy(buf, url, len + 1);
  *out = HttpUrlParts{nullptr, buf, 80, nullptr};
  if (char* sep = strstr(buf, "://"); sep != nullptr) {
    *sep = '\0';
    out->scheme = buf;
    out->host = sep + 3;
    PR_TRACE("Scheme: %s", out->scheme);
  } else {
    PR_TRACE("No scheme in given URL");
  }
  char* host = const_cast<char*>(out->host);
  char* slash = strchr(host, '/');
  char* colon = strchr(host, ':');
  // A colon counts as the port separator only before the first slash, so a colon in the path is
  // left alone.
  if (colon != nullptr && (slash == nullptr || colon < slash)) {
    *colon = '\0';
    const char* digits = colon + 1;
    const char* end = slash != nullptr ? slash : digits + strlen(digits);
    unsigned port = 0;
    // The port must be one to five digits and lie in 1..65535; e.g. "h:8443/x" gives port 8443,
    // host "h" and resource "/x".
    bool ok = digits < end && end - digits <= 5;
    for (const char* p = digits; ok && p < end; ++p) {
      ok = *p >= '0' && *p <= '9';
      port = port * 10 + static_cast<unsigned>(*p - '0');
    }
    if (!ok || port == 0 || port > 65535) {
      PR_ERR("Port number parsing failed: %s", digits);
      return HTTP_ERR_PARSE;
    }
    out->port = static_cast<uint16_t>(port);
    out->resource = slash;
  } else {
    PR_TRACE("No port number given");
    if (slash != nullptr) {
      // Without a port the path is shifted one byte right so a NUL can end the host and the
      // resource keeps its slash: "h/a" becomes "h", NUL, "/a".
      memmove(slash + 1, slash, strlen(slash) + 1);
      *slash = '\0';
      out->resource = slash + 1;
    }
  }
  if (out->resource == nullptr) PR_TRACE("No resource specified in given URL");
  return 0;
}

const char* http_url_for_log(const char* url, char* out, int out_size) {
  if (out == nullptr || out_size <= 0) return "";
  if (url == nullptr) {
    snprintf(out, static_cast<size_t>(out_size), "(null)");
  } else if (const char* query = strchr(url, '?'); query != nullptr) {
    snprintf(out, static_cast<size_t>(out_size), "%.*s?<%zu bytes>", static_cast<int>(query - url), url,
             strlen(query + 1));
  } else {
    snprintf(out, static_cast<size_t>(out_size), "%s", url);
  }
  return out;
}

// ---- Session ----

static void free_session(HttpSession* s) {
  // Releases only memory; the socket and TLS context are closed by the callers before this.
  Free(s->buf);
  Free(s);
}

// The IPv4 address of the host: by name through the host cache when it starts
// with a letter, else as dotted text. UNW_INVALID_ADDR when there is none.
static uint32_t resolve_host(const char* host) {
  uint32_t addr = UNW_INVALID_ADDR;
  // A host starting with a letter is looked up by name; anything else must be dotted-decimal text.
  if (std::isalpha(static_cast<unsigned char>(host[0])) != 0) {
    if (unw_gethostbyname(host, &addr, nullptr) != 0) addr = UNW_INVALID_ADDR;
    return addr;
  }
  return unw_str2addr(host);
}

// new_session_object and tcp_connect; TLS on top when asked.
int http_open_session(HttpSession** out, const char* url, int flags, int retries) {
  if (out == nullptr || url == nullptr) {
    PR_ERR("Cannot create session.");
    PR_ERR("NULL pointer(s) received as argument.");
    return HTTP_ERR_ARG;
  }
  *out = nullptr;
  // Allocation failures are reported as HTTP_ERR_PARSE, like the URL errors below.
  auto* s = static_cast<HttpSession*>(Malloc(sizeof(HttpSession)));
  if (s == nullptr) {
    PR_ERR("Could not allocate session object");
    return HTTP_ERR_PARSE;
  }
  // Zeroed first, then -1 marks "no socket" and "no parsed header fields" for later checks.
  memset(static_cast<void*>(s), 0, sizeof(HttpSession));
  s->sock = -1;
  s->hdr_field_start = -1;
  s->hdr_field_end = -1;
  s->buf = static_cast<char*>(Malloc(HTTP_WORK_BUF_SIZE));
  if (s->buf == nullptr) {
    PR_ERR("Could not allocate prefetch buffer");
    Free(s);
    return HTTP_ERR_PARSE;
  }
  // The URL is parsed inside the work buffer, which later holds the request and the response
  // header.
  if (strlen(url) >= HTTP_WORK_BUF_SIZE) {
    PR_ERR("Host name corrupt");
    free_session(s);
    return HTTP_ERR_PARSE;
  }
  HttpUrlParts url_parts{};
  int ret = _http_parse_URL(url, s->buf, HTTP_WORK_BUF_SIZE, &url_parts);
  if (ret != 0) {
    free_session(s);
    return ret;
  }
  // TLS comes from the flag or from an https scheme; under https a port of 80, given or defaulted,
  // becomes 443.
  bool tls = (flags & HTTP_OPEN_TLS) != 0;
  int port = url_parts.port;
  if (url_parts.scheme != nullptr && strcasecmp(url_parts.scheme, "https") == 0) {
    PR_DEBUG("Force enable TLS flag");
    tls = true;
    if (port == 80) port = 443;
  }
  // host_port is 0 when the port is the default for the transport, so the Host header leaves it
  // out; e.g. https on 8443 keeps 8443 and sends "Host: h:8443".
  s->host_port = port != (tls ? 443 : 80) ? static_cast<uint16_t>(port) : 0;
  if (strlen(url_parts.host) > HTTP_HOST_NAME_MAX) {
    PR_ERR("Host name too long: %zu", strlen(url_parts.host));
    free_session(s);
    return HTTP_ERR_PARSE;
  }
  // The host is copied out of the work buffer because that buffer is overwritten by the request.
  snprintf(s->host, sizeof(s->host), "%s", url_parts.host);

  const uint32_t addr = resolve_host(s->host);
  if (addr == UNW_INVALID_ADDR) {
    PR_ERR("No entry for host %s found", s->host);
    // Any cached entry for this host is cleared so the next attempt resolves it again; the same
    // happens after a failed connect.
    unw_clear_dns_cache(s->host);
    PR_ERR("Socket creation for %s:%d failed", s->host, port);
    free_session(s);
    return HTTP_ERR_PARSE;
  }
  const int attempts = retries > 0 ? retries : kDefaultSocketAttempts;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    s->sock = unw_socket_create(0);
    // Only socket creation is retried; a failed connect below ends the call at once.
    if (s->sock >= 0) break;
    if (attempt < attempts) uni_system_sleep(kSocketRetryMs);
  }
  if (s->sock < 0) {
    PR_ERR("Unable to create socket");
    PR_ERR("Socket creation for %s:%d failed", s->host, port);
    free_session(s);
    return HTTP_ERR_PARSE;
  }
  unw_set_timeout(s->sock, kSendTimeoutMs, 1);
  // Requests and handshake flights go out in several small writes: without this
  // each later write would wait for the peer's delayed acknowledgement.
  unw_disable_nagle(s->sock);
  PR_DEBUG("Connecting .. %s:%d", s->host, port);
  const uint64_t start_ms = uni_system_get_ms();
  if (unw_connect(s->sock, addr, static_cast<uint16_t>(port)) != 0) {
    PR_ERR("tcp connect failed %s:%d errno=%d", s->host, port, errno);
    unw_close(s->sock);
    unw_clear_dns_cache(s->host);
    free_session(s);
    return HTTP_ERR_CONNECT;
  }
  const uint64_t tcp_ms = uni_system_get_ms();
  if (tls) {
    // The session is the context for both transport callbacks, which then read and write s->sock.
    ret = zubo_tls_connect(&s->tls, s->host, port, 1, s, __http_tls_send_cb, __zubo_tls_http_recv_cb, s->sock,
                           kTlsTimeoutS);
    if (ret != 0) {
      // A context the handshake left behind is released before the socket is closed.
      if (s->tls != nullptr) zubo_tls_disconnect(s->tls);
      unw_close(s->sock);
      free_session(s);
      return ret;
    }
  }
  const uint64_t tls_ms = uni_system_get_ms();
  PR_DEBUG("Connect: %s Port: %d cost %llu(tcp)%llu(tls)", s->host, port,
           static_cast<unsigned long long>(tcp_ms - start_ms), static_cast<unsigned long long>(tls_ms - tcp_ms));
  // The session may now be prepared; nothing has been sent yet.
  s->state = HTTP_SESS_IDLE;
  *out = s;
  return 0;
}

int http_destroy_session(HttpSession** sp) {
  // The caller's pointer is set to null, so a second destroy on it gets HTTP_ERR_ARG.
  if (sp == nullptr || *sp == nullptr) return HTTP_ERR_ARG;
  HttpSession* s = *sp;
  if (s->sock >= 0) unw_close(s->sock);
  if (s->tls != nullptr) zubo_tls_disconnect(s->tls);
  free_session(s);
  *sp = nullptr;
  return 0;
}

// ---- Request ----

// The path to request: the resource itself, or the path of a whole URL.
static int request_resource(const HttpInfRequest* req, std::string* out) {
  *out = "/";
  // No resource requests "/"; a resource starting with '/' is used as it is.
  if (req->resource == nullptr) return 0;
  if (req->resource[0] == '/') {
    *out = req->resource;
    return 0;
  }
  PR_TRACE("Have to extract\n\r");
  // Anything else is taken as a whole URL and only its path is kept; the work area has the ten
  // extra bytes the parser asks for, and a URL without a path leaves "/".
  std::vector<char> work(strlen(req->resource) + 10);
  HttpUrlParts url_parts{};
  const int ret = _http_parse_URL(req->resource, work.data(), static_cast<int>(work.size()), &url_parts);
  if (ret != 0) {
    PR_ERR("Resource extraction error: %d", ret);
    return ret;
  }
  if (url_parts.resource != nullptr) *out = url_parts.resource;
  return 0;
}

// The fixed headers after the request line, in their order; false when one
// does not fit.
static bool write_standard_headers(HttpSession* s, const HttpInfRequest* req, int flags) {
  // The Host line comes first, with the port only when host_port is non-zero.
  if (s->host_port == 0) {
    if (!request_header(s, "Host", s->host)) return false;
  } else if (!request_append(s, "Host: %s:%u\r\n", s->host, static_cast<unsigned>(s->host_port))) {
    return false;
  }
  if ((flags & HTTP_FLAG_USER_AGENT) != 0 && !request_header(s, "User-Agent", "ZUBO_IOT_SDK")) return false;
  // Keep-alive and close are never both set here, since http_prepare_req refuses that pair; JSON
  // takes precedence over the form type.
  if ((flags & HTTP_FLAG_KEEP_ALIVE) != 0) {
    if (!request_header(s, "Connection", "keep-alive")) return false;
  } else if ((flags & HTTP_FLAG_CLOSE) != 0 && !request_header(s, "Connection", "close")) {
    return false;
  }
  if ((flags & HTTP_FLAG_JSON) != 0) {
    if (!request_header(s, "Content-Type", "application/json")) return false;
  } else if ((flags & HTTP_FLAG_FORM) != 0 &&
             !request_header(s, "Content-Type", "application/x-www-form-urlencoded; charset=UTF-8")) {
    return false;
  }
  // A chunked request sends no Content-Length and arms the chunk state that httpc_write_chunked
  // requires; a POST or PUT otherwise always states its length, even 0.
  if ((flags & HTTP_FLAG_CHUNKED) != 0) {
    if (!request_header(s, "Transfer-Encoding", "chunked")) return false;
    s->chunk_state = HTTP_CHUNK_SIZE_DUE;
  } else if (has_body_method(req->method) && !request_append(s, "Content-Length: %d\r\n", req->body_len)) {
    return false;
  }
  if ((flags & HTTP_FLAG_RANGE) != 0) {
    char range[32];  // per request: requests may be prepared on several threads
    // The end is inclusive: start 100 with length 50 asks for "bytes=100-149"; http_prepare_req
    // has already refused a zero length and an end beyond 32 bits.
    snprintf(range, sizeof(range), "bytes=%u-%u", req->range_start, req->range_start + req->range_len - 1);
    if (!request_header(s, "Range", range)) return false;
  }
  return true;
}

int http_prepare_req(HttpSession* s, const HttpInfRequest* req, int flags) {
  if (s == nullptr || req == nullptr) {
    PR_ERR("Cannot prepare request, invalid parameters. State: %d", s != nullptr ? s->state : -1);
    return HTTP_ERR_ARG;
  }
  // SENT is accepted too, so a further request may be prepared before the previous response is
  // read.
  if (s->state != HTTP_SESS_IDLE && s->state != HTTP_SESS_SENT) {
    PR_ERR("Cannot prepare request, invalid session state. State: %d", s->state);
    return HTTP_ERR_ARG;
  }
  // The chunk state set up by an earlier request or response does not carry over.
  s->chunk_state = HTTP_CHUNK_NONE;
  s->chunk_size = 0;
  if (req->method < HTTP_GET || req->method > HTTP_PUT) {
    PR_ERR(req->method >= 0 && req->method <= 7 ? "Method not yet supported." : "Unknown method given.");
    PR_ERR("HTTPC: Method invalid");
    s->state = HTTP_SESS_FAILED;
    return HTTP_ERR_ARG;
  }
  if (req->version != HTTP_VER_1_0 && req->version != HTTP_VER_1_1) {
    PR_ERR("Unknown version given");
    PR_ERR("HTTPC: version invalid");
    s->state = HTTP_SESS_FAILED;
    return HTTP_ERR_ARG;
  }
  // This refusal leaves the session state unchanged, unlike the other argument errors here.
  if ((flags & (HTTP_FLAG_KEEP_ALIVE | HTTP_FLAG_CLOSE)) == (HTTP_FLAG_KEEP_ALIVE | HTTP_FLAG_CLOSE)) {
    PR_ERR("Connection keep-alive and close together");
    return HTTP_ERR_PARSE;
  }
  std::string resource;
  const int ret = request_resource(req, &resource);
  if (ret != 0) {
    PR_ERR("HTTPC: resource invalid");
    s->state = HTTP_SESS_FAILED;
    return HTTP_ERR_ARG;
  }
  const bool bad_range = (flags & HTTP_FLAG_RANGE) != 0 &&
                         (req->range_len == 0 || req->range_len - 1 > UINT32_MAX - req->range_start);
  // A CR, LF or blank in the path would split the request line.
  if (resource.find_first_of("\r\n ") != std::string::npos || bad_range) {
    PR_ERR(bad_range ? "HTTPC: range invalid" : "HTTPC: resource invalid");
    s->state = HTTP_SESS_FAILED;
    return HTTP_ERR_PARSE;
  }
  // The header fields of any earlier response held in the buffer are gone from here on.
  s->buf[0] = '\0';
  // E.g. "GET /a HTTP/1.1\r\n"; request line and fixed headers must fit together, or the session
  // fails.
  if (!request_append(s, "%s %s %s/%s\r\n", kMethodNames[req->method], resource.c_str(), "HTTP",
                      kVersionNames[req->version]) ||
      !write_standard_headers(s, req, flags)) {
    PR_ERR("Request header does not fit in %d bytes", HTTP_WORK_BUF_SIZE);
    s->state = HTTP_SESS_FAILED;
    return HTTP_ERR_PARSE;
  }
  // Kept for the response, where a HEAD answer never has a body.
  s->method = req->method;
  s->state = HTTP_SESS_PREPARED;
  // The callback adds headers through http_add_header, which sets FAILED when a header is refused.
  if (req->header_cb != nullptr) req->header_cb(s, req->header_arg);
  // A header the callback could not add fails the request.
  return s->state == HTTP_SESS_PREPARED ? 0 : HTTP_ERR_PARSE;
}

int http_add_header(HttpSession* s, int, const char* name, const char* value) {
  // Headers can only be added between http_prepare_req and http_send_request.
  if (s == nullptr || name == nullptr || value == nullptr || s->state != HTTP_SESS_PREPARED) {
    PR_ERR("Cannot add header");
    return HTTP_ERR_ARG;
  }
  // A line break in a name or value would start a new header line, so the whole request fails.
  if (strpbrk(name, "\r\n") != nullptr || strpbrk(value, "\r\n") != nullptr) {
    PR_ERR("Header with a line break refused");
    s->state = HTTP_SESS_FAILED;
    return HTTP_ERR_PARSE;
  }
  if (!request_header(s, name, value)) {
    PR_ERR("Header %s does not fit in %d bytes", name, HTTP_WORK_BUF_SIZE);
    s->state = HTTP_SESS_FAILED;
    return HTTP_ERR_PARSE;
  }
  return 0;
}

int http_send_request(HttpSession* s, const HttpInfRequest* req) {
  if (s == nullptr || req == nullptr || s->state != HTTP_SESS_PREPARED) {
    PR_ERR("Cannot send request");
    return HTTP_ERR_ARG;
  }
  // A body goes out only for POST or PUT with a positive length; a chunked body is written
  // afterwards with httpc_write_chunked.
  const bool send_body = has_body_method(req->method) && req->body_len > 0;
  if (send_body && req->body == nullptr) {
    PR_ERR("Cannot send request. Buffer empty.");
    return HTTP_ERR_ARG;
  }
  // The response side is reset here: the prefetch window, header-field offsets, the response
  // record and the body count.
  s->buf_count = 0;
  s->buf_pos = 0;
  s->hdr_field_start = -1;
  s->hdr_field_end = -1;
  memset(&s->resp, 0, sizeof(s->resp));
  s->content_read = 0;
  // The header builder kept two characters free, so the closing empty line always fits.
  strcat(s->buf, "\r\n");  // room kept by the header builder
  if (log_enabled(LOG_LEVEL_TRACE)) PR_TRACE("send header:%s ", loggable_request_head(s->buf).c_str());
  const int head_len = static_cast<int>(strlen(s->buf));
  if (__http_raw_send(s, reinterpret_cast<const uint8_t*>(s->buf), head_len) != head_len) {
    PR_ERR("Failed to send header");
    s->state = HTTP_SESS_FAILED;
    return HTTP_ERR_SEND;
  }
  if (send_body && __http_raw_send(s, req->body, req->body_len) != req->body_len) {
    PR_ERR("Failed to send data.");
    s->state = HTTP_SESS_FAILED;
    return HTTP_ERR_SEND;
  }
  s->state = HTTP_SESS_SENT;
  // Each sent request adds one outstanding response, removed by complete_response.
  ++s->outstanding;
  return 0;
}

int httpc_write_chunked(HttpSession* s, const uint8_t* data, int len) {
  // Only a sent request that was prepared with HTTP_FLAG_CHUNKED may write chunks.
  if (s == nullptr || s->state != HTTP_SESS_SENT || s->chunk_state != HTTP_CHUNK_SIZE_DUE) {
    PR_ERR("Cannot write data. session state: %d, session chunk state: %d", s != nullptr ? s->state : -1,
           s != nullptr ? s->chunk_state : -1);
    return HTTP_ERR_PARSE;
  }
  if (len < 0 || (len > 0 && data == nullptr)) return HTTP_ERR_ARG;
  char head[16];
  // Each call sends one chunk as size line, data and CR LF; e.g. 300 bytes start with "12c\r\n". A
  // length of 0 sends "0\r\n\r\n", the last chunk that ends the body.
  const int head_len = snprintf(head, sizeof(head), "%x\r\n", static_cast<unsigned>(len));
  const bool sent = __http_raw_send(s, reinterpret_cast<const uint8_t*>(head), head_len) == head_len &&
                    (len == 0 || __http_raw_send(s, data, len) == len) &&
                    __http_raw_send(s, reinterpret_cast<const uint8_t*>("\r\n"), 2) == 2;
  if (!sent) {
    PR_ERR("Failed to send data.");
    s->state = HTTP_SESS_FAILED;
    return HTTP_ERR_SEND;
  }
  return 0;
}

// ---- Response header ----

// Receives into the work buffer until the empty line that ends the header.
// Bytes already received behind the previous response (a pipelined answer)
// move to the front and are searched first. The body starts at the returned
// offset.
static int prefetch_header(HttpSession* s, int* body_start) {
  // Bytes held behind the previous response move to the front, and the rest of the buffer is
  // zeroed so the header stays NUL-terminated text for the in-place parsing.
  const int held = std::max(0, s->buf_count - s->buf_pos);
  if (held > 0) memmove(s->buf, s->buf + s->buf_pos, static_cast<size_t>(held));
  memset(s->buf + held, 0, static_cast<size_t>(HTTP_WORK_BUF_SIZE - held));
  s->buf_count = held;
  s->buf_pos = 0;
  s->hdr_field_start = -1;
  s->hdr_field_end = -1;
  if (const void* end = memmem(s->buf, static_cast<size_t>(held), "\r\n\r\n", 4)) {
    *body_start = static_cast<int>(static_cast<const char*>(end) - s->buf) + 4;
    return 0;
  }
  for (;;) {
    // Stops after 4095 bytes without the empty line; the last byte of the buffer stays NUL.
    if (s->buf_count >= kHeaderMax) {
      PR_ERR("Header not found.");
      PR_ERR("The stream may be in inconsistent state or");
      PR_ERR("in a rare case, the header may be bigger that %d bytes", kHeaderMax);
      s->state = HTTP_SESS_FAILED;
      return HTTP_ERR_PARSE;
    }
    const int n = _http_raw_recv(s, reinterpret_cast<uint8_t*>(s->buf + s->buf_count),
                                 static_cast<uint32_t>(kHeaderMax - s->buf_count), true);
    if (n < 0) {
      // A failure before any byte arrived leaves the state as it was.
      if (s->buf_count > 0) s->state = HTTP_SESS_FAILED;
      return n;
    }
    // The search restarts four bytes back, so a CR LF CR LF split across two reads is still found.
    const int from = std::max(0, s->buf_count - 4);
    s->buf_count += n;
    const void* end = memmem(s->buf + from, static_cast<size_t>(s->buf_count - from), "\r\n\r\n", 4);
    if (end != nullptr) {
      *body_start = static_cast<int>(static_cast<const char*>(end) - s->buf) + 4;
      return 0;
    }
  }
}

// Parses the status line in place: 0 or -2.
static int parse_status_line(HttpSession* s, char* line, char* line_end) {
  // A NUL inside the line would cut the later string searches short, so it is refused.
  if (memchr(line, '\0', static_cast<size_t>(line_end - line)) != nullptr) {
    PR_ERR("Protocol version not found.");
    return HTTP_ERR_PARSE;
  }
  *line_end = '\0';
  char* slash = strchr(line, '/');
  char* version = slash != nullptr ? slash + 1 : nullptr;
  // The version runs from the '/' to the next blank, e.g. "1.1" in "HTTP/1.1 200 OK".
  char* version_end = version != nullptr ? strchr(version, ' ') : nullptr;
  if (version_end == nullptr) {
    PR_ERR("Protocol version not found.");
    return HTTP_ERR_PARSE;
  }
  *slash = '\0';
  *version_end = '\0';
  if (strcasecmp(line, "HTTP") != 0) {
    PR_ERR("Protocol mismatch in header.");
    return HTTP_ERR_PARSE;
  }
  s->resp.protocol = line;
  if (strcmp(version, "1.0") == 0) {
    s->resp.version = HTTP_VER_1_0;
  } else if (strcmp(version, "1.1") == 0) {
    s->resp.version = HTTP_VER_1_1;
    // HTTP/1.1 starts out keep-alive; the header fields may still turn it off.
    s->resp.keep_alive_ack = 1;
    PR_TRACE("Defaulting to keep alive");
  } else {
    PR_ERR("Protocol version mismatch.");
    return HTTP_ERR_PARSE;
  }
  char* code = version_end + 1;
  char* code_end = strchr(code, ' ');
  // The code must be exactly three digits followed by a blank; a status line that ends right after
  // the code is refused.
  if (code_end == nullptr || code_end - code != 3 || std::isdigit(static_cast<unsigned char>(code[0])) == 0 ||
      std::isdigit(static_cast<unsigned char>(code[1])) == 0 ||
      std::isdigit(static_cast<unsigned char>(code[2])) == 0) {
    PR_ERR("Status code not found.");
    return HTTP_ERR_PARSE;
  }
  *code_end = '\0';
  s->resp.status_code = atoi(code);
  // The protocol and reason phrase point into the work buffer and stay valid until it is reused.
  s->resp.reason_phrase = code_end + 1;
  return 0;
}

static void parse_keep_alive_header(HttpResponse* r, const char* value) {
  // Keep-alive is acknowledged only with both "timeout=N" and "max=N" and a non-negative max, e.g.
  // "timeout=5, max=100"; the name search ignores case but the number must follow a lowercase
  // "timeout=" and "max=".
  const char* timeout = strcasestr(value, "timeout");
  if (timeout == nullptr) {
    PR_DEBUG("No timeout specified in response header.");
    PR_DEBUG("NAK'ing keep alive by force");
    r->keep_alive_ack = 0;
    return;
  }
  if (sscanf(timeout, "timeout=%d", &r->keep_alive_timeout) != 1) {
    PR_DEBUG("timeout value not found !");
    r->keep_alive_ack = 0;
    return;
  }
  PR_TRACE("timeout=%d", r->keep_alive_timeout);
  const char* max = strcasestr(value, "max");
  if (max == nullptr || sscanf(max, "max=%d", &r->keep_alive_max) != 1) {
    PR_DEBUG("max value not found !");
    r->keep_alive_ack = 0;
    return;
  }
  if (r->keep_alive_max < 0) {
    PR_DEBUG("max value invalid !");
    r->keep_alive_ack = 0;
    return;
  }
  PR_TRACE("max=%d", r->keep_alive_max);
  r->keep_alive_ack = 1;
}

// Takes one header field into the response record: 0, or -2 for a bad length.
static int load_header_field(HttpResponse* r, const char* name, const char* value) {
  // String fields point into the work buffer; a later field of the same name overrides an earlier
  // one, and Connection and Keep-Alive both set keep_alive_ack, so their order decides.
  if (strcasecmp(name, "Accept-Ranges") == 0) {
    r->accept_ranges = value;
  } else if (strcasecmp(name, "Server") == 0) {
    r->server = value;
  } else if (strcasecmp(name, "Last-Modified") == 0) {
    r->modify_time = uni_time_parse_http_date(value);
  } else if (strcasecmp(name, "Content-Type") == 0) {
    r->content_type = value;
  } else if (strcasecmp(name, "Content-Encoding") == 0) {
    r->content_encoding = value;
  } else if (strcasecmp(name, "Content-Length") == 0) {
    r->content_length = parse_content_length(value);
    if (r->content_length < 0) {
      PR_ERR("Content-Length invalid: %.16s", value);
      return HTTP_ERR_PARSE;
    }
  } else if (strcasecmp(name, "Transfer-Encoding") == 0) {
    // Only the exact value "chunked" switches to chunked reading.
    if (strcasecmp(value, "chunked") == 0) r->chunked = 1;
  } else if (strcasecmp(name, "Connection") == 0) {
    // Any Connection value other than Keep-Alive, such as "close", withdraws keep-alive.
    if (strcasecmp(value, "Keep-Alive") == 0) {
      PR_TRACE("Server allows keep alive");
      r->keep_alive_ack = 1;
    } else {
      if (r->keep_alive_ack != 0) PR_TRACE("Keep-Alive present but connection: Close ?");
      PR_TRACE("Server does not allow keep alive");
      r->keep_alive_ack = 0;
    }
  } else if (strcasecmp(name, "Keep-Alive") == 0) {
    parse_keep_alive_header(r, value);
  }
  return 0;
}

// Splits the header fields in place (name NUL, blank, value NUL, LF) up to the
// empty line; a malformed line ends the fields without failing.
static int load_header_fields(HttpSession* s, char* p, char* header_end) {
  // hdr_field_start and hdr_field_end bound the fields already split, as offsets into the work
  // buffer; the end only moves past whole fields, so the walker never meets an unsplit line.
  s->hdr_field_start = static_cast<int>(p - s->buf);
  s->hdr_field_end = s->hdr_field_start;
  while (p < header_end) {
    char* line_end = static_cast<char*>(memmem(p, static_cast<size_t>(header_end - p), "\r\n", 2));
    if (line_end == nullptr) {
      PR_ERR("Header parsing error in pair %.32s", p);
      break;
    }
    if (line_end == p) break;  // the empty line
    char* colon = static_cast<char*>(memmem(p, static_cast<size_t>(line_end - p), ": ", 2));
    // A line without ": " or with a NUL ends the fields here, keeping those split so far.
    if (colon == nullptr || memchr(p, '\0', static_cast<size_t>(line_end - p)) != nullptr) {
      PR_ERR("Header parsing error in name %.32s", p);
      break;
    }
    *colon = '\0';
    *line_end = '\0';
    const int ret = load_header_field(&s->resp, p, colon + 2);
    if (ret != 0) return ret;
    // The colon became a NUL with the blank kept, and the CR a NUL with the LF kept, which is the
    // two-byte step for_each_header_field takes.
    p = line_end + 2;
    s->hdr_field_end = static_cast<int>(p - s->buf);
  }
  return 0;
}

static bool response_has_body(const HttpSession* s) {
  const int status = s->resp.status_code;
  // HEAD answers, 204, 304 and a Content-Length of 0 carry no body; an absent length (-1) means
  // reading until the peer closes.
  return s->method != HTTP_HEAD && status != 204 && status != 304 && s->resp.content_length != 0;
}

static int _parse_http_header(HttpSession* s, int body_start) {
  // Nothing of an earlier response on the session (a pipelined one) carries over.
  s->resp = HttpResponse{};
  // -1 marks an absent Content-Length until a field sets it.
  s->resp.content_length = -1;
  // Found: the header ends with an empty line.
  char* line_end = static_cast<char*>(memmem(s->buf, static_cast<size_t>(body_start), "\r\n", 2));
  // prefetch_header found the empty line within body_start bytes, so the status line always ends
  // in a CR LF there.
  int ret = parse_status_line(s, s->buf, line_end);
  if (ret == 0) ret = load_header_fields(s, line_end + 2, s->buf + body_start);
  if (ret != 0) {
    s->state = HTTP_SESS_FAILED;
    return ret;
  }
  // Body bytes received along with the header are served from here by recv_buf.
  s->buf_pos = body_start;
  PR_DEBUG("Header has used up %d bytes from the %d bytes header", body_start, s->buf_count);
  s->state = HTTP_SESS_HDR_READ;
  if (s->resp.chunked != 0) {
    s->chunk_state = HTTP_CHUNK_SIZE_DUE;
  } else if (!response_has_body(s)) {
    PR_DEBUG("No content present. Closing this x'action");
    // A bodiless response is complete at once, leaving the session IDLE or CLOSED.
    complete_response(s, false);
  }
  return 0;
}

int http_get_response_hdr(HttpSession* s, HttpResponse** resp) {
  if (s == nullptr) {
    PR_ERR("Unable to get resp header, invalid params.");
    return HTTP_ERR_ARG;
  }
  // A response is due after a send, or on an idle session with outstanding requests, i.e. the next
  // pipelined answer.
  if (s->state != HTTP_SESS_SENT && !(s->state == HTTP_SESS_IDLE && s->outstanding > 0)) {
    PR_ERR("Unable to get resp header, invalid session state. State: %d", s->state);
    return HTTP_ERR_ARG;
  }
  int body_start = 0;
  int ret = prefetch_header(s, &body_start);
  if (ret == 0) ret = _parse_http_header(s, body_start);
  if (ret != 0) return ret;
  // The record lives in the session and its strings in the work buffer: valid until the next
  // header read or prepare.
  if (resp != nullptr) *resp = &s->resp;
  return 0;
}

// The header of the response, reading it first when it is still due.
static int ensure_response_header(HttpSession* s) {
  // The header is read on demand when it is still due.
  if (s->state == HTTP_SESS_SENT || (s->state == HTTP_SESS_IDLE && s->outstanding > 0))
    return http_get_response_hdr(s, nullptr);
  // A parsed header is known by hdr_field_start, which prefetch_header resets and only a
  // successful split sets.
  if ((s->state == HTTP_SESS_HDR_READ || s->state == HTTP_SESS_READING || s->state == HTTP_SESS_CLOSED) &&
      s->hdr_field_start >= 0)
    return 0;
  PR_ERR("Invalid state: %d. Cannot read hdr value", s->state);
  return HTTP_ERR_ARG;
}

// Calls fn(name, value) on each parsed header field until it returns true.
template <typename Fn>
static void for_each_header_field(HttpSession* s, Fn fn) {
  int pos = s->hdr_field_start;
  while (pos >= 0 && pos < s->hdr_field_end) {
    char* name = s->buf + pos;
    // The value starts after the name's NUL and the blank that followed the colon.
    char* value = name + strlen(name) + 2;
    if (fn(name, value)) return;
    // The next field starts after the value's NUL and the LF.
    pos = static_cast<int>(value - s->buf + static_cast<ptrdiff_t>(strlen(value))) + 2;
  }
}

int http_get_response_hdr_value(HttpSession* s, const char* name, char** value) {
  if (s == nullptr || name == nullptr || value == nullptr) return HTTP_ERR_ARG;
  const int ret = ensure_response_header(s);
  if (ret != 0) return ret;
  *value = nullptr;
  for_each_header_field(s, [&](char* field, char* field_value) {
    // The first field whose name matches, ignoring case, wins; no match leaves *value null and
    // returns HTTP_ERR_ARG.
    if (strcasecmp(field, name) == 0) *value = field_value;
    return *value != nullptr;
  });
  return *value != nullptr ? 0 : HTTP_ERR_ARG;
}

int http_get_response_hdr_all(HttpSession* s, HttpHeaderPair* pairs, int* count) {
  if (s == nullptr || pairs == nullptr || count == nullptr || *count < 0) return HTTP_ERR_ARG;
  const int ret = ensure_response_header(s);
  if (ret != 0) return ret;
  const int room = *count;
  int filled = 0;
  for_each_header_field(s, [&](char* field, char* field_value) {
    // At most *count pairs are filled in header order, further fields are skipped, and *count
    // becomes the number filled.
    if (filled == room) return true;
    pairs[filled++] = HttpHeaderPair{field, field_value};
    return false;
  });
  *count = filled;
  return 0;
}

// ---- Body ----

// A failed body read: a read that would block is handed back unchanged for a
// retry; every other failure fails the session.
static int body_read_error(HttpSession* s, int code, const char* what) {
  // Only the non-waiting read path reports this pair, and the session stays usable for the same
  // call again.
  if (code == HTTP_ERR_RECV && errno == EAGAIN) return code;
  PR_ERR("%s: %d", what, code);
  fail_session(s);
  return code;
}

static int http_read_standard(HttpSession* s, uint8_t* buf, uint32_t size) {
  const int length = s->resp.content_length;  // -1: until the peer closes
  // Known length: the call after the last byte returns 0 and completes the response, so callers
  // read until 0.
  if (length >= 0 && s->content_read >= length) {
    PR_DEBUG("Standard read complete");
    complete_response(s, false);
    return 0;
  }
  // Example: length 10, 8 already read and size 64 give 2 bytes to read.
  const uint32_t to_read = length >= 0 ? std::min(size, static_cast<uint32_t>(length - s->content_read)) : size;
  PR_TRACE("contentlen:%d size_remain:%d size_to_read:%d", length, length - s->content_read,
           static_cast<int>(to_read));
  const int n = recv_buf(s, buf, to_read, false);
  // With an unknown length, the peer closing is the normal end and leaves the session CLOSED; with
  // a known length an early close fails the session.
  if (n == HTTP_ERR_CLOSED && length < 0) {
    PR_DEBUG("Standard read complete");
    complete_response(s, true);
    return 0;
  }
  if (n < 0) return body_read_error(s, n, "Error in reading content");
  // content_read is counted only against a known length.
  if (length >= 0) s->content_read += n;
  s->state = HTTP_SESS_READING;
  return n;
}

// Reads one byte of a chunk-size line or boundary, waiting for it.
static int read_chunk_byte(HttpSession* s, char* c) {
  // Waits, since these small reads must complete for the chunk framing to stay in step.
  return recv_buf(s, reinterpret_cast<uint8_t*>(c), 1, true);
}

// Consumes the CR LF after a chunk: 0 or -2.
static int zap_chunk_boundary(HttpSession* s) {
  char cr = 0;
  char lf = 0;
  // Both bytes are always read before checking them, whatever the first one is.
  if (read_chunk_byte(s, &cr) == 1 && read_chunk_byte(s, &lf) == 1 && cr == '\r' && lf == '\n') return 0;
  PR_ERR("Zap chunk boundary failed");
  return HTTP_ERR_PARSE;
}

// Reads the next chunk-size line (at most 32 bytes with its CR LF) into
// chunk_size: 0 or a code.
static int get_content_len(HttpSession* s) {
  char line[kChunkLineMax] = {};
  int len = 0;
  char c = 0;
  for (;;) {
    const int ret = read_chunk_byte(s, &c);
    if (ret < 0) {
      PR_ERR("Error while reading chunk len: %d", ret);
      return ret;
    }
    // Everything before the CR is kept, including any chunk extension, which parse_chunk_size
    // ignores.
    if (c == '\r') break;
    if (len == kChunkLineMax - 2) {
      PR_ERR("Unable to read length. Header corrupted.");
      return HTTP_ERR_PARSE;
    }
    line[len++] = c;
  }
  const int ret = read_chunk_byte(s, &c);
  if (ret < 0) {
    PR_ERR("Error while reading chunk len: %d", ret);
    return ret;
  }
  if (c != '\n') {
    PR_ERR("Unable to read len. No newline");
    return HTTP_ERR_PARSE;
  }
  // Example: the line "1f4" sets chunk_size to 500.
  s->chunk_size = parse_chunk_size(line);
  if (s->chunk_size < 0) {
    PR_ERR("Chunk size invalid: %s", line);
    return HTTP_ERR_PARSE;
  }
  return 0;
}

static int http_read_chunked(HttpSession* s, uint8_t* buf, uint32_t size) {
  if (s->chunk_state == HTTP_CHUNK_SIZE_DUE) {
    int ret = get_content_len(s);
    if (ret != 0) {
      fail_session(s);
      return ret;
    }
    // After the zero-size line only a CR LF is accepted, so the body must end without trailer
    // fields; the response is then complete and 0 is returned.
    if (s->chunk_size == 0) {
      ret = zap_chunk_boundary(s);
      if (ret != 0) {
        PR_ERR("At end of transaction, ");
        PR_ERR("could not zap chunk boundary");
        fail_session(s);
        return ret;
      }
      complete_response(s, false);
      return 0;
    }
    // content_read now counts the bytes taken from the current chunk.
    s->content_read = 0;
    s->chunk_state = HTTP_CHUNK_IN_DATA;
  }
  // A call never crosses a chunk border: chunk size 100 with 60 read and size 64 reads 40.
  const uint32_t to_read = std::min(size, static_cast<uint32_t>(s->chunk_size - s->content_read));
  const int n = recv_buf(s, buf, to_read, false);
  if (n < 0) {
    return body_read_error(s, n, s->content_read == 0 ? "Failed to read chunk data" : "Failed to read partial chunk");
  }
  s->content_read += n;
  s->state = HTTP_SESS_READING;
  // At the chunk's end its CR LF is consumed at once, and the next call starts with the next size
  // line.
  if (s->content_read == s->chunk_size) {
    if (zap_chunk_boundary(s) != 0) {
      PR_ERR("Could not zap chunk boundary");
      fail_session(s);
      return HTTP_ERR_PARSE;
    }
    s->chunk_state = HTTP_CHUNK_SIZE_DUE;
  }
  return n;
}

int http_read_content(HttpSession* s, uint8_t* buf, uint32_t size) {
  if (s == nullptr || buf == nullptr || size == 0) {
    PR_ERR("Cannot read content.");
    return HTTP_ERR_ARG;
  }
  switch (s->state) {
    case HTTP_SESS_IDLE:
    case HTTP_SESS_SENT: {
      // An idle session has a response to read only when a request is still outstanding.
      if (s->state == HTTP_SESS_IDLE && s->outstanding <= 0) {
        PR_ERR("Cannot read content, no outstanding requests. Session state %d", s->state);
        return HTTP_ERR_PARSE;
      }
      const int ret = http_get_response_hdr(s, nullptr);
      if (ret != 0) return ret;
      // Any status other than 200 refuses the body; the header is read by then and can still be
      // queried.
      if (s->resp.status_code != 200) {
        PR_ERR("Not reading any content.");
        PR_ERR("HTTP status code: %d", s->resp.status_code);
        return HTTP_ERR_PARSE;
      }
      // complete_response already moved a bodiless response to IDLE or CLOSED.
      if (s->state != HTTP_SESS_HDR_READ) return 0;  // a response without body
      break;
    }
    case HTTP_SESS_HDR_READ:
    case HTTP_SESS_READING:
      // A chunked read that failed earlier is refused before touching the connection.
      if (s->chunk_state == HTTP_CHUNK_FAILED) return HTTP_ERR_PARSE;
      break;
    default:
      PR_ERR("Cannot read content. Unknown state %d", s->state);
      return HTTP_ERR_PARSE;
  }
  // Capped so every count fits the int result.
  size = std::min<uint32_t>(size, INT_MAX);
  return s->resp.chunked != 0 ? http_read_chunked(s, buf, size) : http_read_standard(s, buf, size);
}

// ---- Raw transfer ----

// Raw transfer on a session that is neither new nor failed; it then stays raw.
static bool enter_lowlevel(HttpSession* s, const char* refusal) {
  // Once in LOWLEVEL the session is refused by http_prepare_req and http_read_content, so it stays
  // raw until destroyed.
  if (s->state == HTTP_SESS_NEW || s->state == HTTP_SESS_FAILED) {
    PR_ERR("%s", refusal);
    return false;
  }
  s->state = HTTP_SESS_LOWLEVEL;
  return true;
}

int http_lowlevel_read(HttpSession* s, uint8_t* buf, uint32_t size) {
  if (s == nullptr || buf == nullptr || size == 0) {
    PR_ERR("Cannot read lowlevel");
    return HTTP_ERR_ARG;
  }
  if (!enter_lowlevel(s, "Unable to do lowlevel read")) return HTTP_ERR_ARG;
  // Prefetched bytes are served first, and a read that would block waits once more.
  return recv_buf(s, buf, std::min<uint32_t>(size, INT_MAX), true);
}

int http_lowlevel_write(HttpSession* s, const uint8_t* buf, uint32_t len) {
  if (s == nullptr || buf == nullptr || len == 0 || len > INT_MAX) {
    PR_ERR("Cannot write lowlevel");
    return HTTP_ERR_ARG;
  }
  if (!enter_lowlevel(s, "Unable to do lowlevel write")) return HTTP_ERR_ARG;
  // Returns the transport's result as it is; a short write is not retried here.
  return __http_raw_send(s, buf, static_cast<int>(len));
}
