// H.264 (RFC 6184) and H.265 (RFC 7798) packetization of Annex-B NAL units.
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_h264_rtp.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "zubo_adapter/mem_pool.h"
#include "p2p/src/rtp/zubo_rtp.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

namespace {

constexpr uint8_t kH264PayloadType = 96;
constexpr uint8_t kH265PayloadType = 95;
constexpr uint32_t kVideoSsrc = 10;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kH265Fu = 49;

// Per stream index: sequence counters of each codec, and the timestamp of the
// last single packet or first fragment (taken by that stream's later fragments).
uint16_t g_h264_seq[ZUBO_RTP_STREAMS];
uint16_t g_h265_seq[ZUBO_RTP_STREAMS];
uint32_t g_last_video_ts[ZUBO_RTP_STREAMS];

// Start-code length (3 or 4) at data[0] of len bytes, else 0.
int start_code_at(const uint8_t* data, int len) {
  if (len >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) return 4;
  if (len >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) return 3;
  return 0;
}

// Bytes the pair search tests at once: plain vector code (two SSE2 or NEON
// registers, one AVX2 register where the CPU has it).
constexpr int kBlock = 32;
using Block = uint8_t __attribute__((vector_size(kBlock)));
// The helpers take and give vectors by reference only: a 32-byte vector passed
// by value changes the calling convention in the clone built without AVX.
inline __attribute__((always_inline)) void load_block(Block& b, const uint8_t* p) { std::memcpy(&b, p, sizeof b); }

// The bytewise minimum of the blocks at p and p + kBlock, each or'ed with the
// block one byte further on when `next` is set.
inline __attribute__((always_inline)) void min_of_two(Block& out, const uint8_t* p, bool next) {
  Block x, y;
  load_block(x, p);
  load_block(y, p + kBlock);
  if (next) {
    Block nx, ny;
    load_block(nx, p + 1);
    load_block(ny, p + kBlock + 1);
    x |= nx;
    y |= ny;
  }
  out = x < y ? x : y;
}

// Whether some byte of the four blocks at p is 0; with `next`, whether some byte
// and the one after it both are 0.
inline __attribute__((always_inline)) bool any_zero(const uint8_t* p, bool next) {
  Block lo, hi;
  min_of_two(lo, p, next);
  min_of_two(hi, p + 2 * kBlock, next);
  lo = lo < hi ? lo : hi;
  const Block zero{};
  const auto is_zero = lo == zero;
  uint64_t word[kBlock / 8];
  std::memcpy(word, &is_zero, sizeof word);
  uint64_t any = 0;
  for (const uint64_t w : word) any |= w;
  return any != 0;
}

#if defined(__x86_64__)
#define ZUBO_PAIR_SEARCH_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ZUBO_PAIR_SEARCH_CLONES
#endif

// The first j >= from with data[j] == data[j + 1] == 0 and j + 1 < len, or -1.
// Coded NAL data holds such a pair only at a start code or an emulation-prevention
// byte, so most stretches show no zero at all and are passed over in a few
// instructions; only a stretch holding a zero is tested for a pair.
ZUBO_PAIR_SEARCH_CLONES int find_zero_pair(const uint8_t* data, int len, int from) {
  constexpr int kStretch = 4 * kBlock;
  int j = from;
  for (; j + kStretch < len; j += kStretch) {  // reads up to data[j + kStretch]
    const uint8_t* p = data + j;
    if (!any_zero(p, false)) continue;
    // A zero here: a pair starts at j + i when bytes i and i + 1 both are 0.
    if (!any_zero(p, true)) continue;
    for (int i = 0; i < kStretch; ++i) {
      if (p[i] == 0 && p[i + 1] == 0) return j + i;
    }
  }
  for (; j + 1 < len; ++j) {
    if (data[j] == 0 && data[j + 1] == 0) return j;
  }
  return -1;
}

// The first start code that begins at or after `from` and before `limit`: its
// offset (and length in *codeLen), or -1. A 00 00 01 whose zeros start at or after
// `from`; a zero before them (still at or after `from`) makes it a 4-byte code.
int find_start_code(const uint8_t* data, int len, int from, int limit, int* codeLen) {
  for (int j = from; (j = find_zero_pair(data, len, j)) >= 0; ++j) {
    if (j + 2 >= len) return -1;
    if (data[j + 2] != 1) continue;
    const int start = (j - 1 >= from && data[j - 1] == 0) ? j - 1 : j;
    if (start >= limit) return -1;
    *codeLen = j + 3 - start;
    return start;
  }
  return -1;
}

// What differs between the two codecs' NAL packers.
struct Codec {
  uint8_t payloadType;
  uint16_t* seq;
  int headerLen;  // NAL header bytes: 1 for H.264, 2 for H.265
  int singleFrom; // first NAL byte a single packet carries after its own header byte(s)
  // Writes the payload header(s) of a fragment; returns their length.
  int (*fuHeader)(const zubo_ipc_nalu_t* nalu, uint8_t flags, uint8_t* out);
  // Writes the single-packet prefix; returns its length.
  int (*singlePrefix)(const zubo_ipc_nalu_t* nalu, uint8_t* out);
};

int h264_fu_header(const zubo_ipc_nalu_t* nalu, uint8_t flags, uint8_t* out) {
  out[0] = static_cast<uint8_t>((nalu->nri & 0x60) | kFuA);
  out[1] = static_cast<uint8_t>(flags | (nalu->type & 0x1F));
  return 2;
}

int h264_single_prefix(const zubo_ipc_nalu_t* nalu, uint8_t* out) {
  out[0] = static_cast<uint8_t>((nalu->nri & 0x60) | (nalu->type & 0x1F));  // forbidden bit 0
  return 1;
}

int h265_fu_header(const zubo_ipc_nalu_t* nalu, uint8_t flags, uint8_t* out) {
  out[0] = static_cast<uint8_t>((nalu->header[0] & 0x81) | (kH265Fu << 1));
  out[1] = nalu->header[1];
  out[2] = static_cast<uint8_t>(flags | ((nalu->header[0] >> 1) & 0x3F));
  return 3;
}

int h265_single_prefix(const zubo_ipc_nalu_t*, uint8_t*) { return 0; }

const Codec kH264{kH264PayloadType, g_h264_seq, 1, 1, h264_fu_header, h264_single_prefix};
const Codec kH265{kH265PayloadType, g_h265_seq, 2, 0, h265_fu_header, h265_single_prefix};

int pack_nalu(const Codec& codec, const zubo_ipc_nalu_t* nalu, int offset, int kind, uint8_t* packet, int* packetLen,
              uint32_t timestamp, int index) {
  if (nalu == nullptr || nalu->header == nullptr || packet == nullptr || packetLen == nullptr) {
    PR_ERR("input param error[%p][%p][%p]\n", static_cast<const void*>(nalu), static_cast<void*>(packet),
           static_cast<void*>(packetLen));
    return -1;
  }
  if (index < 0 || index >= ZUBO_RTP_STREAMS) {
    PR_ERR("param error[%d][%d]", index, kind);
    return -1;
  }
  if ((kind == ZUBO_RTP_PACK_SINGLE || kind == ZUBO_RTP_PACK_FU_START) && offset != 0) {
    PR_ERR("param error[%d][%d]", kind, offset);
    return -1;
  }
  if (nalu->len <= 1) {
    PR_ERR("nalu len error [%d]", nalu->len);
    return -1;
  }
  *packetLen = 0;
  // NAL bytes after the header that the fragments share out.
  const int body = nalu->len - codec.headerLen;
  const uint8_t* bodyData = nalu->header + codec.headerLen;
  const bool fragment = kind != ZUBO_RTP_PACK_SINGLE;
  const bool fullFragment = kind == ZUBO_RTP_PACK_FU_START || kind == ZUBO_RTP_PACK_FU_MIDDLE;
  if (fragment && (offset < 0 || (fullFragment && offset > body - ZUBO_RTP_FRAGMENT_PAYLOAD) ||
                   (kind == ZUBO_RTP_PACK_FU_END && offset > body))) {
    PR_ERR("param error[%d][%d]", kind, offset);  // the fragment would run past the NAL unit
    return -1;
  }
  const uint16_t seq = ++codec.seq[index];
  uint8_t* payload = packet + ZUBO_RTP_HEADER_LEN;
  switch (kind) {
    case ZUBO_RTP_PACK_SINGLE: {
      g_last_video_ts[index] = timestamp;
      zubo_ipc_put_rtp_header(packet, true, codec.payloadType, seq, timestamp, kVideoSsrc);
      const int prefix = codec.singlePrefix(nalu, payload);
      std::memcpy(payload + prefix, nalu->header + codec.singleFrom, static_cast<size_t>(nalu->len - codec.singleFrom));
      *packetLen = ZUBO_RTP_HEADER_LEN + prefix + nalu->len - codec.singleFrom;
      return 0;
    }
    case ZUBO_RTP_PACK_FU_START:
    case ZUBO_RTP_PACK_FU_MIDDLE:
    case ZUBO_RTP_PACK_FU_END: {
      const bool start = kind == ZUBO_RTP_PACK_FU_START;
      const bool end = kind == ZUBO_RTP_PACK_FU_END;
      if (start) g_last_video_ts[index] = timestamp;
      zubo_ipc_put_rtp_header(packet, end, codec.payloadType, seq, g_last_video_ts[index], kVideoSsrc);
      const int head = codec.fuHeader(nalu, start ? 0x80 : end ? 0x40 : 0x00, payload);
      // One copy of run-time length: a fixed-size copy is inlined as a slow string move.
      const int take = end ? body - offset : ZUBO_RTP_FRAGMENT_PAYLOAD;
      std::memcpy(payload + head, bodyData + offset, static_cast<size_t>(take));
      *packetLen = ZUBO_RTP_HEADER_LEN + head + take;
      return 0;
    }
    default:
      zubo_ipc_put_rtp_header(packet, false, codec.payloadType, seq, timestamp, kVideoSsrc);
      PR_ERR("param error[%d][%d]", kind, offset);
      return -1;
  }
}

// Appends the parts at *outPos when all of them fit in outSize; else writes nothing.
int append_all(uint8_t* out, int outSize, int* outPos, std::initializer_list<std::pair<const uint8_t*, int>> parts) {
  long need = 0;
  for (const auto& part : parts) need += part.second;
  if (*outPos < 0 || *outPos > outSize || need > outSize - *outPos) return -1;
  for (const auto& [data, len] : parts) {
    std::memcpy(out + *outPos, data, static_cast<size_t>(len));
    *outPos += len;
  }
  return 0;
}

}  // namespace

