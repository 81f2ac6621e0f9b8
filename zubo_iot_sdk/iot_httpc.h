#pragma once
// The cloud's signed HTTPS API: one request writer (sorted query signed with MD5
// over the key, JSON body with the time member encrypted with AES-128-ECB and
// sent as upper-case hex) and one reply reader (sized or chunked body, "sign"
// and "t" checked, "result" Base64-decoded and decrypted, cloud time set,
// "errorCode" mapped). The endpoint choice and the post entry points of the
// device core and the camera services live here too.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "zubo_middleware/httpc/http_inf.h"

// Codes of the cloud API beside -1 (bad sign or content), -2 and -3.
inline constexpr int IOT_HTTPC_ERR_PARSE = -802;
inline constexpr int IOT_HTTPC_ERR_MEMBER = -803;
inline constexpr int IOT_HTTPC_ERR_RECV = -918;
inline constexpr int IOT_HTTPC_ERR_GW_NOT_EXIST = -927;
inline constexpr int IOT_HTTPC_ERR_SHORT = -932;
inline constexpr int IOT_HTTPC_ERR_UNKNOWN = -933;
inline constexpr int IOT_HTTPC_ERR_DEV_ID_ILLEGAL = -946;
inline constexpr int IOT_HTTPC_ERR_RESET_FACTORY = -947;
inline constexpr int IOT_HTTPC_ERR_API_WRONG = -948;
inline constexpr int IOT_HTTPC_ERR_ALREADY_BIND = -949;
inline constexpr int IOT_HTTPC_ERR_STORAGE_ORDER = -2002;
inline constexpr int IOT_HTTPC_ERR_REMOTE_FAILED = -2006;
inline constexpr int IOT_HTTPC_ERR_DEV_REMOVED = -2007;
inline constexpr int IOT_HTTPC_ERR_SIGNATURE = -2008;
inline constexpr int IOT_HTTPC_ERR_DEV_WRONG = -2009;
inline constexpr int IOT_HTTPC_ERR_WORK_NO_EXIST = -2010;

// Free bytes a body buffer must have behind its text for the time member.
inline constexpr uint32_t IOT_HTTPC_TIME_ROOM = 20;
// Largest reply body read (sized or chunked total).
inline constexpr uint32_t IOT_HTTPC_REPLY_MAX = 256 * 1024;

// One request; null members are left out of the query.
struct IotHttpcReq {
  const char* api;
  const char* ver;
  const char* uuid;
  const char* key;  // whole in the sign, its first 16 bytes (zero-filled) for AES
  const char* dev_id;
  char* body;  // JSON object or null; the time member is written into it
  uint32_t body_size;  // capacity of body
  const char* other;
};

// Builds the request for time t: url receives the endpoint, the sorted query and
// "sign", form the body "data=<HEX>". 0, -2 for missing or unsendable values and
// a buffer without room for the time member, -3 without memory, or the URL
// builder's code. Nothing else is touched.
int iot_httpc_make_request(const char* endpoint, const IotHttpcReq& req, uint32_t t, std::string* url,
                           std::string* form);

struct IotHttpcReply {
  cJSON* result = nullptr;  // the detached "result" on success; the caller deletes it
  bool has_time = false;    // the reply carried the cloud time
  uint32_t time = 0;
};

// Reads a whole reply body under key (null or empty: no key). 0 on success,
// otherwise the code of the reply or of its checks.
int iot_httpc_read_reply(const char* text, size_t len, const char* key, IotHttpcReply* out);

// "errorCode" to result code.
int httpc_err_code(const char* code);
int httpc_storage_err_code(const char* code);

// What the writer hands the reader through the response's user data.
struct IotHttpcReplyCtx {
  const char* key;
  cJSON** result;
};

int __httpc_gw_common_cb(HttpInfResponse* resp);

int __iot_common_post(const char* endpoint, const char* api, const char* ver, const char* uuid, const char* key,
                      const char* dev_id, char* body, uint32_t body_size, const char* other, cJSON** result);

// hs_url, else h_url, else "".
const char* http_url();
// As http_url; switches the TLS CA loading on when it returns hs_url.
const char* http_active_url();

// Posts to http_url with the secret key, CA loading on. body_size is the capacity
// of body's buffer.
int iot_httpc_common_post(const char* api, const char* ver, const char* uuid, const char* dev_id, char* body,
                          uint32_t body_size, const char* other, cJSON** result);
// Posts a copy of body (its length plus 30 bytes) to http_url with the secret key.
int httpc_common_post(const char* api, const char* ver, const char* uuid, const char* dev_id, const char* body,
                      const char* other, cJSON** result);
