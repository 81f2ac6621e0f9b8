// RTCP header, demultiplexing and generic NACK.
#include "p2p/src/rtp/zubo_rtcp.h"

#include <cstdlib>

#include "p2p/src/rtp/zubo_rtp.h"
#include "p2p/src/zubo_log.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_rtcp"

namespace {

// Most sequences one FCI entry can name: the PID plus the 16 bits of its bitmask. It sizes the
// list buffer so that every entry can expand fully.
constexpr int kSeqsPerEntry = 17;

}  // namespace

int zubo_p2p_rtcp_is_rtcp(const uint8_t* packet, int len) {
  if (packet == nullptr || len < 4 || packet[0] >> 6 != 2) return 0;
  const int type = packet[1];
  // Byte 1 is read as a packet type. Only the values listed here count as RTCP; any other value,
  // with version 2, is taken as RTP.
  return (type == 192 || type == 195 || (type >= 200 && type <= 207)) ? 1 : 0;
}

int zubo_p2p_rtcp_parse_header(const uint8_t* packet, int size, zubo_p2p_rtcp_header_t* header, const uint8_t** payload,
                               int* payload_len, int* padding) {
  if (packet == nullptr || size < ZUBO_P2P_RTCP_HDR_LEN) {
    P2P_LOG_ERROR("Too little data for RTCP\n");
    return -1;
  }
  if (packet[0] >> 6 != 2) {
    P2P_LOG_ERROR("Invalid RTCP header: Version must be %d\n", 2);
    return -1;
  }
  const uint16_t words = zubo_p2p_rtp_rd16(packet + 2);
  // The length field counts 32-bit words after the 4-byte header: words = 7 means 28 body bytes,
  // and the function returns 32.
  const int body = 4 * words;
  if (size < body + ZUBO_P2P_RTCP_HDR_LEN) {
    P2P_LOG_ERROR("Buffer too small (%d bytes) to fit an rtcp packet with a header and payload %u bytes.\n", size,
                  static_cast<unsigned>(body));
    return -1;
  }
  int pad = 0;
  if (packet[0] & 0x20) {
    if (words == 0) {
      P2P_LOG_ERROR("Invalid RTCP header: Padding bit set but 0 payload size specified.\n");
      return -1;
    }
    // The last byte of the body holds the padding count. It must be at least 1 and no larger than
    // the body, so the returned payload length never goes negative.
    pad = packet[ZUBO_P2P_RTCP_HDR_LEN + body - 1];
    if (pad == 0 || pad > body) {
      P2P_LOG_ERROR("Invalid RTCP header: padding bytes (%u), while packet payload size is %u bytes.\n",
                    static_cast<unsigned>(pad), static_cast<unsigned>(body));
      return -1;
    }
  }
  *header = {2, static_cast<uint8_t>(packet[0] >> 5 & 1), static_cast<uint8_t>(packet[0] & 0x1F), packet[1], words};
  *payload = packet + ZUBO_P2P_RTCP_HDR_LEN;
  *payload_len = body - pad;
  *padding = pad;
  // The whole packet's size, so the caller can step to the next packet of a compound packet.
  return body + ZUBO_P2P_RTCP_HDR_LEN;
}

int zubo_p2p_rtcp_parse_nack(const uint8_t* payload, int len, uint32_t ssrcs[2], uint16_t** seqs) {
  if (payload == nullptr || len < 12) {
    P2P_LOG_ERROR("Payload length %u is too small for a Nack.\n", static_cast<unsigned>(len));
    return -1;
  }
  ssrcs[0] = zubo_p2p_rtp_rd32(payload);
  ssrcs[1] = zubo_p2p_rtp_rd32(payload + 4);
  // Eight bytes of sender and media SSRC come first, then four-byte FCI entries; trailing bytes
  // short of a whole entry are ignored.
  const int entries = (len - 8) / 4;
  auto* list = static_cast<uint16_t*>(malloc(sizeof(uint16_t) * kSeqsPerEntry * entries));
  if (list == nullptr) return -1;
  int n = 0;
  for (int e = 0; e < entries; ++e) {
    const uint8_t* fci = payload + 8 + 4 * e;
    const uint16_t pid = zubo_p2p_rtp_rd16(fci);
    // Bit 0 names the PID itself, bit i + 1 the BLP's bit i.
    uint32_t mask = static_cast<uint32_t>(zubo_p2p_rtp_rd16(fci + 2)) << 1 | 1;
    // Example: PID 100 with bitmask 0x0005 gives mask 0x000B. Bits 0, 1 and 3 are set, naming
    // sequences 100, 101 and 103.
    for (int bit = 0; mask != 0; ++bit, mask >>= 1) {
      if (!(mask & 1)) continue;
      // The sum wraps at 65536, so PID 65535 with bitmask bit 0 set names sequence 0.
      const auto seq = static_cast<uint16_t>(pid + bit);
      bool listed = false;
      // Entries may overlap, so a sequence already in the list is not added again; n therefore
      // never exceeds the 17 slots allotted per entry.
      for (int i = 0; i < n && !listed; ++i) listed = list[i] == seq;
      if (listed) continue;
      P2P_LOG_DEBUG("lost packet seq=%u\n", static_cast<unsigned>(seq));
      list[n++] = seq;
    }
  }
  *seqs = list;
  return n;
}

int zubo_p2p_rtcp_write_header(uint8_t* header, int count, int type, int payload_bytes) {
  // The length field is the payload in whole words, with any remainder dropped: 24 payload bytes
  // write 6.
  const auto words = static_cast<uint16_t>(payload_bytes / 4);
  header[0] = static_cast<uint8_t>(2 << 6 | (count & 0x1F));
  header[1] = static_cast<uint8_t>(type);
  header[2] = static_cast<uint8_t>(words >> 8);
  header[3] = static_cast<uint8_t>(words);
  return ZUBO_P2P_RTCP_HDR_LEN;
}
