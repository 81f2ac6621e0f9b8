/*
 * Builds the request bodies of the camera's cloud calls and hands them to iot_httpc_common_post,
 * with this device's id or a given one. Each public call checks its kind and pointers, then takes
 * one of three paths. post sends no body, or copies a text into a zeroed buffer of a set size.
 * post_text sizes that buffer from the text. post_member builds a small JSON object with cJSON and
 * posts its printed form in a buffer of fixed size. The *_v variants take the device id, and the
 * short wrappers pass own_id() together with a set kind or type.
 */
#include "zubo_ipc_sdk/https/httpc_ipc.h"

#include <cstring>
#include <memory>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_iot_sdk/iot_httpc.h"

namespace {

// Room a caller's text gets beyond its length.
constexpr size_t kTextRoom = 30;
// Buffer for the one-member and two-member JSON bodies. E.g. {"password":""} is 15 characters, so
// a password passes only while the printed object stays under 128 bytes, at most 112 characters
// before escaping.
constexpr size_t kFixedBodySize = 128;
// Body buffer of the numeric-type P2P request; {"type":N} stays well below 64 bytes.
constexpr size_t kTypeBodySize = 64;
// Smaller body buffer of the numeric-type AI config request.
constexpr size_t kAiTypeBodySize = 32;

// Shared by the self, human, preset, AI and face storage-config calls, which differ in version and
// type text.
constexpr char kStorageCfgApi[] = "zubo.device.storage.config.get";

struct FreeDeleter {
  void operator()(char* p) const { Free(p); }
};

// This device's id from the gateway control block; used whenever a call is made without a gw_id.
const char* own_id() { return get_gw_cntl()->gw_if.id; }

// Logs the argument's name when it is null, so a rejected call says which argument was missing.
bool is_null(const void* arg, const char* name) {
  if (arg != nullptr) return false;
  PR_ERR("%s is null", name);
  return true;
}

// Posts text (none when null) from a zeroed buffer of size bytes, whose
// capacity the post fills with its time member. A text that does not fit is
// refused, never cut.
int post(const char* api, const char* ver, const char* gw_id, const char* text, size_t size, cJSON** result,
         const char* oom_msg = "Malloc Fail.") {
  // No text: the call is posted with no body and size 0, whatever size was given.
  if (text == nullptr) return iot_httpc_common_post(api, ver, nullptr, gw_id, nullptr, 0, nullptr, result);
  const size_t len = strlen(text);
  // len equal to size is refused too, so at least one zero byte follows the text.
  if (len >= size) {
    PR_ERR("body of %zu bytes does not fit %zu", len, size);
    return UNI_INVALID_PARM;
  }
  // Freed by FreeDeleter on every return, including after the post.
  std::unique_ptr<char, FreeDeleter> buf(static_cast<char*>(Malloc(static_cast<int>(size))));
  if (!buf) {
    PR_ERR("%s", oom_msg);
    return UNI_MALLOC_FAILED;
  }
  // Zeroing first leaves every byte after the text as a terminator.
  memset(buf.get(), 0, size);
  memcpy(buf.get(), text, len);
  // The full buffer size is passed, not the text length.
  return iot_httpc_common_post(api, ver, nullptr, gw_id, buf.get(), static_cast<uint32_t>(size), nullptr, result);
}

// The caller's text in a buffer of its length plus the room.
int post_text(const char* api, const char* ver, const char* gw_id, const char* text, cJSON** result,
              const char* oom_msg = "Malloc Fail.") {
  // Example: a 100-character body gets a 130-byte buffer, so the length test in post always passes
  // here.
  return post(api, ver, gw_id, text, strlen(text) + kTextRoom, result, oom_msg);
}

// An object filled by add and printed by cJSON (texts escaped).
template <typename Add>
int post_member(const char* api, const char* ver, const char* gw_id, size_t size, cJSON** result, Add add) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> obj(cJSON_CreateObject(), cJSON_Delete);
  // A failed create, a failed add or a failed print each leave printed null, and each is logged
  // and returned as a memory failure.
  char* printed = obj && add(obj.get()) ? cJSON_PrintUnformatted(obj.get()) : nullptr;
  if (printed == nullptr) {
    PR_ERR("Malloc Fail.");
    return UNI_MALLOC_FAILED;
  }
  // The printed text is checked against size by post; cJSON escaping can make it longer than its
  // inputs.
  const int ret = post(api, ver, gw_id, printed, size, result);
  // The printed text comes from cJSON's allocator, so it is released with cJSON_free, not Free.
  cJSON_free(printed);
  return ret;
}

