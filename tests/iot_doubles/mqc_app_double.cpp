// Double of the MQTT application layer: the online flag the test sets, and a
// real session to the broker named at activation (TLS on 8883, client id and
// user the device id, password from the secret key) that reports its link to
// the device core; DP reports acknowledged at once while online.
#include "tests/iot_doubles/mqc_app_double.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "tests/iot_doubles/call_log.h"
#include "zubo_base/uni_md5.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_nw_stat.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_middleware/mqtt/mqtt_client.h"

namespace {

std::atomic<bool> g_alive{false};
std::atomic<bool> g_session_alive{false};
MqttClient* g_client = nullptr;
char g_id[GW_ID_LEN + 1];
char g_passwd[17];
char g_topic[64];
const char* g_host = nullptr;

void on_data(uint8_t*, uint32_t) {}
void on_connected() {
  g_session_alive.store(true);
  iot_double::record_call("mqtt_connected");
  gw_mqtt_conn_notify(1);
}
void on_disconnected() {
  g_session_alive.store(false);
  gw_mqtt_conn_notify(0);
}

}  // namespace

namespace iot_double {

void set_mqtt_alive(bool alive) { g_alive.store(alive); }

std::string mqtt_password(const char* sec_key) {
  uint8_t digest[16];
  UniMd5Ctx ctx;
  uni_md5_init(&ctx);
  uni_md5_update(&ctx, sec_key, static_cast<uint32_t>(strlen(sec_key)));
  uni_md5_final(&ctx, digest);
  char out[17];
  for (int i = 0; i < 8; ++i) snprintf(out + 2 * i, 3, "%02x", digest[4 + i]);
  return out;
}

}  // namespace iot_double

bool mqc_get_alive() { return g_alive.load() || g_session_alive.load(); }

int mqc_app_init(int time_check) {
  iot_double::record_call("mqc_app_init " + std::to_string(time_check));
  if (g_client != nullptr) return 0;
  GwCntl* gw = get_gw_cntl();
  if (get_gw_wsm_stat() != GW_ACTIVATED) return -1;
  snprintf(g_id, sizeof g_id, "%s", gw->gw_if.id);
  snprintf(g_passwd, sizeof g_passwd, "%s", iot_double::mqtt_password(gw->gw_ai.key).c_str());
  snprintf(g_topic, sizeof g_topic, "smart/mb/in/%s", g_id);
  g_host = gw->gw_ai.mq_url;
  const MqttClientInfo info{g_topic, g_id, g_id, g_passwd};
  int ret = create_mqtt_hand(&g_host, 1, 8883, 1, &info, 0, on_data, &g_client);
  if (ret != 0) return ret;
  ret = mqtt_register_cb(g_client, on_connected, on_disconnected, nullptr, nullptr, nullptr);
  if (ret == 0) ret = mqtt_client_start(g_client, "mq_cntl_task");
  return ret;
}

// DP reports are acknowledged at once while online.
int mqc_obj_dp_report(ShareData* rec, uint32_t, MqcPubAckCb cb, void* user) {
  if (rec == nullptr || cb == nullptr) return -2;
  if (!mqc_get_alive()) return MQC_ERR_OFFLINE;
  cb(0, user);
  return 0;
}

int mqc_obj_dp_query(ShareData* rec) {
  if (rec == nullptr) return -2;
  return mqc_get_alive() ? 0 : MQC_ERR_OFFLINE;
}
