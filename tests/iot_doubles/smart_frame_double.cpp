// Double of the DP engine's start: the system timers and the common message
// module it starts, nothing of its own.
#include "tests/iot_doubles/call_log.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/sys_timer.h"
#include "zubo_iot_sdk/smart_frame.h"

int smart_frame_init() {
  iot_double::record_call("smart_frame_init");
  int ret = system_timer_init();
  if (ret == 0) ret = cmmod_init();
  return ret;
}
