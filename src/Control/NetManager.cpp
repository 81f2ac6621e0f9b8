/*
 * Sets up the network at start and then supervises it from a status thread. NetInit assigns the
 * MAC address, then waits a 2 s settle time. If the cable link is up it picks Ethernet and starts
 * DHCP; otherwise it loads the WiFi driver. It then starts NetStatusDetThread, which waits 10 s
 * and then runs NetStatusCheck once a second under gNet.mutex. Each check reads the station status
 * from wpa_cli output, runs DHCP once per association, and acts on a cable state that has
 * disagreed with WiredMode for more than eight checks in a row.
 */
#include "src/Control/NetManager.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/command.h"
#include "platform/device.h"
#include "src/Common/FileUtil.h"
#include "src/Control/AppThread.h"
#include "src/Control/LedStatus.h"
#include "src/Control/LedThread.h"
#include "src/Control/NetFiles.h"
#include "src/Control/SystemReboot.h"
#include "src/Control/WifiParse.h"
#include "zubo_adapter/uni_thread.h"

std::atomic<uint8_t> WiredMode{0};
std::atomic<int32_t> NetMode{kNetModeStation};
std::atomic<int32_t> StationStatus{0};
NetState gNet;

namespace {

constexpr int kLinkSettleMs = 2000;
constexpr int kStatusStartMs = 10000;
constexpr int kStatusPeriodMs = 1000;
constexpr int kModeChangeChecks = 8;  // more checks than this switch the mode
constexpr size_t kMacFileMax = 48;
constexpr size_t kWifiStatusMax = 512;
constexpr const char* kZeroMac = "00:00:00:00:00:00";
constexpr const char* kWifiStatusFile = "/dev/Wifistatus";

// Always at least 1, because NetSetTimeDivisor replaces zero or negative values, so the divisions
// never divide by zero.
std::atomic<int> gTimeDivisor{1};

void Run(const char* line) { plat_shell(line); }

// A random locally administered unicast address as "%02X:..".
std::string RandomMac() {
  uint8_t mac[6] = {};
  uni_system_get_random_bytes(mac, sizeof mac, 256);
  // Clears bit 0 (multicast) and sets bit 1 (locally administered); for example, a random first
  // byte 0x3D becomes 0x3C and then 0x3E.
  mac[0] = static_cast<uint8_t>((mac[0] & ~0x01) | 0x02);
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  return text;
}

// Text that does not parse counts as nonzero, so a malformed file keeps its contents and is handed
// to ifconfig as is.
bool IsZeroMac(const std::string& text) {
  uint8_t mac[6];
  if (!ParseMacText(text, mac)) return false;
  for (uint8_t b : mac)
    if (b != 0) return false;
  return true;
}

// Station status from wpa_supplicant; runs DHCP once per association.
void CheckStation() {
  // On Ethernet the station is reported as connected without asking wpa_cli.
  if (WiredMode) {
    StationStatus = kStationConnected;
    return;
  }
  Run("/customer/wpa_cli -p /tmp/wpa_supplicant status > /dev/Wifistatus");
  char text[kWifiStatusMax + 1] = {};
  ssize_t n = ReadFileBytes(kWifiStatusFile, text, kWifiStatusMax);
  if (n <= 0) return;
  // An empty or unreadable status, or text with neither word (for example ASSOCIATING), leaves
  // StationStatus and dhcp_done unchanged.
  if (std::strstr(text, "COMPLETED") != nullptr) {
    if (!gNet.dhcp_done) {
      // Any running udhcpc is killed first. dhcp_done then blocks repeats until a SCANNING state
      // clears it for the next association.
      Run("killall udhcpc");
      Run("udhcpc -iwlan0 -T 2 -t 120 -n");
      gNet.dhcp_done = true;
    }
    StationStatus = kStationConnected;
  } else if (std::strstr(text, "SCANNING") != nullptr) {
    gNet.dhcp_done = false;
    StationStatus = kStationScanning;
  }
}

bool SoftApAssociated() {
  std::string out;
  return plat_shell("iwconfig wlan0", &out) == 0 && out.find("ESSID:") != std::string::npos;
}

// Cable plugged in while on WiFi.
void CableIn() {
  // The mode changes only on the ninth disagreeing check in a row, about 9 s at the 1 s period;
  // any agreeing check resets the count in CheckCable.
  if (++gNet.cable_checks <= kModeChangeChecks) return;
  int32_t mode = NetMode;
  if (mode == kNetModeStation) {
    std::printf("Change to Wired\n");
    Run("killall wpa_supplicant");
    Run("killall udhcpc");
    Run("ifconfig wlan0 down");
  } else if (mode == kNetModeSoftAp && SoftApAssociated()) {
    std::printf("Change to Wired\n");
    Run("killall hostapd");
    Run("ifconfig wlan0 down");
    Run("killall udhcpd");
  } else {
    return;
  }
  // Both branches that reach here stop the WiFi programs, switch every LED off and reboot.
  SetAllLeds(0);
  SystemReboot();
}

// Cable pulled out while on Ethernet.
void CableOut() {
  if (++gNet.cable_checks <= kModeChangeChecks) return;
  // In station mode the WiFi programs are stopped and, after the settle wait, the device reboots.
  // With no saved SSID the LEDs are switched off first.
  if (NetMode == kNetModeStation) {
    std::printf("Change to Wifi %s\n", gNet.ssid.c_str());
    Run("killall udhcpc");
    Run("killall wpa_supplicant");
    NetSleepMs(kLinkSettleMs);
    if (gNet.ssid.empty()) SetAllLeds(0);
    SystemReboot();
  }
  // WiFi without a restart: the driver, not loaded at a wired start, comes first.
  LoadWifiDriver();
  // With WiredMode at 0, the next checks agree with the unplugged cable, so cable_checks stays at
  // 0 from here on.
  WiredMode = 0;
  gNet.cable_checks = 0;
  SetLedStatus(kLedHold);
}

void CheckCable() {
  // A failed link query (-1) leaves the count untouched rather than counting as unplugged.
  int link = hwl_bnw_station_conn();
  if (link < 0) return;
  bool plugged = link == 1;
  if (plugged == (WiredMode != 0)) gNet.cable_checks = 0;
  else if (plugged) CableIn();
  else CableOut();
}

void NetStatusDetThread() {
  std::printf("\33[32m[%s] PID = %u\n\33[0m", __func__, unsigned(getpid()));
  // A false AppSleepMs ends the thread, before or between checks. With divisor 10, for example,
  // the start wait is 1 s and the period 100 ms.
  if (!AppSleepMs(kStatusStartMs / gTimeDivisor)) return;
  do {
    NetStatusCheck();
  } while (AppSleepMs(kStatusPeriodMs / gTimeDivisor));
}

}  // namespace

