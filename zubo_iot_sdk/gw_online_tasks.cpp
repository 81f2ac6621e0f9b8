// Online housekeeping: versions upload, reset reason, dynamic configuration with
// the summer-time table, and the log file upload asked for over MQTT.
#include "zubo_iot_sdk/gw_online_tasks.h"

#include <cjson/cJSON.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/board_root.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/cloud_oss.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_nw_stat.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_iot_sdk/iot_httpc.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_iot_sdk/ws_db_gw.h"
#include "zubo_ipc_sdk/ipc_skills.h"
#include "zubo_base/json_owned.h"

namespace {

constexpr int kSkillSize = 256;
constexpr size_t kHostMax = 255;

// Delays for re-arming the timers: sync_ms for the versions upload, retry_ms while offline, and
// minute_ms as the unit of the dynamic-configuration backoff. Set through
// gw_online_tasks_set_delays.
GwTaskDelays g_delays;
// Consecutive dynamic-configuration failures; runs on cmmod only.
int g_ug_cfg_fails = 0;

struct FreeDeleter {
  void operator()(void* p) const { Free(p); }
};

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

int start_tm(TimerMsg* tm, uint32_t ms) { return cmmod_start_tm_msg(tm, ms, TIMER_ONCE); }

template <size_t N>
void set_text(char (&dst)[N], const char* src) {
  // snprintf cuts the text to N - 1 bytes and always terminates it.
  snprintf(dst, N, "%s", src);
}

// A JSON number that is a whole POSIX second count of 32 bits.
bool u32_number(const cJSON* item, uint32_t* out) {
  // NaN fails both comparisons and is refused. A fraction is cut toward zero, so 1.5 gives 1,
  // while -1 or 5e9 are refused.
  if (!cJSON_IsNumber(item) || !(item->valuedouble >= 0.0 && item->valuedouble <= 4294967295.0)) return false;
  *out = static_cast<uint32_t>(item->valuedouble);
  return true;
}

// Zone, summer intervals, storage and acknowledgement of a fetched configuration.
void take_dynamic_cfg(const cJSON* result) {
  GwAi& ai = get_gw_cntl()->gw_ai;
  const cJSON* config = cJSON_GetObjectItemCaseSensitive(result, "config");
  const cJSON* zone = cJSON_GetObjectItemCaseSensitive(config, "stdTimeZone");
  if (cJSON_IsString(zone)) {
    PR_DEBUG("timezone:%s", zone->valuestring);
    // A zone that does not fit the record would be stored cut and read back as another.
    const int ret = strlen(zone->valuestring) > GW_TIME_Z_LEN ? UNI_INVALID_PARM : uni_set_time_zone(zone->valuestring);
    // A zone that cannot be set ends the handling here: no intervals, no record write and no
    // acknowledgement.
    if (ret != UNI_OK) {
      PR_ERR("uni_set_time_zone error:%d zone:%s", ret, zone->valuestring);
      return;
    }
    set_text(ai.time_z, zone->valuestring);
  } else {
    PR_DEBUG("has no stdTimeZone");
  }
  const cJSON* intervals = cJSON_GetObjectItemCaseSensitive(config, "dstIntervals");
  if (intervals != nullptr) {
    const JsonText text(cJSON_PrintUnformatted(intervals));
    // The intervals are kept in the record only when the table loaded from them.
    if (!text || strlen(text.get()) > GW_S_TIME_Z_LEN) {
      PR_ERR("dstIntervals too long for the record");
    } else if (const int ret = gw_load_sum_time_zone_tbl(text.get()); ret == UNI_OK) {
      set_text(ai.s_time_z, text.get());
    } else {
      PR_ERR("gw_load_sum_time_zone_tbl error:%d", ret);
    }
  } else {
    PR_DEBUG("has no dstIntervals");
  }
  // The record is written even when the configuration carried neither field. The acknowledgement
  // follows the write, and its result is only logged.
  const int ret = wd_gw_actv_if_write(&ai);
  if (ret != UNI_OK) PR_ERR("wd_gw_actv_if_write error:%d", ret);
  const cJSON* ack = cJSON_GetObjectItemCaseSensitive(result, "ackId");
  if (cJSON_IsString(ack)) {
    PR_DEBUG("ackid:%s\n", ack->valuestring);
    const int acked = httpc_dynamic_cfg_ack(ack->valuestring);
    PR_DEBUG("httpc_dynamic_cfg_ack op_ret:%d", acked);
  } else {
    PR_DEBUG("has no ackId");
  }
}

// The last GW_LOG_UPLOAD_MAX bytes of the log file into a new Malloc buffer.
int read_log_tail(std::unique_ptr<uint8_t, FreeDeleter>* out, uint32_t* size) {
  const std::string path = plat_path(GW_LOG_FILE);
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    PR_ERR("no log file exist");
    return UNI_COM_ERROR;
  }
  const std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "rb"));
  if (!f || fseek(f.get(), 0, SEEK_END) != 0) {
    PR_ERR("fail to open file:%s", GW_LOG_FILE);
    return UNI_COM_ERROR;
  }
  const long end = ftell(f.get());
  if (end < 0) {
    PR_ERR("fail to open file:%s", GW_LOG_FILE);
    return UNI_COM_ERROR;
  }
  // A file of at most GW_LOG_UPLOAD_MAX bytes is sent whole; a longer one is sent from end minus
  // GW_LOG_UPLOAD_MAX onward.
  const uint32_t take = static_cast<uint64_t>(end) > GW_LOG_UPLOAD_MAX ? GW_LOG_UPLOAD_MAX : static_cast<uint32_t>(end);
  out->reset(static_cast<uint8_t*>(Malloc(take + 1)));
  if (!*out) {
    PR_ERR("fail to malloc %d for log", static_cast<int>(take));
    return UNI_MALLOC_FAILED;
  }
  // On a failed seek or a short read the buffer stays in out and is freed with it.
  if (fseek(f.get(), end - static_cast<long>(take), SEEK_SET) != 0 || fread(out->get(), 1, take, f.get()) != take) {
    PR_ERR("fail to open file:%s", GW_LOG_FILE);
    return UNI_COM_ERROR;
  }
  *size = take;
  return UNI_OK;
}

