#pragma once
// STUN binding socket: one UDP socket of the ICE agent that asks its STUN server
// once for the server-reflexive address and then carries the agent's datagrams.
// An IPv6 bind resolves the server name to IPv6 and reaches IPv4 peers through
// NAT64 addresses made from the server's prefix. Worker thread only.
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "p2p/src/stun/zubo_stun_message.h"

struct stun_sock_t;

struct stun_sock_cfg_t {
  uv_loop_t* loop;
  char username[64];  // short-term credential; empty for a plain STUN server
  char password[64];
  char server[64];    // numeric address (IPv4 bind) or host name (IPv6 bind)
  int32_t port;
  p2p_sockaddr_t bind_addr;
  // Every datagram that is not the answer to this socket's Binding request.
  void (*on_rx_data)(stun_sock_t* sock, const uint8_t* data, size_t len, const p2p_sockaddr_t* src);
  // The binding result: 0 mapped address known, a STUN status, 10004, 10040, 10050 or -1.
  void (*on_status)(stun_sock_t* sock, int status);
};

int zubo_p2p_stun_sock_config_init(stun_sock_cfg_t* cfg);
int zubo_p2p_stun_sock_create(const stun_sock_cfg_t* cfg, stun_sock_t** out);
int zubo_p2p_stun_sock_set_user_data(stun_sock_t* sock, void* data);
void* zubo_p2p_stun_sock_get_user_data(const stun_sock_t* sock);
int zubo_p2p_stun_sock_send(stun_sock_t* sock, const uint8_t* data, size_t len, const p2p_sockaddr_t* dst);
// *count: capacity in, addresses found out.
int zubo_p2p_stun_sock_get_local_addrs(stun_sock_t* sock, p2p_sockaddr_t* addrs, int* count);
int zubo_p2p_stun_sock_get_mapped_addr(stun_sock_t* sock, p2p_sockaddr_t* mapped, p2p_sockaddr_t* local);
// From inside one of the socket's callbacks, the socket goes when it has returned.
int zubo_p2p_stun_sock_close(stun_sock_t* sock);