// Posts {"type":"<type>"} in a 128-byte buffer, with type escaped by cJSON.
int post_type_text(const char* api, const char* ver, const char* gw_id, const char* type, cJSON** result) {
  return post_member(api, ver, gw_id, kFixedBodySize, result,
                     [&](cJSON* o) { return cJSON_AddStringToObject(o, "type", type) != nullptr; });
}

// The type goes in as a JSON number, e.g. {"type":1}, in a buffer of the given size.
int post_type_number(const char* api, const char* ver, const char* gw_id, int type, size_t size, cJSON** result) {
  return post_member(api, ver, gw_id, size, result,
                     [&](cJSON* o) { return cJSON_AddNumberToObject(o, "type", type) != nullptr; });
}

}  // namespace

// ---- Storage configuration ---------------------------------------------------

int httpc_ipc_oss_storage_cfg_get_v10(const char* gw_id, const char* body, cJSON** result) {
  if (is_null(gw_id, "gw_id") || is_null(result, "result")) return UNI_INVALID_PARM;
  constexpr char api[] = "zubo.device.ipc.storage.config.get";
  // A null body is sent as no body; a given one goes in a buffer sized from its length.
  return body == nullptr ? post(api, "1.0", gw_id, nullptr, 0, result) : post_text(api, "1.0", gw_id, body, result);
}

int httpc_ipc_oss_storage_cfg_get(const char* body, cJSON** result) {
  return httpc_ipc_oss_storage_cfg_get_v10(own_id(), body, result);
}

int httpc_ipc_get_self_oss_info_v10(const char* gw_id, bool with_video, cJSON** result) {
  if (is_null(gw_id, "gw_id") || is_null(result, "result")) return UNI_INVALID_PARM;
  // The flag is sent as the string "true" or "false", not as a JSON boolean.
  return post_member(kStorageCfgApi, "1.1", gw_id, kFixedBodySize, result, [&](cJSON* o) {
    return cJSON_AddStringToObject(o, "withVideoDataStorage", with_video ? "true" : "false") != nullptr;
  });
}

int httpc_ipc_storage_config_get_v2(const char* gw_id, int kind, cJSON** result) {
  // The kind is checked before the pointers, so an unknown kind is reported even when pointers are
  // null.
  if (kind != 0 && kind != 1) {
    PR_ERR("unknown storage kind %d", kind);
    return UNI_INVALID_PARM;
  }
  if (is_null(gw_id, "gw_id") || is_null(result, "result")) return UNI_INVALID_PARM;
  // Kind 0 asks with type "HumanDetect", kind 1 with "Preset", both at version 2.1.
  return post_type_text(kStorageCfgApi, "2.1", gw_id, kind == 0 ? "HumanDetect" : "Preset", result);
}

int httpc_ipc_preset_storage_config_get(cJSON** result) {
  return httpc_ipc_storage_config_get_v2(own_id(), 1, result);
}

// Delegates with argument 0; no argument check is made here.
int httpc_ipc_detect_storage_cfg_get(cJSON** result) { return http_get_self_oss_info(result, 0); }

// ---- P2P ---------------------------------------------------------------------

int httpc_ipc_p2p_cfg_get_v20(const char* gw_id, int type, cJSON** result) {
  if (is_null(gw_id, "gw_id") || is_null(result, "result")) return UNI_INVALID_PARM;
  // P2P config version 2.0, with the caller's type as a JSON number in a 64-byte buffer.
  return post_type_number("zubo.device.ipc.p2p.config.get", "2.0", gw_id, type, kTypeBodySize, result);
}

int httpc_ipc_p2p_cfg_get(int type, cJSON** result) { return httpc_ipc_p2p_cfg_get_v20(own_id(), type, result); }