void NetSleepMs(int ms) { AppSleepMs(ms / gTimeDivisor); }

void NetSetTimeDivisor(int divisor) { gTimeDivisor = divisor > 0 ? divisor : 1; }

void SetupMacAddress() {
  char text[kMacFileMax + 1] = {};
  // A missing or unreadable file is recreated as all zeros, which the zero check below then
  // replaces with a random address.
  if (ReadFileBytes(kMacFilePath, text, kMacFileMax) < 0) {
    WriteFileAtomic(kMacFilePath, kZeroMac, std::strlen(kZeroMac));
    std::strcpy(text, kZeroMac);
  }
  std::string mac(text);
  // Strips trailing spaces, tabs and line ends, so "AA:BB:CC:DD:EE:FF\n" parses as an address.
  mac.erase(mac.find_last_not_of(" \t\r\n") + 1);
  if (IsZeroMac(mac)) {
    mac = RandomMac();
    WriteFileAtomic(kMacFilePath, mac.data(), mac.size());
  }
  plat_run({"ifconfig", "eth0", "hw", "ether", mac});
}

int GetWifiModuleType() {
  std::string out;
  if (plat_shell("lsusb", &out) != 0) return 0;
  return out.find("8065") != std::string::npos ? 1 : 0;
}

void LoadWifiDriver() {
  // The flag is set before insmod runs, so each process attempts the load once.
  if (gNet.driver_loaded) return;
  gNet.driver_loaded = true;
  if (GetWifiModuleType() == 1)
    Run("insmod /customer/ko/ssv6x5x.ko stacfgpath=/customer/ssv6255-cfg/ssv6x5x-wifi.cfg");
  else
    Run("insmod /customer/ko/rtl8188f.ko");
}

int StartSoftAp() {
  // Uses the SSID stored in gNet by the last AP start. A zero length gives -2 from
  // WriteHostapdConf, and nothing is started.
  int rc = WriteHostapdConf(gNet.ap_ssid, gNet.ap_ssid_len);
  if (rc == 0) rc = WriteUdhcpdConf();
  if (rc != 0) return rc;
  Run("ifconfig wlan0 192.168.1.1");
  Run("udhcpd /etc/udhcpd.conf&");
  Run("cd /");
  // The trailing & runs the program in the background so this call returns. NetMode switches to
  // soft AP only after udhcpd and hostapd are launched.
  Run("/customer/hostapd /etc/hostapd_none.conf&");
  NetMode = kNetModeSoftAp;
  return 0;
}

int WriteWpaConf(const char* ssid, const char* passwd) {
  int rc = WriteWpaConfFile(ssid, passwd);
  if (rc != 0) return rc;
  // hostapd is killed and eth0 taken down before wpa_supplicant starts on wlan0, so the soft AP
  // and the wired link do not stay up beside the station.
  Run("killall hostapd");
  Run("ifconfig eth0 down");
  Run("/customer/wpa_supplicant -B -Dnl80211 -iwlan0 -c /etc/wpa.conf &");
  return 0;
}

int hwl_bnw_station_conn() {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  ethtool_value value{};
  value.cmd = ETHTOOL_GLINK;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char*>(&value);
  // ETHTOOL_GLINK fills value.data with the link state. Any socket or ioctl failure returns -1,
  // which callers treat as unknown.
  int rc = plat_net_ioctl(sock, SIOCETHTOOL, &ifr);
  ::close(sock);
  if (rc != 0) return -1;
  return value.data ? 1 : 0;
}

void NetStatusCheck() {
  // Holding gNet.mutex keeps a station reconfiguration from changing gNet between the two checks.
  std::lock_guard lock(gNet.mutex);
  CheckStation();
  CheckCable();
}

void NetInit() {
  SetupMacAddress();
  NetSleepMs(kLinkSettleMs);
  int link = hwl_bnw_station_conn();
  std::printf("hwl_bnw_station_conn()\t%d\n", link);
  // Link up: after a second settle, DHCP starts in the background. Link down or unknown (-1) goes
  // to WiFi.
  if (link == 1) {
    NetSleepMs(kLinkSettleMs);
    WiredMode = 1;
    Run("udhcpc -T 2 -t 30 -A 60&");
  } else {
    LoadWifiDriver();
    WiredMode = 0;
  }
  StartAppThread("NetStatusDetThread", NetStatusDetThread);
}