void zubo_ipc_put_rtp_header(uint8_t* packet, bool marker, uint8_t payloadType, uint16_t seq, uint32_t timestamp,
                             uint32_t ssrc) {
  packet[0] = 0x80;  // version 2, no padding, extension or CSRC
  packet[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F));
  zubo_p2p_rtp_wr16(packet + 2, seq);
  zubo_p2p_rtp_wr32(packet + 4, timestamp);
  zubo_p2p_rtp_wr32(packet + 8, ssrc);
}

uint32_t zubo_ipc_rtp_max_frame_size() {
  const uint32_t max = zubo_ipc_ring_buffer_get_max_frame_size();
  return max == 0xFFFFFFFFu ? ZUBO_RTP_DEFAULT_MAX_FRAME : max;
}

int zubo_ipc_get_nal_offset(const uint8_t* data, int len, int* nalLen) {
  if (data == nullptr || nalLen == nullptr || len < 4) {
    PR_ERR("input param error [%p] [%p] [%d]", static_cast<const void*>(data), static_cast<void*>(nalLen), len);
    return -1;
  }
  int code = 0;
  const int first = find_start_code(data, len, 0, len - 4, &code);
  if (first < 0) return -1;
  int nextCode = 0;
  const int next = find_start_code(data, len, first + code, len - 4, &nextCode);
  *nalLen = (next < 0 ? len : next) - first;
  return first;
}

