// Media of WebRTC sessions: DTLS-SRTP over the ICE pair, SRTP sessions, the receive
// demultiplexer, frame lists and the streaming step.
#include "p2p/src/zubo_rtc_media.h"

// The SSL layer must come before anything that could pull in the system's SSL headers.
#include "zubo_middleware/tls/mbedtls/ssl.h"

#include <cjson/cJSON.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <srtp2/srtp.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "p2p/src/ice/zubo_ice.h"
#include "p2p/src/rtp/zubo_frame.h"
#include "p2p/src/rtp/zubo_rtcp.h"
#include "p2p/src/rtp/zubo_rtp.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"
#include "p2p/src/zubo_misc_cert.h"
#include "p2p/src/zubo_misc_queue.h"
#include "p2p/src/zubo_rtc.h"
#include "p2p/src/zubo_rtc_ctx.h"
#include "p2p/src/zubo_rtc_session.h"
#include "p2p/src/zubo_rtc_signaling.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_rtc_media"

namespace {

constexpr int kKeyLen = 16;
constexpr int kSaltLen = 14;
constexpr int kMasterLen = kKeyLen + kSaltLen;
constexpr int kKeyMaterialLen = 2 * kMasterLen;
// Room of each packet in both video frame lists.
constexpr int kVideoRoom = 1500;
// Largest datagram built in the RTX area, checked both before and after protection.
constexpr int kAreaSize = 1500;
// Age passed to the outgoing frame list's limit check at the start of every video send.
constexpr uint64_t kStaleMs = 2000;
// At most this many video frames are sent in one streaming step.
constexpr int kFramesPerRun = 5;
// handle_nack treats a packet whose budget still equals this value as being NACKed for the first
// time. That is when it counts the packet as lost and adds to the RTT average.
constexpr int kRtxBudget = 3;
// Bounds for the retransmission interval that handle_nack derives from the first retransmit of a
// packet.
constexpr int kMinRtxIntervalMs = 50;
constexpr int kMaxRtxIntervalMs = 300;
constexpr int kWantRead = MBEDTLS_ERR_SSL_WANT_READ;
// Returned to mbed TLS by the receive callback when the DTLS queue itself fails, as opposed to
// being empty.
constexpr int kRecvFailed = -76;  // mbed TLS "receive failed"
// Bit set in the verify flags to mark the peer certificate as bad.
constexpr int kOtherBadCert = 0x100;

// Counters; those the sending thread writes are atomics, read by the worker's report.
struct out_stats_t {
  // Written by rtc_media_send_frame on the caller's thread. Audio frames are counted before the
  // size check, and video frames before packetizing, so dropped frames are included.
  std::atomic<int32_t> write_cnt{0};
  std::atomic<int32_t> write_bytes{0};
  // Added by count_sent for fresh sends and resends alike, so it includes retransmitted bytes.
  int32_t send_bytes = 0;  // worker
};

// Worker-only NACK statistics. rtp_send_cnt counts only fresh video packets; rtp_lost_cnt counts
// packets on their first NACK; nack_rtt_ms is the running mean of time since the last send at the
// first NACK.
struct video_stats_t {
  int32_t rtp_send_cnt = 0;
  int32_t rtp_lost_cnt = 0;
  int32_t nack_success = 0;
  int32_t nack_not_found = 0;
  int32_t nack_time_limited = 0;
  int32_t nack_budget_limited = 0;
  int32_t nack_rtt_ms = 0;
  uint64_t nack_rtt_total_ms = 0;
};

// read_* is counted by rtc_media_recv_frame on the reading thread, and recv_* by
// rtc_media_rtp_packet on the worker. first_ms is when the first audio packet was accepted, or 0
// if none yet.
struct in_stats_t {
  std::atomic<int32_t> read_cnt{0};
  std::atomic<int32_t> read_bytes{0};
  int32_t recv_cnt = 0;  // worker
  int32_t recv_bytes = 0;
  uint64_t first_ms = 0;
};

// DTLS retransmission timer on the library's monotonic clock.
struct dtls_timer_t {
  // Filled by timer_set. start_ms is when the timer was armed; int_ms and fin_ms are the
  // intermediate and final delays; fin_ms 0 means the timer is cancelled.
  uint64_t start_ms;
  uint32_t int_ms;
  uint32_t fin_ms;
};

}  // namespace

// Per-session media state, reached through session->media. rtc_media_create makes it and
// rtc_media_free releases everything in it.
struct rtc_media_t {
  rtc_dtls_identity_t identity;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  dtls_timer_t timer;
  // Nonzero once the four mbed TLS objects have been initialised. rtc_media_free frees them only
  // in that case.
  int dtls_ready;
  // Set only by the verify callback when the fingerprint matches. A handshake that finishes with
  // this still 0 is treated as failed.
  int peer_verified;

  // Each master is the 16-byte key followed by the 14-byte salt. Both are zeroed as soon as the
  // SRTP sessions exist, and again on failure and on free.
  uint8_t recv_master[kMasterLen];
  uint8_t send_master[kMasterLen];
  srtp_t srtp_in;
  srtp_t srtp_out;
  // Set when both SRTP sessions are created; until then rtc_media_stream_step does nothing.
  int srtp_ready;

  zubo_p2p_rtp_session_t audio_rtp;
  zubo_p2p_rtp_session_t video_rtp;
  // Session of the retransmission stream, used only when RTX is negotiated.
  zubo_p2p_rtp_session_t rtx_rtp;

  zubo_p2p_rtc_frame_list_t* video_out;
  zubo_p2p_rtc_pkt_queue_t* audio_out;
  zubo_p2p_rtc_pkt_queue_t* audio_in;
  zubo_p2p_rtc_frame_list_t* video_in;
  // The DTLS, RTP and RTCP queues are filled by rtc_media_on_packet. They are drained by the DTLS
  // receive callback, rtp_in and rtcp_in respectively.
  zubo_p2p_msg_queue_t* dtls_queue;
  zubo_p2p_msg_queue_t* rtp_queue;
  zubo_p2p_msg_queue_t* rtcp_queue;

  // Audio clock in microseconds from a random start, advanced 125 us per payload byte. A 160-byte
  // frame moves it 20000 us, which moves the RTP timestamp by 160.
  uint64_t audio_clock_us;  // sending thread only
  std::atomic<uint64_t> first_audio_ms{0};
  std::atomic<uint64_t> first_video_ms{0};
  // While set, video frames other than type 2 are skipped. A packetizing failure sets it again, so
  // sending resumes only at the next key frame.
  std::atomic<int> wait_key_frame{1};
  // Time of the last report; 0 until the first streaming step sets it to the stream start.
  uint64_t report_ms;

  out_stats_t audio_stats;
  out_stats_t video_stats;
  video_stats_t video;
  in_stats_t in_audio;
};