void upload_log(const char* uuid) {
  std::unique_ptr<uint8_t, FreeDeleter> data;
  uint32_t size = 0;
  if (read_log_tail(&data, &size) != UNI_OK) return;
  // About 4 KiB: not on the message thread's stack.
  const auto cfg = std::make_unique<cloud_storage_cfg_t>();
  int ret = cloud_get_detect_storage_config(cfg.get());
  if (ret != UNI_OK) {
    PR_ERR("cloud_get_storage_config error: %d.", ret);
    return;
  }
  char host[kHostMax + 1];
  // Azure hosts join ak and endpoint directly. Other providers join bucket and endpoint with a
  // dot.
  if (strcmp(cfg->provider, "azure") == 0) {
    snprintf(host, sizeof host, "%s%s", cfg->ak, cfg->endpoint);
  } else {
    snprintf(host, sizeof host, "%s.%s", cfg->bucket, cfg->endpoint);
  }
  ret = cloud_require_new_ca(host, CLOUD_PATH_DETECT);
  if (ret != UNI_OK) {
    PR_ERR("require ca fail, ret %d", ret);
    return;
  }
  UniTm tm{};
  uni_time_get_cur_local_tm(&tm);
  char name[64];
  // File name: the device id and an underscore, then the year in four digits and the month, day,
  // hour, minute and second in two digits each.
  snprintf(name, sizeof name, "%s_%d%02d%02d%02d%02d%02d.log", get_gw_cntl()->gw_if.id, tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  ret = cloud_put_data_to_file(cfg.get(), "https", CLOUD_PATH_LOG, name, "application/txt", data.get(), size);
  if (ret != UNI_OK) {
    PR_ERR("fail to upload log file ret: %d.", ret);
    return;
  }
  // The MQTT notice goes out only after the upload succeeded.
  mqc_log_notify(uuid, cfg->bucket, cfg->log_path, name, host);
}

}  // namespace

