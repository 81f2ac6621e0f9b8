// RTP header writer and reader (RFC 3550).
#include "p2p/src/rtp/zubo_rtp.h"

#include <cstdio>
#include <cstring>

#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_rtp"

namespace {

// Validation thresholds. A forward jump below kMaxDropout is accepted, a step back within
// kMaxMisorder is a late packet, and kMinSequential in-order packets end probation. kNoBadSeq lies
// outside the 16-bit range, so no sequence ever matches it.
constexpr int kMaxDropout = 3000;
constexpr int kMaxMisorder = 100;
constexpr int kMinSequential = 2;
constexpr uint32_t kSeqMod = 1u << 16;
constexpr uint32_t kNoBadSeq = kSeqMod + 1;

uint32_t random_u32() {
  uint8_t b[4] = {};
  zubo_p2p_misc_random_bytes(b, sizeof b);
  return zubo_p2p_rtp_rd32(b);
}

}  // namespace

int zubo_p2p_rtp_session_init(zubo_p2p_rtp_session_t* session, int default_pt, uint32_t ssrc) {
  P2P_LOG_DEBUG("zubo_p2p_rtp_session_init: ses=%p, default_pt=%d, ssrc=0x%x\n", static_cast<void*>(session),
                default_pt, ssrc);
  while (ssrc == 0 || ssrc == 0xFFFFFFFFu) ssrc = random_u32();
  // The loop above has already redrawn zero and all-ones SSRCs. This memset also zeroes the
  // receive state, which session_update reads as a session that has seen no packet.
  std::memset(session, 0, sizeof(*session));
  session->default_pt = default_pt & 0x7F;
  session->header[0] = 2 << 6;
  session->header[1] = static_cast<uint8_t>(session->default_pt);
  zubo_p2p_rtp_wr32(session->header + 8, ssrc);
  // The value is drawn below 32768, so at least half the 16-bit space remains before the first
  // wrap.
  session->ext_seq = random_u32() % 32768;
  zubo_p2p_rtp_wr16(session->header + 2, static_cast<uint16_t>(session->ext_seq));
  return 0;
}

int zubo_p2p_rtp_session_init_settings(zubo_p2p_rtp_session_t* session, int flags, int pt, uint32_t ssrc, uint16_t seq,
                                       uint32_t ts) {
  // An unset flag passes 0. For the SSRC, init turns 0 into a random value; for the payload type,
  // 0 stays as the default.
  zubo_p2p_rtp_session_init(session, (flags & ZUBO_P2P_RTP_SET_PT) ? pt : 0,
                            (flags & ZUBO_P2P_RTP_SET_SSRC) ? ssrc : 0);
  if (flags & ZUBO_P2P_RTP_SET_SEQ) {
    // encode increments ext_seq before stamping it, so the first packet sent carries seq + 1.
    session->ext_seq = seq;
    zubo_p2p_rtp_wr16(session->header + 2, seq);
  }
  if (flags & ZUBO_P2P_RTP_SET_TS) zubo_p2p_rtp_wr32(session->header + 4, ts);
  return 0;
}

int zubo_p2p_rtp_encode_rtp(zubo_p2p_rtp_session_t* session, int pt, int marker, int payload_len, uint32_t ts_increment,
                            const uint8_t** header, int* header_len) {
  // The timestamp advances even when payload_len is 0. In that case the sequence stays unchanged
  // and *header and *header_len are not written.
  zubo_p2p_rtp_wr32(session->header + 4, zubo_p2p_rtp_rd32(session->header + 4) + ts_increment);
  if (payload_len == 0) return 0;
  session->ext_seq++;
  // A pt of -1 selects the session default. The marker bit is rebuilt on every call, so it never
  // carries over to the next packet.
  const int type = (pt == -1 ? session->default_pt : pt) & 0x7F;
  session->header[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | type);
  zubo_p2p_rtp_wr16(session->header + 2, static_cast<uint16_t>(session->ext_seq));
  *header = session->header;
  *header_len = ZUBO_P2P_RTP_HDR_LEN;
  return 0;
}

