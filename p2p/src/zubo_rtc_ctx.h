#pragma once
// The P2P library's process-wide context: its event loop, queues, threads, session
// lists and the wake-up of the worker.
#include <cjson/cJSON.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <pthread.h>
#include <sys/socket.h>
#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "p2p/src/zubo_misc_cert.h"
#include "p2p/src/zubo_misc_queue.h"
#include "p2p/src/zubo_rtc.h"
#include "p2p/src/zubo_rtc_session.h"

// Topics of the context's queues.
enum {
  RTC_TOPIC_SIGNALING = 0,
  RTC_TOPIC_CONTROL = 1,
  RTC_TOPIC_LOG = 2,
  RTC_TOPIC_KEY = 4,
};

// Outgoing signalling and connection logs are put only below this many queued bytes.
inline constexpr int RTC_QUEUE_GATE = 102400;
// Session ids remembered, and for how long.
inline constexpr int RTC_SESS_INFO_MAX = 19;
inline constexpr uint64_t RTC_SESS_INFO_AGE_MS = 600000;

struct rtc_accept_result_t {
  int32_t handle;
  int32_t result;  // 1 reached STREAM, -1 failed
  int32_t role;    // 1 callee, 0 caller
  char session_id[64];
};

struct rtc_sess_info_t {
  uint64_t created_ms;
  char session_id[64];
  char user_str[64];
};

struct rtc_ctx_t {
  uv_loop_t loop;  // first: the context pointer is the loop pointer
  rtc_options_t opt;
  zubo_p2p_msg_queue_t* worker_queue;
  zubo_p2p_msg_queue_t* async_queue;
  zubo_p2p_msg_queue_t* key_queue;
  zubo_p2p_msg_queue_t* mqtt_queue;
  zubo_p2p_msg_queue_t* lan_queue;
  std::atomic<uint32_t> stop;
  pthread_t worker_tid, async_tid, mqtt_tid, lan_tid;
  uv_timer_t worker_timer;
  char pending_local_id[80];  // under session_mutex; empty when none

  std::deque<rtc_accept_result_t> accept_list;
  std::mutex accept_mutex;
  std::condition_variable accept_cond;

  rtc_session_t session_list;  // list head
  std::mutex session_mutex;
  int32_t handle_counter;
  int32_t session_count;

  std::deque<rtc_sess_info_t> sess_info;
  std::mutex sess_info_mutex;

  uv_udp_t* wake_handle;  // receiving side, worker only
  char wake_area[2048];
  int wake_fd;  // sending side, under wake_mutex
  sockaddr_storage wake_addr;
  std::mutex wake_mutex;
  std::atomic<int> wake_broken;

  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;

  std::unique_ptr<char[]> worker_area;  // one whole queued message
};

// The context between init and deinit, else null.
rtc_ctx_t* ctx_get_instance();

// Puts a control command on the worker queue and wakes the worker.
int ctx_post_control(rtc_ctx_t* ctx, const char* text, int length);
void ctx_worker_thread_wakeup(rtc_ctx_t* ctx);
// Accepts one incoming signalling text (caller's thread); does not wake the worker.
void ctx_set_signaling(rtc_ctx_t* ctx, const char* text, int length, const char* user_str);
// Remembers a session id from an offer; -1 when it is already listed.
int ctx_add_session(rtc_ctx_t* ctx, const char* session_id);
// Forgets a remembered session id.
void ctx_del_session(rtc_ctx_t* ctx, const char* session_id);
// Queues an outgoing signalling text for path 1 or 3 (MQTT) or 2 (LAN); -1 for other paths.
int ctx_post_signaling(rtc_ctx_t* ctx, const char* text, int path);
// The text with "path" set in its header, printed compactly (free with cJSON_free);
// null when the text is not an object with a "header" object.
char* ctx_signaling_set_path(const char* text, const char* path);
// Routes one outgoing text to the embedding program's callback.
void ctx_signaling_output(rtc_ctx_t* ctx, const char* text, int path);
// Executes one parsed control command on the worker.
void ctx_process_control(rtc_ctx_t* ctx, cJSON* msg);

// Session list.
rtc_session_t* ctx_find_session(rtc_ctx_t* ctx, const char* remote_id, const char* session_id);
rtc_session_t* ctx_session_get(rtc_ctx_t* ctx, int32_t handle);
void ctx_session_put(rtc_session_t* session);
// Appends with the next handle and the list's reference; remembers its session id.
void ctx_register_session(rtc_ctx_t* ctx, rtc_session_t* session);
// Unlinks the session and drops the list's reference (close flag 2).
void ctx_unregister_session(rtc_ctx_t* ctx, rtc_session_t* session);
// Appends the session's accept record (result 1 in STREAM, else -1) and wakes every waiter.
void ctx_post_accept_result(rtc_ctx_t* ctx, rtc_session_t* session);
// Puts {"type":"debug_log","time":...,"error":"err occur"} on the queue with topic 2.
int ctx_post_error_log(zubo_p2p_msg_queue_t* queue);
// The process-wide DTLS identity made at init.
const rtc_dtls_identity_t* ctx_default_identity();
// Replaces the process-wide identity (worker only).
void ctx_set_default_identity(const rtc_dtls_identity_t* id);