void gw_online_tasks_set_delays(const GwTaskDelays& delays) { g_delays = delays; }

int gw_update_version(uint8_t type, const char* ver) {
  GwCntl* gw = get_gw_cntl();
  if (gw->inited != 1) return UNI_COM_ERROR;
  if (ver == nullptr || !uni_check_version_format(ver)) {
    PR_ERR("invalid version format:%s", ver != nullptr ? ver : "null");
    return UNI_INVALID_PARM;
  }
  PR_NOTICE("gw upgrade module version. type:%d ver:%s", type, ver);
  GwIf& di = gw->gw_if;
  // Versions change only after init and only for abi 0. dtp 0 takes a type 0 version as its
  // software version; dtp 1 takes type 0 as software and type 1 as device software. The
  // case-insensitive compare skips a version that differs only in letter case.
  if (di.abi == 0) {
    if (di.dtp == 0 && type == 0 && strcasecmp(ver, di.swv) != 0) {
      PR_NOTICE("soc solution. upgrade soc sw_ver:%s %s", di.swv, ver);
      set_text(di.swv, ver);
      di.sync = 1;
    } else if (di.dtp == 1 && type == 0 && strcasecmp(ver, di.swv) != 0) {
      PR_NOTICE("mcu-dev solution. upgrade soc sw_ver:%s %s", di.swv, ver);
      set_text(di.swv, ver);
      di.sync = 1;
    } else if (di.dtp == 1 && type == 1 && strcasecmp(ver, di.dev_swv) != 0) {
      PR_NOTICE("mcu-dev solution. upgrade mcu sw_ver:%s %s", di.dev_swv, ver);
      set_text(di.dev_swv, ver);
      di.sync = 1;
    }
  }
  // sync may still be 1 from an earlier mark not yet uploaded, and the timer is started again in
  // that case too.
  return di.sync == 1 ? start_tm(gw->tm_if_sync, g_delays.sync_ms) : UNI_OK;
}

int gw_mark_versions_dirty() {
  GwCntl* gw = get_gw_cntl();
  gw->gw_if.sync = 1;
  return start_tm(gw->tm_if_sync, g_delays.sync_ms);
}

void __tmm_gw_if_sync_cb(TimerMsg*) {
  GwCntl* gw = get_gw_cntl();
  // Only online (status 2) uploads. On success the skills go out best effort when the fill returns
  // 0, then sync clears and the record is stored. Offline or failed, the timer re-arms after
  // sync_ms.
  if (get_gw_nw_stat() > 1) {
    PR_NOTICE("gateway versions update -->>");
    int ret = http_gw_update_version_v41();
    if (ret == UNI_OK) {
      char skill[kSkillSize] = {};
      if (httpc_ipc_fill_skills(skill, sizeof skill) == 0) http_dev_update_skill(nullptr, skill);
      gw->gw_if.sync = 0;
      ret = wd_gw_desc_if_write(&gw->gw_if);
      if (ret != UNI_OK) PR_ERR("wd_gw_desc_if_write error:%d", ret);
      PR_NOTICE("gateway versions update <<--");
      return;
    }
    PR_ERR("http_gw_update_version_v41 error:%d", ret);
  }
  start_tm(gw->tm_if_sync, g_delays.sync_ms);
}

