// Double of the DP engine: its start starts the system timers and the common
// message module it would start; commands, queries and the DP sync are recorded
// ("dev_cmd SOURCE DATA", "dp_query CID DPID", "dp_sync"), serial numbers count up.
#include <atomic>

#include "tests/iot_doubles/call_log.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/sys_timer.h"
#include "zubo_iot_sdk/smart_frame.h"

namespace {

std::atomic<uint32_t> g_serial{1};

std::string text_of(const cJSON* item) {
  if (item == nullptr) return "-";
  char* text = cJSON_PrintUnformatted(item);
  std::string out = text != nullptr ? text : "?";
  cJSON_free(text);
  return out;
}

}  // namespace

int smart_frame_init() {
  iot_double::record_call("smart_frame_init");
  int ret = system_timer_init();
  if (ret == 0) ret = cmmod_init();
  return ret;
}

int send_gw_dev_cmd(uint8_t source, cJSON* data) {
  iot_double::record_call("dev_cmd " + std::to_string(source) + " " + text_of(data));
  cJSON_Delete(data);
  return 0;
}

uint32_t sf_get_serial_no() { return g_serial.fetch_add(1); }

int sf_respone_obj_dp_query(const cJSON* cid, const cJSON* dpid) {
  iot_double::record_call("dp_query " + text_of(cid) + " " + text_of(dpid));
  return 0;
}

void sf_dp_sync_start() { iot_double::record_call("dp_sync"); }