namespace {

// Worker-only areas: a received datagram and the RTX build area.
uint8_t g_recv_area[RTC_MEDIA_DATAGRAM_MAX];
// Room for the SRTP trailer past kAreaSize, so srtp_protect can append its tag to a datagram of up
// to kAreaSize bytes inside the area.
uint8_t g_rtx_area[kAreaSize + SRTP_MAX_TRAILER_LEN];
// Atomic because the setter may run on a thread other than the one reading it.
std::atomic<uint32_t> g_dtls_limit_ms{RTC_DTLS_LIMIT_MS};

uint64_t now_ms() { return zubo_p2p_misc_get_time_ms(); }

// ------------------------------------------------------------------ DTLS transport

void timer_set(void* ctx, uint32_t int_ms, uint32_t fin_ms) {
  // Timer callback given to mbed TLS: arming it records the current time. Per the mbed TLS
  // contract, a final delay of 0 cancels it.
  auto* t = static_cast<dtls_timer_t*>(ctx);
  t->start_ms = now_ms();
  t->int_ms = int_ms;
  t->fin_ms = fin_ms;
}

// Follows the mbed TLS timer contract: -1 when cancelled, 2 when the final delay has passed, 1
// when only the intermediate one has, and 0 otherwise. For example, with delays 100 and 400, after
// 150 ms it returns 1.
int timer_get(void* ctx) {
  const auto* t = static_cast<const dtls_timer_t*>(ctx);
  if (t->fin_ms == 0) return -1;
  const uint64_t elapsed = now_ms() - t->start_ms;
  if (elapsed >= t->fin_ms) return 2;
  if (elapsed >= t->int_ms) return 1;
  return 0;
}

// A failed ICE send is reported as WANT_WRITE, so mbed_ssl_handshake returns and is retried on a
// later step rather than failing. Sent bytes are added to the session's ICE counter.
int rtc_dtls_send(void* ctx, const unsigned char* data, size_t len) {
  auto* s = static_cast<rtc_session_t*>(ctx);
  if (s->ice == nullptr || zubo_p2p_ice_send(s->ice, data, len) < 0) return MBEDTLS_ERR_SSL_WANT_WRITE;
  s->ice_sent_bytes += static_cast<int32_t>(len);
  return static_cast<int>(len);
}

// Non-blocking receive for mbed TLS that takes one queued datagram. The in/out length starts as
// the buffer size. An empty queue gives WANT_READ; a queue error gives kRecvFailed.
int rtc_dtls_recv_timeout(void* ctx, unsigned char* buf, size_t size) {
  auto* s = static_cast<rtc_session_t*>(ctx);
  int topic = 0;
  int length = static_cast<int>(size);
  const int rc = zubo_p2p_msg_queue_try_get(s->media->dtls_queue, &topic, buf, &length);
  if (rc < 0) return kRecvFailed;
  if (rc == 0) return kWantRead;
  return length;
}

// Always returns 0 and reports failure only through the flags. Because the auth mode is optional,
// the handshake can still finish, which is why rtc_dtls_handshake_step checks peer_verified
// itself.
int rtc_dtls_verify_cb(void* ctx, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
  auto* s = static_cast<rtc_session_t*>(ctx);
  if (s == nullptr || s->media == nullptr) {
    P2P_LOG_ERROR("on dtls verify cert failed: invalid user data\n");
    *flags |= kOtherBadCert;
    return 0;
  }
  // Only the peer's own certificate is compared with its description.
  if (depth != 0) return 0;
  if (rtc_dtls_verify_fingerprint(s->remote_sdp.fingerprint, crt->raw.p, crt->raw.len) == 0) {
    P2P_LOG_INFO("on dtls verify cert success\n");
    s->media->peer_verified = 1;
    return 0;
  }
  // Records why the session will close, before the flags mark the certificate bad.
  rtc_session_set_close_reason(s, RTC_CLOSE_REASON_FINGERPRINT);
  *flags |= kOtherBadCert;
  return 0;
}

// ------------------------------------------------------------------ keys and SRTP

void wipe_keys(rtc_media_t* m) {
  mbedtls_platform_zeroize(m->recv_master, sizeof(m->recv_master));
  mbedtls_platform_zeroize(m->send_master, sizeof(m->send_master));
}

// RTP and RTCP use the same AES-128-CM/HMAC-SHA1-80 profile with a 128-packet replay window.
// allow_repeat_tx 0 stops libsrtp from protecting a sequence number twice, which is why non-RTX
// resends reuse the stored protected bytes.
void fill_policy(srtp_policy_t* p, srtp_ssrc_type_t type, uint32_t ssrc, uint8_t* key) {
  *p = srtp_policy_t{};
  p->ssrc.type = type;
  p->ssrc.value = ssrc;
  srtp_crypto_policy_set_from_profile_for_rtp(&p->rtp, srtp_profile_aes128_cm_sha1_80);
  srtp_crypto_policy_set_from_profile_for_rtp(&p->rtcp, srtp_profile_aes128_cm_sha1_80);
  p->key = key;
  p->window_size = 128;
  p->allow_repeat_tx = 0;
}

// Takes the exported key material into the two master keys; 0 or -1.
int rtc_dtls_get_srtp_key_material(rtc_session_t* s) {
  rtc_media_t* m = s->media;
  const int profile = mbedtls_ssl_get_dtls_srtp_profile(&m->ssl);
  // This is the only profile rtc_dtls_setup offers, so any other result is refused.
  if (profile != MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80) {
    P2P_LOG_ERROR("dtls srtp: unexpected protection profile %d\n", profile);
    return -1;
  }
  uint8_t material[kKeyMaterialLen + 4];
  size_t len = sizeof(material);
  const int rc = mbedtls_ssl_get_dtls_srtp_key_material(&m->ssl, material, &len);
  if (rc != 0 || len != kKeyMaterialLen) {
    P2P_LOG_ERROR("dtls srtp: key material failed, ret = %d, len = %d\n", rc, static_cast<int>(len));
    mbedtls_platform_zeroize(material, sizeof(material));
    return -1;
  }
  // client key, server key, client salt, server salt
  const uint8_t* client_key = material;
  const uint8_t* server_key = material + kKeyLen;
  const uint8_t* client_salt = material + 2 * kKeyLen;
  const uint8_t* server_salt = client_salt + kSaltLen;
  // The local setup attribute decides the side. A passive local side sends with the server key and
  // salt and receives with the client's; an active side does the reverse.
  const bool server = s->local_sdp.setup == ZUBO_P2P_SDP_SETUP_PASSIVE;
  memcpy(m->send_master, server ? server_key : client_key, kKeyLen);
  memcpy(m->send_master + kKeyLen, server ? server_salt : client_salt, kSaltLen);
  memcpy(m->recv_master, server ? client_key : server_key, kKeyLen);
  memcpy(m->recv_master + kKeyLen, server ? client_salt : server_salt, kSaltLen);
  mbedtls_platform_zeroize(material, sizeof(material));
  return 0;
}

// One inbound session accepts any SSRC with the receive master. One outbound session chains three
// policies, for the audio, video and RTX SSRCs, all using the send master. Returns 0 or -1.
int rtc_srtp_init(rtc_session_t* s) {
  rtc_media_t* m = s->media;
  const zubo_p2p_sdp_t& l = s->local_sdp;
  srtp_policy_t in{};
  fill_policy(&in, ssrc_any_inbound, 0, m->recv_master);
  srtp_policy_t out[3];
  const uint32_t ssrcs[3] = {l.audio.negotiated.ssrc, l.video.negotiated.ssrc, l.video.rtx_ssrc};
  for (int i = 0; i < 3; ++i) {
    fill_policy(&out[i], ssrc_specific, ssrcs[i], m->send_master);
    // Links the three outbound policies into one list, ending after the RTX policy, so srtp_create
    // takes all of them in one call.
    out[i].next = i < 2 ? &out[i + 1] : nullptr;
  }
  srtp_err_status_t rc = srtp_create(&m->srtp_in, &in);
  if (rc != srtp_err_status_ok) {
    m->srtp_in = nullptr;
    P2P_LOG_ERROR("srtp_create failed, res = %d\n", rc);
    return -1;
  }
  rc = srtp_create(&m->srtp_out, out);
  if (rc != srtp_err_status_ok) {
    m->srtp_out = nullptr;
    P2P_LOG_ERROR("srtp_create failed, res = %d\n", rc);
    return -1;
  }
  m->srtp_ready = 1;
  // libsrtp keeps its own key state after srtp_create, so the masters are no longer needed here.
  wipe_keys(m);
  // The RTP sessions take payload types and SSRCs from the local description and stamp every
  // outgoing header after this point.
  zubo_p2p_rtp_session_init(&m->audio_rtp, l.audio.negotiated.pt, l.audio.negotiated.ssrc);
  zubo_p2p_rtp_session_init(&m->video_rtp, l.video.negotiated.pt, l.video.negotiated.ssrc);
  zubo_p2p_rtp_session_init(&m->rtx_rtp, l.video.rtx_pt, l.video.rtx_ssrc);
  return 0;
}

// ------------------------------------------------------------------ sending

bool rtx_negotiated(const rtc_session_t* s) { return s->local_sdp.video.rtx_mode == 2; }

// Returns 0 on success or the negative ICE code, and counts only bytes that were sent.
int send_over_ice(rtc_session_t* s, const uint8_t* data, int len) {
  if (s->ice == nullptr) return -1;
  const int rc = zubo_p2p_ice_send(s->ice, data, static_cast<size_t>(len));
  if (rc >= 0) s->ice_sent_bytes += len;
  return rc < 0 ? rc : 0;
}

// Only fresh video packets raise rtp_send_cnt; resends add bytes only.
void count_sent(rtc_session_t* s, bool video, int len, bool rtp_send) {
  rtc_media_t* m = s->media;
  (video ? m->video_stats : m->audio_stats).send_bytes += len;
  if (video && rtp_send) ++m->video.rtp_send_cnt;
}

// Fresh: stamps, protects in place and sends the packet; resend: sends its stored
// protected bytes again. 0 or a negative code.
int rtc_send_rtp_packet(rtc_session_t* s, int resend, int video, zubo_p2p_rtc_packet_t* p, uint32_t ts) {
  rtc_media_t* m = s->media;
  if (resend == 0) {
    zubo_p2p_rtp_session_t* rtp = video != 0 ? &m->video_rtp : &m->audio_rtp;
    const uint8_t* header = nullptr;
    int header_len = 0;
    zubo_p2p_rtp_set_ts(rtp, ts);
    zubo_p2p_rtp_encode_rtp(rtp, -1, p->marker, p->payload_len, 0, &header, &header_len);
    memcpy(p->rtp_header, header, ZUBO_P2P_RTP_HDR_LEN);
    // The packet's new sequence number is kept, so send_video can index it and handle_nack can
    // find it later.
    p->seq = zubo_p2p_rtp_get_seq(rtp);
    int len = ZUBO_P2P_RTP_HDR_LEN + p->payload_len;
    // Bytes of the unit from the header on; protection runs only with room for the tag.
    const int room = p->capacity - ZUBO_P2P_RTC_PACKET_BOOKKEEPING;
    // Checked before protecting, so the tag srtp_protect appends cannot run past the packet's
    // memory.
    if (len + ZUBO_P2P_SRTP_TAG_LEN > room) {
      P2P_LOG_ERROR("send frame: srtp result len too big, rtp_len = %d\n", len);
      return -1;
    }
    const srtp_err_status_t st = srtp_protect(m->srtp_out, p->rtp_header, &len);
    if (st != srtp_err_status_ok) {
      P2P_LOG_ERROR("send frame: srtp failed, stat = %d\n", st);
      return -1;
    }
    // Checked again because the length returned by srtp_protect is what goes on the wire and is
    // stored.
    if (len > room) {
      P2P_LOG_ERROR("send frame: srtp result len too big, rtp_len = %d\n", len);
      return -1;
    }
    // From here on, length covers the protected bytes, which a non-RTX resend sends unchanged.
    p->length = len;
  }
  // handle_nack measures the time since this moment, whether the send was fresh or a resend.
  p->last_send_ms = now_ms();
  const int rc = send_over_ice(s, p->rtp_header, p->length);
  if (rc != 0) return rc;
  count_sent(s, video != 0, p->length, resend == 0);
  return 0;
}

// Builds the datagram in the RTX area: normal mode as the video stream (the stored
// packet keeps its plain header), RTX mode on the retransmission stream with the
// original sequence in front of the payload. 0 or a negative code.
int rtc_send_rtx_packet(rtc_session_t* s, int rtx, int video, zubo_p2p_rtc_packet_t* p, uint32_t ts) {
  rtc_media_t* m = s->media;
  const uint8_t* header = nullptr;
  int header_len = 0;
  int len = 0;
  // A fresh send in RTX mode takes a new video sequence number but protects a copy in the area.
  // The stored packet keeps its plain header and payload for building RTX packets later.
  if (rtx == 0) {
    zubo_p2p_rtp_set_ts(&m->video_rtp, ts);
    zubo_p2p_rtp_encode_rtp(&m->video_rtp, -1, p->marker, p->payload_len, 0, &header, &header_len);
    memcpy(p->rtp_header, header, ZUBO_P2P_RTP_HDR_LEN);
    p->seq = zubo_p2p_rtp_get_seq(&m->video_rtp);
    len = ZUBO_P2P_RTP_HDR_LEN + p->payload_len;
    if (len > kAreaSize) return -1;
    memcpy(g_rtx_area, p->rtp_header, static_cast<size_t>(len));
  } else {
    // The RTX packet carries the original timestamp from the stored header. Its payload is the
    // 2-byte original sequence number followed by the original payload.
    zubo_p2p_rtp_set_ts(&m->rtx_rtp, zubo_p2p_rtp_rd32(p->rtp_header + 4));
    zubo_p2p_rtp_encode_rtp(&m->rtx_rtp, -1, p->marker, p->payload_len + 2, 0, &header, &header_len);
    len = ZUBO_P2P_RTP_HDR_LEN + 2 + p->payload_len;
    if (len > kAreaSize) return -1;
    memcpy(g_rtx_area, header, ZUBO_P2P_RTP_HDR_LEN);
    // Only the low 16 bits of the stored sequence number are written.
    zubo_p2p_rtp_wr16(g_rtx_area + ZUBO_P2P_RTP_HDR_LEN, static_cast<uint16_t>(p->seq));
    memcpy(g_rtx_area + ZUBO_P2P_RTP_HDR_LEN + 2, zubo_p2p_rtc_packet_payload(p), static_cast<size_t>(p->payload_len));
  }
  const srtp_err_status_t st = srtp_protect(m->srtp_out, g_rtx_area, &len);
  if (st != srtp_err_status_ok) {
    P2P_LOG_ERROR("send frame: srtp failed, stat = %d\n", st);
    return -1;
  }
  // The area has trailer room past kAreaSize, but results longer than kAreaSize are still refused.
  if (len > kAreaSize) {
    P2P_LOG_ERROR("send frame: srtp result len too big, rtp_len = %d\n", len);
    return -1;
  }
  p->last_send_ms = now_ms();
  const int rc = send_over_ice(s, g_rtx_area, len);
  if (rc != 0) return rc;
  // rtx 0 is a fresh send, so only that case raises rtp_send_cnt.
  count_sent(s, video != 0, len, rtx == 0);
  return 0;
}

// Drains every queued audio packet. The timestamp was already written into the header by
// rtc_media_send_frame, and each packet is freed whether or not it was sent.
void send_audio(rtc_session_t* s) {
  rtc_media_t* m = s->media;
  zubo_p2p_rtc_packet_t* p = nullptr;
  while (zubo_p2p_rtc_pkt_queue_pop(m->audio_out, &p) == 0 && p != nullptr) {
    const int rc = rtc_send_rtp_packet(s, 0, 0, p, zubo_p2p_rtp_rd32(p->rtp_header + 4));
    if (rc != 0) P2P_LOG_ERROR("send rtp packet failed, ret = %d\n", rc);
    zubo_p2p_memory_pool_free(p);
  }
}

// Sends up to five frames per step, first applying the age limit to the outgoing list. On a send
// error it returns without advancing, so the failed frame stays current.
void send_video(rtc_session_t* s) {
  rtc_media_t* m = s->media;
  zubo_p2p_rtc_frame_list_check_limit(m->video_out, kStaleMs);
  const bool rtx = rtx_negotiated(s);
  for (int n = 0; n < kFramesPerRun; ++n) {
    zubo_p2p_rtc_packetized_frame_t* f = zubo_p2p_rtc_frame_list_current(m->video_out);
    if (f == nullptr) return;
    // 90 ticks per millisecond; for example, pts 1000 ms gives timestamp 90000.
    const auto ts = static_cast<uint32_t>(f->pts_ms * 90);
    for (zubo_p2p_rtc_packet_t* p = zubo_p2p_rtc_packetized_frame_current(f); p != nullptr;
         p = zubo_p2p_rtc_packetized_frame_advance(f)) {
      const int rc = rtx ? rtc_send_rtx_packet(s, 0, 1, p, ts) : rtc_send_rtp_packet(s, 0, 1, p, ts);
      if (rc != 0) {
        P2P_LOG_ERROR("send rtp packet failed, ret = %d\n", rc);
        return;
      }
      // Indexed by its 16-bit sequence number so handle_nack can find it with
      // zubo_p2p_rtc_frame_list_find_packet.
      zubo_p2p_rtc_frame_list_index_packet(m->video_out, static_cast<uint16_t>(p->seq), p);
      // Keeps the frame's first sequence number, set once, from its first sent packet.
      if (f->first_seq < 0) f->first_seq = static_cast<int>(p->seq & 0xFFFF);
    }
    zubo_p2p_rtc_frame_list_advance(m->video_out);
  }
}

// ------------------------------------------------------------------ receiving

void rtp_in(rtc_session_t* s) {
  rtc_media_t* m = s->media;
  for (;;) {
    int topic = 0;
    int len = sizeof(g_recv_area);
    // A result of 0 or less means the queue is empty or has failed; either ends the drain.
    if (zubo_p2p_msg_queue_try_get(m->rtp_queue, &topic, g_recv_area, &len) <= 0) return;
    if (len < 4) {
      P2P_LOG_ERROR("invalid rtp pkt, len = %d/%d\n", len, static_cast<int>(sizeof(g_recv_area)));
      continue;
    }
    const int pt = g_recv_area[1] & 0x7F;
    if (pt != 0) {
      P2P_LOG_INFO("invalid rtp pt = %d\n", pt);
      continue;
    }
    const srtp_err_status_t st = srtp_unprotect(m->srtp_in, g_recv_area, &len);
    if (st != srtp_err_status_ok) {
      P2P_LOG_ERROR("srtp unprotect failed, ret = %d\n", st);
      continue;
    }
    rtc_media_rtp_packet(s, g_recv_area, len);
  }
}

// Acts only on NACKs whose media SSRC is the local video SSRC. For each sequence number it checks,
// in order: the packet is indexed, it still has budget, and enough time has passed since its last
// send. Then it retransmits it.
void handle_nack(rtc_session_t* s, const uint8_t* payload, int len) {
  rtc_media_t* m = s->media;
  uint32_t ssrcs[2] = {};
  uint16_t* seqs = nullptr;
  const int count = zubo_p2p_rtcp_parse_nack(payload, len, ssrcs, &seqs);
  if (count < 0) return;
  if (ssrcs[1] != s->local_sdp.video.negotiated.ssrc) {
    free(seqs);
    return;
  }
  const bool rtx = rtx_negotiated(s);
  for (int i = 0; i < count; ++i) {
    const uint64_t now = now_ms();
    zubo_p2p_rtc_packet_t* p = nullptr;
    if (zubo_p2p_rtc_frame_list_find_packet(m->video_out, seqs[i], &p) != 0) {
      P2P_LOG_WARN("rtc session %d handle nack %d failed: pkt not found\n", s->handle, seqs[i]);
      ++m->video.nack_not_found;
      continue;
    }
    // Time since the packet's last fresh send or resend.
    const uint64_t elapsed = now - p->last_send_ms;
    if (p->rtx_budget == kRtxBudget) {
      ++m->video.rtp_lost_cnt;
      m->video.nack_rtt_total_ms += elapsed;
      // Running mean over first NACKs. For example, first NACKs after 40 ms and 60 ms give a total
      // of 100 over 2, so 50.
      m->video.nack_rtt_ms = static_cast<int32_t>(m->video.nack_rtt_total_ms / m->video.rtp_lost_cnt);
    }
    if (p->rtx_budget < 1) {
      P2P_LOG_WARN("rtc session %d handle nack %d failed: rtx budget limited\n", s->handle, seqs[i]);
      ++m->video.nack_budget_limited;
      continue;
    }
    if (elapsed < static_cast<uint64_t>(p->rtx_interval_ms)) {
      P2P_LOG_WARN("rtc session %d handle nack %d failed: rtx time limited\n", s->handle, seqs[i]);
      ++m->video.nack_time_limited;
      continue;
    }
    --p->rtx_budget;
    // Set once, on the first retransmit: 80% of the elapsed time, clamped to 50..300. Elapsed 40
    // gives 50; 200 gives 160; 500 gives 300.
    if (p->rtx_interval_ms == 0) {
      int interval = static_cast<int>(elapsed * 8 / 10);
      if (interval < kMinRtxIntervalMs) interval = kMinRtxIntervalMs;
      if (interval > kMaxRtxIntervalMs) interval = kMaxRtxIntervalMs;
      p->rtx_interval_ms = interval;
    }
    // In RTX mode this builds an RTX packet from the stored plain packet; otherwise it resends the
    // stored protected bytes. Either way the timestamp argument is not used.
    const int rc = rtx ? rtc_send_rtx_packet(s, 1, 1, p, 0) : rtc_send_rtp_packet(s, 1, 1, p, 0);
    if (rc != 0) P2P_LOG_ERROR("send rtp packet failed, ret = %d\n", rc);
    P2P_LOG_DEBUG("rtc session %d handle nack %d : budget = %d\n", s->handle, seqs[i], p->rtx_budget);
    // Counted even when the send itself failed.
    ++m->video.nack_success;
  }
  free(seqs);
}

// Names of payload-specific feedback formats, used only for logging.
const char* psfb_name(int fmt) {
  switch (fmt) {
    case 1: return "PLI";
    case 2: return "SLI";
    case 3: return "RPSI";
    case 4: return "FIR";
    case 5: return "TSTR";
    case 6: return "TSTN";
    case 7: return "VBCM";
    case 15: return "application layer";
    default: return nullptr;
  }
}

// h.count carries the format field for feedback packets. Only transport feedback format 1 (generic
// NACK) changes state; reports are dumped and everything else is only logged.
void handle_rtcp_packet(rtc_session_t* s, const zubo_p2p_rtcp_header_t& h, const uint8_t* packet, int total,
                        const uint8_t* payload, int payload_len) {
  switch (h.type) {
    case ZUBO_P2P_RTCP_SR:
    case ZUBO_P2P_RTCP_RR:
      P2P_LOG_DEBUG(h.type == ZUBO_P2P_RTCP_SR ? "Receive Sender report RTCP packet\n"
                                               : "Receive Receiver report RTCP packet\n");
      rtc_rtcp_dump_report(packet, total);
      break;
    case ZUBO_P2P_RTCP_SDES:
      P2P_LOG_DEBUG("Receive SDES RTCP packet\n");
      break;
    case ZUBO_P2P_RTCP_BYE:
      P2P_LOG_DEBUG("Receive BYE RTCP packet\n");
      break;
    case ZUBO_P2P_RTCP_APP:
      P2P_LOG_DEBUG("Receive APP RTCP packet\n");
      break;
    case ZUBO_P2P_RTCP_RTPFB:
      if (h.count == 1) {
        handle_nack(s, payload, payload_len);
      } else {
        P2P_LOG_WARN("Unkown RTCP Transport layer FB message, fmt=%u\n", h.count);
      }
      break;
    case ZUBO_P2P_RTCP_PSFB:
      if (const char* name = psfb_name(h.count); name != nullptr) {
        P2P_LOG_DEBUG("Receive RTCP Payload-specific FB message: %s\n", name);
      } else {
        P2P_LOG_WARN("Unkown RTCP Payload-specific FB message, fmt=%u\n", h.count);
      }
      break;
    default:
      P2P_LOG_WARN("Unkown RTCP type %u\n", h.type);
  }
}

// Each queued datagram is decrypted in place as SRTCP, then walked as a compound packet. Datagrams
// that fail decryption are skipped.
void rtcp_in(rtc_session_t* s) {
  rtc_media_t* m = s->media;
  for (;;) {
    int topic = 0;
    int len = sizeof(g_recv_area);
    if (zubo_p2p_msg_queue_try_get(m->rtcp_queue, &topic, g_recv_area, &len) <= 0) return;
    const srtp_err_status_t st = srtp_unprotect_rtcp(m->srtp_in, g_recv_area, &len);
    if (st != srtp_err_status_ok) {
      P2P_LOG_ERROR("srtp unprotect failed, ret = %d\n", st);
      continue;
    }
    rtc_media_rtcp_packets(s, g_recv_area, len);
  }
}

// ------------------------------------------------------------------ report

int64_t since_stream(const rtc_session_t* s, uint64_t t) {
  // -1 when the event has not happened (time 0); otherwise milliseconds since the session reached
  // streaming.
  return t == 0 ? -1 : static_cast<int64_t>(t) - static_cast<int64_t>(s->stream_ms);
}

// The drop and delay fields are always reported as 0.
cJSON* out_part(const rtc_session_t* s, const out_stats_t& o, uint64_t first) {
  cJSON* j = cJSON_CreateObject();
  cJSON_AddNumberToObject(j, "frame_write_cnt", o.write_cnt.load());
  cJSON_AddNumberToObject(j, "frame_write_drop_cnt", 0);
  cJSON_AddNumberToObject(j, "frame_send_drop_cnt", 0);
  cJSON_AddNumberToObject(j, "frame_send_buf_delay_ms", 0);
  cJSON_AddNumberToObject(j, "frame_send_pacing_delay_ms", 0);
  cJSON_AddNumberToObject(j, "frame_write_bytes", o.write_bytes.load());
  cJSON_AddNumberToObject(j, "frame_send_bytes", o.send_bytes);
  cJSON_AddNumberToObject(j, "frame_first_ms", static_cast<double>(since_stream(s, first)));
  return j;
}

// Builds {"type":"zubo_sdk_webrtc","info":{"out","in","misc"}}. Incoming video is always an empty
// object. The caller-side counters are atomic loads and may be mid-update.
void post_report(rtc_session_t* s) {
  const rtc_media_t* m = s->media;
  cJSON* video = out_part(s, m->video_stats, m->first_video_ms.load());
  const video_stats_t& v = m->video;
  cJSON_AddNumberToObject(video, "rtp_send_cnt", v.rtp_send_cnt);
  cJSON_AddNumberToObject(video, "rtp_lost_cnt", v.rtp_lost_cnt);
  cJSON_AddNumberToObject(video, "rtp_nack_success_cnt", v.nack_success);
  cJSON_AddNumberToObject(video, "rtp_nack_failed_not_found_cnt", v.nack_not_found);
  cJSON_AddNumberToObject(video, "rtp_nack_failed_time_limited_cnt", v.nack_time_limited);
  cJSON_AddNumberToObject(video, "rtp_nack_failed_budget_limited_cnt", v.nack_budget_limited);
  cJSON_AddNumberToObject(video, "rtp_nack_rtt_ms", v.nack_rtt_ms);
  cJSON_AddNumberToObject(video, "rtp_nack_rtt_total_ms", static_cast<double>(v.nack_rtt_total_ms));
  cJSON* out = cJSON_CreateObject();
  cJSON_AddItemToObject(out, "audio", out_part(s, m->audio_stats, m->first_audio_ms.load()));
  cJSON_AddItemToObject(out, "video", video);
  cJSON* audio_in = cJSON_CreateObject();
  const in_stats_t& i = m->in_audio;
  cJSON_AddNumberToObject(audio_in, "frame_read_cnt", i.read_cnt.load());
  cJSON_AddNumberToObject(audio_in, "frame_recv_cnt", i.recv_cnt);
  cJSON_AddNumberToObject(audio_in, "frame_read_bytes", i.read_bytes.load());
  cJSON_AddNumberToObject(audio_in, "frame_recv_bytes", i.recv_bytes);
  cJSON_AddNumberToObject(audio_in, "frame_first_ms", static_cast<double>(since_stream(s, i.first_ms)));
  cJSON* in = cJSON_CreateObject();
  cJSON_AddItemToObject(in, "audio", audio_in);
  cJSON_AddItemToObject(in, "video", cJSON_CreateObject());
  cJSON* misc = cJSON_CreateObject();
  cJSON_AddNumberToObject(misc, "connection_time_ms", static_cast<double>(now_ms() - s->stream_ms));
  cJSON* info = cJSON_CreateObject();
  cJSON_AddItemToObject(info, "out", out);
  cJSON_AddItemToObject(info, "in", in);
  cJSON_AddItemToObject(info, "misc", misc);
  cJSON* msg = cJSON_CreateObject();
  cJSON_AddStringToObject(msg, "type", "zubo_sdk_webrtc");
  cJSON_AddItemToObject(msg, "info", info);
  rtc_signaling_post_report(s, msg);
}

// Queues a datagram when the queue holds fewer than the bound; true when queued.
bool queue_bounded(zubo_p2p_msg_queue_t* q, const uint8_t* data, size_t len) {
  // When the queue is full the datagram is dropped and false is returned.
  if (zubo_p2p_msg_queue_size(q) >= RTC_MEDIA_QUEUE_BOUND) return false;
  return zubo_p2p_msg_queue_put(q, 0, data, static_cast<int>(len)) > 0;
}

}  // namespace

