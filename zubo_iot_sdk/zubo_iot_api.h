#pragma once
// The IoT SDK's API as the camera services reach it: initialisation, the
// device identity, the device core's start, the network-status poll and
// forwarding calls.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdio>

#include "zubo_iot_sdk/dp_schema.h"
#include "zubo_iot_sdk/gw_active.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_upgrade.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_iot_sdk/mqc_media.h"
#include "zubo_iot_sdk/ws_db_serial.h"

struct mbedtls_x509_crt;

struct ZuboIotInitParam {
  uint8_t resv[16];
  char platform[48];  // platform name
  char log_path[64];
};

struct ZuboIotBaseIf {
  const char* uuid;
  const char* auth_key;
  const char* ap_ssid;    // or null
  const char* ap_passwd;  // or null
};

int zubo_iot_init_params(const char* fs_storage_path, const ZuboIotInitParam* param);
// -2 for a missing UUID or auth key, or one too long for its field.
int zubo_iot_gw_base_if_write(const ZuboIotBaseIf* bi);
int zubo_iot_wf_soc_dev_init(uint8_t cfg_type, uint8_t start_mode, const IotCbs* cbs, const char* product_key,
                             const char* sw_ver);
int zubo_iot_wf_cntl_dev_init(uint8_t cfg_type, uint8_t start_mode, const IotCbs* cbs, const char* product_key,
                              const char* sw_ver, const char* dev_sw_ver);
int zubo_iot_wf_attr_dev_init(uint8_t cfg_type, uint8_t start_mode, const IotCbs* cbs, const GwCbSlot* gw_cbs,
                              const char* product_key, const char* sw_ver, const GwAttr* attrs, uint8_t attr_num);
int zubo_iot_wf_gw_dev_init(uint8_t cfg_type, uint8_t start_mode, const IotCbs* cbs, const GwCbSlot* gw_cbs,
                            const char* product_key, const char* sw_ver, const GwAttr* attrs, uint8_t attr_num);
int zubo_iot_reg_get_wf_nw_stat_cb_params(GwNwStatCb cb, int interval_s);
// The device's own firmware download (gw_upgrade_start without sub-device).
int zubo_iot_upgrade_gw(const FwUpgradeInfo* fw, GwUgDataCb data_cb, void* priv, GwUgFinishCb finish_cb,
                        int progress_rept, uint32_t buf_size);
int zubo_iot_regist_pre_upgrade_cb(GwPreUpgradeCb cb);
// Module versions for the cloud record (gw_update_version, gw_mark_versions_dirty).
int zubo_iot_gw_version_update(uint8_t type, const char* ver);
int zubo_iot_mark_versions_dirty();
// A DP of a device (null id: the device itself): its description, null for an
// unknown DP; its property part, null also for a DP without one (raw and file
// DPs). Both point into the device's record and stay valid while it is bound.
const DpDesc* zubo_iot_get_dp_desc(const char* dev_id, uint8_t dpid);
const DpProp* zubo_iot_get_dp_prop_value(const char* dev_id, uint8_t dpid);

const char* zubo_iot_get_sdk_info();
int zubo_iot_set_log_attr(int level);
int zubo_iot_set_log_file(FILE* file);
int zubo_iot_set_log_ms_flag(int flag);
const char* zubo_iot_get_gw_id();
uint8_t zubo_iot_get_gw_stat();
// The cloud MQTT layer: a protocol handler (first registered wins; -2 when the
// table is full); the low-power wake-up and heartbeat packets and the wake-up
// topic; one more topic; the session's socket (-1 offline); a publication under a
// protocol number (QoS 0, MQC_OFFLINE while offline) or on a topic (QoS 1).
int iot_mqc_app_register_cb(int protocol, MqcProtoHandler handler);
int zubo_iot_get_wakeup_data(uint8_t* buf, uint32_t* size);
int zubo_iot_get_heartbeat_data(uint8_t* buf, uint32_t* size);
int zubo_iot_book_wakeup_topic();
int zubo_iot_book_additional_topic(const char* topic);
int zubo_iot_get_mqtt_socket_fd();
int zubo_iot_mqc_prot_data_rept(int protocol, const char* json);
int zubo_iot_send_mqtt_msg_with_topic(const char* topic, int protocol, const char* json);
// The media MQTT session: its start, and a flow record published with QoS 1,
// waiting for the acknowledgement.
int zubo_iot_media_mqc_start();
int zubo_iot_media_mqc_publish(const FlowBody* body, uint32_t timeout_s);
// A cloud API call with the TLS certificates loaded.
int zubo_iot_httpc_common_post(const char* api, const char* ver, const char* uuid, const char* dev_id,
                               const char* body, const char* other, cJSON** result);
int iot_wd_common_write(const char* key, const uint8_t* data, uint32_t len);
int iot_wd_common_read(const char* key, uint8_t** data, uint32_t* len);
int iot_wd_common_free(uint8_t* data);
int iot_wd_common_delete(const char* key);
int zubo_iot_gw_di_read(GwIf* di);
// Typed records as JSON objects (the settings database's serializer): the text is
// a Malloc buffer, freed with iot_zb_serialize_free.
int iot_zb_serialize(const DbFieldDesc* tbl, int cnt, char** out, uint32_t* len);
void iot_zb_serialize_free(char* text);
int iot_zb_deserialize(const char* json, DbFieldDesc* tbl, int cnt);
int zubo_iot_token_bind(const char* token);
int zubo_iot_put_cloud_config(const char* param);
int zubo_iot_set_ssl_verify(int mode);
// A PEM or DER certificate onto chain: 0 or the X.509 parser's code.
int zubo_iot_parse_cert(mbedtls_x509_crt* chain, const uint8_t* cert, uint32_t len);
int zubo_iot_set_fk_marker(void* marker);
int zubo_iot_set_ap_info(const char* ssid, const char* passwd);
int zubo_iot_gw_wifi_user_cfg(const char* ssid, const char* passwd, const char* token);

// Sub-device calls: switched off in this build (-1, or null).
int zubo_iot_upgrade_dev_notify();
int zubo_iot_gw_bind_dev_attr();
int zubo_iot_gw_subdevice_update_versions();
int zubo_iot_gw_unbind_dev();
int zubo_iot_dev_online_stat_update();
int zubo_iot_sys_mag_hb_init();
int zubo_iot_set_dev_hb_timeout_cfg();
int zubo_iot_fresh_dev_hb();
void* zubo_iot_get_dev_if();
void* zubo_iot_dev_traversal();
