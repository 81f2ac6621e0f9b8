// Public calls of the P2P library: signalling in, sessions, data and media.
#include "p2p/src/zubo_rtc.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "p2p/src/kcp/ikcp.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"
#include "p2p/src/zubo_rtc_channel.h"
#include "p2p/src/zubo_rtc_ctx.h"
#include "p2p/src/zubo_rtc_media.h"
#include "p2p/src/zubo_rtc_session.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_rtc"

namespace {

// Connect timeouts are clamped to this range; for example, timeout_ms 500 becomes 1000, and the
// wait for the result then lasts 1000 + kConnectGraceMs = 3000 ms.
constexpr int kConnectMinMs = 1000;
constexpr int kConnectMaxMs = 30000;
constexpr int kConnectGraceMs = 2000;

// Logs once per call when the library is not initialised. The signalling entry points call
// ctx_get_instance directly so that they can log their own message.
rtc_ctx_t* instance() {
  rtc_ctx_t* ctx = ctx_get_instance();
  if (ctx == nullptr) P2P_LOG_ERROR("p2p sdk not inited\n");
  return ctx;
}

// A session held for the length of one call.
class Held {
 public:
  // Takes a session reference through ctx_session_get; the destructor returns it with
  // ctx_session_put on every return path, including early errors. Copying is deleted so the put
  // happens exactly once.
  Held(rtc_ctx_t* ctx, int handle) : s_(ctx_session_get(ctx, handle)) {}
  ~Held() {
    if (s_ != nullptr) ctx_session_put(s_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  rtc_session_t* get() const { return s_; }

 private:
  rtc_session_t* s_;
};

// Builds {"cmd": name, "args": {...}} and hands the text to the worker through ctx_post_control.
// args becomes owned by cmd and is freed with it, even when printing fails; a null args is sent as
// an empty object. Returns -1 only when printing fails.
int post_command(rtc_ctx_t* ctx, const char* name, cJSON* args) {
  cJSON* cmd = cJSON_CreateObject();
  cJSON_AddStringToObject(cmd, "cmd", name);
  cJSON_AddItemToObject(cmd, "args", args != nullptr ? args : cJSON_CreateObject());
  char* text = cJSON_PrintUnformatted(cmd);
  cJSON_Delete(cmd);
  if (text == nullptr) return -1;
  ctx_post_control(ctx, text, static_cast<int>(strlen(text)));
  cJSON_free(text);
  return 0;
}

// Null when obj is null, the member is missing, or the member is not a string; callers rely on
// this to reject malformed input without further checks.
const char* json_string(const cJSON* obj, const char* name) {
  return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj, name));
}

// Overwrites a string member with random characters of the same length.
bool randomize(cJSON* obj, const char* name) {
  cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  // The caller has already checked that the member is a string; the buffer is sized to the old
  // text plus its terminator.
  std::string value(strlen(item->valuestring) + 1, '\0');
  return zubo_p2p_misc_random_string(value.data(), static_cast<int>(value.size())) == 0 &&
         cJSON_SetValuestring(item, value.c_str()) != nullptr;
}

// A fresh session key: 16 random bytes as 32 hex digits.
bool random_key(cJSON* obj) {
  uint8_t key[RTC_SESSION_KEY_LEN];
  char hex[2 * RTC_SESSION_KEY_LEN + 1];
  if (zubo_p2p_misc_random_bytes(key, sizeof(key)) != 0 ||
      zubo_p2p_misc_bytes_to_hex(hex, sizeof(hex), key, sizeof(key), 0) != 0) {
    return false;
  }
  cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, "aesKey");
  return cJSON_SetValuestring(item, hex) != nullptr;
}

// Exactly 2 * RTC_SESSION_KEY_LEN hex digits; isxdigit accepts both cases, so upper-case keys also
// pass.
bool is_key_text(const char* text) {
  if (strlen(text) != 2 * RTC_SESSION_KEY_LEN) return false;
  return std::all_of(text, text + 2 * RTC_SESSION_KEY_LEN, [](char c) { return isxdigit(static_cast<unsigned char>(c)); });
}

