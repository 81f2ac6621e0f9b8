// Double of the signalling module: records what the worker hands it.
#include "p2p/src/zubo_misc.h"
#include "tests/p2p_doubles/p2p_doubles.h"

void ctx_process_signaling(rtc_ctx_t*, cJSON* msg) {
  // Printing and freeing happen outside the lock; a null print result is stored as an empty
  // string, so each call adds exactly one entry.
  char* text = cJSON_PrintUnformatted(msg);
  auto& r = p2p_doubles::recorder();
  std::lock_guard lock(r.mutex);
  r.signaling.emplace_back(text != nullptr ? text : "");
  cJSON_free(text);
}

void rtc_retransmit_signaling(rtc_session_t* session) {
  // The timestamp is written before the handle is recorded, so a caller that sees the handle in
  // retransmitted also finds last_retransmit_ms updated.
  session->last_retransmit_ms = zubo_p2p_misc_get_time_ms();
  auto& r = p2p_doubles::recorder();
  std::lock_guard lock(r.mutex);
  r.retransmitted.push_back(session->handle);
}

void rtc_session_mark_path(rtc_session_t* session, int path) {
  auto& r = p2p_doubles::recorder();
  std::lock_guard lock(r.mutex);
  r.marked.emplace_back(session->handle, path);
}
