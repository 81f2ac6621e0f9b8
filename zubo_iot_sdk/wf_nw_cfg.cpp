// WiFi provisioning framework: scan for the channels in use, hop over them,
// classify captured 802.11 frames for the three decoders, lock on the sender
// a decoder recognised, and rescan when a locked decoder stops making progress.
#include "zubo_iot_sdk/wf_nw_cfg.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_adapter/wifi_intf.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/sys_timer.h"

namespace {

constexpr size_t kChanMax = 14;
constexpr size_t kBeaconMax = 64;
// Once all 16 entries are used, they are replaced round-robin.
constexpr size_t kSeqSources = 16;    // duplicate-filter entries (source, direction)
// The sequence control field sits in the last two bytes, 22 and 23.
constexpr size_t kDataHeader = 24;    // 802.11 data header without QoS
// A 24-byte MAC header plus an 8-byte timestamp, a 2-byte interval and a 2-byte capability.
constexpr size_t kBeaconHeader = 36;  // MAC header and fixed beacon fields
// A first byte of this value marks a MIMO summary record rather than an 802.11 frame.
constexpr uint8_t kMimoMarker = 0xFF;

struct Beacon {
  std::array<uint8_t, 6> bssid;
  uint8_t channel;
};

struct SeqEntry {
  std::array<uint8_t, 6> src;
  uint8_t dir;
  uint16_t seq;
  bool used;
};

// Provisioning state of one run: created by wf_nw_cfg_start, reset by every init and freed by
// stop_locked.
struct WfNwCfgCntl {
  // Guarded by mutex: hop position, channels, scan and beacon lists, tuning.
  MutexHandle mutex = nullptr;
  uint8_t hop_idx = 0;
  std::array<uint8_t, kChanMax> chans{};
  uint8_t chan_cnt = 0;
  ApInfo* aps = nullptr;
  uint32_t ap_num = 0;
  std::vector<Beacon> beacons;
  // Capture thread (read by the hop timer).
  std::atomic<uint8_t> lock_chan{0};
  // Zero feeds frames to both length decoders. A lock by one of them feeds only that one.
  std::atomic<uint8_t> lock_type{0};
  // Set when a lock names its sender; after that, frames from other sources are dropped.
  bool has_src = false;
  std::array<uint8_t, 6> src{};
  std::array<SeqEntry, kSeqSources> seqs{};
  size_t seq_next = 0;
  SysTimerId hop_tm = 0;
  TimerMsg* timeout_tm = nullptr;
  WfNwCfgFinishCb finish = nullptr;
  std::atomic<bool> finished{false};
};

// Serialises start, stop and the timeout's re-initialisation.
std::mutex g_run;
std::atomic<WfNwCfgCntl*> g_cntl{nullptr};
// Defaults: hop every 400 ms, and rescan after 30 s without progress.
std::atomic<uint32_t> g_hop_ms{400};
std::atomic<uint32_t> g_progress_ms{30000};

struct SnifferCbs {
  std::atomic<WfBcSnifferCb> bc{nullptr};
  std::atomic<WfMcSnifferCb> mc{nullptr};
  std::atomic<WfMimoSnifferCb> mimo{nullptr};
  std::atomic<WfBeaconSnifferCb> beacon{nullptr};
};
// Loaded once per frame, so wf_sniffer_intf_stop can clear them while the capture thread runs.
SnifferCbs g_sniff;

bool all_zero(const uint8_t* mac) {
  return std::all_of(mac, mac + 6, [](uint8_t b) { return b == 0; });
}

// ---- Frame classification (capture thread) ----

void sniff_beacon(const uint8_t* f, uint16_t len) {
  // SSID, supported rates, DS parameter set, each whole inside the frame.
  static constexpr uint8_t kIds[] = {0, 1, 3};
  static constexpr const char* kErr[] = {"beacon ssid id error:%d", "beacon rate id error:%d",
                                         "beacon channel id error:%d"};
  const uint8_t* elem[3] = {};
  // The three elements must directly follow the fixed fields, in the order SSID, rates, DS
  // parameter set. Any other layout drops the beacon.
  size_t pos = kBeaconHeader;
  for (size_t i = 0; i < 3; ++i) {
    if (pos + 2 > len) return;
    if (f[pos] != kIds[i]) {
      PR_TRACE(kErr[i], f[pos]);
      return;
    }
    const size_t elen = f[pos + 1];
    if (pos + 2 + elen > len) return;
    elem[i] = f + pos;
    pos += 2 + elen;
  }
  // The DS element must hold its channel byte, read as elem[2][2]. The BSSID is address 3, at
  // offset 16.
  if (elem[0][1] > WF_SSID_MAX || elem[2][1] < 1) return;
  const WfBeaconSnifferCb cb = g_sniff.beacon.load();
  if (cb != nullptr) cb(reinterpret_cast<const char*>(elem[0] + 2), elem[0][1], f + 16, elem[2][2]);
}

void sniff_data(const uint8_t* f, uint16_t len) {
  if (len < kDataHeader) return;
  // These are the To DS and From DS bits. Only 01 and 10 involve one access point, so 00 and 11
  // are dropped.
  const uint8_t ds = f[1] & 0x03;
  const uint8_t *dst, *bssid, *src;
  uint8_t dir;
  // Station to access point: address 1 is the BSSID, address 2 the source, address 3 the
  // destination.
  if (ds == 0x01) {  // to the access point
    dst = f + 16;
    bssid = f + 4;
    src = f + 10;
    dir = 0;
  } else if (ds == 0x02) {  // from the access point
    dst = f + 4;
    bssid = f + 10;
    src = f + 16;
    dir = 1;
  } else {
    return;
  }
  // The IPv4 multicast MAC prefix.
  static constexpr uint8_t kMcast[] = {0x01, 0x00, 0x5E};
  if (std::memcmp(dst, kMcast, 3) == 0) {
    const WfMcSnifferCb cb = g_sniff.mc.load();
    if (cb != nullptr) cb(dst, src, bssid, len);
    return;
  }
  if (std::all_of(dst, dst + 6, [](uint8_t b) { return b == 0xFF; })) {
    const WfBcSnifferCb cb = g_sniff.bc.load();
    // Sequence control is little-endian, and the 4-bit fragment number is dropped. For example,
    // bytes 0x35 0x12 give 0x1235 >> 4 = 0x123.
    const uint16_t seq = static_cast<uint16_t>((f[22] | f[23] << 8) >> 4);
    if (cb != nullptr) cb(dst, src, bssid, len, dir, seq);
  }
}

void __sniffer_cb(const uint8_t* frame, uint16_t len) {
  if (frame == nullptr || len == 0) return;
  // 0x80 is a beacon's first frame-control byte. Any other first byte with bit 0x08 set goes to
  // sniff_data, which then checks the DS bits.
  if (frame[0] == 0x80) {
    sniff_beacon(frame, len);
  } else if (frame[0] == kMimoMarker) {
    const WfMimoSnifferCb cb = g_sniff.mimo.load();
    // The record after the marker must fill a WfMimoRecord. len is at least 1 here, so len - 1u
    // does not wrap.
    if (cb != nullptr && len - 1u >= sizeof(WfMimoRecord)) cb(frame + 1, static_cast<uint16_t>(len - 1));
  } else if ((frame[0] & 0x08) != 0) {
    sniff_data(frame, len);
  }
}

// ---- Channels ----

void add_channel_locked(WfNwCfgCntl* c, uint8_t ch) {
  // The caller holds the mutex. The list keeps at most 14 entries, has no duplicates and stays in
  // order of first sight.
  if (c->chan_cnt >= kChanMax) return;
  if (std::find(c->chans.begin(), c->chans.begin() + c->chan_cnt, ch) != c->chans.begin() + c->chan_cnt) return;
  c->chans[c->chan_cnt++] = ch;
}

void __chan_change_time_cb(SysTimerId, void*) {
  WfNwCfgCntl* c = g_cntl.load();
  // Checked first without the mutex to skip quickly. It is checked again under the mutex because
  // __lock_chan_cb may store lock_chan, under the same mutex, in between.
  if (c == nullptr || c->lock_chan.load() != 0) return;
  MutexGuard lock(c->mutex);
  if (c->lock_chan.load() != 0 || c->chan_cnt == 0) return;
  // The index advances before tuning: with channels 1, 6, 11 and hop_idx 2, the next tick tunes
  // channel 1. Init tunes chans[0], so the first tick moves to chans[1].
  c->hop_idx = static_cast<uint8_t>((c->hop_idx + 1) % c->chan_cnt);
  const uint8_t ch = c->chans[c->hop_idx];
  const int rc = wf_set_cur_channel(ch);
  if (rc != UNI_OK) {
    PR_ERR("wf_set_cur_channel[%d] err:%d", ch, rc);
  } else {
    PR_TRACE("Set New Channel %d", ch);
  }
}

// Each call pushes the one-shot deadline g_progress_ms further out. If it fires,
// __wifi_nw_cfg_timeout_cb rescans and starts over.
void restart_timeout(WfNwCfgCntl* c) {
  cmmod_stop_tm_msg(c->timeout_tm);
  const int rc = cmmod_start_tm_msg(c->timeout_tm, g_progress_ms.load(), TIMER_ONCE);
  if (rc != UNI_OK) PR_ERR("cmmod_start_tm_msg err:%d", rc);
}

void __lock_chan_cb(int type, const uint8_t* source, const uint8_t* bssid, uint8_t channel) {
  WfNwCfgCntl* c = g_cntl.load();
  if (c == nullptr) return;
  if (channel == 0) {
    PR_ERR("channel error");
    return;
  }
  PR_NOTICE("lock channel cb %d channel:%d", type, channel);
  // Hopping stops before tuning, so the timer cannot move the radio off the locked channel.
  sys_stop_timer(c->hop_tm);
  uint8_t chan = channel;
  int rc = UNI_OK;
  {
    MutexGuard lock(c->mutex);
    // A known BSSID overrides the channel the frame was seen on. The scan list is searched first,
    // then the learned beacons.
    if (bssid != nullptr) {
      PR_DEBUG("lock BSSID  %02X-%02X-%02X-%02X-%02X-%02X", bssid[0], bssid[1], bssid[2], bssid[3], bssid[4], bssid[5]);
      uint8_t known = 0;
      for (uint32_t i = 0; i < c->ap_num && known == 0; ++i) {
        if (std::memcmp(c->aps[i].bssid, bssid, 6) == 0) known = c->aps[i].channel;
      }
      for (const Beacon& b : c->beacons) {
        if (known == 0 && std::memcmp(b.bssid.data(), bssid, 6) == 0) known = b.channel;
      }
      if (known >= 1 && known <= kChanMax && known != chan) {
        chan = known;
        PR_DEBUG("BSSID In Param Reset channel:%d", chan);
      }
      PR_DEBUG("current channel:%d", chan);
    }
    // Stored under the mutex that the hop timer rechecks, so no hop can follow the lock.
    c->lock_chan.store(chan);
    rc = wf_set_cur_channel(chan);
  }
  if (rc != UNI_OK) PR_ERR("wf_set_cur_channel error");
  // Other types leave both length decoders fed.
  if (type == WF_NW_CFG_BC_LEN || type == WF_NW_CFG_AIRKISS) c->lock_type.store(static_cast<uint8_t>(type));
  // MIMO locks pass no source, so they set no source filter.
  if (source != nullptr) {
    std::memcpy(c->src.data(), source, 6);
    c->has_src = true;
  }
  // Armed even when tuning failed: a lock without a timeout would never end.
  restart_timeout(c);
}

void __finish_cb(int type, const WfNwCfgResult* result) {
  WfNwCfgCntl* c = g_cntl.load();
  // The exchange lets only the first finishing decoder reach the user's callback. A null result is
  // ignored without ending the run.
  if (c == nullptr || result == nullptr || c->finished.exchange(true)) return;
  PR_NOTICE("provisioning finished by decoder %d, ssid len:%d passwd len:%d", type, result->s_len, result->p_len);
  c->finish(type, result);
}

// Channel of a frame: the locked one, else the tuned one; 0 drops the frame.
uint8_t frame_channel(WfNwCfgCntl* c, const uint8_t* src) {
  const uint8_t locked = c->lock_chan.load();
  if (locked != 0) {
    // After a lock, frames from other sources are dropped; a null source is let through.
    if (c->has_src && src != nullptr && std::memcmp(src, c->src.data(), 6) != 0) return 0;
    return locked;
  }
  uint8_t ch = 0;
  // Before a lock, the frame is credited to the channel currently tuned.
  const int rc = wf_get_cur_channel(&ch);
  if (rc != UNI_OK) {
    PR_ERR("wf_get_cur_channel err:%d", rc);
    return 0;
  }
  return ch;
}

// A frame is new when its sequence number is 1..2048 ahead of the last one
// accepted from the same source in the same direction.
bool seq_accept(WfNwCfgCntl* c, const uint8_t* src, uint8_t dir, uint16_t seq) {
  for (SeqEntry& e : c->seqs) {
    if (!e.used || e.dir != dir || std::memcmp(e.src.data(), src, 6) != 0) continue;
    // Differences are taken modulo 4096. Last 4090 and new 5 give 11, which is accepted; a repeat
    // gives 0 and a frame one older gives 4095, and both are rejected.
    const uint16_t ahead = static_cast<uint16_t>((seq - e.seq) & 0x0FFF);
    if (ahead == 0 || ahead > 2048) return false;
    e.seq = seq;
    return true;
  }
  // An unseen source takes the next slot round-robin and displaces that slot's entry; its frame is
  // accepted.
  SeqEntry& e = c->seqs[c->seq_next];
  c->seq_next = (c->seq_next + 1) % kSeqSources;
  std::memcpy(e.src.data(), src, 6);
  e.dir = dir;
  e.seq = seq;
  e.used = true;
  return true;
}

void __bc_sniffer_cb(const uint8_t*, const uint8_t* src, const uint8_t* bssid, uint16_t len, uint8_t dir,
                     uint16_t seq) {
  WfNwCfgCntl* c = g_cntl.load();
  if (c == nullptr) return;
  const uint8_t ch = frame_channel(c, src);
  if (ch == 0 || !seq_accept(c, src, dir, seq)) return;
  const uint8_t type = c->lock_type.load();
  int rc = 0;
  // With no lock, both decoders see the frame and rc ends up holding the AirKiss result. Only the
  // value in rc decides whether the timeout is extended.
  if (type != WF_NW_CFG_AIRKISS) rc = __tlk_bc_hd_parse(src, bssid, len, ch, dir);
  if (type != WF_NW_CFG_BC_LEN) rc = ak_bc_parse(src, bssid, len, ch, dir);
  if (rc == WF_NW_CFG_IN_PROGRESS) restart_timeout(c);
}

void __mc_sniffer_cb(const uint8_t* dst, const uint8_t* src, const uint8_t* bssid, uint16_t len) {
  WfNwCfgCntl* c = g_cntl.load();
  if (c == nullptr) return;
  const uint8_t ch = frame_channel(c, src);
  // Multicast frames skip the sequence filter.
  if (ch != 0) __ez_mc_head_parse(dst, src, bssid, len, ch);
}

void __mimo_sniffer_cb(const uint8_t* record, uint16_t) {
  WfNwCfgCntl* c = g_cntl.load();
  if (c == nullptr) return;
  WfMimoRecord r;
  // Copied out because the record starts one byte into the frame, so its fields are read without
  // relying on their alignment.
  std::memcpy(&r, record, sizeof r);
  const uint8_t locked = c->lock_chan.load();
  // After a lock, records from other channels are dropped. The decoders get the record's own
  // channel, not the tuned one.
  if (locked != 0 && r.channel != locked) {
    PR_TRACE("Channel is not match %d %d!!!", r.channel, locked);
    return;
  }
  // Before a lock, a record passes only when the tuned channel can be read.
  if (locked == 0) {
    uint8_t ch = 0;
    const int rc = wf_get_cur_channel(&ch);
    if (rc != UNI_OK) {
      PR_ERR("wf_get_cur_channel err:%d", rc);
      return;
    }
  }
  const uint8_t type = c->lock_type.load();
  int rc = 0;
  if (type != WF_NW_CFG_AIRKISS) rc = __mimo_tlk_bc_hd_parse(r.rssi, r.type, r.extra, r.len, r.channel);
  if (type != WF_NW_CFG_BC_LEN) rc = __mimo_ak_bc_hd_parse(r.rssi, r.type, r.extra, r.len, r.channel);
  if (rc == WF_NW_CFG_IN_PROGRESS) restart_timeout(c);
}

void __beacon_info_cb(const char*, uint8_t, const uint8_t* bssid, uint8_t channel) {
  WfNwCfgCntl* c = g_cntl.load();
  // Beacons are learned only while hopping.
  if (c == nullptr || c->lock_chan.load() != 0) return;
  if (bssid == nullptr) {
    PR_ERR("bssid is NULL...\n");
    return;
  }
  if (channel < 1 || channel > kChanMax) {
    PR_TRACE("channel is error... %d", channel);
    return;
  }
  MutexGuard lock(c->mutex);
  // A scanned access point gets its channel updated in place and adds no hop channel.
  for (uint32_t i = 0; i < c->ap_num; ++i) {
    if (std::memcmp(c->aps[i].bssid, bssid, 6) == 0) {
      c->aps[i].channel = channel;
      return;
    }
  }
  for (Beacon& b : c->beacons) {
    if (std::memcmp(b.bssid.data(), bssid, 6) == 0) {
      b.channel = channel;
      return;
    }
  }
  // New BSSIDs are capped at 64. Each adds its channel to the hop list, and the next tick can
  // reach it because chan_cnt grows.
  if (c->beacons.size() >= kBeaconMax) return;
  Beacon b{};
  std::memcpy(b.bssid.data(), bssid, 6);
  b.channel = channel;
  c->beacons.push_back(b);
  add_channel_locked(c, channel);
}

// ---- Initialisation, start and stop ----

void free_decoders() {
  ez_mc_uninit();
  ak_bc_uninit();
  tlk_bc_uninit();
}

void scan_channels_locked(WfNwCfgCntl* c) {
  ApInfo* aps = nullptr;
  uint32_t num = 0;
  const int rc = wf_all_ap_scan(&aps, &num);
  // A failed or empty scan makes the run hop over all channels 1..14.
  if (rc != UNI_OK || aps == nullptr || num == 0) {
    if (aps != nullptr) wf_release_ap(aps);
    for (uint8_t ch = 1; ch <= kChanMax; ++ch) add_channel_locked(c, ch);
    return;
  }
  // The scan list stays owned here until the next init or stop releases it. The decoders are given
  // this same pointer.
  c->aps = aps;
  c->ap_num = num;
  PR_DEBUG("sta search all ap and num: %u", num);
  for (uint32_t i = 0; i < num; ++i) {
    const ApInfo& ap = aps[i];
    const uint8_t* b = ap.bssid;
    if (ap.channel >= 1 && ap.channel <= kChanMax && !all_zero(b)) {
      PR_DEBUG("channel:%02d bssid:%02x-%02x-%02x-%02x-%02x-%02x ssid:%.*s", ap.channel, b[0], b[1], b[2], b[3], b[4],
               b[5], std::min<int>(ap.s_len, WF_SSID_MAX), reinterpret_cast<const char*>(ap.ssid));
      add_channel_locked(c, ap.channel);
    } else {
      PR_DEBUG("index:%u invaild param, channel:%d, bssid:%02x-%02x-%02x-%02x-%02x-%02x", i, ap.channel, b[0], b[1],
               b[2], b[3], b[4], b[5]);
    }
  }
}

// Runs under g_run with the sniffer stopped, so no frame reaches the
// decoders while they are cleared.
int __wf_nw_cfg_init(WfNwCfgCntl* c) {
  // Waiting for a running hop callback keeps it from touching the channel list while that list is
  // cleared.
  sys_stop_timer(c->hop_tm);
  sys_wait_timer_callback(c->hop_tm);
  cmmod_stop_tm_msg(c->timeout_tm);
  // The station is disconnected and put in station mode before the scan.
  int rc = wf_station_disconnect();
  if (rc != UNI_OK) return rc;
  rc = wf_wk_mode_set(WWM_STATION);
  if (rc != UNI_OK) return rc;
  {
    MutexGuard lock(c->mutex);
    // Clearing the lock fields restarts hopping and feeds both length decoders again.
    c->hop_idx = 0;
    c->chan_cnt = 0;
    c->lock_chan.store(0);
    c->lock_type.store(0);
    c->has_src = false;
    c->seqs = {};
    c->seq_next = 0;
    if (c->aps != nullptr) wf_release_ap(c->aps);
    c->aps = nullptr;
    c->ap_num = 0;
    c->beacons.clear();
    scan_channels_locked(c);
  }
  // Decoders are initialised one after another, and the first failure ends init.
  rc = ez_mc_init(__lock_chan_cb, __finish_cb);
  if (rc == UNI_OK) rc = ak_bc_init(__lock_chan_cb, __finish_cb, c->aps, c->ap_num);
  if (rc == UNI_OK) rc = tlk_bc_init(__lock_chan_cb, __finish_cb, c->aps, c->ap_num);
  if (rc != UNI_OK) return rc;
  rc = wf_sniffer_intf_start(__bc_sniffer_cb, __mc_sniffer_cb, __mimo_sniffer_cb, __beacon_info_cb);
  if (rc != UNI_OK) return rc;
  {
    MutexGuard lock(c->mutex);
    rc = wf_set_cur_channel(c->chans[0]);
  }
  if (rc != UNI_OK) return rc;
  // The hop period is read here, so a new period applies from the next init. The progress timeout
  // stays off until a lock arms it.
  return sys_start_timer(c->hop_tm, g_hop_ms.load(), TIMER_CYCLE);
}

void __wifi_nw_cfg_timeout_cb(TimerMsg*) {
  // Held so that a concurrent stop cannot free the state during re-initialisation. A failed init
  // is only logged.
  std::lock_guard run(g_run);
  WfNwCfgCntl* c = g_cntl.load();
  if (c == nullptr) return;
  PR_NOTICE("wifi network config timeout,then init and config again -->>");
  wf_sniffer_intf_stop();
  const int rc = __wf_nw_cfg_init(c);
  if (rc != UNI_OK) PR_ERR("__wf_nw_cfg_init error:%d", rc);
  PR_NOTICE("wifi network config timeout,then init and config again <<--");
}

// Teardown order: capture off so no new frames arrive, hop timer deleted and its callback awaited,
// then decoders, timers, scan list and mutex. It also unwinds a partial start, hence the null
// checks.
void stop_locked() {
  WfNwCfgCntl* c = g_cntl.load();
  if (c == nullptr) return;
  wf_sniffer_intf_stop();
  if (c->hop_tm != 0) {
    sys_delete_timer(c->hop_tm);
    sys_wait_timer_callback(c->hop_tm);
  }
  free_decoders();
  if (c->timeout_tm != nullptr) cmmod_release_tm_msg(c->timeout_tm);
  if (c->aps != nullptr) wf_release_ap(c->aps);
  if (c->mutex != nullptr) ReleaseMutex(c->mutex);
  g_cntl.store(nullptr);
  delete c;
}

}  // namespace