void __gw_rst_log__cb(TimerMsg*) {
  if (get_gw_nw_stat() == 2) {
    const int ret = http_put_rst_log(uni_system_get_rst_info());
    if (ret == UNI_OK) {
      PR_NOTICE("http_put_rst_log finish");
      return;
    }
    PR_ERR("http_put_rst_log err:%d", ret);
  }
  // Repeats every retry_ms until the device is online and the reset log is put.
  start_tm(get_gw_cntl()->tm_rst_log, g_delays.retry_ms);
}

void __gw_ug_cfg_cb(TimerMsg*) {
  GwCntl* gw = get_gw_cntl();
  // Being offline re-arms after retry_ms and does not count as a failure.
  if (get_gw_nw_stat() < 2) {
    start_tm(gw->tm_ug_cfg, g_delays.retry_ms);
    return;
  }
  cJSON* raw = nullptr;
  const int ret = http_dynamic_cfg_get(&raw);
  // result owns the fetched JSON on every path, failures included.
  const Json result(raw);
  if (ret != UNI_OK) {
    PR_ERR("op_ret:%d", ret);
    if (++g_ug_cfg_fails >= GW_UG_CFG_MAX_FAILS) {
      PR_ERR("dynamic config failed %d times, stop", g_ug_cfg_fails);
      return;
    }
    // random % 6 lies in 0..5, so the wait is 5 to 10 minutes; for example 17 gives 5 + 5 = 10.
    // After GW_UG_CFG_MAX_FAILS failures in a row no timer is armed.
    const uint32_t minutes = uni_system_get_random_u32() % 6 + 5;
    PR_DEBUG("next_min:%d", static_cast<int>(minutes));
    start_tm(gw->tm_ug_cfg, minutes * g_delays.minute_ms);
    return;
  }
  // Any success, empty or not, resets the count, and no timer is armed after it.
  g_ug_cfg_fails = 0;
  if (!result) {
    PR_DEBUG("__gw_ug_cfg_cb get nothing");
    return;
  }
  take_dynamic_cfg(result.get());
}

int gw_load_sum_time_zone_tbl(const char* text) {
  if (text == nullptr || text[0] == '\0') return UNI_INVALID_PARM;
  const Json root(cJSON_Parse(text));
  if (!root) {
    PR_ERR("cJSON_Parse err:%s", text);
    return IOT_HTTPC_ERR_PARSE;
  }
  // An object's members would count as intervals.
  if (!cJSON_IsArray(root.get())) {
    PR_ERR("summer table is no array:%s", text);
    return UNI_INVALID_PARM;
  }
  const int count = cJSON_GetArraySize(root.get());
  // The count is checked before the loop, so i stays below SUM_ZONE_TAB_MAX.
  if (count > SUM_ZONE_TAB_MAX) {
    PR_ERR("count:%d", count);
    return UNI_INVALID_PARM;
  }
  SumZoneRange table[SUM_ZONE_TAB_MAX] = {};
  int i = 0;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, root.get()) {
    SumZoneRange r{};
    // Each interval must be a two-element array of whole 32-bit seconds: start, then end.
    if (cJSON_IsArray(item) && cJSON_GetArraySize(item) == 2 && u32_number(cJSON_GetArrayItem(item, 0), &r.start) &&
        u32_number(cJSON_GetArrayItem(item, 1), &r.end)) {
      table[i] = r;
    }
    ++i;
  }
  return uni_time_set_sum_zone_tbl(table, count);
}

void __gw_upload_log_cb(MsgData* msg) {
  // The message's buffer is taken over and freed on every return.
  const std::unique_ptr<char, FreeDeleter> uuid(static_cast<char*>(msg->data));
  msg->data = nullptr;
  // The text must end within len bytes and must not be empty. With len 5, "abcd" plus its NUL
  // passes, while five characters with no NUL among them are refused.
  if (!uuid || msg->len == 0 || strnlen(uuid.get(), msg->len) == msg->len || uuid.get()[0] == '\0') {
    PR_ERR("Param is null.");
    return;
  }
  upload_log(uuid.get());
}
