// Session signalling: incoming messages, outgoing routing and resends, local
// candidates, control-channel records and the connection log.
#include "p2p/src/zubo_rtc_signaling.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "p2p/src/ice/zubo_ice.h"
#include "p2p/src/kcp/ikcp.h"
#include "p2p/src/relay/zubo_tcp_session.h"
#include "p2p/src/relay/zubo_udp_session.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_mbuf.h"
#include "p2p/src/zubo_misc.h"
#include "p2p/src/zubo_rtc_channel.h"
#include "p2p/src/zubo_rtc_ctx.h"
#include "p2p/src/zubo_rtc_session.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_rtc_signaling"

namespace {

// Sessions made from a received offer get a 15 s connect limit.
constexpr uint32_t kOfferConnectLimitMs = 15000;

uint64_t now_ms() { return zubo_p2p_misc_get_time_ms(); }

// Null when the key is absent or its value is not a string.
const char* json_string(const cJSON* obj, const char* name) {
  return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj, name));
}

// Optional header fields read as empty text when they are absent.
const char* opt_string(const cJSON* obj, const char* name) {
  const char* v = json_string(obj, name);
  return v != nullptr ? v : "";
}

// Copies text into a field; false when it does not fit whole.
template <size_t N>
bool fit(char (&dst)[N], const char* src) {
  // Text must fit with its terminator: a 64-byte field takes at most 63 characters, and longer
  // text is refused rather than cut.
  if (strlen(src) >= N) return false;
  snprintf(dst, N, "%s", src);
  return true;
}

// Compact text of an item into a field; false when it does not fit.
template <size_t N>
bool fit_item(char (&dst)[N], const cJSON* item) {
  // An absent item leaves the field empty and counts as fitting; a failed print counts as not
  // fitting.
  dst[0] = '\0';
  if (item == nullptr) return true;
  char* text = cJSON_PrintUnformatted(item);
  const bool ok = text != nullptr && fit(dst, text);
  cJSON_free(text);
  return ok;
}

// Any other word, "mqtt" included, maps to the MQTT path.
int path_code(const char* word) {
  if (strcmp(word, "lan") == 0) return RTC_SIGNALING_PATH_LAN;
  if (strcmp(word, "http") == 0) return RTC_SIGNALING_PATH_HTTP;
  if (strcmp(word, "relay") == 0) return RTC_SIGNALING_PATH_RELAY;
  return RTC_SIGNALING_PATH_MQTT;
}

struct Header {
  const char* from;
  const char* to;
  const char* session_id;
  const char* type;
  const char* sub_dev_id;
  const char* trace_id;
  const char* moto_id;
  const char* path;
};

// The session id goes under "sessionid", the key ctx_process_signaling reads back.
cJSON* make_header(const char* from, const char* to, const char* sub_dev_id, const char* session_id,
                   const char* moto_id, const char* type, const char* trace_id) {
  cJSON* h = cJSON_CreateObject();
  cJSON_AddStringToObject(h, "from", from);
  cJSON_AddStringToObject(h, "to", to);
  cJSON_AddStringToObject(h, "sub_dev_id", sub_dev_id);
  cJSON_AddStringToObject(h, "sessionid", session_id);
  cJSON_AddStringToObject(h, "moto_id", moto_id);
  cJSON_AddStringToObject(h, "type", type);
  cJSON_AddStringToObject(h, "trace_id", trace_id);
  return h;
}

// root takes ownership of header and msg and deletes them with itself, so callers must not use
// either afterwards. A failed print yields an empty string, which callers check.
std::string print_message(cJSON* header, cJSON* msg) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddItemToObject(root, "header", header);
  cJSON_AddItemToObject(root, "msg", msg);
  char* text = cJSON_PrintUnformatted(root);
  std::string out = text != nullptr ? text : "";
  cJSON_free(text);
  cJSON_Delete(root);
  return out;
}

void record(cJSON* array, const char* type, const std::string& text) {
  cJSON* r = cJSON_CreateObject();
  cJSON_AddStringToObject(r, "type", type);
  cJSON_AddNumberToObject(r, "time", static_cast<double>(now_ms()));
  cJSON_AddStringToObject(r, "content", text.c_str());
  cJSON_AddItemToArray(array, r);
}