// Completes the connect token; its "session" object, or null when unusable.
cJSON* ctx_check_connect_token(cJSON* token, bool lan_mode) {
  // A token that failed to parse arrives here as null and is rejected.
  if (!cJSON_IsObject(token)) return nullptr;
  cJSON* session = cJSON_GetObjectItemCaseSensitive(token, "session");
  bool added = false;
  // No session object: one is built whose placeholder lengths set the lengths of the random values
  // that replace them below. sessionId gets 32 characters, icePassword 24, iceUfrag 4; uid and
  // devId stay empty.
  if (session == nullptr) {
    session = cJSON_AddObjectToObject(token, "session");
    const std::string filler[] = {std::string(32, 'x'), std::string(24, 'x'), std::string(4, 'x'),
                                  std::string(32, '0')};
    cJSON_AddStringToObject(session, "uid", "");
    cJSON_AddStringToObject(session, "devId", "");
    cJSON_AddStringToObject(session, "sessionId", filler[0].c_str());
    cJSON_AddStringToObject(session, "icePassword", filler[1].c_str());
    cJSON_AddStringToObject(session, "iceUfrag", filler[2].c_str());
    cJSON_AddStringToObject(session, "aesKey", filler[3].c_str());
    added = true;
  }
  if (!cJSON_IsObject(session)) return nullptr;
  // Each of the six members must be a string, including in a session object the caller supplied.
  for (const char* name : {"uid", "devId", "sessionId", "icePassword", "iceUfrag", "aesKey"}) {
    if (json_string(session, name) == nullptr) return nullptr;
  }
  // A caller-supplied session keeps its identifiers and key unless lan_mode is set, which always
  // regenerates them.
  if (added || lan_mode) {
    if (!randomize(session, "sessionId") || !randomize(session, "icePassword") || !randomize(session, "iceUfrag") ||
        !random_key(session)) {
      return nullptr;
    }
  }
  // This check matters for caller-supplied keys; a regenerated key always has the right form.
  return is_key_text(json_string(session, "aesKey")) ? session : nullptr;
}

// Waits for the first accept record that matches; false when the deadline passed.
template <typename Match>
bool take_record(rtc_ctx_t* ctx, Match match, rtc_accept_result_t* out, const std::chrono::steady_clock::time_point* deadline) {
  // The mutex is held across the search and released while waiting, so a spurious wake-up only
  // rescans. The matched record is copied out and erased, so exactly one caller takes it. A null
  // deadline waits without limit.
  std::unique_lock lock(ctx->accept_mutex);
  for (;;) {
    auto it = std::find_if(ctx->accept_list.begin(), ctx->accept_list.end(), match);
    if (it != ctx->accept_list.end()) {
      *out = *it;
      ctx->accept_list.erase(it);
      return true;
    }
    if (deadline == nullptr) {
      ctx->accept_cond.wait(lock);
    } else if (ctx->accept_cond.wait_until(lock, *deadline) == std::cv_status::timeout) {
      return false;
    }
  }
}

// Data channels are numbered 0 to channel_count - 1. The control channel sits at index
// channel_count and is reached only through the ctrl path. fmt receives the handle, the channel
// and the count.
int checked_channel(const rtc_session_t* s, int channel, const char* fmt) {
  const int count = static_cast<int>(s->cfg.channel_count);
  if (channel < 0 || channel >= count) {
    zubo_p2p_log_write(ZUBO_P2P_LOG_ERROR, ZUBO_P2P_LOG_SOURCE, __LINE__, fmt, s->handle, channel, count);
    return RTC_ERR_INVALID;
  }
  return 0;
}

// KCP sessions only (webrtc == 0). The result is rtc_channel_write's: bytes accepted, or a
// negative code.
int send_on(int handle, int channel, bool ctrl, const char* data, int length, int wait_ms) {
  rtc_ctx_t* ctx = instance();
  if (ctx == nullptr) return RTC_ERR_NOT_INIT;
  Held held(ctx, handle);
  rtc_session_t* s = held.get();
  if (s == nullptr || s->cfg.webrtc != 0) return RTC_ERR_NO_SESSION;
  if (!ctrl && checked_channel(s, channel, "rtc %d send: invalid channel number: %d/%d\n") != 0) return RTC_ERR_INVALID;
  const int index = ctrl ? static_cast<int>(s->cfg.channel_count) : channel;
  return rtc_channel_write(s, index, reinterpret_cast<const uint8_t*>(data), length, wait_ms);
}

