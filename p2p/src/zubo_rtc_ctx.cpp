// The P2P library's context: init and deinit, the worker, async and signalling
// threads, the worker's wake-up, incoming signalling and control commands.
#include "p2p/src/zubo_rtc_ctx.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <mbedtls/error.h>
#include <netinet/in.h>
#include <srtp2/srtp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"
#include "p2p/src/zubo_pool.h"
#include "p2p/src/zubo_rtc_signaling.h"

// Tags the assertion failures raised by check_aes_hooks.
#define ZUBO_P2P_LOG_SOURCE "src/zubo_rtc_ctx"

namespace {

// Stack size, 128 KiB, applied through one attribute object to each of the four threads in
// kThreads.
constexpr size_t kThreadStack = 131072;
// out_main drops any signalling text of 65536 bytes or more and logs its length.
constexpr int kOutMsgLimit = 65536;   // outgoing signalling texts must be shorter
// async_main drops any log record of 8192 bytes or more.
constexpr int kLogRecordLimit = 8192;  // log records must be shorter
// Period of the worker's keep-alive timer, the async thread's idle sleep, and the delay of the
// last timer in finish_loop.
constexpr unsigned kTurnMs = 200;
// A session re-sends its signalling at most once per 500 ms, counted from its last_retransmit_ms.
constexpr uint64_t kRetransmitGapMs = 500;

// Serialises init, deinit and ctx_get_instance around g_ctx.
std::mutex g_mutex;
rtc_ctx_t* g_ctx = nullptr;
// Default DTLS identity, generated by init_locked and replaced only by ctx_set_default_identity.
rtc_dtls_identity_t g_identity;

template <size_t N>
void copy_text(char (&dst)[N], const char* src) {
  // snprintf truncates to N-1 characters and always terminates; a null source gives an empty
  // string.
  snprintf(dst, N, "%s", src != nullptr ? src : "");
}

const char* json_string(const cJSON* obj, const char* name) {
  // Null when the member is missing or not a string, so callers treat both cases the same.
  return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj, name));
}

void sleep_ms(unsigned ms) { usleep(ms * 1000); }

// Linux allows 15 characters in a thread name.
void set_thread_name(const char* name) {
  char cut[16] = {};
  // The zeroed array keeps the terminator. For example, "zubo_p2p_async_task" (19 characters)
  // becomes "zubo_p2p_async_".
  memcpy(cut, name, std::min(strlen(name), sizeof(cut) - 1));
  pthread_setname_np(pthread_self(), cut);
}

void clamp_options(rtc_options_t& o) {
  // Counts above the library maximums are lowered to them.
  o.max_channel_number = std::min(o.max_channel_number, ZUBO_P2P_MAX_CHANNELS);
  o.max_session_number = std::min(o.max_session_number, ZUBO_P2P_MAX_SESSIONS);
  // Walks every slot, not only configured ones, so unused slots end with both sizes at 0.
  for (uint32_t n = 0; n < ZUBO_P2P_MAX_CHANNELS; ++n) {
    for (int32_t* size : {&o.max_send_buffer_size[n], &o.max_recv_buffer_size[n]}) {
      if (n >= o.max_channel_number) {
        *size = 0;
        continue;
      }
      // Channels 1 and 3 get a 512000-byte floor and the others 51200; all are capped at 819200.
      // For example, 100000 becomes 512000 on channel 1, stays 100000 on channel 0, and 1000000
      // becomes 819200 anywhere.
      const int32_t floor = n == 1 || n == 3 ? 512000 : 51200;
      if (*size < floor) *size = floor;
      // The floor has already lifted negative values, so the unsigned view only sees positive
      // sizes here.
      if (static_cast<uint32_t>(*size) > 819200) *size = 819200;
    }
  }
  // Bitrate is kept within 600 to 4000 kbps.
  o.video_bitrate_kbps = std::clamp(o.video_bitrate_kbps, 600u, 4000u);
}

void check_aes_hooks(const rtc_options_t* opt) {
  // The AES hooks are optional as a set: with no create hook nothing is checked, and with one, all
  // three other hooks are required.
  if (opt->cb.aes.create == nullptr) return;
  if (opt->cb.aes.on_destroy == nullptr) {
    zubo_p2p_assert_fail("opt->cb.aes.on_destroy != ((void *)0)", ZUBO_P2P_LOG_SOURCE, __LINE__);
  }
  if (opt->cb.aes.on_encrypt == nullptr) {
    zubo_p2p_assert_fail("opt->cb.aes.on_encrypt != ((void *)0)", ZUBO_P2P_LOG_SOURCE, __LINE__);
  }
  if (opt->cb.aes.on_decrypt == nullptr) {
    zubo_p2p_assert_fail("opt->cb.aes.on_decrypt != ((void *)0)", ZUBO_P2P_LOG_SOURCE, __LINE__);
  }
}

// Reads the next whole message of a queue without waiting: 1 read (*length set),
// 0 empty, -1 closed.
int try_read_whole(zubo_p2p_msg_queue_t* q, int* topic, char* area, int* length) {
  *length = ZUBO_P2P_MSG_MAX;
  // *length goes in as the capacity and comes back as the size read.
  const int rc = zubo_p2p_msg_queue_try_get(q, topic, area, length);
  if (rc < 0) return -1;
  // A result of 0 with *length still equal to the capacity is taken to mean the queue was empty.
  if (rc == 0 && *length == ZUBO_P2P_MSG_MAX) return 0;  // left untouched: empty
  // new_area allocates one byte past ZUBO_P2P_MSG_MAX, so the terminator fits even for a full-size
  // message.
  area[*length] = '\0';
  return 1;
}

// The nothrow form yields null on failure, and each caller checks for it.
std::unique_ptr<char[]> new_area() { return std::unique_ptr<char[]>(new (std::nothrow) char[ZUBO_P2P_MSG_MAX + 1]); }

// ---- Wake-up socket, receiving side (worker) ----

void wake_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  // data was set to the context in wake_socket_maintain. The received bytes land in wake_area and
  // nothing reads them.
  auto* ctx = static_cast<rtc_ctx_t*>(handle->data);
  *buf = uv_buf_init(ctx->wake_area, sizeof(ctx->wake_area));
}

