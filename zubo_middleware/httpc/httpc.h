#pragma once
// HTTP/1.x client sessions: one TCP or TLS connection per session, one request
// at a time on the calling thread. The request and the response header share
// one 4096-byte work buffer; body bytes that arrive with the header are served
// from it before the connection is read again.
#include <cstdint>

struct TlsHandle;
struct HttpSession;

inline constexpr int HTTP_WORK_BUF_SIZE = 4096;
inline constexpr int HTTP_HOST_NAME_MAX = 255;

enum HttpMethod : int { HTTP_GET = 1, HTTP_HEAD = 2, HTTP_POST = 3, HTTP_PUT = 4 };
enum HttpVersion : int { HTTP_VER_1_0 = 0, HTTP_VER_1_1 = 1 };

// Bits of the flags argument of http_prepare_req.
enum HttpReqFlags : int {
  HTTP_FLAG_USER_AGENT = 0x01,
  HTTP_FLAG_KEEP_ALIVE = 0x02,
  HTTP_FLAG_CLOSE = 0x04,
  HTTP_FLAG_CHUNKED = 0x08,
  HTTP_FLAG_JSON = 0x10,
  HTTP_FLAG_FORM = 0x20,
  HTTP_FLAG_RANGE = 0x40,
};

// Flag of http_open_session: TLS even without the "https" scheme.
inline constexpr int HTTP_OPEN_TLS = 0x01;

enum HttpSessionState : int {
  HTTP_SESS_NEW = 0,
  HTTP_SESS_IDLE = 1,
  HTTP_SESS_PREPARED = 2,
  HTTP_SESS_SENT = 3,
  HTTP_SESS_HDR_READ = 4,
  HTTP_SESS_READING = 5,
  HTTP_SESS_CLOSED = 6,
  HTTP_SESS_FAILED = 7,
  HTTP_SESS_LOWLEVEL = 8,
};

enum HttpChunkState : int {
  HTTP_CHUNK_NONE = 0,
  HTTP_CHUNK_SIZE_DUE = 1,
  HTTP_CHUNK_IN_DATA = 2,
  HTTP_CHUNK_FAILED = 4,
};

// Codes of this layer beside the TLS codes during open.
inline constexpr int HTTP_ERR_ARG = -1;
inline constexpr int HTTP_ERR_PARSE = -2;
inline constexpr int HTTP_ERR_SEND = -3;
inline constexpr int HTTP_ERR_CONNECT = -7;
inline constexpr int HTTP_ERR_RECV = -11;
inline constexpr int HTTP_ERR_CLOSED = -12;
inline constexpr int HTTP_ERR_TIMEOUT = -13;

// Adds headers to a prepared request with http_add_header.
using HttpHeaderFn = void (*)(HttpSession* session, void* arg);

struct HttpInfRequest {
  int method;            // HttpMethod
  const char* resource;  // a path beginning with "/" or a whole URL
  int version;           // HttpVersion
  const uint8_t* body;   // sent for POST and PUT
  int body_len;
  HttpHeaderFn header_cb;  // null for none
  void* header_arg;
  uint32_t range_start;  // with HTTP_FLAG_RANGE
  uint32_t range_len;
};

// Text fields point into the session's work buffer and stay valid until the
// next request on the session.
struct HttpResponse {
  const char* protocol;  // "HTTP"
  int version;           // HttpVersion
  int status_code;
  const char* reason_phrase;
  const char* server;
  const char* accept_ranges;
  uint32_t modify_time;  // Last-Modified, POSIX seconds, 0 when absent
  const char* content_type;
  const char* content_encoding;
  int keep_alive_ack;
  int keep_alive_timeout;
  int keep_alive_max;
  int chunked;
  int content_length;  // -1 when absent: the body runs until the peer closes
};

struct HttpSession {
  int outstanding;  // sent requests whose response was not read to the end
  int state;        // HttpSessionState
  int sock;
  char host[HTTP_HOST_NAME_MAX + 1];
  char* buf;         // HTTP_WORK_BUF_SIZE bytes
  int buf_count;     // bytes held in buf
  int buf_pos;       // read position of the body bytes held in buf
  int hdr_field_start;  // -1 until a header was read
  HttpResponse resp;
  int chunk_state;  // HttpChunkState
  int chunk_size;
  int content_read;  // of the identity body, or of the current chunk
  TlsHandle* tls;    // null on plain TCP
  int hdr_field_end;  // end of the parsed header fields in buf
  int method;         // of the request in flight
  uint16_t host_port;  // sent with the Host header: the URL's port unless the scheme's default
};

struct HttpHeaderPair {
  const char* name;
  const char* value;
};

// Parts of a URL split by _http_parse_URL inside its work buffer.
struct HttpUrlParts {
  const char* scheme;    // null when the URL has none
  const char* host;
  uint16_t port;         // 80 unless the URL gives one
  const char* resource;  // null when the URL has no path
};

// Splits url into buf (at least strlen(url) + 10 bytes): 0, -1 for missing
// arguments or a short buffer, -2 for a bad port.
int _http_parse_URL(const char* url, char* buf, int buf_size, HttpUrlParts* out);

int http_open_session(HttpSession** out, const char* url, int flags, int retries);
int http_prepare_req(HttpSession* s, const HttpInfRequest* req, int flags);
int http_add_header(HttpSession* s, int unused, const char* name, const char* value);
int http_send_request(HttpSession* s, const HttpInfRequest* req);
int http_get_response_hdr(HttpSession* s, HttpResponse** resp);
// The count of body bytes read, 0 when the body is complete, or a code.
int http_read_content(HttpSession* s, uint8_t* buf, uint32_t size);
int http_get_response_hdr_value(HttpSession* s, const char* name, char** value);
// Fills up to *count pairs and sets *count to the number filled.
int http_get_response_hdr_all(HttpSession* s, HttpHeaderPair* pairs, int* count);
int http_lowlevel_read(HttpSession* s, uint8_t* buf, uint32_t size);
int http_lowlevel_write(HttpSession* s, const uint8_t* buf, uint32_t len);
int httpc_write_chunked(HttpSession* s, const uint8_t* data, int len);
int http_destroy_session(HttpSession** s);

// The URL as it may be logged: its query is replaced by its length, since
// signed URLs carry credentials there. Returns out.
const char* http_url_for_log(const char* url, char* out, int out_size);
