/*
 * Builds the JSON bodies of the device core's cloud calls and posts them. Each public call checks
 * its inputs, assembles its body with format and esc, and passes it to post or post_secret, which
 * copy it into a Malloc buffer of a size the call chooses and hand it to __iot_common_post; a few
 * calls use iot_httpc_common_post directly instead. post_secret reads the URL, device id and
 * secret key from the get_gw_cntl record on every call. Camera log reports share one buffer,
 * g_log_buf, which httpc_ipc_log_buf_init must allocate first and httpc_ipc_log_up_lock guards.
 */
#include "zubo_iot_sdk/iot_cloud_api.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/iot_httpc.h"
#include "zubo_ipc_sdk/ipc_skills.h"

// Held for the whole of httpc_ipc_log_buf_init and httpc_ipc_log_report, so g_log_buf holds one
// log record at a time.
std::mutex httpc_ipc_log_up_lock;

namespace {

constexpr char kCadVer[] = "1.0.1";
constexpr char kCdVer[] = "1.0.0";
constexpr uint8_t kDevModuleType = 9;
constexpr size_t kVersionsSize = 512;

// Allocated once by httpc_ipc_log_buf_init and then kept; while it is null, httpc_ipc_log_report
// refuses with UNI_INVALID_PARM.
char* g_log_buf = nullptr;  // under httpc_ipc_log_up_lock

// Lets unique_ptr release Malloc memory with Free, both post's buffer and the skill text of
// activation.
struct MallocDeleter {
  void operator()(void* p) const { Free(p); }
};
using MallocText = std::unique_ptr<char, MallocDeleter>;

// false when the format fails.
bool vformat(std::string* out, const char* fmt, va_list args) {
  // The first vsnprintf only measures, and it consumes its va_list, so it gets a copy and the
  // second call still reads the arguments from the start.
  va_list copy;
  va_copy(copy, args);
  const int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return false;
  // n + 1 bytes leave room for the NUL that vsnprintf writes, and the resize then drops it: for
  // "%d" with 42, n is 2, the buffer 3 bytes and the result "42".
  out->assign(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out->data(), out->size(), fmt, args);
  out->resize(static_cast<size_t>(n));
  return true;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A format failure is not reported; the result is then simply empty.
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out;
  vformat(&out, fmt, args);
  va_end(args);
  return out;
}

// The text as the inside of a JSON string: ordinary values keep their bytes.
std::string esc(const char* text) {
  // cJSON prints the string quoted and escaped, and both quotes are cut off: a"b prints as "a\"b"
  // and gives a\"b. Any cJSON failure gives an empty text, so the field is then sent empty.
  cJSON* item = cJSON_CreateString(text);
  char* printed = item != nullptr ? cJSON_PrintUnformatted(item) : nullptr;
  cJSON_Delete(item);
  if (printed == nullptr) return {};
  std::string out(printed + 1, strlen(printed) - 2);
  cJSON_free(printed);
  return out;
}

// For texts that may be empty but must be given.
bool absent(const char* value, const char* name) {
  if (value != nullptr) return false;
  PR_ERR("%s is null", name);
  return true;
}

// Rejects null and empty text alike and logs the parameter's name; absent above lets empty text
// pass.
bool missing(const char* value, const char* name) {
  if (value != nullptr && value[0] != '\0') return false;
  PR_ERR("%s is null", name);
  return true;
}

// Posts body (none when null) in a buffer of buf_size bytes. A body that does
// not leave the time member's room is refused rather than cut.
int post(const char* url, const char* api, const char* ver, const char* uuid, const char* key, const char* dev_id,
         const std::string* body, size_t buf_size, const char* other, cJSON** result) {
  if (body == nullptr) return __iot_common_post(url, api, ver, uuid, key, dev_id, nullptr, 0, other, result);
  // The writer gets buf_size as the buffer's capacity and needs IOT_HTTPC_TIME_ROOM bytes past the
  // body, so with a 128-byte buffer the body may be at most 128 minus that room.
  if (body->size() + IOT_HTTPC_TIME_ROOM > buf_size) {
    PR_ERR("body of %zu bytes does not fit %zu", body->size(), buf_size);
    return UNI_INVALID_PARM;
  }
  MallocText buf(static_cast<char*>(Malloc(static_cast<int>(buf_size))));
  if (!buf) {
    PR_ERR("Malloc Fail.");
    return UNI_MALLOC_FAILED;
  }
  // The copy includes the terminating NUL; MallocText frees the buffer when the post returns, on
  // every path.
  memcpy(buf.get(), body->c_str(), body->size() + 1);
  return __iot_common_post(url, api, ver, uuid, key, dev_id, buf.get(), static_cast<uint32_t>(buf_size), other,
                           result);
}

// A call of the device itself to http_url under the secret key.
int post_secret(const char* api, const char* ver, const std::string* body, size_t buf_size, cJSON** result) {
  // The URL and credentials are read afresh on each call, so if any is empty every post_secret
  // call fails with UNI_INVALID_PARM.
  GwCntl* gw = get_gw_cntl();
  const char* url = http_url();
  if (missing(url, "url") || missing(gw->gw_if.id, "gw_id") || missing(gw->gw_ai.key, "active_key")) {
    return UNI_INVALID_PARM;
  }
  // No UUID is sent; the device's own id and secret key go with the call.
  return post(url, api, ver, nullptr, gw->gw_ai.key, gw->gw_if.id, body, buf_size, nullptr, result);
}

bool missing_result(cJSON** result) {
  if (result != nullptr) return false;
  PR_ERR("result is null");
  return true;
}

// A caller's JSON text as the body, in its length plus 32 bytes.
int post_caller_text(const char* api, const char* text, const char* name) {
  // The caller's text is sent as it stands, not escaped, so it must already be the whole JSON
  // body; no result is kept.
  if (missing(text, name)) return UNI_INVALID_PARM;
  const std::string body = text;
  return post_secret(api, "1.0", &body, body.size() + 32, nullptr);
}

// Entries of the device's attribute modules with their cloud firmware types.
template <typename Entry>
void for_each_module(const GwIf& gw_if, Entry entry) {
  // Bounded by GW_ATTR_MAX as well as attr_num, so a count above the array's size reads no further
  // entries.
  for (int i = 0; i < gw_if.attr_num && i < GW_ATTR_MAX; ++i) {
    uint8_t cloud_tp = 0;
    // A module whose type has no cloud firmware type is logged and left out of the list instead of
    // failing the call.
    if (gw_get_cloud_fw_tp(gw_if.attrs[i].tp, &cloud_tp) != 0) {
      PR_ERR("module type %u has no cloud type", gw_if.attrs[i].tp);
      continue;
    }
    entry(cloud_tp, gw_if.attrs[i].ver);
  }
}

// "[a,b,...]" from entries each followed by a comma; "[" alone when empty.
void close_list(std::string* text) {
  // Turns the trailing comma into the closing bracket, so "[" plus two entries gives "[e1,e2]";
  // with no entries the text stays "[", and callers test its size.
  if (text->back() == ',') text->back() = ']';
}

}  // namespace

