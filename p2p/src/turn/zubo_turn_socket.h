#pragma once
// TURN client socket: one UDP socket of the ICE agent holding a relayed address on
// one TURN server: Allocate with long-term credentials, Refresh, permissions and
// keep-alive on timers, Send and Data indications, release with LIFETIME 0.
// Worker thread only.
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "p2p/src/stun/zubo_stun_message.h"

struct turn_sock_t;

enum {
  ZUBO_P2P_TURN_STATE_OK = 0,
  ZUBO_P2P_TURN_STATE_FAILED = 1001,
};

struct turn_sock_cfg_t {
  uv_loop_t* loop;
  uint32_t refresh_interval;     // ms, at most; shortened to fit the granted lifetime
  uint32_t permission_interval;  // ms
  uint32_t keepalive_interval;   // ms
  p2p_sockaddr_t bind_addr;      // its family selects IPv4 or NAT64 behaviour
  void (*on_rx_data)(turn_sock_t* sock, const uint8_t* data, size_t len, const p2p_sockaddr_t* peer);
  // 0 when the allocation succeeded, 1001 once when the socket failed.
  void (*on_state)(turn_sock_t* sock, int status);
  char username[64];
  char password[64];
  char server[64];
  int32_t port;
};

int zubo_p2p_turn_sock_config_init(turn_sock_cfg_t* cfg);
int zubo_p2p_turn_sock_create(const turn_sock_cfg_t* cfg, turn_sock_t** out);
int zubo_p2p_turn_sock_set_user_data(turn_sock_t* sock, void* data);
void* zubo_p2p_turn_sock_get_user_data(const turn_sock_t* sock);
int zubo_p2p_turn_sock_get_relayed_addr(const turn_sock_t* sock, p2p_sockaddr_t* out);
// Adds the peers not yet listed (32 at most) and sends CreatePermission for all.
int zubo_p2p_turn_sock_create_permission(turn_sock_t* sock, int count, const p2p_sockaddr_t* peers);
int zubo_p2p_turn_sock_send(turn_sock_t* sock, const uint8_t* data, size_t len, const p2p_sockaddr_t* peer);
// Releases the allocation (Refresh with LIFETIME 0) once.
int zubo_p2p_turn_sock_release(turn_sock_t* sock);
// Releases and frees; from inside a callback the socket goes when it has returned.
int zubo_p2p_turn_sock_close(turn_sock_t* sock);