void wake_recv(uv_udp_t* handle, ssize_t nread, const uv_buf_t*, const sockaddr*, unsigned) {
  // A datagram's content does not matter. Its arrival only ends the blocking uv_run in worker_main
  // so the queue is drained.
  if (nread >= 0) return;
  auto* ctx = static_cast<rtc_ctx_t*>(handle->data);
  P2P_LOG_ERROR("pipe socket recv eof or error, %d(%s)\n", static_cast<int>(nread),
                uv_strerror(static_cast<int>(nread)));
  // The next wake_socket_maintain closes the handle and binds a new socket.
  ctx->wake_broken = 1;
}

void wake_socket_maintain(rtc_ctx_t* ctx) {
  // A broken handle is closed first, so the code below rebinds in the same call.
  if (ctx->wake_broken && ctx->wake_handle != nullptr) {
    uv_close(reinterpret_cast<uv_handle_t*>(ctx->wake_handle), zubo_p2p_misc_release_uv_handle);
    ctx->wake_handle = nullptr;
  }
  // The socket is already bound and healthy.
  if (ctx->wake_handle != nullptr) return;
  auto* h = static_cast<uv_udp_t*>(zubo_p2p_zalloc(sizeof(uv_udp_t)));
  // If allocation fails, the socket is tried again on the next worker turn.
  if (h == nullptr) return;
  uv_udp_init(&ctx->loop, h);
  h->data = ctx;
  sockaddr_in any{};
  // Loopback with port 0 lets the system choose a free port, which getsockname below reports.
  uv_ip4_addr("127.0.0.1", 0, &any);
  sockaddr_storage bound{};
  int len = sizeof(bound);
  if (uv_udp_bind(h, reinterpret_cast<const sockaddr*>(&any), 0) != 0 ||
      uv_udp_recv_start(h, wake_alloc, wake_recv) != 0 ||
      uv_udp_getsockname(h, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    P2P_LOG_ERROR("pipe socket create failed\n");
    // On any failure wake_handle stays null, so the next turn tries again and wakers keep the
    // previous address or none.
    uv_close(reinterpret_cast<uv_handle_t*>(h), zubo_p2p_misc_release_uv_handle);
    return;
  }
  {
    // ctx_worker_thread_wakeup reads wake_addr from other threads under the same mutex.
    std::lock_guard lock(ctx->wake_mutex);
    ctx->wake_addr = bound;
  }
  ctx->wake_handle = h;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&bound);
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in->sin_addr, ip, sizeof(ip));
  P2P_LOG_DEBUG("pipe addr: %s:%d\n", ip, ntohs(in->sin_port));
  // Cleared only after a successful bind, so a failed attempt leaves the flag as it was.
  ctx->wake_broken = 0;
}

// ---- Threads ----

void process_incoming(rtc_ctx_t* ctx, int topic, const char* text, int length) {
  P2P_LOG_DEBUG("ctx process incomming msg: topic(%d), length(%d)\n", topic, length);
  // Messages with other topics are read off the queue and discarded.
  if (topic != RTC_TOPIC_SIGNALING && topic != RTC_TOPIC_CONTROL) return;
  cJSON* msg = cJSON_ParseWithLength(text, static_cast<size_t>(length));
  if (msg == nullptr) {
    // The text itself may carry credentials: only its size is logged.
    if (topic == RTC_TOPIC_SIGNALING) {
      P2P_LOG_ERROR("invalid webrtc signaling: not a json\n=========\n(%d bytes)\n==========\n", length);
    } else {
      P2P_LOG_ERROR("invalid control msg: not a json\n=========\n(%d bytes)\n==========\n", length);
    }
    return;
  }
  if (topic == RTC_TOPIC_SIGNALING) {
    // msg is deleted right after the handler returns, so handlers must not keep pointers into it.
    ctx_process_signaling(ctx, msg);
  } else {
    ctx_process_control(ctx, msg);
  }
  cJSON_Delete(msg);
}

void apply_pending_local_id(rtc_ctx_t* ctx) {
  std::lock_guard lock(ctx->session_mutex);
  // The new local id takes effect only once no session is left. cmd_reset stores it and closes the
  // sessions, and this check runs every worker turn until the count reaches 0.
  if (ctx->pending_local_id[0] == '\0' || ctx->session_count != 0) return;
  copy_text(ctx->opt.local_id, ctx->pending_local_id);
  ctx->pending_local_id[0] = '\0';
}

void* worker_main(void* arg) {
  auto* ctx = static_cast<rtc_ctx_t*>(arg);
  set_thread_name("zubo_p2p");
  // Seeds rand from the current time in milliseconds.
  srand(static_cast<unsigned>(zubo_p2p_misc_get_time_ms()));
  uv_timer_init(&ctx->loop, &ctx->worker_timer);
  // The repeating no-op timer keeps the loop active, so UV_RUN_ONCE returns at least every 200 ms
  // and the loop re-checks stop and the queue.
  uv_timer_start(&ctx->worker_timer, [](uv_timer_t*) {}, 0, kTurnMs);
  char* area = ctx->worker_area.get();
  while (ctx->stop == 0) {
    // Binds or rebinds the wake-up socket before draining, so wakers learn its address.
    wake_socket_maintain(ctx);
    int topic = -1;
    int length = 0;
    // Every queued message is handled before the loop runs again.
    while (try_read_whole(ctx->worker_queue, &topic, area, &length) > 0) {
      process_incoming(ctx, topic, area, length);
    }
    apply_pending_local_id(ctx);
    // uv_run returns 0 when no active handles or requests remain. The 100 ms sleep then stops the
    // loop from spinning.
    if (uv_run(&ctx->loop, UV_RUN_ONCE) == 0) sleep_ms(100);
  }
  return nullptr;
}

void put_identity_if_taken(rtc_ctx_t* ctx) {
  // Keeps at most one pre-generated identity waiting: a new one is made only after the key queue
  // has been emptied.
  if (zubo_p2p_msg_queue_size(ctx->key_queue) != 0) return;
  std::unique_ptr<rtc_dtls_identity_t> id(new (std::nothrow) rtc_dtls_identity_t{});
  // The heap object is freed on return whether generation succeeds or fails.
  if (id && zubo_p2p_misc_gen_dtls_identity(id.get()) == 0) {
    zubo_p2p_msg_queue_put(ctx->key_queue, RTC_TOPIC_KEY, id.get(), sizeof(*id));
  }
}

