#pragma once
// H.264 and H.265 RTP packing of Annex-B frames: NAL unit search, single-NAL and
// fragmentation-unit packets with per-stream sequence numbers, and the H.264
// unpacker with its parser state.
#include <cstdint>

inline constexpr int ZUBO_RTP_HEADER_LEN = 12;
inline constexpr int ZUBO_RTP_STREAMS = 20;          // stream indexes 0..19
inline constexpr int ZUBO_RTP_FRAGMENT_PAYLOAD = 1250;  // NAL bytes per fragment
inline constexpr uint32_t ZUBO_RTP_DEFAULT_MAX_FRAME = 307200;

// Packing kinds of the NAL packers.
enum ZuboRtpPackKind : int {
  ZUBO_RTP_PACK_SINGLE = 0,
  ZUBO_RTP_PACK_FU_START = 1,
  ZUBO_RTP_PACK_FU_MIDDLE = 2,
  ZUBO_RTP_PACK_FU_END = 3,
};

// One NAL unit of an Annex-B buffer (filled by zubo_ipc_get_annexb_nalu).
struct zubo_ipc_nalu_t {
  int startcode_len;  // 3 or 4
  int len;            // NAL length, header byte(s) included
  int caller_word;    // left to the caller
  int forbidden_bit;  // header & 0x80
  int nri;            // header & 0x60
  int type;           // header & 0x1F
  uint8_t* header;    // first NAL header byte
};

// H.264 unpacker state: a reassembly buffer of the ring buffer's largest frame.
struct zubo_ipc_h264_parser_t {
  uint8_t* buf;
  int size;  // capacity of buf
  int pos;   // bytes reassembled
};

// The 12-byte RTP header: version 2, no padding, extension or CSRC.
void zubo_ipc_put_rtp_header(uint8_t* packet, bool marker, uint8_t payloadType, uint16_t seq, uint32_t timestamp,
                             uint32_t ssrc);

// The largest frame the packers accept: the ring buffer's, or 307200 without one.
uint32_t zubo_ipc_rtp_max_frame_size();

// Offset of the first start code below len - 4, or -1; *nalLen = bytes from there
// (start code included) to the next start code before len - 4 or to the end.
int zubo_ipc_get_nal_offset(const uint8_t* data, int len, int* nalLen);
// Fills the record for the NAL unit at data (which starts with a start code). 0 or -1.
int zubo_ipc_get_annexb_nalu(zubo_ipc_nalu_t* nalu, uint8_t* data, int len);

// Writes one RTP packet of the NAL unit into packet (kind 0: NAL length + 12 bytes;
// fragments at most 1265) and its length into *packetLen. Fragments start at
// offset 0 (kind 1) and step by 1250; kind 3 carries the rest. The timestamp of
// single packets and first fragments is kept per stream for the later fragments.
// 0, or -1 for bad arguments.
int zubo_ipc_pack_h264_rtp_pack(const zubo_ipc_nalu_t* nalu, int offset, int kind, uint8_t* packet, int* packetLen,
                                uint32_t timestamp, int index);
int zubo_ipc_pack_h265_rtp_pack(const zubo_ipc_nalu_t* nalu, int offset, int kind, uint8_t* packet, int* packetLen,
                                uint32_t timestamp, int index);

// Appends the NAL data of one H.264 RTP packet (single NAL or FU-A) to out at
// *outPos, never past outSize; a start code precedes each new NAL unit. 0 or -1.
int zubo_ipc_unpack_h264_rtp(const uint8_t* packet, int len, uint8_t* out, int outSize, int* outPos);

zubo_ipc_h264_parser_t* zubo_ipc_h264_new();
void zubo_ipc_h264_free(zubo_ipc_h264_parser_t* parser);
