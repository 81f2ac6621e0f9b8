/*
 * Runs one HTTP request per call over a session of its own. Each public client call builds a
 * request and flags and passes them to a shared handler. The handler opens the session, prepares,
 * sends, reads the header and checks a range answer when asked. It then hands the callback an
 * HttpInfResponse to read the body through, and destroys the session whatever the outcome. The
 * callback's return is the caller's result. The file also builds URLs inside one pooled block and
 * creates the HTTP log sequence once per process.
 */
#include "zubo_middleware/httpc/http_inf.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"

namespace {

// Returned for null arguments, apart from the HTTP_INF_ERR codes.
constexpr int kErrArg = -2;
constexpr uint16_t kDefaultUrlCapacity = 1024;

std::mutex g_log_seq_lock;
// Atomic so that http_get_log_seq can read it without the lock; the lock only keeps two first
// callers from both creating a sequence.
std::atomic<LogSeq*> g_http_log_seq{nullptr};

// Reads decimal digits at *p into *out and moves *p past them: false when there
// are none or the number is too large.
bool read_number(const char** p, uint64_t* out) {
  const char* start = *p;
  uint64_t value = 0;
  for (; **p >= '0' && **p <= '9'; ++*p) {
    // At most 18 digits are accepted, so value stays below 10^18 and cannot overflow; a 19th digit
    // gives false.
    if (*p - start >= 18) return false;
    value = value * 10 + static_cast<uint64_t>(**p - '0');
  }
  *out = value;
  return *p != start;
}

// Whether a 206 answer's Content-Range ("bytes FIRST-LAST/TOTAL") is the range
// asked for, or its start up to the end of the file, and matches the length.
bool content_range_matches(HttpSession* s, const HttpInfRequest* req) {
  char* text = nullptr;
  if (http_get_response_hdr_value(s, "Content-Range", &text) != 0) return false;
  const char* p = text;
  if (strncasecmp(p, "bytes ", 6) != 0) return false;
  p += 6;
  uint64_t first = 0;
  uint64_t last = 0;
  // For example, asking range_start 100 and range_len 50 gives asked_last 149. "bytes
  // 100-149/1000" with length 50 passes. "bytes 100-120/121" with length 21 passes, because the
  // file ends early. "bytes 0-49/1000" fails.
  if (!read_number(&p, &first) || *p++ != '-' || !read_number(&p, &last) || *p != '/') return false;
  // Done in 64 bits so that a start and length near 2^32 do not wrap.
  const uint64_t asked_last = static_cast<uint64_t>(req->range_start) + req->range_len - 1;
  return first == req->range_start && last >= first && last <= asked_last &&
         static_cast<uint64_t>(s->resp.content_length) == last - first + 1;
}

// Whether the answer to a range request can be stored at the range's offset.
bool range_answered(HttpSession* s, const HttpInfRequest* req) {
  const HttpResponse& r = s->resp;
  // An answer without a positive length is refused, since nothing could be checked against the
  // range.
  if (r.content_length <= 0 || (r.status_code != 206 && r.status_code != 200)) return false;
  // A missing Accept-Ranges header is tolerated; only another value, such as "none", is refused.
  if (r.accept_ranges != nullptr && strcasecmp(r.accept_ranges, "bytes") != 0) return false;
  // A whole file only serves a range that starts at its beginning.
  if (r.status_code == 200) return req->range_start == 0;
  return content_range_matches(s, req);
}

// Prepare, send, read the header, check a range and run the callback on an
// open session.
int run_request(HttpSession* s, HttpInfRequest* req, int flags, HttpInfCallback cb, void* extra,
                void* user_data) {
  int ret = http_prepare_req(s, req, flags);
  if (ret != 0) {
    PR_ERR("Prepare request failed: %d", ret);
    return HTTP_INF_ERR_PREPARE;
  }
  ret = http_send_request(s, req);
  if (ret != 0) {
    PR_ERR("Send request failed: %d", ret);
    return HTTP_INF_ERR_SEND;
  }
  HttpResponse* resp = nullptr;
  ret = http_get_response_hdr(s, &resp);
  if (ret != 0) {
    PR_ERR("Get resp header failed: %d", ret);
    return HTTP_INF_ERR_RESP_HDR;
  }
  // The flag is set only by http_inf_client_get_file with a nonzero range_len.
  if ((flags & HTTP_FLAG_RANGE) != 0 && !range_answered(s, req)) {
    PR_ERR("Server Maybe Not support download in range. %u %d %s", static_cast<unsigned>(resp->content_length),
           resp->status_code, resp->accept_ranges != nullptr ? resp->accept_ranges : "");
    return HTTP_INF_ERR_RANGE;
  }
  // A negative length becomes 0. The session in inf is destroyed as soon as the callback returns,
  // so the callback must read the whole body it needs before it returns.
  HttpInfResponse inf{resp->chunked,    resp->content_length > 0 ? resp->content_length : 0,
                      s,                http_read_content,
                      user_data,        resp->status_code,
                      extra};
  return cb(&inf);
}

int __http_inf_com_hanle(HttpInfRequest* req, const char* url, int flags, HttpInfCallback cb, void* extra,
                         void* user_data) {
  if (req == nullptr || url == nullptr || cb == nullptr) return kErrArg;
  HttpSession* s = nullptr;
  const int ret = http_open_session(&s, url, 0, 0);
  if (ret != 0) {
    char shown[160];
    PR_ERR("Open session failed: %s (%d)", http_url_for_log(url, shown, sizeof(shown)), ret);
    return HTTP_INF_ERR_OPEN;
  }
  const int result = run_request(s, req, flags, cb, extra, user_data);
  // Reached after any result of run_request, including a callback failure, so each opened session
  // is destroyed exactly once.
  http_destroy_session(&s);
  return result;
}

HttpInfRequest make_request(int method, const char* url, const uint8_t* body, int body_len, HttpHeaderFn header_cb,
                            void* header_arg) {
  return HttpInfRequest{method, url, HTTP_VER_1_1, body, body_len, header_cb, header_arg, 0, 0};
}

int send_custom(int method, const char* url, HttpInfCallback cb, const uint8_t* body, int body_len,
                HttpHeaderFn header_cb, void* header_arg, void* user_data) {
  if (url == nullptr) return kErrArg;
  HttpInfRequest req = make_request(method, url, body, body_len, header_cb, header_arg);
  // No flags are passed, so only header_cb supplies headers; a null cb is refused by the shared
  // handler.
  return __http_inf_com_hanle(&req, url, 0, cb, nullptr, user_data);
}

}  // namespace

