#include "zubo_ipc_sdk/cloud_storage/cloud_storage.h"

#include <cjson/cJSON.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/uni_md5.h"
#include "zubo_base/uni_time.h"
#include "zubo_base/work_queue.h"
#include "zubo_iot_sdk/iot_httpc.h"
#include "zubo_iot_sdk/log_serv.h"
#include "zubo_iot_sdk/ws_db_serial.h"
#include "zubo_iot_sdk/zubo_iot_api.h"
#include "zubo_ipc_sdk/https/httpc_ipc.h"
#include "zubo_ipc_sdk/skill/ipc_skill.h"
#include "zubo_ipc_sdk/zubo_ipc_mqtt.h"
#include "zubo_base/json_owned.h"

cloud_storage_ctx_t g_cloud_storage;
std::atomic<uint32_t> g_cloud_storage_new_day{0};
std::atomic<uint32_t> g_cloud_storage_wait_i{1};

namespace {

cloud_storage_ctx_t& ctx = g_cloud_storage;

// Copied into ctx.iv by init and passed to every frame encryption.
constexpr uint8_t kIv[16] = {0x9b, 0x27, 0xe0, 0x4c, 0x5a, 0x13, 0xd8, 0xf6,
                             0xe1, 0xc0, 0x7b, 0x45, 0xa2, 0x96, 0x8d, 0x3f};
// Key-value record names: the media key with its MD5, and the stored slice length.
constexpr char kKeyRecord[] = "md5_encrypt_key";
constexpr char kSliceRecord[] = "storage_restriction";
// Written as the digest when the stored key fails its check, so the start notice carries it as
// enKeyMd5.
constexpr char kNoMd5[] = "0000";
// Upper bound of the main stream bitrate at init; the buffer sizing reads the bitrate as kilobits
// per second.
constexpr int kMaxBitrate = 2048;
// Encryption buffer capacity used when the ring buffer reports 0xFFFFFFFF as its maximum frame
// size.
constexpr uint32_t kDefaultEncCap = 307200;
constexpr int kMd5Len = 32;
constexpr int kKeyLen = 16;
// Longest encryptKey text accepted from a start answer; only its first 16 characters are used.
constexpr int kKeyTextMax = 64;
// Bound on both lengths read back from the key record.
constexpr int kStoredLenMax = 64;
// Accepted slice lengths in seconds, and the fallback.
constexpr int kSliceMin = 3;
constexpr int kSliceMax = 60;
constexpr int kSliceDefault = 10;
// Slack the fit check in __upload_media_frame keeps free beyond a frame's stored size.
constexpr uint32_t kHeaderRoom = 40;
// A longer start notice body is only logged and is still sent.
constexpr size_t kStartBodyMax = 255;
constexpr uint32_t kCaType = 1;

bool audio_enabled(const IpcMediaInfo& m) { return m.channel_enable[E_CHANNEL_AUDIO] != 0; }

// ---- Log sequence ----

void insert(uint8_t id, uint8_t type, const void* value, size_t size, bool ending) {
  // No-op when the sequence was never created. An ending entry is written as the error entry and
  // the sequence is then reset, so the next step starts a new trace; size must fit the entry's
  // value storage.
  if (ctx.seq == nullptr) return;
  LogSeqEntry e{};
  e.id = id;
  e.type = type;
  if (size != 0) memcpy(&e.value, value, size);
  if (!ending) {
    insert_log_seq(ctx.seq, &e);
    return;
  }
  insert_err_log_seq(ctx.seq, &e);
  reset_log_seq(ctx.seq);
}

// ---- Key record ----

void md5_hex(const char* key, char* out) {
  // Hashes exactly kKeyLen bytes of key and writes 32 lowercase hex digits plus a NUL, so out
  // needs 33 bytes; each snprintf of size 3 writes two digits and a NUL that the next call
  // overwrites.
  UniMd5Ctx md5;
  uint8_t digest[16];
  uni_md5_init(&md5);
  uni_md5_update(&md5, key, kKeyLen);
  uni_md5_final(&md5, digest);
  for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
}

// Reads the key record in two passes: the lengths first, bounded 1..64, then the byte fields into
// buffers of those lengths. A missing record returns UNI_KVS_KEY_NOT_FOUND and other read failures
// WS_DB_STORE_READ; the key's temporary buffer is zeroed after copying.
int __base_md5_key_read(std::string* md5, std::string* key) {
  if (md5 == nullptr || key == nullptr) {
    PR_ERR("input is null");
    return -2;
  }
  uint8_t* data = nullptr;
  uint32_t len = 0;
  int ret = iot_wd_common_read(kKeyRecord, &data, &len);
  if (ret != 0) {
    PR_ERR("iot_wd_common_read fails %s %d", kKeyRecord, ret);
    return ret == UNI_KVS_KEY_NOT_FOUND ? UNI_KVS_KEY_NOT_FOUND : WS_DB_STORE_READ;
  }
  const std::string text(reinterpret_cast<const char*>(data), len);
  iot_wd_common_free(data);
  int32_t md5_len = 0;
  int32_t key_len = 0;
  DbFieldDesc lens[] = {{"md5_len", DB_INT32, &md5_len, sizeof md5_len},
                        {"encrypt_key_len", DB_INT32, &key_len, sizeof key_len}};
  ret = iot_zb_deserialize(text.c_str(), lens, 2);
  if (ret != 0) {
    PR_ERR("read len fails %d", ret);
    return ret;
  }
  if (md5_len <= 0 || key_len <= 0 || md5_len > kStoredLenMax || key_len > kStoredLenMax) {
    PR_ERR("read len fails %s %d %d %d", kKeyRecord, ret, md5_len, key_len);
    return -1;
  }
  std::vector<char> md5_buf(static_cast<size_t>(md5_len));
  std::vector<char> key_buf(static_cast<size_t>(key_len));
  DbFieldDesc values[] = {{"md5_value", DB_BYTES, md5_buf.data(), static_cast<uint32_t>(md5_len)},
                          {"encrypt_key_value", DB_BYTES, key_buf.data(), static_cast<uint32_t>(key_len)}};
  ret = iot_zb_deserialize(text.c_str(), values, 2);
  if (ret != 0) {
    PR_ERR("read len fails %d", ret);
    return ret;
  }
  // Copies as many bytes as each descriptor's size field holds after deserializing.
  md5->assign(md5_buf.data(), values[0].size);
  key->assign(key_buf.data(), values[1].size);
  std::fill(key_buf.begin(), key_buf.end(), '\0');
  PR_DEBUG("gw base read success");
  return 0;
}

// Persists the digest and key with fixed lengths 32 and 16, so md5 and key must hold at least that
// many bytes. Returns the serializer's error or WS_DB_STORE_WRITE.
int __base_md5_key_write(const char* md5, const char* key) {
  if (md5 == nullptr || key == nullptr) {
    PR_ERR("input is null or the len is bigger than 48");
    return -2;
  }
  int32_t md5_len = kMd5Len;
  int32_t key_len = kKeyLen;
  // A first serialization with the key replaced by asterisks is only traced, and its failure is
  // ignored.
  char masked[kKeyLen] = {'*', '*', '*', '*', '*', '*', '*', '*', '*', '*', '*', '*', '*', '*', '*', '*'};
  const auto table = [&](const char* key_bytes) {
    return std::vector<DbFieldDesc>{{"md5_value", DB_BYTES, const_cast<char*>(md5), kMd5Len},
                                    {"md5_len", DB_INT32, &md5_len, sizeof md5_len},
                                    {"encrypt_key_value", DB_BYTES, const_cast<char*>(key_bytes), kKeyLen},
                                    {"encrypt_key_len", DB_INT32, &key_len, sizeof key_len}};
  };
  char* shown = nullptr;
  uint32_t shown_len = 0;
  const std::vector<DbFieldDesc> shown_tbl = table(masked);
  if (iot_zb_serialize(shown_tbl.data(), 4, &shown, &shown_len) == 0) {
    PR_TRACE("write buf:%s", shown);
    Free(shown);
  }
  char* buf = nullptr;
  uint32_t len = 0;
  const std::vector<DbFieldDesc> tbl = table(key);
  int ret = iot_zb_serialize(tbl.data(), 4, &buf, &len);
  if (ret != 0) return ret;
  ret = iot_wd_common_write(kKeyRecord, reinterpret_cast<const uint8_t*>(buf), len);
  // The serialized text holds the key, so it is zeroed before it is freed.
  memset(buf, 0, len);
  Free(buf);
  if (ret != 0) {
    PR_ERR("kvs_write fails %s %d", kKeyRecord, ret);
    return WS_DB_STORE_WRITE;
  }
  PR_DEBUG("md5_key_value write success");
  return 0;
}

// 0 verified, 254 record unreadable, 255 lengths or MD5 wrong.
int __check_md5_encrypt_key() {
  std::string md5;
  std::string key;
  int result = 0;
  if (__base_md5_key_read(&md5, &key) != 0) {
    PR_ERR("read key_key file failed.\r\n");
    result = 254;
  } else if (md5.size() != kMd5Len || key.size() != kKeyLen) {
    PR_ERR("len error md5_len %d, encrypt_key_len %d", static_cast<int>(md5.size()), static_cast<int>(key.size()));
    result = 255;
  } else {
    char computed[kMd5Len + 1];
    md5_hex(key.c_str(), computed);
    if (md5 != computed) {
      PR_ERR("MD5 check failed!\r\n");
      result = 255;
    }
  }
  // On failure ctx.key keeps what init zeroed and the digest becomes kNoMd5, which the next start
  // notice sends.
  if (result != 0) {
    snprintf(ctx.key_md5, sizeof ctx.key_md5, "%s", kNoMd5);
    PR_ERR("__check_md5_encrypt_key fail, need update from server");
  } else {
    PR_DEBUG("encrypt key and md5 check pass");
    // Both copies include the terminating NUL: 33 and 17 bytes.
    memcpy(ctx.key_md5, md5.c_str(), kMd5Len + 1);
    memcpy(ctx.key, key.c_str(), kKeyLen + 1);
    PR_DEBUG("use current encrypt key");
  }
  std::fill(key.begin(), key.end(), '\0');
  return result;
}

// ---- Slice length and buffers ----

int __base_slice_duration_read() {
  // Returns 0 on any read or parse failure; 0 is outside 3..60, so the caller moves on to the
  // cloud value.
  uint8_t* data = nullptr;
  uint32_t len = 0;
  const int ret = iot_wd_common_read(kSliceRecord, &data, &len);
  if (ret != 0) {
    PR_ERR("iot_wd_common_read fails %s %d", kSliceRecord, ret);
    return 0;
  }
  const std::string text(reinterpret_cast<const char*>(data), len);
  iot_wd_common_free(data);
  int32_t secs = 0;
  DbFieldDesc tbl[] = {{"slice_duration", DB_INT32, &secs, sizeof secs}};
  const int rc = iot_zb_deserialize(text.c_str(), tbl, 1);
  if (rc != 0) {
    PR_ERR("read slice_duration fails %d", rc);
    return 0;
  }
  if (secs == 0) PR_ERR("read slice_duration fails %s %d %d", kSliceRecord, rc, secs);
  return secs;
}

// Failures are only logged; the next init then asks the cloud again.
void __base_slice_duration_write(int32_t secs) {
  DbFieldDesc tbl[] = {{"slice_duration", DB_INT32, &secs, sizeof secs}};
  char* buf = nullptr;
  uint32_t len = 0;
  int ret = iot_zb_serialize(tbl, 1, &buf, &len);
  if (ret == 0) {
    ret = iot_wd_common_write(kSliceRecord, reinterpret_cast<const uint8_t*>(buf), len);
    Free(buf);
  }
  if (ret != 0) {
    PR_ERR("kvs_write fails %s %d", kSliceRecord, ret);
    PR_ERR("write slice_duration failed.");
    return;
  }
  PR_DEBUG("slice_duration write success");
}

// Picks the slice length in seconds: a stored value within 3..60; else the cloud restriction's
// mtu, with out-of-range values becoming 10, which is then stored; else a value derived from the
// main stream. Needs ctx.config and ctx.media set.
int32_t __get_storage_slice_duration() {
  int32_t secs = __base_slice_duration_read();
  if (secs >= kSliceMin && secs <= kSliceMax) {
    PR_DEBUG("case 1 read slice duration from db %d", secs);
    return secs;
  }
  if (cloud_get_storage_restriction_config(ctx.config.get()) == 0) {
    secs = ctx.config->mtu;
    if (secs < kSliceMin || secs > kSliceMax) {
      PR_ERR("slice duration %d is too small or too large, use default %d", secs, kSliceDefault);
      secs = kSliceDefault;
    }
    __base_slice_duration_write(secs);
    PR_DEBUG("case 2 get slice duration from cloud %d", secs);
    return secs;
  }
  // Case 3: q is the GOP length in seconds. Over 9 it is used as is, 6..9 is doubled, anything
  // else gives 10. E.g. GOP 50 at 25 fps gives q 2 and 10 s; GOP 105 at 15 fps gives q 7 and 14 s.
  // This value is neither clamped nor stored.
  const int fps = ctx.media.video_fps[0];
  const int q = fps > 0 ? ctx.media.video_gop[0] / fps : 0;
  secs = q > 9 ? q : (q >= 6 ? 2 * q : kSliceDefault);
  PR_DEBUG("case 3 use default slice duration %d", secs);
  return secs;
}

int __prepare_working_buffer() {
  // The capacity covers the slice length plus one second of the main stream, with the bitrate
  // turned into bytes, plus as many seconds of audio at sample rate times bits per sample over 8.
  // E.g. 1024 kbit/s and 10 s give 131072 × 11 = 1441792 bytes; 8000 Hz 16-bit audio adds 16000 ×
  // 11 = 176000.
  const uint64_t per_sec = uint64_t(ctx.media.video_bitrate[0] > 0 ? ctx.media.video_bitrate[0] : 0) * 1024 / 8;
  uint64_t cap = per_sec * uint64_t(ctx.slice_secs + 1);
  if (audio_enabled(ctx.media)) {
    const uint64_t audio = uint64_t(std::max(ctx.media.audio_sample[E_CHANNEL_AUDIO], 0)) *
                           uint64_t(std::max(ctx.media.audio_databits[E_CHANNEL_AUDIO], 0)) / 8;
    cap += uint64_t(ctx.slice_secs + 1) * audio;
  }
  // A zero or over-INT32_MAX capacity allocates nothing and fails with -3.
  ctx.buf = cap > 0 && cap <= INT32_MAX ? static_cast<uint8_t*>(malloc(cap)) : nullptr;
  if (ctx.buf == nullptr) {
    PR_ERR("fail to malloc buffer for cloud storage size %d. [bitrate %d, slice_duration %d]", static_cast<int>(cap),
           ctx.media.video_bitrate[0], ctx.slice_secs);
    return -3;
  }
  ctx.buf_cap = static_cast<uint32_t>(cap);
  ctx.buf_used = 0;
  return 0;
}

// ---- Slices ----

void name_slice(uint32_t offset) {
  // Slice object name: the group start, then the slice's offset from it in seconds padded to four
  // digits. E.g. 5000 and 12 give "5000_0012.media".
  snprintf(ctx.slice_name, sizeof ctx.slice_name, "%d_%04d.media", static_cast<int>(ctx.group_start),
           static_cast<int>(offset));
}

// The buffered slice as one object under the current name.
int put_slice() {
  return cloud_storage_put(ctx.slice_name, "media/av", ctx.buf, ctx.buf_used);
}

void put_le(uint8_t* p, uint64_t v, int bytes) {
  // Little-endian: the low byte first.
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void append(uint32_t type, const uint8_t* data, uint32_t size, const MediaFrame& f) {
  // Record layout: type and payload size as 4-byte little-endian, timestamp and pts as 8-byte,
  // payload at CLOUD_STORAGE_HEADER. It writes without bounds checks, so the caller's fit check
  // must leave room.
  uint8_t* p = ctx.buf + ctx.buf_used;
  put_le(p, type, 4);
  put_le(p + 4, size, 4);
  put_le(p + 8, f.timestamp, 8);
  put_le(p + 16, f.pts, 8);
  memcpy(p + CLOUD_STORAGE_HEADER, data, size);
  ctx.buf_used += CLOUD_STORAGE_HEADER + size;
}

// ---- Order change ----

struct OrderChange {
  // Owned copies of the callback's strings, so a queued order outlives the callback's arguments.
  std::string action;
  std::string mode;
};

void run_order_change(void* arg) {
  // Takes ownership of the order, freeing it on every return path.
  std::unique_ptr<OrderChange> order(static_cast<OrderChange*>(arg));
  const char* action = order->action.c_str();
  const char* mode = order->mode.c_str();
  PR_NOTICE("receive cloud storage message from server[action:%s store_mode:%s]", action, mode);
  cloud_storage_log_text(10, action);
  // Orders before init only end the trace (step 11).
  if (ctx.inited.load() == 0) {
    PR_ERR("not inited, just return");
    cloud_storage_end_none(11);
    return;
  }
  cloud_storage_log_text(12, mode);
  std::unique_lock lock(ctx.mutex);
  // Any action but "store" stops recording. The mode becomes "max", so a later store order naming
  // alltime or event differs from it and triggers a fetch.
  if (order->action != "store") {
    snprintf(ctx.config->mode, sizeof ctx.config->mode, "%s", "max");
    ctx.store_type.store(CLOUD_STORAGE_TYPE_NONE);
    lock.unlock();
    cloud_storage_end_none(14);
    return;
  }
  // The same mode as now needs no fetch (step 13).
  if (strcmp(mode, ctx.config->mode) == 0) {
    PR_DEBUG("keep going");
    lock.unlock();
    cloud_storage_end_none(13);
    return;
  }
  // A new mode refetches the whole configuration, which sets the store type.
  __update_cloud_storage_config();
  PR_NOTICE("new cloud type -> %d", static_cast<int>(ctx.store_type.load()));
  lock.unlock();
  PR_NOTICE("order change done");
}

bool valid_ipc_media(const IpcMediaInfo* media, const CloudStorageAesHooks* hooks) {
  if (media == nullptr || hooks == nullptr) {
    PR_ERR("invalid param");
    return false;
  }
  if (media->video_bitrate[0] > kMaxBitrate) {
    PR_ERR("main video stream bitrate too big: %d", media->video_bitrate[0]);
    return false;
  }
  return true;
}

// Starts the recording thread with a 1 MiB stack; -302 when the attributes fail. On a create
// failure the working buffer is freed and nulled, so a later init allocates it again.
// thread_started keeps re-inits from starting a second thread.
int start_thread() {
  pthread_attr_t attr;
  int ret = pthread_attr_init(&attr);
  if (ret != 0) {
    PR_ERR("pthread_attr_init failed ret[%d]", ret);
    return -302;
  }
  pthread_attr_setstacksize(&attr, 1024 * 1024);
  ret = pthread_create(&ctx.thread, &attr, __thread_cloud_storage, nullptr);
  pthread_attr_destroy(&attr);
  if (ret != 0) {
    PR_ERR("cloud task create failed ret[%d]", ret);
    free(ctx.buf);
    ctx.buf = nullptr;
    return -1;
  }
  ctx.thread_started = true;
  return 0;
}

}  // namespace

// Milliseconds from uni_system_get_ms as whole seconds truncated to 32 bits; stamps cfg_ok_time
// and cfg_fail_time.
uint32_t cloud_storage_mono_secs() { return static_cast<uint32_t>(uni_system_get_ms() / 1000); }

// The log_ functions add a step to the trace; the end_ functions close it as its error entry and
// reset it.
void cloud_storage_log_int(uint8_t id, int32_t value) { insert(id, LOG_SEQ_INT, &value, sizeof value, false); }
void cloud_storage_log_time(uint8_t id, uint32_t value) { insert(id, LOG_SEQ_TIME, &value, sizeof value, false); }
// Text is truncated into a LOG_SEQ_STR_MAX buffer and the whole zero-padded buffer is recorded;
// null logs an empty string.
void cloud_storage_log_text(uint8_t id, const char* text) {
  char value[LOG_SEQ_STR_MAX] = {};
  snprintf(value, sizeof value, "%s", text != nullptr ? text : "");
  insert(id, LOG_SEQ_STRING, value, sizeof value, false);
}
void cloud_storage_log_none(uint8_t id) { insert(id, LOG_SEQ_NONE, nullptr, 0, false); }
void cloud_storage_end_int(uint8_t id, int32_t value) { insert(id, LOG_SEQ_INT, &value, sizeof value, true); }
void cloud_storage_end_time(uint8_t id, uint32_t value) { insert(id, LOG_SEQ_TIME, &value, sizeof value, true); }
void cloud_storage_end_none(uint8_t id) { insert(id, LOG_SEQ_NONE, nullptr, 0, true); }

// Error callback of the sequence created at init: posts the sequence to the log service.
void __error_log_seq_cb(LogSeq* seq, uint32_t, uint32_t) { log_serv_post_log_seq(seq); }

// ---- Configuration ----

int __update_cloud_storage_config() {
  // Fetches into a copy made under the mutex, so uploads keep the old configuration during the
  // request, and swaps the result in afterward.
  const uint32_t now = uni_time_get_posix();
  cloud_storage_log_time(70, now);
  std::unique_ptr<cloud_storage_cfg_t> fresh;
  {
    std::lock_guard lock(ctx.mutex);
    fresh = std::make_unique<cloud_storage_cfg_t>(*ctx.config);
  }
  int ret = cloud_get_storage_config(fresh.get(), 1);
  // An expired order or -2006 turns recording off with mode "max" and returns
  // CLOUD_STORAGE_ERR_NO_ORDER. Other errors leave the store type and configuration as they were.
  if (ret == IOT_HTTPC_ERR_STORAGE_ORDER || ret == -2006) {
    PR_ERR("order expire or remote server error");
    ctx.store_type.store(CLOUD_STORAGE_TYPE_NONE);
    ctx.cfg_fail_time.store(cloud_storage_mono_secs());
    {
      std::lock_guard lock(ctx.mutex);
      snprintf(ctx.config->mode, sizeof ctx.config->mode, "%s", "max");
    }
    cloud_storage_end_int(71, ret);
    return CLOUD_STORAGE_ERR_NO_ORDER;
  }
  if (ret != 0) {
    PR_ERR("fail to get cloud config ret %d", ret);
    ctx.cfg_fail_time.store(cloud_storage_mono_secs());
    return ret;
  }
  PR_NOTICE("store mode update to %s", fresh->mode);
  const std::string mode = fresh->mode;
  cloud_storage_log_text(72, mode.substr(0, 16).c_str());
  // CA host: for azure the ak prefixed to the endpoint, otherwise bucket, a dot, then endpoint;
  // e.g. "bkt" and "ep" give "bkt.ep". Taken before the configuration is moved.
  std::string host = strcmp(fresh->provider, "azure") == 0 ? std::string(fresh->ak) + fresh->endpoint
                                                           : std::string(fresh->bucket) + "." + fresh->endpoint;
  const std::string provider = fresh->provider;
  {
    std::lock_guard lock(ctx.mutex);
    ctx.config = std::move(fresh);
  }
  // The fetched configuration is kept even when its mode is neither alltime nor event; recording
  // then stays off.
  if (mode == "alltime" || mode == "event") {
    ctx.store_type.store(mode == "alltime" ? CLOUD_STORAGE_TYPE_ALLTIME : CLOUD_STORAGE_TYPE_EVENT);
    ctx.cfg_ok_time.store(cloud_storage_mono_secs());
  } else {
    ctx.store_type.store(CLOUD_STORAGE_TYPE_NONE);
    ctx.cfg_fail_time.store(cloud_storage_mono_secs());
    return CLOUD_STORAGE_ERR_NO_ORDER;
  }
  cloud_storage_log_text(73, provider.c_str());
  // A CA answer of CLOUD_STORAGE_ERR_NO_ORDER still counts as success.
  ret = cloud_require_new_ca(host.c_str(), kCaType);
  if (ret != 0 && ret != CLOUD_STORAGE_ERR_NO_ORDER) {
    PR_ERR("update cloud storage config fail");
    return ret;
  }
  cloud_storage_end_none(74);
  return 0;
}

void __cloud_storage_order_change_callback(const char* action, const char* store_mode) {
  // A null action becomes empty and is handled as a stop; a null mode becomes "max". Whether the
  // order is queued or run here, run_order_change frees it.
  auto* order = new OrderChange{action != nullptr ? action : "", store_mode != nullptr ? store_mode : "max"};
  if (zb_work_queue_add(run_order_change, order) != 0) {
    PR_ERR("order change runs on the caller's thread");
    run_order_change(order);
  }
}

int cloud_storage_put(const char* name, const char* content_type, const uint8_t* data, uint32_t size) {
  // Holding the mutex keeps the configuration from being swapped mid-upload.
  std::lock_guard lock(ctx.mutex);
  return cloud_put_data_to_file(ctx.config.get(), "https", CLOUD_PATH_MEDIA, name, content_type, data, size);
}

// ---- Notices ----

std::string cloud_storage_payload_info(const IpcMediaInfo& m) {
  // Stream description sent as payloadInfo: codecs as decimal strings, other fields as numbers,
  // and audio fields only when the audio channel is enabled.
  Json info(cJSON_CreateObject());
  cJSON_AddNumberToObject(info.get(), "v", 1);
  cJSON_AddStringToObject(info.get(), "vType", std::to_string(m.video_codec[0]).c_str());
  cJSON_AddNumberToObject(info.get(), "vFps", m.video_fps[0]);
  cJSON_AddNumberToObject(info.get(), "vWide", m.video_width[0]);
  cJSON_AddNumberToObject(info.get(), "vHigh", m.video_height[0]);
  if (audio_enabled(m)) {
    cJSON_AddStringToObject(info.get(), "aType", std::to_string(m.audio_codec[E_CHANNEL_AUDIO]).c_str());
    cJSON_AddNumberToObject(info.get(), "aSampling", m.audio_sample[E_CHANNEL_AUDIO]);
    cJSON_AddNumberToObject(info.get(), "aBitwide", m.audio_databits[E_CHANNEL_AUDIO]);
    cJSON_AddNumberToObject(info.get(), "aChannels", m.audio_channel[E_CHANNEL_AUDIO]);
  }
  return json_printed(info.get());
}

int cloud_storage_parse_start_answer(const cJSON* result, char* key_out, int* end_id) {
  *end_id = 0;
  // Every path ends the trace and reports its step in *end_id. A null result or a needUpdate that
  // is not a bool gives step 32.
  const cJSON* need = cJSON_GetObjectItemCaseSensitive(result, "needUpdate");
  if (!cJSON_IsBool(need)) {
    PR_ERR("fail to get value for key needUpdate");
    cloud_storage_end_none(32);
    *end_id = 32;
    return CLOUD_STORAGE_ERR_NOTICE;
  }
  // false: the current key stands and the notice succeeds with 0.
  if (cJSON_IsFalse(need)) {
    cloud_storage_end_none(36);
    *end_id = 36;
    return 0;
  }
  const cJSON* key = cJSON_GetObjectItemCaseSensitive(result, "encryptKey");
  // A missing or non-string encryptKey counts as length 0 and falls to step 33.
  const size_t len = cJSON_IsString(key) ? strlen(key->valuestring) : 0;
  if (len > kKeyTextMax) {
    PR_ERR("invalid key value for key encryptKey");
    cloud_storage_end_int(34, static_cast<int32_t>(len));
    *end_id = 34;
    return CLOUD_STORAGE_ERR_NOTICE;
  }
  if (len < kKeyLen) {
    // A missing key, or one too short to give the 16 characters of a media key.
    PR_ERR("fail to get value for key encryptKey");
    cloud_storage_end_none(33);
    *end_id = 33;
    return CLOUD_STORAGE_ERR_NOTICE;
  }
  // Only the first 16 characters are kept, e.g. a 24-character key loses its last 8; key_out needs
  // 17 bytes. CLOUD_STORAGE_ERR_NEW_KEY tells the caller to save the key.
  memcpy(key_out, key->valuestring, kKeyLen);
  key_out[kKeyLen] = '\0';
  cloud_storage_end_none(35);
  *end_id = 35;
  return CLOUD_STORAGE_ERR_NEW_KEY;
}

int cloud_storage_start_notify(uint32_t start, const IpcMediaInfo* media, int32_t slice_secs, const char* key_md5,
                               char* key_out) {
  // Start notice of type 0; key_out receives a new key only when CLOUD_STORAGE_ERR_NEW_KEY is
  // returned.
  cloud_storage_log_time(30, start);
  Json body(cJSON_CreateObject());
  cJSON_AddNumberToObject(body.get(), "startTime", start);
  cJSON_AddStringToObject(body.get(), "payloadInfo", cloud_storage_payload_info(*media).c_str());
  cJSON_AddNumberToObject(body.get(), "mtu", slice_secs);
  cJSON_AddStringToObject(body.get(), "enKeyMd5", key_md5);
  const std::string text = json_printed(body.get());
  if (text.size() > kStartBodyMax) PR_ERR("start notice of %zu characters", text.size());
  cJSON* raw = nullptr;
  const int ret = httpc_ipc_cloud_storage_event_notify(0, text.c_str(), &raw);
  Json result(raw);
  // A failed request or an empty answer gives CLOUD_STORAGE_ERR_NOTICE at step 31.
  if (ret != 0 || result == nullptr) {
    PR_ERR("httpc_ipc_cloud_storage_event_notify fail!\n");
    cloud_storage_end_int(31, ret);
    return CLOUD_STORAGE_ERR_NOTICE;
  }
  int end_id = 0;
  return cloud_storage_parse_start_answer(result.get(), key_out, &end_id);
}

int cloud_storage_stop_notify(uint32_t start, uint32_t end) {
  // Stop notice of type 1: the answer is discarded, the trace always ends at step 38, and the
  // request's result is returned.
  cloud_storage_log_time(37, start);
  Json body(cJSON_CreateObject());
  cJSON_AddNumberToObject(body.get(), "startTime", start);
  cJSON_AddNumberToObject(body.get(), "endTime", end);
  cJSON* raw = nullptr;
  const int ret = httpc_ipc_cloud_storage_event_notify(1, json_printed(body.get()).c_str(), &raw);
  cJSON_Delete(raw);
  cloud_storage_end_time(38, end);
  return ret;
}

int cloud_storage_event_report(const char* body) {
  cJSON* raw = nullptr;
  // Type 2 notice with the caller's body as is; the answer is discarded.
  const int ret = httpc_ipc_cloud_storage_event_notify(2, body, &raw);
  cJSON_Delete(raw);
  return ret;
}

int __update_md5_encrypt_key(const char* key, char* md5_out) {
  if (key == nullptr || md5_out == nullptr) return -2;
  // md5_out changes before the write, so the in-memory digest is the new one even when saving
  // fails and -2 is returned.
  md5_hex(key, md5_out);
  if (__base_md5_key_write(md5_out, key) != 0) {
    PR_ERR("write key_key file failed.\r\n");
    return -2;
  }
  PR_NOTICE("new encrypt key and md5 saved");
  return 0;
}

// ---- Groups and slices ----

int __start_cloud_storage(uint32_t t) {
  // Opens a group at t: slice, group and uploaded-end times are all t, the buffer is empty and the
  // first slice has offset 0. A new key from the cloud is saved and the notice sent again with its
  // digest, which must then succeed; only then is the state set to STARTED.
  ctx.slice_start = ctx.last_uploaded_end = ctx.group_start = t;
  ctx.buf_used = 0;
  name_slice(0);
  PR_NOTICE("start: media_file name %s", ctx.slice_name);
  int ret = cloud_storage_start_notify(ctx.group_start, &ctx.media, ctx.slice_secs, ctx.key_md5, ctx.key);
  if (ret == CLOUD_STORAGE_ERR_NEW_KEY) {
    PR_NOTICE("encrypt key updated");
    __update_md5_encrypt_key(ctx.key, ctx.key_md5);
    ret = cloud_storage_start_notify(ctx.group_start, &ctx.media, ctx.slice_secs, ctx.key_md5, ctx.key);
    if (ret != 0) {
      PR_ERR("fail to notify cloud start 2, ret %d", ret);
      return ret;
    }
  } else if (ret != 0) {
    PR_ERR("fail to notify cloud start, ret %d", ret);
    return ret;
  }
  ctx.state.store(CLOUD_STORAGE_STARTED);
  return 0;
}

int __stop_cloud_storage(uint32_t end) {
  // On a failed upload of the rest, the state and buffer stay as they were. After a successful
  // upload the stop notice ends at the last buffered frame instead of end.
  if (ctx.buf_used != 0) {
    PR_NOTICE("upload rest media buffer size %d to %s", static_cast<int>(ctx.buf_used), ctx.slice_name);
    if (put_slice() != 0) {
      PR_ERR("fail to upload media file");
      return CLOUD_STORAGE_ERR_UPLOAD;
    }
    ctx.buf_used = 0;
    ctx.last_uploaded_end = ctx.last_frame_time;
    end = ctx.last_frame_time;
  }
  ctx.state.store(CLOUD_STORAGE_STOPPED);
  cloud_storage_stop_notify(ctx.group_start, end);
  return 0;
}

int __update_group(uint32_t t) {
  // Closes the group and opens one at t without changing the state. A failed rest upload is
  // dropped with the buffer, and the stop notice then ends at the last uploaded frame.
  if (ctx.buf_used != 0) {
    PR_TRACE("upload rest media buffer size %d to %s", static_cast<int>(ctx.buf_used), ctx.slice_name);
    if (put_slice() == 0) ctx.last_uploaded_end = ctx.last_frame_time;
  }
  cloud_storage_stop_notify(ctx.group_start, ctx.last_uploaded_end);
  ctx.group_start = ctx.last_uploaded_end = ctx.slice_start = t;
  ctx.buf_used = 0;
  name_slice(0);
  const int ret = cloud_storage_start_notify(ctx.group_start, &ctx.media, ctx.slice_secs, ctx.key_md5, ctx.key);
  // A new key is saved but not confirmed with a second notice, unlike __start_cloud_storage; the
  // notice's result is returned.
  if (ret == CLOUD_STORAGE_ERR_NEW_KEY) {
    PR_NOTICE("encrypt key updated");
    __update_md5_encrypt_key(ctx.key, ctx.key_md5);
  } else if (ret != 0) {
    PR_ERR("fail to notify cloud start, ret %d", ret);
  }
  return ret;
}

int __update_slice(uint32_t t) {
  cloud_storage_log_time(60, t);
  // An empty buffer returns -1 and keeps the slice name and start.
  if (ctx.buf_used == 0) return -1;
  PR_TRACE("upload buffer data size %d to file %s", static_cast<int>(ctx.buf_used), ctx.slice_name);
  cloud_storage_log_int(61, static_cast<int32_t>(ctx.buf_used));
  const int ret = put_slice();
  // The buffer empties whether or not the upload succeeded. The next slice starts at t; e.g. group
  // start 1000 and t 1010 give "1000_0010.media".
  ctx.buf_used = 0;
  name_slice(t - ctx.group_start);
  ctx.slice_start = t;
  PR_DEBUG("new media file name %s", ctx.slice_name);
  if (ret == 0) {
    ctx.last_uploaded_end = ctx.last_frame_time;
    return 0;
  }
  PR_ERR("fail to upload media file");
  cloud_storage_end_int(62, ret);
  return CLOUD_STORAGE_ERR_UPLOAD;
}

int __upload_media_frame(const MediaFrame* f, int channel) {
  const auto t = static_cast<uint32_t>(f->timestamp / 1000);
  PR_TRACE("upload frame type %d, timestamp %llu", static_cast<int>(f->type),
           static_cast<unsigned long long>(f->timestamp));
  if (f->type == E_VIDEO_I_FRAME) {
    UniTm tm{};
    uni_time_get_local_tm(t, &tm);
    if (tm.tm_min > 0) g_cloud_storage_new_day.store(0);
    if (tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec <= ctx.slice_secs && g_cloud_storage_new_day.load() == 0) {
      PR_NOTICE("new day start");
      __update_group(t);
      g_cloud_storage_new_day.store(1);
      return CLOUD_STORAGE_ERR_CUT;
    }
    // Signed: a frame stamped before the group start (its second truncated) is no
    // reason to change the group.
    if (static_cast<int64_t>(t) - ctx.group_start >= CLOUD_STORAGE_GROUP_SECS) {
      PR_TRACE("update group");
      __update_group(t);
      return CLOUD_STORAGE_ERR_CUT;
    }
    if (static_cast<int64_t>(t) - ctx.slice_start >= ctx.slice_secs) {
      PR_TRACE("update slice");
      const int ret = __update_slice(t);
      if (ret == 0) return CLOUD_STORAGE_ERR_CUT;
      PR_ERR("fail to upload slice");
      return ret;
    }
  }
  // Every frame but PB frames is encrypted, with its size padded up to the next multiple of 16 and
  // always by at least one byte: 100 becomes 112 and 32 becomes 48.
  const bool encrypted = f->type != E_VIDEO_PB_FRAME;
  const uint32_t stored = encrypted ? (f->size / 16 + 1) * 16 : f->size;
  // E.g. capacity 1000, 900 used and an encrypted 70-byte frame give 900 + 80 + 40 = 1020 ≥ 1000.
  // The slice is then uploaded and CLOUD_STORAGE_ERR_BUF_FULL returned without buffering the
  // frame.
  if (uint64_t{ctx.buf_used} + stored + kHeaderRoom >= ctx.buf_cap || (encrypted && f->size > ctx.enc_cap)) {
    if (ctx.buf_used == 0 || (encrypted && f->size > ctx.enc_cap)) {
      // Larger than an empty slice or the encryption buffer: it can never be taken.
      PR_ERR("frame of %u bytes does not fit, dropped", f->size);
      if (f->type == E_VIDEO_I_FRAME) g_cloud_storage_wait_i.store(1);
      return 0;
    }
    PR_ERR("memory insufficient to buffer data[%d + %d > %d]", static_cast<int>(ctx.buf_used),
           static_cast<int>(f->size), static_cast<int>(ctx.buf_cap));
    const int ret = __update_slice(t);
    if (ret == 0) return CLOUD_STORAGE_ERR_BUF_FULL;
    PR_ERR("fail to upload slice %d", ret);
    return ret;
  }
  if (ctx.buf_used == 0) g_cloud_storage_wait_i.store(1);
  const uint32_t before = ctx.buf_used;
  if (!encrypted) {
    if (g_cloud_storage_wait_i.load() != 0) {
      UNI_LOG("__append_to_cloud_storage_buffer", LOG_LEVEL_DEBUG, "P frame arrive before I frame, skip");
      return 0;
    }
    append(f->type, f->data, f->size, *f);
  } else {
    // out_len starts as the output capacity, enc_cap plus one padding block. A failed or longer
    // encryption drops the frame and returns 0.
    uint32_t out_len = ctx.enc_cap + 16;
    const int ret = OpensslAES_CBC128_encrypt(f->data, f->size, ctx.enc_buf, &out_len,
                                              reinterpret_cast<const uint8_t*>(ctx.key), ctx.iv);
    if (ret != 0 || out_len > ctx.enc_cap + 16) {
      PR_ERR("fail to encrypt frame %d", ret);
      if (f->type == E_VIDEO_I_FRAME) g_cloud_storage_wait_i.store(1);
      return 0;
    }
    append(f->type, ctx.enc_buf, out_len, *f);
    if (f->type == E_VIDEO_I_FRAME) g_cloud_storage_wait_i.store(0);
  }
  if (channel >= 0 && zubo_ipc_ring_buffer_frame_intact(channel, CLOUD_STORAGE_USER) == 0) {
    PR_ERR("frame overwritten while it was taken");
    ctx.buf_used = before;
    if (before == 0) g_cloud_storage_wait_i.store(1);
    return CLOUD_STORAGE_ERR_TORN;
  }
  // last_frame_time follows buffered frames only; slice and group closes use it as the uploaded
  // end.
  ctx.last_frame_time = t;
  PR_TRACE("upload frame done");
  return 0;
}

// ---- Start-up ----

int zubo_ipc_cloud_storage_init(const IpcMediaInfo* media, const CloudStorageAesHooks* hooks) {
  // Returns -2 for bad media or hooks, -1 when already inited, -3 when a buffer cannot be
  // allocated, or start_thread's error. Buffers, the log sequence and the configuration object are
  // created once and kept across re-inits.
  PR_NOTICE("init cloud storage begin");
  if (!valid_ipc_media(media, hooks)) return -2;
  if (ctx.inited.load() != 0) {
    PR_ERR("cloud storage already inited");
    return -1;
  }
  // Without the sequence, every log step is skipped.
  if (ctx.seq == nullptr) {
    const int ret = create_log_seq("cloud_storage", __error_log_seq_cb, &ctx.seq);
    if (ret != 0) {
      PR_ERR("create log seq for cloud storage fail..%d", ret);
      ctx.seq = nullptr;
    }
  }
  if (ctx.enc_buf == nullptr) {
    const uint32_t max = zubo_ipc_ring_buffer_get_max_frame_size();
    // One extra block covers the encryption padding.
    ctx.enc_cap = max == 0xFFFFFFFFu ? kDefaultEncCap : max;
    ctx.enc_buf = static_cast<uint8_t*>(malloc(size_t{ctx.enc_cap} + 16));
    if (ctx.enc_buf == nullptr) return -3;
  }
  if (!ctx.config) ctx.config = std::make_unique<cloud_storage_cfg_t>();
  memcpy(ctx.iv, kIv, sizeof ctx.iv);
  ctx.hook_init = hooks->init;
  ctx.hook_encrypt = hooks->encrypt;
  ctx.hook_uninit = hooks->uninit;
  if (ctx.hook_init != nullptr) ctx.hook_init();
  // Key and digest are zeroed, then set from the stored record only if its MD5 verifies; step 1
  // logs 0, 254 or 255.
  memset(ctx.key, 0, sizeof ctx.key);
  memset(ctx.key_md5, 0, sizeof ctx.key_md5);
  cloud_storage_log_int(1, __check_md5_encrypt_key());
  // Media is copied before the slice length and buffer are derived from it.
  ctx.media = *media;
  if (ctx.buf == nullptr) {
    ctx.slice_secs = __get_storage_slice_duration();
    if (__prepare_working_buffer() != 0) {
      cloud_storage_end_int(1, -3);
      return -3;
    }
    PR_NOTICE("cloud storage seize %d bytes memory for media data, each slice %d seconds",
              static_cast<int>(ctx.buf_cap), ctx.slice_secs);
    cloud_storage_log_int(2, static_cast<int32_t>(ctx.buf_cap));
  }
  // A failed fetch is only logged; init goes on with whatever store type the fetch left.
  const int ret = __update_cloud_storage_config();
  if (ret != 0 && ret != CLOUD_STORAGE_ERR_NO_ORDER) {
    PR_ERR("update cloud storage config fail");
    cloud_storage_log_int(3, ret);
  }
  cloud_storage_log_int(4, static_cast<int32_t>(ctx.store_type.load()));
  cloud_storage_events_clear();
  ctx.pre_record_secs.store(2);
  ctx.audio_on.store(1);
  // inited is set before the thread and callbacks start, as order messages check it, and it is
  // reverted if the thread fails to start.
  ctx.inited.store(1);
  if (!ctx.thread_started) {
    const int rc = start_thread();
    if (rc != 0) {
      ctx.inited.store(0);
      return rc;
    }
  }
  zubo_ipc_set_cloud_storage_order_cb(__cloud_storage_order_change_callback);
  zubo_ipc_set_cloud_storage_event_cb(__cloud_storage_iot_event_trigger_callback);
  ctx.enable.store(1);
  ctx.state.store(CLOUD_STORAGE_NOT_STARTED);
  const int32_t on = 1;
  zubo_ipc_skill_enable(IPC_SKILL_CLOUD_STORAGE, &on);
  cloud_storage_end_none(5);
  PR_NOTICE("init cloud storage success");
  return 0;
}
