#pragma once
// Names on the SD card, parsed strictly: day folders "YYYYMMDD", recordings
// "HHMMSS.mp4" (still open or never closed) and "HHMMSS_HHMMSS.mp4" (start and
// end), pictures "HHMMSS.jpg". Anything else is not one of ours.
#include <ctime>
#include <string_view>

struct SdDay {
  int year, month, day;
};
struct SdClock {
  int hour, minute, second;
};

// Exactly eight digits naming a calendar day (month 1-12, day 1-31).
bool SdParseDayFolder(std::string_view name, SdDay* day);

// A recording name; *closed tells whether it carries an end time (*end is then set).
bool SdParseRecordName(std::string_view name, SdClock* start, SdClock* end, bool* closed);

// A picture name.
bool SdParsePictureName(std::string_view name, SdClock* time);

// Local calendar time of a clock time on a day (mktime), -1 when it has none.
time_t SdLocalTime(const SdDay& day, const SdClock& clock);

// The local date today as a day.
SdDay SdToday();
