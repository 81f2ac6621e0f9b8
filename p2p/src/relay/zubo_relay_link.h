#pragma once
// A relay session's state machine (HANDSHAKE, CONNECTED, FAILED), shared by
// the TCP and UDP relays: one socket per usable server URL, the first socket
// to stream wins and the others are destroyed.
#include <uv.h>

#include <cstdint>
#include <vector>

#include "p2p/src/relay/zubo_relay_machine.h"
#include "p2p/src/relay/zubo_relay_socket.h"
#include "p2p/src/relay/zubo_relay_token.h"

enum { RELAY_LINK_HANDSHAKE, RELAY_LINK_CONNECTED, RELAY_LINK_FAILED };

struct relay_link_ops_t {
  relay_url_kinds_t kinds;
  const char* upper;  // "TCP" / "UDP", for log lines
  relay_sock_t* (*sock_create)(const relay_sock_cfg_t* cfg);
  uint32_t* counter;  // process-wide session ids, from 1
};

struct relay_link_t {
  relay_cfg_t cfg;
  uint32_t id;
  uv_timer_t state_timer;
  int32_t has_ipv4;
  int32_t has_ipv6;
  std::vector<relay_tp_t*> servers;
  relay_tp_t* selected;
  int32_t status;  // 0 pending, 1 connected, -1 failed
  relay_machine_t m;
  void* user_data;
  uint64_t connected_time;
  char selected_server[128];
  const relay_link_ops_t* ops;
  uint8_t destroyed;
};

// What the info operation gives.
struct relay_info_t {
  uint64_t connected_time;
  char selected_server[128];
  std::vector<relay_sock_info_t> sockets;
};

int relay_link_create(const relay_cfg_t* cfg, const relay_link_ops_t* ops, relay_link_t** out);
void relay_link_destroy(relay_link_t* link);
int relay_link_send(relay_link_t* link, const uint8_t* data, size_t len);
int relay_link_get_info(const relay_link_t* link, relay_info_t* out);
// The selected socket, or null.
relay_sock_t* relay_link_selected(const relay_link_t* link);
int relay_link_pause(relay_link_t* link);
int relay_link_resume(relay_link_t* link);
