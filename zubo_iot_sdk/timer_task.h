#pragma once
// Cloud schedules of the device's DPs: fetched from the cloud, kept under
// "timer_arr" in the device database, checked every 15 s against the clock (the
// SDK's time with the summer-time hour, without zone offset) and applied as DP
// commands from the schedule source.
#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

inline constexpr int TIMER_TASK_MAX = 30;  // schedules accepted from the cloud
inline constexpr uint32_t TIMER_TASK_CHECK_MS = 15000;
inline constexpr char TIMER_TASK_DB_KEY[] = "timer_arr";

// One schedule.
struct timer_task_item {
  uint8_t hour = 0;    // 0..23
  uint8_t minute = 0;  // 0..59
  bool loop = false;   // repeating by weekday, else once on a date
  uint8_t weeks = 0;   // repeating: bit 6 Sunday, bit 5 Monday .. bit 0 Saturday
  uint16_t year = 0;   // once: the date
  uint8_t month = 0;
  uint8_t day = 0;
  std::string id;
  std::string dps;  // the DPs to apply, a compact JSON object
  uint32_t fired_minute = 0;  // minute (seconds / 60) of its last firing
};

// One element of a cloud page ("time" "HH:MM", "loops" weekday mask 0..127 with
// 0 for once, "date" "YYYYMMDD" when once, "dps" object, "id" text) or of the
// stored copy ("hour", "min", "loop", "y" year or mask, "m", "d", "dps" as text,
// "id"); false when it is no valid schedule.
bool timer_item_from_cloud(const cJSON* e, timer_task_item* out);
bool timer_item_from_store(const cJSON* e, timer_task_item* out);
// The stored element of a schedule (null without memory).
cJSON* timer_item_to_store(const timer_task_item& t);

// Starts the schedule service with room for capacity schedules; 0 on a second call.
int timer_task_init(int capacity);

// The cloud changed the schedules: they are fetched at the second check from now.
void timer_task_update();

// Test seam: runs one check on the message thread now and returns once it has
// finished (-1 when the service is not started or the check did not finish).
int timer_task_check_now();
