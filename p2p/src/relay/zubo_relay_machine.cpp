/*
 * Keeps the time limits shared by all relay state machines and runs a machine defined by a table.
 * A pass calls the current state's handler, looks its result up in the rows to pick the next
 * state, and repeats until a handler returns RELAY_STAY or the owner reports itself gone. Handlers
 * use the enter and expired pair to act once per state entry and to enforce that state's time
 * limit.
 */
#include "p2p/src/relay/zubo_relay_machine.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_relay_machine"

#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"

namespace {

// Defaults in field order: a 10 s step limit, a 1 s heartbeat, 10 s of silence and a 50 ms state
// tick.
relay_timing_t g_timing = {10000, 1000, 10000, 50};

}  // namespace

void relay_machine_run(relay_machine_t* m, const relay_machine_def_t* def, void* owner) {
  for (;;) {
    const int result = def->handlers[m->state](owner);
    // The gone check comes before the result is used, so no row lookup or log call touches an
    // owner that its handler destroyed.
    if (def->gone(owner) || result == RELAY_STAY) return;
    int next = -1;
    // When several rows match, the last one wins; a missing row leaves next at -1 and trips the
    // assertion.
    for (size_t i = 0; i < def->row_count; ++i) {
      if (def->rows[i].state == m->state && def->rows[i].result == result) next = def->rows[i].next;
    }
    ZUBO_P2P_ASSERT(next >= 0);
    def->log_change(owner, def->names[m->state], def->names[next]);
    m->state = next;
    // Clearing entered makes the next handler's relay_machine_enter return true, so that state
    // runs its entry work.
    m->entered = 0;
  }
}

bool relay_machine_enter(relay_machine_t* m, uint32_t limit_ms) {
  // Later calls in the same state keep the first start time and limit, so the deadline counts from
  // entry.
  if (m->entered) return false;
  m->entered = 1;
  m->start = zubo_p2p_misc_get_time_ms();
  m->limit = limit_ms;
  return true;
}

bool relay_machine_expired(const relay_machine_t* m) {
  // A limit of 0 means the state never times out.
  return m->limit != 0 && zubo_p2p_misc_time_expired(m->start, m->limit);
}

const relay_timing_t* relay_timing() { return &g_timing; }

void relay_set_timing(const relay_timing_t* timing) { g_timing = *timing; }