void* async_main(void* arg) {
  auto* ctx = static_cast<rtc_ctx_t*>(arg);
  set_thread_name("zubo_p2p_async_task");
  srand(static_cast<unsigned>(zubo_p2p_misc_get_time_ms()));
  // The first log record of each run is a JSON text with the banner and the build date and time.
  std::string version = std::string("{\"zubo_p2p_sdk_version\":\"") + ZUBO_P2P_RTC_BANNER + ", " +
                        ZUBO_P2P_RTC_BUILD_DATE + " " + ZUBO_P2P_RTC_BUILD_TIME + "\"}";
  zubo_p2p_msg_queue_put(ctx->async_queue, RTC_TOPIC_LOG, version.data(), static_cast<int>(version.size()));
  std::unique_ptr<char[]> area = new_area();
  // If the area cannot be allocated, the loop never runs and the thread returns at once.
  while (ctx->stop == 0 && area) {
    put_identity_if_taken(ctx);
    int topic = -1;
    int length = 0;
    // An empty queue and a closed one both lead to a sleep. After stop_threads closes the queue,
    // the stop flag it has already set ends the loop.
    if (try_read_whole(ctx->async_queue, &topic, area.get(), &length) <= 0) {
      sleep_ms(kTurnMs);
      continue;
    }
    // Oversized records are discarded, not truncated.
    if (length >= kLogRecordLimit) {
      P2P_LOG_ERROR("ctx process async task: log size >= 8KB, drop...\n");
      sleep_ms(kTurnMs);
      continue;
    }
    // Non-log topics are skipped without the idle sleep.
    if (topic != RTC_TOPIC_LOG) continue;
    P2P_LOG_DEBUG("ctx process async task: topic(%d), length(%d)\n", topic, length);
    // Records are passed on only when a log hook is set.
    if (ctx->opt.log != nullptr) ctx->opt.log(area.get(), length);
  }
  return nullptr;
}

struct OutTask {
  rtc_ctx_t* ctx;
  // Member pointer choosing which context queue this thread reads.
  zubo_p2p_msg_queue_t* rtc_ctx_t::*queue;
  // Handed to ctx_signaling_output to choose the LAN or MQTT route.
  int path;
  const char* name;
  const char* quit;
  const char* too_large;
};

// Blocks on the queue and ends only when a get fails, which happens once stop_threads closes the
// queue, or when the area could not be allocated.
void* out_main(const OutTask& task) {
  rtc_ctx_t* ctx = task.ctx;
  set_thread_name(task.name);
  std::unique_ptr<char[]> area = new_area();
  zubo_p2p_msg_queue_t* q = ctx->*task.queue;
  for (;;) {
    // Reset on each round because the get writes the message size back into it.
    int length = ZUBO_P2P_MSG_MAX;
    // Whole messages only: a piece of a long one is never taken for a message.
    if (!area || zubo_p2p_msg_queue_get(q, nullptr, area.get(), &length) < 0) {
      P2P_LOG_FATAL("%s", task.quit);
      return nullptr;
    }
    // too_large is a format string that takes the length.
    if (length >= kOutMsgLimit) {
      P2P_LOG_ERROR(task.too_large, length);
      continue;
    }
    // Uses the spare byte from new_area to terminate the text for JSON parsing.
    area[length] = '\0';
    ctx_signaling_output(ctx, area.get(), task.path);
  }
}

void* mqtt_main(void* arg) {
  // The MQTT queue also carries HTTP-path texts from ctx_post_signaling. They are sent out with
  // the MQTT path as well.
  return out_main({static_cast<rtc_ctx_t*>(arg), &rtc_ctx_t::mqtt_queue, RTC_SIGNALING_PATH_MQTT,
                   "zubo_p2p_mqtt_task", "mqtt task quit\n", "mqtt msg too large: %d\n"});
}

void* lan_main(void* arg) {
  return out_main({static_cast<rtc_ctx_t*>(arg), &rtc_ctx_t::lan_queue, RTC_SIGNALING_PATH_LAN,
                   "zubo_p2p_lan_task", "lan task quit\n", "lan msg too large: %d\n"});
}

// ---- Context life ----

struct ThreadRow {
  // Member pointers into the context, so one table serves both start_threads and stop_threads.
  pthread_t rtc_ctx_t::*tid;
  zubo_p2p_msg_queue_t* rtc_ctx_t::*queue;
  void* (*main)(void*);
  const char* fail;
};

// Order matters: stop_threads treats the first `started` rows as running, and deinit passes all 4.
constexpr ThreadRow kThreads[] = {
    {&rtc_ctx_t::worker_tid, &rtc_ctx_t::worker_queue, worker_main,
     "create worker thread failed, errno = %d, errstr = %s\n"},
    {&rtc_ctx_t::async_tid, &rtc_ctx_t::async_queue, async_main,
     "create async worker thread failed, errno = %d, errstr = %s\n"},
    {&rtc_ctx_t::mqtt_tid, &rtc_ctx_t::mqtt_queue, mqtt_main,
     "create signaling mqtt worker thread failed, errno = %d, errstr = %s\n"},
    {&rtc_ctx_t::lan_tid, &rtc_ctx_t::lan_queue, lan_main,
     "create signaling lan thread failed, errno = %d, errstr = %s\n"},
};

// All five queues are created and destroyed together. key_queue has no thread of its own, so it is
// not in kThreads.
zubo_p2p_msg_queue_t* rtc_ctx_t::*const kQueues[] = {&rtc_ctx_t::key_queue, &rtc_ctx_t::async_queue,
                                                     &rtc_ctx_t::worker_queue, &rtc_ctx_t::mqtt_queue,
                                                     &rtc_ctx_t::lan_queue};

// Ends the threads already started, newest first.
void stop_threads(rtc_ctx_t* ctx, int started) {
  // stop is set before the queues close, so a thread woken by the close sees it and leaves its
  // loop.
  ctx->stop = 1;
  // All queues are closed before any join, so no join waits on a thread still blocked on a queue
  // that is closed later.
  for (int i = started - 1; i >= 0; --i) zubo_p2p_msg_queue_close(ctx->*kThreads[i].queue);
  for (int i = started - 1; i >= 0; --i) pthread_join(ctx->*kThreads[i].tid, nullptr);
}

int start_threads(rtc_ctx_t* ctx) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  // Threads are started only with the 128 KiB stack, never with the default.
  if (pthread_attr_setstacksize(&attr, kThreadStack) != 0) {
    pthread_attr_destroy(&attr);
    return -1;
  }
  int started = 0;
  for (const ThreadRow& row : kThreads) {
    // Each thread id is stored in its member of the context, and the context is the thread
    // argument.
    const int rc = pthread_create(&(ctx->*row.tid), &attr, row.main, ctx);
    if (rc != 0) {
      P2P_LOG_ERROR(row.fail, rc, strerror(rc));
      pthread_attr_destroy(&attr);
      // Only the threads created before the failing row are stopped and joined.
      stop_threads(ctx, started);
      return -1;
    }
    ++started;
  }
  pthread_attr_destroy(&attr);
  return 0;
}