int wf_sniffer_intf_start(WfBcSnifferCb bc_cb, WfMcSnifferCb mc_cb, WfMimoSnifferCb mimo_cb,
                          WfBeaconSnifferCb beacon_cb) {
  // All four callbacks are required. They are stored before capture is enabled, so the first frame
  // finds them.
  if (bc_cb == nullptr || mc_cb == nullptr || mimo_cb == nullptr || beacon_cb == nullptr) return UNI_INVALID_PARM;
  g_sniff.bc.store(bc_cb);
  g_sniff.mc.store(mc_cb);
  g_sniff.mimo.store(mimo_cb);
  g_sniff.beacon.store(beacon_cb);
  int rc = wf_wk_mode_set(WWM_SNIFFER);
  if (rc == UNI_OK) rc = wf_sniffer_set(true, __sniffer_cb);
  return rc;
}

int wf_sniffer_intf_stop() {
  // Callbacks are cleared only after capture is off; if turning it off fails, they stay set.
  const int rc = wf_sniffer_set(false, nullptr);
  if (rc != UNI_OK) return rc;
  g_sniff.bc.store(nullptr);
  g_sniff.mc.store(nullptr);
  g_sniff.mimo.store(nullptr);
  g_sniff.beacon.store(nullptr);
  return UNI_OK;
}

