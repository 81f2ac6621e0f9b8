// The camera protocol handlers and the WiFi-migrate handler, fed arbitrary JSON as
// the message's "data": the first byte picks the handler (its low three bits) and
// whether the targets are installed (bit 3); the rest is the JSON text. Protocol
// 312 goes on through the module channel to a registered module.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_ipc_sdk/moto_mqtt/moto_mqtt.h"
#include "zubo_ipc_sdk/zubo_ipc_mqtt.h"

namespace {

// Text handed to a target must be present and shorter than 1 MiB (1 << 20 = 1048576 bytes).
void check_text(const char* s) { fuzz::check(s != nullptr && strlen(s) < (1u << 20), "target text"); }

// A fixed-size field must hold its terminator inside its own N bytes.
template <size_t N>
void check_field(const char (&f)[N]) {
  fuzz::check(memchr(f, '\0', N) != nullptr, "migrate field not terminated");
}

// Runs on every input, so bit 3 of the current first byte alone decides: each target is either a
// checking lambda or an empty value of its callback type.
void install(bool on) {
  zubo_ipc_set_echo_show_cb(on ? [](const char* u) { check_text(u); } : IpcEchoShowCb{});
  zubo_ipc_set_chromecast_cb(on ? [](const char* u) { check_text(u); } : IpcChromecastCb{});
  zubo_ipc_set_cloud_storage_order_cb(on ? [](const char* a, const char* m) {
    check_text(a);
    check_text(m);
  } : IpcCloudStorageOrderCb{});
  zubo_ipc_set_cloud_storage_event_cb(on ? [](const char* a, int, const char* e) {
    check_text(a);
    check_text(e);
  } : IpcCloudStorageEventCb{});
  zubo_ipc_set_doorbell_status_cb(on ? [](const char* e, const char* d) {
    check_text(e);
    check_text(d);
  } : IpcDoorbellStatusCb{});
  // The signalling message must be exactly len bytes up to its terminator, and the callback
  // answers 0.
  zubo_ipc_set_rtc_signaling_cb(on ? [](const char* id, const char* m, int len) {
    check_text(id);
    fuzz::check(m != nullptr && strlen(m) == static_cast<size_t>(len), "signalling length");
    return 0;
  } : IpcRtcSignalingCb{});
  zubo_ipc_set_ai_detect_storage_cb(on ? [](const char* a, const char* m) {
    check_text(a);
    check_text(m);
  } : IpcAiDetectStorageCb{});
  // The id list is null exactly when the action is "update", and the callback frees it with
  // cJSON_free.
  zubo_ipc_set_local_ai_data_sync_cb(on ? [](const char* a, char* ids) {
    check_text(a);
    fuzz::check((ids == nullptr) == (strcmp(a, "update") == 0), "face list");
    cJSON_free(ids);
  } : IpcLocalAiDataSyncCb{});
  zubo_ipc_set_wifi_migrate_cb(on ? [](int type, IpcWifiMigrateInfo i) {
    fuzz::check(type >= 0 && type <= 2, "migrate type");
    check_field(i.dev_id);
    check_field(i.ssid);
    check_field(i.pwd);
    check_field(i.t_id);
    check_field(i.iv);
  } : IpcWifiMigrateCb{});
  // The module channel's own target, or none.
  zubo_ipc_set_moto_msg_cb(on ? MotoMqttMessage : IpcMotoMsgCb{});
}

// Run once: gives the gateway an id and registers a "webrtc" module, whose messages must be
// non-null; true only when the registration returned 0.
bool start() {
  snprintf(get_gw_cntl()->gw_if.id, sizeof get_gw_cntl()->gw_if.id, "%s", "6c0fuzz0000001");
  moto_mqtt_t* moto = GetMotoMqttInstance();
  return moto->ops.MotoModuleRegist("webrtc", [](cJSON* msg) {
    fuzz::check(msg != nullptr, "module message");
    return 0;
  }) == 0;
}

using Handler = int (*)(cJSON*);
// Eight entries, so data[0] & 7 (0 to 7) always picks one.
constexpr Handler kHandlers[] = {
    zubo_ipc_3rd_party_streaming_parse, zubo_ipc_cloud_storage_order_request_parse,
    zubo_ipc_cloud_storage_event_request_parse, zubo_ipc_local_ai_data_sync_parse,
    zubo_ipc_doorbell_status_parse, zubo_ipc_rtc_msg_parse,
    zubo_ipc_moto_msg_parse, zubo_ipc_wifi_migrate_parse,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = start();
  fuzz::check(started, "the module channel did not start");
  if (size == 0) return 0;
  install((data[0] & 8) != 0);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The message carries protocol 0 and t 0; "data" is added only when the text parses, so handlers
  // also meet a message without it.
  cJSON* root = cJSON_CreateObject();
  cJSON_AddNumberToObject(root, "protocol", 0);
  cJSON_AddNumberToObject(root, "t", 0);
  // cJSON_Parse reads up to the first NUL byte; the added item becomes part of root, and
  // cJSON_Delete(root) frees it with the rest.
  if (cJSON* item = cJSON_Parse(text.c_str()); item != nullptr) cJSON_AddItemToObject(root, "data", item);
  const int rc = kHandlers[data[0] & 7](root);
  // Any other result, or a crash inside a target, keeps the input.
  fuzz::check(rc == 0 || rc == -1 || rc == -2 || rc == -2005, "handler result");
  cJSON_Delete(root);
  return 0;
}
