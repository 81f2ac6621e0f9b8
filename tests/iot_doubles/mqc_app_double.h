#pragma once
// Double of the MQTT application layer: the online flag is what the test sets.

namespace iot_double {

void set_mqtt_alive(bool alive);

}  // namespace iot_double

#include <string>

namespace iot_double {

// The broker password of a secret key: hex of bytes 4-11 of its MD5.
std::string mqtt_password(const char* sec_key);

}  // namespace iot_double
