#pragma once
// What the two length decoders (broadcast length and AirKiss) share: the rings
// of recent values, the guide capture that fixes the base length, and the
// capture and filter of MIMO summary records, and the two frame paths built on
// them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "zubo_adapter/uni_error.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_iot_sdk/wf_nw_cfg.h"

namespace wf_bc {

inline constexpr int kInProgress = -931;
inline constexpr uint16_t kBaseMax = 128;  // a guide's base is below this

// The last N values, oldest first.
template <size_t N>
struct ValueRing {
  uint16_t v[N];
  uint8_t fill;

  void push(uint16_t x) {
    if (fill == N) {
      std::memmove(v, v + 1, (N - 1) * sizeof v[0]);
      v[N - 1] = x;
    } else {
      v[fill++] = x;
    }
  }
  void clear() { fill = 0; }
  // The newest k values, oldest first (k <= fill).
  const uint16_t* tail(size_t k) const { return v + fill - k; }
};

// Guide: four lengths L + off[0..3], read cyclically from any slot of the ring
// of the last four. The smallest length L, or 0 when the ring shows no guide.
inline uint16_t find_guide(const uint16_t ring[4], const uint8_t off[4]) {
  for (int s = 0; s < 4; ++s) {
    const int first = ring[s] - off[0];
    bool ok = first > 0;
    for (int i = 1; i < 4 && ok; ++i) ok = ring[(s + i) % 4] == first + off[i];
    if (ok) return static_cast<uint16_t>(first);
  }
  return 0;
}

// Guide capture of one direction: two captures with the same base start decoding.
struct GuideCapture {
  uint16_t ring[4];
  uint8_t idx;
  uint8_t fill;
  uint8_t caps;
  uint16_t base[2];
};

enum class Guide { kNone, kFirst, kMore, kMismatch, kEqual };

// One frame length into the capture.
inline Guide guide_feed(GuideCapture& g, uint16_t len, const uint8_t off[4], int dir) {
  g.ring[g.idx] = len;
  g.idx = static_cast<uint8_t>((g.idx + 1) % 4);
  if (g.fill < 4) ++g.fill;
  if (g.fill < 4 || g.caps >= 2) return Guide::kNone;
  const uint16_t l = find_guide(g.ring, off);
  if (l == 0 || l - 1 >= kBaseMax) return Guide::kNone;
  PR_TRACE("from:%d Captrue hd %d %d %d %d BasicVal[%d]:%d", dir, g.ring[0], g.ring[1], g.ring[2], g.ring[3], g.caps,
           l - 1);
  g.fill = 0;
  g.idx = 0;
  g.base[g.caps++] = static_cast<uint16_t>(l - 1);
  if (g.caps == 1) return Guide::kFirst;
  if (g.base[0] == g.base[1]) return Guide::kEqual;
  PR_TRACE("from:%d Capture Not Equal i:%d %d-%d", dir, g.caps, g.base[0], g.base[1]);
  g = GuideCapture{};
  return Guide::kMismatch;
}

// A feed's result for a guide capture: the first capture locks on the sender
// (source and BSSID may be null), two with the same base start decoding.
inline int guide_result(Guide g, int type, WfNwCfgLockCb lock, const uint8_t* src, const uint8_t* bssid,
                        uint8_t channel, bool* decoding) {
  switch (g) {
    case Guide::kNone:
      return -1;
    case Guide::kFirst:
      PR_DEBUG("Capture Success. Curr best channel:%d ", channel);
      PR_DEBUG("Lock channel:%d", channel);
      lock(type, src, bssid, channel);
      return kInProgress;
    case Guide::kEqual:
      *decoding = true;
      return 0;
    default:
      return kInProgress;
  }
}

// The finish call, once per decoder run.
inline int finish_once(bool* finished, WfNwCfgFinishCb finish, int type, const WfNwCfgResult* result) {
  if (!*finished) {
    *finished = true;
    finish(type, result);
  }
  return 0;
}

// ---- MIMO summary records ----

struct MimoRec {
  uint16_t len;
  int8_t rssi;
  uint32_t type;
  uint8_t chan;
};

struct MimoClass {
  bool used;
  uint32_t type;
  MimoRec ring[4];
  uint8_t idx;
  uint8_t fill;
};

struct MimoCapture {
  MimoClass cls[4];
  uint8_t next;  // class slot replaced next
  uint8_t caps;
  uint16_t base[2];
  bool locked;
  uint32_t type;
  int rssi;
  uint8_t chan;
};

// One record into the capture; on kFirst and kEqual *chan is the record's channel.
inline Guide mimo_capture_feed(MimoCapture& m, const MimoRec& r, const uint8_t off[4]) {
  MimoClass* c = nullptr;
  for (MimoClass& k : m.cls) {
    if (k.used && k.type == r.type) c = &k;
  }
  if (c == nullptr) {
    c = &m.cls[m.next];
    m.next = static_cast<uint8_t>((m.next + 1) % 4);
    *c = MimoClass{true, r.type, {}, 0, 0};
  }
  c->ring[c->idx] = r;
  c->idx = static_cast<uint8_t>((c->idx + 1) % 4);
  if (c->fill < 4) ++c->fill;
  if (c->fill < 4) return Guide::kNone;
  uint16_t lens[4];
  int rssi = 0;
  for (int i = 0; i < 4; ++i) {
    if (c->ring[i].chan != r.chan) return Guide::kNone;
    lens[i] = c->ring[i].len;
    rssi += c->ring[i].rssi;
  }
  const uint16_t l = find_guide(lens, off);
  if (l == 0 || l - 1 >= kBaseMax) return Guide::kNone;
  c->fill = 0;
  c->idx = 0;
  m.base[m.caps++] = static_cast<uint16_t>(l - 1);
  if (m.caps == 1) return Guide::kFirst;
  if (m.base[0] != m.base[1]) {
    PR_TRACE("Capture Not Equal i:%d %d-%d", m.caps, m.base[0], m.base[1]);
    m.caps = 0;
    return Guide::kMismatch;
  }
  m.locked = true;
  m.type = r.type;
  m.rssi = rssi / 4;
  m.chan = r.chan;
  PR_DEBUG("[mimo lock] type:%u rssi:%d chan:%d", m.type, m.rssi, m.chan);
  return Guide::kEqual;
}

// While decoding: records of the locked class near the locked signal strength.
inline bool mimo_accept(const MimoCapture& m, const MimoRec& r) {
  return r.type == m.type && std::abs(r.rssi - m.rssi) <= 15;
}

// ---- The frame paths of a length decoder ----
// A decoder's state, new or reset: its callbacks and the access points (kept,
// not consulted); every other member cleared.
template <class State>
int start(State*& s, WfNwCfgLockCb lock_cb, WfNwCfgFinishCb finish_cb, const ApInfo* aps, uint32_t num) {
  if (lock_cb == nullptr || finish_cb == nullptr) return UNI_INVALID_PARM;
  if (s == nullptr) s = new (std::nothrow) State;
  if (s == nullptr) return UNI_MALLOC_FAILED;
  *s = State{};
  s->lock_cb = lock_cb;
  s->finish_cb = finish_cb;
  s->aps = aps;
  s->ap_num = num;
  return UNI_OK;
}

// State has dir[2] (each with state and guide), mimo, mimo_state, lock_cb,
// finish_cb, finished and result; decode(state, dir, value) returns 0 once the
// record is complete, when the path's state becomes kDone.
inline constexpr uint8_t kStateCapture = 0;
inline constexpr uint8_t kStateDecoding = 1;

// A data frame of one direction: guide capture, then decoding, then one finish.
template <uint8_t kDone, class State, class Decode>
int parse_frame(State* s, int type, const uint8_t guide_off[4], Decode decode, const uint8_t* src,
                const uint8_t* bssid, uint16_t len, uint8_t channel, uint8_t dir) {
  if (s == nullptr || channel < 1 || channel > 14 || dir > 1) return UNI_INVALID_PARM;
  auto& d = s->dir[dir];
  if (d.state == kStateCapture) {
    bool decoding = false;
    const int rc =
        guide_result(guide_feed(d.guide, len, guide_off, dir), type, s->lock_cb, src, bssid, channel, &decoding);
    if (decoding) d.state = kStateDecoding;
    return rc;
  }
  if (d.state == kStateDecoding) {
    const int rc = decode(s, d, static_cast<uint16_t>(len - d.guide.base[0]));
    if (rc == 0) d.state = kDone;
    return rc;
  }
  return finish_once(&s->finished, s->finish_cb, type, &s->result);
}

// A MIMO summary record: the same path, decoded into the first direction.
template <uint8_t kDone, class State, class Decode>
int parse_mimo(State* s, int type, const uint8_t guide_off[4], Decode decode, int8_t rssi, uint32_t rec_type,
               uint16_t len, uint8_t channel) {
  if (s == nullptr || channel < 1 || channel > 14) return UNI_INVALID_PARM;
  const MimoRec r{len, rssi, rec_type, channel};
  if (s->mimo_state == kStateCapture) {
    bool decoding = false;
    const int rc = guide_result(mimo_capture_feed(s->mimo, r, guide_off), type, s->lock_cb, nullptr, nullptr, channel,
                                &decoding);
    if (decoding) s->mimo_state = kStateDecoding;
    return rc;
  }
  if (s->mimo_state == kStateDecoding) {
    if (!mimo_accept(s->mimo, r)) return -1;
    const int rc = decode(s, s->dir[0], static_cast<uint16_t>(len - s->mimo.base[0]));
    if (rc == 0) s->mimo_state = kDone;
    return rc;
  }
  return finish_once(&s->finished, s->finish_cb, type, &s->result);
}

}  // namespace wf_bc
