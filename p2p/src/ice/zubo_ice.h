#pragma once
// ICE agent: finds and keeps one UDP path (direct or through TURN) to one remote
// peer. One component, UDP only; every waiting check goes out on the next 50 ms
// tick; the controlling agent nominates one pair with USE-CANDIDATE and the
// nominated pair is kept alive every 5 s. Worker thread (libuv loop) only.
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "p2p/src/stun/zubo_stun_message.h"

struct ice_session_t;

enum {
  ZUBO_P2P_ICE_CAND_HOST = 0,
  ZUBO_P2P_ICE_CAND_SRFLX = 1,
  ZUBO_P2P_ICE_CAND_PRFLX = 2,
  ZUBO_P2P_ICE_CAND_RELAYED = 3,
};

enum {
  ZUBO_P2P_ICE_CAND_READY = 1,
  ZUBO_P2P_ICE_CAND_FAILED = 2,  // only marks its server as done
};

enum {
  ZUBO_P2P_ICE_CHECK_WAITING = 0,
  ZUBO_P2P_ICE_CHECK_IN_PROGRESS = 1,
  ZUBO_P2P_ICE_CHECK_SUCCEEDED = 2,
  ZUBO_P2P_ICE_CHECK_FAILED = 3,
};

enum {
  ZUBO_P2P_ICE_ROLE_CONTROLLED = 1,
  ZUBO_P2P_ICE_ROLE_CONTROLLING = 2,
};

enum {
  ZUBO_P2P_ICE_PAIR_UNDETERMINED = 0,
  ZUBO_P2P_ICE_PAIR_DIRECT = 1,
  ZUBO_P2P_ICE_PAIR_RELAYED = 2,
};

enum {
  ZUBO_P2P_ICE_STATE_CANDIDATE = 0,
  ZUBO_P2P_ICE_STATE_CHECK = 1,
  ZUBO_P2P_ICE_STATE_CONNECTED = 2,
  ZUBO_P2P_ICE_STATE_FAILED = 3,
};

struct ice_config_t {
  // Status 0 and one candidate line per new local candidate; status 0 and an empty
  // text once every server is done.
  void (*on_candidate)(ice_session_t* ice, int status, const char* text);
  // 1 on entering CONNECTED, -1 on entering FAILED.
  void (*on_state)(ice_session_t* ice, int state);
  // Every datagram that is not STUN and comes from the remote address of a valid pair.
  void (*on_data)(ice_session_t* ice, const uint8_t* data, size_t len, const p2p_sockaddr_t* src);
  // As each NAT detector finishes; (10, -4) at gathering time without IPv6.
  void (*on_nat_type)(ice_session_t* ice, int family, int nat_type);
  int32_t role;  // ZUBO_P2P_ICE_ROLE_*
  uv_loop_t* loop;
  char local_ufrag[8];
  char local_pwd[32];
  int32_t nomination_wait;  // ms
  char ice_servers[2048];   // JSON array of {"urls", "username", "credential"}
};

// Copied out for the connection log; times are 0 when the event did not happen.
struct ice_info_t {
  uint64_t connected_time;
  uint64_t first_direct_time;
  uint64_t first_relayed_time;
  int32_t nominated_kind;
  char local_addr[64];
  char remote_addr[64];
  uint32_t reserved;
};

// Results: 0, 1000 wrong state or no route, 1001 out of memory or creation failure,
// 1004 null argument.
int zubo_p2p_ice_create(const ice_config_t* cfg, ice_session_t** out);
int zubo_p2p_ice_destroy(ice_session_t* ice);
int zubo_p2p_ice_set_user_data(ice_session_t* ice, void* data);
void* zubo_p2p_ice_get_user_data(const ice_session_t* ice);
// One "a=candidate:" line, or any text without it for the end of candidates;
// -1 for a line that does not parse.
int zubo_p2p_ice_add_remote_candidate(ice_session_t* ice, const char* text);
int zubo_p2p_ice_set_remote_credentials(ice_session_t* ice, const char* ufrag, const char* pwd);
int zubo_p2p_ice_send(ice_session_t* ice, const uint8_t* data, size_t len);
int zubo_p2p_ice_get_info(const ice_session_t* ice, ice_info_t* out);

// ---- Pieces of the agent that stand alone ----
// One remote candidate line: foundation up to 32 characters, component 1, UDP,
// priority, an IPv4 or IPv6 literal and port, the type word.
struct ice_cand_line_t {
  char foundation[33];
  int32_t component;
  uint32_t priority;
  p2p_sockaddr_t addr;
  int32_t type;  // "host" 0, "srflx" 1, "relay" 3, any other word 0
};
// 0, or -1 when the line does not parse or is not one this agent can use.
int zubo_p2p_ice_parse_candidate_line(const char* text, ice_cand_line_t* out);
// "a=candidate:<foundation> 1 UDP <priority> <address> <port> typ <type>\r\n";
// 1000 for an address of another family or an output too small.
int ice_candidate_to_sdp(int type, uint32_t priority, const p2p_sockaddr_t* addr, char* out, size_t size);
// (type preference << 24) + (65535 << 8) + 255.
uint32_t zubo_p2p_ice_candidate_priority(int type);
// G the controlling side's candidate priority, D the controlled side's:
// 2^32 min(G, D) + 2 max(G, D) + (G > D).
uint64_t ice_pair_priority(int role, uint32_t local_priority, uint32_t remote_priority);