// ==================================================================== interface

void rtc_media_rtp_packet(rtc_session_t* s, const uint8_t* packet, int len) {
  rtc_media_t* m = s->media;
  const uint8_t* header = nullptr;
  const uint8_t* payload = nullptr;
  int payload_len = 0;
  const int rc = zubo_p2p_rtp_decode_rtp(nullptr, packet, len, &header, nullptr, &payload, &payload_len);
  if (rc != 0) {
    P2P_LOG_ERROR("rtp decocde failed, ret = %d\n", rc);
    return;
  }
  if (zubo_p2p_rtp_rd32(header + 8) != s->remote_sdp.audio.negotiated.ssrc) return;
  // Empty payloads and payloads too large for the packet room are both dropped.
  if (payload_len <= 0 || ZUBO_P2P_RTP_HDR_LEN + payload_len > RTC_AUDIO_IN_ROOM) {
    P2P_LOG_WARN("invalid rtp len ? %d/%d\n", payload_len, RTC_AUDIO_IN_ROOM);
    return;
  }
  zubo_p2p_rtc_packet_t* e = zubo_p2p_rtc_packet_alloc(m->audio_in->pool);
  if (e == nullptr) {
    P2P_LOG_DEBUG("received audio list full, packet dropped\n");
    return;
  }
  memcpy(e->rtp_header, header, ZUBO_P2P_RTP_HDR_LEN);
  memcpy(zubo_p2p_rtc_packet_payload(e), payload, static_cast<size_t>(payload_len));
  e->payload_len = payload_len;
  e->length = ZUBO_P2P_RTP_HDR_LEN + payload_len;
  if (zubo_p2p_rtc_pkt_queue_push(m->audio_in, e) != 0) {
    zubo_p2p_memory_pool_free(e);
    return;
  }
  ++m->in_audio.recv_cnt;
  m->in_audio.recv_bytes += payload_len + ZUBO_P2P_RTP_HDR_LEN;
  if (m->in_audio.first_ms == 0) m->in_audio.first_ms = now_ms();
}