int httpc_gw_get_urlcfg_v41(const char* url, const char* uuid, const char* auth_key, const char* region,
                            const char* token, cJSON** result) {
  if (missing(url, "url") || missing(uuid, "uuid") || missing(auth_key, "auth_key") || absent(region, "region") ||
      absent(token, "token") || missing_result(result)) {
    return UNI_INVALID_PARM;
  }
  // Token and region travel in the "other" text, and the body stays empty; both may be empty but
  // not null.
  const std::string other = "{\"token\":\"" + esc(token) + "\",\"region\":\"" + esc(region) + "\"}";
  return __iot_common_post(url, "zubo.device.config.get", "4.1", uuid, auth_key, nullptr, nullptr, 0,
                           other.c_str(), result);
}

int httpc_gw_region_cfg_get_v10(const char* url, const char* gw_id, const char* key, const char* region,
                                cJSON** result) {
  if (missing(url, "url") || missing(gw_id, "gw_id") || missing(key, "active_key") || absent(region, "region") ||
      missing_result(result)) {
    return UNI_INVALID_PARM;
  }
  // A fixed 128-byte buffer: post refuses a region long enough that the body and time room no
  // longer fit.
  const std::string body = "{\"region\":\"" + esc(region) + "\", \"env\":\"prod\"}";
  return post(url, "zubo.device.region.config.get", "1.0", nullptr, key, gw_id, &body, 128, nullptr, result);
}