// Exact text match by a linear scan; records without content are skipped.
bool recorded(const cJSON* array, const std::string& text) {
  const cJSON* r = nullptr;
  cJSON_ArrayForEach(r, array) {
    const char* content = json_string(r, "content");
    if (content != nullptr && text == content) return true;
  }
  return false;
}

// The "disconnect" answer to an offer no session was made for.
void refuse_offer(rtc_ctx_t* ctx, const Header& h, int reason) {
  // reason is ctx_create_session's answer (12 at the session limit, else 0), and the local reason
  // is always 0.
  cJSON* msg = cJSON_CreateObject();
  cJSON_AddNumberToObject(msg, "close_reason_local", 0);
  cJSON_AddNumberToObject(msg, "close_reason", reason);
  const std::string text = print_message(
      make_header(ctx->opt.local_id, h.from, h.sub_dev_id, h.session_id, h.moto_id, "disconnect", h.trace_id), msg);
  // The refusal goes back over the path the offer came in on.
  ctx_post_signaling(ctx, text.c_str(), path_code(h.path));
}

// Creates the callee session of an offer; null when refused (answered).
rtc_session_t* session_from_offer(rtc_ctx_t* ctx, const Header& h, const cJSON* msg) {
  const cJSON* ices = cJSON_GetObjectItemCaseSensitive(msg, "token");
  const cJSON* udp = cJSON_GetObjectItemCaseSensitive(msg, "udp_token");
  const cJSON* tcp = cJSON_GetObjectItemCaseSensitive(msg, "tcp_token");
  // A token of the wrong JSON type is treated as absent, and at least one token must remain for a
  // session to be made.
  if (!cJSON_IsArray(ices)) ices = nullptr;
  if (!cJSON_IsObject(udp)) udp = nullptr;
  if (!cJSON_IsObject(tcp)) tcp = nullptr;
  if (ices == nullptr && udp == nullptr && tcp == nullptr) {
    P2P_LOG_ERROR("invalid signaling: invalid json, no token field\n");
    return nullptr;
  }
  // The configuration is released when this function returns, whatever the outcome.
  auto cfg = std::make_unique<rtc_session_cfg_t>();
  cfg->ctx = ctx;
  cfg->connect_limit_ms = kOfferConnectLimitMs;
  cfg->webrtc = strcmp(opt_string(msg, "mode"), "webrtc") == 0 ? 1 : 0;
  cfg->callee = 1;
  cfg->channel_count = ctx->opt.max_channel_number;
  const cJSON* stream_type = cJSON_GetObjectItemCaseSensitive(msg, "stream_type");
  // An absent, non-numeric or non-positive stream type becomes 0.
  cfg->stream_type = cJSON_IsNumber(stream_type) && stream_type->valueint > 0 ? stream_type->valueint : 0;
  // A text cut to its field would never match the peer's later messages.
  const bool fits = fit(cfg->remote_id, h.from) && fit(cfg->session_id, h.session_id) &&
                    fit(cfg->sub_dev_id, h.sub_dev_id) && fit(cfg->moto_id, h.moto_id) &&
                    fit(cfg->trace_id, h.trace_id) && fit(cfg->auth, opt_string(msg, "auth")) &&
                    fit_item(cfg->ice_servers, ices) && fit_item(cfg->udp_relay_token, udp) &&
                    fit_item(cfg->tcp_relay_token, tcp);
  int reason = 0;
  rtc_session_t* s = nullptr;
  if (!fits) {
    P2P_LOG_ERROR("invalid signaling: offer field too long\n");
  } else if (zubo_p2p_misc_random_string(cfg->local_ice_ufrag, 5) != 0 ||
             zubo_p2p_misc_random_string(cfg->local_ice_pwd, 25) != 0) {
    P2P_LOG_ERROR("create session failed: no random source\n");
  } else {
    s = ctx_create_session(ctx, cfg.get(), &reason);
  }
  if (s == nullptr) {
    P2P_LOG_ERROR("create session failed\n");
    // A refused offer may be tried again with the same id.
    ctx_del_session(ctx, h.session_id);
    refuse_offer(ctx, h, reason);
  }
  return s;
}

