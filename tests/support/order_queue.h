#pragma once
// The door bus's order queue is a System V queue: it outlives the process that
// made it unless removed. A fixture whose cases reach it (directly or through the
// code under test) calls own_order_queue in its set-up: the queue is made in this
// process, so a forked child (a death test) shares it instead of making one that
// its _exit leaves behind, and it is removed when this process ends, in test
// programs and benchmarks alike. A child that merely exits leaves it to its parent.
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "src/Control/DoorBus.h"

namespace zubo_test {

namespace order_queue_detail {
inline pid_t owner = 0;
inline void remove_own() {
  if (getpid() == owner) RemoveOrderQueue();
}
}  // namespace order_queue_detail

inline void own_order_queue() {
  static std::once_flag once;
  std::call_once(once, [] {
    order_queue_detail::owner = getpid();
    std::atexit(order_queue_detail::remove_own);
  });
  OrderQueue();
}

}  // namespace zubo_test
