#pragma once
// Frames of the LAN channel (TCP 6668, UDP 6667 and 6669), big-endian:
//   prefix 00 00 55 AA | sequence | type | L | [return code] | payload | CRC-32 | suffix 00 00 AA 55
// L counts every byte after itself. Frames from the app carry no return code
// (payload L - 8 bytes); frames from the device do (payload L - 12 bytes). The
// CRC-32 covers everything before it; received frames are taken on prefix,
// length and suffix alone.
#include <cstdint>

inline constexpr uint32_t LPC_PREFIX = 0x000055AAu;
inline constexpr uint32_t LPC_SUFFIX = 0x0000AA55u;
inline constexpr uint32_t LPC_HEAD_LEN = 16;     // prefix, sequence, type, L
inline constexpr uint32_t LPC_TAIL_LEN = 8;      // CRC, suffix
inline constexpr uint32_t LPC_MIN_FRAME = 24;    // an app frame without payload
inline constexpr uint32_t LPC_DEV_OVERHEAD = 28; // a device frame around its payload
inline constexpr uint32_t LPC_FRAME_MAX = 4095;  // largest app frame on TCP
inline constexpr uint32_t LPC_APP_L_MIN = 8;
inline constexpr uint32_t LPC_APP_L_MAX = LPC_FRAME_MAX - LPC_HEAD_LEN;

enum LpcFrameType : uint32_t {
  LPC_TP_AP_PLAIN = 1,
  LPC_TP_DP_CMD = 7,
  LPC_TP_DP_REPORT = 8,
  LPC_TP_HEARTBEAT = 9,
  LPC_TP_QUERY = 10,
  LPC_TP_TOKEN = 12,
  LPC_TP_DP_CMD_2 = 13,
  LPC_TP_PERMIT_JOIN = 14,
  LPC_TP_WIFI = 15,
  LPC_TP_QUERY_2 = 16,
  LPC_TP_QUERY_DP = 18,
  LPC_TP_DISCOVERY = 19,
  LPC_TP_AP_CIPHER = 20,
  LPC_TP_IPC = 32,
};

// An app frame found in a buffer; payload points into that buffer.
struct LpcFrame {
  uint32_t seq;
  uint32_t type;
  const uint8_t* payload;
  uint32_t payload_len;  // L - 8
  uint32_t total;        // L + 16
};

enum LpcCheck : int {
  LPC_CHECK_OK = 0,        // *out is a whole frame
  LPC_CHECK_SHORT = 1,     // a frame may start here: more bytes needed
  LPC_CHECK_NO_PREFIX = 2, // no prefix here
  LPC_CHECK_BAD_LEN = 3,   // L outside LPC_APP_L_MIN..l_max: no frame here
  LPC_CHECK_BAD_TAIL = 4,  // L fits but the suffix is wrong; out->total is set
};

// Looks at the bytes at buf (avail of them) as the start of an app frame whose L
// may be at most l_max. A partial prefix at the end of avail counts as SHORT.
int lpc_frame_check(const uint8_t* buf, uint32_t avail, uint32_t l_max, LpcFrame* out);

// __mlp_gw_send_da: a device frame around payload (len bytes, may be null when 0):
// a new buffer (Free) of len + 28 bytes into *out_len; null when no memory.
uint8_t* __mlp_gw_send_da(uint32_t seq, uint32_t type, uint32_t ret_code, const uint8_t* payload, uint32_t len,
                          uint32_t* out_len);

uint32_t lpc_get_be32(const uint8_t* p);
void lpc_put_be32(uint8_t* p, uint32_t v);
