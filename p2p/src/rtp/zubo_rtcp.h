#pragma once
// RTCP demultiplexing (RFC 5761), common header and generic NACK (RFC 4585).
#include <cstdint>

enum {
  ZUBO_P2P_RTCP_SR = 200,
  ZUBO_P2P_RTCP_RR = 201,
  ZUBO_P2P_RTCP_SDES = 202,
  ZUBO_P2P_RTCP_BYE = 203,
  ZUBO_P2P_RTCP_APP = 204,
  ZUBO_P2P_RTCP_RTPFB = 205,
  ZUBO_P2P_RTCP_PSFB = 206,
};

constexpr int ZUBO_P2P_RTCP_HDR_LEN = 4;

// Common header in host order.
struct zubo_p2p_rtcp_header_t {
  uint8_t version;
  uint8_t padding;
  uint8_t count;  // report count or feedback format
  uint8_t type;
  uint16_t length;  // 32-bit words minus one
};

// 1 when the datagram is RTCP rather than RTP.
int zubo_p2p_rtcp_is_rtcp(const uint8_t* packet, int len);

// Reads the packet at the front of a compound packet; its total length (the offset
// of the next one) or -1.
int zubo_p2p_rtcp_parse_header(const uint8_t* packet, int size, zubo_p2p_rtcp_header_t* header, const uint8_t** payload,
                               int* payload_len, int* padding);

// Reads a generic NACK's payload: ssrcs = {sender, media}; *seqs is a heap list of the
// lost sequences (freed by the caller). The number of sequences or -1.
int zubo_p2p_rtcp_parse_nack(const uint8_t* payload, int len, uint32_t ssrcs[2], uint16_t** seqs);

// Writes a common header for a payload of the given bytes; returns 4.
int zubo_p2p_rtcp_write_header(uint8_t* header, int count, int type, int payload_bytes);
