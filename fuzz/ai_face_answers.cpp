// The face report answers over arbitrary cloud results: the face storage
// configuration, every element of an acquaintance list, and the new face's id.
#include <cstddef>
#include <cstdint>

#include "zubo_ipc_sdk/ai_detect_storage/ai_face_detect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cJSON* root = cJSON_ParseWithLength(reinterpret_cast<const char*>(data), size);
  if (root == nullptr) return 0;
  static cloud_storage_cfg_t config;
  ai_face_parse_storage_config(&config, root);
  face_download_para para{};
  ai_face_parse_acquaintance(root, &para);
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root, "acquaintance")) {
    ai_face_parse_acquaintance(item, &para);
  }
  int id = 0;
  ai_face_parse_new_id(root, &id);
  cJSON_Delete(root);
  return 0;
}