// On errors found before reading, *length is reset to 0 here; on the read path, rtc_channel_read
// sets *length itself.
int recv_on(int handle, int channel, bool ctrl, char* buf, int* length, int wait_ms) {
  rtc_ctx_t* ctx = instance();
  if (ctx == nullptr) return RTC_ERR_NOT_INIT;
  Held held(ctx, handle);
  rtc_session_t* s = held.get();
  int rc = 0;
  if (s == nullptr || s->cfg.webrtc != 0) {
    rc = RTC_ERR_NO_SESSION;
  } else if (!ctrl && checked_channel(s, channel, "rtc %d recv: invalid channel number: %d/%d\n") != 0) {
    rc = RTC_ERR_INVALID;
  } else {
    const int index = ctrl ? static_cast<int>(s->cfg.channel_count) : channel;
    return rtc_channel_read(s->channels, index, reinterpret_cast<uint8_t*>(buf), length, wait_ms);
  }
  *length = 0;
  return rc;
}

}  // namespace

uint32_t zubo_p2p_rtc_get_version() { return ZUBO_P2P_RTC_VERSION; }

int zubo_p2p_rtc_get_ability() { return 3; }

// The text is passed on only when it is non-empty, but the worker is woken in every case.
int zubo_p2p_rtc_set_signaling(void*, const char* text, int length) {
  rtc_ctx_t* ctx = ctx_get_instance();
  if (ctx == nullptr) {
    P2P_LOG_ERROR("set signaling: sdk not init\n");
    return RTC_ERR_NOT_INIT;
  }
  if (text != nullptr && length > 0) ctx_set_signaling(ctx, text, length, nullptr);
  ctx_worker_thread_wakeup(ctx);
  return 0;
}

int zubo_p2p_rtc_set_signaling_v2(void*, const char* text, int length, const char* user_str) {
  rtc_ctx_t* ctx = ctx_get_instance();
  if (ctx == nullptr) {
    P2P_LOG_ERROR("set signaling v2: sdk not init\n");
    return RTC_ERR_NOT_INIT;
  }
  if (text != nullptr && length > 0) ctx_set_signaling(ctx, text, length, user_str);
  ctx_worker_thread_wakeup(ctx);
  return 0;
}

// buf stays empty when text does not parse, has no header.sessionid, or matches no entry. When
// several entries match, the last one wins. The result is 0 whenever the library is initialised.
int zubo_p2p_rtc_get_signaling_user_string(void*, const char* text, int, char* buf, int size) {
  rtc_ctx_t* ctx = instance();
  if (ctx == nullptr) return RTC_ERR_NOT_INIT;
  if (buf == nullptr || size <= 0) return 0;
  buf[0] = '\0';
  cJSON* msg = text != nullptr ? cJSON_Parse(text) : nullptr;
  const char* session_id = json_string(cJSON_GetObjectItemCaseSensitive(msg, "header"), "sessionid");
  if (session_id != nullptr) {
    std::lock_guard lock(ctx->sess_info_mutex);
    for (const rtc_sess_info_t& e : ctx->sess_info) {
      if (strncmp(e.session_id, session_id, sizeof(e.session_id) - 1) == 0) snprintf(buf, static_cast<size_t>(size), "%s", e.user_str);
    }
  }
  cJSON_Delete(msg);
  return 0;
}

// Blocks without a deadline, so take_record's result needs no check. A record with handle -1 ends
// the wait with RTC_ERR_LISTEN_BREAK. Failed accepts are closed and the wait resumes.
int zubo_p2p_rtc_listen() {
  rtc_ctx_t* ctx = instance();
  if (ctx == nullptr) return RTC_ERR_NOT_INIT;
  for (;;) {
    rtc_accept_result_t r{};
    take_record(ctx, [](const rtc_accept_result_t& a) { return a.role == 1; }, &r, nullptr);
    if (r.handle == -1) return RTC_ERR_LISTEN_BREAK;
    if (r.result >= 0) return r.handle;
    P2P_LOG_ERROR("accept failed session\n");
    zubo_p2p_rtc_close(r.handle, 0);
  }
}

// Returns once the command is posted, not once listen has returned.
int zubo_p2p_rtc_listen_break() {
  rtc_ctx_t* ctx = instance();
  if (ctx == nullptr) return RTC_ERR_NOT_INIT;
  return post_command(ctx, "listen_break", nullptr);
}

