#pragma once
// The device core's cloud API calls: each checks its inputs, builds its JSON
// body and posts it through the request writer, signed with the secret key and
// the device id of the device control record unless stated. Texts put into
// bodies and "other" are escaped as JSON strings. Result slots receive the
// reply's "result", which the caller deletes.
#include <cjson/cJSON.h>

#include <cstdint>
#include <mutex>

#include "zubo_iot_sdk/ws_db_gw.h"

// Region bootstrap before activation ("config.get" 4.1, signed with the auth key).
int httpc_gw_get_urlcfg_v41(const char* url, const char* uuid, const char* auth_key, const char* region,
                            const char* token, cJSON** result);
// Region bootstrap once activated ("region.config.get" 1.0).
int httpc_gw_region_cfg_get_v10(const char* url, const char* gw_id, const char* key, const char* region,
                                cJSON** result);

// Activation ("active" 4.1): the activation text, signed with the auth key,
// posted to http_active_url with the UUID and without device id.
int http_gw_active_v41(cJSON** result);
int gw_reset_by_gwid(const char* gw_id);

int http_gw_get_timer(int offset, int limit, cJSON** result);
int http_gw_get_timer_cnt(int last_fetch_time, cJSON** result);
int http_gw_check_upgrade_info(int type, cJSON** result);
int http_device_check_upgrade_info_by_devid(const char* sub_id, int type, cJSON** result);
int http_gw_upgrd_stat_update(int type, int status);
int http_dev_upgrd_stat_update(const char* sub_id, int type, int status);
// The versions text of the device and its modules.
int http_gw_update_version_v41();
// A sub-device's versions: its own type and version, then each module.
int http_dev_update_version(const char* sub_id, int type, const char* sw_ver, const GwAttr* modules, int module_num);
int http_dynamic_cfg_get(cJSON** result);
int httpc_dynamic_cfg_ack(const char* ack_id);
// sub_id null: the device itself.
int http_get_self_fm_ug_info(const char* sub_id, cJSON** result);
// sub_id null: the device itself. skill is plain JSON text, sent as a string.
int http_dev_update_skill(const char* sub_id, const char* skill);
int httpc_get_self_oss_info_v10(cJSON** result, int type);
int http_get_self_oss_info(cJSON** result, int type);
int http_upload_timer_log(const char* timer_info);
int http_put_cloud_config(const char* param);
// status: 0 the device exists, 1 it no longer exists, 2 it was reset in the cloud.
int http_gw_get_delete_status(int* status);
int http_gw_property_save(const char* data);
int http_get_restriction_config(cJSON** result);
int httpc_iot_certificate_get_v10(cJSON** result, const char* domain);
int httpc_iot_cloud_storage_encrypt_key_get(cJSON** result);
int http_get_dev_token_create(cJSON** result);
// The platform's reset-reason text to "atop.online.debug.log".
int http_put_rst_log(const char* rs_data);

// Camera log lines ("log.report" 1.0) through one 5120-byte buffer.
inline constexpr int HTTPC_IPC_LOG_BUF_SIZE = 5120;
extern std::mutex httpc_ipc_log_up_lock;
int httpc_ipc_log_buf_init();
int httpc_ipc_log_report(const char* path, int line, const char* module, int log_type, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

int iot_httpc_log_seq_init();