// Walks a compound packet. Each parse returns the full length of one packet, including padding,
// and the walk stops at the first one that fails to parse.
void rtc_media_rtcp_packets(rtc_session_t* s, const uint8_t* packet, int len) {
  int at = 0;
  while (at < len) {
    zubo_p2p_rtcp_header_t h{};
    const uint8_t* payload = nullptr;
    int payload_len = 0;
    int padding = 0;
    const int total = zubo_p2p_rtcp_parse_header(packet + at, len - at, &h, &payload, &payload_len, &padding);
    if (total <= 0) {
      P2P_LOG_ERROR("Fail to parse rtcp\n");
      return;
    }
    handle_rtcp_packet(s, h, packet + at, total, payload, payload_len);
    at += total;
  }
}

// Logs a sender or receiver report. It first checks that the header, the 4-byte SSRC, the 20-byte
// sender info (SR only) and every 24-byte block fit. For example, an SR with one block needs
// ZUBO_P2P_RTCP_HDR_LEN + 48 bytes.
int rtc_rtcp_dump_report(const uint8_t* packet, int len) {
  constexpr int kSenderInfo = 20;
  constexpr int kBlock = 24;
  if (packet == nullptr || len < ZUBO_P2P_RTCP_HDR_LEN + 4) {
    P2P_LOG_ERROR("No enough space for sender report\n");
    return -1;
  }
  const bool sr = packet[1] == ZUBO_P2P_RTCP_SR;
  const int blocks = packet[0] & 0x1F;
  const int need = ZUBO_P2P_RTCP_HDR_LEN + 4 + (sr ? kSenderInfo : 0) + blocks * kBlock;
  if (len < need) {
    P2P_LOG_ERROR("No enough space for sender report\n");
    return -1;
  }
  const uint8_t* p = packet + ZUBO_P2P_RTCP_HDR_LEN;
  P2P_LOG_DEBUG("sender_ssrc: %x\n", zubo_p2p_rtp_rd32(p));
  p += 4;
  if (sr) {
    P2P_LOG_DEBUG("sender report %u.%u %u %d %d\n", zubo_p2p_rtp_rd32(p), zubo_p2p_rtp_rd32(p + 4),
                  zubo_p2p_rtp_rd32(p + 8), static_cast<int>(zubo_p2p_rtp_rd32(p + 12)),
                  static_cast<int>(zubo_p2p_rtp_rd32(p + 16)));
    p += kSenderInfo;
  }
  for (int i = 0; i < blocks; ++i, p += kBlock) {
    const uint32_t lost = zubo_p2p_rtp_rd32(p + 4);
    // The top 8 bits are the fraction lost and the low 24 bits are the cumulative count.
    P2P_LOG_DEBUG("receiver report: %x %u %u %u %u %u %u\n", zubo_p2p_rtp_rd32(p), lost >> 24, lost & 0xFFFFFF,
                  zubo_p2p_rtp_rd32(p + 8), zubo_p2p_rtp_rd32(p + 12), zubo_p2p_rtp_rd32(p + 16),
                  zubo_p2p_rtp_rd32(p + 20));
  }
  return 0;
}

