// Event notifications: object uploads into the detect path and the raw DP that
// names them.
#include "zubo_ipc_sdk/zubo_ipc_notify.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/text_format.h"
#include "zubo_base/uni_base64.h"
#include "zubo_base/uni_sha1.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/cloud_oss.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_iot_sdk/s3_sign.h"
#include "zubo_iot_sdk/smart_frame.h"
#include "zubo_ipc_sdk/zubo_ipc_notify_msg.h"


namespace {

// The storage configuration and its CA are fetched again only after ten minutes.
constexpr uint32_t kReuseMs = 600 * 1000;  // storage configuration and CA
// Motion events closer together than a minute are refused.
constexpr uint32_t kWindowMs = 60 * 1000;  // between two motion notifications
// The fifth refusal in a row closes the log sequence as too_fast.
constexpr int kTooFastAfter = 5;
// The timeout, in seconds, passed to every DP report.
constexpr uint32_t kDpTimeoutS = 5;
// Lifetime of the signed URLs in seconds: the S3 X-Amz-Expires value and the offset added to POSIX
// time for the other signing scheme.
constexpr int kUrlExpiresS = 60;

// inited becomes 1 after the first successful fetch. cfg.object_path is read by __message_pack and
// signed_url as the name of the most recent upload.
struct NotificationCtl {
  int32_t inited = 0;
  uint32_t init_ms = 0;  // monotonic time of the last fetch
  cloud_storage_cfg_t cfg{};
};
// Touched only under notify_mutex.
NotificationCtl g_notification_ctl;
// The entry points hold this across a whole upload-and-report, so the shared cfg and its
// object_path cannot change between an upload and its packing or signing.
std::mutex notify_mutex;

// One rate-limit set: the monotonic time of the last event and the rejections.
struct RateLimit {
  // Atomics, because rate_limited runs before notify_mutex is taken. has_last stays false until
  // the first rate_mark, so the very first event is never refused.
  std::atomic<bool> has_last{false};
  std::atomic<uint32_t> last_ms{0};
  std::atomic<int32_t> rejections{0};
};
RateLimit g_motion_limit;
RateLimit g_generic_limit;

}  // namespace

// key holds up to 32 characters and object up to 255, each with a NUL; __message_pack refuses
// longer ones instead of cutting them.
struct NotifyFile {
  char key[33];
  char object[256];
};

// The uploaded files of one notification.
struct notification_message_t {
  // cnt is the number of filled slots, and capacity is the number allocated for the flexible files
  // array.
  uint32_t cnt;
  char bucket[64];
  uint32_t capacity;
  NotifyFile files[];
};

// The header and all slots are one calloc block, so a single free releases the whole message. A
// null message returns -1.
int notification_message_free(notification_message_t* msg) {
  if (msg == nullptr) {
    PR_ERR("input is null");
    return -1;
  }
  free(msg);
  return 0;
}