void apply_candidate(rtc_session_t* s, const cJSON* msg) {
  const char* line = json_string(msg, "candidate");
  if (line == nullptr) {
    P2P_LOG_ERROR("invalid signaling: type: candidate\n");
    return;
  }
  // The cap counts only stored, non-empty lines; once it is reached, candidates reach neither the
  // description nor the agent.
  if (s->remote_candidates >= RTC_MAX_REMOTE_CANDIDATES) {
    P2P_LOG_ERROR("rtc %d too many remote candidates\n", s->handle);
    return;
  }
  // An empty line is not stored or counted, but it is still passed to the agent.
  if (line[0] != '\0') {
    ++s->remote_candidates;
    zubo_p2p_sdp_add_candidate(&s->remote_sdp, line);
  }
  // Before the agent exists, the candidate is kept only in remote_sdp.
  if (s->ice != nullptr) zubo_p2p_ice_add_remote_candidate(s->ice, line);
}

void apply_description(rtc_session_t* s, const char* type, const cJSON* msg) {
  const char* sdp = json_string(msg, "sdp");
  if (sdp == nullptr) {
    P2P_LOG_ERROR("invalid signaling: type: sdp\n");
    return;
  }
  // The parser takes writable text, so a private copy is made, terminator included.
  std::vector<char> text(sdp, sdp + strlen(sdp) + 1);
  zubo_p2p_sdp_parse(&s->remote_sdp, text.data());
  // The type ("offer" or "answer") tells the negotiation which side the remote description comes
  // from.
  zubo_p2p_sdp_negotiate(&s->local_sdp, &s->remote_sdp, type);
}

// Writes one signalling record on the control channel without waiting.
void send_over_relay(rtc_session_t* s, const char* text) {
  // A new text with "path" set to "relay", released with cJSON_free on every return below.
  char* relay = ctx_signaling_set_path(text, "relay");
  if (relay == nullptr) return;
  const int len = static_cast<int>(strlen(relay));
  if (len > RTC_CTRL_RECORD_TEXT_MAX) {
    P2P_LOG_ERROR("rtc %d signaling of %d bytes kept off the relay\n", s->handle, len);
    cJSON_free(relay);
    return;
  }
  // The record is a 4-byte head (0, 1, then the length big-endian) followed by the text,
  // zero-padded to a multiple of 4: 10 bytes of text give a 16-byte record.
  std::vector<uint8_t> rec(4 + static_cast<size_t>((len + 3) / 4 * 4), 0);
  rec[0] = 0;
  rec[1] = 1;
  rec[2] = static_cast<uint8_t>(len >> 8);
  rec[3] = static_cast<uint8_t>(len);
  memcpy(rec.data() + 4, relay, static_cast<size_t>(len));
  cJSON_free(relay);
  // The control channel sits after the data channels, at index channel_count.
  const int index = static_cast<int>(s->cfg.channel_count);
  // A record cut by a full buffer would break every later one: whole or nothing.
  const int pieces = (static_cast<int>(rec.size()) + RTC_PIECE_MAX - 1) / RTC_PIECE_MAX;
  int rc = -3;
  // Room is checked in whole buffer units for each piece; when it falls short, rc stays -3 and
  // only a log line results.
  if (zubo_p2p_mbuf_queue_room(s->channels[index].send_buf) >= pieces * ZUBO_P2P_MBUF_SIZE) {
    rc = rtc_channel_write(s, index, rec.data(), static_cast<int>(rec.size()), 0);
  }
  if (rc < 0) P2P_LOG_ERROR("rtc %d send signaling through relay failed, ret = %d\n", s->handle, rc);
}

// ---- Connection log ----

int64_t rel(const rtc_session_t* s, uint64_t t) {
  // Milliseconds since the session was created, or -1 for a time never stamped.
  return t != 0 ? static_cast<int64_t>(t - s->created_ms) : -1;
}

