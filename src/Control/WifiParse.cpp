/*
 * Turns the text printed by iwlist, iwconfig and ifconfig into the SDK's ApInfo, NwIp, MAC and
 * work-mode values. Every reader looks for a fixed key with WordAfter or find and takes what
 * follows, so a missing key yields an empty view or -1 rather than an error. ParseScanCells splits
 * scan output at each " - Address: " mark and hands each slice to ParseCell. ParseCell runs
 * ParseMacText, ParseQuality and ParseChannel on that slice alone, so no field of one cell comes
 * from its neighbour. No state is kept between calls.
 */
#include "src/Control/WifiParse.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Each scan cell starts at this mark, which is both the cell separator and the key before the
// cell's BSSID.
constexpr std::string_view kCellMark = " - Address: ";

// The text after key up to the next blank or line end ("" when key is absent).
std::string_view WordAfter(std::string_view text, std::string_view key) {
  size_t pos = text.find(key);
  if (pos == std::string_view::npos) return {};
  std::string_view rest = text.substr(pos + key.size());
  // When no blank follows, find_first_of gives npos and substr(0, npos) keeps the whole rest.
  return rest.substr(0, rest.find_first_of(" \t\r\n"));
}

// Leading decimal number of text, -1 when there is none.
int Number(std::string_view text) {
  int value = 0;
  size_t i = 0;
  // At most nine digits are read, so value stays below 10^9 and cannot overflow int; "123abc"
  // gives 123, "abc" gives -1.
  for (; i < text.size() && i < 9 && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  return i == 0 ? -1 : value;
}

// An absent field (empty, possibly without data) copies nothing.
void CopyField(char* out, size_t cap, std::string_view value) {
  // Clamped to cap - 1 so the terminating zero always fits: with cap 16 and a 20-byte value, 15
  // bytes are copied.
  size_t n = value.size() < cap - 1 ? value.size() : cap - 1;
  if (n != 0) std::memcpy(out, value.data(), n);
  out[n] = '\0';
}

// One scan cell: the text from its " - Address: " to the next cell.
ApInfo ParseCell(std::string_view cell) {
  ApInfo ap{};
  ParseMacText(WordAfter(cell, kCellMark), ap.bssid);
  int quality = ParseQuality(cell);
  // Negative results (field absent) become 0 because rssi and channel are unsigned bytes; rssi
  // holds ParseQuality's 0..100 value.
  ap.rssi = static_cast<uint8_t>(quality < 0 ? 0 : quality);
  int channel = ParseChannel(cell);
  ap.channel = static_cast<uint8_t>(channel < 0 ? 0 : channel);
  constexpr std::string_view kEssid = "ESSID:\"";
  size_t pos = cell.find(kEssid);
  if (pos != std::string_view::npos) {
    std::string_view ssid = cell.substr(pos + kEssid.size());
    // The SSID runs to the line end; only a final closing quote is dropped, so quotes inside the
    // SSID are kept.
    ssid = ssid.substr(0, ssid.find_first_of("\r\n"));
    if (!ssid.empty() && ssid.back() == '"') ssid.remove_suffix(1);
    // Cut to WF_SSID_MAX bytes; ap was zero-initialised, so the bytes after the copy stay zero.
    if (ssid.size() > WF_SSID_MAX) ssid = ssid.substr(0, WF_SSID_MAX);
    std::memcpy(ap.ssid, ssid.data(), ssid.size());
    ap.s_len = static_cast<uint8_t>(ssid.size());
  }
  return ap;
}

}  // namespace

int ParseScanCells(std::string_view text, ApInfo* out, int cap, bool* more) {
  int count = 0;
  *more = false;
  size_t pos = text.find(kCellMark);
  while (pos != std::string_view::npos) {
    // Reaching cap with another mark still found sets *more; a scan with exactly cap cells leaves
    // it false.
    if (count == cap) {
      *more = true;
      break;
    }
    // The search starts past the current mark so it is not found again; the last cell runs to the
    // end of the text.
    size_t next = text.find(kCellMark, pos + kCellMark.size());
    out[count++] = ParseCell(text.substr(pos, next == std::string_view::npos ? next : next - pos));
    pos = next;
  }
  return count;
}

int ParseQuality(std::string_view text) {
  std::string_view word = WordAfter(text, "Quality=");
  size_t slash = word.find('/');
  if (slash == std::string_view::npos) return -1;
  long long a = Number(word), b = Number(word.substr(slash + 1));
  if (a < 0 || b < 0) return -1;
  // b + 1 keeps b = 0 from dividing by zero; e.g. Quality=70/70 gives 7000 / 71 = 98, and a value
  // above 100 is clamped.
  long long percent = a * 100 / (b + 1);
  return percent > 100 ? 100 : static_cast<int>(percent);
}

int ParseChannel(std::string_view text) {
  constexpr std::string_view kKey = " (Channel ";
  size_t pos = text.find(kKey);
  return pos == std::string_view::npos ? -1 : Number(text.substr(pos + kKey.size()));
}

WfWorkMode ParseMode(std::string_view text) {
  std::string_view mode = WordAfter(text, "Mode:");
  // Exact match of the word after "Mode:"; an absent or unknown mode counts as station.
  if (mode == "Monitor") return WWM_SNIFFER;
  if (mode == "Master") return WWM_SOFTAP;
  return WWM_STATION;
}

bool ParseMacText(std::string_view word, uint8_t mac[6]) {
  std::string text(word);
  unsigned b[6];
  char tail;
  // %c matches only when something follows the sixth byte, making sscanf return 7, so trailing
  // text is refused; fewer than six bytes also fails.
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) {
    // %x accepts values wider than two hex digits, such as "100", which this check refuses;
    // earlier bytes of mac may already be written by then.
    if (b[i] > 0xFF) return false;
    mac[i] = static_cast<uint8_t>(b[i]);
  }
  return true;
}

bool ParseHwAddr(std::string_view text, uint8_t mac[6]) { return ParseMacText(WordAfter(text, "HWaddr "), mac); }

bool ParseInetAddr(std::string_view text, NwIp* ip) {
  *ip = NwIp{};
  std::string_view addr = WordAfter(text, "inet addr:");
  if (addr.empty()) return false;
  std::string_view bcast = WordAfter(text, "Bcast:");
  // Each field falls back to the other ifconfig spelling when the first is absent.
  if (bcast.empty()) bcast = WordAfter(text, "broadcast ");
  std::string_view mask = WordAfter(text, "Mask:");
  if (mask.empty()) mask = WordAfter(text, "netmask ");
  CopyField(ip->ip, sizeof ip->ip, addr);
  CopyField(ip->gw, sizeof ip->gw, bcast);
  CopyField(ip->mask, sizeof ip->mask, mask);
  return true;
}
