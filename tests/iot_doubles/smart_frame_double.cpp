// Double of the DP engine: its start runs the system timers and the common message
// module it starts; commands and queries are recorded, results set by the test.
#include "tests/iot_doubles/smart_frame_double.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "tests/iot_doubles/call_log.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/sys_timer.h"
#include "zubo_iot_sdk/smart_frame.h"

namespace {

// A nonzero value makes the matching call return that value instead of 0.
std::atomic<int> g_cmd_result{0};
std::atomic<int> g_query_result{0};
std::atomic<void (*)(const cJSON*)> g_cmd_hook{nullptr};
std::mutex g_lock;
// Guarded by g_lock, since the test sets it while the packing call may read it.
std::string g_obj_data;

// Gives "null" for a missing item and "?" when printing fails; the printed buffer is freed before
// returning.
std::string printed(const cJSON* item) {
  if (item == nullptr) return "null";
  char* text = cJSON_PrintUnformatted(item);
  std::string out = text != nullptr ? text : "?";
  cJSON_free(text);
  return out;
}

}  // namespace

namespace iot_double {

void set_dev_cmd_result(int result) { g_cmd_result.store(result); }
void set_dp_query_result(int result) { g_query_result.store(result); }
void set_dev_cmd_hook(void (*hook)(const cJSON* data)) { g_cmd_hook.store(hook); }
void set_local_obj_data(const std::string& text) {
  std::lock_guard lock(g_lock);
  g_obj_data = text;
}

}  // namespace iot_double

// The message module starts only after the timers start; the first nonzero result is returned.
int smart_frame_init() {
  iot_double::record_call("smart_frame_init");
  int ret = system_timer_init();
  if (ret == 0) ret = cmmod_init();
  return ret;
}

// A null tree gives -2, and a set failure is returned before anything is recorded or deleted, so
// on failure the caller still owns the tree. On success the call is recorded (source 1 with
// {"1":true} becomes "send_gw_dev_cmd 1 {"1":true}"), the hook sees the tree, and then it is
// deleted.
int send_gw_dev_cmd(uint8_t source, cJSON* data) {
  if (data == nullptr) return -2;
  const int result = g_cmd_result.load();
  if (result != 0) return result;
  iot_double::record_call("send_gw_dev_cmd " + std::to_string(source) + " " + printed(data));
  if (const auto hook = g_cmd_hook.load(); hook != nullptr) hook(data);
  cJSON_Delete(data);
  return 0;
}

// Always reports everything packed; the copy includes the terminator and comes from Malloc, so the
// caller releases it with Free.
char* __sf_pack_local_obj_data(DevCntl*, uint32_t, bool, bool* all_packed, bool) {
  std::lock_guard lock(g_lock);
  if (all_packed != nullptr) *all_packed = true;
  if (g_obj_data.empty()) return nullptr;
  auto* out = static_cast<char*>(Malloc(static_cast<int>(g_obj_data.size() + 1)));
  if (out != nullptr) memcpy(out, g_obj_data.c_str(), g_obj_data.size() + 1);
  return out;
}

// A missing array is recorded as "null"; the set result is returned whatever the arrays hold.
int sf_respone_obj_dp_query(const cJSON* cid_arr, const cJSON* dpid_arr) {
  iot_double::record_call("dp_query " + printed(cid_arr) + " " + printed(dpid_arr));
  return g_query_result.load();
}