// Every "credential" of a token reads "***".
void mask_credentials(cJSON* item) {
  cJSON* child = nullptr;
  // Walks objects and arrays recursively; only string values under the key "credential" are
  // replaced.
  cJSON_ArrayForEach(child, item) {
    if (child->string != nullptr && strcmp(child->string, "credential") == 0 && cJSON_IsString(child)) {
      cJSON_SetValuestring(child, "***");
    } else {
      mask_credentials(child);
    }
  }
}

void add_token(cJSON* obj, const char* name, const char* text) {
  // An empty or unparsable token is left out of the log.
  if (text[0] == '\0') return;
  cJSON* t = cJSON_Parse(text);
  if (t == nullptr) return;
  mask_credentials(t);
  cJSON_AddItemToObject(obj, name, t);
}

cJSON* int_array(const int32_t* values, uint32_t count) {
  cJSON* a = cJSON_CreateArray();
  for (uint32_t i = 0; i < count; ++i) cJSON_AddItemToArray(a, cJSON_CreateNumber(values[i]));
  return a;
}

cJSON* relay_part(const rtc_session_t* s, const relay_info_t* info) {
  cJSON* o = cJSON_CreateObject();
  // Without relay info, "connected" is -1, "server" is empty and "handshakes" is an empty array.
  cJSON_AddNumberToObject(o, "connected", info != nullptr ? static_cast<double>(rel(s, info->connected_time)) : -1);
  cJSON_AddStringToObject(o, "server", info != nullptr ? info->selected_server : "");
  cJSON* hs = cJSON_AddArrayToObject(o, "handshakes");
  if (info == nullptr) return o;
  for (const relay_sock_info_t& k : info->sockets) {
    cJSON* e = cJSON_CreateObject();
    cJSON_AddStringToObject(e, "server", k.server);
    cJSON_AddNumberToObject(e, "connected", static_cast<double>(rel(s, k.connect_time)));
    cJSON_AddNumberToObject(e, "response", static_cast<double>(rel(s, k.response_time)));
    cJSON_AddNumberToObject(e, "complete", static_cast<double>(rel(s, k.complete_time)));
    cJSON_AddItemToArray(hs, e);
  }
  return o;
}

cJSON* candidates_of(const rtc_session_t* s, const zubo_p2p_sdp_t& d) {
  cJSON* a = cJSON_CreateArray();
  for (const zubo_p2p_sdp_candidate_t* c = d.candidates; c != nullptr; c = c->next) {
    cJSON* e = cJSON_CreateObject();
    cJSON_AddStringToObject(e, "candidate", c->line);
    // Candidate times are 32-bit milliseconds, so creation time is cut to 32 bits too, and the
    // difference wraps modulo 2^32.
    cJSON_AddNumberToObject(e, "time", static_cast<double>(c->time_ms - static_cast<uint32_t>(s->created_ms)));
    cJSON_AddItemToArray(a, e);
  }
  return a;
}