int http_gw_active_v41(cJSON** result) {
  GwCntl* gw = get_gw_cntl();
  const GwIf& gw_if = gw->gw_if;
  const char* url = http_active_url();
  char* skill_text = nullptr;
  // The skill text may stay null; the MallocText takes it, so Free runs on every return below.
  httpc_ipc_get_active_skills(&skill_text);
  const MallocText skill(skill_text);
  PR_DEBUG("skill_param:%s", skill ? skill.get() : "");
  // Every identity and version text used for activation must be non-empty, while devId and hid are
  // optional and added only when present.
  if (url[0] == '\0' || gw->gw_bi.uuid[0] == '\0' || gw->gw_bi.auth_key[0] == '\0' || gw_if.pk[0] == '\0' ||
      gw_if.swv[0] == '\0' || gw_if.pv[0] == '\0' || gw_if.bv[0] == '\0') {
    PR_ERR("Input Invalid");
    return UNI_INVALID_PARM;
  }

  std::string modules = "[";
  // Devices with abi below 2 list their own entry of type kDevModuleType with dev_swv first; the
  // attribute modules follow.
  if (gw_if.abi < 2) {
    modules += format("{\"type\":%d,\"softVer\":\"%s\",\"online\":%s},", kDevModuleType, gw_if.dev_swv, "true");
  }
  for_each_module(gw_if, [&](uint8_t tp, const char* ver) {
    modules += format("{\"type\":%d,\"softVer\":\"%s\",\"online\":%s},", tp, ver, "true");
  });
  close_list(&modules);
  // Only "[" is left when no entry was added, and then the modules member is left out of the body.
  if (modules.size() <= 2) modules.clear();
  PR_DEBUG("modules:%s", modules.c_str());
  // isFK is true exactly when get_fk_marker returns non-null.
  const std::string options = format("{\"isFK\":%s}", get_fk_marker() != nullptr ? "true" : "false");
  PR_DEBUG("options:%s", options.c_str());

  // The texts are JSON sent as JSON string values.
  const std::string modules_value = esc(modules.c_str());
  const std::string skill_value = skill ? esc(skill.get()) : std::string();
  std::string body = "{\"token\":\"" + esc(gw->gw_wsm.token) + "\",\"softVer\":\"" + esc(gw_if.swv) +
                     "\",\"productKey\":\"" + esc(gw_if.pk) + "\",\"protocolVer\":\"" + esc(gw_if.pv) +
                     "\",\"baselineVer\":\"" + esc(gw_if.bv) + "\"";
  if (gw_if.id[0] != '\0') body += ",\"devId\":\"" + esc(gw_if.id) + "\"";
  if (gw->serial_no != nullptr && gw->serial_no[0] != '\0') body += ",\"hid\":\"" + esc(gw->serial_no) + "\"";
  if (!modules.empty()) body += ",\"modules\":\"" + modules_value + "\"";
  if (skill) body += ",\"skillParam\":\"" + skill_value + "\"";
  body += std::string(",\"cadVer\":\"") + kCadVer + "\",\"cdVer\":\"" + kCdVer + "\",\"options\":\"" +
          esc(options.c_str()) + "\"}";

  // The base size counts the escaped modules and skill texts plus fixed margins: a 300-byte
  // modules value and a 100-byte skill value give 300 + 266 + 100 + 10 = 676 bytes, raised below
  // when the body and its time room need more.
  size_t size = modules.empty() ? 256 : modules_value.size() + 266;
  if (skill) size += skill_value.size() + 10;
  // Long identity texts (a serial number has no bound) must not cut the body.
  if (body.size() + IOT_HTTPC_TIME_ROOM > size) size = body.size() + IOT_HTTPC_TIME_ROOM;
  // Activation goes with the UUID and auth key, and the device id argument is null.
  return post(url, "zubo.device.active", "4.1", gw->gw_bi.uuid, gw->gw_bi.auth_key, nullptr, &body, size, nullptr,
              result);
}

