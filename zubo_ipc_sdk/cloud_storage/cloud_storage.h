#pragma once
// Cloud recording: while the device holds a cloud-storage order, a recorder thread
// reads the live media from the ring buffer (user 1, video channel 0, audio
// channel 9), packs it into slices of a few seconds (24-byte frame headers, I frames
// and audio encrypted under the media key) and uploads each slice as one object;
// slices belong to groups of at most 1800 s that the cloud is told about. The store
// mode of the order decides between full-time and event recording
// (cloud_storage_event.h holds the event list).
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "zubo_base/log_seq.h"
#include "zubo_iot_sdk/cloud_oss.h"
#include "zubo_ipc_sdk/cloud_storage/cloud_storage_event.h"
#include "zubo_ipc_sdk/media_frame_header.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

struct cJSON;

inline constexpr int CLOUD_STORAGE_ERR_CUT = -2015;       // slice or group cut before the frame: offer it again
inline constexpr int CLOUD_STORAGE_ERR_BUF_FULL = -112;   // slice uploaded early: the frame was refused
inline constexpr int CLOUD_STORAGE_ERR_TORN = -2016;      // the frame's bytes changed while they were taken
inline constexpr int CLOUD_STORAGE_ERR_NO_ORDER = -2004;  // no valid order (store type 2)
inline constexpr int CLOUD_STORAGE_ERR_NEW_KEY = -2001;   // the cloud handed out a new media key
inline constexpr int CLOUD_STORAGE_ERR_NOTICE = -803;
inline constexpr int CLOUD_STORAGE_ERR_UPLOAD = -5;
inline constexpr uint32_t CLOUD_STORAGE_GROUP_SECS = 1800;
inline constexpr uint32_t CLOUD_STORAGE_HEADER = 24;
inline constexpr int CLOUD_STORAGE_USER = E_USER_CLOUD_RECORD;

enum cloud_storage_type_e : uint32_t {
  CLOUD_STORAGE_TYPE_ALLTIME = 0,
  CLOUD_STORAGE_TYPE_EVENT = 1,
  CLOUD_STORAGE_TYPE_NONE = 2,
};

enum cloud_storage_state_e : int32_t {
  CLOUD_STORAGE_NOT_STARTED = 0,
  CLOUD_STORAGE_STARTED = 2,
  CLOUD_STORAGE_STOPPED = 4,
};

static_assert(sizeof(media_frame_header_t) == CLOUD_STORAGE_HEADER);

// The process-wide service record. Fields the recorder alone uses are plain; flags
// other threads read or write are atomics; the storage configuration is replaced
// (and used for uploads) only under the service mutex.
struct cloud_storage_ctx_t {
  std::atomic<uint32_t> inited{0};
  std::recursive_mutex mutex;
  pthread_t thread{};
  bool thread_started = false;
  std::atomic<int32_t> state{CLOUD_STORAGE_NOT_STARTED};
  std::atomic<uint32_t> enable{0};
  std::unique_ptr<cloud_storage_cfg_t> config;
  std::atomic<uint32_t> store_type{CLOUD_STORAGE_TYPE_NONE};
  IpcMediaInfo media{};
  std::atomic<uint32_t> cfg_ok_time{0};    // monotonic seconds of the last successful update
  std::atomic<uint32_t> cfg_fail_time{0};  // monotonic seconds of the last unsuccessful update
  std::atomic<int32_t> pre_record_secs{0};
  char slice_name[24]{};
  uint8_t* buf = nullptr;
  uint32_t buf_cap = 0;
  uint32_t buf_used = 0;
  uint32_t last_frame_time = 0;
  uint32_t last_uploaded_end = 0;
  int32_t slice_secs = 0;
  uint32_t slice_start = 0;
  uint32_t group_start = 0;
  char key[17]{};
  uint8_t iv[16]{};
  char key_md5[33]{};
  AesHookInitFn hook_init = nullptr;
  AesHookEncryptFn hook_encrypt = nullptr;
  AesHookUninitFn hook_uninit = nullptr;
  cloud_storage_event_list_t events;
  std::atomic<uint32_t> audio_on{0};
  LogSeq* seq = nullptr;
  uint8_t* enc_buf = nullptr;
  uint32_t enc_cap = 0;
};

extern cloud_storage_ctx_t g_cloud_storage;

// Seconds of the monotonic clock (configuration-update ages).
uint32_t cloud_storage_mono_secs();

// Log sequence "cloud_storage": a step, and an ending step that posts the sequence.
void cloud_storage_log_int(uint8_t id, int32_t value);
void cloud_storage_log_time(uint8_t id, uint32_t value);
void cloud_storage_log_text(uint8_t id, const char* text);
void cloud_storage_log_none(uint8_t id);
void cloud_storage_end_int(uint8_t id, int32_t value);
void cloud_storage_end_time(uint8_t id, uint32_t value);
void cloud_storage_end_none(uint8_t id);
void __error_log_seq_cb(LogSeq* seq, uint32_t end_time, uint32_t repeat_count);

// Service steps (0 or a negative code).
void __cloud_storage_order_change_callback(const char* action, const char* store_mode);
int __update_cloud_storage_config();
int __start_cloud_storage(uint32_t t);
int __stop_cloud_storage(uint32_t end);
int __update_group(uint32_t t);
int __update_slice(uint32_t t);
// Frame intake of one frame read from channel (0 video, 9 audio) by the recorder.
int __upload_media_frame(const MediaFrame* frame, int channel);
int cloud_storage_start_notify(uint32_t start, const IpcMediaInfo* media, int32_t slice_secs, const char* key_md5,
                               char* key_out);
int cloud_storage_stop_notify(uint32_t start, uint32_t end);
int cloud_storage_event_report(const char* body);
int __update_md5_encrypt_key(const char* key, char* md5_out);
// An object upload under the service mutex with the current configuration.
int cloud_storage_put(const char* name, const char* content_type, const uint8_t* data, uint32_t size);

// The stream description's compact JSON of the start notice.
std::string cloud_storage_payload_info(const IpcMediaInfo& media);
// Reads a start notice's answer: 0 (key kept), -2001 (key_out holds the new key)
// or -803 with the log sequence's ending id in *end_id.
int cloud_storage_parse_start_answer(const cJSON* result, char* key_out, int* end_id);

// The recorder thread body (cloud_storage_recorder.cpp).
void* __thread_cloud_storage(void* arg);
// Recorder flags kept across passes (process-wide: new day, waiting for an I frame).
extern std::atomic<uint32_t> g_cloud_storage_new_day;
extern std::atomic<uint32_t> g_cloud_storage_wait_i;
