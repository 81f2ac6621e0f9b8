// The fixed capability text of the device core's activation and versions
// uploads, and the activation's skill result.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_ipc_sdk/ipc_skills.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"
#include "zubo_ipc_sdk/skill/ipc_skill.h"

namespace {

constexpr size_t kActiveSize = 256;
constexpr char kActiveHead[] = "{\"type\":4,\"skill\":";

}  // namespace

// Appends the capability object to the text already in buf, so buf must hold a terminated string
// within cap; 0 on success, -2 when it has none or the object does not fit.
int httpc_ipc_fill_skills(char* buf, size_t cap) {
  if (buf == nullptr || cap == 0) return -2;
  const size_t used = strnlen(buf, cap);
  if (used == cap) return -2;
  const int n = snprintf(buf + used, cap - used,
                         "{\"localStorage\":1,\"cloudStorage\":1,\"webrtc\":3,\"video_num\":%d,\"sdk_version\":\"%s\"}",
                         zubo_ipc_ring_buffer_inited_channel_cnt(), IPC_SKILL_SDK_VERSION);
  if (n < 0 || static_cast<size_t>(n) >= cap - used) {
    // Cutting back at the old end leaves the caller's text as it was when the object is cut short.
    buf[used] = '\0';
    PR_ERR("skill buf is not enough\n");
    return -2;
  }
  return 0;
}

void httpc_ipc_get_active_skills(char** out) {
  if (out == nullptr) return;
  *out = nullptr;
  auto* text = static_cast<char*>(Malloc(kActiveSize));
  if (text == nullptr) return;
  // sizeof copies the head with its terminator, so the fill below finds where to append.
  memcpy(text, kActiveHead, sizeof kActiveHead);
  // One byte stays for the closing brace.
  if (httpc_ipc_fill_skills(text, kActiveSize - 1) != 0) {
    Free(text);
    return;
  }
  // The result is caller-owned Malloc memory; *out stays null on any failure.
  strcat(text, "}");
  *out = text;
}

void iot_http_active_parse_skill_cb(const cJSON* skill) {
  if (skill == nullptr) {
    PR_ERR("no skill_result return");
    return;
  }
  const cJSON* p2p_id = cJSON_GetObjectItemCaseSensitive(skill, "p2pId");
  PR_NOTICE("skillResult p2pId:[%s]", cJSON_IsString(p2p_id) ? p2p_id->valuestring : "");
}
