#pragma once
// Camera commands of the cloud MQTT channel: one handler per camera protocol
// (300, 301, 302, 304, 307, 308, 312) in the device core's dispatch table. Each
// handler pulls its members out of the message and calls the target callback the
// interested camera service installed with its setter; a missing target is logged
// and the message dropped. Handlers and targets run on the MQTT thread.
#include <cstdint>

struct cJSON;

// The WiFi-migrate request, passed by value (238 bytes). Every text fits its field
// with its terminating NUL; a longer one refuses the request.
struct IpcWifiMigrateInfo {
  char dev_id[26];
  char ssid[33];
  char pwd[129];
  char t_id[33];
  char iv[17];
};
static_assert(sizeof(IpcWifiMigrateInfo) == 238);

// Request types of the WiFi-migrate target.
enum IpcWifiMigrateType : int { WIFI_MIGRATE_INFO = 0, WIFI_MIGRATE_CONNECT = 1, WIFI_MIGRATE_LIST = 2 };

using IpcEchoShowCb = void (*)(const char* url);
using IpcChromecastCb = void (*)(const char* url);
using IpcCloudStorageOrderCb = void (*)(const char* action, const char* store_mode);
using IpcCloudStorageEventCb = void (*)(const char* action, int duration, const char* ext);
using IpcDoorbellStatusCb = void (*)(const char* event, const char* data);
// (this device's id, the message text, its length); the result is not used.
using IpcRtcSignalingCb = int (*)(const char* dev_id, const char* msg, int len);
using IpcAiDetectStorageCb = void (*)(const char* action, const char* mode);
// face_ids: indented JSON text of the list, null for "update"; the target owns it
// and frees it with cJSON_free.
using IpcLocalAiDataSyncCb = void (*)(const char* action, char* face_ids);
using IpcWifiMigrateCb = void (*)(int type, IpcWifiMigrateInfo info);
// The message's "data" object, given twice.
using IpcMotoMsgCb = void (*)(cJSON* msg, cJSON* same);

// Each stores its target, replacing an earlier one.
void zubo_ipc_set_echo_show_cb(IpcEchoShowCb cb);
void zubo_ipc_set_cloud_storage_order_cb(IpcCloudStorageOrderCb cb);
void zubo_ipc_set_cloud_storage_event_cb(IpcCloudStorageEventCb cb);
void zubo_ipc_set_chromecast_cb(IpcChromecastCb cb);
void zubo_ipc_set_doorbell_status_cb(IpcDoorbellStatusCb cb);
void zubo_ipc_set_rtc_signaling_cb(IpcRtcSignalingCb cb);
void zubo_ipc_set_ai_detect_storage_cb(IpcAiDetectStorageCb cb);
void zubo_ipc_set_local_ai_data_sync_cb(IpcLocalAiDataSyncCb cb);
void zubo_ipc_set_wifi_migrate_cb(IpcWifiMigrateCb cb);
void zubo_ipc_set_moto_msg_cb(IpcMotoMsgCb cb);

// The handlers: each takes a decoded message {"protocol", "t", "data"} and returns
// 0 when it handled it, else a negative code (-2 a required member is missing or
// of the wrong type).
int zubo_ipc_3rd_party_streaming_parse(cJSON* root);           // 301
int zubo_ipc_cloud_storage_order_request_parse(cJSON* root);   // 300
int zubo_ipc_cloud_storage_event_request_parse(cJSON* root);   // 307; -2005 without its target
int zubo_ipc_local_ai_data_sync_parse(cJSON* root);            // 304
int zubo_ipc_doorbell_status_parse(cJSON* root);               // 308
int zubo_ipc_rtc_msg_parse(cJSON* root);                       // 302; -1 without root or "data"
int zubo_ipc_moto_msg_parse(cJSON* root);                      // 312; -1 without root or "data"
// WiFi-migrate requests; not registered for any protocol.
int zubo_ipc_wifi_migrate_parse(cJSON* root);
