// Double of the online log service: its start is recorded, and the end callback
// of error sequences that the HTTP request interface registers does nothing.
#include "tests/iot_doubles/call_log.h"
#include "zubo_iot_sdk/log_serv.h"
#include "zubo_middleware/httpc/http_inf.h"

void log_serv_handle_err_log_seq_cb(LogSeq*, uint32_t, uint32_t) {}

int log_serv_init(const char* env, const char* path) {
  iot_double::record_call(std::string("log_serv_init ") + (env != nullptr ? env : "-") + " " +
                          (path != nullptr ? path : "-"));
  return 0;
}
