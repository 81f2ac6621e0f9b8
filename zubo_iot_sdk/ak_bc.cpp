// AirKiss decoder: like the broadcast-length decoder it reads values over a
// guide's base length: a magic code (total length, SSID check byte), a prefix
// (password length) and numbered groups of password, random byte and SSID.
#include <atomic>
#include <cstring>

#include "zubo_adapter/uni_error.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/crc8.h"
#include "zubo_iot_sdk/wf_bc_capture.h"
#include "zubo_iot_sdk/wf_nw_cfg.h"

namespace {

using wf_bc::kInProgress;

constexpr uint8_t kGuide[4] = {0, 1, 2, 3};
constexpr uint8_t kTotalLimit = 99;  // T below this
constexpr uint8_t kPasswdMax = 64;
constexpr uint8_t kSsidMax = 32;

constexpr uint8_t kDone = 4;  // a path's state once its record is complete

struct AkDir {
  uint8_t state;
  wf_bc::GuideCapture guide;
  wf_bc::ValueRing<4> mgk;
  wf_bc::ValueRing<4> prefix;
  wf_bc::ValueRing<6> data;
};

struct AkState {
  AkDir dir[2];
  uint8_t mgk_list[2][2];  // (T, X) of the last magic codes
  uint8_t mgk_cnt;
  bool magic;
  uint8_t t_len;
  uint8_t last_group;
  uint32_t finish_mask;
  bool prefix;
  uint8_t p_len;
  uint32_t mask;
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

AkState* g_ak = nullptr;
std::atomic<int> g_random{-1};

uint8_t hi(uint16_t v) { return static_cast<uint8_t>(v >> 4); }
uint8_t byte_of(uint16_t a, uint16_t b) { return static_cast<uint8_t>((a & 0xF) << 4 | (b & 0xF)); }

// A magic or prefix whose lengths leave no room for the random byte and an
// SSID of 1..32 bytes is dropped, so that a later good one is taken.
bool lengths_ok(AkState* s) {
  if (!s->magic || !s->prefix) return true;
  const int ssid = s->t_len - s->p_len - 1;
  if (ssid >= 1 && ssid <= kSsidMax) return true;
  s->magic = false;
  s->mgk_cnt = 0;
  s->prefix = false;
  return false;
}

// 0 when the magic was found with this value.
int magic_parse(AkState* s, AkDir& d, uint16_t v) {
  if (s->magic) return kInProgress;
  const uint16_t u = v & 0x1FF;
  if (u >= 64) return -1;
  d.mgk.push(u);
  if (d.mgk.fill < 4) return kInProgress;
  const uint16_t* w = d.mgk.tail(4);
  for (int i = 0; i < 4; ++i) {
    if (hi(w[i]) != i) return kInProgress;
  }
  PR_TRACE("mgk_parse Temp Buf :%02x %02x %02x %02x", w[0], w[1], w[2], w[3]);
  const uint8_t t = w[0] == 8 ? static_cast<uint8_t>(w[1] & 0xF) : byte_of(w[0], w[1]);
  const uint8_t x = byte_of(w[2], w[3]);
  d.mgk.clear();
  if (t >= kTotalLimit) return kInProgress;
  s->mgk_list[s->mgk_cnt][0] = t;
  s->mgk_list[s->mgk_cnt][1] = x;
  if (++s->mgk_cnt < 2) return kInProgress;
  if (s->mgk_list[0][0] != s->mgk_list[1][0] || s->mgk_list[0][1] != s->mgk_list[1][1]) {
    s->mgk_cnt = 0;
    return kInProgress;
  }
  s->magic = true;
  s->t_len = t;
  const uint8_t groups = static_cast<uint8_t>((t + 3) / 4);
  s->last_group = static_cast<uint8_t>(groups - 1);
  s->finish_mask = (1u << groups) - 1;
  PR_DEBUG("Rev mgk Success,totalLen %02x, finish_flag:%x need_seq:%d", t, s->finish_mask, groups);
  return lengths_ok(s) ? 0 : -1;
}

// 0 when the prefix was found with this value.
int prefix_parse(AkState* s, AkDir& d, uint16_t v) {
  const uint16_t u = v & 0x1FF;
  if (s->prefix || u < 64 || u > 127) return -1;
  d.prefix.push(u);
  if (d.prefix.fill < 4) return -1;
  const uint16_t* w = d.prefix.tail(4);
  for (int i = 0; i < 4; ++i) {
    if (hi(w[i]) != i + 4) return -1;
  }
  PR_TRACE("mgk_prefix Temp Buf :%02x %02x %02x %02x", w[0], w[1], w[2], w[3]);
  const uint8_t p = byte_of(w[0], w[1]);
  d.prefix.clear();
  if (p > kPasswdMax || crc8_checksum(&p, 1) != byte_of(w[2], w[3])) return -1;
  s->prefix = true;
  s->p_len = p;
  PR_DEBUG("Rev mgk_prefix Success,p_len %02x, finish_flag:%x", p, s->finish_mask);
  return lengths_ok(s) ? 0 : -1;
}

bool has_zero(const uint8_t* p, size_t n) { return std::memchr(p, 0, n) != nullptr; }

// Password, random byte, SSID; false (and collection starts over) when a text
// would be cut by a zero byte.
bool take_result(AkState* s) {
  const size_t p = s->p_len;
  const size_t n = s->t_len - p - 1;
  const uint8_t* ssid = s->data + p + 1;
  if (has_zero(s->data, p) || has_zero(ssid, n)) {
    s->mask = 0;
    s->magic = false;
    s->mgk_cnt = 0;
    s->prefix = false;
    return false;
  }
  WfNwCfgResult& r = s->result;
  r = WfNwCfgResult{};
  std::memcpy(r.passwd, s->data, p);
  r.p_len = static_cast<uint8_t>(p);
  std::memcpy(r.ssid, ssid, n);
  r.s_len = static_cast<uint8_t>(n);
  g_random.store(s->data[p]);
  PR_DEBUG("Rev Data Success,ssid:%s passwd len:%zu random:%02x", r.ssid, p, s->data[p]);
  return true;
}

// Size of group n: 6 values, or the rest of T plus 2 for a short last group.
size_t group_size(const AkState* s, uint8_t n) {
  if (s->magic && n == s->last_group && s->t_len % 4 != 0) return s->t_len % 4 + 2u;
  return 6;
}

// The group ending with the newest value, if any: 1 stored or known, 0 none,
// -1 CRC mismatch.
int take_group(AkState* s, AkDir& d) {
  for (const size_t size : {size_t{6}, size_t{3}, size_t{4}, size_t{5}}) {
    if (d.data.fill < size) continue;
    const uint16_t* w = d.data.tail(size);
    if (w[0] > 255 || w[1] > 255) continue;
    const uint8_t n = w[1] & 0x7F;
    if (group_size(s, n) != size) continue;
    bool values = true;
    for (size_t i = 2; i < size; ++i) values = values && w[i] >= 256;
    if (!values) continue;
    d.data.clear();
    if (n > 31 || (s->magic && n > s->last_group)) return 0;
    if ((s->mask & 1u << n) != 0) return 1;
    uint8_t g[5] = {n};
    for (size_t i = 2; i < size; ++i) g[i - 1] = static_cast<uint8_t>(w[i]);
    if ((w[0] & 0x7F) != (crc8_checksum(g, static_cast<uint16_t>(size - 1)) & 0x7F)) return -1;
    std::memcpy(s->data + 4 * n, g + 1, size - 2);
    s->mask |= 1u << n;
    PR_TRACE("index:%d data:%02x %02x %02x %02x", n, g[1], g[2], g[3], g[4]);
    PR_TRACE("index:%d crc ok. finish_flag:0x%x recv_da_flag:0x%x\n", n, s->finish_mask, s->mask);
    return 1;
  }
  return 0;
}

int data_parse(AkState* s, AkDir& d, uint16_t v) {
  if (v < 128 || v > 511) return -1;
  d.data.push(v);
  if (take_group(s, d) < 0) return -1;
  if (!s->magic || !s->prefix || (s->mask & s->finish_mask) != s->finish_mask) return kInProgress;
  return take_result(s) ? 0 : -1;
}

int decode(AkState* s, AkDir& d, uint16_t v) {
  if (magic_parse(s, d, v) == 0) return kInProgress;
  if (prefix_parse(s, d, v) == 0) return kInProgress;
  return data_parse(s, d, v);
}

}  // namespace

int ak_bc_init(WfNwCfgLockCb lock_cb, WfNwCfgFinishCb finish_cb, const ApInfo* aps, uint32_t num) {
  const int rc = wf_bc::start(g_ak, lock_cb, finish_cb, aps, num);
  if (rc == UNI_OK) g_random.store(-1);
  return rc;
}

int ak_bc_parse(const uint8_t* src, const uint8_t* bssid, uint16_t len, uint8_t channel, uint8_t dir) {
  return wf_bc::parse_frame<kDone>(g_ak, WF_NW_CFG_AIRKISS, kGuide, decode, src, bssid, len, channel, dir);
}

int __mimo_ak_bc_hd_parse(int8_t rssi, uint32_t type, uint8_t, uint16_t len, uint8_t channel) {
  return wf_bc::parse_mimo<kDone>(g_ak, WF_NW_CFG_AIRKISS, kGuide, decode, rssi, type, len, channel);
}

void ak_bc_uninit() {
  delete g_ak;
  g_ak = nullptr;
}

int ak_bc_get_random() { return g_random.load(); }
