// RTC session: constructor, transports and their callbacks, weights, freeing.
#include "p2p/src/zubo_rtc_session.h"

#include <cstring>
#include <new>

#include "p2p/src/ice/zubo_ice.h"
#include "p2p/src/relay/zubo_tcp_session.h"
#include "p2p/src/relay/zubo_udp_session.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_mbuf.h"
#include "p2p/src/zubo_misc.h"
#include "p2p/src/zubo_pool.h"
#include "p2p/src/zubo_rtc_channel.h"
#include "p2p/src/zubo_rtc_ctx.h"
#include "p2p/src/zubo_rtc_media.h"
#include "p2p/src/zubo_rtc_signaling.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_rtc_session"

namespace {

// Repeat period of each session's state-machine timer. Every start, including `rtc_session_kick`,
// uses a delay of 0, so a step is due at once and then every 5 ms.
constexpr uint64_t kStateTickMs = 5;
// Starting value of the session's retransmit interval, set once at creation.
constexpr uint32_t kFirstRetransmitMs = 1500;

// Draws 4 random bytes into a 32-bit value. `describe` uses it for each SSRC it announces: the
// audio stream, the video stream and the video retransmission stream.
uint32_t random_ssrc() {
  uint32_t v = 0;
  zubo_p2p_misc_random_bytes(reinterpret_cast<uint8_t*>(&v), sizeof(v));
  return v;
}

// Copies a text cut to the field.
template <size_t N>
void put_cut(char (&dst)[N], const char* src) {
  // The copy is bounded to N - 1 so the terminator always fits. With N = 33, a 40-character source
  // keeps its first 32 characters.
  const size_t n = strnlen(src, N - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Milliseconds since the session was created; used only in log lines.
uint64_t cost(const rtc_session_t* s) { return zubo_p2p_misc_get_time_ms() - s->created_ms; }

// A negative status always replaces the slot, and a non-negative one replaces it only when higher.
// With slot 2, a later 1 is ignored, but -1 is stored. The weights are then recomputed and the
// timer restarted, so the state machine sees the change without waiting a tick.
void on_status(rtc_session_t* s, int32_t* slot, int status, const char* word) {
  if (s == nullptr) return;
  P2P_LOG_INFO("rtc session %d on %s status: %d, cost: %llu\n", s->handle, word, status,
               static_cast<unsigned long long>(cost(s)));
  if (status < 0 || status > *slot) *slot = status;
  rtc_session_transport_update(s);
  rtc_session_kick(s);
}

// Every datagram is counted and passed on. Only the first one that arrives while the transport is
// at status 1 promotes it to 2 (data seen) and stamps the time. That promotion recomputes the
// weights, because status 2 ranks above a bare connection. Data arriving at status 0 or -1 is
// delivered without promotion.
void on_data(rtc_session_t* s, int32_t* status, int32_t* bytes, uint64_t* first, const uint8_t* data, size_t len,
             const char* word) {
  if (s == nullptr) return;
  *bytes += static_cast<int32_t>(len);
  if (*status == 1) {
    *status = 2;
    rtc_session_transport_update(s);
    *first = zubo_p2p_misc_get_time_ms();
    P2P_LOG_INFO("rtc %d on %s data, cost: %llu\n", s->handle, word, static_cast<unsigned long long>(cost(s)));
  }
  rtc_session_on_packet(s, data, len);
}

// These helpers recover the session from the user data that `rtc_session_start_transports`
// attached to each transport.
rtc_session_t* of_ice(ice_session_t* ice) { return static_cast<rtc_session_t*>(zubo_p2p_ice_get_user_data(ice)); }
rtc_session_t* of_udp(void* l) {
  return static_cast<rtc_session_t*>(zubo_p2p_udp_session_get_user_data(static_cast<udp_session_t*>(l)));
}
rtc_session_t* of_tcp(void* l) {
  return static_cast<rtc_session_t*>(zubo_p2p_tcp_session_get_user_data(static_cast<tcp_session_t*>(l)));
}

void rtc_on_ice_status(ice_session_t* ice, int state) {
  rtc_session_t* s = of_ice(ice);
  if (s != nullptr) on_status(s, &s->ice_status, state, "ice");
}
void rtc_on_udp_status(void* l, int state) {
  rtc_session_t* s = of_udp(l);
  if (s != nullptr) on_status(s, &s->udp_status, state, "udp");
}
void rtc_on_tcp_status(void* l, int state) {
  rtc_session_t* s = of_tcp(l);
  if (s != nullptr) on_status(s, &s->tcp_status, state, "tcp");
}
void rtc_on_ice_data(ice_session_t* ice, const uint8_t* data, size_t len, const p2p_sockaddr_t*) {
  rtc_session_t* s = of_ice(ice);
  if (s != nullptr) on_data(s, &s->ice_status, &s->ice_recv_bytes, &s->first_ice_data_ms, data, len, "ice");
}
void rtc_on_udp_data(void* l, const uint8_t* data, size_t len) {
  rtc_session_t* s = of_udp(l);
  if (s != nullptr) on_data(s, &s->udp_status, &s->udp_recv_bytes, &s->first_udp_data_ms, data, len, "udp");
}
void rtc_on_tcp_data(void* l, const uint8_t* data, size_t len) {
  rtc_session_t* s = of_tcp(l);
  if (s != nullptr) on_data(s, &s->tcp_status, &s->tcp_recv_bytes, &s->first_tcp_data_ms, data, len, "tcp");
}
// Only the IPv4 and IPv6 families are recorded; any other family is ignored.
void rtc_on_nat_type(ice_session_t* ice, int family, int type) {
  rtc_session_t* s = of_ice(ice);
  if (s == nullptr) return;
  if (family == ZUBO_P2P_AF_INET) s->nat_type_v4 = type;
  if (family == ZUBO_P2P_AF_INET6) s->nat_type_v6 = type;
}

// Shared by the UDP and TCP relays. Callee is reduced to 0 or 1, and `snprintf` cuts each text to
// its field size.
void relay_cfg_fill(relay_cfg_t* rc, const rtc_session_t* s, const char* token, void (*state)(void*, int),
                    void (*data)(void*, const uint8_t*, size_t)) {
  rc->loop = &s->ctx->loop;
  rc->state_cb = state;
  rc->data_cb = data;
  rc->callee = s->cfg.callee != 0 ? 1 : 0;
  snprintf(rc->local_id, sizeof(rc->local_id), "%s", s->ctx->opt.local_id);
  snprintf(rc->remote_id, sizeof(rc->remote_id), "%s", s->cfg.remote_id);
  snprintf(rc->rtc_session_id, sizeof(rc->rtc_session_id), "%s", s->cfg.session_id);
  snprintf(rc->token, sizeof(rc->token), "%s", token);
}

// Fills the local description; 0 or -1.
int describe(rtc_session_t* s) {
  // The callee offers setup "active" and expects the remote to be "passive"; the caller offers
  // "actpass" for both.
  const rtc_session_cfg_t& c = s->cfg;
  const bool callee = c.callee != 0;
  zubo_p2p_sdp_init(&s->local_sdp, c.session_id, s->ctx->opt.local_id, "", c.local_ice_ufrag, c.local_ice_pwd,
                    callee ? ZUBO_P2P_SDP_SETUP_ACTIVE : ZUBO_P2P_SDP_SETUP_ACTPASS);
  zubo_p2p_sdp_init(&s->remote_sdp, "", "", "", nullptr, nullptr,
                    callee ? ZUBO_P2P_SDP_SETUP_PASSIVE : ZUBO_P2P_SDP_SETUP_ACTPASS);
  // A WebRTC session returns from this branch, so it never gets a block allocator or channels.
  // Only the caller adds the audio0 and video0 media sections. Both sides announce PCMU on payload
  // 0 at 8000 Hz mono, H264 on 96 at 90000, and retransmission payload 97 for 96.
  if (c.webrtc != 0) {
    if (rtc_media_create(s) != 0) return -1;
    if (!callee && (zubo_p2p_sdp_add_media(&s->local_sdp, "audio0", "audio") != 0 ||
                    zubo_p2p_sdp_add_media(&s->local_sdp, "video0", "video") != 0)) {
      return -1;
    }
    if (zubo_p2p_sdp_add_audio_codec(&s->local_sdp, "PCMU", 0, random_ssrc(), 8000, 1) != 0 ||
        zubo_p2p_sdp_add_video_codec(&s->local_sdp, "H264", 96, random_ssrc(), 90000, "42001f") != 0 ||
        zubo_p2p_sdp_add_rtx(&s->local_sdp, 96, 97, random_ssrc(), 90000) != 0) {
      return -1;
    }
    return 0;
  }
  // A data session gets a 100-block allocator and its channels. The application line announces
  // AES/KCP with the context's channel limit.
  s->allocator = zubo_p2p_block_allocator_create(ZUBO_P2P_MBUF_BLOCK_UNIT, 100);
  if (s->allocator == nullptr || rtc_channels_create(s) != 0) return -1;
  if (!callee && zubo_p2p_sdp_add_media(&s->local_sdp, "zubo0", "zubo") != 0) return -1;
  if (zubo_p2p_sdp_add_application(&s->local_sdp, "AES/KCP", 6001, static_cast<int>(s->ctx->opt.max_channel_number)) !=
      0) {
    return -1;
  }
  if (!callee) {
    // The caller's key: exactly 32 hex digits.
    zubo_p2p_sdp_t probe{};
    // A key text that does not fit the probe field is refused outright rather than cut. It is then
    // parsed into the session key and written into the local description. The callee sets no key
    // here.
    if (strlen(c.aes_key) >= sizeof(probe.aes_key)) return -1;
    put_cut(probe.aes_key, c.aes_key);
    if (zubo_p2p_sdp_get_aes_key(&probe, s->key, RTC_SESSION_KEY_LEN) != 0) return -1;
    if (zubo_p2p_sdp_set_aes_key(&s->local_sdp, s->key, RTC_SESSION_KEY_LEN) != 0) return -1;
  }
  return 0;
}

// An incoming session that is not connected (yet, or any more): it may give way to a new offer.
bool pending(const rtc_session_t* s) { return s->cfg.callee != 0 && (s->state == P2P_CONNECT || s->state == FAILED); }

// Places held: sessions not closing. A full table has room for a new offer once
// the oldest pending session whose peer has sent no candidate, else the oldest
// pending one, is closed (*victim); connected sessions are never displaced. False
// when the new session may not be made. Called with the session list locked.
bool room_for(rtc_ctx_t* ctx, const rtc_session_cfg_t* cfg, rtc_session_t** victim) {
  // Only sessions not already flagged for closing count as held. Sessions flagged by an earlier
  // call are therefore skipped, and one session is never chosen twice.
  uint32_t held = 0;
  rtc_session_t* silent = nullptr;
  rtc_session_t* oldest = nullptr;
  for (rtc_session_t* s = ctx->session_list.next; s != &ctx->session_list; s = s->next) {
    if (s->close_flag != 0) continue;
    ++held;
    if (!pending(s)) continue;
    if (oldest == nullptr) oldest = s;  // the list is in creation order
    if (silent == nullptr && s->remote_candidates == 0) silent = s;
  }
  *victim = nullptr;
  if (held < ctx->opt.max_session_number) return true;
  // At a full table, only an incoming (callee) offer may displace a session; a caller-side
  // creation is refused. With a limit of 4 and 4 held, if the first pending session has candidates
  // and the second has none, the second is chosen.
  if (cfg->callee == 0) return false;
  *victim = silent != nullptr ? silent : oldest;
  return *victim != nullptr;
}

}  // namespace

// `*reason` becomes `RTC_CLOSE_REASON_LIMIT` only when there is no room. Every other null return
// leaves it 0.
rtc_session_t* ctx_create_session(rtc_ctx_t* ctx, const rtc_session_cfg_t* cfg, int* reason) {
  *reason = 0;
  {
    std::lock_guard lock(ctx->session_mutex);
    rtc_session_t* victim = nullptr;
    if (!room_for(ctx, cfg, &victim)) {
      P2P_LOG_ERROR("incoming connection refused: %d/%u, sessionid: %s\n", ctx->session_count,
                    ctx->opt.max_session_number, cfg->session_id);
      *reason = RTC_CLOSE_REASON_LIMIT;
      return nullptr;
    }
    if (ctx->pending_local_id[0] != '\0') {
      P2P_LOG_ERROR("incoming connection refused: reseting local id\n");
      return nullptr;
    }
    // The victim is only flagged under the lock; its close happens wherever `close_flag` is acted
    // on. The new session is built outside the lock and joins the list only after `describe`
    // succeeds.
    if (victim != nullptr) {
      P2P_LOG_ERROR("rtc session %d not connected, closed for a new offer, sessionid: %s\n", victim->handle,
                    cfg->session_id);
      victim->close_flag = 1;
      rtc_session_set_close_reason(victim, RTC_CLOSE_REASON_LIMIT);
    }
  }
  // Value-initialisation zeroes every field, so the freeing path sees null transports, media,
  // allocator and timer loop.
  auto* s = new (std::nothrow) rtc_session_t{};
  if (s == nullptr) return nullptr;
  s->ctx = ctx;
  s->cfg = *cfg;
  s->state = P2P_CONNECT;
  s->machine.state = P2P_CONNECT;
  s->created_ms = zubo_p2p_misc_get_time_ms();
  s->retransmit_interval_ms = kFirstRetransmitMs;
  // Self-linked as an unlinked node until `ctx_register_session` inserts it.
  s->next = s->prev = s;
  s->outgoing = cJSON_CreateArray();
  s->incoming = cJSON_CreateArray();
  s->timer = static_cast<uv_timer_t*>(zubo_p2p_zalloc(sizeof(uv_timer_t)));
  // `rtc_session_free` copes with this partial state. The timer was zero-allocated and not yet
  // initialised, so its loop is null and it is released with `free`.
  if (s->outgoing == nullptr || s->incoming == nullptr || s->timer == nullptr) {
    rtc_session_free(s);
    return nullptr;
  }
  // After this call the timer has a loop, so freeing must close it through libuv instead.
  uv_timer_init(&ctx->loop, s->timer);
  s->timer->data = s;
  if (describe(s) != 0) {
    P2P_LOG_ERROR("rtc session init failed, sessionid: %s\n", cfg->session_id);
    rtc_session_free(s);
    return nullptr;
  }
  ctx_register_session(ctx, s);
  // The first state-machine step is due at once, repeating every `kStateTickMs`.
  uv_timer_start(s->timer, rtc_session_state_machine, 0, kStateTickMs);
  return s;
}

void rtc_session_kick(rtc_session_t* s) {
  // Restarting with delay 0 makes the next step due immediately instead of up to a tick later; a
  // session without a timer is skipped.
  if (s->timer != nullptr) uv_timer_start(s->timer, rtc_session_state_machine, 0, kStateTickMs);
}

void rtc_session_set_close_reason(rtc_session_t* s, int32_t reason) {
  // The first reason set wins; later ones are ignored.
  if (s->close_reason == 0) s->close_reason = reason;
}

int rtc_session_start_transports(rtc_session_t* s) {
  const rtc_session_cfg_t& c = s->cfg;
  // -1 marks a transport not in use, 0 one that was created. A transport whose creation fails
  // stays null at -1, and the call still returns 0. Only a failure to attach user data returns -1.
  s->ice_status = s->udp_status = s->tcp_status = -1;
  if (c.ice_servers[0] != '\0') {
    ice_config_t ic{};
    ic.on_candidate = rtc_on_local_candidate;
    ic.on_state = rtc_on_ice_status;
    ic.on_data = rtc_on_ice_data;
    ic.on_nat_type = rtc_on_nat_type;
    // The callee takes the controlling ICE role.
    ic.role = c.callee != 0 ? ZUBO_P2P_ICE_ROLE_CONTROLLING : ZUBO_P2P_ICE_ROLE_CONTROLLED;
    ic.loop = &s->ctx->loop;
    put_cut(ic.local_ufrag, s->local_sdp.ice_ufrag);
    put_cut(ic.local_pwd, s->local_sdp.ice_pwd);
    ic.nomination_wait = 200;
    snprintf(ic.ice_servers, sizeof(ic.ice_servers), "%s", c.ice_servers);
    if (zubo_p2p_ice_create(&ic, &s->ice) != 0) {
      P2P_LOG_ERROR("rtc session %d create ice session failed\n", s->handle);
      s->ice = nullptr;
    } else if (zubo_p2p_ice_set_user_data(s->ice, s) != 0) {
      P2P_LOG_ERROR("rtc session %d set ice user data failed\n", s->handle);
      return -1;
    } else {
      s->ice_status = 0;
      // Remote candidates already present in the remote description are fed to the new ICE session
      // here; later ones must come in separately.
      for (zubo_p2p_sdp_candidate_t* cand = s->remote_sdp.candidates; cand != nullptr; cand = cand->next) {
        zubo_p2p_ice_add_remote_candidate(s->ice, cand->line);
      }
    }
  }
  // Reused for TCP; `relay_cfg_fill` sets the same fields again with the TCP token and callbacks.
  relay_cfg_t rc{};
  if (c.udp_relay_token[0] != '\0') {
    relay_cfg_fill(&rc, s, c.udp_relay_token, rtc_on_udp_status, rtc_on_udp_data);
    if (zubo_p2p_udp_session_create(&rc, &s->udp) != 0) {
      P2P_LOG_ERROR("rtc session %d create udp session failed\n", s->handle);
      s->udp = nullptr;
    } else if (zubo_p2p_udp_session_set_user_data(s->udp, s) != 0) {
      P2P_LOG_ERROR("rtc session %d set udp session user data failed\n", s->handle);
      return -1;
    } else {
      s->udp_status = 0;
    }
  }
  if (c.tcp_relay_token[0] != '\0') {
    relay_cfg_fill(&rc, s, c.tcp_relay_token, rtc_on_tcp_status, rtc_on_tcp_data);
    if (zubo_p2p_tcp_session_create(&rc, &s->tcp) != 0) {
      P2P_LOG_ERROR("rtc session %d create tcp session failed\n", s->handle);
      s->tcp = nullptr;
    } else if (zubo_p2p_tcp_session_set_user_data(s->tcp, s) != 0) {
      P2P_LOG_ERROR("rtc session %d set tcp session user data failed\n", s->handle);
      return -1;
    } else {
      s->tcp_status = 0;
    }
  }
  return 0;
}

// Status 2 (data seen) outranks 1 (connected), and ICE ranks above UDP, which ranks above TCP. The
// best transport gets 100, and others still connected keep 100 (ICE) or 10. For example, i=1, u=2,
// t=0 gives 100, 100, 0, and i=0, u=1, t=1 gives 0, 100, 10. All at -1 gives all zero.
void rtc_session_transport_update(rtc_session_t* s) {
  const int32_t i = s->ice_status;
  const int32_t u = s->udp_status;
  const int32_t t = s->tcp_status;
  uint32_t wi = 0;
  uint32_t wu = 0;
  uint32_t wt = 0;
  if (i == 2) {
    wi = 100;
  } else if (u == 2) {
    wi = i >= 1 ? 100 : 0;
    wu = 100;
  } else if (t == 2) {
    wi = i >= 1 ? 100 : 0;
    wu = u >= 1 ? 10 : 0;
    wt = 100;
  } else if (i == 1) {
    wi = 100;
    wu = u >= 1 ? 10 : 0;
    wt = t >= 1 ? 10 : 0;
  } else if (u == 1) {
    wu = 100;
    wt = t >= 1 ? 10 : 0;
  } else {
    wt = t == 1 ? 100 : 0;
  }
  s->weight_ice = wi;
  s->weight_udp = wu;
  s->weight_tcp = wt;
  ++s->transport_updates;
  P2P_LOG_INFO("rtc %d transport update %d: %d %d %d, %u %u %u\n", s->handle, s->transport_updates, i, u, t, wi, wu,
               wt);
}

// A WebRTC session hands datagrams to the media part, any other to its channels.
void rtc_session_on_packet(rtc_session_t* s, const uint8_t* data, size_t len) {
  if (s->cfg.webrtc != 0) {
    rtc_media_on_packet(s, data, len);
  } else {
    rtc_channels_on_packet(s, data, len);
  }
}

void rtc_session_free(rtc_session_t* s) {
  P2P_LOG_INFO("destroy rtc session %d\n", s->handle);
  // Transports first: none of their callbacks may reach the session any more.
  if (s->ice != nullptr) zubo_p2p_ice_destroy(s->ice);
  if (s->udp != nullptr) zubo_p2p_udp_session_destroy(s->udp);
  if (s->tcp != nullptr) zubo_p2p_tcp_session_destroy(s->tcp);
  rtc_media_free(s);
  rtc_channels_free(s);
  if (s->allocator != nullptr) zubo_p2p_block_allocator_destroy(s->allocator);
  cJSON_Delete(s->outgoing);
  cJSON_Delete(s->incoming);
  zubo_p2p_sdp_free(&s->local_sdp);
  zubo_p2p_sdp_free(&s->remote_sdp);
  if (s->timer != nullptr) {
    // A non-null loop means `uv_timer_init` ran, so the handle is stopped and closed. The memory
    // is released by the close callback later, which is why it is not freed here while `delete`
    // proceeds.
    if (s->timer->loop != nullptr) {
      uv_timer_stop(s->timer);
      uv_close(reinterpret_cast<uv_handle_t*>(s->timer), zubo_p2p_misc_release_uv_handle);
    } else {
      free(s->timer);
    }
  }
  delete s;
}
