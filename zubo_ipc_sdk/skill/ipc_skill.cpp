/*
 * Keeps the camera's skill values in one mutex-guarded record and uploads a snapshot of it as one
 * JSON object. zubo_ipc_skill_enable stores an int32 per id, or the raw extra-members text for id
 * 6. zubo_ipc_upload_skills copies both under the lock, then adds sdk_version, the nonzero members
 * in kUploadOrder, video_num and the parsed extra members. It sends the unformatted text only when
 * its escaped length fits the limit.
 */
#include "zubo_ipc_sdk/skill/ipc_skill.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "zubo_adapter/uni_log.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"
#include "zubo_base/json_owned.h"

namespace {

struct SkillRecord {
  std::mutex lock;
  // Indexed by skill id; slot 6 stays 0 because its text goes to extra.
  int32_t values[IPC_SKILL_MAX] = {};
  std::string extra;  // id 6
};
SkillRecord g_skills;

// The integer members in upload order.
struct SkillMember {
  int id;
  const char* name;
};
// Id 6 has no entry here; a member whose value is 0 is left out.
constexpr SkillMember kUploadOrder[] = {
    {IPC_SKILL_AI_DETECT, "aiDetect"},       {IPC_SKILL_CLOUD_GW, "cloudGW"},
    {IPC_SKILL_CLOUD_STORAGE, "cloudStorage"}, {IPC_SKILL_DOORBELL_STORAGE, "doorbellStorage"},
    {IPC_SKILL_LOCAL_STORAGE, "localStorage"}, {IPC_SKILL_LOW_POWER, "lowPower"},
    {IPC_SKILL_WEBRTC, "webrtc"},            {IPC_SKILL_P2P, "p2p"},
    {IPC_SKILL_PX, "px"},
};

// Appends the extra members, parsed as the inside of an object, in their order.
bool add_extra(cJSON* skills, const std::string& extra) {
  // The braces let members text such as "a":1 parse as an object.
  const Json parsed(cJSON_Parse(("{" + extra + "}").c_str()));
  if (!cJSON_IsObject(parsed.get())) return false;
  // Detaching the first child each pass empties parsed in order; a name already in skills is added
  // a second time.
  while (cJSON* member = parsed->child) {
    const std::string name = member->string;
    cJSON_AddItemToObject(skills, name.c_str(), cJSON_DetachItemViaPointer(parsed.get(), member));
  }
  return true;
}

// Length of the text as it stands escaped inside a JSON string: JSON text
// holds no control characters, so only quotes and backslashes grow.
size_t escaped_length(const char* text) {
  // For {"a":1} (7 characters, 4 quotes) it gives 11.
  size_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) n += (*p == '"' || *p == '\\') ? 2 : 1;
  return n;
}

}  // namespace

int zubo_ipc_skill_enable(int id, const void* value) {
  if (value == nullptr) {
    PR_ERR("skill(%d) without a value", id);
    return -2;
  }
  if (id < 0 || id >= IPC_SKILL_MAX) {
    PR_ERR("unknown skill(%d)\n", id);
    return 0;
  }
  std::lock_guard lock(g_skills.lock);
  if (id == IPC_SKILL_EXTRA) {
    const auto* text = static_cast<const char*>(value);
    g_skills.extra.assign(text, strnlen(text, IPC_SKILL_EXTRA_MAX));
  } else {
    // Copies four bytes, so value must point at an int32.
    memcpy(&g_skills.values[id], value, sizeof(int32_t));
  }
  return 0;
}

int zubo_ipc_upload_skills() {
  int32_t values[IPC_SKILL_MAX];
  std::string extra;
  {
    std::lock_guard lock(g_skills.lock);
    memcpy(values, g_skills.values, sizeof values);
    extra = g_skills.extra;
  }
  const Json skills(cJSON_CreateObject());
  if (!skills) return -3;
  cJSON_AddStringToObject(skills.get(), "sdk_version", IPC_SKILL_SDK_VERSION);
  for (const SkillMember& m : kUploadOrder) {
    if (values[m.id] != 0) cJSON_AddNumberToObject(skills.get(), m.name, values[m.id]);
  }
  cJSON_AddNumberToObject(skills.get(), "video_num", zubo_ipc_ring_buffer_inited_channel_cnt());
  // Extra text that does not parse blocks the whole upload.
  if (!extra.empty() && !add_extra(skills.get(), extra)) {
    PR_ERR("skill extra members are not JSON, nothing uploaded");
    return -2;
  }
  char* text = cJSON_PrintUnformatted(skills.get());
  if (text == nullptr) return -3;
  const std::unique_ptr<char, decltype(&cJSON_free)> owned(text, cJSON_free);
  // Without its closing brace, as the text is appended.
  if (escaped_length(text) - 1 >= IPC_SKILL_TEXT_LIMIT) {
    PR_ERR("skill buf is not enough\n");
    return -2;
  }
  PR_DEBUG("upload data: %s", text);
  return http_dev_update_skill(nullptr, text);
}
