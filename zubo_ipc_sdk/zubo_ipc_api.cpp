/*
 * Implements the camera SDK's public calls as thin layers over the IoT device core.
 * zubo_ipc_init_sdk copies the application's record into g_env and sets up logging.
 * zubo_ipc_start_sdk must come after it, because it reads the callbacks and identity from g_env
 * before starting the core in the chosen mode. The remaining calls check and translate their
 * arguments for the core's data point, upgrade, time, MQTT, memory and WiFi provisioning services.
 * Three pieces of shared state live here: g_report limits how often upgrade progress is sent,
 * g_direct_connected lets a direct-connect text be applied once until zubo_ipc_qrcode_recon_init
 * clears it, and g_notify holds the "notify" log sequence, created on first use.
 */
#include "zubo_ipc_sdk/zubo_ipc_api.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/log_seq.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_nw_cfg.h"
#include "zubo_iot_sdk/gw_nw_stat.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_iot_sdk/lan_pro_cntl.h"
#include "zubo_iot_sdk/log_serv.h"
#include "zubo_iot_sdk/smart_frame.h"
#include "zubo_iot_sdk/thing_config.h"
#include "zubo_iot_sdk/wf_nw_cfg.h"
#include "zubo_iot_sdk/zubo_iot_api.h"
#include "zubo_base/json_owned.h"

// Mode 2's WiFi credentials are build settings; the password has no value here.
#ifndef ZUBO_IPC_MODE2_SSID
#define ZUBO_IPC_MODE2_SSID "zubo"
#endif
#ifndef ZUBO_IPC_MODE2_PASSWD
// Without a build setting the password stays empty, and zubo_ipc_start_sdk then refuses mode 2
// with -2.
#define ZUBO_IPC_MODE2_PASSWD ""
#endif
#ifndef ZUBO_IPC_BUILDER
#define ZUBO_IPC_BUILDER "unknown"
#endif

