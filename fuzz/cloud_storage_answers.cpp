// Cloud recording over arbitrary JSON: the start notice's answer (key update) and
// a remote trigger's "ext" turned into the start report of an event.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "zubo_ipc_sdk/cloud_storage/cloud_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  cJSON* root = cJSON_ParseWithLength(text.c_str(), size);
  if (root != nullptr) {
    char key[17] = {};
    int end_id = 0;
    cloud_storage_parse_start_answer(root, key, &end_id);
    cJSON_Delete(root);
  }
  cloud_storage_start_report(1700000000, 1700000060, 2, text.c_str());
  if (__add_event_to_list(2, 1700000000, 1700000060, text.c_str()) >= 0) __force_all_event_stop(1700000060);
  return 0;
}
