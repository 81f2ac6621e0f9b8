// H.264 packetization mode 1: FU-A fragments and single-unit STAP-A packets.
#include "p2p/src/rtp/zubo_h264_packetizer.h"

#include <cstring>

#include "p2p/src/zubo_log.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_h264_packetizer"

namespace {

// Type values written into the low five bits of the first payload byte; the upper three bits
// (forbidden bit and NRI) are always copied from the unit's own header.
constexpr uint8_t kFuA = 28;
constexpr uint8_t kStapA = 24;

// First 00 00 01 that starts at or after p and ends by end; none when there is none.
// Looks for the 01 with memchr, which skips the bytes of a slice quickly.
const uint8_t* next_start_code(const uint8_t* p, const uint8_t* end) {
  // Starting at p + 2 lets q[-1] and q[-2] be read without going before p. A 01 counts as a start
  // code only when the two bytes before it are zero; otherwise ++q resumes the search one byte
  // past it.
  for (const uint8_t* q = p + 2; q < end; ++q) {
    q = static_cast<const uint8_t*>(std::memchr(q, 1, static_cast<size_t>(end - q)));
    if (q == nullptr) return nullptr;
    if (q[-1] == 0 && q[-2] == 0) return q - 2;
  }
  return nullptr;
}

// A packet with room for payload bytes, appended to the list; none when the pool is
// empty or the unit is too small (the packet then stays on the list).
zubo_p2p_rtc_packet_t* take_packet(zubo_p2p_memory_pool_t* pool, zubo_p2p_rtc_packet_list_t* list, int payload) {
  zubo_p2p_rtc_packet_t* p = zubo_p2p_rtc_packet_alloc(pool);
  if (p == nullptr) return nullptr;
  zubo_p2p_rtc_packet_list_append(list, p);
  // The packet was appended above, so on this failure it is already on the list and the caller's
  // release of the list covers it.
  if (p->capacity < ZUBO_P2P_RTC_PACKET_PAYLOAD_OFFSET + payload) return nullptr;
  p->payload_len = payload;
  p->length = p->header_len + payload;
  return p;
}

}  // namespace

int zubo_p2p_h264_find_nal(const uint8_t* pos, const uint8_t* end, const uint8_t** nal, const uint8_t** nal_end,
                           uint8_t* header) {
  const uint8_t* p = next_start_code(pos, end);
  if (p == nullptr) {
    P2P_LOG_ERROR("find next nal unit failed: can find nal start\n");
    return -1;
  }
  // Skip the three start-code bytes; the unit's header byte must then lie before end.
  p += 3;
  if (p >= end) {
    P2P_LOG_ERROR("find next nal unit failed: can find nal header\n");
    return -1;
  }
  *header = *p++;
  const uint8_t* body = p;
  p = next_start_code(body, end);
  if (p == nullptr) {
    p = end;
  } else if (p > body && p[-1] == 0) {
    --p;  // the zero of a four-byte start code belongs to the next unit
  }
  *nal = body;
  *nal_end = p;
  return 0;
}

int zubo_p2p_h264_packetize_fua(zubo_p2p_memory_pool_t* pool, const uint8_t* body, int length, uint8_t header,
                                zubo_p2p_rtc_packet_list_t* list) {
  // Ceiling division: a 2500-byte body gives n = 3 fragments of 1190, 1190 and 120 bytes, the last
  // taking whatever is left.
  const int n = (length + ZUBO_P2P_H264_MAX_FRAGMENT - 1) / ZUBO_P2P_H264_MAX_FRAGMENT;
  for (int i = 0; i < n; ++i) {
    const int off = i * ZUBO_P2P_H264_MAX_FRAGMENT;
    const int frag = (i == n - 1) ? length - off : ZUBO_P2P_H264_MAX_FRAGMENT;
    // Two extra bytes hold the FU indicator and the FU header ahead of the fragment.
    zubo_p2p_rtc_packet_t* p = take_packet(pool, list, frag + 2);
    if (p == nullptr) {
      P2P_LOG_ERROR("packetize nal fua failed: allocate memory\n");
      return -1;
    }
    uint8_t* out = zubo_p2p_rtc_packet_payload(p);
    out[0] = static_cast<uint8_t>((header & 0xE0) | kFuA);
    // Start bit 0x80 on the first fragment and end bit 0x40 on the last, then the unit's own type;
    // with n = 1 the one fragment carries both bits.
    out[1] = static_cast<uint8_t>((i == 0 ? 0x80 : 0) | (i == n - 1 ? 0x40 : 0) | (header & 0x1F));
    std::memcpy(out + 2, body + off, static_cast<size_t>(frag));
  }
  return n;
}

