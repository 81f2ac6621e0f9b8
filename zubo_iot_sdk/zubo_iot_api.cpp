// The IoT SDK's API facade.
#include "zubo_iot_sdk/zubo_iot_api.h"

#include <atomic>
#include <cstring>
#include <string>

#include "zubo_adapter/adapter_init.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/sys_timer.h"
#include "zubo_base/work_queue.h"
#include "zubo_iot_sdk/gw_dev_map.h"
#include "zubo_iot_sdk/gw_nw_cfg.h"
#include "zubo_iot_sdk/gw_nw_stat.h"
#include "zubo_iot_sdk/gw_online_tasks.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_iot_sdk/iot_httpc.h"
#include "zubo_iot_sdk/log_serv.h"
#include "zubo_iot_sdk/smart_frame.h"
#include "zubo_iot_sdk/ws_db_gw.h"
#include "zubo_middleware/tls/zubo_tls.h"

// ZUBO_DB_KEY_BASE and ZUBO_PLATFORM_NAME are build settings.

namespace {

// Byte length of the settings database key that build_db_key fills and ws_db_init receives.
constexpr int kDbKeyLen = 16;
constexpr char kDbKeyBase[] = ZUBO_DB_KEY_BASE;
constexpr char kPlatformName[] = ZUBO_PLATFORM_NAME;
// The asserts pin the lengths that build_db_key's fixed indices rely on: the base must reach index
// 21 (offset 6 plus 16 bytes), and the platform name must reach index 41. A build setting of
// another length fails to compile rather than reading past either array.
static_assert(sizeof kDbKeyBase - 1 == 52, "the key base is 52 characters");
static_assert(sizeof kPlatformName - 1 == 42, "the platform name is 42 characters");

// Atomic because the registering thread stores it while the timer thread loads it in
// __get_wf_nw_stat.
std::atomic<GwNwStatCb> g_nw_stat_cb{nullptr};
// Last status passed on by the poll; it starts at 0, so a first poll that also reads 0 reports
// nothing.
uint8_t g_last_nw_stat = 0;  // poll thread only

// Returned as is by zubo_iot_get_sdk_info; the last line carries the compile date and time and the
// platform name.
constexpr char kBanner[] =
    "<Camera SDK:4.8.10>\r\n"
    "<IoT SDK:4.1.1 BS:30.01_PT:2.2_LAN:3.3_CAD:1.0.1_CD:1.0.0>\r\n"
    "<ENABLE_ECHO_SHOW:0 ENABLE_CHROMECAST:0 ENABLE_CLOUD_STORAGE:1>\r\n"
    "<" __DATE__ " " __TIME__ " linux_wifi_wired " ZUBO_PLATFORM_NAME ">\r\n";

// The settings database's key for a store without its key file: built at run
// time from the base text and the platform name; never logged.
void build_db_key(uint8_t (&key)[kDbKeyLen]) {
  // Sized to include the terminator, so the whole base array is copied.
  char buf[sizeof kDbKeyBase];
  memcpy(buf, kDbKeyBase, sizeof buf);
  // Five bytes of the copy are overwritten, then 16 bytes are taken from index 6. The taken range
  // 6 to 21 includes the changes at 9, 13, 15 and 20 but not the one at 4.
  buf[4] = kPlatformName[2];
  buf[9] = kPlatformName[17];
  buf[13] = 'z';
  buf[15] = static_cast<char>(kPlatformName[30] + 3);
  buf[20] = kPlatformName[41];
  memcpy(key, buf + 6, kDbKeyLen);
  // Wipes the stack copy before return; the caller likewise clears key right after ws_db_init.
  memset(buf, 0, sizeof buf);
}

// Shared body of every sub-device entry point below: it logs and returns UNI_COM_ERROR.
int subdevice_off() {
  PR_ERR("ENABLE_SUBDEVICE is not enabled when build");
  return UNI_COM_ERROR;
}

// Timer callback armed by zubo_iot_reg_get_wf_nw_stat_cb_params; it calls the registered callback
// only when the Wi-Fi status differs from the last one passed on.
void __get_wf_nw_stat(SysTimerId, void*) {
  uint8_t stat = 0;
  const int ret = get_wf_gw_nw_status(&stat);
  // On a failed read the stored status is kept, so the next good poll still compares against the
  // last reported value.
  if (ret != UNI_OK) {
    PR_ERR("get_wf_gw_nw_status error:%d", ret);
    return;
  }
  if (stat == g_last_nw_stat) return;
  PR_NOTICE("wifi netstat changed to:%d  -->>", stat);
  const GwNwStatCb cb = g_nw_stat_cb.load();
  if (cb != nullptr) cb(stat);
  g_last_nw_stat = stat;
  PR_NOTICE("wifi netstat changed to:%d  <<--", stat);
}

// Common start for the four device-init entry points. They differ only in the init record's first
// field, whether callback slots and attributes are passed, the device software version and dtp.
int dev_init(const GwInitRecord& init, const IotCbs* cbs, const GwCbSlot* gw_cbs, const char* pk, const char* sw_ver,
             const char* dev_sw_ver, uint8_t dtp, const GwAttr* attrs, uint8_t attr_num) {
  // dev_sw_ver, gw_cbs and attrs may be null; the callbacks, product key and software version may
  // not.
  if (cbs == nullptr || pk == nullptr || sw_ver == nullptr) return UNI_INVALID_PARM;
  GwCntl* gw = get_gw_cntl();
  // Taken before the start, which reports through them; dropped when it fails.
  gw->cbs = *cbs;
  const int ret = gw_cntl_init(&init, pk, sw_ver, dev_sw_ver, dtp, attrs, attr_num);
  if (ret != UNI_OK) {
    gw->cbs = IotCbs{};
    return ret;
  }
  // Copied only after a successful start, always sizeof gw->gw_cbs bytes, so a caller's array must
  // be at least that large.
  if (gw_cbs != nullptr) memcpy(gw->gw_cbs, gw_cbs, sizeof gw->gw_cbs);
  return UNI_OK;
}

}  // namespace

