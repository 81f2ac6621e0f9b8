// Double of the cloud schedules: records the start and the cloud's update.
#include "tests/iot_doubles/call_log.h"
#include "zubo_iot_sdk/timer_task.h"

int timer_task_init(int capacity) {
  iot_double::record_call("timer_task_init " + std::to_string(capacity));
  return 0;
}

void timer_task_update() { iot_double::record_call("timer_task_update"); }
