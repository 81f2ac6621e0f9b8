/*
 * Validates WiFi credentials and builds the soft-AP, DHCP server and station files as text, each
 * written whole through WriteFileAtomic. The station file holds two network blocks for the same
 * SSID and passphrase: one lists 2.4 GHz frequencies at priority 5, the other 5 GHz frequencies at
 * priority 6. Because wpa_supplicant prefers the higher priority, the 5 GHz block wins when both
 * bands are seen.
 */
#include "src/Control/NetFiles.h"

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "src/Common/FileUtil.h"
#include "src/Common/HexText.h"

namespace {

constexpr size_t kPassphraseMin = 8;
constexpr size_t kPassphraseMax = 63;
constexpr size_t kRawKeyDigits = 64;
constexpr const char* kSecondDns = "8.8.8.8";

// Exactly 64 hex digits. A 64-character passphrase with any other character fails here, and then
// also fails the 63-character maximum in ValidPassphrase.
bool IsRawKey(std::string_view passwd) {
  if (passwd.size() != kRawKeyDigits) return false;
  for (char c : passwd)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Any nonzero result from WriteFileAtomic collapses to -1.
int WriteText(const char* path, const std::string& text, mode_t mode) {
  return WriteFileAtomic(path, text.data(), text.size(), mode) == 0 ? 0 : -1;
}

// One network block of the station file.
std::string NetworkBlock(const std::string& ssid_hex, const std::string& psk, const char* freqs,
                         int priority) {
  return "network={\n"
         "ssid=" + ssid_hex + "\n"
         "key_mgmt=WPA-PSK\n"
         "proto=RSN WPA WPA2\n"
         "pairwise=TKIP CCMP\n"
         "group=TKIP CCMP\n"
         "psk=" + psk + "\n"
         "freq_list=" + freqs + "\n"
         "priority=" + std::to_string(priority) + "\n"
         "}\n";
}

}  // namespace

bool ValidPassphrase(const char* passwd) {
  if (passwd == nullptr) return false;
  std::string_view text(passwd);
  if (IsRawKey(text)) return true;
  if (text.size() < kPassphraseMin || text.size() > kPassphraseMax) return false;
  // Rejects control bytes, bytes outside ASCII and the double quote, because the passphrase is
  // written inside double quotes. For example, pass"word1 is refused.
  for (char c : text)
    if (c < 0x20 || c > 0x7E || c == '"') return false;
  return true;
}

bool ValidSsid(size_t len) { return len >= 1 && len <= kSsidMax; }

int WriteHostapdConf(const uint8_t* ssid, size_t len) {
  if (ssid == nullptr || !ValidSsid(len)) return -2;
  std::string text =
      "ctrl_interface=/dev/hostapd\n"
      "interface=wlan0\n"
      "ssid2=" + HexText(ssid, len) + "\n"
      "channel=1\n"
      "macaddr_acl=0\n"
      "auth_algs=1\n"
      "ignore_broadcast_ssid=0\n"
      "hw_mode=g\n";
  // Mode 0644, unlike the station file's 0600, since this file holds no passphrase.
  return WriteText(kHostapdConfPath, text, 0644);
}

int WriteUdhcpdConf() {
  std::string text =
      "start           192.168.1.20\n"
      "end             192.168.1.254\n"
      "interface        wlan0\n"
      "opt \tdns \t192.168.1.1\n"
      "option\tsubnet\t255.255.255.0\n"
      "opt \trouter\t192.168.1.1\n"
      "opt \twins\t192.168.1.1\n"
      "option\tdns \t" + std::string(kSecondDns) + "\n"
      "option\tdomain\tlocal\n"
      "option\tlease\t864000\n";
  return WriteText(kUdhcpdConfPath, text, 0644);
}

int WriteWpaConfFile(const char* ssid, const char* passwd) {
  if (ssid == nullptr || !ValidSsid(std::strlen(ssid)) || !ValidPassphrase(passwd)) return -2;
  std::string ssid_hex = HexText(reinterpret_cast<const uint8_t*>(ssid), std::strlen(ssid));
  // A raw key goes in unquoted, so wpa_supplicant takes it as the key itself. A passphrase is
  // quoted; for example, secret123 is written as "secret123".
  std::string psk = IsRawKey(passwd) ? std::string(passwd) : "\"" + std::string(passwd) + "\"";
  std::string text = "ctrl_interface=/tmp/wpa_supplicant\n"
                     "country=EU\n"
                     "update_config=1\n" +
                     NetworkBlock(ssid_hex, psk,
                                  "2412 2417 2422 2427 2432 2437 2442 2447 2452 2457 2462 2467 2472", 5) +
                     NetworkBlock(ssid_hex, psk,
                                  "5745 5765 5785 5805 5825 5320 5300 5280 5260 5240 5220 5200 5180", 6);
  // 0600 because the file contains the passphrase or raw key.
  return WriteText(kWpaConfPath, text, 0600);
}
