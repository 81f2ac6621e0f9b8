/*
 * Runs the gateway's MQTT link to the cloud. mqc_app_init, which needs an activated gateway,
 * builds the topics and credentials from the activation data, creates the client, sets the
 * connection callbacks and fills the protocol table before starting the client task. Each received
 * payload is decoded by __mqc_app_recv, parsed by __mqc_app_dispatch and handed to the first table
 * row whose protocol matches. Outgoing reports are packed with a serial and published on
 * "smart/device/out/<id>". All of this shares g_app, whose atomic client pointer is only set once
 * setup is done; mqc_app_stop takes that pointer away and releases the client.
 */
#include "zubo_iot_sdk/mqc_app.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <strings.h>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/log_seq.h"
#include "zubo_base/share_data.h"
#include "zubo_iot_sdk/frame_codec.h"
#include "zubo_iot_sdk/gw_active.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_nw_stat.h"
#include "zubo_iot_sdk/gw_online_tasks.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_iot_sdk/log_serv.h"
#include "zubo_iot_sdk/mqc_seq.h"
#include "zubo_iot_sdk/smart_frame.h"
#include "zubo_iot_sdk/thing_config.h"
#include "zubo_iot_sdk/timer_task.h"
#include "zubo_iot_sdk/ws_db_gw.h"
#include "zubo_ipc_sdk/ipc_skills.h"
#include "zubo_base/json_owned.h"

#ifndef ZUBO_CLOUD_MQTT_PLAIN
// With the default of 0, the plain broker URL is never used, so a start without a TLS URL fails.
#define ZUBO_CLOUD_MQTT_PLAIN 0
#endif