void rtc_dtls_set_limit_ms(uint32_t ms) { g_dtls_limit_ms = ms; }
uint32_t rtc_dtls_limit_ms() { return g_dtls_limit_ms; }

// Expects exactly two words separated by one space, with a hash name of sha-256 (any case). The
// computed fingerprint is compared with the whole value, name included, in full with no early
// exit. Returns 0 on a match, else -1.
int rtc_dtls_verify_fingerprint(const char* value, const uint8_t* der, size_t der_len) {
  // Two words: hash name and digest text.
  const char* blank = value != nullptr ? strchr(value, ' ') : nullptr;
  if (blank == nullptr || blank == value || blank[1] == '\0' || strchr(blank + 1, ' ') != nullptr) {
    P2P_LOG_ERROR("on dtls verify cert failed: invalid remote fingerprint\n");
    return -1;
  }
  const std::string name(value, static_cast<size_t>(blank - value));
  // Comparing 8 bytes includes the terminator, so the name must be sha-256 exactly, apart from
  // case.
  if (zubo_p2p_misc_strncasecmp(name.c_str(), "sha-256", 8) != 0) {
    P2P_LOG_ERROR("on dtls verify cert failed: calculate cert fingerprint, md type: %s\n", name.c_str());
    return -1;
  }
  char computed[256];
  if (zubo_p2p_misc_cert_fingerprint("sha-256", reinterpret_cast<const char*>(der), static_cast<int>(der_len),
                                     computed, sizeof(computed)) != 0) {
    P2P_LOG_ERROR("on dtls verify cert failed: calculate cert fingerprint, md type: %s\n", name.c_str());
    return -1;
  }
  // Whole length, case ignored, every byte looked at.
  const size_t n = strlen(computed);
  unsigned diff = strlen(value) != n ? 1u : 0u;
  // Stops at the end of either string; a length difference has already set diff.
  for (size_t i = 0; i < n && value[i] != '\0'; ++i) {
    diff |= static_cast<unsigned>(zubo_p2p_misc_to_lower(static_cast<unsigned char>(computed[i])) ^
                                  zubo_p2p_misc_to_lower(static_cast<unsigned char>(value[i])));
  }
  if (diff != 0) {
    P2P_LOG_ERROR("on dtls verify cert failed: invalid md value\n");
    P2P_LOG_ERROR("dtls_cert_fingerprint: %s\n", computed);
    P2P_LOG_ERROR("sdp_cert_fingerprint: %s\n", value);
    return -1;
  }
  return 0;
}

