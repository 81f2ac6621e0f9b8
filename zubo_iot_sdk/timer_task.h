#pragma once
// Cloud schedules of the device's DPs: fetched from the cloud, kept under
// "timer_arr" in the device database, checked every 15 s against the clock (the
// SDK's time with the summer-time hour, without zone offset) and applied as DP
// commands from the schedule source.
#include <cstdint>

inline constexpr int TIMER_TASK_MAX = 30;  // schedules accepted from the cloud
inline constexpr uint32_t TIMER_TASK_CHECK_MS = 15000;
inline constexpr char TIMER_TASK_DB_KEY[] = "timer_arr";

// Starts the schedule service with room for capacity schedules; 0 on a second call.
int timer_task_init(int capacity);

// The cloud changed the schedules: they are fetched at the second check from now.
void timer_task_update();

// Test seam: runs one check on the message thread now and returns once it has
// finished (-1 when the service is not started or the check did not finish).
int timer_task_check_now();
