/*
 * Keeps the P2P password and the cloud's P2P configuration in the device database and hands them
 * to the P2P layer. The password is read from "p2p_pwd". When it is absent, zubo_ipc_p2p_get_pw
 * and iot_permit_mqtt_connect_cb make an 8-character one, report it to the cloud and store it only
 * after the report succeeds. g_pw_ready caches that a password exists, and the reset hook clears
 * it together with the stored records. The configuration is fetched as JSON, stored as text under
 * "p2p_auth_info", and parsed again on every read through load_auth_info.
 */
#include "zubo_ipc_sdk/p2p/common/zubo_ipc_p2p_auth.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/zubo_iot_api.h"
#include "zubo_ipc_sdk/https/httpc_ipc.h"
#include "zubo_ipc_sdk/ipc_skills.h"

namespace {

constexpr char kPwdKey[] = "p2p_pwd";
constexpr char kAuthInfoKey[] = "p2p_auth_info";
constexpr char kTypeKey[] = "p2p_type";
// Attempts of zubo_ipc_p2p_get_pw; each failed one sleeps 500 ms, so a caller can block for about
// 10 s.
constexpr int kPwReports = 20;
// Failed permission checks tolerated before the gateway is marked with the password-failure
// status.
constexpr int kPermitFailLimit = 20;
constexpr int kJsonError = -802;

// Read-else-make-report-store of the password is one step for every caller.
std::mutex g_pw_mutex;
int32_t g_pw_ready = 0;    // guarded by g_pw_mutex
int32_t g_permit_fail = 0;  // guarded by g_pw_mutex

// A stored record as text up to its first terminator; false when unreadable.
bool read_text(const char* key, std::string* out) {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  // A null buffer counts as unreadable; a read buffer is freed right after its text is copied.
  if (iot_wd_common_read(key, &data, &len) != 0 || data == nullptr) return false;
  const char* text = reinterpret_cast<const char*>(data);
  // strnlen bounds the text by the record length, so a record without a terminator is not read
  // past its end. A reset record (one zero byte) reads as empty, which every caller treats as
  // nothing stored.
  out->assign(text, strnlen(text, len));
  iot_wd_common_free(data);
  return true;
}

int write_text(const char* key, const char* text, uint32_t size) {
  return iot_wd_common_write(key, reinterpret_cast<const uint8_t*>(text), size);
}

// 8 characters of [0-9A-Za-z] from the secure random source, terminated.
bool make_password(char out[P2P_PW_SIZE]) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  uint8_t picks[P2P_PW_LEN];
  // The third argument is the alphabet's 62 letters; each pick indexes kAlphabet directly, so it
  // must come back below 62.
  if (uni_system_get_random_bytes(picks, P2P_PW_LEN, sizeof(kAlphabet) - 1) != 0) return false;
  for (int i = 0; i < P2P_PW_LEN; ++i) out[i] = kAlphabet[picks[i]];
  out[P2P_PW_LEN] = '\0';
  return true;
}

// Reports the password; the reply tree is deleted in every case.
int report_password(const char* password) {
  cJSON* result = nullptr;
  const int rc = httpc_ipc_p2p_passwd_update(password, &result);
  cJSON_Delete(result);
  return rc;
}

void copy_member(const cJSON* root, const char* name, char* dest, size_t size) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, name);
  // Absent or non-string members leave dest as it was (callers zero it first); longer texts are
  // cut to size - 1 characters.
  if (cJSON_IsString(item) && item->valuestring != nullptr) snprintf(dest, size, "%s", item->valuestring);
}

// The stored configuration parsed: 0, -1 nothing stored, -802 not JSON.
int load_auth_info(cJSON** root) {
  std::string text;
  if (!read_text(kAuthInfoKey, &text) || text.empty()) {
    PR_ERR("read p2p_auth_info fails ..%d", -1);
    return -1;
  }
  *root = cJSON_Parse(text.c_str());
  if (*root == nullptr) {
    PR_ERR("parse json fails");
    return kJsonError;
  }
  return 0;
}

}  // namespace

int zubo_ipc_p2p_update_pw(const char* password) {
  PR_DEBUG("p2p passwd report");
  const int rc = report_password(password);
  if (rc != 0) PR_DEBUG("passwd update failed");
  return rc;
}

int zubo_ipc_p2p_read_pw(char* buf) {
  std::lock_guard lock(g_pw_mutex);
  std::string stored;
  if (!read_text(kPwdKey, &stored) || stored.empty()) return -1;
  snprintf(buf, P2P_PW_SIZE, "%s", stored.c_str());
  return 0;
}

