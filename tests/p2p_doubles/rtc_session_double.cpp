// Double of the RTC session module: the constructor registers a bare session.
#include <cstring>

#include "tests/p2p_doubles/p2p_doubles.h"

namespace p2p_doubles {

// A function-local static, so every double and test in the process shares one Recorder, built on
// first call; nothing shown here clears it, so its vectors and counters keep growing across tests.
Recorder& recorder() {
  static Recorder r;
  return r;
}

// Fills in only the fields the doubles use; snprintf cuts ids that are too long to fit the cfg
// arrays and always ends them with a terminator.
rtc_session_t* add_session(rtc_ctx_t* ctx, const char* remote_id, const char* session_id, int state) {
  auto* s = new rtc_session_t{};
  s->ctx = ctx;
  s->state = state;
  s->retransmit_interval_ms = 1500;
  snprintf(s->cfg.remote_id, sizeof(s->cfg.remote_id), "%s", remote_id);
  snprintf(s->cfg.session_id, sizeof(s->cfg.session_id), "%s", session_id);
  // The session points to itself in both directions before ctx_register_session puts it on the
  // context's list.
  s->next = s->prev = s;
  ctx_register_session(ctx, s);
  return s;
}

}  // namespace p2p_doubles

rtc_session_t* ctx_create_session(rtc_ctx_t* ctx, const rtc_session_cfg_t* cfg, int* reason) {
  auto& r = p2p_doubles::recorder();
  {
    std::lock_guard lock(r.mutex);
    // The record is kept before the failure check, so failed creations show up in created too.
    r.created.push_back(*cfg);
  }
  // With create_fails set, the double reports reason 0 and returns null without registering
  // anything.
  if (r.create_fails) {
    *reason = 0;
    return nullptr;
  }
  rtc_session_t* s = p2p_doubles::add_session(ctx, cfg->remote_id, cfg->session_id, P2P_CONNECT);
  // Overwrites the whole cfg, so every field the caller passed is kept, not just the two ids that
  // add_session copied.
  s->cfg = *cfg;
  return s;
}

void rtc_session_free(rtc_session_t* session) {
  // freed is atomic, so it is counted without taking the mutex; delete is only right for sessions
  // made by add_session.
  ++p2p_doubles::recorder().freed;
  delete session;
}