int zubo_p2p_rtp_decode_rtp(zubo_p2p_rtp_session_t*, const uint8_t* packet, int len, const uint8_t** header,
                            zubo_p2p_rtp_ext_t* ext, const uint8_t** payload, int* payload_len) {
  if (ext != nullptr) *ext = zubo_p2p_rtp_ext_t{};
  if (packet == nullptr || len < ZUBO_P2P_RTP_HDR_LEN) return ZUBO_P2P_RTP_ERR_SHORT;
  if (packet[0] >> 6 != 2) return ZUBO_P2P_RTP_ERR_VERSION;
  // The CSRC count in the low four bits adds four bytes per CSRC: with CC = 2, the payload or
  // extension starts at offset 20.
  int offset = ZUBO_P2P_RTP_HDR_LEN + 4 * (packet[0] & 0x0F);
  if (packet[0] & 0x10) {
    // The extension header itself must lie inside the packet before its length is read.
    if (offset + 4 > len) return ZUBO_P2P_RTP_ERR_SHORT;
    const int words = zubo_p2p_rtp_rd16(packet + offset + 2);
    if (ext != nullptr) *ext = {packet + offset, packet + offset + 4, words};
    // The extension length counts the words after its own 4-byte header, so words = 1 advances
    // offset by 8.
    offset += 4 * (words + 1);
  }
  if (offset > len) {
    // A cut-off extension is cleared again, so the caller never sees pointers past len.
    if (ext != nullptr) *ext = zubo_p2p_rtp_ext_t{};
    return ZUBO_P2P_RTP_ERR_SHORT;
  }
  int body = len - offset;
  if ((packet[0] & 0x20) && body > 0) {
    const int pad = packet[len - 1];
    // A padding count larger than the body is ignored rather than refused, and the whole body is
    // returned.
    if (pad <= body) body -= pad;
  }
  *header = packet;
  *payload = packet + offset;
  *payload_len = body;
  return 0;
}

int zubo_p2p_rtp_decode_rtp_simple(zubo_p2p_rtp_session_t* session, const uint8_t* packet, int len,
                                   const uint8_t** header, const uint8_t** payload, int* payload_len) {
  return zubo_p2p_rtp_decode_rtp(session, packet, len, header, nullptr, payload, payload_len);
}

int zubo_p2p_rtp_set_ts(zubo_p2p_rtp_session_t* session, uint32_t ts) {
  if (session == nullptr) return -1;
  zubo_p2p_rtp_wr32(session->header + 4, ts);
  return 0;
}

uint16_t zubo_p2p_rtp_get_seq(const zubo_p2p_rtp_session_t* session) {
  return session == nullptr ? 0xFFFF : zubo_p2p_rtp_rd16(session->header + 2);
}

uint32_t zubo_p2p_rtp_get_ssrc(const zubo_p2p_rtp_session_t* session) {
  return session == nullptr ? 0xFFFFFFFFu : zubo_p2p_rtp_rd32(session->header + 8);
}

void zubo_p2p_rtp_dump_rtp_hdr(const uint8_t* h) {
  char text[96];
  std::snprintf(text, sizeof(text), "%u %u %u %u %u %u %u %u %u", h[0] >> 6, h[0] >> 5 & 1, h[0] >> 4 & 1, h[0] & 0x0F,
                h[1] >> 7, h[1] & 0x7F, zubo_p2p_rtp_rd16(h + 2), zubo_p2p_rtp_rd32(h + 4), zubo_p2p_rtp_rd32(h + 8));
  P2P_LOG_TRACE("rtp: %s\n", text);
}

void zubo_p2p_rtp_seq_init(zubo_p2p_rtp_session_t* s, uint16_t seq) {
  // max_seq is set one below seq, so the next seq_update sees seq as in order.
  s->max_seq = static_cast<uint16_t>(seq - 1);
  s->base_seq = seq;
  s->bad_seq = kNoBadSeq;
  s->cycles = 0;
  s->probation = kMinSequential;
}

