#pragma once
// AAC in RTP (RFC 3640, one AU per packet) and the ADTS header routines.
#include <cstdint>

inline constexpr int ZUBO_RTP_AAC_MAX_FRAME = 1416;
inline constexpr int ZUBO_ADTS_HEADER_LEN = 7;

// The ADTS fields in bit order (the syncword is left 0).
struct zubo_ipc_adts_header_t {
  int syncword;
  int id;
  int layer;
  int protection_absent;
  int profile;
  int sf_index;
  int private_bit;
  int channel_configuration;
  int original;
  int home;
  int copyright_identification_bit;
  int copyright_identification_start;
  int aac_frame_length;
  int adts_buffer_fullness;
  int number_of_raw_data_blocks_in_frame;
};

// One raw AAC frame (no ADTS header) into packet: 16-byte header, frame from byte
// 16; *packetLen = length + 16, or 0 for a frame above 1416 bytes. 0, or -2.
int zubo_ipc_pack_aac_rtp(const uint8_t* frame, int len, int* packetLen, uint8_t* packet, int index);
// Reads the 7 header bytes at data. 0; -1 not ADTS; -2 bad arguments.
int zubo_ipc_parse_adts_header(const uint8_t* data, zubo_ipc_adts_header_t* header);
// Logs the header's fields at trace level. 0, or -2 for none.
int zubo_ipc_show_adts_info(const zubo_ipc_adts_header_t* header);
// Zeroes the first 60 bytes of out (it must hold 60) and writes a 7-byte ADTS
// header there. 0, or -2 for no output or a frame length of 6 or less.
int zubo_ipc_comb_adts_header(int profile, int sfIndex, int channels, int frameLen, uint8_t* out);
// The AU of one packet into out; *outLen: capacity in, length out. 0; -1 a packet
// whose AU size does not match its length (or a too small output); -2 bad arguments.
int zubo_ipc_unpack_aac_rtp(const uint8_t* packet, int len, uint8_t* out, int* outLen);
