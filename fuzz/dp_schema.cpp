// The DP schema parser over arbitrary text: every DP filled and its values freed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zubo_iot_sdk/dp_schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  cJSON* root = nullptr;
  int n = 0;
  if (dp_schema_load(text.c_str(), &root, &n) != 0) return 0;
  // dps has the n entries dp_schema_load counted, zeroed so any entry the loop leaves unfilled
  // holds no values when it is freed.
  std::vector<DpCntl> dps(static_cast<size_t>(n));
  std::memset(dps.data(), 0, sizeof(DpCntl) * dps.size());
  int passive = 0;
  size_t i = 0;
  // i follows root's children in step; the first failing fill ends the loop.
  for (const cJSON* obj = root->child; obj != nullptr; obj = obj->next, ++i) {
    if (dp_schema_fill(obj, &dps[i], &passive) != 0) break;
  }
  for (DpCntl& dp : dps) dp_cntl_free_values(&dp);
  cJSON_Delete(root);
  return 0;
}