// s->media is set before anything can fail, so a failed create leaves the partial object for
// rtc_media_free. The bitrate is clamped to 600..4000 kbps and turned into packets per second; for
// example, 1000 kbps gives 106, logged with 318 as the maximum.
int rtc_media_create(rtc_session_t* s) {
  auto* m = new (std::nothrow) rtc_media_t{};
  if (m == nullptr) return -1;
  s->media = m;
  uint32_t kbps = s->ctx->opt.video_bitrate_kbps;
  if (kbps < 600) kbps = 600;
  if (kbps > 4000) kbps = 4000;
  const int per_second = static_cast<int>(kbps * 1024 / 9600);
  P2P_LOG_INFO("bitrate %dkbps, packet num 1s:%d, max packet num:%d\n", static_cast<int>(kbps), per_second,
               3 * per_second);
  m->audio_in = zubo_p2p_rtc_pkt_queue_create(100, RTC_AUDIO_IN_ROOM);
  m->audio_out = zubo_p2p_rtc_pkt_queue_create(50, RTC_AUDIO_OUT_ROOM);
  m->video_in = zubo_p2p_rtc_frame_list_create(1, 1, 0, kVideoRoom);
  m->video_out = zubo_p2p_rtc_frame_list_create(100, 3 * per_second, per_second * 3 / 2, kVideoRoom);
  m->dtls_queue = zubo_p2p_msg_queue_create();
  m->rtp_queue = zubo_p2p_msg_queue_create();
  m->rtcp_queue = zubo_p2p_msg_queue_create();
  if (m->audio_in == nullptr || m->audio_out == nullptr || m->video_in == nullptr || m->video_out == nullptr ||
      m->dtls_queue == nullptr || m->rtp_queue == nullptr || m->rtcp_queue == nullptr) {
    return -1;
  }
  return 0;
}