// Lets pending handle closes finish, then closes the loop.
void finish_loop(rtc_ctx_t* ctx, bool worker_timer) {
  // The worker timer is closed only when the worker has initialised it on this loop.
  if (worker_timer) uv_close(reinterpret_cast<uv_handle_t*>(&ctx->worker_timer), nullptr);
  if (ctx->wake_handle != nullptr) {
    // Closing releases the heap handle through zubo_p2p_misc_release_uv_handle once its close
    // callback runs.
    uv_close(reinterpret_cast<uv_handle_t*>(ctx->wake_handle), zubo_p2p_misc_release_uv_handle);
    ctx->wake_handle = nullptr;
  }
  // A one-shot 200 ms timer gives UV_RUN_ONCE something to wait for, so pending close callbacks
  // get a turn.
  uv_timer_t last;
  uv_timer_init(&ctx->loop, &last);
  uv_timer_start(&last, [](uv_timer_t*) {}, kTurnMs, 0);
  uv_run(&ctx->loop, UV_RUN_ONCE);
  uv_close(reinterpret_cast<uv_handle_t*>(&last), nullptr);
  // The temporary timer's own close is then handled without blocking.
  uv_run(&ctx->loop, UV_RUN_NOWAIT);
  // uv_loop_close fails while any handle is still open; this is only logged.
  if (uv_loop_close(&ctx->loop) != 0) P2P_LOG_ERROR("loop close: handles still open\n");
}

// Records which init steps succeeded, so free_ctx undoes only those.
struct Made {
  bool loop = false;
  bool crypto = false;
  bool srtp = false;
};

// Frees what init made, in reverse; the threads are already stopped.
void free_ctx(rtc_ctx_t* ctx, const Made& made) {
  // Teardown runs in the reverse order of init_locked.
  if (made.srtp) srtp_shutdown();
  if (made.crypto) {
    mbedtls_ctr_drbg_free(&ctx->drbg);
    mbedtls_entropy_free(&ctx->entropy);
  }
  ctx->sess_info.clear();
  ctx->accept_list.clear();
  // Sessions are unlinked one at a time under session_mutex and freed outside it, so
  // rtc_session_free runs without that lock held.
  for (;;) {
    rtc_session_t* s = nullptr;
    {
      std::lock_guard lock(ctx->session_mutex);
      if (ctx->session_list.next == &ctx->session_list) break;
      s = ctx->session_list.next;
      s->prev->next = s->next;
      s->next->prev = s->prev;
      --ctx->session_count;
    }
    rtc_session_free(s);
  }
  for (auto q : kQueues) zubo_p2p_msg_queue_destroy(ctx->*q);
  {
    std::lock_guard lock(ctx->wake_mutex);
    // wake_fd is the sending socket that ctx_worker_thread_wakeup opens on demand.
    if (ctx->wake_fd >= 0) close(ctx->wake_fd);
    ctx->wake_fd = -1;
  }
  // The worker sets its timer up on the loop once it runs.
  if (made.loop) finish_loop(ctx, ctx->worker_timer.loop != nullptr);
  delete ctx;
}

int init_locked(const rtc_options_t* opt) {
  // Value-initialised, so every pointer and flag starts at zero before any cleanup path reads it.
  auto* ctx = new (std::nothrow) rtc_ctx_t{};
  if (ctx == nullptr) return -1;
  Made made;
  srand(static_cast<unsigned>(zubo_p2p_misc_get_time_ms()));
  // The loop comes first: if it fails, free_ctx runs with nothing marked as made.
  if (uv_loop_init(&ctx->loop) != 0) {
    free_ctx(ctx, made);
    return -1;
  }
  made.loop = true;
  // Options are copied and then clamped, so the caller's structure is left unchanged.
  ctx->opt = *opt;
  clamp_options(ctx->opt);
  ctx->wake_fd = -1;
  ctx->wake_handle = nullptr;
  // An empty circular list, with the sentinel pointing at itself.
  ctx->session_list.next = ctx->session_list.prev = &ctx->session_list;
  ctx->worker_area = new_area();
  bool queues = true;
  // Each queue is created even after an earlier one fails, because the creation comes before `&&
  // queues`.
  for (auto q : kQueues) queues = (ctx->*q = zubo_p2p_msg_queue_create()) != nullptr && queues;
  if (!queues || !ctx->worker_area) {
    free_ctx(ctx, made);
    return -1;
  }
  mbedtls_entropy_init(&ctx->entropy);
  mbedtls_ctr_drbg_init(&ctx->drbg);
  made.crypto = true;
  // Seeded from the entropy source with no personalisation string.
  const int rc = mbedtls_ctr_drbg_seed(&ctx->drbg, mbedtls_entropy_func, &ctx->entropy, nullptr, 0);
  if (rc != 0) {
    char err[128];
    mbedtls_strerror(rc, err, sizeof(err));
    P2P_LOG_ERROR("drbg seed failed! mbedtls_ctr_drbg_seed returned %d:%s\n", rc, err);
    free_ctx(ctx, made);
    return -1;
  }
  if (srtp_init() != srtp_err_status_ok) {
    P2P_LOG_ERROR("zubo p2p rtc init: srtp_init\n");
    free_ctx(ctx, made);
    return -1;
  }
  made.srtp = true;
  // Threads start last, so every earlier failure needs no thread to be stopped.
  if (zubo_p2p_misc_gen_dtls_identity(&g_identity) != 0 || start_threads(ctx) != 0) {
    free_ctx(ctx, made);
    return -1;
  }
  // The context is published only after everything has been made and started.
  g_ctx = ctx;
  return 0;
}

// ---- Control commands ----

using CommandFn = void (*)(rtc_ctx_t* ctx, const cJSON* args);

template <typename Fn>
void for_each_session(rtc_ctx_t* ctx, Fn fn) {
  // The callback runs with session_mutex held for the whole walk.
  std::lock_guard lock(ctx->session_mutex);
  for (rtc_session_t* s = ctx->session_list.next; s != &ctx->session_list; s = s->next) fn(s);
}

// Compact text of a JSON item into a fixed field; false when it does not fit.
template <size_t N>
bool print_into(char (&dst)[N], const cJSON* item) {
  // An absent item yields an empty field and counts as success.
  dst[0] = '\0';
  if (item == nullptr) return true;
  char* text = cJSON_PrintUnformatted(item);
  if (text == nullptr) return false;
  // The text must fit with its terminator, so its length must be below N.
  const bool fits = strlen(text) < N;
  if (fits) copy_text(dst, text);
  cJSON_free(text);
  return fits;
}