int gw_reset_by_gwid(const char* gw_id) {
  GwCntl* gw = get_gw_cntl();
  const char* url = http_url();
  if (missing(url, "url") || missing(gw_id, "gw_id") || missing(gw->gw_ai.key, "active_key")) {
    return UNI_INVALID_PARM;
  }
  // Unlike post_secret, the device id is the caller's gw_id while the secret key is still the
  // device's; there is no body and no result.
  return post(url, "zubo.device.reset", "4.0", nullptr, gw->gw_ai.key, gw_id, nullptr, 0, nullptr, nullptr);
}

int http_gw_get_timer(int offset, int limit, cJSON** result) {
  if (missing_result(result)) return UNI_INVALID_PARM;
  // offset and limit are sent as JSON strings, e.g. "offset":"0"; post refuses a body that with
  // its time room exceeds the 200-byte buffer.
  const std::string body = "{\"devId\":\"" + esc(get_gw_cntl()->gw_if.id) + "\",\"offset\":\"" +
                           std::to_string(offset) + "\",\"limit\":\"" + std::to_string(limit) + "\"}";
  return post_secret("zubo.device.timer.get", "4.0", &body, 200, result);
}

int http_gw_get_timer_cnt(int last_fetch_time, cJSON** result) {
  if (missing_result(result)) return UNI_INVALID_PARM;
  const std::string body = "{\"devId\":\"" + esc(get_gw_cntl()->gw_if.id) + "\",\"lastFetchTime\":\"" +
                           std::to_string(last_fetch_time) + "\"}";
  return post_secret("zubo.device.timer.count", "4.0", &body, 200, result);
}

int http_gw_check_upgrade_info(int type, cJSON** result) {
  if (missing_result(result)) return UNI_INVALID_PARM;
  // post refuses this body if it and the time room exceed 64 bytes.
  const std::string body = format("{\"type\":%d}", type);
  return post_secret("zubo.device.upgrade.get", "4.2", &body, 64, result);
}

int http_device_check_upgrade_info_by_devid(const char* sub_id, int type, cJSON** result) {
  if (missing(sub_id, "sub_id") || missing_result(result)) return UNI_INVALID_PARM;
  const std::string body = "{\"subId\":\"" + esc(sub_id) + "\",\"type\":" + std::to_string(type) + "}";
  return post_secret("zubo.device.upgrade.get", "4.2", &body, 200, result);
}

int http_gw_upgrd_stat_update(int type, int status) {
  // No result is asked for; only the return code tells success.
  const std::string body = format("{\"type\":%d,\"upgradeStatus\":%d}", type, status);
  return post_secret("zubo.device.upgrade.status.update", "4.1", &body, 200, nullptr);
}

int http_dev_upgrd_stat_update(const char* sub_id, int type, int status) {
  if (missing(sub_id, "sub_id")) return UNI_INVALID_PARM;
  const std::string body =
      "{\"subId\":\"" + esc(sub_id) + "\"" + format(",\"upgradeStatus\":%d,\"type\":%d}", status, type);
  return post_secret("zubo.device.upgrade.status.update", "4.1", &body, 200, nullptr);
}

