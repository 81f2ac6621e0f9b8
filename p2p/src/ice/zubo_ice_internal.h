#pragma once
// Records of the ICE agent shared by its candidate/check code and its state machine.
#include <cstdint>
#include <vector>

#include "p2p/src/ice/zubo_ice.h"
#include "p2p/src/stun/zubo_stun_busy.h"
#include "p2p/src/stun/zubo_stun_session.h"

struct stun_sock_t;
struct turn_sock_t;
struct nat_detector_t;
struct ice_server_t;

enum {
  ZUBO_P2P_ICE_SERVER_STUN = 0,
  ZUBO_P2P_ICE_SERVER_TURN = 1,
};

constexpr uint32_t kIceMaxRemoteCandidates = 64;
constexpr uint32_t kIceCheckLimitMs = 30000;
constexpr uint32_t kIceKeepaliveMs = 5000;
constexpr uint32_t kIceTickMs = 50;

struct ice_candidate_t {
  int32_t type;
  int32_t status;
  ice_server_t* server;  // socket it belongs to; none for signalled remote candidates
  uint32_t local_pref;
  char foundation[33];
  uint32_t priority;
  p2p_sockaddr_t addr;
  p2p_sockaddr_t base;
};

struct ice_cand_list_t {
  ice_session_t* owner;
  char ufrag[64];
  char pwd[64];
  uint32_t count;
  std::vector<ice_candidate_t*> list;
};

struct ice_server_t {
  int32_t kind;  // ZUBO_P2P_ICE_SERVER_*
  int32_t reserved;
  zubo_p2p_str_t username;
  zubo_p2p_str_t credential;
  zubo_p2p_str_t host;
  int32_t port;
  stun_sock_t* stun_sock;
  turn_sock_t* turn_sock;
  ice_session_t* owner;
  ice_candidate_t* result;  // its server-reflexive / relayed / failed candidate
  int32_t closed;           // TURN allocation given up
};

struct ice_check_t {
  uint32_t id;
  int32_t role;
  ice_session_t* owner;
  ice_candidate_t* local;
  ice_candidate_t* remote;
  uint64_t priority;
  int32_t status;
  int32_t nominated;
  stun_request_t* req;  // in flight, or none
};

struct ice_incoming_check_t {
  ice_server_t* server;
  p2p_sockaddr_t src;
  int32_t nominate;
  uint32_t priority;
  int32_t role;
  uint64_t tie_breaker;
};

struct ice_nat_server_t {
  char host[128];
  int32_t port;
  char username[64];
  char password[64];
};

struct ice_session_t {
  ice_config_t cfg;
  uint32_t id;
  uv_timer_t* timer;
  std::vector<ice_server_t*> servers;
  ice_nat_server_t nat_server[2];
  int32_t nat_server_count;
  int32_t has_ipv4;
  int32_t has_ipv6;
  stun_session_t* stun_sess;
  ice_cand_list_t local;
  ice_cand_list_t remote;
  std::vector<ice_incoming_check_t> backlog;
  uint32_t next_check_id;
  std::vector<ice_check_t*> checks;  // descending pair priority
  std::vector<ice_check_t*> valid;   // descending pair priority
  ice_check_t* nominated;
  int32_t gathering_done;
  int32_t remote_done;
  uint32_t incoming_word;
  int32_t nominating;
  uint64_t first_valid_time;
  uint64_t tie_breaker;
  int32_t state;
  int32_t state_entered;
  uint64_t state_start;
  uint32_t state_limit;
  void* user_data;
  nat_detector_t* nat4;
  nat_detector_t* nat6;
  ice_info_t info;
  zubo_p2p_busy_t busy;
};

// ---- Agent operations used by the state machine (zubo_ice.cpp) ----
void ice_finish(ice_session_t* ice);
// Server list already read: NAT detectors and the servers' sockets.
void ice_gather(ice_session_t* ice);
int ice_create_stun_session(ice_session_t* ice);
void ice_process_backlog(ice_session_t* ice);
int ice_perform_check(ice_session_t* ice, ice_check_t* check);
void ice_controlling_nominate(ice_session_t* ice);
// Sets gathering done and reports it once no server is pending.
void ice_update_gathering(ice_session_t* ice);
int ice_pair_kind(const ice_session_t* ice, const ice_check_t* check);
void ice_restart_timer(ice_session_t* ice);
void ice_release_unused_turn(ice_session_t* ice);
const char* ice_addr_text(const p2p_sockaddr_t* addr, char* buf, int size);

// ---- State machine (zubo_ice_state.cpp) ----
// Runs the handlers from the current state until one stays.
void ice_run_state_machine(ice_session_t* ice);
