// Double of the camera's reset hook and its cloud MQTT connect permission,
// which is what the test sets (counted per call).
#include "tests/iot_doubles/ipc_skills_double.h"

#include <atomic>

#include "tests/iot_doubles/call_log.h"
#include "zubo_ipc_sdk/ipc_skills.h"

namespace {

std::atomic<int> g_permit{0};
std::atomic<int> g_permit_asked{0};

}  // namespace

namespace iot_double {

void set_mqtt_permit(int result) { g_permit.store(result); }
int mqtt_permit_asked() { return g_permit_asked.load(); }

}  // namespace iot_double

void iot_gw_reset_cb() { iot_double::record_call("ipc_reset"); }

int iot_permit_mqtt_connect_cb() {
  g_permit_asked.fetch_add(1);
  return g_permit.load();
}
