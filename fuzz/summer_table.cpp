// The summer-time intervals of the cloud's dynamic configuration ("dstIntervals",
// also stored and sent over MQTT): a taken text is an array of at most six
// elements and the time service holds exactly its valid pairs, every other
// element as (0, 0); a refused one leaves the table as it was.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/gw_online_tasks.h"

namespace {

bool in_table(const std::vector<SumZoneRange>& table, uint32_t t) {
  for (const SumZoneRange& r : table) {
    if (r.start <= t && t <= r.end) return true;
  }
  return false;
}

bool whole_u32(const cJSON* item) {
  return cJSON_IsNumber(item) && item->valuedouble >= 0.0 && item->valuedouble <= 4294967295.0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  fuzz::check(gw_load_sum_time_zone_tbl("[[100,200]]") == 0, "a plain table was refused");
  const int rc = gw_load_sum_time_zone_tbl(text.c_str());
  if (rc != 0) {
    fuzz::check(rc == -2 || rc == -802, "an unknown result");
    fuzz::check(uni_time_is_in_sum_zone_by_time(150) == 1 && uni_time_is_in_sum_zone_by_time(250) == 0,
                "a refused text changed the table");
    return 0;
  }
  cJSON* root = cJSON_Parse(text.c_str());
  fuzz::check(cJSON_IsArray(root) && cJSON_GetArraySize(root) <= SUM_ZONE_TAB_MAX, "a taken text is no short array");
  std::vector<SumZoneRange> want;
  std::vector<uint32_t> probes = {0, 1, 150, 250, 4294967295u};
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, root) {
    SumZoneRange r{};
    const cJSON* a = cJSON_GetArrayItem(item, 0);
    const cJSON* b = cJSON_GetArrayItem(item, 1);
    if (cJSON_IsArray(item) && cJSON_GetArraySize(item) == 2 && whole_u32(a) && whole_u32(b)) {
      r = {static_cast<uint32_t>(a->valuedouble), static_cast<uint32_t>(b->valuedouble)};
    }
    want.push_back(r);
    for (const uint32_t t : {r.start, r.end}) {
      probes.push_back(t);
      if (t > 0) probes.push_back(t - 1);
      if (t < 4294967295u) probes.push_back(t + 1);
    }
  }
  cJSON_Delete(root);
  for (const uint32_t t : probes) {
    fuzz::check(uni_time_is_in_sum_zone_by_time(t) == (in_table(want, t) ? 1 : 0), "the table differs from the text");
  }
  return 0;
}
