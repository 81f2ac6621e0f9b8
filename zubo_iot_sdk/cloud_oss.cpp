/*
 * Fetches cloud storage settings (credentials, bucket, endpoint, object paths), checks them and
 * uploads data by HTTP PUT signed for the provider named "oss", "s3" or "azure". Each parser fills
 * a copy of the caller's config and writes it back only at the end, so a parse that fails leaves
 * the config as it was. cloud_put_data_to_file stores the object path and content type in the
 * config, builds the URL, and the HTTP client then calls the header callback, which signs with the
 * SDK's POSIX time. Pictures are AES-128-CBC encrypted behind a small header, under a 16-character
 * key given by the caller or fetched once from the cloud. A fixed set of CA slots, shared under
 * one mutex and condition variable, holds per-host certificates that TLS setup pulls in through
 * cloud_add_ca_to_tls.
 */
#include "zubo_iot_sdk/cloud_oss.h"

#include <mbedtls/md.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/aes_inf.h"
#include "zubo_base/text_format.h"
#include "zubo_base/uni_base64.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_iot_sdk/iot_httpc.h"
#include "zubo_iot_sdk/s3_sign.h"
#include "zubo_iot_sdk/zubo_iot_api.h"
#include "zubo_ipc_sdk/https/httpc_ipc.h"
#include "zubo_base/json_owned.h"

namespace {

constexpr int kErrArg = -2;
constexpr int kErrMemory = -3;
// kErrMember reuses the HTTP client's member error, so a bad or missing value reads the same from
// either layer.
constexpr int kErrMember = IOT_HTTPC_ERR_MEMBER;
constexpr int kErrPutStatus = -943;
constexpr int kErrPut = -5;
constexpr int kErrNoCa = -901;
// fetch_ca asks for a certificate up to this many times before giving up.
constexpr int kCertTries = 3;
// Used when videoLongestTime is missing, not a number, or not positive.
constexpr int kDefaultVideoTime = 300;
// Sent as x-amz-content-sha256 and used as the payload hash of the canonical request, so the body
// itself is never hashed.
constexpr char kUnsigned[] = "UNSIGNED-PAYLOAD";
// Must name, lower case and in the same order, exactly the headers written into canon_headers in
// sign_s3; changing either one without the other breaks the signature.
constexpr char kS3SignedHeaders[] = "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token";

// ---- Configuration values ----

// Characters that would change a URL or a header line they are put into.
bool unsafe_char(unsigned char c, bool allow_space) {
  // For kUrl "a b" is refused while for kPath it passes; a tab (0x09) or DEL is refused in both.
  return c < 0x20 || c == 0x7f || (c == ' ' && !allow_space);
}

bool unsafe_text(const char* text, bool allow_space) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (unsafe_char(static_cast<unsigned char>(*p), allow_space)) return true;
  }
  return false;
}

// How a value is checked before it is copied.
enum class Use {
  kPlain,  // kept only
  kUrl,    // put into a URL or a header: no spaces or control characters
  kPath,   // put into a URL path: no control characters
};

bool value_unsafe(const char* text, Use use) {
  if (use == Use::kPlain) return false;
  return unsafe_text(text, use == Use::kPath);
}

enum class Got { kCopied, kMissing, kRefused };

// Copies the string member name of obj into dst (cap bytes, NUL included).
Got copy_member(const cJSON* obj, const char* name, char* dst, size_t cap, Use use) {
  // dst is written only on kCopied; kRefused covers a value of cap bytes or more, since the NUL
  // needs room, so with cap 64 a 63-character value is copied and a 64-character one refused.
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (!cJSON_IsString(item) || item->valuestring == nullptr) return Got::kMissing;
  const size_t len = strlen(item->valuestring);
  if (len >= cap || value_unsafe(item->valuestring, use)) {
    PR_ERR("invalid key value %zu bytes for key %s", len, name);
    return Got::kRefused;
  }
  memcpy(dst, item->valuestring, len + 1);
  return Got::kCopied;
}

// offset locates a char array inside cloud_storage_cfg_t; the parsers copy into it with cap
// CLOUD_CFG_TEXT, so every listed field needs at least that many bytes.
struct Member {
  const char* name;
  size_t offset;
  Use use;
};

#define CFG_MEMBER(key, field, use) Member{key, offsetof(cloud_storage_cfg_t, field), use}
// Read in this order by the storage parser; the detection parser skips "mode".
const Member kMembers[] = {
    CFG_MEMBER("ak", ak, Use::kUrl),           CFG_MEMBER("sk", sk, Use::kPlain),
    CFG_MEMBER("expiration", expiration, Use::kPlain), CFG_MEMBER("bucket", bucket, Use::kUrl),
    CFG_MEMBER("endpoint", endpoint, Use::kUrl), CFG_MEMBER("region", region, Use::kUrl),
    CFG_MEMBER("provider", provider, Use::kPlain), CFG_MEMBER("mode", mode, Use::kPlain),
};
#undef CFG_MEMBER