int zubo_ipc_p2p_get_pw(char* buf) {
  std::lock_guard lock(g_pw_mutex);
  std::string stored;
  if (read_text(kPwdKey, &stored) && !stored.empty()) {
    PR_DEBUG("get p2p passwd");
    snprintf(buf, P2P_PW_SIZE, "%s", stored.c_str());
    return 0;
  }
  // Each attempt makes a fresh password and reports it; a failed generation also counts as an
  // attempt and sleeps.
  for (int attempt = 0; attempt < kPwReports; ++attempt) {
    char password[P2P_PW_SIZE];
    if (make_password(password)) {
      PR_DEBUG("p2p passwd change");
      if (report_password(password) == 0) {
        memcpy(buf, password, P2P_PW_SIZE);
        // Stored only after a successful report, so the database never holds a password the cloud
        // was not told; the write's result is not checked.
        write_text(kPwdKey, password, P2P_PW_SIZE);
        g_pw_ready = 1;
        return 0;
      }
    }
    PR_ERR("passwd update failed [%d]", attempt);
    uni_system_sleep(500);
  }
  PR_ERR("p2p passwd update failed");
  return -1;
}

int iot_permit_mqtt_connect_cb() {
  std::lock_guard lock(g_pw_mutex);
  // Once ready, later checks return without touching the database.
  if (g_pw_ready == 1) return 0;
  std::string stored;
  if (read_text(kPwdKey, &stored) && !stored.empty()) {
    PR_DEBUG("get p2p passwd");
    g_pw_ready = 1;
    return 0;
  }
  char password[P2P_PW_SIZE];
  PR_DEBUG("p2p passwd change");
  // Only one attempt per call; the device core retries by asking again before its next connect.
  if (make_password(password) && report_password(password) == 0) {
    write_text(kPwdKey, password, P2P_PW_SIZE);
    g_pw_ready = 1;
    g_permit_fail = 0;
    set_gw_ext_stat(EXT_STAT_NORMAL);
    return 0;
  }
  PR_ERR("passwd update failed %d\n", g_permit_fail);
  // over is taken before the increment, so with a limit of 20 the first 21 failures (counts 0 to
  // 20) leave the status alone and the 22nd and later set it.
  const bool over = g_permit_fail > kPermitFailLimit;
  ++g_permit_fail;
  g_pw_ready = 0;
  if (over) set_gw_ext_stat(EXT_STAT_P2P_PWD_FAIL);
  return -1;
}

int zubo_ipc_get_p2p_auth_proc() {
  cJSON* result = nullptr;
  const int rc = httpc_ipc_p2p_cfg_get(P2P_AUTH_TYPE_OWN, &result);
  char* text = result != nullptr ? cJSON_PrintUnformatted(result) : nullptr;
  int ret = rc;
  if (text == nullptr) {
    PR_ERR("get p2p auth failed");
    // No reply text gives -1 even when rc is 0; with a reply, rc is returned as is and the text is
    // stored only when rc is 0.
    ret = -1;
  } else {
    if (rc == 0) {
      PR_DEBUG("SY P2P AUTH stored");
      // The length includes the terminator, so read_text later finds the end.
      write_text(kAuthInfoKey, text, static_cast<uint32_t>(strlen(text) + 1));
    }
    cJSON_free(text);
  }
  cJSON_Delete(result);
  return ret;
}

int zubo_ipc_check_p2p_auth_update() {
  PR_DEBUG("check p2p auth update or not");
  std::string info;
  std::string type;
  if (read_text(kAuthInfoKey, &info) && read_text(kTypeKey, &type) && !info.empty() && !type.empty()) {
    char* end = nullptr;
    const long value = strtol(type.c_str(), &end, 10);
    // The type text must be exactly the decimal form of 4: "4" passes, "04" or "4x" fail and force
    // a new fetch.
    if (std::to_string(value) == type && value == P2P_AUTH_TYPE_OWN) {
      PR_DEBUG("no need update p2p_auth_info from service");
      return 0;
    }
  }
  PR_NOTICE("update p2p_auth_info from service, type %d", P2P_AUTH_TYPE_OWN);
  int failures = 0;
  // Retries once a second with no limit, so the caller blocks until a fetch and store returns 0.
  while (zubo_ipc_get_p2p_auth_proc() != 0) {
    ++failures;
    uni_system_sleep(1000);
    if (failures % 5 == 0) PR_NOTICE("get p2p auth retry cnt[%d]", failures);
  }
  PR_DEBUG("get p2p auth info from service");
  // "4" with its terminator, written only after the configuration was stored, so the next check
  // skips the fetch.
  write_text(kTypeKey, "4", 2);
  return 0;
}

