// The session's state machine: P2P_CONNECT, DTLS_SRTP_KEY_NEGO, STREAM, FAILED.
#include <cstring>

#include "p2p/src/ice/zubo_ice.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"
#include "p2p/src/zubo_rtc_channel.h"
#include "p2p/src/zubo_rtc_ctx.h"
#include "p2p/src/zubo_rtc_media.h"
#include "p2p/src/zubo_rtc_session.h"
#include "p2p/src/zubo_rtc_signaling.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_rtc_session"

namespace {

// Room for the built description; when the build does not fit, nothing is sent and the session
// carries on without it.
constexpr int kDescriptionRoom = 4096;
// Floor of the resend interval after each doubling, so even a zero starting interval grows as 0 →
// 1000 → 2000 → 4000 ms.
constexpr uint32_t kMinRetransmitMs = 1000;

uint64_t now_ms() { return zubo_p2p_misc_get_time_ms(); }

// Empty configuration text gives null, so its key is left out of the message; text that cJSON
// cannot parse is left out the same way.
cJSON* parse_or_null(const char* text) { return text[0] != '\0' ? cJSON_Parse(text) : nullptr; }

// Sends this side's description ("offer" for a caller, "answer" for a callee).
void send_description(rtc_session_t* s) {
  const char* type = s->cfg.callee != 0 ? "answer" : "offer";
  char sdp[kDescriptionRoom];
  if (zubo_p2p_sdp_build(&s->local_sdp, type, sdp, sizeof(sdp)) < 0) {
    P2P_LOG_ERROR("rtc session %d build %s failed\n", s->handle, type);
    return;
  }
  cJSON* msg = cJSON_CreateObject();
  cJSON_AddStringToObject(msg, "sdp", sdp);
  const char* names[] = {"token", "udp_token", "tcp_token"};
  const char* texts[] = {s->cfg.ice_servers, s->cfg.udp_relay_token, s->cfg.tcp_relay_token};
  // Tokens go out as parsed JSON values, not as strings, under the names session_from_offer looks
  // for on the other side.
  for (int i = 0; i < 3; ++i) {
    if (cJSON* item = parse_or_null(texts[i]); item != nullptr) cJSON_AddItemToObject(msg, names[i], item);
  }
  rtc_signaling_send_own(s, type, msg);
}

// Hands late remote ICE credentials to the agent.
void apply_remote_credentials(rtc_session_t* s) {
  zubo_p2p_sdp_t& r = s->remote_sdp;
  // Both parts must have arrived. They are cleared after the hand-over, so each arrival reaches
  // the agent only once. The first one also stamps answer_ms, which stops connect_handler's
  // resends.
  if (r.ice_ufrag[0] == '\0' || r.ice_pwd[0] == '\0') return;
  if (s->ice != nullptr) zubo_p2p_ice_set_remote_credentials(s->ice, r.ice_ufrag, r.ice_pwd);
  r.ice_ufrag[0] = '\0';
  r.ice_pwd[0] = '\0';
  if (s->answer_ms == 0) s->answer_ms = now_ms();
}

// Entry work of P2P_CONNECT; 0, or 1 when the session fails.
int connect_entry(rtc_session_t* s) {
  const rtc_options_t& o = s->ctx->opt;
  // A WebRTC callee checks the peer's auth text through the option callback; a missing callback
  // counts as a failed check.
  if (s->cfg.webrtc != 0 && s->cfg.callee != 0) {
    const int rc = o.auth != nullptr ? o.auth(o.local_id, static_cast<int>(strlen(o.local_id)), s->cfg.auth,
                                              static_cast<int>(strlen(s->cfg.auth)))
                                     : -1;
    if (rc < 0) {
      rtc_session_set_close_reason(s, RTC_CLOSE_REASON_AUTH);
      P2P_LOG_ERROR("rtc session %d auth failed(%s)\n", s->handle, s->cfg.session_id);
      return 1;
    }
    P2P_LOG_INFO("rtc session %d auth success\n", s->handle);
  }
  if (s->cfg.webrtc != 0 && rtc_dtls_setup(s) != 0) {
    P2P_LOG_ERROR("rtc session %d init mbedtls failed\n", s->handle);
    return 1;
  }
  // Without WebRTC, a callee takes its key from the remote description, while a caller keeps the
  // key it already holds; either way the channels' AES then starts from s->key.
  if (s->cfg.webrtc == 0) {
    // A callee's key comes in the offer: exactly 32 hex digits.
    if ((s->cfg.callee != 0 && zubo_p2p_sdp_get_aes_key(&s->remote_sdp, s->key, RTC_SESSION_KEY_LEN) != 0) ||
        rtc_channels_init_aes(s) != 0) {
      P2P_LOG_ERROR("rtc session %d init mbedtls failed\n", s->handle);
      return 1;
    }
  }
  // The description goes out before the transports start; if any transport cannot start, the
  // session fails.
  send_description(s);
  return rtc_session_start_transports(s) != 0 ? 1 : 0;
}

int connect_handler(void* owner) {
  auto* s = static_cast<rtc_session_t*>(owner);
  // Judging by its use here, enter reports true only on the first tick in the state, so the entry
  // work and the connect limit are set once.
  if (relay_machine_enter(&s->machine, s->cfg.connect_limit_ms) && connect_entry(s) != 0) return 1;
  if (s->connect_break != 0) {
    P2P_LOG_ERROR("rtc session %d connect break\n", s->handle);
    return 1;
  }
  apply_remote_credentials(s);
  // Resends happen only while ICE has no result and no answer has been stamped. They are timed
  // from state entry, not from the last resend: with 1000 ms they fall at 1000, 2000, 4000 ms
  // after entry.
  if (s->ice_status == 0 && s->answer_ms == 0 &&
      zubo_p2p_misc_time_expired(s->machine.start, s->retransmit_interval_ms)) {
    rtc_retransmit_signaling(s);
    s->retransmit_interval_ms *= 2;
    if (s->retransmit_interval_ms < kMinRetransmitMs) s->retransmit_interval_ms = kMinRetransmitMs;
  }
  // Any transport with a positive status is enough; result 0 leads to DTLS_SRTP_KEY_NEGO through
  // kRows.
  if (s->ice_status > 0 || s->udp_status > 0 || s->tcp_status > 0) {
    s->connected_ms = now_ms();
    return 0;
  }
  if (s->close_flag != 0 || s->remote_disconnect != 0) {
    P2P_LOG_INFO("rtc session %d close: %d,%d\n", s->handle, s->close_flag, s->remote_disconnect);
    return 1;
  }
  if (relay_machine_expired(&s->machine)) {
    rtc_session_set_close_reason(s, RTC_CLOSE_REASON_CONNECT_FAILED);
    P2P_LOG_ERROR("rtc session %d connect timeout\n", s->handle);
    return 1;
  }
  // Only when all three paths report failure; a zero status means still trying, so the state waits
  // for the limit instead.
  if (s->ice_status < 0 && s->udp_status < 0 && s->tcp_status < 0) {
    rtc_session_set_close_reason(s, RTC_CLOSE_REASON_CONNECT_FAILED);
    P2P_LOG_ERROR("rtc session %d connect failed\n", s->handle);
    return 1;
  }
  // Result 2 has no row, so the machine stays in this state until the next tick.
  return 2;
}

int key_nego_handler(void* owner) {
  auto* s = static_cast<rtc_session_t*>(owner);
  if (s->connect_break != 0) {
    P2P_LOG_ERROR("rtc session %d connect break\n", s->handle);
    return 1;
  }
  // A session without WebRTC has nothing to negotiate and goes straight to STREAM.
  if (s->cfg.webrtc == 0) return 0;
  relay_machine_enter(&s->machine, rtc_dtls_limit_ms());
  // The handshake is stepped only while the result is pending (0); 1 is success, and any other
  // value falls through to the DTLS close reason below.
  if (s->dtls_result == 0) rtc_dtls_handshake_step(s);
  // DTLS needs ICE or UDP; a TCP relay alone does not keep this state alive.
  if (s->close_flag != 0 || s->remote_disconnect != 0 || (s->ice_status <= 0 && s->udp_status <= 0)) return 1;
  if (s->dtls_result == 1) return 0;
  if (s->dtls_result == 0 && !relay_machine_expired(&s->machine)) return 2;
  rtc_session_set_close_reason(s, RTC_CLOSE_REASON_DTLS);
  return 1;
}

int stream_handler(void* owner) {
  auto* s = static_cast<rtc_session_t*>(owner);
  // STREAM is entered with limit 0, and expiry is never checked here, so it lasts until a close or
  // a keepalive failure.
  if (relay_machine_enter(&s->machine, 0)) {
    if (s->accept_posted == 0) ctx_post_accept_result(s->ctx, s);
    s->stream_ms = now_ms();
  }
  apply_remote_credentials(s);
  if (s->close_flag != 0 || s->remote_disconnect != 0) {
    P2P_LOG_INFO("rtc %d closed by remote or local, local:%d remote:%d\n", s->handle, s->close_flag,
                 s->remote_disconnect);
    return 1;
  }
  // Keepalive is judged by the statuses alone: no transport above zero ends the stream.
  if (s->ice_status <= 0 && s->udp_status <= 0 && s->tcp_status <= 0) {
    P2P_LOG_ERROR("rtc %d keepalive failed\n", s->handle);
    rtc_session_set_close_reason(s, RTC_CLOSE_REASON_KEEPALIVE);
    return 1;
  }
  if (s->cfg.webrtc == 0) {
    rtc_channels_update(s, now_ms());
  } else {
    rtc_media_stream_step(s);
  }
  return 2;
}

int failed_handler(void* owner) {
  auto* s = static_cast<rtc_session_t*>(owner);
  // FAILED has no rows, so it is final. Its entry tells the peer why, closes channels and media,
  // and uploads the connection log exactly once.
  if (relay_machine_enter(&s->machine, 0)) {
    if (s->accept_posted == 0) ctx_post_accept_result(s->ctx, s);
    cJSON* msg = cJSON_CreateObject();
    cJSON_AddNumberToObject(msg, "close_reason_local", s->local_close_reason);
    cJSON_AddNumberToObject(msg, "close_reason", s->close_reason);
    rtc_signaling_send_own(s, "disconnect", msg);
    rtc_channels_close(s);
    rtc_media_close(s);
    s->failed_ms = now_ms();
    ctx_session_upload_log_connection(s);
  }
  // Unregistering is repeated on every tick for as long as the flag reads 1.
  if (s->close_flag == 1) ctx_unregister_session(s->ctx, s);
  return 2;
}

// Indexed by the state value, so this order must match rtc_session_state_t and kNames.
int (*const kHandlers[])(void*) = {connect_handler, key_nego_handler, stream_handler, failed_handler};
const char* const kNames[] = {"P2P_CONNECT", "DTLS_SRTP_KEY_NEGO", "STREAM", "FAILED"};
// Each row reads (state, handler result, next state); results without a row keep the state.
constexpr relay_state_row_t kRows[] = {
    {P2P_CONNECT, 0, DTLS_SRTP_KEY_NEGO}, {P2P_CONNECT, 1, FAILED},
    {DTLS_SRTP_KEY_NEGO, 0, STREAM},      {DTLS_SRTP_KEY_NEGO, 1, FAILED},
    {STREAM, 1, FAILED},
};

void log_change(void* owner, const char* from, const char* to) {
  auto* s = static_cast<rtc_session_t*>(owner);
  P2P_LOG_INFO("rtc session %u state change: %s -> %s\n", static_cast<unsigned>(s->handle), from, to);
  for (int i = 0; i < 4; ++i) {
    // The machine reports names only, so the numeric state is recovered by finding the name in
    // kNames.
    if (strcmp(kNames[i], to) == 0) s->state = i;
  }
}

// The machine is never told the session is gone; freeing is decided after the run, by the
// reference count.
bool never_gone(void*) { return false; }

constexpr relay_machine_def_t kMachine = {kHandlers, kNames, kRows, sizeof(kRows) / sizeof(kRows[0]), log_change,
                                          never_gone};

}  // namespace

const char* rtc_session_state_name(int state) { return state >= 0 && state < 4 ? kNames[state] : "UNKNOWN"; }

void rtc_session_state_machine(uv_timer_t* timer) {
  auto* s = static_cast<rtc_session_t*>(timer->data);
  // One step of the machine per timer tick. The count is then read under the mutex because other
  // threads change it; after rtc_session_free, s must not be touched.
  relay_machine_run(&s->machine, &kMachine, s);
  int32_t refs = 0;
  {
    std::lock_guard lock(s->ref_mutex);
    refs = s->refcount;
  }
  if (refs == 0) rtc_session_free(s);
}
