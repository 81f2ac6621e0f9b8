#pragma once
// Network manager: Ethernet ("eth0") or WiFi ("wlan0"), chosen once at start
// from the cable; the MAC address file; the status thread that watches the
// cable and the WiFi association once a second and switches modes by
// rebooting; the soft access point and the WiFi station programs.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "zubo_adapter/wifi_intf.h"

extern std::atomic<uint8_t> WiredMode;      // 1 Ethernet, 0 WiFi
extern std::atomic<int32_t> NetMode;        // kNetModeStation or kNetModeSoftAp
extern std::atomic<int32_t> StationStatus;  // kStationScanning or kStationConnected

inline constexpr int32_t kNetModeStation = 2;  // soft AP stopped (also at start)
inline constexpr int32_t kNetModeSoftAp = 3;
inline constexpr int32_t kStationScanning = 4;
inline constexpr int32_t kStationConnected = 6;  // also whenever wired

inline constexpr const char* kMacFilePath = "/DeviceInfo/mac.conf";

// State shared by the status thread and the WiFi hooks.
struct NetState {
  std::mutex mutex;  // held by each status check and by a station reconfiguration
  std::string ssid;    // WiFi credentials of the last station connect (mutex)
  std::string passwd;  // never printed
  uint8_t ap_ssid[WF_SSID_MAX] = {};  // soft-AP SSID of the last AP start
  size_t ap_ssid_len = 0;
  bool dhcp_done = false;  // DHCP has run for the current association
  int cable_checks = 0;    // checks in a row with the cable against the mode
  bool driver_loaded = false;
};
extern NetState gNet;

// Start-up step: MAC address, wired DHCP or the WiFi driver, the status thread.
void NetInit();
// Reads the MAC address file (creating it when missing), replaces an all-zero
// address by a random locally administered unicast one, and sets it on eth0.
void SetupMacAddress();
// 1 when the USB WiFi module is the SSV one ("8065" in "lsusb"), else 0.
int GetWifiModuleType();
// Loads the driver of the module found, once.
void LoadWifiDriver();
// Writes the soft-AP files and starts the access point. 0, or the file's error.
int StartSoftAp();
// Writes "/etc/wpa.conf" and starts wpa_supplicant. 0, or WriteWpaConfFile's error.
int WriteWpaConf(const char* ssid, const char* passwd);
// Ethernet link of eth0: 1 up, 0 down, -1 error.
int hwl_bnw_station_conn();

// One check of the status thread (station status, then the cable).
void NetStatusCheck();

// The network manager's waits (2 s settle times, the status thread's start and
// its 1 s period, the station connect's waits), divided by the time divisor.
void NetSleepMs(int ms);
// Test seam: divides every wait of the network manager (1 on the board).
void NetSetTimeDivisor(int divisor);