int zubo_p2p_h264_packetize_stapa(zubo_p2p_memory_pool_t* pool, const uint8_t* body, int length, uint8_t header,
                                  zubo_p2p_rtc_packet_list_t* list) {
  // Four bytes go ahead of the body: the STAP-A indicator, the 16-bit unit size and the unit's
  // header byte, which the body excludes.
  zubo_p2p_rtc_packet_t* p = take_packet(pool, list, length + 4);
  if (p == nullptr) {
    P2P_LOG_ERROR("packetize nal stapa failed: allocate memory\n");
    return -1;
  }
  uint8_t* out = zubo_p2p_rtc_packet_payload(p);
  // The size counts the header byte as well as the body, so a 100-byte body writes 101 as the
  // bytes 00 65.
  const int size = length + 1;
  out[0] = static_cast<uint8_t>((header & 0xE0) | kStapA);
  out[1] = static_cast<uint8_t>(size >> 8);
  out[2] = static_cast<uint8_t>(size);
  out[3] = header;
  if (length > 0) std::memcpy(out + 4, body, static_cast<size_t>(length));
  P2P_LOG_TRACE("stapa rtp payload: %02hhx %02hhx %02hhx %02hhx...[%d]\n", out[0], out[1], out[2], out[3],
                p->payload_len);
  return 1;
}

int zubo_p2p_h264_packetize_nal(zubo_p2p_memory_pool_t* pool, const uint8_t* body, int length, uint8_t header,
                                zubo_p2p_rtc_packet_list_t* list) {
  P2P_LOG_DEBUG("h264 packetize nal: %p:%d\n", static_cast<const void*>(body), length);
  // Only bodies over the limit are split; a body of exactly 1190 bytes still goes whole into one
  // STAP-A.
  if (length > ZUBO_P2P_H264_MAX_FRAGMENT) return zubo_p2p_h264_packetize_fua(pool, body, length, header, list);
  return zubo_p2p_h264_packetize_stapa(pool, body, length, header, list);
}

int zubo_p2p_h264_packetize(zubo_p2p_memory_pool_t* pool, const uint8_t* data, int length,
                            zubo_p2p_rtc_packet_list_t* list) {
  if (data == nullptr || length <= 0) {
    P2P_LOG_ERROR("h264 packetize failed: find next nal unit failed\n");
    return -1;
  }
  const uint8_t* pos = data;
  const uint8_t* end = data + length;
  int total = 0;
  // Each unit's end becomes the next search start, so pos only moves forward. A failure part-way
  // returns -1 with the earlier units' packets left on the list.
  while (pos < end) {
    const uint8_t* nal = nullptr;
    const uint8_t* nal_end = nullptr;
    uint8_t header = 0;
    if (zubo_p2p_h264_find_nal(pos, end, &nal, &nal_end, &header) != 0) {
      P2P_LOG_ERROR("h264 packetize failed: find next nal unit failed\n");
      return -1;
    }
    const int n = zubo_p2p_h264_packetize_nal(pool, nal, static_cast<int>(nal_end - nal), header, list);
    if (n < 0) {
      P2P_LOG_ERROR("h264 packetize failed: packetize nal failed\n");
      return -1;
    }
    total += n;
    pos = nal_end;
  }
  return total;
}