void post_failed_connect(rtc_ctx_t* ctx, const char* session_id) {
  // Handle -1, result -1, callee 0, in the same field order as ctx_post_accept_result.
  rtc_accept_result_t r{-1, -1, 0, {}};
  copy_text(r.session_id, session_id);
  std::lock_guard lock(ctx->accept_mutex);
  ctx->accept_list.push_back(r);
  ctx->accept_cond.notify_all();
}

void cmd_connect(rtc_ctx_t* ctx, const cJSON* args) {
  const char* remote = json_string(args, "remote_id");
  const char* trace = json_string(args, "trace_id");
  const cJSON* token = cJSON_GetObjectItemCaseSensitive(args, "token");
  const cJSON* timeout = cJSON_GetObjectItemCaseSensitive(args, "timeout_ms");
  const cJSON* lan = cJSON_GetObjectItemCaseSensitive(args, "lan_mode");
  const cJSON* session = cJSON_GetObjectItemCaseSensitive(token, "session");
  // Every listed argument is required, with the stated JSON type.
  if (remote == nullptr || trace == nullptr || !cJSON_IsObject(token) || !cJSON_IsNumber(timeout) ||
      !cJSON_IsNumber(lan) || !cJSON_IsObject(session)) {
    P2P_LOG_ERROR("invalid control msg:connect: invalid args\n");
    return;
  }
  const char* fields[6];
  // All six credentials are required: index 2 is the session id, and 3 to 5 are the local ICE
  // ufrag, ICE password and AES key.
  const char* names[6] = {"uid", "devId", "sessionId", "iceUfrag", "icePassword", "aesKey"};
  for (int i = 0; i < 6; ++i) {
    fields[i] = json_string(session, names[i]);
    if (fields[i] == nullptr) {
      P2P_LOG_ERROR("invalid control msg:connect: invalid args\n");
      return;
    }
  }
  const char* session_id = fields[2];
  const cJSON* ices = cJSON_GetObjectItemCaseSensitive(token, "ices");
  const cJSON* udp = cJSON_GetObjectItemCaseSensitive(token, "udpRelay");
  const cJSON* tcp = cJSON_GetObjectItemCaseSensitive(token, "tcpRelay");
  // Members of the wrong type are treated as absent.
  if (!cJSON_IsArray(ices)) ices = nullptr;
  if (!cJSON_IsObject(udp)) udp = nullptr;
  if (!cJSON_IsObject(tcp)) tcp = nullptr;
  // Any nonzero number, such as 1 or 0.5, selects LAN mode.
  const bool lan_mode = lan->valuedouble != 0;
  auto cfg = std::make_unique<rtc_session_cfg_t>();
  // At least one server entry is needed. The ICE servers are always printed, and the relay tokens
  // only outside LAN mode; a field that is too long fails the connect.
  if ((ices == nullptr && udp == nullptr && tcp == nullptr) || !print_into(cfg->ice_servers, ices) ||
      (!lan_mode && (!print_into(cfg->udp_relay_token, udp) || !print_into(cfg->tcp_relay_token, tcp)))) {
    P2P_LOG_ERROR("format server tokens failed\n");
    post_failed_connect(ctx, session_id);
    return;
  }
  cfg->ctx = ctx;
  // cJSON saturates the integer view of a number; a negative limit means none left.
  cfg->connect_limit_ms = static_cast<uint32_t>(std::max(timeout->valueint, 0));
  cfg->lan_mode = lan_mode ? 1 : 0;
  // This side starts the connection, so it is neither the callee nor WebRTC.
  cfg->webrtc = 0;
  cfg->callee = 0;
  // The session gets every configured channel.
  cfg->channel_count = ctx->opt.max_channel_number;
  copy_text(cfg->remote_id, remote);
  copy_text(cfg->session_id, session_id);
  copy_text(cfg->trace_id, trace);
  copy_text(cfg->local_ice_ufrag, fields[3]);
  copy_text(cfg->local_ice_pwd, fields[4]);
  copy_text(cfg->aes_key, fields[5]);
  int reason = 0;
  // cfg belongs to the unique_ptr and is freed when this function returns.
  if (ctx_create_session(ctx, cfg.get(), &reason) == nullptr) {
    P2P_LOG_ERROR("create rtc session failed\n");
    // The caller waits for this session id: tell it the session failed.
    post_failed_connect(ctx, session_id);
  }
}

void cmd_connect_break(rtc_ctx_t* ctx, const cJSON*) {
  for_each_session(ctx, [](rtc_session_t* s) {
    // Every session gets the flag, but only those still connecting or negotiating DTLS-SRTP get
    // the break as their close reason.
    s->connect_break = 1;
    if (s->state == P2P_CONNECT || s->state == DTLS_SRTP_KEY_NEGO) {
      rtc_session_set_close_reason(s, RTC_CLOSE_REASON_CONNECT_BREAK);
    }
  });
}

void cmd_listen_break(rtc_ctx_t* ctx, const cJSON*) {
  std::lock_guard lock(ctx->accept_mutex);
  // Wakes every accept waiter with a record of handle -1, result 0, callee 1 and no session id.
  ctx->accept_list.push_back({-1, 0, 1, {}});
  ctx->accept_cond.notify_all();
}

int path_code(const char* word) {
  if (strcmp(word, "lan") == 0) return RTC_SIGNALING_PATH_LAN;
  if (strcmp(word, "http") == 0) return RTC_SIGNALING_PATH_HTTP;
  if (strcmp(word, "relay") == 0) return RTC_SIGNALING_PATH_RELAY;
  // Any other word, "mqtt" included, maps to the MQTT path.
  return RTC_SIGNALING_PATH_MQTT;
}

void cmd_retransmit_signaling(rtc_ctx_t* ctx, const cJSON* args) {
  const char* session_id = json_string(args, "session_id");
  const char* remote = json_string(args, "remote_id");
  const char* path = json_string(args, "path");
  if (session_id == nullptr || remote == nullptr || path == nullptr) {
    P2P_LOG_ERROR("invalid control msg:retransmit_signaling: invalid args\n");
    return;
  }
  // A repeated offer means the caller lacks our answer. The callee's own transports
  // may already have connected (it holds both sides' credentials), so it is answered
  // again until the session fails, not only while connecting.
  rtc_session_t* s = ctx_find_session(ctx, remote, session_id);
  // Unknown sessions and failed ones are ignored.
  if (s == nullptr || s->state == FAILED) return;
  rtc_session_mark_path(s, path_code(path));
  // Limits the re-sending to once per 500 ms for each session.
  if (zubo_p2p_misc_time_expired(s->last_retransmit_ms, kRetransmitGapMs)) rtc_retransmit_signaling(s);
}