namespace {

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

struct MessageDeleter {
  void operator()(notification_message_t* msg) const { notification_message_free(msg); }
};
using MessagePtr = std::unique_ptr<notification_message_t, MessageDeleter>;

// ---- The "notify" log sequence ----

LogSeq* notify_seq() {
  // The sequence is created on first use. If creation fails, null is returned and the next call
  // tries again.
  static std::atomic<LogSeq*> seq{nullptr};
  LogSeq* s = seq.load();
  if (s == nullptr && notify_log_seq_init(&s) == 0) seq.store(s);
  return s;
}

// A text is stored as a string entry, cut to the entry's field; otherwise the integer is stored.
// An ending entry is inserted as the error entry and then the sequence is reset, so the next event
// starts a new one. With no sequence the entry is dropped.
void seq_add(uint8_t id, const char* text, int32_t value, bool ending) {
  LogSeq* seq = notify_seq();
  if (seq == nullptr) return;
  LogSeqEntry e{};
  e.id = id;
  if (text != nullptr) {
    e.type = LOG_SEQ_STRING;
    snprintf(e.value.str_value, sizeof e.value.str_value, "%s", text);
  } else {
    e.type = LOG_SEQ_INT;
    e.value.int_value = value;
  }
  if (!ending) {
    insert_log_seq(seq, &e);
    return;
  }
  insert_err_log_seq(seq, &e);  // the end callback posts the line
  reset_log_seq(seq);
}

void seq_int(uint8_t id, int32_t value) { seq_add(id, nullptr, value, false); }
void seq_text(uint8_t id, const char* text) { seq_add(id, text, 0, false); }
void seq_end_int(uint8_t id, int32_t value) { seq_add(id, nullptr, value, true); }
void seq_end_text(uint8_t id, const char* text) { seq_add(id, text, 0, true); }

// ---- Rate limit ----

// True when an event within the window before was let through; the fifth
// rejection in a row ends the sequence with "too_fast".
bool rate_limited(RateLimit& limit, uint8_t entry) {
  if (!limit.has_last.load()) return false;
  // Unsigned subtraction still works when the ms counter wraps: with last 0xFFFFFFF0 and now 5 the
  // difference is 21. Example: last pass at 10000 ms and an event at 40000 ms gives 30000 < 60000,
  // so the event is refused.
  if (static_cast<uint32_t>(uni_system_get_ms()) - limit.last_ms.load() >= kWindowMs) return false;
  // fetch_add returns the old count, so +1 is the count including this refusal. The fifth refusal
  // logs too_fast and sets the count back to 0.
  if (limit.rejections.fetch_add(1) + 1 >= kTooFastAfter) {
    limit.rejections.store(0);
    seq_end_text(entry, "too_fast");
  }
  return true;
}

// Callers mark after every attempt, whether it succeeded or failed, but not after a refusal, so
// the window runs from the last event that was let through.
void rate_mark(RateLimit& limit) {
  limit.last_ms.store(static_cast<uint32_t>(uni_system_get_ms()));
  limit.has_last.store(true);
}

// ---- Message ----

size_t notification_message_malloc(uint32_t n, MessagePtr* out) {
  // For n files the block is sizeof(notification_message_t) + n * sizeof(NotifyFile). calloc
  // zero-fills it, so cnt starts at 0. A result of 0 means failure, and *out is then left as it
  // was.
  seq_int(200, static_cast<int32_t>(n));
  const size_t size = sizeof(notification_message_t) + sizeof(NotifyFile) * n;
  auto* msg = static_cast<notification_message_t*>(calloc(1, size));
  if (msg == nullptr) {
    PR_ERR("notification_message_malloc error. size:%d", static_cast<int>(size));
    seq_int(201, static_cast<int32_t>(size));
    return 0;
  }
  msg->capacity = n;
  out->reset(msg);
  seq_int(202, static_cast<int32_t>(size));
  return size;
}

// Retries call this so that a second attempt fills slot 0 again instead of appending after the
// entry of a failed first attempt. capacity is kept because the memset also clears it.
void message_clear(notification_message_t* msg) {
  const uint32_t capacity = msg->capacity;
  memset(msg, 0, sizeof(notification_message_t) + sizeof(NotifyFile) * capacity);
  msg->capacity = capacity;
}

// Appends the last uploaded object with its key (or none).
int __message_pack(const char* key, notification_message_t* msg) {
  // A full message is refused just like a null one, with the same log.
  if (msg == nullptr || msg->cnt >= msg->capacity) {
    PR_ERR("input is null");
    return -1;
  }
  const cloud_storage_cfg_t& cfg = g_notification_ctl.cfg;
  NotifyFile& f = msg->files[msg->cnt];
  if (key == nullptr) key = "";
  // A name that does not fit would name another object: refused, never cut.
  const size_t bucket_len = strlen(cfg.bucket);
  const size_t key_len = strlen(key);
  const size_t object_len = strlen(cfg.object_path);
  if (bucket_len >= sizeof msg->bucket || key_len >= sizeof f.key || object_len >= sizeof f.object) {
    PR_ERR("bucket, key or object too long");
    return -1;
  }
  // The message bucket is overwritten on each pack, so it is the bucket of the configuration in
  // use at the last pack.
  memcpy(msg->bucket, cfg.bucket, bucket_len + 1);
  memcpy(f.key, key, key_len + 1);
  memcpy(f.object, cfg.object_path, object_len + 1);
  ++msg->cnt;
  return 0;
}

// ---- Storage configuration ----

int __content_check_init() {
  // The caller holds notify_mutex. When not yet inited, since is just now, and it is used only for
  // the log. Example: fetched at 1000000 ms and called at 1500000 ms gives since 500000 < 600000,
  // so the stored cfg is reused.
  NotificationCtl& ctl = g_notification_ctl;
  const uint32_t now = static_cast<uint32_t>(uni_system_get_ms());
  const uint32_t since = ctl.inited == 1 ? now - ctl.init_ms : now;
  seq_int(212, static_cast<int32_t>(since / 1000));
  if (ctl.inited == 1 && since < kReuseMs) return 0;
  PR_DEBUG("cloud config Not Inited");
  auto fresh = std::make_unique<cloud_storage_cfg_t>();
  int ret = cloud_get_detect_storage_config(fresh.get());
  if (ret != 0) {
    PR_ERR("cloud_get_detect_storage_config fail, ret %d", ret);
    seq_text(211, "get_cfg_err");
    return ret;
  }
  // The CA host is ak followed directly by endpoint for azure, and bucket.endpoint for any other
  // provider. A host longer than 255 characters gives -2 without asking for a CA.
  const std::string host = strcmp(fresh->provider, "azure") == 0
                               ? text_printf("%s%s", fresh->ak, fresh->endpoint)
                               : text_printf("%s.%s", fresh->bucket, fresh->endpoint);
  ret = host.size() <= 255 ? cloud_require_new_ca(host.c_str(), 2) : -2;
  if (ret != 0) {
    PR_ERR("require ca fail, ret %d", ret);
    seq_text(211, "get_ca_err");
    return ret;
  }
  // cfg, init_ms and inited change only after both the fetch and the CA succeed. A failure keeps
  // the old cfg, and a stale one keeps its old init_ms, so the next call fetches again.
  ctl.cfg = *fresh;
  ctl.init_ms = now;
  ctl.inited = 1;
  PR_DEBUG("cloud config Init Success");
  return 0;
}

// 16 characters of "0123456789abcdef" from the secure source, and a NUL.
void __gen_random_hex16(char out[17]) {
  uni_system_get_random_str(out, 16);
  out[16] = '\0';
}

// ---- Uploads ----

// Encrypts with a fresh key (encrypt) or takes the data as it is with given_key,
// uploads it as name and packs it into msg. entry: the sequence's entry id.
int put_and_pack(const char* fn, uint8_t entry, const char* name, const char* content_type, const uint8_t* data,
                 uint32_t size, bool encrypt, const char* given_key, notification_message_t* msg) {
  // Without encryption and without given_key, key stays empty and the file is packed with an empty
  // key. With encryption every upload gets a fresh key. The encrypted buffer is freed when
  // encrypted goes out of scope on any return.
  char key[17] = {};
  const uint8_t* body = data;
  uint32_t len = size;
  std::unique_ptr<uint8_t, FreeDeleter> encrypted;
  if (encrypt) {
    __gen_random_hex16(key);
    uint8_t* out = nullptr;
    const int ret = cloud_encrypt_pic_with_random_iv(data, size, &out, &len, key);
    if (ret != 0) {
      PR_ERR("%s encrypt failed:%d", fn, ret);
      seq_text(entry, "enpic_err");
      return ret;
    }
    encrypted.reset(out);
    body = out;
  } else if (given_key != nullptr) {
    snprintf(key, sizeof key, "%.16s", given_key);
  }
  // A failed put returns NOTIFY_ERR_PUT instead of the storage call's own code. The file is packed
  // only after the put succeeds.
  int ret = cloud_put_data_to_file(&g_notification_ctl.cfg, "https", CLOUD_PATH_DETECT, name, content_type, body, len);
  if (ret != 0) {
    PR_ERR("%s put failed:%d", fn, ret);
    seq_text(entry, "put_fail");
    return NOTIFY_ERR_PUT;
  }
  ret = __message_pack(key[0] != '\0' ? key : nullptr, msg);
  if (ret != 0) {
    PR_ERR("__message_pack error:%d", ret);
    seq_text(entry, "pack_err");
    return NOTIFY_ERR_PACK;
  }
  PR_DEBUG("%s success", fn);
  return 0;
}

int notification_content_upload_from_buffer(uint32_t time, const char* suffix, const uint8_t* data, uint32_t size,
                                            bool encrypt, notification_message_t* msg) {
  static constexpr char kFn[] = "notification_content_upload_from_buffer";
  if (data == nullptr || suffix == nullptr || msg == nullptr || size == 0) {
    PR_ERR("%s illegal input", kFn);
    seq_text(210, "param_err");
    return -2;
  }
  char name[32];
  // Example: time 12345 with suffix "jpeg" gives the object name "12345.jpeg" and the content type
  // "image/jpeg".
  snprintf(name, sizeof name, "%u.%s", time, suffix);
  char content_type[16];
  snprintf(content_type, sizeof content_type, "image/%s", suffix);
  const int ret = __content_check_init();
  if (ret != 0) {
    PR_ERR("%s init failed:%d", kFn, ret);
    seq_text(210, "content_err");
    return NOTIFY_ERR_CONFIG;
  }
  return put_and_pack(kFn, 210, name, content_type, data, size, encrypt, nullptr, msg);
}

// One content of a generic request; repeat > 0 for a later content with the same
// suffix, which gets its own object name.
int notification_content_upload_from_buffer_generic(uint32_t time, const char* suffix, int repeat,
                                                    const ipc_notification_content_t* content,
                                                    notification_message_t* msg) {
  static constexpr char kFn[] = "notification_content_upload_from_buffer_generic";
  // A size of 0 is refused here with -2.
  if (content == nullptr || content->data == nullptr || suffix == nullptr || msg == nullptr || content->size == 0) {
    PR_ERR("%s illegal input", kFn);
    seq_text(215, "param_err");
    return -2;
  }
  char name[32];
  // Example: the second jpeg of a request, repeat 1 at time 12345, is named "12345_1.jpeg", while
  // the first is "12345.jpeg".
  if (repeat > 0) {
    snprintf(name, sizeof name, "%u_%d.%s", time, repeat, suffix);
  } else {
    snprintf(name, sizeof name, "%u.%s", time, suffix);
  }
  const int ret = __content_check_init();
  if (ret != 0) {
    PR_ERR("%s init failed:%d", kFn, ret);
    seq_text(215, "content_err");
    return NOTIFY_ERR_CONFIG;
  }
  // Bit 1 of msg_type allows pictures, bit 2 audio (pcm) and bit 4 video (media). A type that is
  // not allowed returns NOTIFY_ERR_NOT_ALLOWED without a sequence entry.
  const int32_t allowed = g_notification_ctl.cfg.msg_type;
  const bool picture = strcmp(suffix, "jpeg") == 0 || strcmp(suffix, "png") == 0;
  if (picture) {
    if ((allowed & 1) == 0) {
      PR_ERR("picture not support");
      return NOTIFY_ERR_NOT_ALLOWED;
    }
    char content_type[16];
    snprintf(content_type, sizeof content_type, "image/%s", suffix);
    seq_int(216, 1);
    return put_and_pack(kFn, 215, name, content_type, content->data, content->size, true, nullptr, msg);
  }
  if (strcmp(suffix, "media") == 0) {
    if ((allowed & 4) == 0) {
      PR_ERR("video not support");
      return NOTIFY_ERR_NOT_ALLOWED;
    }
  } else if (strcmp(suffix, "pcm") == 0) {
    if ((allowed & 2) == 0) {
      PR_ERR("audio not support");
      return NOTIFY_ERR_NOT_ALLOWED;
    }
  } else {
    PR_ERR("unsupported type %s", suffix);
    return NOTIFY_ERR_NOT_ALLOWED;
  }
  seq_int(216, 0);
  char key[17];
  // At most 16 characters of the caller's key are read. Media and audio are uploaded unencrypted
  // as "media/av", and this key is packed with them.
  snprintf(key, sizeof key, "%.16s", content->key);
  return put_and_pack(kFn, 215, name, "media/av", content->data, content->size, false, key, msg);
}

// ---- Messages ----

std::vector<NotifyFileRef> file_refs(const notification_message_t* msg) {
  // The references point into msg, so they are only valid while msg lives.
  std::vector<NotifyFileRef> refs;
  for (uint32_t i = 0; i < msg->cnt; ++i) refs.push_back({msg->files[i].object, msg->files[i].key});
  return refs;
}

// Reports text as the raw DP; entry: 220 or 221.
int report_message(uint8_t entry, uint8_t dp, const std::string& text, uint32_t timeout, const char* time) {
  // An empty text is taken to mean the message could not be built, and -3 is returned.
  if (text.empty()) {
    PR_ERR("notification_message_upload malloc failed");
    seq_text(entry, "malloc_err");
    return -3;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<uint32_t>(text.size());
  const int ret = time != nullptr ? dev_report_dp_raw_sync_with_time(nullptr, dp, bytes, len, timeout, 1, time)
                                  : dev_report_dp_raw_sync(nullptr, dp, bytes, len, timeout, 1);
  if (ret != 0) {
    PR_ERR("notification_message_upload failed:%d", ret);
    seq_int(entry, ret);
    return ret;
  }
  PR_DEBUG("notification_message_upload success");
  return 0;
}

int notification_message_upload_with_time(uint8_t dp, const notification_message_t* msg, uint32_t timeout,
                                          const char* time) {
  if (msg == nullptr) {
    PR_ERR("notification_message_upload hava nothing to report");
    seq_text(220, "msg_null");
    return -1;
  }
  const std::vector<NotifyFileRef> files = file_refs(msg);
  return report_message(220, dp, notify_object_list_text(msg->bucket, files.data(), files.size()), timeout, time);
}

int notification_message_upload(uint8_t dp, const notification_message_t* msg, uint32_t timeout) {
  return notification_message_upload_with_time(dp, msg, timeout, nullptr);
}

int notification_message_upload_generic(uint8_t dp, const notification_message_t* msg, uint32_t timeout,
                                        const char* cmd, const char* with, const char* type, const char* extra) {
  if (msg == nullptr) {
    PR_ERR("notification_message_upload hava nothing to report");
    seq_text(221, "msg_null");
    return -1;
  }
  const std::vector<NotifyFileRef> files = file_refs(msg);
  return report_message(221, dp,
                        notify_event_message_text(msg->bucket, extra, cmd, type, with, files.data(), files.size()),
                        timeout, nullptr);
}

// ---- Signed GET URL ----

// The object path with each segment percent-encoded, as the upload's URL has it.
std::string encode_path(const char* path) {
  // The path is split at '/', each segment is encoded and the slashes are kept: "/a b/c" becomes
  // "" + "/" + "a%20b" + "/" + "c" = "/a%20b/c".
  std::string out;
  std::string_view rest(path);
  while (true) {
    const size_t slash = rest.find('/');
    out += notify_percent_encode(std::string(rest.substr(0, slash)));
    if (slash == std::string_view::npos) return out;
    out += '/';
    rest.remove_prefix(slash + 1);
  }
}

// 1900 and 1 are added to the year and month fields to give the calendar year and a 1-based month.
std::string amz_date_time(const UniTm& tm) {
  return text_printf("%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string amz_date(const UniTm& tm) {
  return text_printf("%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// AWS Signature Version 4 in query form (service s3, unsigned payload): the
// lower-case hex signature of a GET of the configuration's last object.
std::string __notification_sign_s3_url(const UniTm& tm, const cloud_storage_cfg_t& cfg, const char* method,
                                       const char* version) {
  const std::string date_time = amz_date_time(tm);
  const std::string date = amz_date(tm);
  // Percent-encoding turns the scope's slashes into %2F, the same form that signed_url writes
  // literally into its credential.
  const std::string scope = notify_percent_encode(text_printf("%s/%s/%s/%s/aws4_request", cfg.ak, date.c_str(),
                                                              cfg.region, "s3"));
  const std::string token = notify_percent_encode(cfg.token);
  // The parameters are in byte order (upper-case X-Amz names before bucket and v), as the SigV4
  // canonical query needs. The URL itself lists them in a different order.
  const std::string query = text_printf(
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=%s&X-Amz-Date=%s&X-Amz-Expires=%d&X-Amz-Security-Token=%s"
      "&X-Amz-SignedHeaders=host&bucket=%s&v=%s",
      scope.c_str(), date_time.c_str(), kUrlExpiresS, token.c_str(), cfg.bucket, version);
  const std::string host = text_printf("host:%s.%s", cfg.bucket, cfg.endpoint);
  // The lines are the method, the encoded path, the query, the host header, an empty line ending
  // the header list, the signed-header names and the payload hash.
  const std::string request = text_printf("%s\n%s\n%s\n%s\n%s\n%s\n%s", method, encode_path(cfg.object_path).c_str(),
                                          query.c_str(), host.c_str(), "", "host", "UNSIGNED-PAYLOAD");
  return s3_sign(cfg.sk, date_time, cfg.region, request);
}

// The signed GET URL of the configuration's last object.
std::string signed_url(const cloud_storage_cfg_t& cfg) {
  // s3 gets a SigV4 query. azure appends the stored token directly after the path. Any other
  // provider gets an HMAC-SHA1 signature that expires kUrlExpiresS seconds after the current POSIX
  // time.
  const std::string token = notify_percent_encode(cfg.token);
  if (strcmp(cfg.provider, "s3") == 0) {
    UniTm tm{};
    uni_time_get_utc_tm(&tm);
    const std::string signature = __notification_sign_s3_url(tm, cfg, "GET", "1.0");
    const std::string credential = text_printf("%s%%2F%s%%2F%s%%2Fs3%%2Faws4_request", cfg.ak, amz_date(tm).c_str(),
                                               cfg.region);
    return text_printf(
        "https://%s.%s%s?X-Amz-Security-Token=%s&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=%s&X-Amz-Date=%s"
        "&X-Amz-Expires=%d&X-Amz-SignedHeaders=host&bucket=%s&v=1.0&X-Amz-Signature=%s",
        cfg.bucket, cfg.endpoint, encode_path(cfg.object_path).c_str(), token.c_str(), credential.c_str(),
        amz_date_time(tm).c_str(), kUrlExpiresS, cfg.bucket, signature.c_str());
  }
  if (strcmp(cfg.provider, "azure") == 0) {
    // The token is the shared-access signature's query, which follows the path.
    return text_printf("https://%s%s/%s%s%s&v=1.0&bucket=%s&zbpath=%s", cfg.ak, cfg.endpoint, cfg.bucket,
                       encode_path(cfg.object_path).c_str(), cfg.token, cfg.bucket, cfg.object_path);
  }
  const uint32_t expires = uni_time_get_posix() + kUrlExpiresS;
  const std::string to_sign = text_printf("%s\n\n\n%u\n/%s%s?security-token=%s", "GET", expires, cfg.bucket,
                                          cfg.object_path, cfg.token);
  uint8_t mac[20];
  hmac_sha1(mac, reinterpret_cast<const uint8_t*>(cfg.sk), static_cast<int>(strlen(cfg.sk)),
            reinterpret_cast<const uint8_t*>(to_sign.data()), static_cast<int>(to_sign.size()));
  // 20 MAC bytes encode to 28 base64 characters plus a NUL, which fits 32. The result is then
  // percent-encoded because base64 may contain '+', '/' and '='.
  char b64[32];
  uni_base64_encode(mac, b64, sizeof mac);
  return text_printf("https://%s.%s%s?Expires=%u&OSSAccessKeyId=%s&Signature=%s&v=1.0&bucket=%s&security-token=%s",
                     cfg.bucket, cfg.endpoint, encode_path(cfg.object_path).c_str(), expires, cfg.ak,
                     notify_percent_encode(b64).c_str(), cfg.bucket, token.c_str());
}

// Apart from the null check, msg is not read. The URL signs cfg.object_path, which under
// notify_mutex is the object the caller just uploaded and packed.
int notification_snapshot_message_upload(uint8_t dp, const notification_message_t* msg, uint32_t timeout) {
  if (msg == nullptr) {
    PR_ERR("notification_message_upload hava nothing to report");
    return -1;
  }
  // The URL grants a minute's access to the picture: it is never logged.
  const std::string url = signed_url(g_notification_ctl.cfg);
  const int ret = dev_report_dp_raw_sync(nullptr, dp, reinterpret_cast<const uint8_t*>(url.data()),
                                         static_cast<uint32_t>(url.size()), timeout, 1);
  if (ret != 0) {
    PR_ERR("snapshot_message_upload failed:%d", ret);
    seq_text(13, "upload_err");
    return ret;
  }
  PR_DEBUG("snapshot_message_upload success");
  return 0;
}

const char* picture_suffix(int type) {
  switch (type) {
    case NOTIFICATION_CONTENT_JPEG:
      return "jpeg";
    case NOTIFICATION_CONTENT_PNG:
      return "png";
    default:
      return nullptr;
  }
}

// Indexed by content type, so index 0 must be media and 3 pcm, matching the IPC_CONTENT_* values
// that zubo_ipc_notify_generic checks against IPC_CONTENT_PCM.
constexpr const char* kContentSuffix[] = {"media", "jpeg", "png", "pcm"};

int door_bell_answer(const char* event) {
  // %.25s keeps at most 25 characters of the device id in the JSON.
  const std::string json = text_printf(R"({"type":"ac_doorbell","data":{"event":"%s","devId":"%.25s"}})", event,
                                       get_gw_cntl()->gw_if.id);
  return mqc_door_bell_answer(json.c_str());
}

}  // namespace

// ---- Percent-encoding ----

int __url_percent_encode(char* dst, const char* src, int max) {
  // Each input byte can become three output bytes, so dst must hold 3 * max + 1. A null src gives
  // an empty string and 0. Reaching max input characters stops with -1, but the output is still
  // terminated.
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (dst == nullptr) return -1;
  char* out = dst;
  int ret = 0;
  for (int i = 0; src != nullptr && src[i] != '\0'; ++i) {
    if (i >= max) {
      ret = -1;
      break;
    }
    const auto c = static_cast<unsigned char>(src[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      *out++ = static_cast<char>(c);
    } else if (c == ' ') {
      memcpy(out, "%20", 3);
      out += 3;
    } else {
      *out++ = '%';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 15];
    }
  }
  *out = '\0';
  return ret;
}

std::string notify_percent_encode(const std::string& text) {
  // 3n + 1 covers the worst case; "a b/" becomes "a%20b%2F". The buffer is then shrunk to the text
  // actually written.
  std::string out(3 * text.size() + 1, '\0');
  __url_percent_encode(out.data(), text.c_str(), static_cast<int>(text.size()));
  out.resize(strlen(out.c_str()));
  return out;
}

// ---- Entry points ----

int notification_config_inited() {
  // inited is written by __content_check_init under this mutex.
  std::lock_guard lock(notify_mutex);
  return g_notification_ctl.inited;
}

// The rate limit is checked before the lock and the message is built after it. One POSIX time
// names the upload. There are two attempts, each clearing the message, uploading encrypted and
// reporting the DP. A size of 0 passes the check here but is refused by the upload on every
// attempt, which ends as upload_err.
int zubo_ipc_notify_motion_detect(const char* picture, int size, int pictureType) {
  if (picture == nullptr) {
    PR_ERR("invalid input");
    seq_end_text(1, "snap_null");
    return -2;
  }
  if (size < 0 || static_cast<uint32_t>(size) > NOTIFY_PICTURE_MAX) {
    PR_ERR("notification content len is too big, 150KB max");
    seq_end_text(1, "snap_large");
    return -2;
  }
  const char* suffix = picture_suffix(pictureType);
  if (suffix == nullptr) {
    seq_end_int(1, pictureType);
    return -2;
  }
  PR_DEBUG("size:%d type: %d", size, pictureType);
  seq_int(2, size);
  if (rate_limited(g_motion_limit, 1)) {
    PR_NOTICE("notify EVENT_ADD_SPACE_TIME hasn't reach,should return");
    return -1;
  }
  std::lock_guard lock(notify_mutex);
  MessagePtr msg;
  if (notification_message_malloc(1, &msg) == 0) {
    PR_ERR("malloc notification message failed");
    seq_end_text(1, "malloc_err");
    return -1;
  }
  const uint32_t now = uni_time_get_posix();
  seq_int(3, static_cast<int32_t>(now));
  int ret = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    message_clear(msg.get());
    ret = notification_content_upload_from_buffer(now, suffix, reinterpret_cast<const uint8_t*>(picture),
                                                  static_cast<uint32_t>(size), true, msg.get());
    if (ret == 0) ret = notification_message_upload(NOTIFY_DP_MOTION, msg.get(), kDpTimeoutS);
    if (ret == 0) break;
  }
  if (ret != 0) seq_end_text(1, "upload_err");
  rate_mark(g_motion_limit);
  return ret;
}

// Kind 0 is a doorbell with a picture. Kind 1 is ac_doorbell: it sends only the MQTT press, and an
// unknown picture type gives an empty suffix. The press announces now and the suffix before the
// upload, so the uploaded name now.suffix matches it. There is no rate limit.
int zubo_ipc_notify_door_bell_press_generic(int kind, const char* picture, int size, int pictureType) {
  if (kind < 0 || kind > 1) {
    PR_ERR("invalid input");
    seq_end_text(10, "doorbell_err");
    return -2;
  }
  if (kind == 0 && (picture == nullptr || size < 0)) {
    PR_ERR("invalid input");
    seq_end_text(10, "snap_err");
    return -2;
  }
  const char* suffix = picture_suffix(pictureType);
  if (suffix == nullptr) {
    if (kind == 0) {
      PR_ERR("unsupported notify data type %d", pictureType);
      seq_end_text(10, "type_err");
      return -2;
    }
    suffix = "";
  }
  const char* etype = kind == 0 ? "doorbell" : "ac_doorbell";
  const uint32_t now = uni_time_get_posix();
  PR_DEBUG("size:%d type %d", size, pictureType);
  seq_int(11, size);
  seq_int(14, static_cast<int32_t>(now));
  int ret = mqc_door_bell_press_generic(etype, now, suffix);
  if (ret != 0) {
    seq_end_text(10, "mq43_err");
    return ret;
  }
  PR_DEBUG("send mq done");
  if (kind == 1) return 0;

  std::lock_guard lock(notify_mutex);
  MessagePtr msg;
  if (notification_message_malloc(1, &msg) == 0) {
    PR_ERR("malloc notification message failed");
    seq_end_text(10, "malloc_msg_err");
    return -1;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    message_clear(msg.get());
    // Stored unencrypted, under the name the press announced: the phone fetches
    // it by the signed URL.
    ret = notification_content_upload_from_buffer(now, suffix, reinterpret_cast<const uint8_t*>(picture),
                                                  static_cast<uint32_t>(size), false, msg.get());
    if (ret == 0) break;
  }
  if (ret != 0) {
    seq_end_text(10, "upload_err");
    return ret;
  }
  PR_DEBUG("send snap done");
  ret = notification_snapshot_message_upload(NOTIFY_DP_DOORBELL_URL, msg.get(), kDpTimeoutS);
  if (ret != 0) seq_end_text(10, "up_msg_err");
  PR_DEBUG("send dp done");
  return ret;
}

int zubo_ipc_notify_door_bell_press(const char* picture, int size, int pictureType) {
  return zubo_ipc_notify_door_bell_press_generic(0, picture, size, pictureType);
}

int zubo_ipc_notify_door_bell_press_with_type(int kind, const char* picture, int size, int pictureType) {
  return zubo_ipc_notify_door_bell_press_generic(kind, picture, size, pictureType);
}

int zubo_ipc_door_bell_answer_cancel() { return door_bell_answer("cancel"); }

int zubo_ipc_door_bell_answer_stop() { return door_bell_answer("stop"); }

// The checks run before the lock, and only motion events are rate-limited. The message has one
// slot per content. With cnt 0 no file is uploaded and an empty list is reported. The loop
// continues after a content fails, so ret after the loop, which decides whether the report is
// sent, is the result of the last content.
int zubo_ipc_notify_generic(const ipc_notification_t* request) {
  if (request == nullptr) {
    printf("param is null\n");
    seq_end_text(20, "notify_null");
    return -1;
  }
  if (request->event_type >= IPC_EVENT_COUNT) {
    PR_ERR("event type %u", request->event_type);
    seq_end_text(20, "type_err");
    return -2;
  }
  if (!notify_extra_valid(request->extra)) {
    PR_ERR("extra members refused");
    seq_end_text(20, "extra_err");
    return -2;
  }
  const bool motion = request->event_type == IPC_EVENT_MOTION;
  if (motion && rate_limited(g_generic_limit, 20)) {
    printf("EVENT_ADD_SPACE_TIME hasn't reaching\n");
    return -1;
  }
  std::lock_guard lock(notify_mutex);
  MessagePtr msg;
  if (notification_message_malloc(request->cnt, &msg) == 0) {
    printf("notification_message_malloc failed\n");
    seq_end_text(20, "malloc_err");
    return -1;
  }
  const uint32_t now = uni_time_get_posix();
  seq_int(22, static_cast<int32_t>(now));
  int ret = 0;
  // The count per suffix becomes each content's repeat number, so two pictures of the same type
  // get different object names.
  int uses[4] = {};  // contents so far by suffix
  for (uint32_t i = 0; i < request->cnt; ++i) {
    const ipc_notification_content_t& content = request->contents[i];
    if (content.type > IPC_CONTENT_PCM) {
      PR_ERR("type is invalid.%u", content.type);
      seq_end_text(20, "type_err");
      if (motion) rate_mark(g_generic_limit);
      return -2;
    }
    const char* suffix = kContentSuffix[content.type];
    const int repeat = uses[content.type]++;
    for (int attempt = 0; attempt < 3; ++attempt) {
      ret = notification_content_upload_from_buffer_generic(now, suffix, repeat, &content, msg.get());
      if (ret == 0) break;
    }
    if (ret != 0) seq_end_text(20, "upload_err");
  }
  if (ret == 0) {
    const char* name = g_ipc_event_names[request->event_type];
    // with_name and type_name may fill their arrays without a NUL. The precision copy into buffers
    // one byte larger always terminates them.
    char with[sizeof request->with_name + 1];
    char type[sizeof request->type_name + 1];
    snprintf(with, sizeof with, "%.*s", static_cast<int>(sizeof request->with_name), request->with_name);
    snprintf(type, sizeof type, "%.*s", static_cast<int>(sizeof request->type_name), request->type_name);
    ret = notification_message_upload_generic(NOTIFY_DP_EVENT, msg.get(), kDpTimeoutS, name, with, type,
                                              request->extra);
    if (ret != 0) seq_end_text(20, "up_msg_err");
  }
  if (motion) rate_mark(g_generic_limit);
  return ret;
}

// pictureType accepts every content type up to pcm. One request with a single content slot is
// built on the heap. It points at picture without copying it and is freed on return.
int zubo_ipc_notify_with_event(const char* picture, int size, int pictureType, int eventType) {
  if (picture == nullptr || size <= 0) {
    PR_ERR("param error, buffer error");
    seq_end_text(21, "snap_err");
    return -2;
  }
  if (pictureType < 0 || pictureType > static_cast<int>(IPC_CONTENT_PCM)) {
    PR_ERR("param error, type error");
    seq_end_text(21, "type_err");
    return -2;
  }
  if (eventType < 0 || eventType >= static_cast<int>(IPC_EVENT_COUNT)) {
    PR_ERR("param error, name error");
    seq_end_text(21, "name_err");
    return -2;
  }
  const size_t bytes = sizeof(ipc_notification_t) + sizeof(ipc_notification_content_t);
  std::unique_ptr<ipc_notification_t, FreeDeleter> request(static_cast<ipc_notification_t*>(calloc(1, bytes)));
  if (!request) {
    PR_ERR("NOTIFYCATION MALLOC FAILED");
    seq_end_text(21, "malloc_err");
    return -3;
  }
  request->cnt = 1;
  request->event_type = static_cast<uint32_t>(eventType);
  snprintf(request->type_name, sizeof request->type_name, "image");
  snprintf(request->with_name, sizeof request->with_name, "resources");
  request->contents[0].data = reinterpret_cast<const uint8_t*>(picture);
  request->contents[0].size = static_cast<uint32_t>(size);
  request->contents[0].type = static_cast<uint32_t>(pictureType);
  return zubo_ipc_notify_generic(request.get());
}

// The padded extra lives only in the local string. request->extra points at it during the call and
// is restored afterwards, so the caller's pointer stays the same. An empty result returns -3
// without notifying.
int zubo_ipc_notify_generic_with_padding(ipc_notification_t* request, const ipc_padding_list_t* padding) {
  if (request == nullptr) return -2;
  if (padding == nullptr) return zubo_ipc_notify_generic(request);
  const char* old = request->extra;
  const std::string extra = notify_padding_extra(old, padding);
  if (extra.empty()) return -3;
  request->extra = extra.c_str();
  const int ret = zubo_ipc_notify_generic(request);
  request->extra = old;
  return ret;
}
