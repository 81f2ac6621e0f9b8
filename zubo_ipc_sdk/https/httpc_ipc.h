#pragma once
// The camera's cloud API calls over the device core's signed HTTPS post. Every
// call returns 0 or the post's error code; -2 when a required argument is null
// (or a kind is unknown, or a text does not fit its call's body), -3 without
// memory. A result slot receives the reply's "result", which the caller deletes
// with cJSON_Delete, also after a failed call. Calls without a device id use
// this device's id.
#include <cjson/cJSON.h>

// ---- Storage configuration ---------------------------------------------------

// body: the caller's JSON text, or null for none.
int httpc_ipc_oss_storage_cfg_get_v10(const char* gw_id, const char* body, cJSON** result);
int httpc_ipc_oss_storage_cfg_get(const char* body, cJSON** result);
int httpc_ipc_get_self_oss_info_v10(const char* gw_id, bool with_video, cJSON** result);
// kind 0: human detection, 1: presets.
int httpc_ipc_storage_config_get_v2(const char* gw_id, int kind, cJSON** result);
int httpc_ipc_preset_storage_config_get(cJSON** result);
// The motion-detection storage configuration (notifications).
int httpc_ipc_detect_storage_cfg_get(cJSON** result);

// ---- P2P ---------------------------------------------------------------------

int httpc_ipc_p2p_cfg_get_v20(const char* gw_id, int type, cJSON** result);
int httpc_ipc_p2p_cfg_get(int type, cJSON** result);
int httpc_ipc_p2p_passwd_update_v10(const char* gw_id, const char* p2p_passwd, cJSON** result);
int httpc_ipc_p2p_passwd_update(const char* p2p_passwd, cJSON** result);

// ---- Cloud-recording notices -------------------------------------------------

// kind 0: upload start, 1: upload stop, 2: event report.
int httpc_ipc_cloud_storage_event_notify_v10(const char* gw_id, int kind, const char* cloud_msg, cJSON** result);
int httpc_ipc_cloud_storage_event_notify(int kind, const char* cloud_msg, cJSON** result);

// ---- AI configuration and reports --------------------------------------------

int httpc_ipc_ai_config_get_v1(const char* gw_id, cJSON** result);
int httpc_ipc_ai_config_get_v2(const char* gw_id, int type, cJSON** result);
int httpc_ipc_ai_config_get(cJSON** result);
int httpc_ipc_ai_storage_config_get_v2(const char* gw_id, cJSON** result);
int httpc_ipc_ai_storage_config_get(cJSON** result);
// result must be given; no reply is handed back.
int httpc_ipc_ai_detect_msg_report_v1(const char* gw_id, const char* msg, cJSON** result);
int httpc_ipc_ai_detect_msg_report(const char* msg, cJSON** result);
int httpc_ipc_ai_face_storage_config_get_v3(const char* gw_id, cJSON** result);
int httpc_ipc_ai_face_storage_config_get(cJSON** result);
// The body always names this device, whatever gw_id says.
int httpc_ipc_ai_face_all_get_v2(const char* gw_id, cJSON** result);
// result must be given; no reply is handed back.
int httpc_ipc_ai_face_signed_report_v2(const char* gw_id, const char* msg, cJSON** result);
int httpc_ipc_ai_new_face_report_v2(const char* gw_id, const char* msg, cJSON** result);
// kind 0: the acquaintance list (msg unused), 1: signed face, 2: new face;
// another kind does nothing and returns 0.
int httpc_ipc_ai_face_request(int kind, const char* msg, cJSON** result);

// ---- Presets and free calls --------------------------------------------------

// kind 0: add, 1: delete, 2: list.
int httpc_ipc_preset_set(const char* gw_id, int kind, const char* preset_msg, cJSON** result);
int httpc_ipc_preset_add(const char* preset_msg, cJSON** result);
int httpc_ipc_preset_delete(const char* preset_msg, cJSON** result);
int httpc_ipc_preset_list(const char* preset_msg, cJSON** result);
// Any API of this device with the caller's name, version and JSON body.
int http_gw_ipc_custom_msg(const char* api, const char* ver, const char* body, cJSON** result);
