/*
 * Builds a tm and lets mktime normalise it, so month 13 rolls into January of the next year.
 */
#include "src/Common/LocalTime.h"

time_t LocalTimeOf(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::mktime(&t);
}