void rtc_media_close(rtc_session_t* s) {
  rtc_media_t* m = s->media;
  if (m == nullptr) return;
  // Closing the outgoing queues makes later pushes in rtc_media_send_frame fail, so it returns
  // RTC_ERR_CLOSED.
  zubo_p2p_rtc_pkt_queue_close(m->audio_out);
  zubo_p2p_rtc_frame_list_close(m->video_in);
  zubo_p2p_rtc_frame_list_close(m->video_out);
  // Last: rtc_media_check reads this one, so a caller told "closed" finds every
  // queue closed and no frame of its is taken any more.
  zubo_p2p_rtc_pkt_queue_close(m->audio_in);
}

int rtc_media_check(rtc_session_t* s) {
  // Reports closed from audio_in alone, which rtc_media_close closes last.
  return zubo_p2p_rtc_pkt_queue_is_closed(s->media->audio_in) != 0 ? RTC_ERR_CLOSED : 0;
}

// Releases the mbed TLS objects only if rtc_dtls_setup initialised them, frees both SRTP sessions,
// and zeroes all key material. Message queues are destroyed only if they exist, and s->media is
// reset.
void rtc_media_free(rtc_session_t* s) {
  rtc_media_t* m = s->media;
  if (m == nullptr) return;
  if (m->dtls_ready != 0) {
    mbedtls_x509_crt_free(&m->cert);
    mbedtls_pk_free(&m->key);
    mbedtls_ssl_free(&m->ssl);
    mbedtls_ssl_config_free(&m->conf);
  }
  if (m->srtp_in != nullptr) srtp_dealloc(m->srtp_in);
  if (m->srtp_out != nullptr) srtp_dealloc(m->srtp_out);
  wipe_keys(m);
  mbedtls_platform_zeroize(m->identity.key, sizeof(m->identity.key));
  zubo_p2p_rtc_pkt_queue_destroy(m->audio_in);
  zubo_p2p_rtc_pkt_queue_destroy(m->audio_out);
  zubo_p2p_rtc_frame_list_destroy(m->video_in);
  zubo_p2p_rtc_frame_list_destroy(m->video_out);
  for (zubo_p2p_msg_queue_t* q : {m->dtls_queue, m->rtp_queue, m->rtcp_queue}) {
    if (q != nullptr) zubo_p2p_msg_queue_destroy(q);
  }
  delete m;
  s->media = nullptr;
}

// Takes a whole identity from the key queue if one is waiting and makes it the process default;
// otherwise it copies the current default. After publishing the local fingerprint, it builds a
// DTLS endpoint with one SRTP profile and no MKI. Timer and I/O are bound to this session.
int rtc_dtls_setup(rtc_session_t* s) {
  rtc_media_t* m = s->media;
  m->peer_verified = 0;
  int topic = 0;
  int len = sizeof(m->identity);
  if (zubo_p2p_msg_queue_try_get(s->ctx->key_queue, &topic, &m->identity, &len) > 0 &&
      len == static_cast<int>(sizeof(m->identity))) {
    ctx_set_default_identity(&m->identity);
  } else {
    m->identity = *ctx_default_identity();
  }
  zubo_p2p_sdp_set_fingerprint(&s->local_sdp, m->identity.fingerprint);

  mbedtls_ssl_init(&m->ssl);
  mbedtls_ssl_config_init(&m->conf);
  mbedtls_x509_crt_init(&m->cert);
  mbedtls_pk_init(&m->key);
  m->dtls_ready = 1;  // everything above is to be freed from here on
  int rc = mbedtls_x509_crt_parse(&m->cert, reinterpret_cast<const unsigned char*>(m->identity.cert),
                                  static_cast<size_t>(m->identity.cert_len));
  if (rc != 0) {
    P2P_LOG_ERROR("parse cert failed!  mbedtls_x509_crt_parse returned %d\n", rc);
    return -1;
  }
  rc = mbedtls_pk_parse_key(&m->key, reinterpret_cast<const unsigned char*>(m->identity.key),
                            static_cast<size_t>(m->identity.key_len), nullptr, 0);
  if (rc != 0) {
    char err[128];
    mbedtls_strerror(rc, err, sizeof(err));
    P2P_LOG_ERROR("parse key failed!  mbedtls_pk_parse_key returned %d:%s\n", rc, err);
    return -1;
  }
  // The callee takes the DTLS client role and the caller the server role.
  rc = mbedtls_ssl_config_defaults(&m->conf, s->cfg.callee != 0 ? MBEDTLS_SSL_IS_CLIENT : MBEDTLS_SSL_IS_SERVER,
                                   MBEDTLS_SSL_TRANSPORT_DATAGRAM, MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) {
    P2P_LOG_ERROR("ssl conf set to default failed! mbedtls_ssl_config_defaults returned %d\n", rc);
    return -1;
  }
  mbedtls_ssl_conf_rng(&m->conf, mbedtls_ctr_drbg_random, &s->ctx->drbg);
  // Optional verification with no CA chain, so chain validation does not abort the handshake; the
  // fingerprint check in the callback decides instead.
  mbedtls_ssl_conf_authmode(&m->conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
  mbedtls_ssl_conf_ca_chain(&m->conf, nullptr, nullptr);
  mbedtls_ssl_conf_verify(&m->conf, rtc_dtls_verify_cb, s);
  mbedtls_ssl_conf_dtls_cookies(&m->conf, nullptr, nullptr, nullptr);
  rc = mbedtls_ssl_conf_own_cert(&m->conf, &m->cert, &m->key);
  if (rc != 0) {
    P2P_LOG_ERROR("dtls handshake failed! mbedtls_ssl_conf_own_cert returned %d\n", rc);
    return -1;
  }
  static const int kProfiles[] = {MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80};
  rc = mbedtls_ssl_conf_dtls_srtp_protection_profiles(&m->conf, kProfiles, 1);
  if (rc != 0) {
    P2P_LOG_ERROR("dtls handshake failed! mbedtls_ssl_conf_dtls_srtp_protection_profiles returned %d\n", rc);
    return -1;
  }
  mbedtls_ssl_conf_srtp_mki_support(&m->conf, 0);
  rc = mbedtls_ssl_setup(&m->ssl, &m->conf);
  if (rc != 0) {
    P2P_LOG_ERROR("dtls handshake failed! mbedtls_ssl_setup returned %d\n", rc);
    return -1;
  }
  mbedtls_ssl_set_timer_cb(&m->ssl, &m->timer, timer_set, timer_get);
  mbedtls_ssl_set_bio(&m->ssl, s, rtc_dtls_send, rtc_dtls_recv_timeout, nullptr);
  return 0;
}

// Called repeatedly until dtls_result leaves 0: WANT_READ and WANT_WRITE leave it at 0, an error
// or an unverified peer sets -1, and success with SRTP set up sets 1. Steps slower than 10 ms are
// logged.
void rtc_dtls_handshake_step(rtc_session_t* s) {
  rtc_media_t* m = s->media;
  const uint64_t start = now_ms();
  const int rc = mbedtls_ssl_handshake(&m->ssl);
  const uint64_t took = now_ms() - start;
  if (took > 10) P2P_LOG_INFO("mbedtls_ssl_handshake: %llu ms\n", static_cast<unsigned long long>(took));
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) return;
  if (rc != 0) {
    P2P_LOG_ERROR("dtls handshake failed, ret = 0x%02x\n", -rc);
    s->dtls_result = -1;
    return;
  }
  // Without a matching fingerprint seen by the callback, for example when it never ran, a finished
  // handshake still fails.
  if (m->peer_verified == 0) {
    s->dtls_result = -1;
    return;
  }
  if (rtc_dtls_get_srtp_key_material(s) != 0 || rtc_srtp_init(s) != 0) {
    wipe_keys(m);
    s->dtls_result = -1;
    rtc_session_set_close_reason(s, RTC_CLOSE_REASON_DTLS);
    return;
  }
  s->dtls_result = 1;
}

