#pragma once
// RTP header writer and reader of WebRTC-type sessions, with the RFC 3550 A.1
// receive-sequence validation.
#include <cstdint>

// Results of the RTP decoder.
constexpr int ZUBO_P2P_RTP_ERR_VERSION = 120122;  // version is not 2
constexpr int ZUBO_P2P_RTP_ERR_SHORT = 120125;    // packet shorter than its headers

constexpr int ZUBO_P2P_RTP_HDR_LEN = 12;

// Network byte-order fields of RTP and RTCP headers.
inline uint16_t zubo_p2p_rtp_rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t zubo_p2p_rtp_rd32(const uint8_t* p) {
  return static_cast<uint32_t>(zubo_p2p_rtp_rd16(p)) << 16 | zubo_p2p_rtp_rd16(p + 2);
}
inline void zubo_p2p_rtp_wr16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void zubo_p2p_rtp_wr32(uint8_t* p, uint32_t v) {
  zubo_p2p_rtp_wr16(p, static_cast<uint16_t>(v >> 16));
  zubo_p2p_rtp_wr16(p + 2, static_cast<uint16_t>(v));
}

// Status bits of the receive validation.
enum {
  ZUBO_P2P_RTP_SEQ_BAD = 1,
  ZUBO_P2P_RTP_SEQ_BAD_PT = 2,
  ZUBO_P2P_RTP_SEQ_BAD_SSRC = 4,
  ZUBO_P2P_RTP_SEQ_DUP = 8,
  ZUBO_P2P_RTP_SEQ_MISORDER = 16,
  ZUBO_P2P_RTP_SEQ_PROBATION = 32,
  ZUBO_P2P_RTP_SEQ_RESTART = 64,
};

// One outgoing stream, with the receive state of its peer.
struct zubo_p2p_rtp_session_t {
  uint8_t header[ZUBO_P2P_RTP_HDR_LEN];  // outgoing header, network byte order
  uint16_t max_seq;                      // highest sequence received
  uint32_t cycles;                       // wraps, in units of 65536
  uint32_t base_seq;
  uint32_t bad_seq;  // 65537: none
  uint32_t probation;
  int default_pt;
  uint32_t ext_seq;  // outgoing extended sequence; low 16 bits are the header's
  uint32_t peer_ssrc;
  uint32_t received;
};

// Header extension of a decoded packet (all zero without one).
struct zubo_p2p_rtp_ext_t {
  const uint8_t* header;  // {profile (16), length in words (16)}
  const uint8_t* data;
  int words;
};

// Flags of zubo_p2p_rtp_session_init_settings.
enum {
  ZUBO_P2P_RTP_SET_PT = 1,
  ZUBO_P2P_RTP_SET_SSRC = 2,
  ZUBO_P2P_RTP_SET_SEQ = 4,
  ZUBO_P2P_RTP_SET_TS = 8,
};

int zubo_p2p_rtp_session_init(zubo_p2p_rtp_session_t* session, int default_pt, uint32_t ssrc);
int zubo_p2p_rtp_session_init_settings(zubo_p2p_rtp_session_t* session, int flags, int pt, uint32_t ssrc, uint16_t seq,
                                       uint32_t ts);

// Stamps the next outgoing packet: *header points at the session's 12 header bytes.
int zubo_p2p_rtp_encode_rtp(zubo_p2p_rtp_session_t* session, int pt, int marker, int payload_len, uint32_t ts_increment,
                            const uint8_t** header, int* header_len);

// Reads one packet: *header points at its fixed header inside the packet.
int zubo_p2p_rtp_decode_rtp(zubo_p2p_rtp_session_t* session, const uint8_t* packet, int len, const uint8_t** header,
                            zubo_p2p_rtp_ext_t* ext, const uint8_t** payload, int* payload_len);
int zubo_p2p_rtp_decode_rtp_simple(zubo_p2p_rtp_session_t* session, const uint8_t* packet, int len,
                                   const uint8_t** header, const uint8_t** payload, int* payload_len);

int zubo_p2p_rtp_set_ts(zubo_p2p_rtp_session_t* session, uint32_t ts);
uint16_t zubo_p2p_rtp_get_seq(const zubo_p2p_rtp_session_t* session);
uint32_t zubo_p2p_rtp_get_ssrc(const zubo_p2p_rtp_session_t* session);

// Logs a 12-byte wire header at TRACE.
void zubo_p2p_rtp_dump_rtp_hdr(const uint8_t* header);

// Receive validation: init, one sequence (status bits), one packet's header.
void zubo_p2p_rtp_seq_init(zubo_p2p_rtp_session_t* session, uint16_t seq);
int zubo_p2p_rtp_seq_update(zubo_p2p_rtp_session_t* session, uint16_t seq);
int zubo_p2p_rtp_session_update(zubo_p2p_rtp_session_t* session, const uint8_t* header, int* status, int check_pt);
