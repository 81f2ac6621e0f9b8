// Double of the cloud side of upgrades: each handler records its firing and
// frees what it owns.
#include "tests/iot_doubles/call_log.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_iot_sdk/gw_online_tasks.h"

void __gw_fw_ug__cb(TimerMsg*) { iot_double::record_call("tm_fw_ug"); }

void __get_upgrd_if_cb(MsgData* msg) {
  iot_double::record_call("get_upgrd_if");
  Free(msg->data);
  msg->data = nullptr;
}
