// Schedule JSON from arbitrary text: an array is taken as a page of cloud
// schedules, an object as the stored copy. Every valid schedule must survive
// the trip through its stored form unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "zubo_iot_sdk/timer_task.h"

namespace {

bool same(const timer_task_item& a, const timer_task_item& b) {
  return a.hour == b.hour && a.minute == b.minute && a.loop == b.loop && a.weeks == b.weeks && a.year == b.year &&
         a.month == b.month && a.day == b.day && a.id == b.id && a.dps == b.dps;
}

void round_trip(const timer_task_item& t) {
  fuzz::check(t.hour < 24 && t.minute < 60, "time in range");
  fuzz::check(t.loop ? t.weeks >= 1 && t.weeks <= 127 : t.month >= 1 && t.month <= 12 && t.day >= 1, "date or mask");
  fuzz::check(!t.id.empty() && !t.dps.empty() && t.dps[0] == '{', "id and dps");
  cJSON* stored = timer_item_to_store(t);
  fuzz::check(stored != nullptr, "stored form");
  timer_task_item back;
  fuzz::check(timer_item_from_store(stored, &back), "stored form accepted");
  fuzz::check(same(t, back), "stored form unchanged");
  cJSON_Delete(stored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  cJSON* root = cJSON_Parse(text.c_str());
  if (root == nullptr) return 0;
  const bool page = cJSON_IsArray(root);
  const cJSON* list = page ? root : cJSON_GetObjectItem(root, "arr");
  if (!cJSON_IsArray(list)) list = nullptr;
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, list) {
    timer_task_item t;
    if (page ? timer_item_from_cloud(e, &t) : timer_item_from_store(e, &t)) round_trip(t);
  }
  cJSON_Delete(root);
  return 0;
}