void add_handshake(rtc_session_t* s, cJSON* log) {
  cJSON* hs = cJSON_AddObjectToObject(log, "handshake");
  cJSON* time = cJSON_AddObjectToObject(hs, "time");
  cJSON* sig = cJSON_AddObjectToObject(time, "signaling");
  cJSON_AddNumberToObject(sig, "mqtt", static_cast<double>(rel(s, s->path_ms[RTC_SIGNALING_PATH_MQTT])));
  cJSON_AddNumberToObject(sig, "http", static_cast<double>(rel(s, s->path_ms[RTC_SIGNALING_PATH_HTTP])));
  cJSON_AddNumberToObject(sig, "lan", static_cast<double>(rel(s, s->path_ms[RTC_SIGNALING_PATH_LAN])));
  cJSON_AddNumberToObject(sig, "relay", static_cast<double>(rel(s, s->path_ms[RTC_SIGNALING_PATH_RELAY])));
  cJSON_AddNumberToObject(time, "answer", static_cast<double>(rel(s, s->answer_ms)));
  cJSON_AddNumberToObject(time, "dtls_handshake", static_cast<double>(rel(s, s->stream_ms)));
  cJSON_AddNumberToObject(time, "connected", static_cast<double>(rel(s, s->connected_ms)));
  cJSON_AddNumberToObject(time, "remote_online", static_cast<double>(rel(s, s->remote_online_ms)));
  relay_info_t tcp_info;
  relay_info_t udp_info;
  // When the session or its info is missing, the relay part falls back to the -1 and empty fields
  // of relay_part.
  const bool has_tcp = s->tcp != nullptr && zubo_p2p_tcp_session_get_info(s->tcp, &tcp_info) == 0;
  const bool has_udp = s->udp != nullptr && zubo_p2p_udp_session_get_info(s->udp, &udp_info) == 0;
  cJSON_AddItemToObject(hs, "tcp", relay_part(s, has_tcp ? &tcp_info : nullptr));
  cJSON_AddItemToObject(hs, "udp", relay_part(s, has_udp ? &udp_info : nullptr));
  // Zeroed, so without an agent every ICE time logs as -1 and both addresses as empty text.
  ice_info_t ii{};
  const bool has_ice = s->ice != nullptr && zubo_p2p_ice_get_info(s->ice, &ii) == 0;
  cJSON* ice = cJSON_AddObjectToObject(hs, "ice");
  cJSON_AddNumberToObject(ice, "mode", has_ice ? ii.nominated_kind : 0);
  cJSON_AddNumberToObject(ice, "connected", static_cast<double>(rel(s, ii.connected_time)));
  cJSON_AddNumberToObject(ice, "p2p", static_cast<double>(rel(s, ii.first_direct_time)));
  cJSON_AddNumberToObject(ice, "relay", static_cast<double>(rel(s, ii.first_relayed_time)));
  cJSON* nego = cJSON_AddObjectToObject(ice, "nego");
  cJSON_AddStringToObject(nego, "local", ii.local_addr);
  cJSON_AddStringToObject(nego, "remote", ii.remote_addr);
  cJSON_AddItemToObject(hs, "local_candidates", candidates_of(s, s->local_sdp));
  cJSON_AddItemToObject(hs, "remote_candidates", candidates_of(s, s->remote_sdp));
}

void add_open(rtc_session_t* s, cJSON* log) {
  const rtc_options_t& o = s->ctx->opt;
  cJSON* open = cJSON_AddObjectToObject(log, "open");
  cJSON_AddNumberToObject(open, "init_time", static_cast<double>(s->created_ms));
  add_token(open, "ice_token", s->cfg.ice_servers);
  add_token(open, "tcp_token", s->cfg.tcp_relay_token);
  add_token(open, "udp_token", s->cfg.udp_relay_token);
  cJSON_AddNumberToObject(open, "connect_limit_time_ms", s->cfg.connect_limit_ms);
  cJSON_AddNumberToObject(open, "video_bitrate_kbps", o.video_bitrate_kbps);
  cJSON_AddNumberToObject(open, "max_session_number", o.max_session_number);
  cJSON_AddNumberToObject(open, "max_channel_number", o.max_channel_number);
  // Both arrays carry max_channel_number entries, read from the options.
  cJSON_AddItemToObject(open, "max_send_buffer_size", int_array(o.max_send_buffer_size, o.max_channel_number));
  cJSON_AddItemToObject(open, "max_recv_buffer_size", int_array(o.max_recv_buffer_size, o.max_channel_number));
}

