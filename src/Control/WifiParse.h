#pragma once
// Readers of the wireless tools' text output ("iwlist wlan0 scan", "iwlist
// wlan0 channel", "iwconfig wlan0", "ifconfig IF"). Pure functions over text.
#include <cstdint>
#include <string_view>

#include "zubo_adapter/wifi_intf.h"

// Scan cells (each begins at " - Address: ") into out, at most cap of them;
// *more is set when further cells were left out. Returns the count.
int ParseScanCells(std::string_view text, ApInfo* out, int cap, bool* more);
// "Quality=a/b" as a * 100 / (b + 1), at most 100; -1 when absent.
int ParseQuality(std::string_view text);
// The number after " (Channel "; -1 when absent.
int ParseChannel(std::string_view text);
// "Mode:" as a work mode: Monitor 1, Master 3, anything else 2 (station).
WfWorkMode ParseMode(std::string_view text);
// Six hexadecimal bytes separated by colons ("2:ab:..", nothing after them).
bool ParseMacText(std::string_view word, uint8_t mac[6]);
// "HWaddr " followed by six hexadecimal bytes; false when absent.
bool ParseHwAddr(std::string_view text, uint8_t mac[6]);
// The address ("inet addr:"), broadcast ("Bcast:" or "broadcast ") and mask
// ("Mask:" or "netmask ") of one interface; broadcast goes to ip->gw. false
// when no address is found; missing fields stay empty.
bool ParseInetAddr(std::string_view text, NwIp* ip);