namespace {

constexpr int kProtoDpReport = 4;
constexpr int kProtoUpgradeProgress = 16;
constexpr int kProtoSignal = 23;
constexpr int kProtoAck = 26;
constexpr int kProtoLogNotify = 45;
constexpr int kProtoDoorBell = 43;
constexpr int kProtoP2p = 302;
constexpr int kProtoDoorBellAnswer = 308;
// The MQTT user name is the device id cut to this many characters.
constexpr size_t kUserMax = 31;
constexpr size_t kSummerTableMax = 256;
// The "cid" of an upgrade is cut to this many characters before it is stored in dev_id.
constexpr size_t kSubIdMax = 25;
constexpr int kErrFirmwareType = -803;

// One dispatch row: a protocol number and the handler that gets the whole parsed message.
struct ProtoEntry {
  int protocol;
  MqcProtoHandler handler;
};

// Process-wide state of the layer. The topics and credentials are written by
// mqc_app_init before the client is published; the handler table is appended to
// under the lock and read without it.
struct AppState {
  std::recursive_mutex lock;  // start and registration (the start registers too)
  // Null means not started; it is stored with release after the topics are written, so a reader
  // that loads it with acquire sees them.
  std::atomic<MqttClient*> client{nullptr};
  std::string id;
  std::string user;
  std::string sub_topic;
  std::string extra_topic;
  std::string pub_topic;
  // Room for 16 characters and the terminator written by frame_md5_mid_hex.
  char passwd[17] = {};
  // Points into the gateway's activation data; it is not a copy.
  const char* host = nullptr;
  std::array<ProtoEntry, MQC_PROTO_CB_MAX> tbl{};
  // Rows below cnt are filled; cnt is raised only after its row is written.
  std::atomic<int> cnt{0};
  // Created once by mqc_book_wakeup_topic; clear_state leaves it alone.
  LogSeq* lowpower = nullptr;
};

AppState g_app;

// Lets unique_ptr release buffers from Malloc, such as the packed and decoded frames.
struct MallocDeleter {
  void operator()(void* p) const { Free(p); }
};

// The acquire load pairs with the release store in start_locked.
MqttClient* client() { return g_app.client.load(std::memory_order_acquire); }

bool offline() {
  if (mqc_get_alive()) return false;
  PR_ERR("mqc is offline");
  return true;
}

const cJSON* member(const cJSON* obj, const char* name) { return cJSON_GetObjectItemCaseSensitive(obj, name); }

const char* string_member(const cJSON* obj, const char* name) {
  const cJSON* item = member(obj, name);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// The unformatted text of obj (freed with it); null without memory.
JsonText print(const cJSON* obj) { return JsonText(cJSON_PrintUnformatted(obj)); }

// The DP report in a record, null when there is none.
const DpReportMsg* report_of(const ShareData* rec) {
  // The record must at least hold the report header.
  if (rec == nullptr || rec->data == nullptr || rec->len < sizeof(DpReportMsg)) return nullptr;
  const auto* msg = static_cast<const DpReportMsg*>(rec->data);
  // The record must be longer than the header plus msg->len, so it has at least one byte past the
  // declared text.
  return rec->len > sizeof(DpReportMsg) + msg->len ? msg : nullptr;
}

// json packed as protocol with serial and published to topic.
int publish_packed(const char* topic, int protocol, uint32_t serial, const char* json, int qos, uint32_t timeout_s,
                   MqttPubAckCb ack_cb, void* arg) {
  // -2 on null input; otherwise the result of the pack step or of the publish.
  if (json == nullptr || topic == nullptr) return -2;
  uint8_t* frame = nullptr;
  uint32_t len = 0;
  if (const int rc = pack_data_with_cmd(FRAME_CMD_MQTT, json, protocol, serial, &frame, &len); rc != 0) {
    PR_ERR("pack_data_with_cmd err:%d", rc);
    return rc;
  }
  // The packed frame is freed when this function returns, on every path.
  const std::unique_ptr<uint8_t, MallocDeleter> owner(frame);
  PR_DEBUG("Send MQTT Msg.P:%d N:%u Q:%d", protocol, serial, qos);
  const int rc = mqtt_publish_async(client(), topic, qos, frame, static_cast<int>(len), timeout_s, ack_cb, arg);
  if (rc != 0) PR_ERR("mqc_pub_async err:%d", rc);
  return rc;
}

// ---- Connection callbacks ----

int __mqc_permit_cb(int) {
  // Returns 1 to allow a connection attempt and -1 when the application callback refuses or the
  // network state is 0.
  if (const int ret = iot_permit_mqtt_connect_cb(); ret != 0) {
    PR_DEBUG("iot_permit_mqtt_connect_cb called ret:%d", ret);
    return -1;
  }
  if (const int nw = get_gw_nw_stat(); nw == 0) {
    PR_DEBUG("get_gw_nw_status:%d", nw);
    return -1;
  }
  return 1;
}

void __mqc_pre_conn_cb() { mqtt_set_user_passwd(client(), g_app.user.c_str(), nullptr); }

void __mqc_conn_cb() {
  PR_NOTICE("mqtt connected success");
  sf_dp_sync_start();
  gw_mqtt_conn_notify(1);
}

void __mqc_disconn_cb() {
  PR_NOTICE("mqtt is disconnected");
  gw_mqtt_conn_notify(0);
}

// Below three denials nothing happens. From the third, the cloud's delete status decides: 2
// unregisters the gateway, 1 deactivates it, and anything else or a failed query is only logged.
void __mqc_conn_deny_cb(uint8_t count) {
  PR_ERR("mqtt connect deny times:%d", count);
  if (count < 3) return;
  int status = 0;
  const int ret = http_gw_get_delete_status(&status);
  const GwResetRecord rst{1};
  if (ret == 0 && status == 2) {
    PR_NOTICE("gateway is unregistered");
    gw_unregister(&rst);
  } else if (ret == 0 && status == 1) {
    PR_NOTICE("gateway is unactived");
    gw_unactive(&rst);
  } else {
    PR_ERR("gateway get delete status ret:%d status:%d", ret, status);
  }
}

// ---- Receive ----

void send_ack(const char* ack_id) {
  // Replies {"ackId":...} as protocol 26 at QoS 0; without memory no reply is sent.
  const Json obj(cJSON_CreateObject());
  if (!obj || cJSON_AddStringToObject(obj.get(), "ackId", ack_id) == nullptr) return;
  const JsonText text = print(obj.get());
  if (text) mqc_prot_data_rept_qos0(kProtoAck, text.get());
}

void __mqc_app_recv(uint8_t* data, uint32_t len) {
  // Every message is dropped while the gateway is upgrading, and __mqc_proto_cb_UPGRADE_15 sets
  // that state.
  if (get_gw_ext_stat() == EXT_STAT_UPGRADING) {
    PR_DEBUG("gateway at upgrade status");
    return;
  }
  uint8_t* plain = nullptr;
  if (const int rc = parse_data_with_cmd(FRAME_CMD_MQTT, data, len, &plain); rc != 0) {
    PR_ERR("parse_data_with_cmd error:%d", rc);
    return;
  }
  // The decoded text is freed after dispatch returns.
  const std::unique_ptr<uint8_t, MallocDeleter> text(plain);
  __mqc_app_dispatch(reinterpret_cast<const char*>(plain));
}

// ---- Built-in handlers ----

int __mqc_proto_cb_CMD_5(cJSON* root) {
  PR_DEBUG("Rev DP Cmd");
  // A missing "data" also gives null here, because the lookup on a null object finds nothing.
  if (member(member(root, "data"), "dps") == nullptr) {
    PR_ERR("dps value not in json");
    return -1;
  }
  // Detached so that freeing root in the dispatcher leaves data alone: after a successful send it
  // is no longer freed here, and on failure it is deleted here.
  cJSON* data = cJSON_DetachItemFromObjectCaseSensitive(root, "data");
  if (const int rc = send_gw_dev_cmd(DP_CMD_MQTT, data); rc != 0) {
    cJSON_Delete(data);
    PR_ERR("send_gw_dev_cmd error:%d", rc);
    return -1;
  }
  return 0;
}

int __mqc_proto_cb_RESET_11(cJSON* root) {
  PR_DEBUG("Rev Remote Reset Cmd");
  // Disconnects first. A "type" on the message root equal to "reset_factory" in any case
  // unregisters the gateway; any other type, or none, deactivates it.
  mq_disconnect(client());
  const GwResetRecord rst{1};
  const char* type = string_member(root, "type");
  int rc = 0;
  if (type != nullptr && strcasecmp(type, "reset_factory") == 0) {
    PR_NOTICE("cmd is reset factory, ungister");
    rc = gw_unregister(&rst);
  } else {
    PR_NOTICE("unactive");
    rc = gw_unactive(&rst);
  }
  if (rc != 0) {
    PR_ERR("gw reset error:%d", rc);
    return -1;
  }
  return 0;
}

int __mqc_proto_cb_TIMER_UG_13(cJSON*) {
  PR_DEBUG("Rev Timer Update Cmd. Update Timer");
  timer_task_update();
  return 0;
}

int __mqc_proto_cb_UPGRADE_15(cJSON* root) {
  PR_DEBUG("Rev Upgrade Cmd. Begin To Upgrade");
  const cJSON* data = member(root, "data");
  if (data == nullptr) {
    PR_ERR("input is null");
    return -2;
  }
  // Zeroed so that unset fields read 0. It is freed here only when a step fails.
  auto* ug = static_cast<UgMag*>(Malloc(sizeof(UgMag)));
  if (ug == nullptr) {
    PR_ERR("malloc fail");
    return -3;
  }
  memset(ug, 0, sizeof *ug);
  const cJSON* fw_type = member(data, "firmwareType");
  if (!cJSON_IsNumber(fw_type)) {
    PR_ERR("get firmwareType fail");
    Free(ug);
    return kErrFirmwareType;
  }
  // Only the low 8 bits are kept; for example 257 becomes 1.
  ug->tp = static_cast<uint8_t>(fw_type->valueint);
  const char* cid = string_member(data, "cid");
  if (cid != nullptr) snprintf(ug->dev_id, kSubIdMax + 1, "%s", cid);
  // Set before the request so that incoming messages are dropped during a gateway upgrade; a
  // failed request restores the normal state.
  set_gw_ext_stat(cid != nullptr ? EXT_STAT_SUB_UPGRADING : EXT_STAT_UPGRADING);
  if (const int rc = gw_get_upgrd_if(ug, sizeof *ug); rc != 0) {
    PR_ERR("gw_get_upgrd_if error:%d", rc);
    Free(ug);
    set_gw_ext_stat(EXT_STAT_NORMAL);
    return rc;
  }
  return 0;
}

int __mqc_proto_cb_DATA_REQ_22(cJSON* root) {
  PR_DEBUG("Rev DP Req");
  const cJSON* data = member(root, "data");
  // "sigQry" answers with the RSSI as protocol 23 and "logQry" uploads the log for "uuid". A
  // missing or other reqType is only logged, and the handler returns 0 in every case except a
  // logQry without uuid.
  const char* req = string_member(data, "reqType");
  if (req == nullptr) {
    PR_ERR("can not get reqType");
  } else if (strcmp(req, "sigQry") == 0) {
    int8_t rssi = 0;
    gw_get_rssi(&rssi);
    char text[64];
    // An int8_t RSSI has at most 4 characters, so the text fits in 64 bytes.
    snprintf(text, sizeof text, "{\"reqType\":\"sigQry\",\"data\":{\"signal\":%d}}", rssi);
    mqc_prot_data_rept_qos0(kProtoSignal, text);
  } else if (strcmp(req, "logQry") == 0) {
    const char* uuid = string_member(data, "uuid");
    if (uuid == nullptr) {
      PR_ERR("Param is null.");
      return 0;
    }
    PR_DEBUG("rev log query.uuid = %s", uuid);
    // The length passed includes the terminator.
    if (const int rc = gw_upload_log(uuid, static_cast<uint32_t>(strlen(uuid) + 1)); rc != 0) {
      PR_ERR("gw_upload_log error:%d.", rc);
    }
  } else {
    PR_ERR("tmpjson->valuestring invalid %s", req);
  }
  return 0;
}

int __mqc_proto_cb_QUERY_31(cJSON* root) {
  PR_DEBUG("Rev DP Query");
  const cJSON* data = member(root, "data");
  // cid and dpId are passed as found and may be null.
  sf_respone_obj_dp_query(member(data, "cid"), member(data, "dpId"));
  return 0;
}

int __mqc_proto_cb_SUMMER_TABLE_41(cJSON* root) {
  PR_DEBUG("Rev Set Summer Table Cmd");
  const cJSON* table = member(member(root, "data"), "dstIntervals");
  const JsonText text = table != nullptr ? print(table) : nullptr;
  if (!text) {
    PR_ERR("not found dstIntervals");
    return -1;
  }
  // A table longer than 256 characters is ignored, and 0 is still returned.
  if (strlen(text.get()) > kSummerTableMax) return 0;
  GwAi& ai = get_gw_cntl()->gw_ai;
  snprintf(ai.s_time_z, sizeof ai.s_time_z, "%s", text.get());
  // The table is loaded even when it could not be written; the write result is returned.
  const int rc = wd_gw_actv_if_write(&ai);
  if (rc != 0) PR_ERR("wd_gw_actv_if_write error:%d", rc);
  gw_load_sum_time_zone_tbl(ai.s_time_z);
  return rc;
}

// ---- Publishing helpers ----

void __mqtt_upgrade_publish_cb(int result, void*) {
  if (result != 0) PR_ERR("report upgrade status through mqtt timeout..%d", result);
}

// When the low-power sequence ends, it is forwarded to the log service.
void lowpower_err_log_seq_cb(LogSeq* seq, uint32_t, uint32_t) { log_serv_post_log_seq(seq); }

// A door-bell event text: with_time adds the "time" member.
JsonText door_bell_text(const char* etype, uint32_t time, const char* suffix, bool with_time) {
  uint32_t crc = 0;
  get_local_key_crc(&crc);
  char edata[32];
  // edata is the local-key CRC in hex followed by the decimal time: CRC 0x1a2b and time 100 give
  // "1a2b100".
  snprintf(edata, sizeof edata, "%x%d", crc, static_cast<int>(time));
  // For example, time 100 and suffix "jpg" give "100.jpg".
  const std::string file = std::to_string(time) + "." + suffix;
  const Json obj(cJSON_CreateObject());
  if (!obj) return nullptr;
  cJSON_AddStringToObject(obj.get(), "etype", etype);
  cJSON_AddStringToObject(obj.get(), "edata", edata);
  cJSON_AddStringToObject(obj.get(), "devId", get_gw_cntl()->gw_if.id);
  cJSON_AddStringToObject(obj.get(), "filename", file.c_str());
  if (with_time) cJSON_AddStringToObject(obj.get(), "time", std::to_string(time).c_str());
  return print(obj.get());
}

int door_bell_publish(const char* etype, uint32_t time, const char* suffix, bool with_time) {
  if (etype == nullptr || suffix == nullptr) return -2;
  const JsonText text = door_bell_text(etype, time, suffix, with_time);
  if (!text) return -3;
  // Protocol 43 at QoS 1 with no timeout. It needs only an existing client, not a live connection.
  return __mqc_prot_data_rept(kProtoDoorBell, sf_get_serial_no(), text.get(), 1, 0, nullptr, nullptr);
}

// Lives on the caller's stack; ack_done writes the result before it posts.
struct SyncWait {
  SemHandle done = nullptr;
  int result = 0;
};

void ack_done(int result, void* arg) {
  auto* wait = static_cast<SyncWait*>(arg);
  wait->result = result;
  PostSemaphore(wait->done);
}

// Resets all of g_app except the lock and the low-power sequence, so a failed start leaves no
// half-built state.
void clear_state() {
  g_app.client.store(nullptr);
  g_app.id.clear();
  g_app.user.clear();
  g_app.sub_topic.clear();
  g_app.extra_topic.clear();
  g_app.pub_topic.clear();
  memset(g_app.passwd, 0, sizeof g_app.passwd);
  g_app.host = nullptr;
  g_app.tbl = {};
  g_app.cnt.store(0);
}

// Appends; the caller holds the lock.
int register_locked(int protocol, MqcProtoHandler handler) {
  // Duplicates are not rejected: a second row for the same protocol is kept, but dispatch only
  // ever reaches the first.
  const int cnt = g_app.cnt.load();
  if (cnt >= MQC_PROTO_CB_MAX) {
    PR_ERR("cannot register cbs. reach max %d", MQC_PROTO_CB_MAX);
    return -2;
  }
  g_app.tbl[cnt] = {protocol, handler};
  // The release store makes the new row visible to a dispatcher that loads cnt with acquire.
  g_app.cnt.store(cnt + 1, std::memory_order_release);
  PR_DEBUG("mq_pro:%d mqc_handler_cnt:%d", protocol, cnt + 1);
  return 0;
}

int start_locked(int time_check) {
  GwCntl* gw = get_gw_cntl();
  clear_state();
  uint16_t port = MQC_TLS_PORT;
  int tls = 1;
  // The TLS URL wins; the plain URL is only tried when the build allows it.
  if (gw->gw_ai.mqs_url[0] != '\0') {
    g_app.host = gw->gw_ai.mqs_url;
  } else if (gw->gw_ai.mq_url[0] != '\0' && ZUBO_CLOUD_MQTT_PLAIN) {
    g_app.host = gw->gw_ai.mq_url;
    port = MQC_PLAIN_PORT;
    tls = 0;
  } else {
    // Without TLS the password would travel in clear: only test builds allow it.
    PR_ERR("mqtt url is null");
    return -1;
  }
  PR_NOTICE("MQTT Protocol URL:%s Port:%d", g_app.host, port);
  g_app.id = gw->gw_if.id;
  g_app.sub_topic = "smart/device/in/" + g_app.id;
  mqc_seq_set_time_check(time_check != 0);
  PR_NOTICE("TLS in not disable. disable mqtt time check");
  mqc_seq_set_time_check(false);
  g_app.user = g_app.id.substr(0, kUserMax);
  // The password is derived from the gateway key.
  frame_md5_mid_hex({gw->gw_ai.key}, g_app.passwd);
  const MqttClientInfo info{g_app.sub_topic.c_str(), g_app.id.c_str(), g_app.user.c_str(), g_app.passwd};
  MqttClient* cli = nullptr;
  int rc = create_mqtt_hand(&g_app.host, 1, port, tls, &info, 0, __mqc_app_recv, &cli);
  if (rc != 0) {
    PR_ERR("create_mqtt_hand error:%d", rc);
    clear_state();
    // A memory failure is reported as -3; other codes pass through.
    return rc == UNI_MALLOC_FAILED ? -3 : rc;
  }
  g_app.extra_topic = "/av/d/" + g_app.id;
  g_app.pub_topic = "smart/device/out/" + g_app.id;
  rc = mqtt_register_cb(cli, __mqc_conn_cb, __mqc_disconn_cb, __mqc_conn_deny_cb, __mqc_permit_cb, __mqc_pre_conn_cb);
  // The extra topic is added without a separate subscription.
  if (rc == 0) rc = mqtt_add_topic_without_subcribe(cli, g_app.extra_topic.c_str());
  if (rc != 0) {
    PR_ERR("mqtt setup error:%d", rc);
    release_mqtt_hand(cli);
    clear_state();
    return rc;
  }
  PR_NOTICE("mqtt send topic:%s", g_app.pub_topic.c_str());
  // Published only once callbacks and topics are set, so a non-null client() means pub_topic is
  // ready.
  g_app.client.store(cli, std::memory_order_release);
  // The camera services take the first slots, then this layer's own protocols.
  iot_register_extra_mqt_cb();
  // Dispatch takes the first match, so a protocol already registered by the camera services
  // overrides the handler listed here.
  const ProtoEntry own[] = {
      {5, __mqc_proto_cb_CMD_5},         {11, __mqc_proto_cb_RESET_11},   {13, __mqc_proto_cb_TIMER_UG_13},
      {15, __mqc_proto_cb_UPGRADE_15},   {22, __mqc_proto_cb_DATA_REQ_22}, {31, __mqc_proto_cb_QUERY_31},
      {41, __mqc_proto_cb_SUMMER_TABLE_41}, {55, log_serv_handle_mqtt_req}, {51, thing_config_mqc_handle},
  };
  // Results are ignored: once the table is full, the remaining rows are silently left out.
  for (const ProtoEntry& e : own) register_locked(e.protocol, e.handler);
  rc = mqtt_client_start(cli, "mq_cntl_task");
  if (rc != 0) {
    PR_ERR("mqtt_client_start error:%d", rc);
    release_mqtt_hand(cli);
    // This also empties the protocol table, including the camera rows.
    clear_state();
    return rc;
  }
  return 0;
}

}  // namespace

void __mqc_app_dispatch(const char* plain) {
  const size_t text_len = strlen(plain);
  const Json root(cJSON_Parse(plain));
  if (!root) {
    PR_ERR("parse error data len %zu", text_len);
    return;
  }
  const cJSON* proto = member(root.get(), "protocol");
  // A message needs a numeric "protocol" plus "t" and "data" members, or it is dropped.
  if (!cJSON_IsNumber(proto) || !member(root.get(), "t") || !member(root.get(), "data")) {
    PR_ERR("param is no correct");
    return;
  }
  // The ack goes out before dispatch, even when no handler matches or the handler fails.
  if (const char* ack_id = string_member(root.get(), "ackId"); ack_id != nullptr) send_ack(ack_id);
  const int protocol = proto->valueint;
  // Read without the lock; rows below this count are complete because of the release and acquire
  // pair.
  const int cnt = g_app.cnt.load(std::memory_order_acquire);
  int op_ret = 0;
  bool found = false;
  for (int i = 0; i < cnt; ++i) {
    if (g_app.tbl[i].protocol == protocol) {
      found = true;
      // The handler may detach parts of root, since root is freed when this function returns.
      op_ret = g_app.tbl[i].handler(root.get());
      break;
    }
  }
  // An unknown protocol and a failing handler are only logged.
  if (!found || op_ret != 0) {
    PR_ERR("MQ Not Find %d Or Handler Err cnt:%d op_ret:%d", protocol, cnt, op_ret);
    PR_ERR("error: protocol %d len %zu", protocol, text_len);
  }
}

bool mqc_get_alive() { return mqtt_get_alive(client()) == 1; }

int mqc_app_init(int time_check) {
  if (const uint8_t stat = get_gw_wsm_stat(); stat != GW_ACTIVATED) {
    PR_ERR("mqtt start fail, dev not actived. %d", stat);
    return -1;
  }
  std::lock_guard lock(g_app.lock);
  // A second init returns 0 and does not restart the client.
  if (client() != nullptr) {
    PR_NOTICE("mqc app is already inited");
    return 0;
  }
  return start_locked(time_check);
}

void mqc_app_stop() {
  // Not under the start lock: the session's handlers may take it while it ends.
  MqttClient* cli = g_app.client.exchange(nullptr);
  if (cli == nullptr) return;
  PR_NOTICE("mqc app stop");
  release_mqtt_hand(cli);
}

int mqc_app_register_cb(int protocol, MqcProtoHandler handler) {
  if (handler == nullptr) return -2;
  std::lock_guard lock(g_app.lock);
  return register_locked(protocol, handler);
}

int __mqc_prot_data_rept(int protocol, uint32_t serial, const char* json, int qos, uint32_t timeout_s,
                         MqttPubAckCb ack_cb, void* arg) {
  // Only checks that a client exists; mqc_prot_data_rept adds the liveness check and a new serial.
  if (client() == nullptr) return MQC_OFFLINE;
  return publish_packed(g_app.pub_topic.c_str(), protocol, serial, json, qos, timeout_s, ack_cb, arg);
}

int mqc_prot_data_rept(int protocol, const char* json, int qos, uint32_t timeout_s, MqttPubAckCb ack_cb, void* arg) {
  if (offline()) return MQC_OFFLINE;
  return __mqc_prot_data_rept(protocol, sf_get_serial_no(), json, qos, timeout_s, ack_cb, arg);
}

int mqc_prot_data_rept_qos0(int protocol, const char* json) {
  return mqc_prot_data_rept(protocol, json, 0, 0, nullptr, nullptr);
}

int mqc_obj_dp_report(ShareData* rec, uint32_t timeout_s, MqttPubAckCb ack_cb, void* arg) {
  if (offline()) return MQC_OFFLINE;
  const DpReportMsg* msg = report_of(rec);
  if (msg == nullptr) return -2;
  // DP reports go at QoS 1 with the caller's timeout and callback; queries at 893 use QoS 0 with
  // neither.
  return __mqc_prot_data_rept(kProtoDpReport, msg->serial, msg->text(), 1, timeout_s, ack_cb, arg);
}

int mqc_obj_dp_query(ShareData* rec) {
  if (offline()) return MQC_OFFLINE;
  const DpReportMsg* msg = report_of(rec);
  if (msg == nullptr) return -2;
  return __mqc_prot_data_rept(kProtoDpReport, msg->serial, msg->text(), 0, 0, nullptr, nullptr);
}

int mqc_p2p_data_rept_v41(const char* dev_id, const char* json) {
  // dev_id is only checked, not sent.
  if (dev_id == nullptr || json == nullptr) {
    PR_ERR("input failed");
    return -1;
  }
  return mqc_prot_data_rept_qos0(kProtoP2p, json);
}

int mqc_send_mqtt_msg_with_topic(const char* topic, int protocol, const char* json) {
  if (client() == nullptr) return MQC_OFFLINE;
  // Publishes at QoS 1 to the given topic; it needs only an existing client.
  return publish_packed(topic, protocol, sf_get_serial_no(), json, 1, 0, nullptr, nullptr);
}

int mqc_upgd_progress_rept_v41(uint32_t percent, const char* dev_id, uint8_t fw_type) {
  // Percent must be 0 to 100.
  if (percent > 100) {
    PR_ERR("input invalid:%d", percent);
    return -2;
  }
  if (offline()) return MQC_OFFLINE;
  const Json obj(cJSON_CreateObject());
  if (!obj) return -3;
  cJSON_AddNumberToObject(obj.get(), "protocol", kProtoUpgradeProgress);
  cJSON* data = cJSON_AddObjectToObject(obj.get(), "data");
  if (data == nullptr) return -3;
  // The progress is sent as a string, for example "42".
  cJSON_AddStringToObject(data, "progress", std::to_string(percent).c_str());
  cJSON_AddNumberToObject(data, "firmwareType", fw_type);
  if (dev_id != nullptr && dev_id[0] != '\0') cJSON_AddStringToObject(data, "cid", dev_id);
  const JsonText text = print(obj.get());
  if (!text) return -3;
  // Unlike the other reports, this text is published as plain JSON, not packed, with the protocol
  // inside it.
  return mqtt_publish_async(client(), g_app.pub_topic.c_str(), 1, reinterpret_cast<const uint8_t*>(text.get()),
                            static_cast<int>(strlen(text.get())), 0, __mqtt_upgrade_publish_cb, nullptr);
}

int mqc_log_notify(const char* uuid, const char* bucket, const char* path, const char* name, const char* suffix) {
  if (uuid == nullptr || bucket == nullptr || path == nullptr || name == nullptr || suffix == nullptr) {
    PR_ERR("Param is null.");
    return -2;
  }
  // For example, "logs" and "a.txt" give "logs/a.txt".
  const std::string url = std::string(path) + "/" + name;
  const Json obj(cJSON_CreateObject());
  if (!obj) return -3;
  cJSON_AddTrueToObject(obj.get(), "success");
  cJSON_AddStringToObject(obj.get(), "devId", get_gw_cntl()->gw_if.id);
  cJSON_AddStringToObject(obj.get(), "logUrl", url.c_str());
  cJSON_AddStringToObject(obj.get(), "logSuf", suffix);
  cJSON_AddStringToObject(obj.get(), "uuid", uuid);
  cJSON_AddStringToObject(obj.get(), "bucket", bucket);
  const JsonText text = print(obj.get());
  if (!text) return -3;
  PR_DEBUG("resp:%s", text.get());
  const int rc = mqc_prot_data_rept(kProtoLogNotify, text.get(), 0, 0, nullptr, nullptr);
  if (rc != 0) PR_ERR("mqc_prot_data_rept fails %d", rc);
  return rc;
}

int mqc_door_bell_press_generic(const char* etype, uint32_t time, const char* suffix) {
  return door_bell_publish(etype, time, suffix, true);
}

// Uses the fixed etype "doorbell" and leaves out "time"; the generic form at 951 includes it.
int mqc_door_bell_press(uint32_t time, const char* suffix) { return door_bell_publish("doorbell", time, suffix, false); }

int mqc_door_bell_answer(const char* json) {
  if (json == nullptr) return -2;
  return __mqc_prot_data_rept(kProtoDoorBellAnswer, sf_get_serial_no(), json, 1, 0, nullptr, nullptr);
}

int mqc_custom_pub_async(const uint8_t* data, int len, const char* topic, int qos, uint32_t timeout_s,
                         MqttPubAckCb ack_cb, void* arg) {
  if (offline()) return MQC_OFFLINE;
  // The bytes are published as given, without packing.
  return mqtt_publish_async(client(), topic, qos, data, len, timeout_s, ack_cb, arg);
}

int mqc_custom_pub_sync(const uint8_t* data, int len, const char* topic, int qos, uint32_t timeout_s) {
  if (qos != 1) return -2;  // only an acknowledgement ends the wait
  SyncWait wait;
  // The semaphore starts at 0 so the wait blocks until ack_done posts.
  if (const int rc = CreateAndInitSemaphore(&wait.done, 0, 1); rc != 0) {
    PR_ERR("create seme fails %d", rc);
    return rc;
  }
  int rc = mqc_custom_pub_async(data, len, topic, qos, timeout_s, ack_done, &wait);
  if (rc != 0) {
    PR_ERR("mqc_custom_pub_async err:%d", rc);
  } else {
    // The wait is retried while it is interrupted.
    while (WaitSemaphore(wait.done) != UNI_OK && errno == EINTR) {
    }
    rc = wait.result;
  }
  // Released on every path after a successful create.
  ReleaseSemaphore(wait.done);
  return rc;
}

int mqc_get_wakeup_data(uint8_t* buf, uint32_t* size) {
  if (buf == nullptr || size == nullptr) {
    PR_ERR("input is null");
    return -2;
  }
  if (*size < MQC_WAKEUP_DATA_LEN) {
    PR_ERR("the size of arr is too small  %u < %u", *size, MQC_WAKEUP_DATA_LEN);
    return -2;
  }
  uint32_t crc = 0;
  get_local_key_crc(&crc);
  const uint8_t head[] = {0x30, 0x07, 0x00, 0x01, 'w'};
  memcpy(buf, head, sizeof head);
  // The local-key CRC is written big-endian into bytes 5 to 8: 0x11223344 gives 11 22 33 44.
  for (int i = 0; i < 4; ++i) buf[5 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  *size = MQC_WAKEUP_DATA_LEN;
  return 0;
}

int mqc_get_heartbeat_data(uint8_t* buf, uint32_t* size) {
  if (buf == nullptr || size == nullptr) {
    PR_ERR("input is null");
    return -2;
  }
  if (*size < MQC_HEARTBEAT_DATA_LEN) {
    PR_ERR("the size of arr is too small  %u < %u", *size, MQC_HEARTBEAT_DATA_LEN);
    return -2;
  }
  // The heartbeat is the two bytes F0 00.
  buf[0] = 0xF0;
  buf[1] = 0x00;
  *size = MQC_HEARTBEAT_DATA_LEN;
  return 0;
}

int mqc_book_wakeup_topic() {
  if (offline()) return MQC_OFFLINE;
  {
    std::lock_guard lock(g_app.lock);
    // The low-power sequence is created once, under the lock. A failure is only logged, and the
    // topic is still booked.
    if (g_app.lowpower == nullptr) {
      if (const int rc = create_log_seq("lowpower", lowpower_err_log_seq_cb, &g_app.lowpower); rc != 0) {
        PR_ERR("create log seq <lowpower> fail..%d", rc);
      }
    }
  }
  // The wakeup topic is "d/w/<id>".
  const std::string topic = "d/w/" + g_app.id;
  return mqtt_book_wakeup_topic(client(), topic.c_str());
}

int mqc_keep_alive() {
  MqttClient* cli = client();
  if (cli == nullptr) return -1;
  return mqtt_keep_alive(cli);
}

int mqc_book_additional_topic(const char* topic) {
  MqttClient* cli = client();
  if (cli == nullptr || topic == nullptr) return -1;
  // The extra topic is subscribed with the command topic already.
  if (g_app.extra_topic == topic) return 0;
  return mqtt_book_additional_topic(cli, topic);
}

int mqc_add_extra_topic(const char* topic) { return mqtt_add_topic_without_subcribe(client(), topic); }

int mqc_get_socket_fd() {
  // Returns -1 unless the connection is alive.
  if (!mqc_get_alive()) return -1;
  return mqtt_get_socket_fd(client());
}

void mqc_close() { mqtt_close(client()); }