int zubo_p2p_rtc_connect(const char* remote_id, const char* token, int token_len, const char* trace_id,
                         rtc_connect_opt_t opt) {
  rtc_ctx_t* ctx = instance();
  if (ctx == nullptr) return RTC_ERR_NOT_INIT;
  const int timeout = std::clamp(opt.timeout_ms, kConnectMinMs, kConnectMaxMs);
  // The token is parsed only when its length is positive; invalid JSON yields null, which the
  // check below rejects.
  cJSON* tok = token != nullptr && token_len > 0 ? cJSON_ParseWithLength(token, static_cast<size_t>(token_len)) : nullptr;
  cJSON* session = ctx_check_connect_token(tok, opt.lan_mode != 0);
  if (session == nullptr || remote_id == nullptr) {
    P2P_LOG_ERROR("connect failed: invalid token\n");
    cJSON_Delete(tok);
    return RTC_ERR_INVALID;
  }
  // Copied now because tok becomes owned by args and is deleted inside post_command, and session
  // points into tok.
  const std::string session_id = json_string(session, "sessionId");
  cJSON* args = cJSON_CreateObject();
  cJSON_AddStringToObject(args, "remote_id", remote_id);
  cJSON_AddStringToObject(args, "trace_id", trace_id != nullptr ? trace_id : "");
  cJSON_AddItemToObject(args, "token", tok);
  cJSON_AddNumberToObject(args, "timeout_ms", timeout);
  cJSON_AddNumberToObject(args, "lan_mode", opt.lan_mode);
  // A command that was not posted produces no record, so that case also ends in a timeout at the
  // deadline.
  post_command(ctx, "connect", args);
  // The session posts its record within its connect limit; a command that made no
  // session posts a failed one. The grace covers a worker that never got to it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout + kConnectGraceMs);
  rtc_accept_result_t r{};
  const bool got = take_record(
      ctx,
      [&](const rtc_accept_result_t& a) {
        // Only caller-side records (role 0) whose sessionId matches this connect's are taken, so
        // concurrent connects do not take each other's results.
        return a.role == 0 && strncmp(a.session_id, session_id.c_str(), sizeof(a.session_id) - 1) == 0;
      },
      &r, &deadline);
  // A failed record and a missed deadline both return RTC_ERR_TIMEOUT; a failed record that
  // carries a session is closed first.
  if (!got || r.result < 0) {
    if (got && r.handle >= 0) zubo_p2p_rtc_close(r.handle, 0);
    P2P_LOG_ERROR("connect to %s timeout\n", remote_id);
    return RTC_ERR_TIMEOUT;
  }
  P2P_LOG_INFO("connect to %s result %d\n", remote_id, r.handle);
  return r.handle;
}

int zubo_p2p_rtc_connect_break() {
  rtc_ctx_t* ctx = instance();
  if (ctx == nullptr) return RTC_ERR_NOT_INIT;
  return post_command(ctx, "connect_break", nullptr);
}

// The handle is sent as a string and the reason as a number; the close itself is done by the
// worker after this returns.
int zubo_p2p_rtc_close(int handle, int reason) {
  rtc_ctx_t* ctx = instance();
  if (ctx == nullptr) return RTC_ERR_NOT_INIT;
  cJSON* args = cJSON_CreateObject();
  cJSON_AddStringToObject(args, "handle", std::to_string(handle).c_str());
  cJSON_AddNumberToObject(args, "reason", reason);
  return post_command(ctx, "close", args);
}

int zubo_p2p_rtc_get_session_info(int handle, rtc_session_info_t* info) {
  rtc_ctx_t* ctx = instance();
  if (ctx == nullptr) return RTC_ERR_NOT_INIT;
  Held held(ctx, handle);
  const rtc_session_t* s = held.get();
  if (s == nullptr || info == nullptr) return RTC_ERR_NO_SESSION;
  *info = rtc_session_info_t{};
  info->handle = s->handle;
  info->webrtc = s->cfg.webrtc != 0 ? 1 : 0;
  snprintf(info->audio_codec, sizeof(info->audio_codec), "PCMU");
  info->audio_clock = 8000;
  info->audio_channels = 1;
  snprintf(info->video_codec, sizeof(info->video_codec), "H264");
  info->video_clock = 90000;
  // The precision limits how much of cfg.trace_id is read to the field's capacity minus one.
  snprintf(info->trace_id, sizeof(info->trace_id), "%.*s", static_cast<int>(sizeof(info->trace_id) - 1),
           s->cfg.trace_id);
  snprintf(info->session_id, sizeof(info->session_id), "%s", s->cfg.session_id);
  snprintf(info->sub_dev_id, sizeof(info->sub_dev_id), "%s", s->cfg.sub_dev_id);
  info->stream_type = s->cfg.stream_type;
  return 0;
}

int zubo_p2p_rtc_check_session(int handle) {
  rtc_ctx_t* ctx = instance();
  if (ctx == nullptr) return RTC_ERR_NOT_INIT;
  Held held(ctx, handle);
  rtc_session_t* s = held.get();
  if (s == nullptr) return RTC_ERR_NO_SESSION;
  // WebRTC sessions ask the media layer. KCP sessions report closed once channel 0's receive queue
  // is closed.
  if (s->cfg.webrtc != 0) return rtc_media_check(s);
  return zubo_p2p_mbuf_queue_check_closed(s->channels[0].recv_buf) != 0 ? RTC_ERR_CLOSED : 0;
}