// Steps run in a fixed order: adapter, settings database, smart frame, logging, work queue, then
// TLS. The first failure returns its code and skips every later step.
int zubo_iot_init_params(const char* fs_storage_path, const ZuboIotInitParam* param) {
  int ret = adapter_platform_init();
  if (ret != UNI_OK) {
    PR_ERR("adapter_platform_init err %d", ret);
    return ret;
  }
  // Checked only after the adapter init, so a null path still runs adapter_platform_init.
  if (fs_storage_path == nullptr) {
    PR_ERR("NULL fs_storge_path");
    return UNI_INVALID_PARM;
  }
  PR_DEBUG("init fs. Path: %s ", fs_storage_path);
  uint8_t key[kDbKeyLen];
  build_db_key(key);
  // The key is cleared right after this call whether or not the init succeeded.
  ret = ws_db_init(fs_storage_path, key, kDbKeyLen);
  memset(key, 0, sizeof key);
  if (ret != UNI_OK) {
    PR_ERR("db init fails %d", ret);
    return ret;
  }
  ret = smart_frame_init();
  if (ret != UNI_OK) {
    PR_ERR("smart frame init fails %d", ret);
    return ret;
  }
  if (param != nullptr) {
    // The record's texts need not end within their fields.
    const std::string platform(param->platform, strnlen(param->platform, sizeof param->platform - 1));
    const std::string log_path(param->log_path, strnlen(param->log_path, sizeof param->log_path - 1));
    ret = log_serv_init(platform.c_str(), log_path.c_str());
  } else {
    // Without a record the platform is null and logs go under the storage path.
    ret = log_serv_init(nullptr, fs_storage_path);
  }
  if (ret != UNI_OK) {
    PR_ERR("log_serv_init err %d", ret);
    return ret;
  }
  ret = zb_work_queue_init();
  if (ret != UNI_OK) return ret;
  return zubo_tls_init();
}