char* field(cloud_storage_cfg_t* cfg, const Member& m) { return reinterpret_cast<char*>(cfg) + m.offset; }

// A reply object carrying "errorCode": the storage mapping of the code.
bool reply_error(const cJSON* result, int* code) {
  // Only a string errorCode ends parsing; a numeric one is ignored and the reply is read as
  // settings.
  const cJSON* err = cJSON_GetObjectItemCaseSensitive(result, "errorCode");
  if (!cJSON_IsString(err)) return false;
  PR_ERR("errorCode:%s", err->valuestring);
  *code = httpc_storage_err_code(err->valuestring);
  return true;
}

int parse_token(cloud_storage_cfg_t* cfg, const cJSON* result) {
  // The token is checked by the URL rules because it goes into a header for OSS and S3 and onto
  // the end of the Azure URL.
  switch (copy_member(result, "token", cfg->token, sizeof(cfg->token), Use::kUrl)) {
    case Got::kCopied:
      return 0;
    case Got::kMissing:
      PR_ERR("fail to get value for key token");
      return kErrMember;
    case Got::kRefused:
      PR_ERR("invalid key value for key token");
      return kErrMember;
  }
  return kErrMember;
}

// "pathConfig" members into their paths; a missing one keeps its path.
int parse_paths(cloud_storage_cfg_t* cfg, const cJSON* result, bool with_media) {
  // A missing pathConfig keeps all paths and succeeds; with_media false, used by the detection
  // parser, leaves media_path untouched.
  const cJSON* paths = cJSON_GetObjectItemCaseSensitive(result, "pathConfig");
  if (paths == nullptr) return 0;
  struct PathMember {
    const char* name;
    char* dst;
  };
  const PathMember members[] = {{"mediaStor", with_media ? cfg->media_path : nullptr},
                                {"log", cfg->log_path},
                                {"detect", cfg->detect_path}};
  for (const auto& m : members) {
    if (m.dst == nullptr) continue;
    const Got got = copy_member(paths, m.name, m.dst, CLOUD_CFG_TEXT, Use::kPath);
    // A refused value fails the whole parse, while a missing one is only logged and keeps the old
    // path.
    if (got == Got::kRefused) return kErrMember;
    if (got == Got::kMissing) PR_ERR("fail to get value for key %s", m.name);
  }
  return 0;
}

void trace_config(const cloud_storage_cfg_t& c) {
  // Secrets go to the log only as masked copies in these 48-byte buffers.
  char sk[48];
  char token[48];
  uni_log_mask_secret(c.sk, sk, sizeof(sk));
  uni_log_mask_secret(c.token, token, sizeof(token));
  PR_TRACE("ak: %s\nsk: %s\nexpiration: %s\nbucket: %s\nendpoint: %s\ntoken: %s\nprovider: %s\nmedia_path: %s\n"
           "log_path: %s\ndetect_path: %s\n",
           c.ak, sk, c.expiration, c.bucket, c.endpoint, token, c.provider, c.media_path, c.log_path, c.detect_path);
}

// ---- Signing ----

// HMAC of any key length (a longer key is hashed first, as the standard says).
void hmac(mbedtls_md_type_t type, std::string_view key, std::string_view data, uint8_t* out) {
  // The result code of mbedtls_md_hmac is not checked, so out is assumed filled.
  mbedtls_md_hmac(mbedtls_md_info_from_type(type), reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                  reinterpret_cast<const uint8_t*>(data.data()), data.size(), out);
}

