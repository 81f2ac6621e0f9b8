#pragma once
// Calendar fields of local time (month 1-12) to POSIX seconds; daylight saving
// decided by the C library.
#include <ctime>

time_t LocalTimeOf(int year, int month, int day, int hour, int minute, int second);