void add_close(rtc_session_t* s, cJSON* log) {
  cJSON* close = cJSON_AddObjectToObject(log, "close");
  cJSON_AddNumberToObject(close, "close_time_ms", static_cast<double>(rel(s, s->failed_ms)));
  cJSON_AddNumberToObject(close, "close_reason", s->close_reason);
  cJSON_AddNumberToObject(close, "close_reason_local", s->local_close_reason);
  cJSON_AddNumberToObject(close, "ipv4_nat_type", s->nat_type_v4);
  cJSON_AddNumberToObject(close, "ipv6_nat_type", s->nat_type_v6);
  cJSON* info = cJSON_AddObjectToObject(close, "channel_info");
  const char* names[] = {"write_bytes",        "read_bytes",          "send_bytes",           "recv_bytes",
                         "socket_send_bytes",  "socket_recv_bytes",   "first_send_time_ms",   "first_write_time_ms",
                         "first_read_time_ms", "first_read_try_time_ms", "first_data_time_ms"};
  cJSON* arrays[11];
  for (int i = 0; i < 11; ++i) arrays[i] = cJSON_AddArrayToObject(info, names[i]);
  // Without channels the eleven arrays are still present, but empty.
  if (s->channels == nullptr) return;
  // The control channel is included, since the loop runs through channel_count.
  for (uint32_t c = 0; c <= s->cfg.channel_count; ++c) {
    rtc_channel_t& ch = s->channels[c];
    const uint64_t written = ch.write_bytes.load();
    const uint64_t read = ch.read_bytes.load();
    // KCP-level counts come from application counts: written bytes minus what still waits in the
    // send queue, read bytes plus what waits to be read. With 1000 written and 200 waiting, 800
    // are reported.
    const double values[11] = {
        static_cast<double>(written),
        static_cast<double>(read),
        static_cast<double>(written - ikcp_wait_snd_bytes(ch.kcp)),
        static_cast<double>(read + ikcp_wait_rcv_bytes(ch.kcp)),
        static_cast<double>(ch.socket_send_bytes.load()),
        static_cast<double>(ch.socket_recv_bytes.load()),
        static_cast<double>(rel(s, ch.first_send_ms)),
        static_cast<double>(rel(s, ch.first_write_ms)),
        static_cast<double>(rel(s, ch.first_read_ms)),
        static_cast<double>(rel(s, ch.first_read_try_ms)),
        static_cast<double>(rel(s, ch.first_data_ms)),
    };
    for (int i = 0; i < 11; ++i) cJSON_AddItemToArray(arrays[i], cJSON_CreateNumber(values[i]));
  }
}

}  // namespace

void rtc_session_mark_path(rtc_session_t* s, int path) {
  // Only path codes MQTT through RELAY are stamped, and only on their first arrival; index 0 of
  // path_ms stays unused.
  if (path < RTC_SIGNALING_PATH_MQTT || path > RTC_SIGNALING_PATH_RELAY) return;
  if (s->path_ms[path] == 0) s->path_ms[path] = now_ms();
}

void ctx_process_signaling(rtc_ctx_t* ctx, cJSON* root) {
  const cJSON* header = cJSON_GetObjectItemCaseSensitive(root, "header");
  if (!cJSON_IsObject(header)) {
    P2P_LOG_ERROR("invalid signaling: invalid json, no header field\n");
    return;
  }
  // sub_dev_id, trace_id and moto_id default to empty text; from, to, sessionid and type are
  // required; path may be absent.
  Header h{json_string(header, "from"), json_string(header, "to"), json_string(header, "sessionid"),
           json_string(header, "type"), opt_string(header, "sub_dev_id"), opt_string(header, "trace_id"),
           opt_string(header, "moto_id"), json_string(header, "path")};
  if (h.from == nullptr || h.to == nullptr || h.session_id == nullptr || h.type == nullptr) {
    P2P_LOG_ERROR("invalid signaling: invalid header\n");
    return;
  }
  if (h.path == nullptr) h.path = "mqtt";
  const bool offer = strcmp(h.type, "offer") == 0;
  if (strcmp(h.to, ctx->opt.local_id) != 0) {
    P2P_LOG_ERROR("invalid signaling: invalid local id\n");
    // Its id was taken on arrival: a resend to this device's (new) id is served.
    if (offer) ctx_del_session(ctx, h.session_id);
    return;
  }
  const cJSON* msg = cJSON_GetObjectItemCaseSensitive(root, "msg");
  if (!cJSON_IsObject(msg)) {
    P2P_LOG_ERROR("invalid signaling: invalid json, no msg field\n");
    return;
  }
  P2P_LOG_INFO("process signaling %s, sessionid: %s\n", h.type, h.session_id);
  // Sessions are found by sender and session id; any type other than an offer needs an existing
  // session.
  rtc_session_t* s = ctx_find_session(ctx, h.from, h.session_id);
  if (s == nullptr) {
    if (!offer) {
      P2P_LOG_ERROR("can not find rtc session\n");
      return;
    }
    s = session_from_offer(ctx, h, msg);
    if (s == nullptr) return;
  }
  // The path is stamped before the duplicate check, so a copy arriving over a second path still
  // opens that path for a callee's replies.
  rtc_session_mark_path(s, path_code(h.path));
  // The same message over two paths differs only in "path": it is processed once.
  cJSON* copy = cJSON_Duplicate(root, 1);
  cJSON_DeleteItemFromObjectCaseSensitive(cJSON_GetObjectItemCaseSensitive(copy, "header"), "path");
  char* printed = cJSON_PrintUnformatted(copy);
  cJSON_Delete(copy);
  if (printed == nullptr) return;
  const std::string text = printed;
  cJSON_free(printed);
  // Duplicates are dropped before the cap is checked, so a resend never counts against the 128
  // records.
  if (recorded(s->incoming, text)) return;
  if (cJSON_GetArraySize(s->incoming) >= RTC_MAX_INCOMING_RECORDS) {
    P2P_LOG_ERROR("rtc %d too many incoming signaling messages\n", s->handle);
    return;
  }
  record(s->incoming, h.type, text);
  // A record is kept even when its content is then rejected, so a bad message is not processed
  // twice.
  if (strcmp(h.type, "candidate") == 0) {
    apply_candidate(s, msg);
  } else if (offer || strcmp(h.type, "answer") == 0) {
    apply_description(s, h.type, msg);
  } else if (strcmp(h.type, "disconnect") == 0) {
    s->remote_disconnect = 1;
    rtc_session_set_close_reason(s, RTC_CLOSE_REASON_REMOTE);
  } else {
    P2P_LOG_ERROR("invalid signaling msg type\n");
  }
}

