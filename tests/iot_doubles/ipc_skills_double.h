#pragma once
// Double of the camera's capability texts and MQTT hooks: they hold what the test sets.
#include <string>

namespace iot_double {

// The activation skill text; "" makes httpc_ipc_get_active_skills return null.
void set_active_skills(const std::string& text);
// The capability object httpc_ipc_fill_skills appends.
std::string fill_skills_text();
// What the MQTT connect permission returns (0 until set), and how often it was asked.
void set_mqtt_permit(int result);
int mqtt_permit_asked();

}  // namespace iot_double