void cmd_close(rtc_ctx_t* ctx, const cJSON* args) {
  const char* handle = json_string(args, "handle");
  const cJSON* reason = cJSON_GetObjectItemCaseSensitive(args, "reason");
  char* end = nullptr;
  // The handle must be whole decimal text. For example, "12" is accepted, while "12a" and "" are
  // rejected by the end checks.
  const long h = handle != nullptr ? strtol(handle, &end, 10) : 0;
  if (handle == nullptr || end == handle || *end != '\0' || !cJSON_IsNumber(reason)) {
    P2P_LOG_ERROR("invalid control msg:close: invalid args\n");
    return;
  }
  for_each_session(ctx, [&](rtc_session_t* s) {
    // Only the first close of a session counts; sessions already closing keep their reason.
    if (s->handle != h || s->close_flag != 0) return;
    s->close_flag = 1;
    s->local_close_reason = reason->valueint;
    rtc_session_set_close_reason(s, RTC_CLOSE_REASON_LOCAL_CLOSE);
  });
}

void cmd_set_remote_online(rtc_ctx_t* ctx, const cJSON* args) {
  const char* remote = json_string(args, "remote_id");
  if (remote == nullptr) {
    P2P_LOG_ERROR("invalid control msg:set_remote_online: invalid args\n");
    return;
  }
  const uint64_t now = zubo_p2p_misc_get_time_ms();
  for_each_session(ctx, [&](rtc_session_t* s) {
    if (strcmp(s->cfg.remote_id, remote) != 0) return;
    // Each notice halves the interval with integer division, for example 4000, then 2000, then
    // 1000 ms.
    s->retransmit_interval_ms /= 2;
    s->remote_online_ms = now;
  });
}

void cmd_reset(rtc_ctx_t* ctx, const cJSON* args) {
  const char* local_id = json_string(args, "local_id");
  if (local_id == nullptr) {
    P2P_LOG_ERROR("invalid control msg:reset: invalid args\n");
    return;
  }
  P2P_LOG_INFO("handling reset local id\n");
  std::lock_guard lock(ctx->session_mutex);
  for (rtc_session_t* s = ctx->session_list.next; s != &ctx->session_list; s = s->next) {
    // An existing nonzero flag is kept, but every session gets the reset reason.
    if (s->close_flag == 0) s->close_flag = 1;
    rtc_session_set_close_reason(s, RTC_CLOSE_REASON_RESET);
  }
  // Written under session_mutex, which apply_pending_local_id also holds when it reads the value.
  copy_text(ctx->pending_local_id, local_id);
}

struct CommandRow {
  const char* name;
  CommandFn fn;
};

// Looked up by exact, case-sensitive name; unknown commands are ignored without a log.
constexpr CommandRow kCommands[] = {
    {"connect", cmd_connect},
    {"connect_break", cmd_connect_break},
    {"listen_break", cmd_listen_break},
    {"retransmit_signaling", cmd_retransmit_signaling},
    {"close", cmd_close},
    {"set_remote_online", cmd_set_remote_online},
    {"reset", cmd_reset},
};

}  // namespace

// ---- Library life ----

int zubo_p2p_rtc_init(const rtc_options_t* opt) {
  std::lock_guard lock(g_mutex);
  // A second init while one is active returns 0 and does not apply the new options.
  if (g_ctx != nullptr) return 0;
  if (opt == nullptr) return -1;
  // The log level is set back to info on each init.
  zubo_p2p_log_set_level(ZUBO_P2P_LOG_INFO);
  P2P_LOG_INFO("zubo p2p rtc sdk version: 0x%x, %s %s\n", ZUBO_P2P_RTC_VERSION, ZUBO_P2P_RTC_BUILD_DATE,
               ZUBO_P2P_RTC_BUILD_TIME);
  // Checked before anything is allocated.
  check_aes_hooks(opt);
  return init_locked(opt);
}

int zubo_p2p_rtc_deinit() {
  std::lock_guard lock(g_mutex);
  rtc_ctx_t* ctx = g_ctx;
  if (ctx == nullptr) return 0;
  P2P_LOG_INFO("deinit\n");
  // All four threads are stopped before the context is freed.
  stop_threads(ctx, 4);
  // Cleared under g_mutex before freeing, so ctx_get_instance returns null from here on.
  g_ctx = nullptr;
  // All flags are true because deinit only ever sees a fully initialised context.
  free_ctx(ctx, Made{true, true, true});
  return 0;
}

rtc_ctx_t* ctx_get_instance() {
  std::lock_guard lock(g_mutex);
  return g_ctx;
}

const rtc_dtls_identity_t* ctx_default_identity() { return &g_identity; }

// Replaces the default identity by value, without taking a lock.
void ctx_set_default_identity(const rtc_dtls_identity_t* id) { g_identity = *id; }

// ---- Worker hand-off ----

int ctx_post_control(rtc_ctx_t* ctx, const char* text, int length) {
  // The worker is woken even when the put fails, and the put's result is returned.
  const int rc = zubo_p2p_msg_queue_put(ctx->worker_queue, RTC_TOPIC_CONTROL, text, length);
  ctx_worker_thread_wakeup(ctx);
  return rc;
}

void ctx_worker_thread_wakeup(rtc_ctx_t* ctx) {
  std::lock_guard lock(ctx->wake_mutex);
  // Before the worker has bound its socket there is nothing to wake: it drains the
  // queue right after binding.
  if (ctx->wake_addr.ss_family != AF_INET) return;
  if (ctx->wake_fd < 0) {
    // The sending socket is created on first use and then kept open.
    ctx->wake_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ctx->wake_fd < 0) {
      P2P_LOG_ERROR("ctx_worker_thread_wakeup: create socket failed\n");
      return;
    }
    P2P_LOG_DEBUG("ctx_worker_thread_wakeup: create pipe ofd = %ld\n", static_cast<long>(ctx->wake_fd));
    // Non-blocking, so a full socket buffer gives EAGAIN instead of stalling the caller. Datagrams
    // already queued will wake the worker anyway.
    zubo_p2p_misc_set_block_mode(ctx->wake_fd, 0);
  }
  // One byte is sent; its value is never read.
  const uint8_t zero = 0;
  if (sendto(ctx->wake_fd, &zero, 1, 0, reinterpret_cast<const sockaddr*>(&ctx->wake_addr), sizeof(sockaddr_in)) <
          0 &&
      errno != EAGAIN) {
    P2P_LOG_ERROR("send to pipe failed, errno (%d), errstr (%s)\n", errno, strerror(errno));
    // Any other error closes the socket, and the next call creates a new one.
    close(ctx->wake_fd);
    ctx->wake_fd = -1;
  }
}

