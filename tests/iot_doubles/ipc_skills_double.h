#pragma once
// Double of the camera's capability texts: they hold what the test sets.
#include <string>

namespace iot_double {

// The activation skill text; "" makes httpc_ipc_get_active_skills return null.
void set_active_skills(const std::string& text);

}  // namespace iot_double
