// EZ multicast decoder: credentials carried in the low 23 bits of IPv4
// multicast group addresses 226.g.x.y, seen as destination MACs 01:00:5E:g:x:y.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "zubo_adapter/uni_error.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/aes_inf.h"
#include "zubo_base/crc32.h"
#include "zubo_iot_sdk/wf_nw_cfg.h"

namespace {

// Each header group 120..122 carries two characters of this text: the frame with sequence s must
// have y equal to character 2s and x equal to character 2s+1.
constexpr char kMagic[] = "ZBST01";
constexpr char kKey[] = ZUBO_EZ_KEY;
// The 16 characters, without the terminating NUL, are the raw AES-128 key that decrypts the
// password.
static_assert(sizeof kKey == 17, "the EZ key has 16 characters");
constexpr int kChanMax = 14;
constexpr size_t kSenderMax = 4;

enum : uint8_t { kSearching = 0, kCollecting = 1, kDone = 2 };
enum Field : size_t { kSsid = 0, kPasswd = 1, kToken = 2 };

// Largest length of each field on the wire (the password as ciphertext).
constexpr uint8_t kFieldMax[] = {32, 48, 16};

// One field on the wire: group index 0 gives the length, 1 and 2 the CRC halves, and each index
// from 3 on two data bytes. Bit i of mask records that group index i arrived.
struct EzField {
  uint8_t len4;  // length + 4, 0 until the length group arrived
  uint32_t crc;
  uint32_t mask;
  std::array<uint8_t, 48> area;
};

// head_bits holds bit s for each header sequence s seen with the right magic, so 0x07 means all
// three arrived; chan_cnt[c - 1] counts frames on channel c.
struct EzState {
  uint8_t state;
  uint8_t head_bits;
  EzField field[3];
  bool locked;
  uint16_t chan_cnt[kChanMax];
  uint8_t ring[4][6];
  uint8_t ring_idx;
  uint8_t ring_fill;
  // Stations that sent a header group with the right magic; only their
  // frames count for the channel and the BSSID lock.
  uint8_t senders[kSenderMax][6];
  uint8_t sender_cnt;
  WfNwCfgLockCb lock_cb;
  WfNwCfgFinishCb finish_cb;
  bool finished;
  WfNwCfgResult result;
};

EzState* g_ez = nullptr;

bool is_sender(const EzState* s, const uint8_t* src) {
  for (uint8_t i = 0; i < s->sender_cnt; ++i) {
    if (std::memcmp(s->senders[i], src, 6) == 0) return true;
  }
  return false;
}

// Once four senders are held the count stays at 4, and each new sender overwrites slot 0.
void add_sender(EzState* s, const uint8_t* src) {
  if (is_sender(s, src)) return;
  std::memcpy(s->senders[s->sender_cnt % kSenderMax], src, 6);
  if (s->sender_cnt < kSenderMax) ++s->sender_cnt;
}

void __ez_mc_lock_chan(EzState* s, const uint8_t* src, const uint8_t* bssid, uint8_t channel) {
  if (s->locked) return;
  // The channel with the most counted sender frames wins, the lowest on a tie; e.g. a maximum of 9
  // at chan_cnt[5] gives channel 6. With nothing counted, the frame's own channel is used.
  const uint16_t* best = std::max_element(s->chan_cnt, s->chan_cnt + kChanMax);
  const uint8_t chosen = *best != 0 ? static_cast<uint8_t>(best - s->chan_cnt + 1) : channel;
  PR_DEBUG("EZ Lock Chan %d %d", channel, chosen);
  s->locked = true;
  s->lock_cb(WF_NW_CFG_EZ, src, bssid, chosen);
}

// Four recorded frames from one BSSID in a row lock before the header is whole.
void bssid_check(EzState* s, const uint8_t* src, const uint8_t* bssid, uint8_t channel) {
  if (s->locked || s->head_bits == 0) return;
  std::memcpy(s->ring[s->ring_idx], bssid, 6);
  s->ring_idx = static_cast<uint8_t>((s->ring_idx + 1) % 4);
  if (s->ring_fill < 4) ++s->ring_fill;
  if (s->ring_fill < 4) return;
  for (int i = 1; i < 4; ++i) {
    if (std::memcmp(s->ring[0], s->ring[i], 6) != 0) return;
  }
  __ez_mc_lock_chan(s, src, bssid, channel);
}

void count_frame(EzState* s, uint8_t channel) {
  uint16_t& n = s->chan_cnt[channel - 1];
  if (n < UINT16_MAX) ++n;
}

// These are group values shaped like data groups: 0x40..0x5E are SSID indices 0..30, and clearing
// bit 5 maps password groups (0x00..) and token groups (0x20..) to indices 0..30.
bool pattern_group(uint8_t g) { return (g >= 0x40 && g <= 0x5E) || (g & 0xDF) < 31; }

int search(EzState* s, const uint8_t* src, const uint8_t* bssid, uint8_t channel, uint8_t g, uint8_t x, uint8_t y) {
  // A matching magic adds the sender first. After that, any header frame from a known sender
  // counts for the channel, even one with a wrong magic.
  if (g >= 120 && g <= 122) {
    const int seq = g - 120;
    const bool magic = x == static_cast<uint8_t>(kMagic[2 * seq + 1]) && y == static_cast<uint8_t>(kMagic[2 * seq]);
    if (magic) add_sender(s, src);
    if (!is_sender(s, src)) return WF_NW_CFG_IN_PROGRESS;
    count_frame(s, channel);
    bssid_check(s, src, bssid, channel);
    if (magic && (s->head_bits & (1u << seq)) == 0) {
      s->head_bits = static_cast<uint8_t>(s->head_bits | 1u << seq);
      PR_DEBUG("EZ Header Find. Seq:%02x flag:%02x", seq, s->head_bits);
    }
    if (s->head_bits == 0x07) {
      PR_DEBUG("EZ Header Complete. Lock Chan:%d", channel);
      __ez_mc_lock_chan(s, src, bssid, channel);
      s->state = kCollecting;
      return 0;
    }
  } else if (s->head_bits != 0 && !s->locked && pattern_group(g) && is_sender(s, src)) {
    PR_TRACE("EZ Pattern. Match");
    count_frame(s, channel);
    bssid_check(s, src, bssid, channel);
  }
  return WF_NW_CFG_IN_PROGRESS;
}

bool length_ok(size_t field, uint8_t n) {
  if (n > kFieldMax[field]) return false;
  // Password ciphertext comes in whole AES blocks, so only 0, 16, 32 or 48 pass; e.g. 20 is
  // rejected.
  return field != kPasswd || n % 16 == 0;
}

// Length of the field when all its groups arrived, else -1.
int complete_len(const EzField& f) {
  if (f.len4 == 0) return -1;
  const int n = f.len4 - 4;
  // The groups needed are the length, the two CRC halves and one group per byte pair; e.g. n = 5
  // needs 3 + 3 = 6 groups (mask 0x3F), and n = 0 needs mask 0x07.
  const uint32_t groups = static_cast<uint32_t>((n + 1) / 2 + 3);
  const uint32_t full = (1u << groups) - 1;
  return (f.mask & full) == full ? n : -1;
}

bool crc_ok(const EzField& f, int n) { return crc32_checksum(f.area.data(), static_cast<uint16_t>(n)) == f.crc; }

// Decrypts and checks the password into the result; false on any mismatch.
bool take_password(EzState* s, int n) {
  const EzField& f = s->field[kPasswd];
  WfNwCfgResult& r = s->result;
  if (n == 0) {
    PR_DEBUG("Password Len 0");
    if (f.crc != 0) return false;
    std::memset(r.passwd, 0, sizeof r.passwd);
    r.p_len = 0;
    return true;
  }
  // CBC uses an all-zero IV. plain has one byte more than the 48-byte maximum, so the decrypted
  // text always ends in a NUL.
  uint8_t iv[16] = {};
  uint8_t plain[49] = {};
  if (aes128_cbc_decode_raw(f.area.data(), static_cast<uint32_t>(n), reinterpret_cast<const uint8_t*>(kKey), iv,
                            plain) != AES_OK) {
    PR_ERR("EZ Passwd AES Fail");
    return false;
  }
  // Everything from the first NUL within n bytes is dropped, and the CRC covers only the text
  // before it.
  const size_t len = strnlen(reinterpret_cast<const char*>(plain), static_cast<size_t>(n));
  if (crc32_checksum(plain, static_cast<uint16_t>(len)) != f.crc) return false;
  std::memset(r.passwd, 0, sizeof r.passwd);
  std::memcpy(r.passwd, plain, len);
  r.p_len = static_cast<uint8_t>(len);
  return true;
}

int collect(EzState* s, uint8_t g, uint8_t x, uint8_t y) {
  // Bits 5-6 of g select the field (0x40 SSID, 0x00 password, 0x20 token, 0x60 none), and the low
  // five bits give the group index.
  if ((g & 0x60) == 0x60) return -1;
  const size_t which = (g & 0x60) == 0x40 ? kSsid : (g & 0x60) == 0x00 ? kPasswd : kToken;
  EzField& f = s->field[which];
  const uint8_t idx = g & 0x1F;
  if (idx == 0) {
    if (x != y || !length_ok(which, x)) return -1;
    f.len4 = static_cast<uint8_t>(x + 4);
  } else if (idx == 1) {
    // Each CRC group gives 16 bits, with y as the lower byte; e.g. x = 0x12 and y = 0x34 in group
    // 1 set the low half to 0x1234.
    f.crc = (f.crc & 0xFFFF0000u) | y | static_cast<uint32_t>(x) << 8;
  } else if (idx == 2) {
    f.crc = (f.crc & 0x0000FFFFu) | static_cast<uint32_t>(y) << 16 | static_cast<uint32_t>(x) << 24;
  } else {
    const size_t off = 2u * (idx - 3u);
    // Data pairs must fit the field's maximum: for the 32-byte SSID, index 18 (offset 30) is the
    // last one accepted and index 19 is rejected.
    if (off + 1 >= kFieldMax[which]) return -1;
    f.area[off] = y;
    f.area[off + 1] = x;
  }
  f.mask |= 1u << idx;

  int len[3];
  for (size_t i = 0; i < 3; ++i) {
    len[i] = complete_len(s->field[i]);
    if (len[i] < 0) return -1;
  }
  const EzField& ssid = s->field[kSsid];
  const EzField& token = s->field[kToken];
  // An SSID is never empty nor cut by a zero byte.
  if (len[kSsid] == 0 || std::memchr(ssid.area.data(), 0, static_cast<size_t>(len[kSsid])) != nullptr ||
      !crc_ok(ssid, len[kSsid]) || !crc_ok(token, len[kToken]) || !take_password(s, len[kPasswd])) {
    return -1;
  }
  WfNwCfgResult& r = s->result;
  std::memcpy(r.ssid, ssid.area.data(), static_cast<size_t>(len[kSsid]));
  r.s_len = static_cast<uint8_t>(len[kSsid]);
  std::memcpy(r.token, token.area.data(), static_cast<size_t>(len[kToken]));
  r.t_len = static_cast<uint8_t>(len[kToken]);
  PR_DEBUG("EZ finish, ssid len:%d passwd len:%d token len:%d", r.s_len, r.p_len, r.t_len);
  s->state = kDone;
  return 0;
}

}  // namespace

