// State machine of the ICE agent: CANDIDATE -> CHECK -> CONNECTED, or FAILED.
// Each handler returns 0 (done), 1 (failed) or 2 (stay); the table gives the next
// state and the new state's handler runs at once in the same pass.
#include <algorithm>

#include "p2p/src/ice/zubo_ice_internal.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"

// Handler results. kDone and kFailed are looked up in kRows to pick the next state. kStay ends the
// current pass of ice_run_state_machine.
#define ZUBO_P2P_LOG_SOURCE "src/zubo_ice_state"

namespace {

enum { kDone = 0, kFailed = 1, kStay = 2 };

constexpr uint32_t kCandidateLimitMs = 10000;

// Indexed by the ZUBO_P2P_ICE_STATE_* values 0 to 3, so the order must match that enum.
const char* const kStateName[] = {"CANDIDATE", "CHECK", "CONNECTED", "FAILED"};

// Starts gathering once, on entry, and returns kDone at once, so CHECK's handler runs in the same
// pass. Gathering then finishes later, through ice_update_gathering in the later states.
int on_candidate(ice_session_t* ice) {
  if (!ice->state_entered) {
    ice->state_entered = 1;
    ice->state_start = zubo_p2p_misc_get_time_ms();
    ice->state_limit = kCandidateLimitMs;
    ice_gather(ice);
  }
  return kDone;
}

// Runs on every CHECK pass over the whole valid list. A time is written only while it is still 0,
// so each of the two fields keeps the first pass that saw a direct or relayed valid pair.
void record_first_success(ice_session_t* ice) {
  for (const ice_check_t* v : ice->valid) {
    const int kind = ice_pair_kind(ice, v);
    if (kind == ZUBO_P2P_ICE_PAIR_DIRECT && ice->info.first_direct_time == 0) {
      ice->info.first_direct_time = zubo_p2p_misc_get_time_ms();
    } else if (kind == ZUBO_P2P_ICE_PAIR_RELAYED && ice->info.first_relayed_time == 0) {
      ice->info.first_relayed_time = zubo_p2p_misc_get_time_ms();
    }
  }
}

// Entry creates the STUN session (failure goes to FAILED) and replays the backlog of incoming
// checks. Checks go out only once both remote ufrag and pwd are set. Exits: nominated pair
// succeeded goes to CONNECTED, and nominated pair failed goes to FAILED. With no nomination, once
// gathering and remote candidates are both done and every check has failed, it goes to FAILED.
// That includes an empty check list, since all_of is true on it. Otherwise it fails 30 s after
// entry.
int on_check(ice_session_t* ice) {
  if (!ice->state_entered) {
    ice->state_entered = 1;
    ice->state_start = zubo_p2p_misc_get_time_ms();
    ice->state_limit = kIceCheckLimitMs;
    if (ice_create_stun_session(ice) != 0) return kFailed;
    ice_process_backlog(ice);
  }
  ice_update_gathering(ice);
  // Reporting the end of gathering runs the on_candidate callback, which may close the session;
  // nothing more may be touched then.
  if (ice->busy.closing) return kStay;
  if (ice->remote.ufrag[0] != 0 && ice->remote.pwd[0] != 0) {
    // Sending may re-order the list (a role conflict answered at once): walk a copy.
    const std::vector<ice_check_t*> checks = ice->checks;
    for (ice_check_t* c : checks) {
      if (c->status == ZUBO_P2P_ICE_CHECK_WAITING) ice_perform_check(ice, c);
    }
    record_first_success(ice);
    ice_controlling_nominate(ice);
  }
  if (ice->nominated != nullptr) {
    if (ice->nominated->status == ZUBO_P2P_ICE_CHECK_SUCCEEDED) return kDone;
    if (ice->nominated->status == ZUBO_P2P_ICE_CHECK_FAILED) return kFailed;
  } else if (ice->gathering_done && ice->remote_done &&
             std::all_of(ice->checks.begin(), ice->checks.end(),
                         [](const ice_check_t* c) { return c->status == ZUBO_P2P_ICE_CHECK_FAILED; })) {
    return kFailed;
  }
  return zubo_p2p_misc_time_expired(ice->state_start, ice->state_limit) ? kFailed : kStay;
}

// Entry records the connect time and the nominated addresses, reports on_state(1) and releases
// unused TURN sockets. After that it keeps the pair alive: a check is re-sent every 5 s, or at
// once when incoming_word is 1. A pair whose check failed leads to FAILED.
int on_connected(ice_session_t* ice) {
  ice_check_t* nom = ice->nominated;
  if (!ice->state_entered) {
    ice->state_entered = 1;
    ice->state_start = zubo_p2p_misc_get_time_ms();
    ice->state_limit = kIceKeepaliveMs;
    ice->info.connected_time = ice->state_start;
    if (nom != nullptr) {
      ice_addr_text(&nom->local->addr, ice->info.local_addr, sizeof ice->info.local_addr);
      ice_addr_text(&nom->remote->addr, ice->info.remote_addr, sizeof ice->info.remote_addr);
      ice->info.nominated_kind = ice_pair_kind(ice, nom);
      P2P_LOG_INFO("ice %u nominated check %d %s -> %s\n", ice->id, nom->id, ice->info.local_addr, ice->info.remote_addr);
    }
    if (ice->cfg.on_state != nullptr) ice->cfg.on_state(ice, 1);
    // The on_state callback may close the session, so it is checked before releasing TURN sockets.
    if (ice->busy.closing) return kStay;
    ice_release_unused_turn(ice);
  }
  ice_update_gathering(ice);
  if (ice->busy.closing) return kStay;
  if (nom == nullptr) return kFailed;
  if (nom->status == ZUBO_P2P_ICE_CHECK_FAILED) {
    P2P_LOG_ERROR("ice %d keepalive failed\n", ice->id);
    return kFailed;
  }
  if (ice->incoming_word == 1 || zubo_p2p_misc_time_expired(ice->state_start, ice->state_limit)) {
    ice->state_start = zubo_p2p_misc_get_time_ms();
    // Doubling turns 1 into 2, so a request signalled by incoming_word == 1 fires once; 0 stays 0
    // and leaves only the 5 s timer.
    ice->incoming_word *= 2;
    // A keepalive is skipped while the previous request is still in flight, but the 5 s timer
    // restarts anyway.
    if (nom->req == nullptr) ice_perform_check(ice, nom);
  }
  return kStay;
}

// Reports -1 once, on entry. No row leaves FAILED, so the session stays here.
int on_failed(ice_session_t* ice) {
  if (!ice->state_entered) {
    ice->state_entered = 1;
    ice->state_start = zubo_p2p_misc_get_time_ms();
    if (ice->cfg.on_state != nullptr) ice->cfg.on_state(ice, -1);
  }
  return kStay;
}

// Indexed by state, in the same order as kStateName.
int (*const kHandler[])(ice_session_t*) = {on_candidate, on_check, on_connected, on_failed};

struct ice_state_row_t {
  int state;
  int result;
  int next;
};

// Only (state, kDone) and (state, kFailed) are ever looked up, because kStay returns before the
// lookup. CONNECTED has no kDone row.
constexpr ice_state_row_t kRows[] = {
    {ZUBO_P2P_ICE_STATE_CANDIDATE, kDone, ZUBO_P2P_ICE_STATE_CHECK},
    {ZUBO_P2P_ICE_STATE_CANDIDATE, kFailed, ZUBO_P2P_ICE_STATE_FAILED},
    {ZUBO_P2P_ICE_STATE_CANDIDATE, kStay, ZUBO_P2P_ICE_STATE_CANDIDATE},
    {ZUBO_P2P_ICE_STATE_CHECK, kDone, ZUBO_P2P_ICE_STATE_CONNECTED},
    {ZUBO_P2P_ICE_STATE_CHECK, kFailed, ZUBO_P2P_ICE_STATE_FAILED},
    {ZUBO_P2P_ICE_STATE_CHECK, kStay, ZUBO_P2P_ICE_STATE_CHECK},
    {ZUBO_P2P_ICE_STATE_CONNECTED, kFailed, ZUBO_P2P_ICE_STATE_FAILED},
    {ZUBO_P2P_ICE_STATE_CONNECTED, kStay, ZUBO_P2P_ICE_STATE_CONNECTED},
    {ZUBO_P2P_ICE_STATE_FAILED, kStay, ZUBO_P2P_ICE_STATE_FAILED},
};

}  // namespace

// Loops while handlers finish: each change clears state_entered, so the next handler runs its
// entry block in the same call. closing is checked before and after each handler, because handlers
// run user callbacks that may close the session.
void ice_run_state_machine(ice_session_t* ice) {
  while (!ice->busy.closing) {
    const int result = kHandler[ice->state](ice);
    if (result == kStay || ice->busy.closing) return;
    const ice_state_row_t* row = nullptr;
    for (const ice_state_row_t& r : kRows) {
      if (r.state == ice->state && r.result == result) row = &r;
    }
    // A result with no row ends the pass and leaves the state as it is.
    if (row == nullptr) return;
    P2P_LOG_INFO("ice %u state change: %s -> %s\n", ice->id, kStateName[ice->state], kStateName[row->next]);
    ice->state = row->next;
    ice->state_entered = 0;
  }
}