int http_gw_update_version_v41() {
  const GwIf& gw_if = get_gw_cntl()->gw_if;
  std::string vers = "[";
  // The device's own entry, type 0 with all its version texts, always comes first, so the list is
  // never empty.
  vers += format("{\"type\":%d,\"protocolVer\":\"%s\",", 0, gw_if.pv);
  vers += format("\"baselineVer\":\"%s\",\"softVer\":\"%s\",\"cadVer\":\"%s\",\"cdVer\":\"%s\"},", gw_if.bv,
                 gw_if.swv, kCadVer, kCdVer);
  if (gw_if.abi < 2) vers += format("{\"type\":%d,\"softVer\":\"%s\"},", kDevModuleType, gw_if.dev_swv);
  for_each_module(gw_if, [&](uint8_t tp, const char* ver) { vers += format("{\"type\":%d,\"softVer\":\"%s\"},", tp, ver); });
  close_list(&vers);
  // Lists of kVersionsSize bytes or more are refused before posting, measured before escaping.
  if (vers.size() < 3 || vers.size() >= kVersionsSize) {
    PR_ERR("vers is null");
    return UNI_INVALID_PARM;
  }
  const std::string value = esc(vers.c_str());
  const std::string body = "{\"versions\":\"" + value + "\"}";
  // The buffer is the escaped list plus a 128-byte margin for the member name, braces and time
  // room.
  const int ret = post_secret("zubo.device.versions.update", "4.1", &body, value.size() + 128, nullptr);
  if (ret != 0) PR_ERR("httpc_gw_update_if_v41 err:%d", ret);
  return ret;
}

int http_dev_update_version(const char* sub_id, int type, const char* sw_ver, const GwAttr* modules,
                            int module_num) {
  if (missing(sub_id, "sub_id") || missing(sw_ver, "sw_ver")) return UNI_INVALID_PARM;
  // A positive module_num needs the array; zero or a negative count sends only the sub-device's
  // own entry.
  if (module_num > 0 && modules == nullptr) {
    PR_ERR("vers is null");
    return UNI_INVALID_PARM;
  }
  std::string body = "{\"subId\":\"" + esc(sub_id) + "\", \"versions\":[";
  body += "{\"type\":" + std::to_string(type) + ",\"softVer\":\"" + esc(sw_ver) + "\"},";
  for (int i = 0; i < module_num; ++i) {
    body += "{\"type\":" + std::to_string(modules[i].tp) + ",\"softVer\":\"" + esc(modules[i].ver) + "\"},";
  }
  // The list always ends with the comma after at least the sub-device's own entry, and that comma
  // becomes the closing bracket.
  body.back() = ']';
  body += "}";
  // A fixed kVersionsSize buffer: post refuses a body that with its time room is longer.
  return post_secret("zubo.device.versions.update", "4.1", &body, kVersionsSize, nullptr);
}

int http_dynamic_cfg_get(cJSON** result) {
  if (missing_result(result)) return UNI_INVALID_PARM;
  return post_secret("zubo.device.dynamic.config.get", "1.0", nullptr, 0, result);
}

int httpc_dynamic_cfg_ack(const char* ack_id) {
  if (missing(ack_id, "ackid")) return UNI_INVALID_PARM;
  const std::string body = "{\"ackId\":\"" + esc(ack_id) + "\"}";
  return post_secret("zubo.device.dynamic.config.ack", "1.0", &body, 128, nullptr);
}

int http_get_self_fm_ug_info(const char* sub_id, cJSON** result) {
  if (missing_result(result)) return UNI_INVALID_PARM;
  // A null sub_id sends subId as JSON null rather than leaving the member out.
  const std::string body = sub_id != nullptr ? "{\"subId\":\"" + esc(sub_id) + "\"}" : "{\"subId\":null}";
  return post_secret("zubo.device.upgrade.silent.get", "4.2", &body, 128, result);
}