int zubo_ipc_p2p_get_auth_param(zubo_ipc_p2p_auth_param_t* param) {
  if (param == nullptr) {
    PR_ERR("invalid param");
    return -2;
  }
  *param = zubo_ipc_p2p_auth_param_t{};
  cJSON* root = nullptr;
  if (const int rc = load_auth_info(&root); rc != 0) return rc;
  copy_member(root, "initStr", param->init_str, sizeof(param->init_str));
  copy_member(root, "crcKey", param->crc_key, sizeof(param->crc_key));
  copy_member(root, "p2pKey", param->p2p_key, sizeof(param->p2p_key));
  copy_member(root, "p2pId", param->p2p_id, sizeof(param->p2p_id));
  copy_member(root, "wakeupServerKey", param->wakeup_key, sizeof(param->wakeup_key));
  const cJSON* servers = cJSON_GetObjectItemCaseSensitive(root, "wakeupServerList");
  // Takes at most the first three entries; a missing list or a non-array skips the loop and leaves
  // the servers empty.
  for (int i = 0; i < 3 && cJSON_IsArray(servers); ++i) {
    const cJSON* item = cJSON_GetArrayItem(servers, i);
    if (cJSON_IsString(item) && item->valuestring != nullptr) {
      snprintf(param->wakeup_servers[i], sizeof(param->wakeup_servers[i]), "%s", item->valuestring);
    }
  }
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(root, "type");
  param->type = cJSON_IsNumber(type) ? type->valueint : 2;
  cJSON_Delete(root);
  return 0;
}

int zubo_ipc_p2p_get_id(char* dest) {
  if (dest == nullptr) {
    PR_ERR("input error");
    return -2;
  }
  cJSON* root = nullptr;
  if (const int rc = load_auth_info(&root); rc != 0) return rc;
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(root, "p2pId");
  if (cJSON_IsString(id) && id->valuestring != nullptr) {
    // dest is written up to the 30 bytes of the p2p_id field.
    snprintf(dest, sizeof(zubo_ipc_p2p_auth_param_t::p2p_id), "%s", id->valuestring);
  }
  cJSON_Delete(root);
  return 0;
}

int zubo_ipc_p2p_get_key(char* dest) {
  snprintf(dest, P2P_LOCAL_KEY_SIZE, "%s", get_gw_cntl()->gw_ai.lckey);
  return 0;
}

int zubo_ipc_p2p_get_username(char* dest) {
  memcpy(dest, P2P_USER_NAME, sizeof(P2P_USER_NAME));
  return 0;
}

int zubo_ipc_get_p2p_auth(zubo_ipc_p2p_auth_t* auth) {
  if (auth == nullptr) {
    PR_ERR("Invalid Param");
    return -2;
  }
  *auth = zubo_ipc_p2p_auth_t{};
  zubo_ipc_p2p_get_username(auth->user);
  // Its result is ignored: on failure the password stays empty from the clearing above, after up
  // to twenty reports with half-second sleeps.
  zubo_ipc_p2p_get_pw(auth->password);
  zubo_ipc_p2p_get_key(auth->local_key);
  return 0;
}

void iot_gw_reset_cb() {
  PR_DEBUG("__begin");
  std::lock_guard lock(g_pw_mutex);
  const char empty = '\0';
  // Each record is overwritten with one zero byte; since readers treat empty as absent, the next
  // calls fetch the configuration again and make a new password.
  if (write_text(kAuthInfoKey, &empty, 1) != 0) PR_ERR("reset  p2p_auth_info failed");
  if (write_text(kPwdKey, &empty, 1) != 0) PR_ERR("reset  p2p_pwd failed");
  if (write_text(kTypeKey, &empty, 1) != 0) PR_ERR("reset  p2p_type failed");
  // The stored password is gone: the next permission check makes a new one.
  g_pw_ready = 0;
}

int zubo_ipc_p2p_reboot() {
  PR_DEBUG("p2p unlike error ,reboot system");
  iot_gw_reset_cb();
  // The application is asked for reset 2 only when it installed a reset callback.
  if (auto* reset = get_gw_cntl()->cbs.reset_cb; reset != nullptr) reset(2);
  return 0;
}