int zubo_ipc_get_annexb_nalu(zubo_ipc_nalu_t* nalu, uint8_t* data, int len) {
  if (nalu == nullptr || data == nullptr || len <= 3 || static_cast<uint32_t>(len) > zubo_ipc_rtp_max_frame_size()) {
    PR_ERR("error param [%p] [%p] [%d]\n", static_cast<void*>(nalu), static_cast<void*>(data), len);
    return -1;
  }
  const int code = start_code_at(data, len);
  if (code == 0) {
    PR_ERR("nalu head not 00 00 00 01 or 00 00 01");
    return -1;
  }
  nalu->startcode_len = code;
  nalu->len = len - code;
  nalu->header = data + code;
  // An empty unit (a bare start code) has no header byte to read.
  const uint8_t head = nalu->len > 0 ? data[code] : 0;
  nalu->forbidden_bit = head & 0x80;
  nalu->nri = head & 0x60;
  nalu->type = head & 0x1F;
  return 0;
}

int zubo_ipc_pack_h264_rtp_pack(const zubo_ipc_nalu_t* nalu, int offset, int kind, uint8_t* packet, int* packetLen,
                                uint32_t timestamp, int index) {
  return pack_nalu(kH264, nalu, offset, kind, packet, packetLen, timestamp, index);
}