// Stores the device identity, or returns UNI_OK without writing anything when the stored record
// already matches byte for byte.
int zubo_iot_gw_base_if_write(const ZuboIotBaseIf* in) {
  if (in == nullptr || in->uuid == nullptr || in->uuid[0] == '\0' || in->auth_key == nullptr ||
      in->auth_key[0] == '\0' || strlen(in->uuid) > GW_UUID_LEN || strlen(in->auth_key) > GW_AUTH_KEY_LEN) {
    return UNI_INVALID_PARM;
  }
  // Zero-filled so unused bytes and padding match a stored record in the memcmp below.
  GwBi bi{};
  strcpy(bi.uuid, in->uuid);
  strcpy(bi.auth_key, in->auth_key);
  // The SSID and password are cut at GW_AP_SSID_LEN and GW_AP_PASSWD_LEN characters; a null leaves
  // its field zeroed.
  if (in->ap_ssid != nullptr) memcpy(bi.ap_ssid, in->ap_ssid, strnlen(in->ap_ssid, GW_AP_SSID_LEN));
  if (in->ap_passwd != nullptr) memcpy(bi.ap_passwd, in->ap_passwd, strnlen(in->ap_passwd, GW_AP_PASSWD_LEN));
  GwBi stored{};
  // A failed read counts as a difference, so the record is written.
  if (wd_gw_base_if_read(&stored) == UNI_OK && memcmp(&stored, &bi, sizeof bi) == 0) return UNI_OK;
  int ret = wd_gw_base_if_write(&bi);
  if (ret != UNI_OK) return ret;
  // A new identity starts unprovisioned.
  const GwWsm wsm{};
  ret = wd_gw_wsm_write(&wsm);
  if (ret != UNI_OK) return ret;
  // Every stored sub-device record is then deleted; an error at any of the three steps returns at
  // once and keeps the steps already done.
  return wd_dev_if_delete_all();
}

int zubo_iot_wf_soc_dev_init(uint8_t cfg_type, uint8_t start_mode, const IotCbs* cbs, const char* product_key,
                             const char* sw_ver) {
  // Record {0, cfg_type, 0, start_mode} with dtp 0; sw_ver also serves as the device software
  // version.
  return dev_init({0, cfg_type, 0, start_mode}, cbs, nullptr, product_key, sw_ver, sw_ver, 0, nullptr, 0);
}

int zubo_iot_wf_cntl_dev_init(uint8_t cfg_type, uint8_t start_mode, const IotCbs* cbs, const char* product_key,
                              const char* sw_ver, const char* dev_sw_ver) {
  // Same record as the SoC start but with dtp 1 and a separate device software version.
  return dev_init({0, cfg_type, 0, start_mode}, cbs, nullptr, product_key, sw_ver, dev_sw_ver, 1, nullptr, 0);
}

int zubo_iot_wf_attr_dev_init(uint8_t cfg_type, uint8_t start_mode, const IotCbs* cbs, const GwCbSlot* gw_cbs,
                              const char* product_key, const char* sw_ver, const GwAttr* attrs, uint8_t attr_num) {
  // First record field 1, with callback slots and attributes.
  return dev_init({1, cfg_type, 0, start_mode}, cbs, gw_cbs, product_key, sw_ver, sw_ver, 0, attrs, attr_num);
}

int zubo_iot_wf_gw_dev_init(uint8_t cfg_type, uint8_t start_mode, const IotCbs* cbs, const GwCbSlot* gw_cbs,
                            const char* product_key, const char* sw_ver, const GwAttr* attrs, uint8_t attr_num) {
  // First record field 2, with callback slots and attributes but no device software version.
  return dev_init({2, cfg_type, 0, start_mode}, cbs, gw_cbs, product_key, sw_ver, nullptr, 0, attrs, attr_num);
}