// Sorts one ICE datagram into a queue. A first byte of 20..63 is DTLS; otherwise the RTCP check
// chooses the RTCP or RTP queue. Empty datagrams and those larger than the receive area are
// dropped, and full queues drop silently.
void rtc_media_on_packet(rtc_session_t* s, const uint8_t* data, size_t len) {
  rtc_media_t* m = s->media;
  if (len == 0) return;
  if (len > RTC_MEDIA_DATAGRAM_MAX) {
    P2P_LOG_WARN("rtc session %d datagram of %d bytes dropped\n", s->handle, static_cast<int>(len));
    return;
  }
  if (data[0] >= 20 && data[0] <= 63) {
    P2P_LOG_DEBUG("on dtls msg: len = %d\n", static_cast<int>(len));
    if (queue_bounded(m->dtls_queue, data, len)) {
      // Wakes the session so the handshake step runs with the new record.
      rtc_session_kick(s);
    } else {
      P2P_LOG_WARN("recv dtls packet but rtc state = %d\n", s->state);
    }
    return;
  }
  const bool rtcp = zubo_p2p_rtcp_is_rtcp(data, static_cast<int>(len)) == 1;
  queue_bounded(rtcp ? m->rtcp_queue : m->rtp_queue, data, len);
}

// Sends queued audio and video first, then drains received RTP and RTCP. A report is posted at
// most once per interval, measured from the stream start, and only while no RTCP is waiting.
void rtc_media_stream_step(rtc_session_t* s) {
  rtc_media_t* m = s->media;
  if (m->srtp_ready == 0) return;
  send_audio(s);
  send_video(s);
  rtp_in(s);
  rtcp_in(s);
  if (m->report_ms == 0) m->report_ms = s->stream_ms;
  if (zubo_p2p_msg_queue_size(m->rtcp_queue) == 0 && zubo_p2p_misc_time_expired(m->report_ms, RTC_REPORT_INTERVAL_MS)) {
    m->report_ms = now_ms();
    post_report(s);
  }
}

// Runs on the caller's thread; type 0 is audio and any other type is video, with type 2 a key
// frame. Returns the length when queued or when skipped waiting for a key frame, 0 when dropped or
// invalid, and RTC_ERR_CLOSED when the queue is closed.
int rtc_media_send_frame(rtc_session_t* s, const rtc_frame_t* frame) {
  rtc_media_t* m = s->media;
  P2P_LOG_DEBUG("user try to push a frame, type = %d, len = %d, pts: %llu\n", frame->type, frame->length,
                static_cast<unsigned long long>(frame->pts));
  if (frame->length < 0 || (frame->length > 0 && frame->data == nullptr)) return 0;
  if (frame->type == 0) {
    if (m->first_audio_ms.load() == 0) {
      m->first_audio_ms = now_ms();
      uint64_t start = 0;
      // The audio clock starts at a random value on the first audio frame only.
      zubo_p2p_misc_random_bytes(reinterpret_cast<uint8_t*>(&start), sizeof(start));
      m->audio_clock_us = start;
    }
    m->audio_stats.write_cnt++;
    m->audio_stats.write_bytes += frame->length;
    if (frame->length > RTC_AUDIO_FRAME_MAX) {
      P2P_LOG_WARN("audio frame of %d bytes does not fit a packet\n", frame->length);
      return 0;
    }
    zubo_p2p_rtc_packet_t* p = zubo_p2p_rtc_packet_alloc(m->audio_out->pool);
    if (p == nullptr) {
      P2P_LOG_WARN("allocate audio frame packet failed\n");
      return 0;
    }
    p->marker = 1;
    p->payload_len = frame->length;
    memcpy(zubo_p2p_rtc_packet_payload(p), frame->data, static_cast<size_t>(frame->length));
    // Timestamp is microseconds times 8 over 1000, that is 8 ticks per millisecond; 20000 us gives
    // 160.
    zubo_p2p_rtp_wr32(p->rtp_header + 4, static_cast<uint32_t>(m->audio_clock_us * 8 / 1000));
    m->audio_clock_us += static_cast<uint64_t>(frame->length) * 125;
    if (zubo_p2p_rtc_pkt_queue_push(m->audio_out, p) != 0) {
      zubo_p2p_memory_pool_free(p);
      return RTC_ERR_CLOSED;
    }
    return frame->length;
  }
  if (m->wait_key_frame.load() != 0) {
    if (frame->type != 2) return frame->length;
    m->wait_key_frame = 0;
  }
  if (m->first_video_ms.load() == 0) m->first_video_ms = now_ms();
  m->video_stats.write_cnt++;
  m->video_stats.write_bytes += frame->length;
  zubo_p2p_rtc_packetized_frame_t* f = zubo_p2p_rtc_packetize_frame(m->video_out->packet_pool, frame);
  if (f == nullptr) {
    P2P_LOG_ERROR("packetize frame failed\n");
    m->wait_key_frame = 1;
    return 0;
  }
  if (zubo_p2p_rtc_frame_list_append(m->video_out, f) != 0) {
    zubo_p2p_rtc_packetized_frame_destroy(nullptr, f);
    return RTC_ERR_CLOSED;
  }
  return frame->length;
}

// Returns RTC_ERR_CLOSED when the queue is closed and 0 when it is empty. Otherwise it copies at
// most the frame's capacity, cutting the payload if needed. pts and timestamp are the RTP
// timestamp divided by 8; for example, 16000 gives 2000.
int rtc_media_recv_frame(rtc_session_t* s, rtc_frame_t* frame) {
  rtc_media_t* m = s->media;
  zubo_p2p_rtc_packet_t* e = nullptr;
  if (zubo_p2p_rtc_pkt_queue_pop(m->audio_in, &e) != 0) return RTC_ERR_CLOSED;
  if (e == nullptr) return 0;
  const int n = e->payload_len < frame->capacity ? e->payload_len : frame->capacity;
  memcpy(frame->data, zubo_p2p_rtc_packet_payload(e), static_cast<size_t>(n));
  frame->length = n;
  frame->pts = frame->timestamp = zubo_p2p_rtp_rd32(e->rtp_header + 4) / 8;
  frame->type = 0;
  zubo_p2p_memory_pool_free(e);
  m->in_audio.read_cnt++;
  m->in_audio.read_bytes += n;
  return n;
}
