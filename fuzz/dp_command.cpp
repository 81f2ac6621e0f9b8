// DP commands from arbitrary text, handled on the DP engine's message thread
// against a device with one DP of every kind (values known, so unchanged
// commands are answered), plus the same text as a DP query and as a report.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/cmmod.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_dev_map.h"
#include "zubo_iot_sdk/smart_frame.h"

namespace {

// The gateway's own id: setup copies it into gw_if.id and binds it as a device with kSchema, next
// to the sub-device "sub1".
constexpr char kGwId[] = "6cfuzz0123456789abcd";
constexpr char kSchema[] = R"([
 {"id":1,"mode":"rw","property":{"type":"bool"}},
 {"id":2,"mode":"rw","property":{"type":"value","min":-5,"max":100}},
 {"id":3,"mode":"rw","property":{"type":"string","maxlen":8}},
 {"id":4,"mode":"rw","property":{"type":"enum","range":["low","mid","high"]}},
 {"id":5,"mode":"rw","property":{"type":"bitmap","maxlen":8}},
 {"id":6,"mode":"rw","type":"raw"},
 {"id":7,"mode":"wr","property":{"type":"bool"}},
 {"id":10,"mode":"rw","type":"file"}])";

// The callbacks add what they read here, so every field a command hands them is really read.
std::atomic<uint64_t> g_touched{0};
// g_barrier is a message id whose handler frees the message data and posts g_done; each accepted
// command is followed by one barrier message, and the entry waits on g_done before it returns.
SemHandle g_done = nullptr;
uint16_t g_barrier = 0;

// The callbacks read everything they are given.
void on_cmd(const DpCommand* cmd) {
  for (uint32_t i = 0; i < cmd->dps_cnt; ++i) {
    const DpObject& o = cmd->dps[i];
    // A string DP adds its string's length and any other kind adds dp_value, so the union is read
    // through the member the type selects.
    g_touched += o.dpid + (o.type == PROP_STR ? std::string(o.value.dp_str).size() : o.value.dp_value);
  }
  // cid may be null, so it is read only when present.
  if (cmd->cid != nullptr) g_touched += std::string(cmd->cid).size();
}

void on_raw(const DpRawCommand* cmd) {
  for (uint32_t i = 0; i < cmd->len; ++i) g_touched += cmd->data[i];
}

void on_query(const DpQuery* q) {
  for (uint32_t i = 0; i < q->cnt; ++i) g_touched += q->dpid[i];
  g_touched += std::string(q->cid).size();
}

void add_dev(const char* id) {
  DevIf di{};
  snprintf(di.id, sizeof di.id, "%s", id);
  snprintf(di.s_id, sizeof di.s_id, "s1");
  di.bind = 1;
  fuzz::check(__gw_lc_bind_device(&di, kSchema) == 0, "bind");
}

bool setup() {
  fuzz::board_root();
  GwCntl* gw = get_gw_cntl();
  // The mutexes and the device map must exist before add_dev binds any device.
  fuzz::check(CreateMutexAndInit(&gw->mutex) == 0 && CreateMutexAndInit(&gw->dev_mutex) == 0, "mutex");
  gw->dev_map = hashmap_create(GW_DEV_MAP_BUCKETS, nullptr, nullptr);
  snprintf(gw->gw_if.id, sizeof gw->gw_if.id, "%s", kGwId);
  set_gw_wsm_stat(GW_ACTIVATED);
  add_dev(kGwId);
  add_dev("sub1");
  fuzz::check(smart_frame_init() == 0, "smart frame");
  gw->cbs.dp_cmd_cb = on_cmd;
  gw->cbs.raw_dp_cmd_cb = on_raw;
  gw->cbs.dp_query_cb = on_query;
  // Known values (the network is down: kept for the DP sync, pv_stat 1).
  sf_obj_dp_report_async(nullptr, R"({"1":true,"2":5,"3":"abc","4":"mid","5":3})", 0);
  // For sub1 only DPs 1 and 3 get known values; the gateway's report above sets 1 to 5.
  sf_obj_dp_report_async("sub1", R"({"1":false,"3":""})", 0);
  fuzz::check(CreateAndInitSemaphore(&g_done, 0, 1) == 0, "semaphore");
  fuzz::check(cmmod_get_free_msgid(&g_barrier) == 0 &&
                  cmmod_reg_msgcb(g_barrier, [](MsgData* m) {
                    Free(m->data);
                    PostSemaphore(g_done);
                  }) == 0,
              "barrier");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Setup runs once per process through the static's initialisation; later inputs reuse the bound
  // devices.
  static const bool ready = setup();
  (void)ready;
  const std::string text(reinterpret_cast<const char*>(data), size);
  cJSON* root = cJSON_Parse(text.c_str());
  if (root == nullptr) return 0;
  sf_respone_obj_dp_query(cJSON_GetObjectItem(root, "cid"), cJSON_GetObjectItem(root, "dpId"));
  const cJSON* dps = cJSON_GetObjectItem(root, "dps");
  if (cJSON_IsObject(dps)) {
    char* report = cJSON_PrintUnformatted(dps);
    sf_obj_dp_report_async(nullptr, report, 0);
    cJSON_free(report);
  }
  // A refused command frees root here and skips the barrier, so nothing waits on g_done.
  if (send_gw_dev_cmd(DP_CMD_MQTT, root) != 0) {
    cJSON_Delete(root);
    return 0;
  }
  const uint8_t one = 1;
  fuzz::check(cmmod_post_msg_copy(g_barrier, &one, 1) == 0, "post barrier");
  // The wait is retried until it returns 0, which happens once the barrier handler has posted.
  while (WaitSemaphore(g_done) != 0) {
  }
  return 0;
}
