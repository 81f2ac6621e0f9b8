#pragma once
// WiFi provisioning by frame sniffing.
#include <cstdint>

// Decoder that found the credentials.
inline constexpr int WF_NW_CFG_AIRKISS = 2;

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
int wf_nw_cfg_start(WfNwCfgFinishCb finish_cb);
void wf_nw_cfg_stop();
// The AirKiss decoder's random byte once it finished, else -1.
int ak_bc_get_random();
