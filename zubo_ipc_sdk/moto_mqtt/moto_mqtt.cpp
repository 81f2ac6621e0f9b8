// Module channel over the cloud MQTT connection.
#include "zubo_ipc_sdk/moto_mqtt/moto_mqtt.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "zubo_adapter/uni_log.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/zubo_iot_api.h"
#include "zubo_ipc_sdk/zubo_ipc_mqtt.h"

namespace {

// The device subscribes to this prefix followed by its device id, for example "/av/d/abc" for id
// "abc".
constexpr char kModuleTopic[] = "/av/d/";
constexpr char kMotoTopic[] = "/av/moto/";

// The single channel; its operation table and protocol target are set only on the first
// GetMotoMqttInstance call.
moto_mqtt_t g_moto;

int MotoMqttCheck(moto_mqtt_t*) { return 0; }

int MotoMqttBookTopicForce() {
  const GwCntl* gw = get_gw_cntl();
  if (gw == nullptr) {
    PR_ERR("unlikely error");
    return -1;
  }
  std::lock_guard lock(g_moto.mutex);
  // The topic is built only while it is still empty, so later calls reuse the first one.
  if (g_moto.topic[0] == '\0') {
    snprintf(g_moto.dev_id, sizeof g_moto.dev_id, "%s", gw->gw_if.id);
    snprintf(g_moto.topic, sizeof g_moto.topic, "%s%s", kModuleTopic, g_moto.dev_id);
  }
  PR_DEBUG("book topic start");
  if (const int rc = zubo_iot_book_additional_topic(g_moto.topic); rc != 0) {
    PR_ERR("book topic %s fail, ret %d", g_moto.topic, rc);
    return rc;
  }
  // Set only after a successful subscription; a failure leaves the flag as it was.
  g_moto.topic_booked = 1;
  PR_DEBUG("book topic done");
  return 0;
}

int MotoPublishMqttMsg(const char* moto_id, int protocol, const char* msg) {
  if (moto_id == nullptr || msg == nullptr) {
    PR_ERR("param err");
    return -2;
  }
  // Ids of exactly 16 characters pass; snprintf cuts the whole topic to 63 characters if the
  // device id is long.
  if (strlen(moto_id) > MOTO_ID_MAX) {
    PR_ERR("MotoId too len, id:%s", moto_id);
    return -2;
  }
  const GwCntl* gw = get_gw_cntl();
  if (gw == nullptr) {
    PR_ERR("unlikely error");
    return -1;
  }
  char topic[64];
  snprintf(topic, sizeof topic, "%s%s/d/%s", kMotoTopic, moto_id, gw->gw_if.id);
  PR_DEBUG("Send mqtt to topic:%s", topic);
  return zubo_iot_send_mqtt_msg_with_topic(topic, protocol, msg);
}

int MotoModuleRegist(const char* name, MotoMsgCb cb) {
  if (name == nullptr || strlen(name) > MOTO_NAME_MAX || cb == nullptr) {
    PR_ERR("param err");
    return -2;
  }
  std::lock_guard lock(g_moto.mutex);
  MotoModule* free_slot = nullptr;
  // Both slots are checked for the name before the first free slot is taken, so a duplicate name
  // never takes a second slot.
  for (MotoModule& m : g_moto.modules) {
    if (strcmp(m.name, name) == 0) {
      // A registered name keeps its callback; only a null one is filled in.
      if (m.cb == nullptr) m.cb = cb;
      return 0;
    }
    if (m.name[0] == '\0' && free_slot == nullptr) free_slot = &m;
  }
  if (free_slot == nullptr) return -1;
  snprintf(free_slot->name, sizeof free_slot->name, "%s", name);
  free_slot->cb = cb;
  return 0;
}

}  // namespace

moto_mqtt_t* GetMotoMqttInstance() {
  std::lock_guard lock(g_moto.mutex);
  if (g_moto.inited == 0) {
    g_moto.topic_booked = 0;
    g_moto.ops = {MotoMqttCheck, MotoMqttBookTopicForce, MotoPublishMqttMsg, MotoModuleRegist};
    zubo_ipc_set_moto_msg_cb(MotoMqttMessage);
    g_moto.inited = 1;
  }
  return &g_moto;
}

void MotoMqttMessage(cJSON* msg, cJSON*) {
  if (msg == nullptr) {
    PR_ERR("null mqtt message");
    return;
  }
  const cJSON* inner = cJSON_GetObjectItemCaseSensitive(msg, "msg");
  if (inner == nullptr) {
    PR_ERR("No msg in message");
    return;
  }
  const cJSON* mode = cJSON_GetObjectItemCaseSensitive(inner, "mode");
  if (!cJSON_IsString(mode)) {
    PR_ERR("No mode in msg");
    return;
  }
  // The callback is copied under the lock and called after it is released, so a receiver may call
  // MotoModuleRegist without blocking on the non-recursive mutex.
  MotoMsgCb target = nullptr;
  {
    std::lock_guard lock(g_moto.mutex);
    for (const MotoModule& m : g_moto.modules) {
      if (m.name[0] != '\0' && m.cb != nullptr && strcmp(m.name, mode->valuestring) == 0) {
        target = m.cb;
        break;
      }
    }
  }
  if (target == nullptr) {
    PR_ERR("no module recv the msg");
    return;
  }
  // The receiver gets the whole message, not only its "msg" member.
  target(msg);
}