int ez_mc_init(WfNwCfgLockCb lock_cb, WfNwCfgFinishCb finish_cb) {
  if (lock_cb == nullptr || finish_cb == nullptr) return UNI_INVALID_PARM;
  if (g_ez == nullptr) g_ez = new (std::nothrow) EzState;
  if (g_ez == nullptr) return UNI_MALLOC_FAILED;
  *g_ez = EzState{};
  g_ez->lock_cb = lock_cb;
  g_ez->finish_cb = finish_cb;
  return UNI_OK;
}

int __ez_mc_head_parse(const uint8_t* dst, const uint8_t* src, const uint8_t* bssid, uint16_t, uint8_t channel) {
  EzState* s = g_ez;
  if (s == nullptr || dst == nullptr || src == nullptr || bssid == nullptr || channel < 1 || channel > kChanMax) {
    return UNI_INVALID_PARM;
  }
  // Bytes 3..5 of the destination MAC are the low 23 bits of the group address: g, x and y.
  const uint8_t g = dst[3], x = dst[4], y = dst[5];
  switch (s->state) {
    case kSearching:
      return search(s, src, bssid, channel, g, x, y);
    case kCollecting:
      return collect(s, g, x, y);
    default:
      // The finish callback fires once, on the first frame after completion; every later frame
      // just returns 0.
      if (!s->finished) {
        s->finished = true;
        s->finish_cb(WF_NW_CFG_EZ, &s->result);
      }
      return 0;
  }
}

void ez_mc_uninit() {
  delete g_ez;
  g_ez = nullptr;
}
