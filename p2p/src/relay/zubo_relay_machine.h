#pragma once
// Table-driven state machines of the relay sessions and sockets, and their times.
#include <cstddef>
#include <cstdint>

// Handler results.
constexpr int RELAY_DONE = 0;
constexpr int RELAY_FAIL = 1;
constexpr int RELAY_STAY = 2;

struct relay_machine_t {
  int32_t state;
  int32_t entered;
  uint64_t start;  // ms
  uint32_t limit;  // ms
};

struct relay_state_row_t {
  int state;
  int result;
  int next;
};

struct relay_machine_def_t {
  int (*const* handlers)(void* owner);  // one per state
  const char* const* names;
  const relay_state_row_t* rows;
  size_t row_count;
  void (*log_change)(void* owner, const char* from, const char* to);
  // True once the owner was destroyed inside a handler: the pass stops.
  bool (*gone)(void* owner);
};

// Runs handlers from the current state while they are not RELAY_STAY.
void relay_machine_run(relay_machine_t* m, const relay_machine_def_t* def, void* owner);
// Marks the state entered now with the time limit; true the first time.
bool relay_machine_enter(relay_machine_t* m, uint32_t limit_ms);
bool relay_machine_expired(const relay_machine_t* m);

// Times of the relays (ms); tests may shorten them.
struct relay_timing_t {
  uint32_t step_limit;  // session handshake and each socket step
  uint32_t heartbeat;
  uint32_t silence;     // peer silence that fails a socket
  uint32_t tick;        // state timer repeat
};
const relay_timing_t* relay_timing();
void relay_set_timing(const relay_timing_t* timing);