int http_dev_update_skill(const char* sub_id, const char* skill) {
  if (missing(skill, "skill")) return UNI_INVALID_PARM;
  // The skill JSON is escaped into a string value, and the buffer grows with it: the escaped text
  // plus 70 bytes.
  const std::string value = esc(skill);
  const std::string body = sub_id != nullptr ? "{\"subId\":\"" + esc(sub_id) + "\",\"skill\":\"" + value + "\"}"
                                             : "{\"skill\":\"" + value + "\"}";
  return post_secret("zubo.device.skill.update", "1.0", &body, value.size() + 70, nullptr);
}

int httpc_get_self_oss_info_v10(cJSON** result, int type) {
  if (missing_result(result)) return UNI_INVALID_PARM;
  // Only type 1 asks for video data storage; the flag goes as the string "true" or "false", not a
  // JSON boolean.
  const std::string body = format("{\"withVideoDataStorage\":\"%s\"}", type == 1 ? "true" : "false");
  return post_secret("zubo.device.storage.config.get", "1.1", &body, 128, result);
}

int http_get_self_oss_info(cJSON** result, int type) {
  if (missing_result(result)) return UNI_INVALID_PARM;
  // Any type other than 1 asks for Motion.
  const std::string body = type == 1 ? "{\"type\":\"MediaStor\"}" : "{\"type\":\"Motion\"}";
  return post_secret("zubo.device.storage.config.get", "3.1", &body, 128, result);
}

int http_upload_timer_log(const char* timer_info) {
  return post_caller_text("zubo.device.timer.log.upload", timer_info, "timer_info");
}

int http_put_cloud_config(const char* param) {
  return post_caller_text("zubo.device.construction.config.upload", param, "param");
}

int http_gw_property_save(const char* data) { return post_caller_text("zubo.device.property.save", data, "data"); }

int http_gw_get_delete_status(int* status) {
  if (status == nullptr) {
    PR_ERR("NULL input");
    return UNI_INVALID_PARM;
  }
  // The answer is read from the return code alone: success and two specific errors each map to a
  // status.
  const int ret = post_secret("zubo.device.delete.status.get", "1.0", nullptr, 0, nullptr);
  if (ret == 0) {
    *status = 0;
  } else if (ret == IOT_HTTPC_ERR_RESET_FACTORY) {
    *status = 2;
  } else if (ret == IOT_HTTPC_ERR_GW_NOT_EXIST) {
    *status = 1;
  } else {
    // Any other error leaves *status unchanged and is returned.
    PR_ERR("httpc_gw_delete_status_get_v10 error:%d", ret);
    return ret;
  }
  PR_NOTICE("delete status:%d", *status);
  return 0;
}

int http_get_restriction_config(cJSON** result) {
  if (missing_result(result)) return UNI_INVALID_PARM;
  return post_secret("zubo.device.restriction.config.get", "1.0", nullptr, 0, result);
}

int httpc_iot_certificate_get_v10(cJSON** result, const char* domain) {
  if (missing_result(result) || missing(domain, "data")) return UNI_INVALID_PARM;
  const std::string body = "{\"domain\":\"" + esc(domain) + "\"}";
  // The body is checked against the 128-byte stack buffer before the copy, so memcpy stays inside
  // it.
  if (body.size() + IOT_HTTPC_TIME_ROOM > 128) {
    PR_ERR("domain of %zu bytes too long", strlen(domain));
    return UNI_INVALID_PARM;
  }
  char buf[128];
  memcpy(buf, body.c_str(), body.size() + 1);
  // Posted through iot_httpc_common_post, which takes no URL or key here, with the device's id.
  return iot_httpc_common_post("zubo.device.domain.certificate.get", "1.0", nullptr, get_gw_cntl()->gw_if.id, buf,
                               sizeof(buf), nullptr, result);
}

int httpc_iot_cloud_storage_encrypt_key_get(cJSON** result) {
  if (missing_result(result)) return UNI_INVALID_PARM;
  return iot_httpc_common_post("zubo.device.ipc.storage.secret.get", "1.0", nullptr, get_gw_cntl()->gw_if.id,
                               nullptr, 0, nullptr, result);
}