void wf_nw_wifi_switch_signal_channel_time_set(uint32_t ms) {
  PR_DEBUG("wifi signal channel switch time: %u", ms);
  g_hop_ms.store(ms);
}

// Read at each restart_timeout, so a new value applies from the next extension.
void wf_nw_cfg_set_progress_timeout(uint32_t ms) { g_progress_ms.store(ms); }

int wf_nw_cfg_start(WfNwCfgFinishCb finish_cb) {
  if (finish_cb == nullptr) return UNI_INVALID_PARM;
  std::lock_guard run(g_run);
  // A second start while running returns UNI_OK and keeps the first finish callback.
  if (g_cntl.load() != nullptr) return UNI_OK;
  auto* c = new (std::nothrow) WfNwCfgCntl;
  if (c == nullptr) return UNI_MALLOC_FAILED;
  // Published before init so the callbacks can find it. On any failure, stop_locked tears the
  // partial state down.
  g_cntl.store(c);
  c->finish = finish_cb;
  int rc = sys_add_timer(__chan_change_time_cb, nullptr, &c->hop_tm);
  if (rc == UNI_OK) rc = cmmod_cr_tm_msg_hand(__wifi_nw_cfg_timeout_cb, nullptr, &c->timeout_tm);
  if (rc == UNI_OK) rc = CreateMutexAndInit(&c->mutex);
  if (rc == UNI_OK) rc = __wf_nw_cfg_init(c);
  if (rc != UNI_OK) {
    PR_ERR("wf_nw_cfg_start fail:%d", rc);
    stop_locked();
  }
  return rc;
}

void wf_nw_cfg_stop() {
  std::lock_guard run(g_run);
  stop_locked();
}
