// Camera protocol handlers of the cloud MQTT channel and their target setters.
#include "zubo_ipc_sdk/zubo_ipc_mqtt.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "zubo_adapter/uni_log.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/zubo_iot_api.h"
#include "zubo_ipc_sdk/ipc_skills.h"
#include "zubo_base/json_owned.h"

namespace {

// The targets; set during the services' start, read on the MQTT thread.
struct IpcMqtTargets {
  // Every target is an atomic function pointer, because a setter may run on a service thread while
  // a handler loads it on the MQTT thread. Null means no target. Each handler loads a target once
  // and calls that copy, so a setter that replaces it mid-message does not change which function
  // this message reaches.
  std::atomic<IpcEchoShowCb> echo_show{nullptr};
  std::atomic<IpcCloudStorageOrderCb> cloud_storage_order{nullptr};
  std::atomic<IpcCloudStorageEventCb> cloud_storage_event{nullptr};
  std::atomic<IpcChromecastCb> chromecast{nullptr};
  std::atomic<IpcDoorbellStatusCb> doorbell_status{nullptr};
  std::atomic<IpcRtcSignalingCb> rtc_signaling{nullptr};
  std::atomic<IpcAiDetectStorageCb> ai_detect_storage{nullptr};
  std::atomic<IpcLocalAiDataSyncCb> local_ai_data_sync{nullptr};
  std::atomic<IpcWifiMigrateCb> wifi_migrate{nullptr};
  std::atomic<IpcMotoMsgCb> moto_msg{nullptr};
};
// std::atomic has a constexpr constructor, so this is constant-initialized: a handler that runs
// before any setter sees only null targets.
IpcMqtTargets g_targets;

// cJSON returns null for a null object, so text_of(member(x, "data"), ...) needs no check in
// between; a missing parent simply gives a null text.
cJSON* member(const cJSON* obj, const char* name) { return cJSON_GetObjectItemCaseSensitive(obj, name); }

// A member's text; null when it is absent or no string.
const char* text_of(const cJSON* obj, const char* name) {
  const cJSON* item = member(obj, name);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// A URL as logged: without its query, which may carry access tokens.
std::string_view without_query(const char* url) {
  const std::string_view u(url);
  return u.substr(0, u.find('?'));
}

// Copies text into a fixed field; false when it does not fit.
template <size_t N>
bool copy_field(char (&field)[N], const char* text) {
  // The terminating NUL needs one more byte, so a 32-character text fits char[33] but a
  // 33-character one does not. On refusal the field is left untouched.
  const size_t len = strlen(text);
  if (len >= N) return false;
  memcpy(field, text, len + 1);
  return true;
}

}  // namespace

// A null argument removes the target; after that the matching handler logs and drops the message.
void zubo_ipc_set_echo_show_cb(IpcEchoShowCb cb) { g_targets.echo_show.store(cb); }
void zubo_ipc_set_cloud_storage_order_cb(IpcCloudStorageOrderCb cb) { g_targets.cloud_storage_order.store(cb); }
void zubo_ipc_set_cloud_storage_event_cb(IpcCloudStorageEventCb cb) { g_targets.cloud_storage_event.store(cb); }
void zubo_ipc_set_chromecast_cb(IpcChromecastCb cb) { g_targets.chromecast.store(cb); }
void zubo_ipc_set_doorbell_status_cb(IpcDoorbellStatusCb cb) { g_targets.doorbell_status.store(cb); }
void zubo_ipc_set_rtc_signaling_cb(IpcRtcSignalingCb cb) { g_targets.rtc_signaling.store(cb); }
void zubo_ipc_set_ai_detect_storage_cb(IpcAiDetectStorageCb cb) { g_targets.ai_detect_storage.store(cb); }
void zubo_ipc_set_local_ai_data_sync_cb(IpcLocalAiDataSyncCb cb) { g_targets.local_ai_data_sync.store(cb); }
void zubo_ipc_set_wifi_migrate_cb(IpcWifiMigrateCb cb) { g_targets.wifi_migrate.store(cb); }
void zubo_ipc_set_moto_msg_cb(IpcMotoMsgCb cb) { g_targets.moto_msg.store(cb); }

// The table is not in protocol order. A registration that fails is logged and the remaining ones
// are still tried. zubo_ipc_wifi_migrate_parse is not in the table.
void iot_register_extra_mqt_cb() {
  static constexpr struct {
    int protocol;
    MqcProtoHandler handler;
  } kHandlers[] = {
      {301, zubo_ipc_3rd_party_streaming_parse}, {300, zubo_ipc_cloud_storage_order_request_parse},
      {307, zubo_ipc_cloud_storage_event_request_parse}, {304, zubo_ipc_local_ai_data_sync_parse},
      {308, zubo_ipc_doorbell_status_parse}, {302, zubo_ipc_rtc_msg_parse},
      {312, zubo_ipc_moto_msg_parse},
  };
  for (const auto& h : kHandlers) {
    if (const int rc = iot_mqc_app_register_cb(h.protocol, h.handler); rc != 0) {
      PR_ERR("err: %d, id: %d", rc, h.protocol);
    }
  }
  PR_DEBUG("iot_register_extra_mqt_cb done");
}

// Both protocol and url must be strings. An unknown protocol returns -2, while a known protocol
// without a target is logged and still returns 0. Only the log drops the query; the target
// receives the full URL.
int zubo_ipc_3rd_party_streaming_parse(cJSON* root) {
  const cJSON* data = member(root, "data");
  const char* protocol = text_of(data, "protocol");
  const char* url = text_of(data, "url");
  if (protocol == nullptr || url == nullptr) return -2;
  const std::string_view shown = without_query(url);
  if (strcmp(protocol, "EchoShow") == 0) {
    if (const IpcEchoShowCb cb = g_targets.echo_show.load(); cb != nullptr) {
      PR_DEBUG("===============rtsp url:%.*s\n", static_cast<int>(shown.size()), shown.data());
      cb(url);
    } else {
      PR_ERR("echo show callback is not registered");
    }
  } else if (strcmp(protocol, "ChromeCast") == 0) {
    if (const IpcChromecastCb cb = g_targets.chromecast.load(); cb != nullptr) {
      PR_DEBUG("===============rtmp url:%.*s", static_cast<int>(shown.size()), shown.data());
      cb(url);
    } else {
      PR_ERR("chromecast callback is not registered");
    }
  } else {
    return -2;
  }
  return 0;
}

// Only action is required. An unrecognised action calls nothing and returns 0. Defaults: abort
// always sends "max"; store without storeMode sends "max"; ai without mode sends "pic"; aiAbort
// without mode sends "". For example {"action":"store"} gives order("store", "max").
int zubo_ipc_cloud_storage_order_request_parse(cJSON* root) {
  const cJSON* data = member(root, "data");
  const char* action = text_of(data, "action");
  if (action == nullptr) return -2;
  PR_DEBUG("get cloud storage req");
  PR_DEBUG("action:%s\n", action);
  // The lambdas load their target on each call, so each branch uses whatever target is installed
  // at that moment.
  const auto order = [](const char* what, const char* mode) {
    if (const IpcCloudStorageOrderCb cb = g_targets.cloud_storage_order.load(); cb != nullptr) {
      cb(what, mode);
    } else {
      PR_ERR("cloud storage callback is not registered");
    }
  };
  const auto detect = [](const char* what, const char* mode) {
    if (const IpcAiDetectStorageCb cb = g_targets.ai_detect_storage.load(); cb != nullptr) {
      cb(what, mode);
    } else {
      PR_ERR("ai_detect_storage_cb callback is not registered");
    }
  };
  // The optional mode member, logged with its label when present.
  const auto mode_of = [data](const char* name, const char* label, const char* fallback) {
    const char* mode = text_of(data, name);
    if (mode == nullptr) return fallback;
    PR_DEBUG("%s:%s\n", label, mode);
    return mode;
  };
  if (strcmp(action, "abort") == 0) {
    order("abort", "max");
  } else if (strcmp(action, "store") == 0) {
    order("store", mode_of("storeMode", "storeMode", "max"));
  } else if (strcmp(action, "ai") == 0) {
    detect("ai", mode_of("mode", "aiMode", "pic"));
  } else if (strcmp(action, "aiAbort") == 0) {
    detect("aiAbort", mode_of("mode", "aiAbortMode", ""));
  }
  return 0;
}

// The target is checked before the message, so without a target even a malformed message returns
// -2005. duration must be a JSON number, and its valueint is passed on; ext must be an object, and
// it is handed over as compact JSON text.
int zubo_ipc_cloud_storage_event_request_parse(cJSON* root) {
  PR_DEBUG("cloud storage event remote trigger");
  const IpcCloudStorageEventCb cb = g_targets.cloud_storage_event.load();
  if (cb == nullptr) {
    PR_ERR("cloud storage event callback is not registered");
    return -2005;
  }
  const cJSON* data = member(root, "data");
  if (data == nullptr) {
    PR_ERR("data null");
    return -2;
  }
  const char* action = text_of(data, "action");
  if (action == nullptr) {
    PR_ERR("action null");
    return -2;
  }
  const cJSON* duration = member(data, "duration");
  if (!cJSON_IsNumber(duration)) {
    PR_ERR("duration null");
    return -2;
  }
  const cJSON* ext = member(data, "ext");
  if (!cJSON_IsObject(ext)) {
    PR_ERR("ext null");
    return -2;
  }
  PR_DEBUG("action:%s, duration:%d\n", action, duration->valueint);
  const JsonText ext_text(cJSON_PrintUnformatted(ext));
  // A failed print (null) returns -1 and the target is never called.
  if (!ext_text) return -1;
  cb(action, duration->valueint, ext_text.get());
  return 0;
}

// type is required. Without a target the message is dropped and 0 is returned. Only type
// "ac_doorbell" goes further; any other type returns 0. The event is read from data.data.event,
// but the whole outer data object, including type, is printed and passed as the data text.
int zubo_ipc_doorbell_status_parse(cJSON* root) {
  PR_DEBUG("doorbell_status changed trigger");
  const cJSON* data = member(root, "data");
  const char* type = text_of(data, "type");
  if (type == nullptr) return -2;
  const IpcDoorbellStatusCb cb = g_targets.doorbell_status.load();
  if (cb == nullptr) {
    PR_ERR("doorbell status callback is not registered");
    return 0;
  }
  PR_DEBUG("action:%s\n", type);
  if (strcmp(type, "ac_doorbell") != 0) return 0;
  const char* event = text_of(member(data, "data"), "event");
  if (event == nullptr) return -2;
  const JsonText text(cJSON_PrintUnformatted(data));
  if (!text) return -1;
  PR_DEBUG("event:%s, data:%s\n", event, text.get());
  cb(event, text.get());
  return 0;
}

// action is checked before the target, so a message without action returns -2 even when no target
// is installed. "add" and "delete" need faceIds, which is printed indented with cJSON_Print;
// ownership of that text passes to the target and it is not freed here. "update" passes null, and
// any other action returns -2.
int zubo_ipc_local_ai_data_sync_parse(cJSON* root) {
  const cJSON* data = member(root, "data");
  const char* action = text_of(data, "action");
  if (action == nullptr) return -2;
  const IpcLocalAiDataSyncCb cb = g_targets.local_ai_data_sync.load();
  if (cb == nullptr) return 0;
  PR_DEBUG("action:%s\n", action);
  if (strcmp(action, "add") == 0 || strcmp(action, "delete") == 0) {
    const cJSON* ids = member(data, "faceIds");
    if (ids == nullptr) return -2;
    char* text = cJSON_Print(ids);
    if (text == nullptr) return -1;
    cb(action, text);  // the target owns the text
  } else if (strcmp(action, "update") == 0) {
    cb("update", nullptr);
  } else {
    return -2;
  }
  return 0;
}

// The whole data object goes to the target as compact text, with a length that excludes the NUL. A
// failed print returns 0, not an error. The target is called only when the gateway control block
// exists, because its device id is the first argument. The target's return value is ignored.
int zubo_ipc_rtc_msg_parse(cJSON* root) {
  if (root == nullptr) {
    PR_ERR("root_json is null");
    return -1;
  }
  const cJSON* data = member(root, "data");
  if (data == nullptr) {
    PR_ERR("data failed");
    return -1;
  }
  const JsonText text(cJSON_PrintUnformatted(data));
  if (!text) return 0;
  const GwCntl* gw = get_gw_cntl();
  if (const IpcRtcSignalingCb cb = g_targets.rtc_signaling.load(); cb != nullptr && gw != nullptr) {
    cb(gw->gw_if.id, text.get(), static_cast<int>(strlen(text.get())));
  }
  return 0;
}

int zubo_ipc_moto_msg_parse(cJSON* root) {
  if (root == nullptr) {
    PR_ERR("root_json is null");
    return -1;
  }
  cJSON* data = member(root, "data");
  if (data == nullptr) {
    PR_ERR("data failed");
    return -1;
  }
  // The same non-const data pointer is passed as both arguments. It points into the message tree.
  if (const IpcMotoMsgCb cb = g_targets.moto_msg.load(); cb != nullptr) cb(data, data);
  return 0;
}

// Unlike the other handlers, a missing target returns -2, and it is checked before reqType is
// interpreted. An unknown reqType returns 0. devId is read from data.data. Only wifiConnect also
// needs ssid, pwd and iv.
int zubo_ipc_wifi_migrate_parse(cJSON* root) {
  PR_DEBUG("wifi migrate trigger");
  const cJSON* data = member(root, "data");
  if (data == nullptr) {
    PR_ERR("data_json is null");
    return -2;
  }
  const char* req_type = text_of(data, "reqType");
  if (req_type == nullptr) {
    PR_ERR("reqType_json is null");
    return -2;
  }
  const char* tid = text_of(data, "tId");
  if (tid == nullptr) {
    PR_ERR("tid_json is null");
    return -2;
  }
  const IpcWifiMigrateCb cb = g_targets.wifi_migrate.load();
  if (cb == nullptr) {
    PR_ERR("wifi migrate callback is not registered");
    return -2;
  }
  PR_DEBUG("reqType:%s", req_type);
  int type = 0;
  if (strcmp(req_type, "wifiList") == 0) {
    type = WIFI_MIGRATE_LIST;
  } else if (strcmp(req_type, "wifiConnect") == 0) {
    type = WIFI_MIGRATE_CONNECT;
  } else if (strcmp(req_type, "wifiInfo") == 0) {
    type = WIFI_MIGRATE_INFO;
  } else {
    return 0;
  }
  const cJSON* inner = member(data, "data");
  const char* dev_id = text_of(inner, "devId");
  // Zero-initialisation means that list and info requests reach the target with empty ssid, pwd
  // and iv strings.
  IpcWifiMigrateInfo info{};
  if (dev_id == nullptr) {
    // For a connect request the message names all four fields, matching the later combined check.
    PR_ERR(type == WIFI_MIGRATE_CONNECT ? "devId or ssid or passwd iv is null" : "devId is null");
    return -2;
  }
  // Any field that is too long refuses the whole request. A field that was filled earlier in the
  // same call does not matter, because info is not passed on.
  if (!copy_field(info.t_id, tid) || !copy_field(info.dev_id, dev_id)) {
    PR_ERR("migrate field too long");
    return -2;
  }
  if (type == WIFI_MIGRATE_CONNECT) {
    const char* ssid = text_of(inner, "ssid");
    const char* pwd = text_of(inner, "pwd");
    const char* iv = text_of(inner, "iv");
    if (ssid == nullptr || pwd == nullptr || iv == nullptr) {
      PR_ERR("devId or ssid or passwd iv is null");
      return -2;
    }
    if (!copy_field(info.ssid, ssid) || !copy_field(info.pwd, pwd) || !copy_field(info.iv, iv)) {
      PR_ERR("migrate field too long");
      return -2;
    }
  }
  // The request may carry the WiFi password: only its length is logged.
  if (const JsonText text(cJSON_PrintUnformatted(inner)); text) {
    PR_DEBUG("devId:%s, data:%zu bytes", info.dev_id, strlen(text.get()));
  } else {
    PR_ERR("data_string is null");
  }
  // info is passed by value, so the target gets its own 238-byte copy.
  cb(type, info);
  return 0;
}
