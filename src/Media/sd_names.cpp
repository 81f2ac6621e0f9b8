/*
 * Strict parsers for the card's name formats, built on one digit reader: every field must be all
 * digits of its exact width and inside its range, or the parse fails without writing its outputs.
 * Recording and picture names share the six-digit clock parser, and SdLocalTime and SdToday turn
 * parsed days and clocks into times the cleaner can compare with the current date.
 */
#include "src/Media/sd_names.h"

#include "platform/system.h"
#include "src/Common/LocalTime.h"

namespace {

// The decimal value of exactly text.size() digits, or -1.
int digits(std::string_view text) {
  // No sign or space is accepted: "07" gives 7, "7a" gives -1, and empty text gives -1.
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return text.empty() ? -1 : value;
}

bool parse_clock(std::string_view text, SdClock* out) {
  // E.g. "235959" parses; "240000" fails on the hour and "12345" on its length.
  if (text.size() != 6) return false;
  SdClock c{digits(text.substr(0, 2)), digits(text.substr(2, 2)), digits(text.substr(4, 2))};
  if (c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 59) return false;
  *out = c;
  return true;
}

}  // namespace

bool SdParseDayFolder(std::string_view name, SdDay* day) {
  if (name.size() != 8) return false;
  SdDay d{digits(name.substr(0, 4)), digits(name.substr(4, 2)), digits(name.substr(6, 2))};
  if (d.year < 0 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31) return false;
  *day = d;
  return true;
}

bool SdParseRecordName(std::string_view name, SdClock* start, SdClock* end, bool* closed) {
  constexpr std::string_view kExt = ".mp4";
  if (!name.ends_with(kExt)) return false;
  name.remove_suffix(kExt.size());
  // Six characters before ".mp4" means a start time only, with *end left untouched.
  if (name.size() == 6) {
    *closed = false;
    return parse_clock(name, start);
  }
  // Otherwise 13 characters with '_' at index 6: "101500_102000.mp4" gives start 10:15:00, end
  // 10:20:00, closed.
  if (name.size() != 13 || name[6] != '_') return false;
  SdClock s, e;
  if (!parse_clock(name.substr(0, 6), &s) || !parse_clock(name.substr(7), &e)) return false;
  *start = s;
  *end = e;
  *closed = true;
  return true;
}

bool SdParsePictureName(std::string_view name, SdClock* time) {
  constexpr std::string_view kExt = ".jpg";
  return name.size() == 6 + kExt.size() && name.ends_with(kExt) && parse_clock(name.substr(0, 6), time);
}

time_t SdLocalTime(const SdDay& day, const SdClock& clock) {
  return LocalTimeOf(day.year, day.month, day.day, clock.hour, clock.minute, clock.second);
}

SdDay SdToday() {
  time_t now = plat_time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday};
}
