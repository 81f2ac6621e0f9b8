#pragma once
// Cloud schedules of the device's DPs.

// Starts the schedule service with room for capacity schedules; 0 on a second call.
int timer_task_init(int capacity);

// The cloud changed the schedules: fetch them again at the next check.
void timer_task_update();
