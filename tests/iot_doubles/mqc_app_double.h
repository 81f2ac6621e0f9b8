#pragma once
// Double of the MQTT application layer: the online flag is what the test sets.

namespace iot_double {

void set_mqtt_alive(bool alive);

}  // namespace iot_double