int http_inf_client_get(const char* url, HttpInfCallback cb, void* user_data) {
  if (url == nullptr || cb == nullptr) return kErrArg;
  HttpInfRequest req = make_request(HTTP_GET, url, nullptr, 0, nullptr, nullptr);
  return __http_inf_com_hanle(&req, url, HTTP_FLAG_USER_AGENT | HTTP_FLAG_KEEP_ALIVE, cb, nullptr, user_data);
}

int http_inf_client_get_file(const char* url, HttpInfCallback cb, void* user_data, uint32_t range_start,
                             uint32_t range_len) {
  if (url == nullptr || cb == nullptr) return kErrArg;
  HttpInfRequest req = make_request(HTTP_GET, url, nullptr, 0, nullptr, nullptr);
  int flags = HTTP_FLAG_USER_AGENT | HTTP_FLAG_KEEP_ALIVE;
  // A range_len of 0 asks for the whole file and ignores range_start.
  if (range_len == 0) {
    PR_DEBUG("Get File In Full Mode");
  } else {
    PR_DEBUG("Get File In Range Mode [%d %d]", static_cast<int>(range_start), static_cast<int>(range_len));
    flags |= HTTP_FLAG_RANGE;
    req.range_start = range_start;
    req.range_len = range_len;
  }
  return __http_inf_com_hanle(&req, url, flags, cb, nullptr, user_data);
}

int http_inf_client_post(const char* url, HttpInfCallback cb, const uint8_t* body, int body_len,
                         HttpHeaderFn header_cb, void* header_arg, void* extra, void* user_data) {
  if (url == nullptr || cb == nullptr) return kErrArg;
  HttpInfRequest req = make_request(HTTP_POST, url, body, body_len, header_cb, header_arg);
  return __http_inf_com_hanle(&req, url, HTTP_FLAG_USER_AGENT | HTTP_FLAG_KEEP_ALIVE | HTTP_FLAG_FORM, cb, extra,
                              user_data);
}

int http_inf_client_post_custom(const char* url, HttpInfCallback cb, const uint8_t* body, int body_len,
                                HttpHeaderFn header_cb, void* header_arg, void* user_data) {
  return send_custom(HTTP_POST, url, cb, body, body_len, header_cb, header_arg, user_data);
}

int http_inf_client_put_custom(const char* url, HttpInfCallback cb, const uint8_t* body, int body_len,
                               HttpHeaderFn header_cb, void* header_arg, void* user_data) {
  return send_custom(HTTP_PUT, url, cb, body, body_len, header_cb, header_arg, user_data);
}