int httpc_ipc_p2p_passwd_update_v10(const char* gw_id, const char* p2p_passwd, cJSON** result) {
  if (is_null(gw_id, "gw_id") || is_null(p2p_passwd, "p2p_passwd") || is_null(result, "result")) {
    return UNI_INVALID_PARM;
  }
  // The password is escaped by cJSON, so quotes or backslashes in it cost extra bytes of the 128.
  return post_member("zubo.device.ipc.password.update", "1.0", gw_id, kFixedBodySize, result,
                     [&](cJSON* o) { return cJSON_AddStringToObject(o, "password", p2p_passwd) != nullptr; });
}

int httpc_ipc_p2p_passwd_update(const char* p2p_passwd, cJSON** result) {
  return httpc_ipc_p2p_passwd_update_v10(own_id(), p2p_passwd, result);
}

// ---- Cloud-recording notices -------------------------------------------------

int httpc_ipc_cloud_storage_event_notify_v10(const char* gw_id, int kind, const char* cloud_msg, cJSON** result) {
  // Indexed by kind; the range test below runs before any lookup.
  static constexpr const char* kApis[] = {"zubo.device.ipc.media.storage.notify.upload.start",
                                          "zubo.device.ipc.media.storage.notify.upload.stop",
                                          "zubo.device.ipc.media.storage.report.event"};
  if (kind < 0 || kind > 2) {
    PR_ERR("unknown notice kind %d", kind);
    return UNI_INVALID_PARM;
  }
  if (is_null(gw_id, "gw_id") || is_null(cloud_msg, "cloud_msg") || is_null(result, "result")) {
    return UNI_INVALID_PARM;
  }
  // The caller's message is sent as is, in a buffer sized from it.
  return post_text(kApis[kind], "1.0", gw_id, cloud_msg, result);
}

int httpc_ipc_cloud_storage_event_notify(int kind, const char* cloud_msg, cJSON** result) {
  return httpc_ipc_cloud_storage_event_notify_v10(own_id(), kind, cloud_msg, result);
}

// ---- AI configuration and reports --------------------------------------------

int httpc_ipc_ai_config_get_v1(const char* gw_id, cJSON** result) {
  if (is_null(gw_id, "gw_id") || is_null(result, "result")) return UNI_INVALID_PARM;
  // Version 1.0 of the AI config call has no body.
  return post("zubo.device.ai.config.get", "1.0", gw_id, nullptr, 0, result);
}

int httpc_ipc_ai_config_get_v2(const char* gw_id, int type, cJSON** result) {
  if (is_null(gw_id, "gw_id") || is_null(result, "result")) return UNI_INVALID_PARM;
  // Version 2.0 sends the type as a JSON number in a 32-byte buffer.
  return post_type_number("zubo.device.ai.config.get", "2.0", gw_id, type, kAiTypeBodySize, result);
}

// This device's AI config is asked for with type 1.
int httpc_ipc_ai_config_get(cJSON** result) { return httpc_ipc_ai_config_get_v2(own_id(), 1, result); }

int httpc_ipc_ai_storage_config_get_v2(const char* gw_id, cJSON** result) {
  if (is_null(gw_id, "gw_id") || is_null(result, "result")) return UNI_INVALID_PARM;
  // AI storage config uses the shared storage API at version 2.1 with type "Ai".
  return post_type_text(kStorageCfgApi, "2.1", gw_id, "Ai", result);
}

int httpc_ipc_ai_storage_config_get(cJSON** result) { return httpc_ipc_ai_storage_config_get_v2(own_id(), result); }

int httpc_ipc_ai_detect_msg_report_v1(const char* gw_id, const char* msg, cJSON** result) {
  if (is_null(gw_id, "gw_id") || is_null(msg, "msg") || is_null(result, "result")) return UNI_INVALID_PARM;
  return post_text("zubo.device.ai.detect.result.report", "1.0", gw_id, msg, nullptr);
}

int httpc_ipc_ai_detect_msg_report(const char* msg, cJSON** result) {
  return httpc_ipc_ai_detect_msg_report_v1(own_id(), msg, result);
}

int httpc_ipc_ai_face_storage_config_get_v3(const char* gw_id, cJSON** result) {
  if (is_null(gw_id, "gw_id") || is_null(result, "result")) return UNI_INVALID_PARM;
  // Face storage config uses the shared storage API at version 3.1 with type "FaceDetect".
  return post_type_text(kStorageCfgApi, "3.1", gw_id, "FaceDetect", result);
}