void rtc_send_signaling(rtc_session_t* s, const char* text, int retransmit) {
  rtc_ctx_t* ctx = s->ctx;
  // Only a first send also goes over the relay control channel, and only once channels exist.
  if (retransmit == 0 && s->channels != nullptr) send_over_relay(s, text);
  // A caller sends over LAN on the first send only, and over MQTT every time.
  if (s->cfg.callee == 0) {
    if (retransmit == 0) ctx_post_signaling(ctx, text, RTC_SIGNALING_PATH_LAN);
    ctx_post_signaling(ctx, text, RTC_SIGNALING_PATH_MQTT);
    return;
  }
  // A callee answers only over paths the peer has used: MQTT when MQTT or HTTP was seen, LAN when
  // LAN was seen. A peer heard only over the relay gets no reply on these paths.
  if (s->path_ms[RTC_SIGNALING_PATH_MQTT] != 0 || s->path_ms[RTC_SIGNALING_PATH_HTTP] != 0) {
    ctx_post_signaling(ctx, text, RTC_SIGNALING_PATH_MQTT);
  }
  if (s->path_ms[RTC_SIGNALING_PATH_LAN] != 0) ctx_post_signaling(ctx, text, RTC_SIGNALING_PATH_LAN);
}

void rtc_signaling_send_own(rtc_session_t* s, const char* type, cJSON* msg) {
  const rtc_session_cfg_t& c = s->cfg;
  const std::string text = print_message(
      make_header(s->ctx->opt.local_id, c.remote_id, c.sub_dev_id, c.session_id, c.moto_id, type, c.trace_id), msg);
  if (text.empty()) return;
  P2P_LOG_INFO("rtc %d send %s, %d bytes\n", s->handle, type, static_cast<int>(text.size()));
  rtc_send_signaling(s, text.c_str(), 0);
  // Recorded after sending, so rtc_retransmit_signaling repeats it later.
  record(s->outgoing, type, text);
}

void rtc_signaling_post_report(rtc_session_t* s, cJSON* msg) {
  const rtc_session_cfg_t& c = s->cfg;
  const std::string text = print_message(
      make_header(s->ctx->opt.local_id, c.remote_id, c.sub_dev_id, c.session_id, c.moto_id, "report", c.trace_id), msg);
  // Reports go over MQTT only and are never recorded, so they are never resent.
  if (!text.empty()) ctx_post_signaling(s->ctx, text.c_str(), RTC_SIGNALING_PATH_MQTT);
}

