// Incoming P2P signalling texts through the caller-side check, then whatever it
// queued through the worker's control-command path, on a context without threads.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_rtc_ctx.h"

namespace {

rtc_ctx_t* bare_context() {
  auto* ctx = new rtc_ctx_t{};
  ctx->worker_queue = zubo_p2p_msg_queue_create();
  ctx->session_list.next = ctx->session_list.prev = &ctx->session_list;
  ctx->wake_fd = -1;
  zubo_p2p_log_set_quiet(1);
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static rtc_ctx_t* ctx = bare_context();
  if (size > ZUBO_P2P_MSG_MAX) return 0;
  ctx_set_signaling(ctx, reinterpret_cast<const char*>(data), static_cast<int>(size), "fuzz");
  std::vector<char> area(ZUBO_P2P_MSG_MAX + 1);
  for (;;) {
    int topic = -1;
    int length = ZUBO_P2P_MSG_MAX;
    const int rc = zubo_p2p_msg_queue_try_get(ctx->worker_queue, &topic, area.data(), &length);
    if (rc < 0 || (rc == 0 && length == ZUBO_P2P_MSG_MAX)) break;
    if (topic != RTC_TOPIC_CONTROL) continue;
    if (cJSON* msg = cJSON_ParseWithLength(area.data(), static_cast<size_t>(length)); msg != nullptr) {
      ctx_process_control(ctx, msg);
      cJSON_Delete(msg);
    }
  }
  return 0;
}