// ---- Incoming signalling ----

int ctx_add_session(rtc_ctx_t* ctx, const char* session_id) {
  rtc_sess_info_t entry{};
  // The id is truncated to the field before the comparison, so two ids that share the kept prefix
  // count as duplicates.
  copy_text(entry.session_id, session_id);
  std::lock_guard lock(ctx->sess_info_mutex);
  for (const rtc_sess_info_t& e : ctx->sess_info) {
    // -1 marks a duplicate; ctx_set_signaling uses this to spot repeated offers.
    if (strcmp(e.session_id, entry.session_id) == 0) return -1;
  }
  // Appending in time order keeps the oldest entry at the front.
  entry.created_ms = zubo_p2p_misc_get_time_ms();
  ctx->sess_info.push_back(entry);
  P2P_LOG_DEBUG("ctx_add_session: session id: %s\n", entry.session_id);
  // Trims from the front while the list is over RTC_SESS_INFO_MAX entries or its oldest entry is
  // older than RTC_SESS_INFO_AGE_MS.
  while (!ctx->sess_info.empty() &&
         (ctx->sess_info.size() > RTC_SESS_INFO_MAX ||
          zubo_p2p_misc_time_expired(ctx->sess_info.front().created_ms, RTC_SESS_INFO_AGE_MS))) {
    P2P_LOG_DEBUG("ctx_del_session: session id: %s\n", ctx->sess_info.front().session_id);
    ctx->sess_info.pop_front();
  }
  return 0;
}

void ctx_del_session(rtc_ctx_t* ctx, const char* session_id) {
  std::lock_guard lock(ctx->sess_info_mutex);
  // Removes every matching entry, comparing up to the field's capacity minus the terminator.
  std::erase_if(ctx->sess_info, [&](const rtc_sess_info_t& e) {
    return strncmp(e.session_id, session_id, sizeof(e.session_id) - 1) == 0;
  });
}

void ctx_set_signaling(rtc_ctx_t* ctx, const char* text, int length, const char* user_str) {
  // A length of 0 or less parses nothing and is logged as not JSON.
  cJSON* msg = cJSON_ParseWithLength(text, length > 0 ? static_cast<size_t>(length) : 0);
  if (msg == nullptr) {
    P2P_LOG_ERROR("set signaling: not a json(%d bytes)\n", length);
    return;
  }
  const cJSON* header = cJSON_GetObjectItemCaseSensitive(msg, "header");
  const char* session_id = json_string(header, "sessionid");
  const char* from = json_string(header, "from");
  const char* type = json_string(header, "type");
  const char* path = json_string(header, "path");
  if (!cJSON_IsObject(header) || session_id == nullptr || from == nullptr || type == nullptr) {
    P2P_LOG_ERROR("set signaling: invalid json\n");
    cJSON_Delete(msg);
    return;
  }
  // A missing path counts as MQTT.
  if (path == nullptr) path = "mqtt";
  // Only offers are deduplicated. A repeated one becomes a retransmit_signaling command, so the
  // worker re-sends its answer instead of starting again.
  if (strcmp(type, "offer") == 0 && ctx_add_session(ctx, session_id) != 0) {
    P2P_LOG_INFO("got repeated offer, drop\n");
    cJSON* cmd = cJSON_CreateObject();
    cJSON* args = cJSON_AddObjectToObject(cmd, "args");
    cJSON_AddStringToObject(cmd, "cmd", "retransmit_signaling");
    cJSON_AddStringToObject(args, "session_id", session_id);
    cJSON_AddStringToObject(args, "remote_id", from);
    cJSON_AddStringToObject(args, "path", path);
    if (char* printed = cJSON_PrintUnformatted(cmd); printed != nullptr) {
      ctx_post_control(ctx, printed, static_cast<int>(strlen(printed)));
      cJSON_free(printed);
    }
    cJSON_Delete(cmd);
  } else {
    // The raw text is queued with no wake-up, so the worker takes it on its next timer turn at the
    // latest.
    zubo_p2p_msg_queue_put(ctx->worker_queue, RTC_TOPIC_SIGNALING, text, length);
  }
  // The user string goes onto each matching entry. An entry exists for a first offer or for an id
  // registered earlier.
  if (user_str != nullptr) {
    std::lock_guard lock(ctx->sess_info_mutex);
    for (rtc_sess_info_t& e : ctx->sess_info) {
      if (strncmp(e.session_id, session_id, sizeof(e.session_id) - 1) != 0) continue;
      copy_text(e.user_str, user_str);
      P2P_LOG_DEBUG("ctx_set_user_string: session id: %s, user str: %s\n", e.session_id, e.user_str);
    }
  }
  cJSON_Delete(msg);
}

// ---- Outgoing signalling ----

int ctx_post_signaling(rtc_ctx_t* ctx, const char* text, int path) {
  zubo_p2p_msg_queue_t* q = nullptr;
  // HTTP texts share the MQTT queue and its thread.
  if (path == RTC_SIGNALING_PATH_LAN) {
    q = ctx->lan_queue;
  } else if (path == RTC_SIGNALING_PATH_MQTT || path == RTC_SIGNALING_PATH_HTTP) {
    q = ctx->mqtt_queue;
  } else {
    return -1;
  }
  // At RTC_QUEUE_GATE or more waiting texts, this one is dropped, and 0 is still returned.
  if (zubo_p2p_msg_queue_size(q) < RTC_QUEUE_GATE) {
    zubo_p2p_msg_queue_put(q, RTC_TOPIC_SIGNALING, text, static_cast<int>(strlen(text)));
  }
  return 0;
}

