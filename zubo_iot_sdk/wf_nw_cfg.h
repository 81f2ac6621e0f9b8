#pragma once
// WiFi provisioning by frame sniffing: the framework that scans, hops, classifies
// captured 802.11 frames and locks on a sender; the EZ multicast, broadcast-length
// and AirKiss decoders it feeds; and the AirKiss LAN notices.
#include <cstdint>

struct ApInfo;

// Decoder types, in lock and finish calls.
inline constexpr int WF_NW_CFG_EZ = 0;
inline constexpr int WF_NW_CFG_BC_LEN = 1;
inline constexpr int WF_NW_CFG_AIRKISS = 2;

// A decoder recognised the sender and is collecting.
inline constexpr int WF_NW_CFG_IN_PROGRESS = -931;

// The result handed to the finish callback (118 bytes).
#pragma pack(push, 1)
struct WfNwCfgResult {
  char ssid[33];
  uint8_t s_len;
  char passwd[65];
  uint8_t p_len;
  char token[17];
  uint8_t t_len;
};
#pragma pack(pop)
static_assert(sizeof(WfNwCfgResult) == 118);

using WfNwCfgFinishCb = void (*)(int type, const WfNwCfgResult* result);
// A decoder found the sender: source MAC and BSSID may be null.
using WfNwCfgLockCb = void (*)(int type, const uint8_t* source, const uint8_t* bssid, uint8_t channel);

// ---- Framework ----
// -2 without callback; 0 when already running. Scans, then hops over the
// channels in use until a decoder locks; the first result goes to finish_cb
// on the capture thread.
int wf_nw_cfg_start(WfNwCfgFinishCb finish_cb);
// Stops the sniffer (waiting for its thread) and frees everything.
void wf_nw_cfg_stop();
// Hop period of the next initialisation (400 ms by default).
void wf_nw_wifi_switch_signal_channel_time_set(uint32_t ms);
// How long a locked decoder may go without progress before a rescan (30 s);
// a setting for tests.
void wf_nw_cfg_set_progress_timeout(uint32_t ms);

// Frame callbacks of the sniffer, by frame form.
using WfBcSnifferCb = void (*)(const uint8_t* dst, const uint8_t* src, const uint8_t* bssid, uint16_t len, uint8_t dir,
                               uint16_t seq);
using WfMcSnifferCb = void (*)(const uint8_t* dst, const uint8_t* src, const uint8_t* bssid, uint16_t len);
using WfMimoSnifferCb = void (*)(const uint8_t* record, uint16_t len);
using WfBeaconSnifferCb = void (*)(const char* ssid, uint8_t s_len, const uint8_t* bssid, uint8_t channel);
// All four required (-2); monitor mode and the frame callback.
int wf_sniffer_intf_start(WfBcSnifferCb bc_cb, WfMcSnifferCb mc_cb, WfMimoSnifferCb mimo_cb,
                          WfBeaconSnifferCb beacon_cb);
int wf_sniffer_intf_stop();

// MIMO summary record after its 0xFF marker.
#pragma pack(push, 1)
struct WfMimoRecord {
  int8_t rssi;
  uint8_t resv[3];
  uint32_t type;  // frame type class
  uint16_t len;
  uint8_t channel;
  uint8_t extra;
};
#pragma pack(pop)
static_assert(sizeof(WfMimoRecord) == 12);

// ---- Decoders ----
// Feeds return 0 (complete or finished), -1 (not usable), -2 (bad input) or
// WF_NW_CFG_IN_PROGRESS.
int ez_mc_init(WfNwCfgLockCb lock_cb, WfNwCfgFinishCb finish_cb);
int __ez_mc_head_parse(const uint8_t* dst, const uint8_t* src, const uint8_t* bssid, uint16_t len, uint8_t channel);
void ez_mc_uninit();

int tlk_bc_init(WfNwCfgLockCb lock_cb, WfNwCfgFinishCb finish_cb, const ApInfo* aps, uint32_t num);
int __tlk_bc_hd_parse(const uint8_t* src, const uint8_t* bssid, uint16_t len, uint8_t channel, uint8_t dir);
int __mimo_tlk_bc_hd_parse(int8_t rssi, uint32_t type, uint8_t extra, uint16_t len, uint8_t channel);
void tlk_bc_uninit();

int ak_bc_init(WfNwCfgLockCb lock_cb, WfNwCfgFinishCb finish_cb, const ApInfo* aps, uint32_t num);
int ak_bc_parse(const uint8_t* src, const uint8_t* bssid, uint16_t len, uint8_t channel, uint8_t dir);
int __mimo_ak_bc_hd_parse(int8_t rssi, uint32_t type, uint8_t extra, uint16_t len, uint8_t channel);
void ak_bc_uninit();
// The AirKiss decoder's random byte once it finished, else -1.
int ak_bc_get_random();

// ---- AirKiss LAN ----
inline constexpr uint16_t AK_LAN_NOTICE_PORT = 10000;
inline constexpr uint16_t AK_LAN_DISC_PORT = 12476;
// The random byte broadcast 10 times to port 10000.
int ak_lan_nwc_fin_inform(uint8_t random);
// Builds the discovery packet once.
int ak_lan_disc_pack_init(const char* dev_type, const char* dev_id);
int ak_lan_disc_pack_send();
// 1 once the responder has seen the app's start message.
int ak_lan_get_airlink_stat();
// Body of the responder thread: waits on port 12476 for the app's start message.
void ak_lan_rev_active_task(void* arg);
