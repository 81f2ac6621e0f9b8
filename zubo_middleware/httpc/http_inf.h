#pragma once
// One whole HTTP request per call on a fresh session: open, prepare, send,
// read the response header, hand the response to the caller's callback (which
// reads the body) and close. Beside it: the URL builder with which the cloud
// API collects its query parameters, and the "http" log sequence.
#include <cstdint>

#include "zubo_base/log_seq.h"
#include "zubo_middleware/httpc/httpc.h"

// Codes of the request calls beside -2 (bad arguments) and the callback's own.
inline constexpr int HTTP_INF_ERR_TEXT_FULL = -704;
inline constexpr int HTTP_INF_ERR_PARAMS_FULL = -705;
inline constexpr int HTTP_INF_ERR_OPEN = -706;
inline constexpr int HTTP_INF_ERR_PREPARE = -707;
inline constexpr int HTTP_INF_ERR_SEND = -708;
inline constexpr int HTTP_INF_ERR_RESP_HDR = -711;
inline constexpr int HTTP_INF_ERR_RANGE = -719;

using HttpInfReadFn = int (*)(HttpSession* session, uint8_t* buf, uint32_t size);

// Valid only during the callback.
struct HttpInfResponse {
  int chunked;
  int content_len;  // 0 when absent
  HttpSession* session;
  HttpInfReadFn read;  // http_read_content
  void* user_data;
  int status_code;
  void* extra;
};

// Reads the body through the response; its result is the request's result.
using HttpInfCallback = int (*)(HttpInfResponse* resp);

int http_inf_client_get(const char* url, HttpInfCallback cb, void* user_data);
// range_len 0 fetches the whole file.
int http_inf_client_get_file(const char* url, HttpInfCallback cb, void* user_data, uint32_t range_start,
                             uint32_t range_len);
int http_inf_client_post(const char* url, HttpInfCallback cb, const uint8_t* body, int body_len,
                         HttpHeaderFn header_cb, void* header_arg, void* extra, void* user_data);
int http_inf_client_post_custom(const char* url, HttpInfCallback cb, const uint8_t* body, int body_len,
                                HttpHeaderFn header_cb, void* header_arg, void* user_data);
int http_inf_client_put_custom(const char* url, HttpInfCallback cb, const uint8_t* body, int body_len,
                               HttpHeaderFn header_cb, void* header_arg, void* user_data);
int http_inf_read_content(HttpInfResponse* resp, uint8_t* buf, uint32_t size);

// ---- URL builder ----
// One Malloc block: the record, the text area (the base, "?", then each
// parameter text "key=value" with its own NUL) and the parameter table.
struct UrlParamTable {
  uint8_t max_params;
  uint8_t count;
  char** params;  // max_params pointers into the text area
};

struct UrlBuilder {
  UrlParamTable* table;
  char* pos;          // write position in text
  uint16_t len;       // of the base, plus 1 once "?" was added
  uint16_t capacity;  // of text
  char* text;
};

// capacity 0 means 1024; null when memory is short.
UrlBuilder* create_http_url_h(uint16_t capacity, uint8_t max_params);
void free_http_url_h(UrlBuilder* builder);
// Once, on a fresh builder: -2 for null arguments, -704 when it does not fit.
int set_http_url_base(UrlBuilder* builder, const char* base);
int add_http_url_param(UrlBuilder* builder, const char* key, const char* value);

// ---- Log sequence ----
int http_log_seq_init();
LogSeq* http_get_log_seq();

// The online log service's end callback for error sequences, defined by that
// service.
void log_serv_handle_err_log_seq_cb(LogSeq* seq, uint32_t end_time, uint32_t repeat_count);