int http_get_dev_token_create(cJSON** result) {
  if (missing_result(result)) return UNI_INVALID_PARM;
  return iot_httpc_common_post("zubo.device.token.create", "1.0", nullptr, get_gw_cntl()->gw_if.id, nullptr, 0,
                               nullptr, result);
}

int http_put_rst_log(const char* rs_data) {
  if (missing(rs_data, "rs_data")) return UNI_INVALID_PARM;
  const std::string value = esc(rs_data);
  const std::string body = "{\"data\":\"" + value + "\"}";
  // No version text is given for this call.
  return post_secret("atop.online.debug.log", nullptr, &body, value.size() + 70, nullptr);
}

int httpc_ipc_log_buf_init() {
  std::lock_guard lock(httpc_ipc_log_up_lock);
  // Repeated calls keep the first buffer and return 0.
  if (g_log_buf != nullptr) return 0;
  g_log_buf = static_cast<char*>(Malloc(HTTPC_IPC_LOG_BUF_SIZE));
  return g_log_buf != nullptr ? 0 : UNI_MALLOC_FAILED;
}

int httpc_ipc_log_report(const char* path, int line, const char*, int log_type, const char* fmt, ...) {
  std::lock_guard lock(httpc_ipc_log_up_lock);
  // Refused until httpc_ipc_log_buf_init has allocated the shared buffer.
  if (g_log_buf == nullptr) return UNI_INVALID_PARM;
  if (fmt == nullptr) return UNI_LOG_FORMAT_FAILED;
  const char* file = "Null";
  if (path != nullptr) {
    file = path;
    // The file name is what follows the last slash or backslash: "src/ipc/log.cpp" gives
    // "log.cpp".
    for (const char* p = path; *p != '\0'; ++p) {
      if (*p == '/' || *p == '\\') file = p + 1;
    }
  }
  va_list args;
  va_start(args, fmt);
  std::string message;
  const bool formatted = vformat(&message, fmt, args);
  va_end(args);
  if (!formatted) return UNI_LOG_FORMAT_FAILED;
  std::string text;
  // Type 1 lines get a local-time prefix "[MM-DD hh:mm:ss ZUBO][file:line] ", with the month
  // counted from 1.
  if (log_type == 1) {
    UniTm tm{};
    uni_time_get_cur_local_tm(&tm);
    text = format("[%02d-%02d %02d:%02d:%02d %s][%s:%d] ", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec, "ZUBO", file, line);
  }
  text += message;

  cJSON* root = cJSON_CreateObject();
  if (root == nullptr) return UNI_MALLOC_FAILED;
  // Types 1 and 2 set the record's type; any other log_type sends only the data member.
  if (log_type == 1) cJSON_AddStringToObject(root, "type", "ipc_log");
  if (log_type == 2) cJSON_AddStringToObject(root, "type", "zubo_p2p_log");
  char* printed = cJSON_AddStringToObject(root, "data", text.c_str()) != nullptr ? cJSON_PrintUnformatted(root) : nullptr;
  cJSON_Delete(root);
  if (printed == nullptr) return UNI_MALLOC_FAILED;
  const size_t len = strlen(printed);
  // The printed record with its NUL must fit the shared buffer; a longer record is refused, not
  // cut.
  if (len >= HTTPC_IPC_LOG_BUF_SIZE) {
    cJSON_free(printed);
    PR_ERR("log record of %zu bytes over %d", len, HTTPC_IPC_LOG_BUF_SIZE);
    return UNI_COM_ERROR;
  }
  memcpy(g_log_buf, printed, len + 1);
  cJSON_free(printed);
  // The post runs while the lock is held, so no other report overwrites g_log_buf while it is
  // being sent.
  return iot_httpc_common_post("zubo.device.log.report", "1.0", nullptr, get_gw_cntl()->gw_if.id, g_log_buf,
                               HTTPC_IPC_LOG_BUF_SIZE, nullptr, nullptr);
}

// Forwards to http_log_seq_init and returns its result.
int iot_httpc_log_seq_init() { return http_log_seq_init(); }
