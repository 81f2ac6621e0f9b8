#pragma once
// The configuration files the network manager generates for the soft access
// point ("/etc/hostapd_none.conf", "/etc/udhcpd.conf") and for the WiFi station
// ("/etc/wpa.conf"). Each is written whole. SSIDs go in as hexadecimal, so no
// byte of an SSID can end a line or a quoted string of the file.
#include <cstddef>
#include <cstdint>

inline constexpr const char* kHostapdConfPath = "/etc/hostapd_none.conf";
inline constexpr const char* kUdhcpdConfPath = "/etc/udhcpd.conf";
inline constexpr const char* kWpaConfPath = "/etc/wpa.conf";
inline constexpr size_t kSsidMax = 32;

// A WPA passphrase the station file can hold: 8..63 printable ASCII
// characters without a double quote, or 64 hexadecimal digits (a raw key).
bool ValidPassphrase(const char* passwd);
// 1..32 bytes.
bool ValidSsid(size_t len);

// 0, or -1 when the file cannot be written; -2 for an SSID of a wrong length.
int WriteHostapdConf(const uint8_t* ssid, size_t len);
// 0 or -1.
int WriteUdhcpdConf();
// 0, -1 when the file cannot be written, -2 for an SSID of a wrong length or a
// passphrase that ValidPassphrase refuses.
int WriteWpaConfFile(const char* ssid, const char* passwd);