namespace {

constexpr char kPlatform[] = "arm-buildroot-linux-uclibcgnueabihf-ssc325";
constexpr char kMode2Ssid[] = ZUBO_IPC_MODE2_SSID;
constexpr char kMode2Passwd[] = ZUBO_IPC_MODE2_PASSWD;
// Passed with net_status to the core's network-status registration.
constexpr int kNwStatPollSeconds = 5;
// zubo_ipc_set_log_level accepts levels 0..5.
constexpr uint32_t kMaxLogLevel = 5;
constexpr uint8_t kDeviceModule = 0;  // SDK module type of the device itself
constexpr uint32_t kMaxRiseSkipped = 7;
constexpr uint32_t kNearEnd = 94;
// MQTT protocol numbers of the living-message and startup reports.
constexpr int kProtoLivingMsg = 305;
constexpr int kProtoP2pMsg = 303;
// Bounds in milliseconds; zubo_ipc_set_sniffer_channel_time gives -4 outside them.
constexpr uint32_t kSnifferPeriodMin = 100;
constexpr uint32_t kSnifferPeriodMax = 2000;

// The application's init record, as copied by zubo_ipc_init_sdk.
IpcSdkInitParam g_env{};

// The last progress report sent: monotonic seconds and percent.
struct UpgradeReport {
  std::mutex lock;
  uint32_t time = 0;
  uint32_t percent = 0;
};
// Guarded by its own lock, so concurrent progress calls cannot both pass the rate test on the same
// stale values.
UpgradeReport g_report;

// 1 once a direct-connect text was applied.
std::atomic<int> g_direct_connected{0};

struct NotifySeq {
  std::mutex lock;
  LogSeq* seq = nullptr;
};
NotifySeq g_notify;

// A member read as text: null unless it is a string.
const char* text_member(const cJSON* obj, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Lets the logs print a length for a null string.
size_t len_of(const char* s) { return s != nullptr ? strlen(s) : 0; }

// The device core hands statuses as int; the application takes a byte.
void net_status(int status) {
  if (g_env.net_status_cb != nullptr) g_env.net_status_cb(static_cast<uint8_t>(status));
}

// The input counts months from 0 and years from 1900. The output adds 1 to the month and 1900 to
// the year, so January becomes 1.
void to_ipc_tm(const UniTm& in, zubo_ipc_tm_t* out) {
  out->tm_sec = in.tm_sec;
  out->tm_min = in.tm_min;
  out->tm_hour = in.tm_hour;
  out->tm_mday = in.tm_mday;
  out->tm_mon = in.tm_mon + 1;
  out->tm_year = in.tm_year + 1900;
  out->tm_wday = in.tm_wday;
}

// One DP object from the application's value; false for a type outside 0..4.
bool build_dp(uint8_t dp_id, DpPropType type, void* value, DpObject* dp) {
  *dp = DpObject{};
  dp->dpid = dp_id;
  dp->type = type;
  switch (type) {
    case PROP_BOOL:
      dp->value.dp_bool = *static_cast<const int32_t*>(value);
      return true;
    case PROP_VALUE:
      dp->value.dp_value = *static_cast<const int32_t*>(value);
      return true;
    case PROP_BITMAP:
      dp->value.dp_bitmap = *static_cast<const uint32_t*>(value);
      return true;
    case PROP_STR:
      dp->value.dp_str = static_cast<const char*>(value);
      return true;
    case PROP_ENUM:
      dp->value.dp_enum = static_cast<uint32_t>(atoi(static_cast<const char*>(value)));
      return true;
  }
  PR_ERR("type[%d] not support", type);
  return false;
}

// Monotonic seconds: the progress rule must not follow clock changes.
uint32_t mono_seconds() { return static_cast<uint32_t>(uni_system_get_ms() / 1000); }

int publish_qos0(int protocol, const char* json) { return zubo_iot_mqc_prot_data_rept(protocol, json); }

}  // namespace

// ---- Initialisation and start ----------------------------------------------------

const char* zubo_ipc_get_sdk_info() {
  // Built once, on the first call; the returned pointer stays valid for the rest of the program.
  static const std::string banner = std::string(
      "<ZUBO IPC SDK V:4.8.10 >\r\n"
      "< ZUBO IOT SDK V:4.1.1 BS:30.01_PT:2.2_LAN:3.3_CAD:1.0.1_CD:1.0.0 >\r\n"
      "IPC DEFS < ENABLE_ECHO_SHOW:0 ENABLE_CHROMECAST:0 ENABLE_CLOUD_STORAGE:1 >'\r\n"
      "< BUILD AT:2021_10_28_20_27_45 BY ") + ZUBO_IPC_BUILDER +
      " FOR linux_wifi_wired AT arm-buildroot-linux-uclibcgnueabihf-ssc325 >\r\n";
  return banner.c_str();
}

int zubo_ipc_init_sdk(const IpcSdkInitParam* param) {
  if (param == nullptr) {
    PR_ERR("input is null");
    return -2;
  }
  memset(&g_env, 0, sizeof g_env);
  // The whole application record is copied. Later changes to the caller's record are not seen.
  memcpy(&g_env, param, sizeof g_env);
  ZuboIotInitParam base{};
  snprintf(base.platform, sizeof base.platform, "%s", kPlatform);
  // strnlen stays within the field even if the path lacks a terminator. The length must be below
  // log_path's size, so the zeroed base keeps a terminator.
  const size_t path_len = strnlen(g_env.storage_path, sizeof g_env.storage_path);
  if (path_len >= sizeof base.log_path) {
    PR_ERR("storage path too long");
    return -2;
  }
  memcpy(base.log_path, g_env.storage_path, path_len);
  if (const int rc = zubo_iot_init_params(g_env.storage_path, &base); rc != 0) {
    PR_ERR("zubo_iot_init err %d", rc);
    return rc;
  }
  httpc_ipc_log_buf_init();
  notify_log_seq_init(nullptr);
  return 0;
}

int zubo_ipc_start_sdk(uint32_t mode, const char* token) {
  // Static, so the callback table outlives this call. It is refilled from g_env on every call.
  static IotCbs cbs{};
  cbs.status_cb = net_status;
  cbs.upgrade_inform_cb = g_env.upgrade_inform_cb;
  cbs.reset_cb = g_env.reset_cb;
  cbs.dp_cmd_cb = g_env.dp_cmd_cb;
  cbs.raw_dp_cmd_cb = g_env.raw_dp_cmd_cb;
  cbs.dp_query_cb = g_env.dp_query_cb;
  cbs.sub_upgrade_inform_cb = nullptr;

  // A static const is initialised on the first call only, so the identity comes from g_env as it
  // stood then.
  static const ZuboIotBaseIf identity{g_env.uuid, g_env.auth_key, nullptr, nullptr};
  zubo_iot_gw_base_if_write(&identity);

  uint8_t start_word = 0;
  // Mode 0 starts the core with word 1. Modes 1 and 2 start it with 0, and mode 2 also applies the
  // build's WiFi settings with token once the core runs. Any other mode gives -2.
  switch (mode) {
    case 0:
      start_word = 1;
      break;
    case 1:
      break;
    case 2:
      if (kMode2Passwd[0] == '\0') {
        PR_ERR("zubo sdk wifi mode 2 without a password setting");
        return -2;
      }
      break;
    default:
      PR_ERR("zubo sdk wifi mode is err %d", mode);
      return -2;
  }
  if (const int rc = zubo_iot_wf_soc_dev_init(0, start_word, &cbs, g_env.product_key, g_env.dev_sw_version);
      rc != 0) {
    PR_ERR("zubo_iot_wf_soc_dev_init err %d", rc);
    return rc;
  }
  // Network status also reaches the application through this registration, besides the core's
  // status callback.
  zubo_iot_reg_get_wf_nw_stat_cb_params(net_status, kNwStatPollSeconds);
  if (const int rc = lan_pro_cntl_init(0); rc != 0) {
    PR_ERR("lan_pro_cntl_init error:%d", rc);
    return rc;
  }
  if (mode == 2) zubo_iot_gw_wifi_user_cfg(kMode2Ssid, kMode2Passwd, token);
  return 0;
}

// Levels above 5 give -2 without calling the core; the second argument is not used.
int zubo_ipc_set_log_level(uint32_t level, const char*) {
  if (level > kMaxLogLevel) return -2;
  return zubo_iot_set_log_attr(static_cast<int>(level));
}

// Stops at the first setting that fails and returns its code; the millisecond flag's result is the
// final result.
int zubo_ipc_log_setting(int level, FILE* file, int msFlag) {
  PR_DEBUG("---zubo_ipc_log_setting begin---\n");
  int rc = zubo_iot_set_log_attr(level);
  if (rc != 0) {
    PR_ERR("---zubo_iot_set_log_attr error---");
    return rc;
  }
  rc = zubo_iot_set_log_file(file);
  if (rc != 0) {
    PR_ERR("---zubo_iot_set_log_file error---");
    return rc;
  }
  rc = zubo_iot_set_log_ms_flag(msFlag);
  PR_DEBUG("---zubo_ipc_log_setting end---\n");
  return rc;
}

// ---- The "notify" log sequence ----------------------------------------------------

void log_notify_err_log_seq_cb(LogSeq* seq, uint32_t, uint32_t) { log_serv_post_log_seq(seq); }

// Creates the sequence once under the lock; later calls hand back the same one. On failure the
// pointer stays null, so the next call tries again. out may be null.
int notify_log_seq_init(LogSeq** out) {
  std::lock_guard lock(g_notify.lock);
  if (g_notify.seq == nullptr) {
    if (const int rc = create_log_seq("notify", log_notify_err_log_seq_cb, &g_notify.seq); rc != 0) {
      g_notify.seq = nullptr;
      return rc;
    }
  }
  if (out != nullptr) *out = g_notify.seq;
  return 0;
}

// ---- Data points ---------------------------------------------------------------

int zubo_ipc_dp_report(const char* devId, uint8_t dpId, DpPropType type, void* value, uint32_t cnt) {
  // Same as the async report, except the final flag passed to the core is 1.
  if (value == nullptr) {
    PR_ERR("input error");
    return -1;
  }
  DpObject dp;
  if (!build_dp(dpId, type, value, &dp)) return -1;
  return dev_report_dp_json_async(devId, &dp, cnt, 1);
}

int zubo_ipc_dp_report_async(const char* devId, uint8_t dpId, DpPropType type, void* value, uint32_t cnt) {
  if (value == nullptr) {
    PR_ERR("zubo_ipc_dp_report_async input error");
    return -1;
  }
  DpObject dp;
  if (!build_dp(dpId, type, value, &dp)) return -1;
  return dev_report_dp_json_async(devId, &dp, cnt, 0);
}

// Waits up to timeout through the core's synchronous status report.
int zubo_ipc_dp_report_sync(const char* devId, uint8_t dpId, DpPropType type, void* value, uint32_t cnt,
                            uint32_t timeout) {
  if (value == nullptr) {
    PR_ERR("input error");
    return -1;
  }
  DpObject dp;
  if (!build_dp(dpId, type, value, &dp)) return -1;
  return dev_report_dp_stat_sync(devId, &dp, cnt, timeout, 1);
}

int zubo_ipc_dp_report_raw_sync(const char* devId, uint8_t dpId, const uint8_t* data, uint32_t len,
                                uint32_t timeout) {
  return dev_report_dp_raw_sync(devId, dpId, data, len, timeout, 1);
}

// ---- Firmware upgrade ----------------------------------------------------------

int zubo_ipc_upgrade_start(const FwUpgradeInfo* fw, IpcUpgradeDataCb dataCb, IpcUpgradeFinishCb finishCb,
                           void* priv) {
  // Reorders the arguments into the core's order: data callback, private pointer, then finish
  // callback.
  return zubo_iot_upgrade_gw(fw, dataCb, priv, finishCb, 0, 0);
}

// Percent must be 0..100. The call gives 0 even when the core's report fails, which is only
// logged.
int zubo_ipc_upgrade_progress_report(uint32_t percent) {
  if (percent > 100) {
    PR_ERR("invalid percent %d.\n", percent);
    return -1;
  }
  {
    std::lock_guard lock(g_report.lock);
    const uint32_t now = mono_seconds();
    // Within a second of the last report only a rise of more than 7 points, a
    // rise near the end or a fall (a huge unsigned rise) is sent.
    const uint32_t rise = percent - g_report.percent;
    // Example: last report 40 at second 100. At second 101, 45 rises by 5 and is skipped, while 48
    // rises by 8 and is sent. 96 after 95 is sent because it is near the end. 30 after 40 gives a
    // wrapped rise far above 7, so it is sent.
    if (now - g_report.time <= 1 && rise <= kMaxRiseSkipped && !(percent > kNearEnd && percent > g_report.percent)) {
      return 0;
    }
    g_report.time = now;
    g_report.percent = percent;
  }
  PR_DEBUG("mqtt report download percent:%d \n", percent);
  if (const int rc = zubo_iot_dev_upgd_progress_rept(percent, nullptr, kDeviceModule); rc != 0) {
    PR_ERR("zubo_iot_dev_upgd_progress_rept err:%d", rc);
  }
  return 0;
}

int zubo_ipc_upgrade_progress_status(const char* devId, int fwType, int status) {
  uint8_t cloud_tp = 0;
  // The firmware type must fit a byte. It is mapped to the cloud's type before the status is sent.
  if (fwType < 0 || fwType > UINT8_MAX) return -2;
  if (const int rc = gw_get_cloud_fw_tp(static_cast<uint8_t>(fwType), &cloud_tp); rc != 0) return rc;
  // A device id sends a per-device status; null sends the gateway's own.
  if (devId != nullptr) {
    PR_DEBUG("send devId[%s] upgrade status to app [%d]", devId, status);
    return http_dev_upgrd_stat_update(devId, cloud_tp, status);
  }
  PR_DEBUG("send gw upgrade status to app [%d]", status);
  return http_gw_upgrd_stat_update(cloud_tp, status);
}

// ---- Time --------------------------------------------------------------------------

int zubo_ipc_get_service_time(uint32_t* time, int32_t* zone) {
  if (time == nullptr || zone == nullptr) {
    PR_ERR("invalid param");
    return -2;
  }
  // Gives -1 while the time zone is not yet synchronised; zubo_ipc_get_service_time_force relies
  // on this value.
  if (uni_time_check_time_zone_sync() != 0) return -1;
  *time = uni_time_get_posix();
  uni_time_get_time_zone_secs(zone);
  PR_DEBUG("ipc get service time %u %u \n", *time, *zone);
  return 0;
}

int zubo_ipc_get_service_time_force(uint32_t* time, int32_t* zone) {
  int rc = zubo_ipc_get_service_time(time, zone);
  // Only the not-yet-synchronised case makes an HTTP timer request. Its reply is dropped, and the
  // time is read once more.
  if (rc == -1) {
    PR_DEBUG("no service time now, force sync");
    cJSON* result = nullptr;
    const int sync = http_gw_get_timer_cnt(0, &result);
    cJSON_Delete(result);
    if (sync != 0) return sync;
    rc = zubo_ipc_get_service_time(time, zone);
  }
  if (rc == 0) PR_DEBUG("got service time %d %d", *time, *zone);
  return rc;
}

int zubo_ipc_get_utc_time(uint32_t* time) {
  if (time == nullptr) {
    PR_ERR("invalid param");
    return -2;
  }
  *time = uni_time_get_posix();
  return 0;
}

int zubo_ipc_get_utc_tm(zubo_ipc_tm_t* tm) {
  UniTm t{};
  uni_time_get_utc_tm(&t);
  // A null tm is accepted: the time is read, nothing is written, and the result is still 0.
  if (tm != nullptr) to_ipc_tm(t, tm);
  return 0;
}

int zubo_ipc_get_local_time(uint32_t time, zubo_ipc_tm_t* tm) {
  if (tm == nullptr) {
    PR_ERR("invalid param");
    return -2;
  }
  UniTm t{};
  if (const int rc = uni_time_get_local_tm(time, &t); rc != 0) return rc;
  to_ipc_tm(t, tm);
  return 0;
}

// The summer hour is counted once, as in every other local time.
int zubo_ipc_get_local_time_now(zubo_ipc_tm_t* tm) { return zubo_ipc_get_local_time(0, tm); }

int zubo_ipc_check_in_dls(uint32_t time, int32_t* inDls) {
  if (inDls == nullptr) {
    PR_ERR("invalid param");
    return -2;
  }
  *inDls = uni_time_is_in_sum_zone_by_time(time);
  return 0;
}

int zubo_ipc_set_service_time(uint32_t time) { return uni_time_set_posix(time, TIME_SRC_CAMERA); }

// ---- Low power, MQTT and small getters ------------------------------------------------

int zubo_ipc_get_wakeup_data(uint8_t* data, uint32_t* len) { return zubo_iot_get_wakeup_data(data, len); }

int zubo_ipc_get_heartbeat_data(uint8_t* data, uint32_t* len) { return zubo_iot_get_heartbeat_data(data, len); }

int zubo_ipc_book_wakeup_topic() { return zubo_iot_book_wakeup_topic(); }

int zubo_ipc_get_mqtt_socket_fd() { return zubo_iot_get_mqtt_socket_fd(); }

// Online means only the two cloud-connected states; every other network status gives 0.
int zubo_ipc_check_online() {
  uint8_t stat = 0;
  get_wf_gw_nw_status(&stat);
  return stat == STAT_CLOUD_CONN || stat == STAT_AP_CLOUD_CONN ? 1 : 0;
}

int zubo_ipc_get_device_id(char* buf, int* len) {
  if (buf == nullptr || len == nullptr) {
    PR_ERR("buf or len is null");
    return -2;
  }
  const char* id = get_gw_cntl()->gw_if.id;
  const int n = static_cast<int>(strlen(id));
  // *len is the buffer size on entry and the id length on return. The id is copied without a
  // terminator, so a 20-character id fits a 20-byte buffer.
  if (*len < n) {
    PR_ERR("buf not enough");
    return -2;
  }
  memcpy(buf, id, static_cast<size_t>(n));
  *len = n;
  return 0;
}

int zubo_ipc_get_register_status() { return get_gw_wsm_stat(); }

// Free memory is MemFree plus Cached in kilobytes. For example, MemFree 10240 and Cached 20480
// give 30720. It gives -2 for a null pointer and -1 when the file cannot be opened.
int zubo_ipc_read_meminfo(uint32_t* freeKb) {
  if (freeKb == nullptr) return -2;
  FILE* f = fopen("/proc/meminfo", "r");
  if (f == nullptr) return -1;
  *freeKb = 0;
  unsigned long total = 0;
  unsigned long mfree = 0;
  unsigned long cached = 0;
  char line[256];
  // A first line of "MemTotal:" selects the named kilobyte form; anything else is read as the old
  // table.
  if (fgets(line, sizeof line, f) != nullptr && sscanf(line, "MemTotal: %lu", &total) == 1) {
    // Kilobyte lines by name: newer kernels put other lines between them.
    while (fgets(line, sizeof line, f) != nullptr) {
      // The literal prefix must match from the start of the line, so "SwapCached:" does not set
      // cached.
      sscanf(line, "MemFree: %lu", &mfree);
      sscanf(line, "Cached: %lu", &cached);
    }
    printf("total is %lu\n", total);
    printf("mfree is %lu\n", mfree);
    printf("cached is %lu\n", cached);
  } else {
    // The old table form in bytes: a header line, then "Mem:" with six numbers.
    unsigned long used = 0;
    unsigned long shared = 0;
    unsigned long buffers = 0;
    if (fgets(line, sizeof line, f) != nullptr &&
        sscanf(line, "Mem: %lu %lu %lu %lu %lu %lu", &total, &used, &mfree, &shared, &buffers, &cached) == 6) {
      // The old table counts bytes, so both values are turned into kilobytes.
      mfree /= 1024;
      cached /= 1024;
    } else {
      mfree = 0;
      cached = 0;
    }
  }
  fclose(f);
  *freeKb = static_cast<uint32_t>(mfree + cached);
  return 0;
}

int zubo_ipc_report_mqtt_protocol(int protocol, const char* json) { return publish_qos0(protocol, json); }

// Sends {type, devId, error_code} on protocol 305. extra only appears in the failure log, and the
// call gives 0 whether or not building or sending works.
int zubo_ipc_report_living_msg(uint32_t errorCode, int extra) {
  const char* dev_id = get_gw_cntl()->gw_if.id;
  const Json obj(cJSON_CreateObject());
  if (obj == nullptr || cJSON_AddStringToObject(obj.get(), "type", "echo_chrome_warn") == nullptr ||
      cJSON_AddStringToObject(obj.get(), "devId", dev_id) == nullptr ||
      cJSON_AddNumberToObject(obj.get(), "error_code", errorCode) == nullptr) {
    PR_ERR("failed");
    return 0;
  }
  const JsonText text(cJSON_PrintUnformatted(obj.get()));
  const int rc = text != nullptr ? publish_qos0(kProtoLivingMsg, text.get()) : -3;
  if (rc != 0) PR_ERR("report fail, %d %s %d %s", rc, dev_id, extra, text != nullptr ? text.get() : "");
  return 0;
}

// Gives -1 only when the JSON text cannot be built; a failed send is only logged.
int zubo_ipc_report_p2p_msg() {
  const Json obj(cJSON_CreateObject());
  JsonText text;
  if (obj != nullptr && cJSON_AddStringToObject(obj.get(), "cmd", "startup_notify") != nullptr) {
    text.reset(cJSON_PrintUnformatted(obj.get()));
  }
  if (text == nullptr) {
    PR_ERR("failed");
    return -1;
  }
  if (const int rc = publish_qos0(kProtoP2pMsg, text.get()); rc != 0) PR_ERR("report fail, %d  %s", rc, text.get());
  return 0;
}

int zubo_ipc_register_gethostbyname(UnwResolverFn resolver) {
  unw_register_gethostbyname(resolver);
  return 0;
}

// ---- WiFi provisioning -----------------------------------------------------------------

int zubo_ipc_direct_connect(const char* text, int source) {
  // Only source 0 is accepted; any other gives -2.
  if (source != 0) return -2;
  PR_DEBUG("Rev len:%zu", len_of(text));
  PR_DEBUG("Source:%d", source);
  // Once a text was applied, later texts are ignored with 0 until zubo_ipc_qrcode_recon_init
  // clears the flag.
  if (g_direct_connected.load() == 1) return 0;
  // A null text is parsed as empty text, which fails and gives -802.
  const Json root(cJSON_Parse(text != nullptr ? text : ""));
  if (root == nullptr) {
    PR_ERR("cJSON_Parse error");
    return -802;
  }
  const char* ssid = text_member(root.get(), "s");
  const char* token = text_member(root.get(), "t");
  // "s" and "t" must be strings; a missing one, or one of another type, gives -803.
  if (ssid == nullptr || token == nullptr) {
    PR_ERR("data format error");
    return -803;
  }
  PR_DEBUG("Parse ssid:%s token len:%zu", ssid, strlen(token));
  const char* passwd = text_member(root.get(), "p");
  // An empty "p" is passed on as no password.
  if (passwd != nullptr && passwd[0] == '\0') passwd = nullptr;
  if (passwd != nullptr) PR_DEBUG("Parse passwd len:%zu", strlen(passwd));
  gw_wifi_user_cfg(ssid, passwd, token);
  // The flag is set only after the WiFi settings were handed on.
  g_direct_connected.store(1);
  return 0;
}

int zubo_ipc_qrcode_recon_init() {
  // Lets the next direct-connect text be applied again.
  g_direct_connected.store(0);
  set_gw_ext_stat(EXT_STAT_PROD_TEST);
  PR_DEBUG("wifi QRcode_connect flag clear:%d", g_direct_connected.load());
  return 0;
}

// With newToken set, a token is fetched from the cloud and prefixed with the stored region;
// otherwise the stored token is used. Failures return the HTTP code, or -802 when the reply holds
// no token string.
int zubo_ipc_thing_config_start(const char* ssid, const char* passwd, int newToken, uint32_t seconds) {
  const GwWsm& wsm = get_gw_cntl()->gw_wsm;
  std::string token;
  if (newToken != 0) {
    cJSON* reply = nullptr;
    if (const int rc = http_get_dev_token_create(&reply); rc != 0) {
      PR_ERR("fail to get token, ret %d", rc);
      // The reply is deleted even on failure, in case the request returned one.
      cJSON_Delete(reply);
      return rc;
    }
    const Json result(reply);
    const char* fresh = text_member(result.get(), "token");
    if (fresh == nullptr) {
      PR_ERR("no token returned");
      return -802;
    }
    token = std::string(wsm.region) + fresh;
  } else {
    token = wsm.token;
  }
  // The receivers take at most 16 characters: a longer token is never cut.
  if (token.size() > GW_TOKEN_TEXT_MAX) {
    PR_ERR("token too long: %zu", token.size());
    return -2;
  }
  // Without an ssid, the stored ssid and password are used and the given passwd is ignored.
  if (ssid == nullptr) {
    ssid = wsm.ssid;
    passwd = wsm.passwd;
  }
  PR_DEBUG("ready to broadcast with ssid %s passwd len %zu token len %zu", ssid, len_of(passwd), token.size());
  return thing_config_start(ssid, passwd, token.c_str(), seconds);
}

int zubo_ipc_thing_config_stop() {
  thing_config_stop();
  return 0;
}

// Periods from 100 to 2000 ms are accepted; any other gives -4 before the WiFi setting is touched.
int zubo_ipc_set_sniffer_channel_time(uint32_t ms) {
  if (ms < kSnifferPeriodMin || ms > kSnifferPeriodMax) return -4;
  wf_nw_wifi_switch_signal_channel_time_set(ms);
  return 0;
}
