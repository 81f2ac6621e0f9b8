// The time zone text from the cloud ("+08:00"): a taken zone lies within
// -12:59..+14:59 and is exactly the hours and minutes of the text; a refused
// one leaves the zone as it was.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_support.h"
#include "zubo_base/uni_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  fuzz::check(uni_set_time_zone("+01:30") == 0, "a plain zone was refused");
  if (uni_set_time_zone(text.c_str()) != 0) {
    int32_t kept = 0;
    uni_time_get_time_zone_secs(&kept);
    fuzz::check(kept == 5400, "a refused zone changed the zone");
    return 0;
  }
  int32_t secs = 0;
  uni_time_get_time_zone_secs(&secs);
  fuzz::check(secs >= -(12 * 3600 + 59 * 60) && secs <= 14 * 3600 + 59 * 60, "zone outside -12..+14 hours");
  // The same offset written back as text sets the same zone.
  char again[16];
  const int32_t mag = secs < 0 ? -secs : secs;
  std::snprintf(again, sizeof again, "%c%02d:%02d", secs < 0 ? '-' : '+', mag / 3600, mag / 60 % 60);
  fuzz::check(uni_set_time_zone(again) == 0, "the zone's own text was refused");
  int32_t back = 0;
  uni_time_get_time_zone_secs(&back);
  fuzz::check(back == secs, "the zone's own text gives another zone");
  return 0;
}
