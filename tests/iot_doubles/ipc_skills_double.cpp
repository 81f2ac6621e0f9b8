// Double of the camera's capability texts.
#include "tests/iot_doubles/ipc_skills_double.h"

#include <cstring>
#include <mutex>

#include "zubo_adapter/mem_pool.h"
#include "zubo_ipc_sdk/ipc_skills.h"

namespace {

std::mutex g_lock;
std::string g_active = "{\"type\":4,\"skill\":{\"localStorage\":1,\"cloudStorage\":1,\"webrtc\":3,\"video_num\":2}}";

}  // namespace

namespace iot_double {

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