int http_inf_read_content(HttpInfResponse* resp, uint8_t* buf, uint32_t size) {
  // Gives -1 for bad arguments, not kErrArg.
  if (resp == nullptr || buf == nullptr || size == 0) return -1;
  return http_read_content(resp->session, buf, size);
}

// ---- URL builder ----

UrlBuilder* create_http_url_h(uint16_t capacity, uint8_t max_params) {
  if (capacity == 0) capacity = kDefaultUrlCapacity;
  const size_t text_at = sizeof(UrlBuilder);
  // Rounds the parameter table's offset up to its alignment. For example, with an alignment of 8,
  // an unaligned offset of 1061 becomes 1064.
  const size_t table_at = (text_at + capacity + alignof(UrlParamTable) - 1) / alignof(UrlParamTable) *
                          alignof(UrlParamTable);
  const size_t params_at = table_at + sizeof(UrlParamTable);
  const size_t total = params_at + max_params * sizeof(char*);
  auto* block = static_cast<uint8_t*>(Malloc(static_cast<int>(total)));
  if (block == nullptr) return nullptr;
  // Zeroing leaves len 0 and the text an empty string.
  memset(block, 0, total);
  auto* builder = new (block) UrlBuilder{};
  builder->text = reinterpret_cast<char*>(block + text_at);
  builder->table = new (block + table_at) UrlParamTable{max_params, 0, reinterpret_cast<char**>(block + params_at)};
  builder->pos = builder->text;
  builder->capacity = capacity;
  return builder;
}

// One Free releases the builder, its text and its table, since all three live in the block.
void free_http_url_h(UrlBuilder* builder) { Free(builder); }

int set_http_url_base(UrlBuilder* builder, const char* base) {
  if (builder == nullptr || base == nullptr) return kErrArg;
  const size_t len = strlen(base);
  // The base must leave a byte for its terminator, so a base of exactly capacity bytes is refused.
  if (len >= builder->capacity) {
    PR_ERR("url base of %zu bytes does not fit in %u", len, builder->capacity);
    return HTTP_INF_ERR_TEXT_FULL;
  }
  memcpy(builder->pos, base, len + 1);
  builder->len = static_cast<uint16_t>(len);
  builder->pos += len;
  return 0;
}

int add_http_url_param(UrlBuilder* builder, const char* key, const char* value) {
  if (builder == nullptr || key == nullptr || value == nullptr) return kErrArg;
  const auto remaining = [builder] { return static_cast<size_t>(builder->capacity - (builder->pos - builder->text)); };
  // len counts only the base and the '?'. Once the first parameter is added, text[len - 1] is
  // still '?', so later calls add none.
  if (builder->len == 0 || builder->text[builder->len - 1] != '?') {
    if (remaining() < 2) return HTTP_INF_ERR_TEXT_FULL;
    *builder->pos++ = '?';
    ++builder->len;
  }
  const size_t room = remaining();
  const int n = snprintf(builder->pos, room, "%s=%s", key, value);
  if (n < 0) return -1;
  // snprintf returns the length it needed, so n >= room means the text was cut. For example,
  // "k=value" (7 bytes) fails with room 7.
  if (static_cast<size_t>(n) >= room) return HTTP_INF_ERR_TEXT_FULL;
  UrlParamTable* table = builder->table;
  // Checked after writing, so a full table leaves pos unmoved and the written text is overwritten
  // by the next call.
  if (table->count >= table->max_params) return HTTP_INF_ERR_PARAMS_FULL;
  table->params[table->count++] = builder->pos;
  // Skips past the terminator, so each parameter stays its own "key=value" string, reached through
  // table->params.
  builder->pos += n + 1;
  return 0;
}

// ---- Log sequence ----

int http_log_seq_init() {
  std::lock_guard<std::mutex> lock(g_log_seq_lock);
  // Later calls return 0 without creating another sequence.
  if (g_http_log_seq.load() != nullptr) return 0;
  LogSeq* seq = nullptr;
  const int ret = create_log_seq("http", log_serv_handle_err_log_seq_cb, &seq);
  if (ret != 0) {
    PR_ERR("create log seq <http> fail..%d", ret);
    return ret;
  }
  // Stored only on success, so a failed call leaves null and the next call tries again.
  g_http_log_seq.store(seq);
  return 0;
}

// Null until http_log_seq_init has succeeded.
LogSeq* http_get_log_seq() { return g_http_log_seq.load(); }
