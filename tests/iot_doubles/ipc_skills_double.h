#pragma once
// Double of the camera's device-core hooks not built yet: what the test sets.

namespace iot_double {

// What the MQTT connect permission returns (0 until set), and how often it was asked.
void set_mqtt_permit(int result);
int mqtt_permit_asked();

}  // namespace iot_double
