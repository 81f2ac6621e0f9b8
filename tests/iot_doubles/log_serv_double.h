#pragma once
// Double of the online log service.
#include <cstdint>

namespace iot_double {

// The message id log_serv_get_log_seq_msgid returns (0xFFFF until set).
void set_log_seq_msgid(uint16_t id);

}  // namespace iot_double