// The timer is created once and restarted on every call, so a later call replaces both the
// callback and the interval.
int zubo_iot_reg_get_wf_nw_stat_cb_params(GwNwStatCb cb, int interval_s) {
  if (cb == nullptr || interval_s <= 0) return UNI_INVALID_PARM;
  PR_NOTICE("register wifi network monitor. interval:%d", interval_s);
  GwCntl* gw = get_gw_cntl();
  static std::atomic<bool> created{false};
  if (!created.load()) {
    const int ret = sys_add_timer(__get_wf_nw_stat, nullptr, &gw->nw_stat_timer);
    // A failed creation leaves the flag false, so the next call tries again.
    if (ret != UNI_OK) return ret;
    created.store(true);
  }
  // Kept both in the atomic the poll reads and in the control record.
  g_nw_stat_cb.store(cb);
  gw->nw_stat_cb = cb;
  // Seconds become milliseconds in unsigned 32-bit arithmetic, so an interval of 5 gives a 5000 ms
  // cycle.
  return sys_start_timer(gw->nw_stat_timer, static_cast<uint32_t>(interval_s) * 1000, TIMER_CYCLE);
}

int zubo_iot_upgrade_gw(const FwUpgradeInfo* fw, GwUgDataCb data_cb, void* priv, GwUgFinishCb finish_cb,
                        int progress_rept, uint32_t buf_size) {
  return gw_upgrade_start(nullptr, fw, data_cb, priv, finish_cb, progress_rept, buf_size);
}

int zubo_iot_regist_pre_upgrade_cb(GwPreUpgradeCb cb) {
  gw_set_pre_upgrade_cb(cb);
  return UNI_OK;
}

int zubo_iot_gw_version_update(uint8_t type, const char* ver) { return gw_update_version(type, ver); }
int zubo_iot_mark_versions_dirty() { return gw_mark_versions_dirty(); }

const DpDesc* zubo_iot_get_dp_desc(const char* dev_id, uint8_t dpid) {
  const DpHandle dp = get_dev_dp_cntl(dev_id, dpid);
  return dp ? &dp->dp_desc : nullptr;
}

const DpProp* zubo_iot_get_dp_prop_value(const char* dev_id, uint8_t dpid) {
  const DpHandle dp = get_dev_dp_cntl(dev_id, dpid);
  // Only object-type DPs expose the property part; any other type gives null.
  return dp && dp->dp_desc.type == DP_TYPE_OBJ ? &dp->prop : nullptr;
}

const char* zubo_iot_get_sdk_info() { return kBanner; }
// Only levels 0 to 5 are accepted; others return UNI_INVALID_PARM and leave the level unchanged.
int zubo_iot_set_log_attr(int level) { return level < 0 || level > 5 ? UNI_INVALID_PARM : uni_log_set_level(level); }
int zubo_iot_set_log_file(FILE* file) { return uni_log_set_usr_file(file); }
int zubo_iot_set_log_ms_flag(int flag) { return uni_log_set_ms_flag(flag); }
const char* zubo_iot_get_gw_id() { return get_gw_cntl()->gw_if.id; }
uint8_t zubo_iot_get_gw_stat() { return get_gw_wsm_stat(); }

int zubo_iot_httpc_common_post(const char* api, const char* ver, const char* uuid, const char* dev_id,
                               const char* body, const char* other, cJSON** result) {
  // Certificate loading is switched on before every post and left on afterwards.
  zubo_tls_set_load_cert(1);
  return httpc_common_post(api, ver, uuid, dev_id, body, other, result);
}