namespace {

// The header object of a parsed outgoing text, or null.
cJSON* header_of(cJSON* msg) {
  cJSON* header = cJSON_GetObjectItemCaseSensitive(msg, "header");
  // Null for a failed parse, a non-object root or a missing header.
  return cJSON_IsObject(msg) && cJSON_IsObject(header) ? header : nullptr;
}

// Sets "path" in the header and prints the whole text compactly.
char* print_with_path(cJSON* msg, cJSON* header, const char* path) {
  // Any existing path is removed first, so the header holds exactly one.
  cJSON_DeleteItemFromObjectCaseSensitive(header, "path");
  if (cJSON_AddStringToObject(header, "path", path) == nullptr) return nullptr;
  return cJSON_PrintUnformatted(msg);
}

}  // namespace

char* ctx_signaling_set_path(const char* text, const char* path) {
  // Null when parsing fails or there is no header object; otherwise a string allocated by cJSON.
  cJSON* msg = cJSON_Parse(text);
  cJSON* header = header_of(msg);
  char* out = header != nullptr ? print_with_path(msg, header, path) : nullptr;
  cJSON_Delete(msg);
  return out;
}

void ctx_signaling_output(rtc_ctx_t* ctx, const char* text, int path) {
  cJSON* msg = cJSON_Parse(text);
  cJSON* header = header_of(msg);
  const bool lan = path == RTC_SIGNALING_PATH_LAN;
  // Writes "lan" for the LAN path and "mqtt" for every other path.
  char* out = header != nullptr ? print_with_path(msg, header, lan ? "lan" : "mqtt") : nullptr;
  if (out == nullptr) {
    cJSON_Delete(msg);
    return;
  }
  const char* to = json_string(header, "to");
  const char* moto = json_string(header, "moto_id");
  const int length = static_cast<int>(strlen(out));
  const rtc_options_t& o = ctx->opt;
  // Routing: LAN texts go by "to" to the LAN hook. Otherwise a non-empty moto_id takes precedence
  // over "to". An empty id or a missing hook drops the text.
  if (lan) {
    if (to != nullptr && to[0] != '\0' && o.lan_signaling != nullptr) o.lan_signaling(to, out, length);
  } else if (moto != nullptr && moto[0] != '\0') {
    if (o.moto_signaling != nullptr) o.moto_signaling(moto, out, length);
  } else if (to != nullptr && to[0] != '\0' && o.signaling != nullptr) {
    o.signaling(to, out, length);
  }
  cJSON_free(out);
  cJSON_Delete(msg);
}

// ---- Control commands ----

void ctx_process_control(rtc_ctx_t* ctx, cJSON* msg) {
  const char* name = json_string(msg, "cmd");
  if (name == nullptr) {
    P2P_LOG_ERROR("invalid control msg: invalid json, no cmd field\n");
    return;
  }
  const cJSON* args = cJSON_GetObjectItemCaseSensitive(msg, "args");
  // Commands without an args object are rejected before the name lookup.
  if (!cJSON_IsObject(args)) {
    P2P_LOG_ERROR("invalid control msg: invalid json, no args field\n");
    return;
  }
  P2P_LOG_DEBUG("process control %s\n", name);
  for (const CommandRow& row : kCommands) {
    if (strcmp(row.name, name) == 0) {
      row.fn(ctx, args);
      return;
    }
  }
}

// ---- Session list ----

rtc_session_t* ctx_find_session(rtc_ctx_t* ctx, const char* remote_id, const char* session_id) {
  std::lock_guard lock(ctx->session_mutex);
  for (rtc_session_t* s = ctx->session_list.next; s != &ctx->session_list; s = s->next) {
    // Returns the session without taking a reference, unlike ctx_session_get.
    if (strcmp(s->cfg.remote_id, remote_id) == 0 && strcmp(s->cfg.session_id, session_id) == 0) return s;
  }
  return nullptr;
}

rtc_session_t* ctx_session_get(rtc_ctx_t* ctx, int32_t handle) {
  std::lock_guard lock(ctx->session_mutex);
  for (rtc_session_t* s = ctx->session_list.next; s != &ctx->session_list; s = s->next) {
    if (s->handle != handle) continue;
    // The reference is taken while the session is still on the list, and each one is paired with
    // ctx_session_put.
    std::lock_guard ref(s->ref_mutex);
    ++s->refcount;
    return s;
  }
  return nullptr;
}

void ctx_session_put(rtc_session_t* session) {
  std::lock_guard ref(session->ref_mutex);
  // Only decrements the count; nothing is freed here.
  --session->refcount;
}

void ctx_register_session(rtc_ctx_t* ctx, rtc_session_t* session) {
  {
    std::lock_guard lock(ctx->session_mutex);
    // Pre-increment gives handles from 1 upward.
    session->handle = ++ctx->handle_counter;
    // New sessions are appended at the tail.
    session->prev = ctx->session_list.prev;
    session->next = &ctx->session_list;
    ctx->session_list.prev->next = session;
    ctx->session_list.prev = session;
    ++ctx->session_count;
    std::lock_guard ref(session->ref_mutex);
    // This is the list's own reference, which ctx_unregister_session drops.
    ++session->refcount;
  }
  // Runs after session_mutex is released; a duplicate id is ignored here.
  ctx_add_session(ctx, session->cfg.session_id);
}

void ctx_unregister_session(rtc_ctx_t* ctx, rtc_session_t* session) {
  std::lock_guard lock(ctx->session_mutex);
  session->prev->next = session->next;
  session->next->prev = session->prev;
  // The session is left pointing at itself, and close_flag 2 marks it as removed from the list.
  session->next = session->prev = session;
  session->close_flag = 2;
  --ctx->session_count;
  std::lock_guard ref(session->ref_mutex);
  --session->refcount;
}

void ctx_post_accept_result(rtc_ctx_t* ctx, rtc_session_t* session) {
  // Marked before the record is posted.
  session->accept_posted = 1;
  // Result 1 only when the session reached STREAM, otherwise -1.
  rtc_accept_result_t r{session->handle, session->state == STREAM ? 1 : -1, session->cfg.callee, {}};
  copy_text(r.session_id, session->cfg.session_id);
  std::lock_guard lock(ctx->accept_mutex);
  ctx->accept_list.push_back(r);
  ctx->accept_cond.notify_all();
}

int ctx_post_error_log(zubo_p2p_msg_queue_t* queue) {
  char stamp[64];
  zubo_p2p_misc_log_time(stamp, sizeof(stamp));
  // A fixed debug record with the current timestamp.
  const std::string text =
      std::string("{\"type\":\"debug_log\",\"time\":\"") + stamp + "\",\"error\":\"err occur\"}";
  return zubo_p2p_msg_queue_put(queue, RTC_TOPIC_LOG, text.data(), static_cast<int>(text.size()));
}
