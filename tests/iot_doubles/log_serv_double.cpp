// Double of the online log service: its start and the cloud's requests are
// recorded ("log_serv_mqtt DATA"); the end callback of error sequences that the
// HTTP request interface registers does nothing; the upload message id is what
// the test sets.
#include "tests/iot_doubles/log_serv_double.h"

#include <atomic>

#include "tests/iot_doubles/call_log.h"
#include "zubo_iot_sdk/log_serv.h"
#include "zubo_middleware/httpc/http_inf.h"

namespace {

std::atomic<uint16_t> g_msgid{0xFFFF};

}  // namespace

namespace iot_double {

void set_log_seq_msgid(uint16_t id) { g_msgid.store(id); }

}  // namespace iot_double

void log_serv_handle_err_log_seq_cb(LogSeq*, uint32_t, uint32_t) {}

int log_serv_init(const char* env, const char* path) {
  iot_double::record_call(std::string("log_serv_init ") + (env != nullptr ? env : "-") + " " +
                          (path != nullptr ? path : "-"));
  return 0;
}

int log_serv_handle_mqtt_req(cJSON* root) {
  char* text = cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(root, "data"));
  iot_double::record_call(std::string("log_serv_mqtt ") + (text != nullptr ? text : "-"));
  cJSON_free(text);
  return 0;
}

uint16_t log_serv_get_log_seq_msgid() { return g_msgid.load(); }