int iot_mqc_app_register_cb(int protocol, MqcProtoHandler handler) { return mqc_app_register_cb(protocol, handler); }
int zubo_iot_get_wakeup_data(uint8_t* buf, uint32_t* size) { return mqc_get_wakeup_data(buf, size); }
int zubo_iot_get_heartbeat_data(uint8_t* buf, uint32_t* size) { return mqc_get_heartbeat_data(buf, size); }
int zubo_iot_book_wakeup_topic() { return mqc_book_wakeup_topic(); }
int zubo_iot_book_additional_topic(const char* topic) { return mqc_book_additional_topic(topic); }
int zubo_iot_get_mqtt_socket_fd() { return mqc_get_socket_fd(); }
int zubo_iot_mqc_prot_data_rept(int protocol, const char* json) { return mqc_prot_data_rept_qos0(protocol, json); }
int zubo_iot_send_mqtt_msg_with_topic(const char* topic, int protocol, const char* json) {
  return mqc_send_mqtt_msg_with_topic(topic, protocol, json);
}
int zubo_iot_media_mqc_start() { return mqc_media_init(); }
int zubo_iot_media_mqc_publish(const FlowBody* body, uint32_t timeout_s) { return mqc_media_pub_sync(body, timeout_s); }
int iot_wd_common_write(const char* key, const uint8_t* data, uint32_t len) { return wd_common_write(key, data, len); }
int iot_wd_common_read(const char* key, uint8_t** data, uint32_t* len) { return wd_common_read(key, data, len); }
int iot_wd_common_free(uint8_t* data) { return wd_common_free(data); }
int iot_wd_common_delete(const char* key) { return wd_common_delete(key); }
int zubo_iot_gw_di_read(GwIf* di) { return di == nullptr ? UNI_INVALID_PARM : wd_gw_desc_if_read(di); }
int iot_zb_serialize(const DbFieldDesc* tbl, int cnt, char** out, uint32_t* len) {
  return __zb_serialize(tbl, cnt, out, len);
}
// Takes only text produced by iot_zb_serialize, whose buffer comes from Malloc.
void iot_zb_serialize_free(char* text) { Free(text); }
int iot_zb_deserialize(const char* json, DbFieldDesc* tbl, int cnt) { return __zb_deserialize(json, tbl, cnt); }
int zubo_iot_token_bind(const char* token) { return gw_user_token_bind(token); }
int zubo_iot_put_cloud_config(const char* param) { return http_put_cloud_config(param); }
int zubo_iot_set_ssl_verify(int mode) {
  zubo_tls_set_ssl_verify(mode);
  return UNI_OK;
}
int zubo_iot_parse_cert(mbedtls_x509_crt* chain, const uint8_t* cert, uint32_t len) {
  return zubo_tls_parse_cert(chain, cert, len);
}
int zubo_iot_set_fk_marker(void* marker) {
  set_fk_marker(marker);
  return UNI_OK;
}
int zubo_iot_set_ap_info(const char* ssid, const char* passwd) { return gw_set_ap_info(ssid, passwd); }
int zubo_iot_gw_wifi_user_cfg(const char* ssid, const char* passwd, const char* token) {
  return gw_wifi_user_cfg(ssid, passwd, token);
}

int zubo_iot_upgrade_dev_notify() { return subdevice_off(); }
int zubo_iot_gw_bind_dev_attr() { return subdevice_off(); }
int zubo_iot_gw_subdevice_update_versions() { return subdevice_off(); }
int zubo_iot_gw_unbind_dev() { return subdevice_off(); }
int zubo_iot_dev_online_stat_update() { return subdevice_off(); }
int zubo_iot_sys_mag_hb_init() { return subdevice_off(); }
int zubo_iot_set_dev_hb_timeout_cfg() { return subdevice_off(); }
int zubo_iot_fresh_dev_hb() { return subdevice_off(); }
// The pointer-returning stubs log the same error and return null.
void* zubo_iot_get_dev_if() {
  subdevice_off();
  return nullptr;
}
void* zubo_iot_dev_traversal() {
  subdevice_off();
  return nullptr;
}
