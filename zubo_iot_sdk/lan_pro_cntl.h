#pragma once
// LAN control channel and the AP-mode provisioning listener.

// mode 1: AirKiss LAN responder, 0: the LAN channel.
int lan_pro_cntl_init(int mode);
// The discovery-pause flag; 0.
int __lpc_set_bc_pause(int flag);
// finish_cb(ssid, passwd, token) returns 0 when it accepted the credentials.
using ApNwCfgFinishCb = int (*)(const char* ssid, const char* passwd, const char* token);
int lan_ap_nw_cfg_start(ApNwCfgFinishCb finish_cb);
void lan_ap_nw_cfg_stop();

struct ShareData;
inline constexpr int LAN_NO_CLIENT = -940;
// Sends a DP report record (a DpReportMsg) to the LAN clients. On 0 the channel
// owns the reference handed in; on failure (LAN_NO_CLIENT: no client connected)
// the caller keeps it.
int lan_dp_sata_report(ShareData* rec);
