// Incoming P2P signalling texts through the caller-side check and then the worker's
// processing (signalling messages and the control commands they cause), on a
// context whose loop never runs: sessions are made and freed again per input.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_rtc_ctx.h"
#include "p2p/src/zubo_rtc_signaling.h"

namespace {

// Builds a context whose loop and worker are never started. The session list is a circular list
// whose head points to itself when empty, which is the test reset uses to stop. Limits are set
// small: 3 channels, 4 sessions and 51200-byte buffers per channel.
rtc_ctx_t* bare_context() {
  auto* ctx = new rtc_ctx_t{};
  uv_loop_init(&ctx->loop);
  snprintf(ctx->opt.local_id, sizeof(ctx->opt.local_id), "dev1");
  ctx->opt.max_channel_number = 3;
  ctx->opt.max_session_number = 4;
  for (int n = 0; n < 3; ++n) ctx->opt.max_send_buffer_size[n] = ctx->opt.max_recv_buffer_size[n] = 51200;
  ctx->opt.video_bitrate_kbps = 600;
  // Each pointer-to-member picks one of the four queues, so all of them exist before any input is
  // fed.
  for (auto q : {&rtc_ctx_t::worker_queue, &rtc_ctx_t::async_queue, &rtc_ctx_t::mqtt_queue, &rtc_ctx_t::lan_queue}) {
    ctx->*q = zubo_p2p_msg_queue_create();
  }
  ctx->session_list.next = ctx->session_list.prev = &ctx->session_list;
  ctx->wake_fd = -1;
  zubo_p2p_log_set_quiet(1);
  return ctx;
}

// Frees every session and whatever the input left queued.
void reset(rtc_ctx_t* ctx) {
  // The lock is held only while reading the first session. Unregistering and freeing happen
  // outside it, and each pass removes the head until it points back to the list itself.
  for (;;) {
    rtc_session_t* s = nullptr;
    {
      std::lock_guard lock(ctx->session_mutex);
      if (ctx->session_list.next == &ctx->session_list) break;
      s = ctx->session_list.next;
    }
    ctx_unregister_session(ctx, s);
    rtc_session_free(s);
  }
  // One non-blocking pass, so callbacks already due after the frees run before the next input.
  uv_run(&ctx->loop, UV_RUN_NOWAIT);
  ctx->accept_list.clear();
  ctx->sess_info.clear();
  zubo_p2p_msg_queue_t* empty = zubo_p2p_msg_queue_create();
  // Moving every message into a scratch queue and destroying that queue discards them. The worker
  // queue is left out because the input loop already drains it.
  for (auto q : {ctx->async_queue, ctx->mqtt_queue, ctx->lan_queue}) zubo_p2p_msg_queue_take_all(empty, q);
  zubo_p2p_msg_queue_destroy(empty);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static context serves the whole run, so reset must bring it back to empty after each input.
  static rtc_ctx_t* ctx = bare_context();
  if (size > ZUBO_P2P_MSG_MAX) return 0;
  ctx_set_signaling(ctx, reinterpret_cast<const char*>(data), static_cast<int>(size), "fuzz");
  std::vector<char> area(ZUBO_P2P_MSG_MAX + 1);
  for (;;) {
    int topic = -1;
    int length = ZUBO_P2P_MSG_MAX;
    const int rc = zubo_p2p_msg_queue_try_get(ctx->worker_queue, &topic, area.data(), &length);
    // The loop stops on a negative result, or on zero with the length left at its starting value,
    // which is read as an empty queue.
    if (rc < 0 || (rc == 0 && length == ZUBO_P2P_MSG_MAX)) break;
    cJSON* msg = cJSON_ParseWithLength(area.data(), static_cast<size_t>(length));
    if (msg == nullptr) continue;
    if (topic == RTC_TOPIC_SIGNALING) ctx_process_signaling(ctx, msg);
    if (topic == RTC_TOPIC_CONTROL) ctx_process_control(ctx, msg);
    cJSON_Delete(msg);
  }
  reset(ctx);
  return 0;
}