int zubo_p2p_rtc_reset_local_id(const char* local_id) {
  rtc_ctx_t* ctx = instance();
  if (ctx == nullptr) return RTC_ERR_NOT_INIT;
  cJSON* args = cJSON_CreateObject();
  cJSON_AddStringToObject(args, "local_id", local_id != nullptr ? local_id : "");
  return post_command(ctx, "reset", args);
}

int zubo_p2p_rtc_set_remote_online(const char* remote_id) {
  rtc_ctx_t* ctx = instance();
  if (ctx == nullptr) return RTC_ERR_NOT_INIT;
  cJSON* args = cJSON_CreateObject();
  cJSON_AddStringToObject(args, "remote_id", remote_id != nullptr ? remote_id : "");
  return post_command(ctx, "set_remote_online", args);
}

int zubo_p2p_rtc_send_data(int handle, int channel, const char* data, int length, int wait_ms) {
  return send_on(handle, channel, false, data, length, wait_ms);
}

int zubo_p2p_rtc_recv_data(int handle, int channel, char* buf, int* length, int wait_ms) {
  return recv_on(handle, channel, false, buf, length, wait_ms);
}

int zubo_p2p_rtc_send_ctrl_data(int handle, const char* data, int length, int wait_ms) {
  // The channel argument is ignored on the ctrl path; the control channel's index comes from
  // channel_count.
  return send_on(handle, 0, true, data, length, wait_ms);
}

int zubo_p2p_rtc_recv_ctrl_data(int handle, char* buf, int* length, int wait_ms) {
  return recv_on(handle, 0, true, buf, length, wait_ms);
}

int zubo_p2p_rtc_check_buffer(int handle, int channel, int* send_excess, int* recv_excess) {
  rtc_ctx_t* ctx = instance();
  if (ctx == nullptr) return RTC_ERR_NOT_INIT;
  Held held(ctx, handle);
  rtc_session_t* s = held.get();
  if (s == nullptr || s->cfg.webrtc != 0) return RTC_ERR_NO_SESSION;
  if (checked_channel(s, channel, "rtc %d check buffer: invalid channel number: %d/%d\n") != 0) return RTC_ERR_INVALID;
  // Either output pointer may be null; rtc_channel_excess skips it.
  rtc_channel_excess(&s->channels[channel], send_excess, recv_excess);
  return 0;
}

int zubo_p2p_rtc_get_send_queue_len(int handle, int channel) {
  rtc_ctx_t* ctx = instance();
  if (ctx == nullptr) return RTC_ERR_NOT_INIT;
  Held held(ctx, handle);
  rtc_session_t* s = held.get();
  if (s == nullptr || s->cfg.webrtc != 0) return RTC_ERR_NO_SESSION;
  if (checked_channel(s, channel, "rtc %d send queue: invalid channel number: %d/%d\n") != 0) return RTC_ERR_INVALID;
  // KCP's count of segments waiting to be sent or acknowledged on this channel.
  return ikcp_waitsnd(s->channels[channel].kcp);
}

int zubo_p2p_rtc_send_frame(int handle, rtc_frame_t* frame) {
  rtc_ctx_t* ctx = instance();
  if (ctx == nullptr) return RTC_ERR_NOT_INIT;
  Held held(ctx, handle);
  rtc_session_t* s = held.get();
  // Frame calls need a WebRTC session; a null frame is also reported as RTC_ERR_NO_SESSION.
  if (s == nullptr || s->cfg.webrtc == 0 || frame == nullptr) return RTC_ERR_NO_SESSION;
  return rtc_media_send_frame(s, frame);
}

int zubo_p2p_rtc_recv_frame(int handle, rtc_frame_t* frame) {
  rtc_ctx_t* ctx = instance();
  if (ctx == nullptr) return RTC_ERR_NOT_INIT;
  // A frame with no usable buffer returns 0 before any session lookup.
  if (frame == nullptr || frame->data == nullptr || frame->capacity <= 0) return 0;
  Held held(ctx, handle);
  rtc_session_t* s = held.get();
  if (s == nullptr || s->cfg.webrtc == 0) return RTC_ERR_NO_SESSION;
  return rtc_media_recv_frame(s, frame);
}