int zubo_ipc_pack_h265_rtp_pack(const zubo_ipc_nalu_t* nalu, int offset, int kind, uint8_t* packet, int* packetLen,
                                uint32_t timestamp, int index) {
  return pack_nalu(kH265, nalu, offset, kind, packet, packetLen, timestamp, index);
}

int zubo_ipc_unpack_h264_rtp(const uint8_t* packet, int len, uint8_t* out, int outSize, int* outPos) {
  if (packet == nullptr || out == nullptr || outPos == nullptr || len < ZUBO_RTP_HEADER_LEN) {
    std::printf("inout param error\n");
    return -1;
  }
  static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
  if (len == ZUBO_RTP_HEADER_LEN) return -1;  // no NAL header
  const uint8_t* payload = packet + ZUBO_RTP_HEADER_LEN;
  const int payloadLen = len - ZUBO_RTP_HEADER_LEN;
  const int type = payload[0] & 0x1F;
  if (type >= 1 && type <= 23) {
    const int marker = packet[1] >> 7;
    if (marker == 0) {
      std::printf("rtp data error marker[%d]\n", marker);
      return -1;
    }
    return append_all(out, outSize, outPos, {{kStartCode, 4}, {payload, payloadLen}});
  }
  if (type != kFuA || payloadLen < 2) return -1;
  const uint8_t fu = payload[1];
  if ((fu & 0x80) != 0 && (fu & 0x40) == 0) {
    const uint8_t header = static_cast<uint8_t>((payload[0] & 0xE0) | (fu & 0x1F));
    return append_all(out, outSize, outPos, {{kStartCode, 4}, {&header, 1}, {payload + 2, payloadLen - 2}});
  }
  return append_all(out, outSize, outPos, {{payload + 2, payloadLen - 2}});
}

zubo_ipc_h264_parser_t* zubo_ipc_h264_new() {
  auto* parser = static_cast<zubo_ipc_h264_parser_t*>(Malloc(sizeof(zubo_ipc_h264_parser_t)));
  if (parser == nullptr) return nullptr;
  const int size = static_cast<int>(zubo_ipc_rtp_max_frame_size());
  parser->buf = static_cast<uint8_t*>(Malloc(size));
  if (parser->buf == nullptr) {
    Free(parser);
    return nullptr;
  }
  parser->size = size;
  parser->pos = 0;
  return parser;
}

void zubo_ipc_h264_free(zubo_ipc_h264_parser_t* parser) {
  if (parser == nullptr) return;
  Free(parser->buf);
  Free(parser);
}
