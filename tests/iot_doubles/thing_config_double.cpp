// Double of the provisioning of other devices: the cloud's requests are recorded
// ("thing_config DATA").
#include "tests/iot_doubles/call_log.h"
#include "zubo_iot_sdk/thing_config.h"

int thing_config_mqc_handle(cJSON* root) {
  char* text = cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(root, "data"));
  iot_double::record_call(std::string("thing_config ") + (text != nullptr ? text : "-"));
  cJSON_free(text);
  return 0;
}