void rtc_retransmit_signaling(rtc_session_t* s) {
  const uint64_t now = now_ms();
  P2P_LOG_INFO("rtc session %d retransmit signaling, time: %llu\n", s->handle, static_cast<unsigned long long>(now));
  s->last_retransmit_ms = now;
  const cJSON* r = nullptr;
  // Every outgoing record is resent with retransmit set, which skips the relay and a caller's LAN
  // path.
  cJSON_ArrayForEach(r, s->outgoing) {
    const char* content = json_string(r, "content");
    if (content != nullptr) rtc_send_signaling(s, content, 1);
  }
}

void rtc_on_local_candidate(ice_session_t* ice, int status, const char* line) {
  auto* s = static_cast<rtc_session_t*>(zubo_p2p_ice_get_user_data(ice));
  P2P_LOG_INFO("on local ice candidate: status[%d] %s\n", status, line != nullptr ? line : "");
  // Candidates with a nonzero status or a null line are ignored; an empty line is still signalled
  // but not added to the local description.
  if (s == nullptr || status != 0 || line == nullptr) return;
  if (line[0] != '\0') zubo_p2p_sdp_add_candidate(&s->local_sdp, line);
  cJSON* msg = cJSON_CreateObject();
  cJSON_AddStringToObject(msg, "candidate", line);
  rtc_signaling_send_own(s, "candidate", msg);
  // Runs the state machine at once so the new candidate is acted on without waiting for the timer.
  rtc_session_kick(s);
}

void rtc_control_record_in(rtc_session_t* s, const char* text, int length) {
  // The record is parsed only to check its sender; an unparsable record has no sender and is
  // dropped.
  cJSON* root = cJSON_ParseWithLength(text, static_cast<size_t>(length));
  const char* from = json_string(cJSON_GetObjectItemCaseSensitive(root, "header"), "from");
  // Only the session's own peer may signal over its channel.
  const bool own = from != nullptr && strcmp(from, s->cfg.remote_id) == 0;
  cJSON_Delete(root);
  if (!own) {
    P2P_LOG_ERROR("rtc %d control record from another sender dropped\n", s->handle);
    return;
  }
  // An accepted record goes through the same entry as signalling from any other path.
  ctx_set_signaling(s->ctx, text, length, nullptr);
}

void ctx_session_upload_log_connection(rtc_session_t* s) {
  rtc_ctx_t* ctx = s->ctx;
  const rtc_session_cfg_t& c = s->cfg;
  cJSON* log = cJSON_CreateObject();
  cJSON_AddStringToObject(log, "type", "connection");
  cJSON_AddStringToObject(log, "connection_type", c.webrtc != 0 ? "webrtc" : "kcp");
  cJSON_AddStringToObject(log, "session_id", c.session_id);
  cJSON_AddStringToObject(log, "trace_id", c.trace_id);
  cJSON_AddStringToObject(log, "moto_id", c.moto_id);
  cJSON_AddNumberToObject(log, "session_handle", s->handle);
  cJSON_AddStringToObject(log, "role", c.callee != 0 ? "callee" : "caller");
  cJSON_AddStringToObject(log, "local_id", ctx->opt.local_id);
  cJSON_AddStringToObject(log, "remote_id", c.remote_id);
  cJSON_AddStringToObject(log, "sub_dev_id", c.sub_dev_id);
  cJSON_AddStringToObject(log, "sdk_version", ZUBO_P2P_RTC_BANNER);
  add_open(s, log);
  add_handshake(s, log);
  add_close(s, log);
  char* text = cJSON_PrintUnformatted(log);
  cJSON_Delete(log);
  if (text == nullptr) {
    P2P_LOG_ERROR("ctx_session_upload_log_connection_open error: print json failed\n");
    return;
  }
  // The log is queued only while the async queue is below its gate; otherwise it is dropped.
  // Either way the text is freed here.
  if (zubo_p2p_msg_queue_size(ctx->async_queue) < RTC_QUEUE_GATE) {
    zubo_p2p_msg_queue_put(ctx->async_queue, RTC_TOPIC_LOG, text, static_cast<int>(strlen(text)));
  }
  cJSON_free(text);
}
