// Both storage configuration parsers over arbitrary reply results.
#include <cstddef>
#include <cstdint>

#include "zubo_iot_sdk/cloud_oss.h"

// Each input is parsed as JSON; text that does not parse ends the run at once, and a parsed tree
// goes through all three storage parsers before it is freed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cJSON* root = cJSON_ParseWithLength(reinterpret_cast<const char*>(data), size);
  if (root == nullptr) return 0;
  // Because the struct is static, one struct is reused by all three parses and by every later
  // input.
  static cloud_storage_cfg_t config;
  cloud_parse_storage_config(&config, root, 1);
  cloud_parse_storage_config(&config, root, 0);
  cloud_parse_detect_storage_config(&config, root);
  cJSON_Delete(root);
  return 0;
}
