/*
 * Fetches firmware upgrade info from the cloud, either on request for the device or a sub-device
 * or by a periodic silent check, and validates it into a FwUpgradeInfo that is passed to the
 * application's callbacks. The application then starts the single download job with
 * gw_upgrade_start. The job's thread streams the image to the data callback block by block, tracks
 * the contiguous run of accepted offsets and compares the keyed digest before calling the finish
 * callback. A one-shot timer republishes the percent every 2 s, sharing it with the block callback
 * under the job's report lock. g_job_lock guards the job pointer kept in gw_cntl.
 */
#include "zubo_iot_sdk/gw_upgrade.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/sys_timer.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_nw_stat.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_iot_sdk/iot_download.h"
#include "zubo_iot_sdk/iot_httpc.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_middleware/httpc/httpc.h"

namespace {

// Period of the progress timer; the timer is one-shot and re-armed by its own callback.
constexpr uint32_t kProgressMs = 2000;
constexpr uint32_t kBigFile = 42949671;  // above it offset x 100 would overflow 32 bits
// Cap on the shown percent, so this code never reports 100; the end is signalled by the finish
// callback and the status reports.
constexpr uint32_t kMaxPercent = 98;
// Characters of the announced digest: 32 bytes as upper-case hex.
constexpr int kHmacLen = 64;
// Result given to the finish callback when the download completed but the digests differ.
constexpr int kDigestMismatch = -1;

// The download job; one at a time (gw_cntl.upgrade_job).
struct UpgradeJob {
  // Non-zero makes the progress timer publish the percent; with 0 the timer fires once and is not
  // re-armed.
  int progress_rept;
  GwUgDataCb data_cb;
  GwUgFinishCb finish_cb;
  void* priv;
  ThrdHandle thread;
  FwUpgradeInfo ug;
  // Cloud firmware type, mapped from the module type, or the module type itself when no mapping
  // exists.
  uint8_t cloud_tp;
  uint32_t buf_size;
  SysTimerId timer;
  // The percent and its reports: the timer and the block callback publish
  // under report_lock so the cloud sees the percents in the order they grew.
  std::mutex report_lock;
  uint32_t percent;
  // The contiguous run of offsets the application took: where the next block
  // must start; broken once a block fell outside it or beyond the size.
  uint32_t next_offset;
  bool broken;
};

std::mutex g_job_lock;  // the check and the setting of upgrade_job
// Atomic, so gw_set_pre_upgrade_cb may run on any thread while inform reads the hook.
std::atomic<GwPreUpgradeCb> g_pre_upgrade{nullptr};
std::mutex g_periods_lock;
GwFwCheckPeriods g_periods{5000, 7200000, 21600000};

GwFwCheckPeriods periods() {
  std::lock_guard lock(g_periods_lock);
  return g_periods;
}
// The last progress log: POSIX-like seconds of the monotonic clock and percent.
uint32_t g_log_sec = 0;
// Written only inside the block callback under the job's report lock. They persist between jobs,
// so a new job starting at 0% after one that reached 98% logs only through the time clause.
uint32_t g_log_percent = 0;

// Reads the pointer without locking; gw_upgrade_running and gw_upgrade_start call it while holding
// g_job_lock.
UpgradeJob* current_job() { return static_cast<UpgradeJob*>(get_gw_cntl()->upgrade_job); }

const char* url_for_log(const char* url, char (&out)[160]) { return http_url_for_log(url, out, sizeof out); }

// A null or empty dev_id reports the device's own status; otherwise the sub-device's.
int report_status(const char* dev_id, uint8_t cloud_tp, int status) {
  if (dev_id != nullptr && dev_id[0] != '\0') return http_dev_upgrd_stat_update(dev_id, cloud_tp, status);
  return http_gw_upgrd_stat_update(cloud_tp, status);
}

// Needs the exact length and only 0-9 and A-F, so lower-case hex is rejected.
bool upper_hex(const char* text, size_t len) {
  if (text == nullptr || strlen(text) != len) return false;
  for (size_t i = 0; i < len; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A decimal text of at most 10 digits that fits 32 bits.
bool decimal_u32(const char* text, uint32_t* out) {
  if (text == nullptr || text[0] == '\0' || strlen(text) > 10) return false;
  uint64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

const char* string_of(const cJSON* obj, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Equal over all 64 characters, in time independent of where they differ.
bool hmac_equal(const char* a, const char* b) {
  unsigned diff = 0;
  for (int i = 0; i < kHmacLen; ++i) diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

// Writes 2n characters plus a terminator, so out needs 2n+1 bytes. Example: byte 0xA5 becomes
// "A5".
void hex_upper(const uint8_t* bytes, int n, char* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  out[2 * n] = '\0';
}

void log_ug(const FwUpgradeInfo& ug) {
  char shown[160];
  PR_DEBUG("fw_hmac: %s", ug.fw_hmac);
  PR_DEBUG("sw_ver: %s", ug.sw_ver);
  PR_DEBUG("fw_url: %s", url_for_log(ug.fw_url, shown));
  PR_DEBUG("file_size: %u", ug.file_size);
}

// Tells the application (unless the pre-upgrade hook handled it). When no
// download runs afterwards the extended status goes back to normal: left at
// "upgrading", every cloud message would be dropped until restart.
void inform(const UgMag* ug) {
  // A sub-device request goes straight to sub_upgrade_inform_cb; the pre-upgrade hook applies only
  // to the device itself.
  const GwCntl* gw = get_gw_cntl();
  if (ug->dev_id[0] != '\0') {
    if (gw->cbs.sub_upgrade_inform_cb != nullptr) gw->cbs.sub_upgrade_inform_cb(ug->dev_id, &ug->ug);
  } else {
    int handled = 0;
    if (const GwPreUpgradeCb hook = g_pre_upgrade.load(); hook != nullptr) {
      hook(&handled, &ug->ug);
      PR_NOTICE("pre gw ug is set. and pre handled:%d", handled);
    }
    if (handled != 1 && gw->cbs.upgrade_inform_cb != nullptr) gw->cbs.upgrade_inform_cb(&ug->ug);
  }
  // If a callback started a download, the status stays "upgrading" until gw_upgrade_func sets it
  // back after the download.
  if (gw_upgrade_running() == 0) set_gw_ext_stat(EXT_STAT_NORMAL);
}

// ---- Download job ----

void progress_timer_cb(SysTimerId id, void* arg) {
  // Runs on the timer thread; it stops firing once gw_upgrade_func deletes the timer.
  auto* job = static_cast<UpgradeJob*>(arg);
  if (job->progress_rept == 0) return;
  {
    std::lock_guard lock(job->report_lock);
    PR_DEBUG("mqtt report download percent:%d", job->percent);
    if (const int rc = mqc_upgd_progress_rept_v41(job->percent, nullptr, job->cloud_tp); rc != 0) {
      PR_ERR("mqc_upgd_progress_rept_v41 err:%d", rc);
    }
  }
  // Re-armed outside the lock, so a slow publish delays the next report instead of stacking
  // reports.
  sys_start_timer(id, kProgressMs, TIMER_ONCE);
}

int __gw_get_file_data_cb(void* arg, uint32_t total_len, uint32_t offset, const uint8_t* buf, uint32_t len,
                          uint32_t* remain) {
  auto* job = static_cast<UpgradeJob*>(arg);
  if (offset == 0) {  // the first block, or the download started over
    job->next_offset = 0;
    job->broken = false;
  }
  // Example: next_offset 1000, file size 1200 and a block at 1000 of 500 bytes: 1500 > 1200, so
  // the job is marked broken. A block at any offset other than 1000 is also refused. The 64-bit
  // sum keeps offset+len from wrapping.
  if (offset != job->next_offset || uint64_t(offset) + len > job->ug.file_size) {
    PR_ERR("block %u+%u outside the image (next %u of %u)", offset, len, job->next_offset, job->ug.file_size);
    job->broken = true;
    return UNI_COM_ERROR;
  }
  // Taken from the block's start offset, so it shows the bytes received before this block.
  const uint32_t percent = gw_upgrade_percent(offset, job->ug.file_size);
  {
    std::lock_guard lock(job->report_lock);
    job->percent = percent;
    const uint32_t sec = static_cast<uint32_t>(uni_system_get_ms() / 1000);
    // Logs and publishes when more than 4 s have passed, the percent grew by 30 points, or 98% is
    // reached in a new second. Example: last log at second 100 at 10%; a block at second 102 at
    // 41% qualifies because 41 >= 40.
    if (sec - g_log_sec > 4 || percent >= g_log_percent + 30 || (sec != g_log_sec && percent >= kMaxPercent)) {
      g_log_sec = sec;
      g_log_percent = percent;
      PR_DEBUG("percent %d offset:%u total:%u report:%d", percent, offset, total_len, job->progress_rept);
      if (job->progress_rept != 0) mqc_upgd_progress_rept_v41(percent, nullptr, job->cloud_tp);
    }
  }
  // An application error is returned as-is and next_offset stays where it was.
  uint32_t left = 0;
  const int rc = job->data_cb(&job->ug, total_len, offset, buf, len, &left, job->priv);
  if (rc != 0) return rc;
  // Bytes the application left unprocessed are clamped to the block, and the next block must start
  // after the consumed part. Example: offset 0, len 1024, left 24 gives next_offset 1000.
  if (left > len) left = len;
  job->next_offset = offset + (len - left);
  *remain = left;
  return 0;
}

// The download's result: 0 only for the whole image in one contiguous run whose
// keyed digest equals the announced one.
int download(UpgradeJob* job) {
  // The device key is the digest key; httpc_get_file_v10 fills the 32-byte digest while
  // downloading.
  const char* key = get_gw_cntl()->gw_ai.key;
  uint8_t digest[32];
  int rc = httpc_get_file_v10(job->ug.fw_url, job->buf_size, __gw_get_file_data_cb, job, job->ug.file_size,
                              reinterpret_cast<const uint8_t*>(key), static_cast<int>(strlen(key)), digest);
  // A successful transfer still fails when a block was refused or the application consumed less
  // than the whole image.
  if (rc == 0 && (job->broken || job->next_offset != job->ug.file_size)) {
    PR_ERR("image incomplete: %u of %u bytes", job->next_offset, job->ug.file_size);
    rc = IOT_HTTPC_ERR_SHORT;
  }
  if (rc != 0) {
    char shown[160];
    PR_ERR("downlaod file fails %d %s", rc, url_for_log(job->ug.fw_url, shown));
    return rc;
  }
  char calc[2 * sizeof digest + 1];
  hex_upper(digest, sizeof digest, calc);
  PR_DEBUG("target file hmac:%s", job->ug.fw_hmac);
  uni_log_print_raw("sdk calc file hmac:%s\r\n", calc);
  if (!hmac_equal(calc, job->ug.fw_hmac)) {
    PR_ERR("file hmac check fail.");
    return kDigestMismatch;
  }
  PR_NOTICE("file hmac check success.");
  return 0;
}

// Job thread. A failed "downloading" report does not stop the download. The pointer is cleared
// under g_job_lock only after the finish callback and the status reset, and the job is freed last.
void gw_upgrade_func(void* arg) {
  auto* job = static_cast<UpgradeJob*>(arg);
  PR_NOTICE("download begin, set upgrade status %d", GW_UG_STAT_DOWNLOADING);
  if (const int rc = report_status(nullptr, job->cloud_tp, GW_UG_STAT_DOWNLOADING); rc != 0) {
    PR_ERR("update upgrade-status fails %d %s, continue to download file", rc, "gw");
  }
  PR_DEBUG("set download buf size:%u", job->buf_size);
  sys_start_timer(job->timer, kProgressMs, TIMER_ONCE);
  const int rc = download(job);
  sys_delete_timer(job->timer);
  // Waits for a timer callback already running, so none touches the job after it is freed.
  sys_wait_timer_callback(job->timer);
  job->finish_cb(&job->ug, rc, job->priv);
  if (rc != 0) report_status(nullptr, job->cloud_tp, GW_UG_STAT_FAILED);
  set_gw_ext_stat(EXT_STAT_NORMAL);
  {
    std::lock_guard lock(g_job_lock);
    get_gw_cntl()->upgrade_job = nullptr;
  }
  DeleteThrdHandle(job->thread);
  job->~UpgradeJob();
  Free(job);
}

// Fills the record of a silent-check result ("type" is the cloud type); 0 or
// IOT_HTTPC_ERR_MEMBER.
int silent_fill(const cJSON* result, UgMag* ug) {
  // The type must be a number from 0 to 255; a fraction such as 3.7 becomes 3 through valueint.
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(result, "type");
  if (!cJSON_IsNumber(type) || type->valuedouble < 0 || type->valuedouble > 255) return IOT_HTTPC_ERR_MEMBER;
  ug->tp = static_cast<uint8_t>(type->valueint);
  return gw_upgrade_info_fill(result, ug->tp, &ug->ug);
}

// A start failure is only logged, which leaves the silent check unscheduled.
void rearm(TimerMsg* tm, uint32_t ms) {
  if (const int rc = cmmod_start_tm_msg(tm, ms, TIMER_ONCE); rc != 0) PR_ERR("tm_fw_ug start err %d", rc);
}

}  // namespace

uint32_t gw_upgrade_percent(uint32_t offset, uint32_t file_size) {
  // Example of the small-file branch: offset 500 of 1000 gives 50000/1001 = 49. Example of the
  // big-file branch: offset 50,000,000 of 100,000,000 gives 500000/10001 = 49. The +1 keeps a
  // file_size of 0 from dividing by zero.
  const uint32_t percent = file_size > kBigFile
                               ? offset / 100 / (file_size / 10000 + 1)
                               : static_cast<uint32_t>(uint64_t(offset) * 100 / (uint64_t(file_size) + 1));
  return percent > kMaxPercent ? kMaxPercent : percent;
}

int gw_upgrade_info_fill(const cJSON* result, uint8_t cloud_tp, FwUpgradeInfo* ug) {
  const char* url = string_of(result, "url");
  const char* https_url = string_of(result, "httpsUrl");
  const char* size = string_of(result, "size");
  const char* hmac = string_of(result, "hmac");
  const char* version = string_of(result, "version");
  if (url == nullptr || size == nullptr || hmac == nullptr || version == nullptr) {
    PR_ERR("upgrade info lacks url, size, hmac or version");
    return IOT_HTTPC_ERR_MEMBER;
  }
  // When present, "httpsUrl" replaces "url", and only the chosen URL is checked for length.
  if (https_url != nullptr) {
    PR_DEBUG("TLS MODE:%d set to https url", 4);
    url = https_url;
  }
  uint32_t file_size = 0;
  // The URL must fit with its terminator, the size must fit 32 bits, and the hmac must be 64
  // upper-case hex characters. A version longer than sw_ver is cut short by snprintf.
  if (strlen(url) >= sizeof ug->fw_url || !decimal_u32(size, &file_size) || !upper_hex(hmac, kHmacLen)) {
    PR_ERR("upgrade info malformed: url of %zu, size %.16s, hmac of %zu characters", strlen(url), size, strlen(hmac));
    return IOT_HTTPC_ERR_MEMBER;
  }
  snprintf(ug->fw_hmac, sizeof ug->fw_hmac, "%s", hmac);
  snprintf(ug->sw_ver, sizeof ug->sw_ver, "%s", version);
  snprintf(ug->fw_url, sizeof ug->fw_url, "%s", url);
  ug->file_size = file_size;
  ug->tp = 0;
  // An unmapped cloud type leaves tp at 0 and still returns 0.
  if (gw_get_local_fw_tp(cloud_tp, &ug->tp) != 0) PR_ERR("no module type for cloud type %d", cloud_tp);
  log_ug(*ug);
  PR_DEBUG("cloud ug_mag->tp:%d local:%d", cloud_tp, ug->tp);
  return 0;
}

void gw_upgrade_set_check_periods(const GwFwCheckPeriods& p) {
  std::lock_guard lock(g_periods_lock);
  g_periods = p;
}

void gw_set_pre_upgrade_cb(GwPreUpgradeCb cb) { g_pre_upgrade.store(cb); }

int gw_upgrade_running() {
  std::lock_guard lock(g_job_lock);
  return current_job() != nullptr ? 1 : 0;
}

// A non-null sub_dev is always refused. Example of the result codes: a second call while a job
// runs gives UNI_COM_ERROR.
int gw_upgrade_start(const void* sub_dev, const FwUpgradeInfo* fw, GwUgDataCb data_cb, void* priv,
                     GwUgFinishCb finish_cb, int progress_rept, uint32_t buf_size) {
  if (fw == nullptr || data_cb == nullptr || finish_cb == nullptr) {
    PR_ERR("input invalid");
    return UNI_INVALID_PARM;
  }
  if (sub_dev != nullptr) {
    PR_ERR("sub-device upgrades are not built");
    return UNI_INVALID_PARM;
  }
  // Held across thread creation, so a thread that finishes at once cannot clear upgrade_job before
  // it is set.
  std::lock_guard lock(g_job_lock);
  if (current_job() != nullptr) {
    PR_ERR("upgrade job is running");
    return UNI_COM_ERROR;
  }
  void* mem = Malloc(sizeof(UpgradeJob));
  if (mem == nullptr) {
    PR_ERR("malloc fails");
    return UNI_MALLOC_FAILED;
  }
  // Built with placement new in Malloc memory and destroyed with an explicit destructor call
  // before Free.
  auto* job = new (mem) UpgradeJob{};
  job->progress_rept = progress_rept;
  job->data_cb = data_cb;
  job->finish_cb = finish_cb;
  job->priv = priv;
  job->ug = *fw;
  // Forces terminators on fields copied from caller data that hmac_equal and the download read as
  // text.
  job->ug.fw_url[sizeof job->ug.fw_url - 1] = '\0';
  job->ug.fw_hmac[sizeof job->ug.fw_hmac - 1] = '\0';
  job->buf_size = buf_size != 0 ? buf_size : GW_UG_DEF_BUF_SIZE;
  if (gw_get_cloud_fw_tp(fw->tp, &job->cloud_tp) != 0) job->cloud_tp = fw->tp;
  int rc = sys_add_timer(progress_timer_cb, job, &job->timer);
  if (rc == 0) {
    get_gw_cntl()->upgrade_job = job;
    const ThrdParam param{3072, 2, "gw_upgrade_func"};
    rc = CreateAndStart(&job->thread, nullptr, nullptr, gw_upgrade_func, job, &param);
    // A failed thread start undoes the pointer and the timer; the job is then destroyed below.
    if (rc != 0) {
      get_gw_cntl()->upgrade_job = nullptr;
      sys_delete_timer(job->timer);
    }
  }
  if (rc != 0) {
    PR_ERR("upgrade job start fails %d", rc);
    job->~UpgradeJob();
    Free(job);
  }
  return rc;
}

int zubo_iot_dev_upgd_progress_rept(uint32_t percent, const char* dev_id, uint8_t sdk_tp) {
  uint8_t cloud_tp = 0;
  // An unknown module type returns the mapping error and publishes nothing.
  if (const int rc = gw_get_cloud_fw_tp(sdk_tp, &cloud_tp); rc != 0) return rc;
  return mqc_upgd_progress_rept_v41(percent, dev_id, cloud_tp);
}

void __get_upgrd_if_cb(MsgData* msg) {
  // Takes ownership of the request by nulling msg->data; every path frees it and sets the extended
  // status back on failure.
  auto* ug = static_cast<UgMag*>(msg->data);
  msg->data = nullptr;
  if (ug == nullptr || msg->len < sizeof(UgMag)) {
    PR_ERR("upgrade request of %u bytes", msg->len);
    Free(ug);
    set_gw_ext_stat(EXT_STAT_NORMAL);
    return;
  }
  // Forces a terminator on the id, which comes from the message bytes.
  ug->dev_id[sizeof ug->dev_id - 1] = '\0';
  const bool sub = ug->dev_id[0] != '\0';
  cJSON* result = nullptr;
  int rc = sub ? http_device_check_upgrade_info_by_devid(ug->dev_id, ug->tp, &result)
               : http_gw_check_upgrade_info(ug->tp, &result);
  if (rc != 0) {
    if (sub) {
      PR_ERR("http_device_check_upgrade_info_by_devid %s error:%d", ug->dev_id, rc);
    } else {
      PR_ERR("http_gw_check_upgrade_info error:%d", rc);
    }
  } else {
    // A success with no result counts as a missing member.
    rc = result != nullptr ? gw_upgrade_info_fill(result, ug->tp, &ug->ug) : IOT_HTTPC_ERR_MEMBER;
    if (rc != 0) PR_ERR("__zb_httpc_err_proc error:%d", rc);
  }
  cJSON_Delete(result);
  if (rc == 0) {
    PR_DEBUG("ug_mag->dev_id:%s", ug->dev_id);
    inform(ug);
  } else {
    // Any fetch or fill failure reports the failed status for the device or sub-device named in
    // the request.
    report_status(ug->dev_id, ug->tp, GW_UG_STAT_FAILED);
    set_gw_ext_stat(EXT_STAT_NORMAL);
  }
  Free(ug);
}

void __gw_fw_ug__cb(TimerMsg* tm) {
  const GwFwCheckPeriods p = periods();
  // Network states 0 and 1 only re-arm with the offline period. Otherwise the none period is used
  // unless a firmware was offered, which uses the offered period.
  if (get_gw_nw_stat() <= 1) {
    rearm(tm, p.offline_ms);
    return;
  }
  uint32_t next = p.none_ms;
  cJSON* result = nullptr;
  if (const int rc = http_get_self_fm_ug_info(nullptr, &result); rc != 0) {
    PR_ERR("post msg error:%d", rc);
  } else if (result == nullptr) {
    PR_NOTICE("silent get gw firmware,no firmware available");
  } else if (auto* ug = static_cast<UgMag*>(Malloc(sizeof(UgMag))); ug == nullptr) {
    PR_ERR("malloc error");
  } else {
    memset(ug, 0, sizeof *ug);
    if (silent_fill(result, ug) != 0) {
      PR_ERR("http_get_self_fm_ug_info failed");
    } else {
      PR_NOTICE("silent get gw firmware");
      // Set before inform, which sets it back to normal unless the application started a download.
      set_gw_ext_stat(EXT_STAT_UPGRADING);
      inform(ug);
      next = p.offered_ms;
    }
    Free(ug);
  }
  cJSON_Delete(result);
  PR_NOTICE("silent get gw firmware finish");
  rearm(tm, next);
}
