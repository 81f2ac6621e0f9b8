/*
 * Builds and reads the cloud's signed HTTPS API calls. iot_httpc_make_request checks the query
 * values, and make_url sorts the parameters by key and signs them with MD5 over the key. The body
 * then gets a time member before AES-128-ECB turns it into a hex form. __iot_common_post sends the
 * request through http_inf_client_post with __httpc_gw_common_cb, which reads the body with
 * read_body, passes it to iot_httpc_read_reply and sets the cloud time. An IotHttpcReplyCtx
 * carries the key and the caller's result slot to that callback. The entry points take the
 * endpoint from gw_ai, hs_url before h_url.
 */
#include "zubo_iot_sdk/iot_httpc.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/aes_inf.h"
#include "zubo_base/uni_base64.h"
#include "zubo_base/uni_md5.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_middleware/tls/zubo_tls.h"
#include "zubo_base/json_owned.h"

namespace {

constexpr uint16_t kUrlCapacity = 1024;
constexpr uint8_t kUrlParams = 10;
// The most bytes asked of one chunked read, and the free space below which the buffer grows.
constexpr uint32_t kChunkPiece = 2048;
// The initial chunked capacity and the growth step: eight steps reach 245760, and the ninth is
// clamped to IOT_HTTPC_REPLY_MAX, 262144.
constexpr uint32_t kChunkStep = 30720;
// The reply's sign is 16 hex characters, compared with characters 8 to 23 of the 32-character MD5.
constexpr size_t kReplySignLen = 16;

struct MallocDeleter {
  void operator()(void* p) const { Free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, MallocDeleter>;

struct UrlDeleter {
  void operator()(UrlBuilder* b) const { free_http_url_h(b); }
};

// Lower-case hex MD5 of the parts one after the other.
std::string md5_hex(std::initializer_list<std::string_view> parts) {
  static constexpr char kHex[] = "0123456789abcdef";
  UniMd5Ctx ctx;
  uni_md5_init(&ctx);
  // The parts are hashed back to back with no separator, so the digest equals that of their
  // concatenation.
  for (const std::string_view part : parts) uni_md5_update(&ctx, part.data(), static_cast<uint32_t>(part.size()));
  uint8_t digest[16];
  uni_md5_final(&ctx, digest);
  std::string hex(32, '0');
  // High nibble first: the byte 0x3A gives "3a".
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return hex;
}

// The AES key: the first 16 bytes of the key text, zero-filled when shorter.
void aes_key_of(const char* key, uint8_t out[16]) {
  // key must be non-null and terminated: "abc" gives a, b, c and 13 zero bytes, and a 20-character
  // key is cut to 16.
  memset(out, 0, 16);
  memcpy(out, key, std::min<size_t>(strlen(key), 16));
}

// Query values are signed as sent, unencoded: a value that would change the
// query's meaning or need encoding cannot be sent.
bool query_value_ok(const char* value) {
  for (const char* p = value; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // Refuses control characters, DEL, '&', '#', '%' and space; '=' and '+' pass.
    if (c < 0x20 || c == 0x7F || c == '&' || c == '#' || c == '%' || c == ' ') return false;
  }
  return true;
}

// The text before the first '=', or the whole parameter when there is none: "devId=x" gives
// "devId".
std::string_view key_of(const char* param) {
  const char* eq = strchr(param, '=');
  return eq != nullptr ? std::string_view(param, static_cast<size_t>(eq - param)) : std::string_view(param);
}

// The signed, sorted query behind the endpoint.
int make_url(const char* endpoint, const IotHttpcReq& req, uint32_t t, std::string* url) {
  // Returns -716 when the builder cannot be made; the deleter frees it on every later return.
  std::unique_ptr<UrlBuilder, UrlDeleter> builder(create_http_url_h(kUrlCapacity, kUrlParams));
  if (!builder) {
    PR_ERR("create_http_url_h error");
    return -716;
  }
  int ret = set_http_url_base(builder.get(), endpoint);
  if (ret != 0) {
    PR_ERR("set url fail.ret:%d %zu", ret, strlen(endpoint));
    return ret;
  }
  char t_text[16];
  snprintf(t_text, sizeof(t_text), "%u", t);
  // Null values are skipped below, and the builder's table is sorted afterwards, so this order
  // does not decide the query order.
  const std::pair<const char*, const char*> params[] = {
      {"a", req.api}, {"devId", req.dev_id}, {"et", "1"}, {"other", req.other},
      {"t", t_text},  {"uuid", req.uuid},    {"v", req.ver},
  };
  for (const auto& [key, value] : params) {
    if (value == nullptr) continue;
    ret = add_http_url_param(builder.get(), key, value);
    if (ret != 0) {
      PR_ERR("Make Full URL Fail.");
      return ret;
    }
  }
  UrlParamTable* table = builder->table;
  // Sorting on the key alone, not on the whole "key=value" text, keeps the order from depending on
  // the values.
  std::sort(table->params, table->params + table->count,
            [](const char* a, const char* b) { return key_of(a) < key_of(b); });
  std::string sign_text;
  std::string query;
  // Each parameter is followed by "||" and the key comes last: with a=x and t=5 under key K, the
  // sign covers "a=x||t=5||K" and the query is "a=x&t=5".
  for (uint8_t i = 0; i < table->count; ++i) {
    sign_text.append(table->params[i]).append("||");
    if (i != 0) query.push_back('&');
    query.append(table->params[i]);
  }
  sign_text.append(req.key);
  *url = std::string(endpoint) + "?" + query + "&sign=" + md5_hex({sign_text});
  return 0;
}

// Writes the time member into the caller's JSON object, in its own buffer.
int add_time_member(char* body, uint32_t body_size, uint32_t t) {
  const size_t len = strnlen(body, body_size);
  // IOT_HTTPC_TIME_ROOM free bytes are needed past the text. The longest member, ,"t":4294967295}
  // with 16 characters, is written over the old '}', which leaves room for the terminator.
  if (body_size - len < IOT_HTTPC_TIME_ROOM) {
    PR_ERR("left size too small.%u %zu", body_size, len);
    return UNI_INVALID_PARM;
  }
  size_t end = len;
  while (end > 0 && isspace(static_cast<unsigned char>(body[end - 1]))) --end;
  // Trailing whitespace is skipped, and the last other character must close an object.
  if (end == 0 || body[end - 1] != '}') {
    PR_ERR("body is not a JSON object");
    return UNI_INVALID_PARM;
  }
  // Walks back from the '}' over whitespace; a '{' just before it marks an empty object.
  size_t open = end - 1;
  while (open > 0 && isspace(static_cast<unsigned char>(body[open - 1]))) --open;
  // An empty object takes the member without a separating comma.
  const bool empty = open > 0 && body[open - 1] == '{';
  // Writes over the closing brace and anything after it: {} becomes {"t":5}, and {"a":1} becomes
  // {"a":1,"t":5}.
  snprintf(body + end - 1, body_size - (end - 1), empty ? "\"t\":%u}" : ",\"t\":%u}", t);
  return 0;
}

}  // namespace

int iot_httpc_make_request(const char* endpoint, const IotHttpcReq& req, uint32_t t, std::string* url,
                           std::string* form) {
  if (endpoint == nullptr || req.api == nullptr || url == nullptr || form == nullptr) return UNI_INVALID_PARM;
  // The key both ends the sign input and supplies the AES key, so an empty one is refused.
  if (req.key == nullptr || req.key[0] == '\0') {
    PR_ERR("AES Post Data Fail.");
    return UNI_INVALID_PARM;
  }
  // Every query value is checked before anything is built; the key is not sent in the query and is
  // not checked.
  for (const char* value : {req.api, req.ver, req.uuid, req.dev_id, req.other}) {
    if (value != nullptr && !query_value_ok(value)) {
      PR_ERR("query value refused: it holds a character that cannot be sent unencoded");
      return UNI_INVALID_PARM;
    }
  }
  // Built into a local so that *url is assigned only after every step has succeeded.
  std::string full_url;
  int ret = make_url(endpoint, req, t, &full_url);
  if (ret != 0) return ret;

  // Without a body, the plain text is just {"t":N}, at most 17 bytes with the terminator.
  char no_body[32];
  const char* plain = no_body;
  if (req.body != nullptr) {
    ret = add_time_member(req.body, req.body_size, t);
    if (ret != 0) return ret;
    plain = req.body;
  } else {
    snprintf(no_body, sizeof(no_body), "{\"t\":%u}", t);
  }
  PR_DEBUG("Post Data: %zu bytes", strlen(plain));

  uint8_t aes_key[16];
  aes_key_of(req.key, aes_key);
  uint8_t* cipher = nullptr;
  uint32_t cipher_len = 0;
  ret = aes128_ecb_encode(reinterpret_cast<const uint8_t*>(plain), static_cast<uint32_t>(strlen(plain)), &cipher,
                          &cipher_len, aes_key);
  if (ret != 0) {
    PR_ERR("AES Post Data Fail.");
    // Out of memory maps to UNI_MALLOC_FAILED, and every other encoder failure maps to
    // UNI_INVALID_PARM.
    return ret == AES_NO_MEMORY ? UNI_MALLOC_FAILED : UNI_INVALID_PARM;
  }
  MallocPtr<uint8_t> cipher_owner(cipher);
  std::string data = "data=";
  const size_t at = data.size();
  // One extra byte holds the hex writer's terminator and is cut off again below: a 32-byte cipher
  // gives "data=" and 64 hex characters.
  data.resize(at + 2 * cipher_len + 1);
  uni_bytes_to_hex_str(data.data() + at, cipher, static_cast<int>(cipher_len));
  data.resize(at + 2 * cipher_len);
  *url = std::move(full_url);
  *form = std::move(data);
  return 0;
}

// ---- Reply reader ----

int httpc_err_code(const char* code) {
  // Matched case-insensitively; a null or unlisted code gives IOT_HTTPC_ERR_UNKNOWN. Here
  // DEVICE_ALREADY_BIND maps to -1, while error_code_of tests it first and returns
  // IOT_HTTPC_ERR_ALREADY_BIND.
  static constexpr std::pair<const char*, int> kCodes[] = {
      {"REMOTE_API_RUN_UNKNOW_FAILED", IOT_HTTPC_ERR_REMOTE_FAILED},
      {"DEVICE_REMOVED", IOT_HTTPC_ERR_DEV_REMOVED},
      {"API_OR_API_VERSION_WRONG", IOT_HTTPC_ERR_API_WRONG},
      {"GATEWAY_NOT_EXISTS", IOT_HTTPC_ERR_GW_NOT_EXIST},
      {"DEVICE_ALREADY_BIND", -1},
      {"signature error", IOT_HTTPC_ERR_SIGNATURE},
      {"DEVICE_IS_NOT_WRONG", IOT_HTTPC_ERR_DEV_WRONG},
      {"WORK_NO_ALREADY_EXIST", IOT_HTTPC_ERR_WORK_NO_EXIST},
  };
  if (code == nullptr) return IOT_HTTPC_ERR_UNKNOWN;
  for (const auto& [text, value] : kCodes) {
    if (strcasecmp(code, text) == 0) return value;
  }
  return IOT_HTTPC_ERR_UNKNOWN;
}

int httpc_storage_err_code(const char* code) {
  // Any of these four order codes gives IOT_HTTPC_ERR_STORAGE_ORDER; every other code goes on to
  // httpc_err_code.
  static constexpr const char* kOrder[] = {"ORDER_EXPIRED", "CAMERA_STORAGE_ORDER_UNNORMAL",
                                           "CAMERA_STORAGE_ORDER_NOT_EXISTED", "ORDER_NOT_EXISTED"};
  if (code != nullptr) {
    for (const char* text : kOrder) {
      if (strcasecmp(code, text) == 0) return IOT_HTTPC_ERR_STORAGE_ORDER;
    }
  }
  return httpc_err_code(code);
}

namespace {

// Constant-time comparison of the received sign with the computed one.
bool sign_matches(const char* got, const std::string& want) {
  // Both lengths must be exactly 16, so a received sign of any other length fails before the
  // comparison.
  if (strlen(got) != kReplySignLen || want.size() != kReplySignLen) return false;
  unsigned diff = 0;
  // ORs together the differences of all 16 characters, so the time taken does not depend on where
  // the first mismatch is.
  for (size_t i = 0; i < kReplySignLen; ++i) diff |= static_cast<unsigned>(got[i] ^ want[i]);
  return diff == 0;
}

bool read_time(const cJSON* item, uint32_t* out) {
  if (!cJSON_IsNumber(item)) return false;
  const double v = item->valuedouble;
  // Accepts only whole numbers from 0 to 4294967295: 1.5 and -1 are refused, and NaN fails both
  // comparisons.
  if (!(v >= 0 && v <= 4294967295.0) || v != std::floor(v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Checks the sign of a keyed reply and returns its decrypted object.
int decode_reply(cJSON* root, const char* key, Json* plain) {
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(root, "t");
  const cJSON* sign = cJSON_GetObjectItemCaseSensitive(root, "sign");
  cJSON* result = cJSON_GetObjectItemCaseSensitive(root, "result");
  uint32_t t_value = 0;
  if (!read_time(t, &t_value)) {
    PR_ERR("json get t fail.");
    return IOT_HTTPC_ERR_MEMBER;
  }
  if (!cJSON_IsString(sign)) {
    PR_ERR("json get sign fail.");
    return IOT_HTTPC_ERR_MEMBER;
  }
  if (!cJSON_IsString(result)) {
    PR_ERR("json get result fail.");
    return IOT_HTTPC_ERR_MEMBER;
  }
  const std::string t_text = std::to_string(t_value);
  // The sign input is "result=<Base64>||t=<t>||<key>", with t rewritten from the parsed number, so
  // 12345.0 becomes "12345".
  const std::string want = md5_hex({"result=", result->valuestring, "||t=", t_text, "||", key});
  // The sign is checked before any decoding or decryption of result.
  if (!sign_matches(sign->valuestring, want.substr(8, kReplySignLen))) {
    PR_ERR("sign is not right");
    return -1;
  }
  // The cipher text is decoded in place: the parsed reply owns the text.
  char* text = result->valuestring;
  const size_t text_len = strlen(text);
  // The Base64 text must come in 4-character groups; an empty result is refused too.
  if (text_len == 0 || text_len % 4 != 0) {
    PR_ERR("result is not Base64 of whole blocks");
    return -1;
  }
  const int cipher_len = uni_base64_decode(text, reinterpret_cast<uint8_t*>(text), static_cast<int>(text_len));
  // The decoded length must be a positive multiple of the 16-byte AES block.
  if (cipher_len <= 0 || cipher_len % 16 != 0) {
    PR_ERR("result decode fail.%d", cipher_len);
    return -1;
  }
  uint8_t aes_key[16];
  aes_key_of(key, aes_key);
  auto* out = reinterpret_cast<uint8_t*>(text);
  if (aes128_ecb_decode_raw(out, static_cast<uint32_t>(cipher_len), out, aes_key) != 0) return -1;
  // Gives the length without the padding, or a negative value when the padding is malformed.
  const int plain_len = aes128_unpad_len(out, cipher_len);
  if (plain_len < 0) {
    PR_ERR("result padding is not valid");
    return -1;
  }
  PR_DEBUG("Decode Rev: %d bytes", plain_len);
  // Parses exactly plain_len bytes, because the decrypted text has no terminator at that point.
  plain->reset(cJSON_ParseWithLength(reinterpret_cast<const char*>(out), static_cast<size_t>(plain_len)));
  return *plain ? 0 : -1;
}

// Maps a failure reply's "errorCode".
int error_code_of(const cJSON* root) {
  const cJSON* code = cJSON_GetObjectItemCaseSensitive(root, "errorCode");
  // A failure reply without a string errorCode gives IOT_HTTPC_ERR_MEMBER.
  if (!cJSON_IsString(code)) return IOT_HTTPC_ERR_MEMBER;
  PR_ERR("errorCode:%s", code->valuestring);
  const char* text = code->valuestring;
  if (strcasecmp(text, "DEV_ID_ILLEGAL") == 0) return IOT_HTTPC_ERR_DEV_ID_ILLEGAL;
  if (strcasecmp(text, "DEVICE_HAS_RESET_FACTORY") == 0) return IOT_HTTPC_ERR_RESET_FACTORY;
  // EXPIRE maps to the same code as a factory reset, but only when errorMsg is a string.
  if (strcasecmp(text, "EXPIRE") == 0) {
    const cJSON* msg = cJSON_GetObjectItemCaseSensitive(root, "errorMsg");
    if (!cJSON_IsString(msg)) return IOT_HTTPC_ERR_MEMBER;
    PR_ERR("errorMsg:%s", msg->valuestring);
    return IOT_HTTPC_ERR_RESET_FACTORY;
  }
  if (strcasecmp(text, "GATEWAY_NOT_EXISTS") == 0) return IOT_HTTPC_ERR_GW_NOT_EXIST;
  if (strcasecmp(text, "DEVICE_ALREADY_BIND") == 0) return IOT_HTTPC_ERR_ALREADY_BIND;
  return httpc_storage_err_code(text);
}

}  // namespace

int iot_httpc_read_reply(const char* text, size_t len, const char* key, IotHttpcReply* out) {
  if (text == nullptr || out == nullptr) return UNI_INVALID_PARM;
  *out = IotHttpcReply{};
  Json received(cJSON_ParseWithLength(text, len));
  if (!received) {
    PR_ERR("json parse fail. Rev: %zu bytes", len);
    return IOT_HTTPC_ERR_PARSE;
  }
  // Only a reply whose sign was checked under the key is trusted with a result.
  // The received object stays until the end: the decrypted one came from it.
  Json plain;
  cJSON* root = received.get();
  const cJSON* e = cJSON_GetObjectItemCaseSensitive(root, "e");
  // An e:false reply, or one read without a key, keeps root as the received object, and plain
  // stays empty.
  if (cJSON_IsFalse(e)) {
    PR_DEBUG("response has e:false,by pass decode");
  } else if (key != nullptr && key[0] != '\0') {
    const int ret = decode_reply(root, key, &plain);
    if (ret != 0) {
      PR_ERR("decode content fail. %d", ret);
      return ret;
    }
    root = plain.get();
  }
  uint32_t t = 0;
  // The time comes from whichever object root is, so it is also reported for failure replies and
  // for undecoded ones.
  if (read_time(cJSON_GetObjectItemCaseSensitive(root, "t"), &t)) {
    out->has_time = true;
    out->time = t;
  }
  if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "success"))) {
    if (!plain) {
      PR_ERR("unsigned reply claims success: refused");
      return -1;
    }
    // Ownership of result passes to the caller; it is null when the reply has no "result".
    out->result = cJSON_DetachItemFromObjectCaseSensitive(root, "result");
    return 0;
  }
  return error_code_of(root);
}

namespace {

// Reads the whole body into a Malloc buffer (NUL-terminated) of at most
// IOT_HTTPC_REPLY_MAX bytes.
int read_body(HttpInfResponse* resp, MallocPtr<char>* out, uint32_t* out_len) {
  if (resp->chunked) {
    // cap plus one byte is allocated, for the terminator that is set after the loop.
    uint32_t cap = kChunkStep;
    uint32_t total = 0;
    MallocPtr<char> buf(static_cast<char*>(Malloc(static_cast<int>(cap) + 1)));
    if (!buf) return UNI_MALLOC_FAILED;
    int chunk_num = 0;
    for (;;) {
      // Grows by copying into a new Malloc block once fewer than kChunkPiece bytes are free; if
      // that Malloc fails, buf still owns the old block.
      if (cap - total < kChunkPiece && cap < IOT_HTTPC_REPLY_MAX) {
        const uint32_t next = std::min(cap + kChunkStep, IOT_HTTPC_REPLY_MAX);
        char* grown = static_cast<char*>(Malloc(static_cast<int>(next) + 1));
        if (grown == nullptr) return UNI_MALLOC_FAILED;
        memcpy(grown, buf.get(), total);
        buf.reset(grown);
        cap = next;
        PR_DEBUG("chunk_num.%d", ++chunk_num);
      }
      if (total == cap) {
        // Full at the limit: only the end of the body may follow.
        uint8_t probe = 0;
        // A body exactly IOT_HTTPC_REPLY_MAX bytes long ends here; one more byte means it is too
        // long.
        const int n = resp->read(resp->session, &probe, 1);
        if (n == 0) break;
        PR_ERR("chunked reply over %u bytes", IOT_HTTPC_REPLY_MAX);
        return n < 0 ? IOT_HTTPC_ERR_RECV : UNI_MALLOC_FAILED;
      }
      const int n = resp->read(resp->session, reinterpret_cast<uint8_t*>(buf.get()) + total,
                               std::min(kChunkPiece, cap - total));
      if (n < 0) return IOT_HTTPC_ERR_RECV;
      if (n == 0) break;
      total += static_cast<uint32_t>(n);
    }
    PR_DEBUG("total_len:%u", total);
    buf.get()[total] = '\0';
    *out = std::move(buf);
    *out_len = total;
    return 0;
  }
  // A negative length is refused just like an oversized one.
  if (resp->content_len < 0 || static_cast<uint32_t>(resp->content_len) > IOT_HTTPC_REPLY_MAX) {
    PR_ERR("reply of %d bytes over %u", resp->content_len, IOT_HTTPC_REPLY_MAX);
    return UNI_MALLOC_FAILED;
  }
  const auto len = static_cast<uint32_t>(resp->content_len);
  PR_DEBUG("Malloc Buffer Size:%u", len + 1);
  MallocPtr<char> buf(static_cast<char*>(Malloc(static_cast<int>(len) + 1)));
  if (!buf) {
    PR_ERR("malloc fail.%u", len + 1);
    return UNI_MALLOC_FAILED;
  }
  uint32_t got = 0;
  // Reads until len bytes have arrived; an end of stream before that gives IOT_HTTPC_ERR_SHORT.
  while (got < len) {
    const int n = resp->read(resp->session, reinterpret_cast<uint8_t*>(buf.get()) + got, len - got);
    if (n < 0) return IOT_HTTPC_ERR_RECV;
    if (n == 0) return IOT_HTTPC_ERR_SHORT;
    got += static_cast<uint32_t>(n);
  }
  buf.get()[len] = '\0';
  *out = std::move(buf);
  *out_len = len;
  return 0;
}

}  // namespace

int __httpc_gw_common_cb(HttpInfResponse* resp) {
  // user_data must be the IotHttpcReplyCtx that __iot_common_post passes.
  if (resp == nullptr || resp->read == nullptr || resp->user_data == nullptr) return UNI_INVALID_PARM;
  const auto* ctx = static_cast<const IotHttpcReplyCtx*>(resp->user_data);
  MallocPtr<char> body;
  uint32_t len = 0;
  int ret = read_body(resp, &body, &len);
  if (ret != 0) {
    PR_ERR("http rev data fail.%d", ret);
    return ret;
  }
  IotHttpcReply reply;
  if (ctx->key != nullptr && ctx->key[0] != '\0') PR_TRACE("decode key NOT null");
  ret = iot_httpc_read_reply(body.get(), len, ctx->key, &reply);
  // The cloud time is applied before the result code is checked, so a failure reply that carries t
  // also sets the clock.
  if (reply.has_time) {
    PR_DEBUG("call time-set %u", reply.time);
    uni_time_set_posix(reply.time, TIME_SRC_CLOUD);
  }
  if (ret != 0) return ret;
  // The detached result goes to the caller's slot, or is deleted when the caller asked for none.
  if (ctx->result != nullptr) {
    *ctx->result = reply.result;
  } else {
    cJSON_Delete(reply.result);
  }
  return 0;
}

int __iot_common_post(const char* endpoint, const char* api, const char* ver, const char* uuid, const char* key,
                      const char* dev_id, char* body, uint32_t body_size, const char* other, cJSON** result) {
  const IotHttpcReq req{api, ver, uuid, key, dev_id, body, body_size, other};
  std::string url;
  std::string form;
  // The current POSIX time becomes both the signed t parameter and the body's time member.
  int ret = iot_httpc_make_request(endpoint, req, uni_time_get_posix(), &url, &form);
  if (ret != 0) return ret;
  char shown[192];
  PR_DEBUG("Post URL: %s", http_url_for_log(url.c_str(), shown, sizeof(shown)));
  // The callback reaches key and result only through this pointer, passed as user data.
  IotHttpcReplyCtx ctx{key, result};
  ret = http_inf_client_post(url.c_str(), __httpc_gw_common_cb, reinterpret_cast<const uint8_t*>(form.data()),
                             static_cast<int>(form.size()), nullptr, nullptr, nullptr, &ctx);
  if (ret != 0) PR_ERR("Post Data Return Fail.%d", ret);
  return ret;
}

const char* http_url() {
  const GwAi& ai = get_gw_cntl()->gw_ai;
  // hs_url wins whenever it is set, and "" comes back when both are empty.
  if (ai.hs_url[0] != '\0') return ai.hs_url;
  if (ai.h_url[0] != '\0') return ai.h_url;
  PR_ERR("http url and https url are all NULL");
  return "";
}

const char* http_active_url() {
  const char* url = http_url();
  // The pointer comparison shows that hs_url was chosen; otherwise CA loading is left as it was.
  if (url == get_gw_cntl()->gw_ai.hs_url) zubo_tls_set_load_cert(1);
  return url;
}

int iot_httpc_common_post(const char* api, const char* ver, const char* uuid, const char* dev_id, char* body,
                          uint32_t body_size, const char* other, cJSON** result) {
  // body is the caller's own buffer, and the time member is written into it.
  zubo_tls_set_load_cert(1);
  return __iot_common_post(http_url(), api, ver, uuid, get_gw_cntl()->gw_ai.key, dev_id, body, body_size, other,
                           result);
}

int httpc_common_post(const char* api, const char* ver, const char* uuid, const char* dev_id, const char* body,
                      const char* other, cJSON** result) {
  MallocPtr<char> copy;
  uint32_t size = 0;
  if (body != nullptr) {
    // Leaves room past the text: memcpy copies the text and its terminator, and 30 bytes remain
    // for the member, above IOT_HTTPC_TIME_ROOM. "{}" gives a 32-byte copy. A null body sends
    // {"t":N} instead.
    size = static_cast<uint32_t>(strlen(body)) + 30;
    copy.reset(static_cast<char*>(Malloc(static_cast<int>(size))));
    if (!copy) {
      PR_ERR("Malloc Fail.");
      return UNI_MALLOC_FAILED;
    }
    memcpy(copy.get(), body, size - 29);
  }
  return __iot_common_post(http_url(), api, ver, uuid, get_gw_cntl()->gw_ai.key, dev_id, copy.get(), size, other,
                           result);
}
