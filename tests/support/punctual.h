#pragma once
// A test's stand-in for the world outside the device (a link's delay, a peer's
// timer) keeps its time on a loaded machine: in the real-time class a thread is
// neither started nor woken behind the ordinary threads of every other program.
#include <pthread.h>
#include <sched.h>

#include <thread>

namespace zubo_test {

// Moves t into the real-time class where the process may (else t keeps its class).
inline void make_punctual(std::thread& t) {
  sched_param param{};
  param.sched_priority = 1;
  pthread_setschedparam(t.native_handle(), SCHED_FIFO, &param);
}

}  // namespace zubo_test