// Percent-encodes everything but unreserved characters and "/".
std::string uri_encode(std::string_view text) {
  // Each byte of a multi-byte character is encoded on its own: "a b/é" in UTF-8 becomes
  // "a%20b/%C3%A9", and "/" is kept so path separators stay.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void sign_oss(HttpSession* s, const cloud_storage_cfg_t& c, const UniTm& tm) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The same date text goes into the Date header and into the string to sign, so the two always
  // agree; % 7 and % 12 keep the table indexes in range.
  const std::string date = text_printf("%s, %02d %s %d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                                       kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  http_add_header(s, 0, "Date", date.c_str());
  const std::string canon_headers = text_printf("x-oss-security-token:%s\n", c.token);
  const std::string resource = text_printf("/%s%s", c.bucket, c.object_path);
  // Lines are verb, an empty Content-MD5, content type and date, followed by the canonical x-oss
  // header and the resource /<bucket><object_path>.
  const std::string to_sign = text_printf("%s\n%s\n%s\n%s\n%s%s", "PUT", "", c.content_type, date.c_str(),
                                          canon_headers.c_str(), resource.c_str());
  uint8_t mac[20];
  hmac(MBEDTLS_MD_SHA1, c.sk, to_sign, mac);
  char sign[32];
  // A 20-byte SHA-1 MAC encodes to 28 Base64 characters, which fits the 32-byte buffer.
  uni_base64_encode(mac, sign, sizeof(mac));
  const std::string auth = text_printf("OSS %s:%s", c.ak, sign);
  http_add_header(s, 0, "Authorization", auth.c_str());
  http_add_header(s, 0, "x-oss-security-token", c.token);
}

void sign_s3(HttpSession* s, const cloud_storage_cfg_t& c, const UniTm& tm) {
  // The yyyymmddThhmmssZ form, 16 characters; its first 8 characters are the date of the
  // credential scope.
  const std::string amz_date = text_printf("%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const std::string short_date = amz_date.substr(0, 8);
  // Exactly the Host header the client sends.
  const std::string host =
      s->host_port != 0 ? text_printf("%s:%u", s->host, static_cast<unsigned>(s->host_port)) : std::string(s->host);
  const std::string canon_headers =
      text_printf("content-type:%s\nhost:%s\nx-amz-content-sha256:%s\nx-amz-date:%s\nx-amz-security-token:%s\n",
                  c.content_type, host.c_str(), kUnsigned, amz_date.c_str(), c.token);
  // Method, the path percent-encoded exactly as in upload_url, an empty query, the headers, the
  // signed header list and the payload hash, joined by newlines.
  const std::string canon_request = text_printf("%s\n%s\n%s\n%s\n%s\n%s", "PUT", uri_encode(c.object_path).c_str(),
                                                "", canon_headers.c_str(), kS3SignedHeaders, kUnsigned);
  const std::string signature = s3_sign(c.sk, amz_date, c.region, canon_request);
  const std::string auth =
      text_printf("AWS4-HMAC-SHA256 Credential=%s/%s/%s/s3/aws4_request,SignedHeaders=%s,Signature=%s", c.ak,
                  short_date.c_str(), c.region, kS3SignedHeaders, signature.c_str());
  http_add_header(s, 0, "x-amz-content-sha256", kUnsigned);
  http_add_header(s, 0, "Authorization", auth.c_str());
  http_add_header(s, 0, "x-amz-date", amz_date.c_str());
  http_add_header(s, 0, "x-amz-security-token", c.token);
}

void sign_azure(HttpSession* s, const cloud_storage_cfg_t& c) {
  // The token is a query string appended to the URL; only its sv= value, up to '&' and at most 31
  // characters, is taken as x-ms-version. Without it no x-ms headers are added at all.
  const char* sv = strstr(c.token, "sv=");
  if (sv == nullptr) {
    PR_ERR("TOKEN has no sv");
    return;
  }
  sv += 3;
  const size_t len = std::min<size_t>(strcspn(sv, "&"), 31);
  const std::string version(sv, len);
  PR_DEBUG("SV = %s", version.c_str());
  http_add_header(s, 0, "x-ms-blob-type", "BlockBlob");
  http_add_header(s, 0, "x-ms-version", version.c_str());
}

// The HTTP client's header callback while it builds the PUT.
void __http_callback_add_put_custom_request_head(HttpSession* s, void* arg) {
  // A provider other than the three named gets only the Content-Type header.
  const auto& c = *static_cast<const cloud_storage_cfg_t*>(arg);
  http_add_header(s, 0, "Content-Type", c.content_type);
  PR_TRACE("config->provider = %s.\n", c.provider);
  UniTm tm{};
  uni_gmtime(uni_time_get_posix(), &tm);
  if (strcmp(c.provider, "oss") == 0) {
    sign_oss(s, c, tm);
  } else if (strcmp(c.provider, "s3") == 0) {
    sign_s3(s, c, tm);
  } else if (strcmp(c.provider, "azure") == 0) {
    sign_azure(s, c);
  }
}

int __http_callback_after_put(HttpInfResponse* resp) {
  // Only 200 and 201 count as a stored object; any other status becomes kErrPutStatus.
  if (resp->status_code == 200 || resp->status_code == 201) return 0;
  PR_ERR("OSS Put Fail.%d\n", resp->status_code);
  return kErrPutStatus;
}

const char* path_of(const cloud_storage_cfg_t& c, int path_class) {
  // Values other than the four named classes, CLOUD_PATH_FACE among them, fall to face_path; the
  // caller limits path_class to 0..CLOUD_PATH_FACE.
  switch (path_class) {
    case CLOUD_PATH_MEDIA:
      return c.media_path;
    case CLOUD_PATH_LOG:
      return c.log_path;
    case CLOUD_PATH_DETECT:
      return c.detect_path;
    case CLOUD_PATH_PRESET:
      return c.preset_path;
    default:
      return c.face_path;
  }
}

bool upload_values_safe(const cloud_storage_cfg_t& c, const char* path, const char* file_name) {
  // Configuration values go into the URL or headers unencoded, so spaces are refused there; the
  // path and file name may contain spaces because they are percent-encoded.
  for (const char* text : {c.ak, c.bucket, c.endpoint, c.region, c.token}) {
    if (unsafe_text(text, false)) return false;
  }
  return !unsafe_text(path, true) && !unsafe_text(file_name, true);
}

// The object's path goes into the URL percent-encoded, so that any name makes a
// valid request line; the S3 signature covers exactly that form.
std::string upload_url(const cloud_storage_cfg_t& c, const char* scheme) {
  const std::string object = uri_encode(c.object_path);
  if (strcmp(c.provider, "azure") == 0)
    return text_printf("%s://%s%s/%s%s%s", scheme, c.ak, c.endpoint, c.bucket, object.c_str(), c.token);
  return text_printf("%s://%s.%s%s", scheme, c.bucket, c.endpoint, object.c_str());
}

// ---- Picture key ----

std::mutex cloud_en_lock;
// 16 key characters plus NUL; filled only after a valid fetch, so a failed fetch is tried again on
// the next call.
char g_pic_key[17];
bool g_pic_key_cached = false;

// AES-128 needs exactly 16 key bytes, taken here as 16 characters.
bool key_ok(const char* key) { return strlen(key) == 16; }

// The cloud's picture key into out (17 bytes), fetched once.
int cloud_pic_key(char* out) {
  // The lock is held across the HTTP fetch, so concurrent callers wait for one fetch instead of
  // starting their own.
  std::lock_guard lock(cloud_en_lock);
  if (!g_pic_key_cached) {
    cJSON* raw = nullptr;
    const int ret = httpc_iot_cloud_storage_encrypt_key_get(&raw);
    // Json takes the reply before ret is checked, so it is freed on every return path.
    Json result(raw);
    if (ret != 0) {
      PR_ERR("httpc_iot_cloud_storage_encrypt_key_get fail %d", ret);
      return ret;
    }
    const cJSON* key = cJSON_GetObjectItemCaseSensitive(result.get(), "encryptKey");
    if (!cJSON_IsString(key)) {
      PR_ERR("fail to get value for encryptKey");
      return kErrMember;
    }
    if (!key_ok(key->valuestring)) {
      PR_ERR("invalid key value for encryptKey");
      return kErrMember;
    }
    // 17 bytes copy the 16 characters and the NUL that key_ok has just shown to be at index 16.
    memcpy(g_pic_key, key->valuestring, 17);
    g_pic_key_cached = true;
  }
  memcpy(out, g_pic_key, 17);
  return 0;
}

int choose_key(const char* given, char* out) {
  // A null key means the cloud's key; a caller's key must also be exactly 16 characters.
  if (given == nullptr) return cloud_pic_key(out);
  if (!key_ok(given)) {
    PR_ERR("picture key must have 16 characters");
    return kErrMember;
  }
  memcpy(out, given, 17);
  return 0;
}

void put_u32le(uint8_t* p, uint32_t v) {
  // Little-endian: 1 is written as 01 00 00 00, and get_u32le reads it back the same way.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// ---- CA list ----

enum class SlotState { kFree, kFetching, kUsed };

// A slot goes from kFree to kFetching, which reserves its url while the fetch runs without the
// lock, and then to kUsed, or back to kFree when the fetch fails.
struct CaSlot {
  SlotState state = SlotState::kFree;
  char url[256] = {};
  uint8_t* cert = nullptr;  // malloc
  uint32_t len = 0;
  uint32_t type = 0;
};

std::mutex cloud_ca_lock;
// Notified after every fetch, good or bad, so threads waiting for the same host scan the slots
// again.
std::condition_variable g_ca_fetched;
CaSlot g_ca[CLOUD_CA_SLOTS];

void clear_slot(CaSlot* slot) {
  // Frees the certificate and resets every field, returning the slot to kFree.
  free(slot->cert);
  *slot = CaSlot{};
}

// Fetches and decodes the host's certificate into a new malloc buffer.
int fetch_ca(const char* host, int slot, uint8_t** out, uint32_t* out_len) {
  // On success the caller owns *out and must free it with free(); after three failed fetches, or a
  // reply that is not a non-empty string, nothing is allocated.
  Json result;
  int ret = 0;
  for (int attempt = 0; attempt < kCertTries; ++attempt) {
    cJSON* raw = nullptr;
    ret = httpc_iot_certificate_get_v10(&raw, host);
    result.reset(raw);
    if (ret == 0) break;
    PR_ERR("certificate get failed %d ca_list[%d]", ret, slot);
  }
  if (ret != 0) {
    PR_ERR("get certificate fail 3 times,so we do return");
    return kErrMember;
  }
  if (!cJSON_IsString(result.get()) || result->valuestring[0] == '\0') {
    PR_ERR("can not get json data from server\n");
    return kErrMember;
  }
  const size_t text_len = strlen(result->valuestring);
  // Every 4 Base64 characters give at most 3 bytes, plus 3 bytes of slack: 1000 characters get a
  // 753-byte buffer.
  const size_t cap = text_len / 4 * 3 + 3;
  auto* cert = static_cast<uint8_t*>(malloc(cap));
  if (cert == nullptr) {
    PR_ERR("fail to malloc %zu for ca", cap);
    return kErrMemory;
  }
  const int n = uni_base64_decode(result->valuestring, cert, static_cast<int>(cap));
  if (n <= 0) {
    PR_ERR("certificate of %s is not Base64", host);
    free(cert);
    return kErrMember;
  }
  *out = cert;
  *out_len = static_cast<uint32_t>(n);
  return 0;
}

}  // namespace

// ---- Configuration ----

int cloud_parse_storage_config(cloud_storage_cfg_t* config, const cJSON* result, int type) {
  // All eight members, "mode" included, must be present and accepted; type 1 also reads
  // videoLongestTime, where 0 or -5 becomes 300.
  if (config == nullptr || !cJSON_IsObject(result)) return kErrMember;
  int code = 0;
  if (reply_error(result, &code)) return code;
  auto next = std::make_unique<cloud_storage_cfg_t>(*config);
  int ret = parse_token(next.get(), result);
  if (ret != 0) return ret;
  if (type == 1) {
    const cJSON* longest = cJSON_GetObjectItemCaseSensitive(result, "videoLongestTime");
    if (cJSON_IsNumber(longest)) {
      next->video_longest_time = longest->valueint > 0 ? longest->valueint : kDefaultVideoTime;
      PR_DEBUG("GET VIDEOLAST TIME :%d", next->video_longest_time);
    } else {
      PR_ERR("fail to get value for key videoLongestTime");
      next->video_longest_time = kDefaultVideoTime;
    }
  }
  for (const Member& m : kMembers) {
    const Got got = copy_member(result, m.name, field(next.get(), m), CLOUD_CFG_TEXT, m.use);
    if (got == Got::kMissing) PR_ERR("fail to get value for key %s", m.name);
    // The first member not copied ends the parse; next is dropped, so config is unchanged.
    if (got != Got::kCopied) return kErrMember;
  }
  ret = parse_paths(next.get(), result, true);
  if (ret != 0) return ret;
  *config = *next;
  trace_config(*config);
  return 0;
}

int cloud_parse_detect_storage_config(cloud_storage_cfg_t* config, const cJSON* result) {
  // Unlike the storage parser, a missing member keeps its old value and only a refused one fails;
  // "mode" and media_path are left as they were.
  if (config == nullptr || !cJSON_IsObject(result)) return kErrMember;
  int code = 0;
  if (reply_error(result, &code)) return code;
  auto next = std::make_unique<cloud_storage_cfg_t>(*config);
  int ret = parse_token(next.get(), result);
  if (ret != 0) return ret;
  for (const Member& m : kMembers) {
    if (strcmp(m.name, "mode") == 0) continue;
    const Got got = copy_member(result, m.name, field(next.get(), m), CLOUD_CFG_TEXT, m.use);
    if (got == Got::kMissing) PR_ERR("fail to get value for key %s", m.name);
    if (got == Got::kRefused) return kErrMember;
  }
  ret = parse_paths(next.get(), result, false);
  if (ret != 0) return ret;
  // A numeric msgType is taken as it stands; without one, an earlier non-zero value stays and 0
  // becomes 1.
  const cJSON* msg_type = cJSON_GetObjectItemCaseSensitive(result, "msgType");
  if (cJSON_IsNumber(msg_type)) {
    next->msg_type = msg_type->valueint;
  } else if (next->msg_type == 0) {
    next->msg_type = 1;
  }
  *config = *next;
  char sk[48];
  char token[48];
  uni_log_mask_secret(config->sk, sk, sizeof(sk));
  uni_log_mask_secret(config->token, token, sizeof(token));
  PR_TRACE("\nak %s\nsk %s\nexpiration %s\nbucket %s\nendpoint %s\ntoken %s\nprovider %s\nlog_path %s\n"
           "detect_path %s\nconfig->msg_type %d\n",
           config->ak, sk, config->expiration, config->bucket, config->endpoint, token, config->provider,
           config->log_path, config->detect_path, config->msg_type);
  return 0;
}

static int fetch_config(cloud_storage_cfg_t* config, int type, bool detect) {
  if (config == nullptr) {
    PR_ERR("input is invalid");
    return kErrArg;
  }
  cJSON* raw = nullptr;
  // The reply is owned by Json and freed however the parse ends.
  const int ret = detect ? httpc_ipc_detect_storage_cfg_get(&raw) : http_get_self_oss_info(&raw, type);
  Json result(raw);
  if (ret != 0) {
    PR_ERR("http_get_self_oss_info fail %d", ret);
    return ret;
  }
  return detect ? cloud_parse_detect_storage_config(config, result.get())
                : cloud_parse_storage_config(config, result.get(), type);
}

int cloud_get_storage_config(cloud_storage_cfg_t* config, int type) { return fetch_config(config, type, false); }

int cloud_get_detect_storage_config(cloud_storage_cfg_t* config) { return fetch_config(config, 0, true); }

int cloud_get_storage_restriction_config(cloud_storage_cfg_t* config) {
  // Only mtu changes; a missing "storage" object yields a null mtu and so kErrMember.
  if (config == nullptr) return kErrArg;
  cJSON* raw = nullptr;
  const int ret = http_get_restriction_config(&raw);
  Json result(raw);
  if (ret != 0 || result == nullptr) {
    PR_ERR("fail to get storage restriction config");
    return ret != 0 ? ret : kErrMember;
  }
  const cJSON* storage = cJSON_GetObjectItemCaseSensitive(result.get(), "storage");
  const cJSON* mtu = cJSON_GetObjectItemCaseSensitive(storage, "mtu");
  if (!cJSON_IsNumber(mtu)) {
    PR_ERR("fail to get value for key mtu");
    return kErrMember;
  }
  // The range is checked on valuedouble, the number as received, so 0, negatives and values beyond
  // INT32_MAX are refused before valueint is stored.
  if (mtu->valuedouble < 1 || mtu->valuedouble > INT32_MAX) {
    PR_ERR("invalid key value %d for key mtu", mtu->valueint);
    return kErrMember;
  }
  config->mtu = mtu->valueint;
  return 0;
}

// ---- Upload ----

int cloud_put_data_to_file(cloud_storage_cfg_t* config, const char* scheme, int path_class, const char* file_name,
                           const char* content_type, const uint8_t* data, uint32_t size) {
  // size must fit in an int because the PUT takes an int length, and content_type must fit its
  // field with its NUL.
  if (config == nullptr || scheme == nullptr || file_name == nullptr || content_type == nullptr ||
      data == nullptr || size == 0 || size > INT32_MAX || path_class < 0 || path_class > CLOUD_PATH_FACE ||
      strlen(content_type) >= sizeof(config->content_type)) {
    PR_ERR("input is invalid");
    return kErrArg;
  }
  const char* path = path_of(*config, path_class);
  // The length is measured first so an overlong path fails instead of being cut; object_path
  // becomes "<path>/<file_name>".
  const int object_len = snprintf(nullptr, 0, "%s/%s", path, file_name);
  if (object_len >= static_cast<int>(sizeof(config->object_path)) ||
      !upload_values_safe(*config, path, file_name) || unsafe_text(content_type, true)) {
    PR_ERR("input is invalid");
    return kErrArg;
  }
  // These two fields are written into the caller's config because the header callback, which
  // receives that config, reads them from there.
  snprintf(config->object_path, sizeof(config->object_path), "%s/%s", path, file_name);
  snprintf(config->content_type, sizeof(config->content_type), "%s", content_type);
  const std::string url = upload_url(*config, scheme);
  // Room for the whole URL: an Azure token alone may take 2047 characters.
  const size_t capacity = std::max<size_t>(1024, url.size() + 1);
  UrlBuilder* builder = capacity <= UINT16_MAX ? create_http_url_h(static_cast<uint16_t>(capacity), 10) : nullptr;
  if (builder == nullptr) {
    PR_ERR("create http handle fails");
    return -1;
  }
  char shown[160];
  // Only this shortened form of the URL is logged.
  http_url_for_log(url.c_str(), shown, sizeof(shown));
  const uint64_t start = uni_system_get_ms();
  int ret = set_http_url_base(builder, url.c_str());
  if (ret == 0) {
    ret = http_inf_client_put_custom(builder->text, __http_callback_after_put, data, static_cast<int>(size),
                                     __http_callback_add_put_custom_request_head, config, nullptr);
  }
  free_http_url_h(builder);
  if (ret != 0) {
    PR_ERR("HTTPS PUT fail:%s,size %d,ret %d", shown, static_cast<int>(size), ret);
    return kErrPut;
  }
  PR_DEBUG("HTTPS PUT %s done,size %d cost %llu ms", shown, static_cast<int>(size),
           static_cast<unsigned long long>(uni_system_get_ms() - start));
  return 0;
}

// ---- Pictures ----

int cloud_encrypt_pic_with_random_iv(const uint8_t* data, uint32_t length, uint8_t** out, uint32_t* out_len,
                                     const char* key) {
  // The buffer is malloc'd and owned by the caller on success; CLOUD_PIC_MAX caps the plain
  // length.
  if (data == nullptr || length == 0 || out == nullptr || out_len == nullptr) {
    PR_ERR("input null");
    return kErrArg;
  }
  if (length > CLOUD_PIC_MAX) {
    PR_ERR("invalid size >= %d-16-head size", 307200);
    return kErrArg;
  }
  char pic_key[17];
  int ret = choose_key(key, pic_key);
  if (ret != 0) return ret;
  char iv[17] = {};
  ret = uni_system_get_random_str(iv, 16);
  if (ret != 0) return ret;
  // length + 80 covers the header and the padding added below, which is always 1 to 16 bytes.
  auto* buf = static_cast<uint8_t*>(malloc(length + 80));
  if (buf == nullptr) {
    PR_ERR("fail to malloc %u", length + 80);
    return kErrMemory;
  }
  // Only the header is zeroed; the body is overwritten by the copy and the encryption.
  memset(buf, 0, CLOUD_PIC_HEAD);
  // Header: format 1 at offset 0, the 16 IV characters at 4, the plain length at 20, zeros up to
  // CLOUD_PIC_HEAD.
  put_u32le(buf, 1);
  memcpy(buf + 4, iv, 16);
  put_u32le(buf + 20, length);
  uint8_t* body = buf + CLOUD_PIC_HEAD;
  memcpy(body, data, length);
  // PKCS#7 always pads: 100 bytes become 112 and 96 become 112.
  const int padded = aes128_pkcs7_pad(body, static_cast<int>(length));
  uint8_t chain[16];
  // The chain is a copy because encryption updates it, while iv must stay as written for the log.
  memcpy(chain, iv, 16);
  ret = aes128_cbc_encode_raw(body, static_cast<uint32_t>(padded), reinterpret_cast<const uint8_t*>(pic_key), chain,
                              body);
  if (ret != 0) {
    free(buf);
    return kErrArg;
  }
  char shown_key[24];
  PR_DEBUG("en with key[%s] iv[%s], size %u to %d", uni_log_mask_secret(pic_key, shown_key, sizeof(shown_key)), iv,
           length, padded);
  *out = buf;
  *out_len = static_cast<uint32_t>(padded) + CLOUD_PIC_HEAD;
  return 0;
}

// out must hold cipher_len bytes; on success *out_len is the plain length, which decryption leaves
// at the start of out.
int cloud_decrypt_pic_with_random_iv(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* out_len,
                                     const char* key) {
  if (data == nullptr || out_len == nullptr || length <= CLOUD_PIC_HEAD) {
    PR_ERR("input null");
    return kErrArg;
  }
  const uint32_t cipher_len = length - CLOUD_PIC_HEAD;
  // The ciphertext must be whole 16-byte blocks and the format word must be 1.
  if (cipher_len > CLOUD_PIC_MAX + 1 || cipher_len % 16 != 0 || get_u32le(data) != 1) {
    PR_ERR("invalid picture of %u bytes", length);
    return kErrArg;
  }
  if (out == nullptr) {
    PR_ERR("fail to malloc %u", length + 16);
    return kErrMemory;
  }
  if (key != nullptr) PR_DEBUG("use local key\n");
  char pic_key[17];
  int ret = choose_key(key, pic_key);
  if (ret != 0) return ret;
  uint8_t chain[16];
  memcpy(chain, data + 4, 16);
  ret = aes128_cbc_decode_raw(data + CLOUD_PIC_HEAD, cipher_len, reinterpret_cast<const uint8_t*>(pic_key), chain,
                              out);
  if (ret != 0) return kErrArg;
  const int plain = aes128_unpad_len(out, static_cast<int>(cipher_len));
  // The unpadded length must equal the length stored at offset 20: 112 decrypted bytes ending in
  // twelve bytes of 12 give 100, which must match; a wrong key mostly fails here.
  if (plain < 0 || static_cast<uint32_t>(plain) != get_u32le(data + 20)) {
    PR_ERR("picture padding or length wrong");
    return kErrArg;
  }
  char iv[17] = {};
  memcpy(iv, data + 4, 16);
  char shown_key[24];
  PR_DEBUG("de with key[%s] iv[%s], size %u to %d", uni_log_mask_secret(pic_key, shown_key, sizeof(shown_key)), iv,
           length, plain);
  *out_len = static_cast<uint32_t>(plain);
  return 0;
}

// ---- CA list ----

int cloud_require_new_ca(const char* host, uint32_t ca_type) {
  // Host names are limited to 255 characters by the slot's url field; a host already in a kUsed
  // slot returns 0 at once without a fetch.
  if (host == nullptr || host[0] == '\0' || strlen(host) >= sizeof(CaSlot::url)) {
    PR_ERR("input null");
    return kErrArg;
  }
  PR_DEBUG("require CA for url %s", host);
  int index = -1;
  {
    std::unique_lock lock(cloud_ca_lock);
    for (;;) {
      bool fetching = false;
      index = -1;
      for (int i = 0; i < CLOUD_CA_SLOTS; ++i) {
        const CaSlot& slot = g_ca[i];
        if (slot.state != SlotState::kFree && strcmp(slot.url, host) == 0) {
          if (slot.state == SlotState::kUsed) {
            PR_DEBUG("CA exist for url already");
            return 0;
          }
          fetching = true;
        } else if (slot.state == SlotState::kFree && index < 0) {
          index = i;
        }
      }
      // Another thread fetches this host's CA: wait for its outcome.
      if (!fetching) break;
      // Spurious wake-ups only cause another scan; the free index is chosen again from the scan
      // after the wait.
      g_ca_fetched.wait(lock);
    }
    if (index < 0) {
      PR_ERR("can not store more CA");
      return -1;
    }
    g_ca[index].state = SlotState::kFetching;
    snprintf(g_ca[index].url, sizeof(g_ca[index].url), "%s", host);
  }
  uint8_t* cert = nullptr;
  uint32_t len = 0;
  // The fetch runs without the lock; the kFetching mark keeps other callers for this host waiting
  // and stops others from taking the slot.
  const int ret = fetch_ca(host, index, &cert, &len);
  std::lock_guard lock(cloud_ca_lock);
  CaSlot& slot = g_ca[index];
  if (ret != 0) {
    clear_slot(&slot);
  } else {
    slot.cert = cert;
    slot.len = len;
    slot.type = ca_type;
    slot.state = SlotState::kUsed;
    PR_DEBUG("new CA stored for i:%d url %s", index, host);
    // After a success, any other kUsed slot of the same type with identical bytes is freed, and
    // with it that slot's host entry, leaving one copy under the newest host.
    for (int i = 0; i < CLOUD_CA_SLOTS; ++i) {
      CaSlot& other = g_ca[i];
      if (i == index || other.state != SlotState::kUsed || other.type != ca_type || other.len != len ||
          memcmp(other.cert, cert, len) != 0)
        continue;
      PR_DEBUG("we find the same ca in list:%d,url:%s ca_type:%u i:%d", i, other.url, ca_type, index);
      clear_slot(&other);
    }
  }
  // Both outcomes wake the waiters, who then find the host kUsed or find a free slot and fetch it
  // themselves.
  g_ca_fetched.notify_all();
  return ret;
}

int cloud_replace_ca(const char* host) {
  if (host == nullptr) return kErrArg;
  // The fetch is itself a TLS connection, whose failure would ask again, and so on
  // without end: one replacement at a time on a thread.
  static thread_local bool replacing = false;
  if (replacing) {
    PR_ERR("CA replacement under way, %s not fetched again", host);
    return -1;
  }
  int index = -1;
  {
    std::lock_guard lock(cloud_ca_lock);
    for (int i = 0; i < CLOUD_CA_SLOTS && index < 0; ++i) {
      if (g_ca[i].state == SlotState::kUsed && strcmp(g_ca[i].url, host) == 0) index = i;
    }
  }
  if (index < 0) {
    PR_ERR("can not find the replace CA");
    return -1;
  }
  PR_DEBUG("find the replace CA");
  uint8_t* cert = nullptr;
  uint32_t len = 0;
  replacing = true;
  // The new certificate is fetched without the lock, and the old one stays in use until the swap
  // below.
  const int ret = fetch_ca(host, index, &cert, &len);
  replacing = false;
  if (ret != 0) return ret;
  std::lock_guard lock(cloud_ca_lock);
  CaSlot& slot = g_ca[index];
  // The slot may have been swept as a duplicate meanwhile.
  if (slot.state != SlotState::kUsed || strcmp(slot.url, host) != 0) {
    free(cert);
    PR_ERR("can not find the replace CA");
    return -1;
  }
  // The old certificate is freed under the lock, so cloud_add_ca_to_tls never parses a freed
  // buffer.
  free(slot.cert);
  slot.cert = cert;
  slot.len = len;
  PR_DEBUG("replace CA success! stored for i:%d url %s", index, host);
  return 0;
}

int cloud_add_ca_to_tls(mbedtls_x509_crt* chain, const char* host) {
  if (chain == nullptr || host == nullptr) return kErrArg;
  // Parsing happens under the lock so the slot's certificate cannot be freed or replaced during
  // it; kErrNoCa means no kUsed slot holds this host.
  std::lock_guard lock(cloud_ca_lock);
  for (const CaSlot& slot : g_ca) {
    if (slot.state == SlotState::kUsed && strcmp(slot.url, host) == 0)
      return zubo_iot_parse_cert(chain, slot.cert, slot.len);
  }
  return kErrNoCa;
}
