// Double of the camera's capability texts, its reset hook and its cloud MQTT
// connect permission, which is what the test sets (counted per call).
#include "tests/iot_doubles/ipc_skills_double.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tests/iot_doubles/call_log.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_ipc_sdk/ipc_skills.h"

namespace {

std::mutex g_lock;
std::atomic<int> g_permit{0};
std::atomic<int> g_permit_asked{0};
constexpr char kSkills[] = "{\"localStorage\":1,\"cloudStorage\":1,\"webrtc\":3,\"video_num\":2}";
std::string g_active = std::string("{\"type\":4,\"skill\":") + kSkills + "}";

}  // namespace

namespace iot_double {

void set_mqtt_permit(int result) { g_permit.store(result); }
int mqtt_permit_asked() { return g_permit_asked.load(); }

std::string fill_skills_text() { return kSkills; }

void set_active_skills(const std::string& text) {
  std::lock_guard lock(g_lock);
  g_active = text;
}

}  // namespace iot_double

void httpc_ipc_get_active_skills(char** out) {
  std::lock_guard lock(g_lock);
  *out = nullptr;
  if (g_active.empty() || g_active.size() >= 256) return;
  *out = static_cast<char*>(Malloc(256));
  if (*out != nullptr) memcpy(*out, g_active.c_str(), g_active.size() + 1);
}

void httpc_ipc_fill_skills(char* buf) {
  const size_t used = strnlen(buf, 256);
  snprintf(buf + used, 256 - used, "%s", kSkills);
}

void iot_http_active_parse_skill_cb(const cJSON*) { iot_double::record_call("parse_skill"); }

void iot_gw_reset_cb() { iot_double::record_call("ipc_reset"); }

int iot_permit_mqtt_connect_cb() {
  g_permit_asked.fetch_add(1);
  return g_permit.load();
}
