// Output of iwlist, iwconfig and ifconfig as the WiFi layer reads it: every
// reader over the same text, into records of exactly their size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/Control/WifiParse.h"

namespace {

void check_cells(std::string_view text, int cap) {
  std::vector<ApInfo> cells(static_cast<size_t>(cap));
  bool more = false;
  const int n = ParseScanCells(text, cells.data(), cap, &more);
  fuzz::check(n >= 0 && n <= cap, "scan cell count outside the table");
  fuzz::check(!more || n == cap, "more cells reported with room left");
  for (int i = 0; i < n; ++i) {
    fuzz::check(cells[i].s_len <= WF_SSID_MAX, "SSID longer than its field");
    fuzz::check(cells[i].rssi <= 100, "quality above 100 percent");
  }
}

bool terminated(const char (&field)[16]) { return std::memchr(field, '\0', sizeof field) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_cells(text, WF_SCAN_MAX);
  check_cells(text, 1);
  const int quality = ParseQuality(text);
  fuzz::check(quality >= -1 && quality <= 100, "quality outside -1..100");
  const int channel = ParseChannel(text);
  fuzz::check(channel >= -1, "channel below -1");
  const WfWorkMode mode = ParseMode(text);
  fuzz::check(mode == WWM_SNIFFER || mode == WWM_SOFTAP || mode == WWM_STATION, "unknown work mode");
  uint8_t mac[6];
  ParseHwAddr(text, mac);
  ParseMacText(text, mac);
  NwIp ip{};
  ParseInetAddr(text, &ip);
  fuzz::check(terminated(ip.ip) && terminated(ip.mask) && terminated(ip.gw), "address field not terminated");
  return 0;
}
