#pragma once
// LAN control channel: the discovery beacon (UDP broadcast to 6667), the TCP
// command server on 6668 (thread "lpc_task", up to three app connections) and
// the AP-mode provisioning listener on UDP 6669 (thread "udp_ap_v3").
#include <cstdint>

struct ShareData;

inline constexpr int LAN_ERR_SEND = -909;
inline constexpr int LAN_ERR_SOCKET_FAULT = -925;
inline constexpr int LAN_NO_CLIENT = -940;

inline constexpr uint16_t LAN_BEACON_PORT = 6667;
inline constexpr uint16_t LAN_SERVER_PORT = 6668;
inline constexpr uint16_t LAN_AP_PORT = 6669;
inline constexpr int LAN_MAX_CLIENTS = 3;

// Timing of the channel, taken at init.
struct LanSettings {
  uint32_t beacon_ms = 5000;       // discovery period
  uint32_t idle_ms = 30000;        // a client without a whole frame this long is closed
  uint32_t wait_ms = 10000;        // longest wait of the server between passes
  uint32_t cmd_window_s = 300;     // a DP command's "t" within this of the device clock
  uint32_t auth_grace_ms = 10000;  // a client without a frame under the local key this long is closed
};
void lan_pro_cntl_set_settings(const LanSettings& settings);

// mode 1: AirKiss LAN responder, 0: the LAN channel. The first call decides.
int lan_pro_cntl_init(int mode);
int lan_pro_cntl_exit();

// Reports, camera signalling and unencrypted frames go only to clients that
// have sent a frame under the local key (see __lan_protocol_process).
// Sends a DP report record (a DpReportMsg) to those clients. On 0 the channel
// owns the reference handed in; on failure (LAN_NO_CLIENT: none connected) the
// caller keeps it.
int lan_dp_sata_report(ShareData* rec);
// data as one unencrypted frame (sequence 0) to each such client; LAN_NO_CLIENT or 0.
int lan_data_report_cb(uint32_t type, uint32_t ret_code, const uint8_t* data, uint32_t len);
int __get_lpc_socket_num();
// Clients whose fault flag is 0.
int __get_lpc_valid_socket_num();
int lan_get_valid_client_num();
// The discovery-pause flag; 0.
int __lpc_set_bc_pause(int flag);

// Camera signalling frames (type 32): the one receiver of the decrypted text.
using LanIpcFrmCb = void (*)(int socket, const char* dev_id, const char* data, uint32_t len);
int lan_ipc_frm_register_cb(LanIpcFrmCb cb);
int lan_ipc_frm_unregister_cb();
// data as a type-32 frame, encrypted with the command key, to each such healthy client; 0.
int lan_ipc_tcp_send(const uint8_t* data, uint32_t len);

// The one sender of a frame to the client on socket: 0, LAN_ERR_SOCKET_FAULT for
// an unknown or faulty client, LAN_ERR_SEND (client marked faulty), -1 when the
// frame cannot be built, or the encryption's code.
int __mlp_gw_tcp_send(int socket, uint32_t seq, uint32_t type, uint32_t ret_code, const uint8_t* payload,
                      uint32_t len, bool encrypt);

// finish_cb(ssid, passwd, token) returns 0 when it accepted the credentials.
using ApNwCfgFinishCb = int (*)(const char* ssid, const char* passwd, const char* token);
int lan_ap_nw_cfg_start(ApNwCfgFinishCb finish_cb);
void lan_ap_nw_cfg_stop();
