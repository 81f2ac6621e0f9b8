// Broadcast-length decoder: credentials carried in the lengths of broadcast
// frames, each read as a value over a base length fixed by a guide sequence.
#include <cstring>

#include "zubo_adapter/uni_error.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/crc8.h"
#include "zubo_iot_sdk/wf_bc_capture.h"
#include "zubo_iot_sdk/wf_nw_cfg.h"

namespace {

using wf_bc::kInProgress;

// Guide lengths are L, L+2, L+5 and L+9 in any rotation. The base used for decoding is L-1, so
// every later value is the frame length minus that base.
constexpr uint8_t kGuide[4] = {0, 2, 5, 9};
// magic_parse accepts a total length only from 3 up to this value.
constexpr uint8_t kTotalMax = 114;  // password 64 + token 16 + SSID 32 + two lengths

// This lies past kStateCapture 0 and kStateDecoding 1, so parse_frame and parse_mimo move on to
// the single finish call.
constexpr uint8_t kDone = 3;  // a path's state once its record is complete
// kCrcOne means a candidate CRC was heard without agreement. kCrcAccepted is set when the first
// two candidates agree, or when the third matches either earlier one.
enum : uint8_t { kCrcNone = 0, kCrcOne = 1, kCrcAccepted = 2 };

// Per-direction state. Its rings keep the last 4 magic values, 6 CRC values and 6 data values
// separately, because every value is offered to every parser.
struct TlkDir {
  uint8_t state;
  wf_bc::GuideCapture guide;
  wf_bc::ValueRing<4> mgk;
  wf_bc::ValueRing<6> crc;
  wf_bc::ValueRing<6> data;
};

// Shared by both directions and the MIMO path, which decodes into dir[0]. Bit n of mask marks
// group n as stored in data[4n..4n+3], and finish_mask has one bit per expected group.
struct TlkState {
  TlkDir dir[2];
  bool magic;
  uint8_t t_len;
  uint8_t groups;
  uint32_t finish_mask;
  uint32_t mask;
  bool all;
  uint8_t crc_list[3];
  uint8_t crc_cnt;
  uint8_t crc_val;
  uint8_t crc_state;
  uint8_t data[128];
  WfNwCfgResult result;
  WfNwCfgLockCb lock_cb;
  WfNwCfgFinishCb finish_cb;
  bool finished;
  const ApInfo* aps;  // kept from init, not consulted
  uint32_t ap_num;
  wf_bc::MimoCapture mimo;
  uint8_t mimo_state;
};

TlkState* g_tlk = nullptr;

// hi gives the high nibble and byte_of joins two low nibbles. For values 0x13 and 0x25, hi gives 1
// and 2, and byte_of gives 0x35.
uint8_t hi(uint16_t v) { return static_cast<uint8_t>(v >> 4); }
uint8_t byte_of(uint16_t a, uint16_t b) { return static_cast<uint8_t>((a & 0xF) << 4 | (b & 0xF)); }
uint8_t crc8_byte(uint8_t b) { return crc8_checksum(&b, 1); }

// Data CRC: D, E = CRC-8 of D, then K, in six values with high nibbles 1..6.
void crc_parse(TlkState* s, TlkDir& d, uint16_t v) {
  // CRC values carry high nibbles 1..6, so they lie in 16..111. Once a CRC is accepted, further
  // ones are ignored.
  if (s->crc_state >= kCrcAccepted || v < 16 || v > 111) return;
  d.crc.push(v);
  // Only a value with high nibble 6 can close a sequence, and the six values must then read 1..6
  // in order.
  if (d.crc.fill < 6 || hi(v) != 6) return;
  const uint16_t* w = d.crc.tail(6);
  for (int i = 0; i < 6; ++i) {
    if (hi(w[i]) != i + 1) return;
  }
  const uint8_t k = byte_of(w[4], w[5]);
  const bool check = crc8_byte(byte_of(w[0], w[1])) == byte_of(w[2], w[3]);
  d.crc.clear();
  if (!check) return;
  PR_TRACE("crc_da:%02x %02x %02x %02x %02x %02x", w[0], w[1], w[2], w[3], w[4], w[5]);
  s->crc_list[s->crc_cnt++] = k;
  s->crc_state = kCrcOne;
  // For example, 0x4A, 0x51, 0x4A gives 0x4A. Three different candidates are dropped and voting
  // starts over, so crc_cnt never passes 3.
  if (s->crc_cnt == 2 && s->crc_list[0] == s->crc_list[1]) {
    s->crc_val = k;
    s->crc_state = kCrcAccepted;
  } else if (s->crc_cnt == 3) {
    if (s->crc_list[0] == s->crc_list[2] || s->crc_list[2] == s->crc_list[1]) {
      s->crc_val = k;
      s->crc_state = kCrcAccepted;
      PR_TRACE("tlk_bc->crc:%02x", k);
    } else {
      PR_TRACE("tlk_bc->crc error: %02x %02x %02x", s->crc_list[0], s->crc_list[1], s->crc_list[2]);
      s->crc_cnt = 0;
      s->crc_state = kCrcNone;
    }
  }
}

// Total length T and its CRC-8; 0 when the magic was found with this value.
int magic_parse(TlkState* s, TlkDir& d, uint16_t v) {
  // Magic values carry high nibbles 1..4, so they lie in 16..79. The magic is taken once per run.
  if (s->magic || v < 16 || v > 79) return -1;
  d.mgk.push(v);
  if (d.mgk.fill < 4) return -1;
  const uint16_t* w = d.mgk.tail(4);
  PR_TRACE("mgk data:%04x %04x %04x %04x", w[0], w[1], w[2], w[3]);
  for (int i = 0; i < 4; ++i) {
    if (hi(w[i]) != i + 1) return -1;
  }
  const uint8_t t = byte_of(w[0], w[1]);
  if (crc8_byte(t) != byte_of(w[2], w[3]) || t > kTotalMax || t < 3) {
    d.mgk.clear();
    return -1;
  }
  s->magic = true;
  s->t_len = t;
  // Groups of four bytes, rounded up. T 114 needs 29 groups and finish_mask 0x1FFFFFFF; T 3 needs
  // one group and mask 1.
  s->groups = static_cast<uint8_t>((t + 3) / 4);
  s->finish_mask = (1u << s->groups) - 1;
  PR_DEBUG("t_len check ok.Need Seq:%d Flag:%x", s->groups, s->finish_mask);
  return 0;
}

bool has_zero(const uint8_t* p, size_t n) { return std::memchr(p, 0, n) != nullptr; }

// Password length, password, token length, token, SSID; false when a length
// is out of bounds or a text would be cut by a zero byte.
bool split(TlkState* s) {
  // Layout: password length, password, token length, token, then the SSID fills the rest up to T.
  const uint8_t* d = s->data;
  const size_t t = s->t_len;
  const size_t p = d[0];
  PR_DEBUG("Parse Passwd Len:%zu", p);
  if (p > 64 || 1 + p >= t) return false;
  const size_t q = d[1 + p];
  PR_DEBUG("Parse Token Len:%zu", q);
  if (q > 16 || p + q + 2 >= t) return false;
  // For T 20, password 8 and token 4, the SSID is 6 bytes from offset 14.
  const size_t n = t - p - q - 2;
  PR_DEBUG("Parse SSID Len:%zu", n);
  const uint8_t* ssid = d + p + q + 2;
  if (n > 32 || has_zero(d + 1, p) || has_zero(ssid, n)) return false;
  WfNwCfgResult& r = s->result;
  // The result is cleared first, so no byte of an earlier result remains past the new lengths.
  r = WfNwCfgResult{};
  std::memcpy(r.passwd, d + 1, p);
  r.p_len = static_cast<uint8_t>(p);
  std::memcpy(r.token, d + 2 + p, q);
  r.t_len = static_cast<uint8_t>(q);
  std::memcpy(r.ssid, ssid, n);
  r.s_len = static_cast<uint8_t>(n);
  PR_DEBUG("Parse SSID:%s", r.ssid);
  return true;
}

void restart_groups(TlkState* s) {
  s->mask = 0;
  s->all = false;
}

// Numbered 4-byte groups; 0 once all groups arrived and split.
int data_parse(TlkState* s, TlkDir& d, uint16_t v) {
  if (s->all) return 0;
  if (v < 128 || v > 511) return -1;
  d.data.push(v);
  // A group is six values. The first two are below 256 and carry its checksum and number; the next
  // four are 256 or above and carry one byte each in their low eight bits.
  if (d.data.fill < 6) return -1;
  const uint16_t* w = d.data.tail(6);
  if (w[0] > 255 || w[1] > 255) return -1;
  for (int i = 2; i < 6; ++i) {
    if (w[i] < 256) return -1;
  }
  const uint8_t n = w[1] & 0x7F;
  // A number above 31 would not fit the 32-bit mask or the 128-byte buffer.
  if (n > 31) return -1;
  // A group that is already stored is neither checked nor written again.
  if ((s->mask & 1u << n) == 0) {
    const uint8_t g[5] = {n, static_cast<uint8_t>(w[2]), static_cast<uint8_t>(w[3]), static_cast<uint8_t>(w[4]),
                          static_cast<uint8_t>(w[5])};
    // Only the low 7 bits of the CRC-8 over the number and the four bytes are carried.
    if ((w[0] & 0x7F) != (crc8_checksum(g, 5) & 0x7F)) {
      d.data.clear();
      return -1;
    }
    std::memcpy(s->data + 4 * n, g + 1, 4);
    s->mask |= 1u << n;
    PR_TRACE("index:%d crc ok. finish_flag:0x%x recv_da_flag:0x%x\n", n, s->finish_mask, s->mask);
  }
  d.data.clear();
  // Groups may arrive before the magic. They are kept, but completion is judged only once T is
  // known.
  if (!s->magic) return kInProgress;
  // Any bit above finish_mask means a group beyond T, so all groups are dropped.
  if (s->mask > s->finish_mask) {
    restart_groups(s);
    return kInProgress;
  }
  if (s->mask != s->finish_mask) return kInProgress;
  PR_DEBUG("ALL Rev Finish");
  if (!split(s)) {
    restart_groups(s);
    return -1;
  }
  s->all = true;
  return 0;
}

int data_check(TlkState* s) {
  const uint8_t crc = crc8_checksum(s->data, s->t_len);
  if (s->crc_state == kCrcAccepted) {
    if (crc == s->crc_val) {
      PR_DEBUG("data crc is success, crc_cnt:%d", s->crc_cnt);
      return 0;
    }
    PR_DEBUG("data crc is failed %02X %02X", crc, s->crc_val);
    // An accepted CRC that does not match drops both the groups and the CRC votes.
    restart_groups(s);
    s->crc_cnt = 0;
    s->crc_state = kCrcNone;
    return -1;
  }
  // A single unconfirmed candidate that disagrees keeps the record waiting. While all stays set,
  // the next value runs this check again.
  if (s->crc_state == kCrcOne && crc != s->crc_list[0]) {
    PR_TRACE("total_len: %02X ", s->t_len);
    return kInProgress;
  }
  // The record is accepted when no CRC was heard, or when a single candidate matches.
  return 0;
}

int decode(TlkState* s, TlkDir& d, uint16_t v) {
  // Each value is offered to all three parsers, and each takes only its own range. A value that
  // completes the magic goes no further.
  crc_parse(s, d, v);
  if (magic_parse(s, d, v) == 0) return kInProgress;
  const int rc = data_parse(s, d, v);
  if (rc != 0) return rc;
  return data_check(s);
}

}  // namespace

int tlk_bc_init(WfNwCfgLockCb lock_cb, WfNwCfgFinishCb finish_cb, const ApInfo* aps, uint32_t num) {
  return wf_bc::start(g_tlk, lock_cb, finish_cb, aps, num);
}

int __tlk_bc_hd_parse(const uint8_t* src, const uint8_t* bssid, uint16_t len, uint8_t channel, uint8_t dir) {
  return wf_bc::parse_frame<kDone>(g_tlk, WF_NW_CFG_BC_LEN, kGuide, decode, src, bssid, len, channel, dir);
}

int __mimo_tlk_bc_hd_parse(int8_t rssi, uint32_t type, uint8_t, uint16_t len, uint8_t channel) {
  return wf_bc::parse_mimo<kDone>(g_tlk, WF_NW_CFG_BC_LEN, kGuide, decode, rssi, type, len, channel);
}

void tlk_bc_uninit() {
  delete g_tlk;
  // Clearing the pointer makes a later tlk_bc_init allocate anew.
  g_tlk = nullptr;
}
