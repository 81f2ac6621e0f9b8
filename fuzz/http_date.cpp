// HTTP dates as a server sends them: a date that parses must name a real
// calendar second, and the same second written in RFC 1123 form parses back to it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_support.h"
#include "zubo_base/uni_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const uint32_t secs = uni_time_parse_http_date(text.c_str());
  if (secs == 0) return 0;
  UniTm tm{};
  fuzz::check(uni_gmtime(secs, &tm) == 0, "parsed second has no calendar time");
  fuzz::check(tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_hour < 24 &&
                  tm.tm_min < 60 && tm.tm_sec < 61,
              "calendar fields out of range");
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char rfc1123[64];
  std::snprintf(rfc1123, sizeof rfc1123, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  fuzz::check(uni_time_parse_http_date(rfc1123) == secs, "RFC 1123 form of a parsed date parses differently");
  return 0;
}