int httpc_ipc_ai_face_storage_config_get(cJSON** result) {
  return httpc_ipc_ai_face_storage_config_get_v3(own_id(), result);
}

int httpc_ipc_ai_face_all_get_v2(const char* gw_id, cJSON** result) {
  if (is_null(gw_id, "gw_id") || is_null(result, "result")) return UNI_INVALID_PARM;
  return post_member("zubo.device.ai.face.aquaintance.sample.get", "2.0", gw_id, kFixedBodySize, result,
                     [](cJSON* o) {
                       // The body holds the number 2 as "v" and this device's id as "devId";
                       // either add failing is reported as a memory failure.
                       return cJSON_AddNumberToObject(o, "v", 2) != nullptr &&
                              cJSON_AddStringToObject(o, "devId", own_id()) != nullptr;
                     });
}

int httpc_ipc_ai_face_signed_report_v2(const char* gw_id, const char* msg, cJSON** result) {
  if (is_null(gw_id, "gw_id") || is_null(msg, "msg") || is_null(result, "result")) return UNI_INVALID_PARM;
  return post_text("zubo.device.ai.face.report", "2.0", gw_id, msg, nullptr);
}

int httpc_ipc_ai_new_face_report_v2(const char* gw_id, const char* msg, cJSON** result) {
  if (is_null(gw_id, "gw_id") || is_null(msg, "msg") || is_null(result, "result")) return UNI_INVALID_PARM;
  // Unlike the signed-face report, this call hands the reply back through result.
  return post_text("zubo.device.ai.face.new.stranger.report", "2.0", gw_id, msg, result);
}

int httpc_ipc_ai_face_request(int kind, const char* msg, cJSON** result) {
  // Each kind fills in this device's id; kinds 1 and 2 need msg, which the callee checks.
  switch (kind) {
    case 0:
      return httpc_ipc_ai_face_all_get_v2(own_id(), result);
    case 1:
      return httpc_ipc_ai_face_signed_report_v2(own_id(), msg, result);
    case 2:
      return httpc_ipc_ai_new_face_report_v2(own_id(), msg, result);
    default:
      return 0;
  }
}

// ---- Presets and free calls --------------------------------------------------

int httpc_ipc_preset_set(const char* gw_id, int kind, const char* preset_msg, cJSON** result) {
  struct Api {
    const char* name;
    const char* ver;
  };
  // Indexed by kind; add uses version 2.0, and delete and list use 1.0.
  static constexpr Api kApis[] = {{"zubo.device.ipc.memory.point.add", "2.0"},
                                  {"zubo.device.ipc.memory.point.delete", "1.0"},
                                  {"zubo.device.ipc.memory.point.list", "1.0"}};
  if (kind < 0 || kind > 2) {
    PR_ERR("unknown preset kind %d", kind);
    return UNI_INVALID_PARM;
  }
  if (is_null(gw_id, "gw_id") || is_null(preset_msg, "preset_msg") || is_null(result, "result")) {
    return UNI_INVALID_PARM;
  }
  // The whole message is logged before it is posted.
  PR_DEBUG("interface %s, message %s", kApis[kind].name, preset_msg);
  return post_text(kApis[kind].name, kApis[kind].ver, gw_id, preset_msg, result);
}

int httpc_ipc_preset_add(const char* preset_msg, cJSON** result) {
  return httpc_ipc_preset_set(own_id(), 0, preset_msg, result);
}

int httpc_ipc_preset_delete(const char* preset_msg, cJSON** result) {
  return httpc_ipc_preset_set(own_id(), 1, preset_msg, result);
}

int httpc_ipc_preset_list(const char* preset_msg, cJSON** result) {
  return httpc_ipc_preset_set(own_id(), 2, preset_msg, result);
}

int http_gw_ipc_custom_msg(const char* api, const char* ver, const char* body, cJSON** result) {
  if (api == nullptr || ver == nullptr || body == nullptr) {
    PR_ERR("NULL input");
    return UNI_INVALID_PARM;
  }
  // Takes the same path as the named calls, with this device's id; result is passed through as
  // given.
  return post_text(api, ver, own_id(), body, result, "Malloc fail");
}
