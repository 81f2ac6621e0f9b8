// Double of the online housekeeping: each
// handler records its firing and frees what it owns.
#include "tests/iot_doubles/call_log.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_iot_sdk/gw_online_tasks.h"

void __tmm_gw_if_sync_cb(TimerMsg*) { iot_double::record_call("tm_if_sync"); }
void __gw_rst_log__cb(TimerMsg*) { iot_double::record_call("tm_rst_log"); }
void __gw_ug_cfg_cb(TimerMsg*) { iot_double::record_call("tm_ug_cfg"); }

void __gw_upload_log_cb(MsgData* msg) {
  iot_double::record_call("upload_log");
  Free(msg->data);
  msg->data = nullptr;
}

int gw_load_sum_time_zone_tbl(const char* text) {
  iot_double::record_call(std::string("sum_time_zone ") + (text != nullptr ? text : "-"));
  return 0;
}