int zubo_p2p_rtp_seq_update(zubo_p2p_rtp_session_t* s, uint16_t seq) {
  const uint16_t udelta = static_cast<uint16_t>(seq - s->max_seq);
  if (s->probation) {
    // Example: after seq_init(s, 10), seq 10 drops probation to 1 and returns PROBATION, and seq
    // 11 drops it to 0 and returns 0.
    if (seq == static_cast<uint16_t>(s->max_seq + 1)) {
      s->probation--;
      s->max_seq = seq;
      return s->probation ? ZUBO_P2P_RTP_SEQ_PROBATION : 0;
    }
    const bool dup = seq == s->max_seq;
    // A packet out of order during probation restarts the count from itself, one short, so only
    // one further in-order packet is needed.
    s->probation = kMinSequential - 1;
    s->max_seq = seq;
    return ZUBO_P2P_RTP_SEQ_BAD | ZUBO_P2P_RTP_SEQ_PROBATION | (dup ? ZUBO_P2P_RTP_SEQ_DUP : ZUBO_P2P_RTP_SEQ_MISORDER);
  }
  if (udelta == 0) return ZUBO_P2P_RTP_SEQ_DUP;
  // udelta is the forward distance modulo 65536. A small step that lands numerically below max_seq
  // has wrapped: max_seq 65530 followed by seq 4 gives udelta 10 and adds one cycle.
  if (udelta < kMaxDropout) {
    if (seq < s->max_seq) s->cycles += kSeqMod;
    s->max_seq = seq;
    return 0;
  }
  // Distances this close to 65536 are short backward steps. These late packets leave the state
  // unchanged.
  if (udelta > kSeqMod - kMaxMisorder) return ZUBO_P2P_RTP_SEQ_MISORDER;
  if (seq == s->bad_seq) {
    // Two sequential packets after a large jump: the source restarted.
    s->base_seq = seq;
    s->max_seq = seq;
    s->cycles = 0;
    s->bad_seq = kNoBadSeq;
    return ZUBO_P2P_RTP_SEQ_PROBATION | ZUBO_P2P_RTP_SEQ_RESTART;
  }
  // A large jump is refused once, and the sequence after it is remembered. If the next packet
  // arrives with that sequence, the branch above resynchronises.
  s->bad_seq = static_cast<uint16_t>(seq + 1);
  return ZUBO_P2P_RTP_SEQ_BAD | ZUBO_P2P_RTP_SEQ_MISORDER;
}

int zubo_p2p_rtp_session_update(zubo_p2p_rtp_session_t* s, const uint8_t* header, int* status, int check_pt) {
  int st = 0;
  const uint32_t ssrc = zubo_p2p_rtp_rd32(header + 8);
  // A new SSRC is flagged and then adopted, so only the first packet from it carries the bit; with
  // peer_ssrc starting at 0, a first packet with a nonzero SSRC is flagged.
  if (ssrc != s->peer_ssrc) {
    st |= ZUBO_P2P_RTP_SEQ_BAD_SSRC;
    s->peer_ssrc = ssrc;
  }
  // A wrong payload type returns before any sequence check and leaves received unchanged.
  if (check_pt && (header[1] & 0x7F) != s->default_pt) {
    *status = st | ZUBO_P2P_RTP_SEQ_BAD | ZUBO_P2P_RTP_SEQ_BAD_PT;
    return 0;
  }
  const uint16_t seq = zubo_p2p_rtp_rd16(header + 2);
  // A zeroed session has never seen a packet (init leaves bad_seq at 65537).
  if (s->bad_seq == 0 && s->probation == 0 && s->received == 0) zubo_p2p_rtp_seq_init(s, seq);
  st |= zubo_p2p_rtp_seq_update(s, seq);
  // received counts packets that passed validation, plus the packet that restarts the sequence.
  if ((st & ZUBO_P2P_RTP_SEQ_RESTART) || !(st & ZUBO_P2P_RTP_SEQ_BAD)) s->received++;
  *status = st;
  return 0;
}
