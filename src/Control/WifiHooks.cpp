/*
 * Implements the SDK's Wi-Fi and wired-network hooks by running shell commands (ifconfig, iwlist,
 * iwconfig, udhcpc, killall) through hwl_wf_exec_cmd and parsing their text with the WifiParse
 * helpers. gWifiHooks hands the wireless functions to the SDK as one table. Scans fill the
 * file-wide gScanTable, and the pointers returned from it refer to those entries until the next
 * scan. Station connection stores the credentials in gNet, rewrites the supplicant configuration
 * and restarts DHCP while holding gNet.mutex. WiredMode switches the status hooks to eth0 and a
 * fixed signal of 100.
 */
#include "src/Control/WifiHooks.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/board_root.h"
#include "platform/command.h"
#include "src/Control/LedThread.h"
#include "src/Control/NetFiles.h"
#include "src/Control/NetManager.h"
#include "src/Control/WifiParse.h"

const WfHooks gWifiHooks = {
    hwl_wf_all_ap_scan,
    hwl_wf_assign_ap_scan,
    hwl_wf_release_ap,
    hwl_wf_set_cur_channel,
    hwl_wf_get_cur_channel,
    hwl_wf_sniffer_set,
    hwl_wf_get_ip,
    hwl_wf_get_mac,
    hwl_wf_set_mac,
    hwl_wf_wk_mode_set,
    hwl_wf_wk_mode_get,
    hwl_wf_station_connect,
    hwl_wf_station_disconnect,
    hwl_wf_station_get_conn_ap_rssi,
    hwl_wf_station_get_status,
    hwl_wf_ap_start,
    hwl_wf_ap_stop,
    hwl_wf_set_country_code,
};

namespace {

constexpr int kSnifferLedMs = 1000;
constexpr int kWpaSettleMs = 8000;
constexpr int kDhcpSettleMs = 4000;
constexpr int kConnectTailMs = 2000;
// Reported as the signal strength whenever the wired link is in use.
constexpr int8_t kWiredRssi = 100;

ApInfo gScanTable[WF_SCAN_MAX];
std::atomic<int> gChannel{1};  // the last channel set

// Runs a command line built from the hooks' own text and numbers.
int ExecFormatted(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int ExecFormatted(std::string* out, const char* fmt, ...) {
  // Commands longer than 127 characters are cut by vsnprintf before they run.
  char line[128];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  return hwl_wf_exec_cmd(line, out);
}

const char* StationInterface() { return WiredMode ? "eth0" : "wlan0"; }

int InterfaceAddr(const char* ifname, NwIp* ip) {
  std::string out;
  if (ExecFormatted(&out, "ifconfig %s", ifname) != 0 || !ParseInetAddr(out, ip)) return -1;
  return 0;
}

int InterfaceMac(const char* ifname, NwMac* mac) {
  std::string out;
  if (ExecFormatted(&out, "ifconfig %s", ifname) != 0 || !ParseHwAddr(out, mac->mac)) return -1;
  std::printf("WIFI Get MAC %02X-%02X-%02X-%02X-%02X-%02X\r\n", mac->mac[0], mac->mac[1], mac->mac[2],
              mac->mac[3], mac->mac[4], mac->mac[5]);
  return 0;
}

// Empties a generated file before it is written again; -1 when it cannot be written.
int Truncate(const char* path) {
  FILE* file = plat_fopen(path, "w");
  if (file == nullptr) return -1;
  std::fclose(file);
  return 0;
}

void PrintScan(const ApInfo* aps, uint32_t count) {
  std::puts("WIFI Scan AP Begin\r");
  for (uint32_t i = 0; i < count; ++i) {
    const ApInfo& ap = aps[i];
    std::printf("index:%u channel:%u rssi:%u bssid:%02X-%02X-%02X-%02X-%02X-%02X ssid:%s\r\n", i, ap.channel,
                ap.rssi, ap.bssid[0], ap.bssid[1], ap.bssid[2], ap.bssid[3], ap.bssid[4], ap.bssid[5],
                reinterpret_cast<const char*>(ap.ssid));
  }
  std::puts("WIFI Scan AP End\r");
}

// Writes the station file and restarts the station programs, holding the
// network mutex so that the status checks wait.
int ReconfigureStation(const char* ssid, const char* passwd) {
  std::printf("get wifi info ...%s\n", ssid);
  // The configuration file is emptied before the lock is taken, so a failure here returns without
  // holding gNet.mutex.
  if (Truncate(kWpaConfPath) != 0) return -1;
  std::lock_guard lock(gNet.mutex);
  int rc = WriteWpaConf(ssid, passwd);
  if (rc != 0) return rc;
  // Waits 8 s after the configuration is written, then starts udhcpc on wlan0 (30 discover
  // attempts 2 s apart) and waits 4 s more, all with the lock held so that status checks see a
  // settled link.
  NetSleepMs(kWpaSettleMs);
  hwl_wf_exec_cmd("udhcpc -iwlan0 -T 2 -t 30 -A 60");
  hwl_wf_exec_cmd("ifconfig eth0 up");
  NetSleepMs(kDhcpSettleMs);
  return 0;
}

}  // namespace

int hwl_wf_exec_cmd(const char* cmd, std::string* out) {
  std::printf("Exec Cmd:%s \r\n", cmd);
  return plat_shell(cmd, out);
}

int hwl_wf_all_ap_scan(ApInfo** aps, uint32_t* num) {
  if (aps == nullptr || num == nullptr) return -2;
  std::string out;
  if (hwl_wf_exec_cmd("iwlist wlan0 scan", &out) != 0) return -1;
  bool more = false;
  // At most WF_SCAN_MAX cells are kept; more is set when further cells were dropped.
  int count = ParseScanCells(out, gScanTable, WF_SCAN_MAX, &more);
  if (more) std::puts(" Reach Max Record \r");
  PrintScan(gScanTable, uint32_t(count));
  *aps = gScanTable;
  *num = uint32_t(count);
  return 0;
}

int hwl_wf_assign_ap_scan(const char* ssid, ApInfo** ap) {
  if (ssid == nullptr || ap == nullptr) return -2;
  *ap = nullptr;
  ApInfo* aps = nullptr;
  uint32_t count = 0;
  int rc = hwl_wf_all_ap_scan(&aps, &count);
  if (rc != 0) return rc;
  size_t len = std::strlen(ssid);
  for (uint32_t i = 0; i < count; ++i) {
    // An empty SSID never matches. A match needs the same length and the same bytes, because the
    // scanned SSID is not compared as a zero-terminated text.
    if (len > 0 && aps[i].s_len == len && std::memcmp(aps[i].ssid, ssid, len) == 0) {
      *ap = &aps[i];
      return 0;
    }
  }
  return -1;
}

int hwl_wf_release_ap(ApInfo*) { return 0; }

int hwl_wf_set_cur_channel(uint8_t chan) {
  ExecFormatted(nullptr, "iwconfig %s channel %d", "wlan0", chan);
  // The requested channel is remembered even if iwconfig fails, and hwl_wf_get_cur_channel falls
  // back to it.
  gChannel = chan;
  std::printf("WIFI Set Channel:%d \r\n", chan);
  return 0;
}

int hwl_wf_get_cur_channel(uint8_t* chan) {
  if (chan == nullptr) return -2;
  std::string out;
  int channel = hwl_wf_exec_cmd("iwlist wlan0 channel", &out) == 0 ? ParseChannel(out) : -1;
  *chan = static_cast<uint8_t>(channel > 0 ? channel : gChannel.load());
  std::printf("WIFI Get Curr Channel:%d \r\n", *chan);
  return 0;
}

int hwl_wf_get_ip(int wf, NwIp* ip) {
  if (ip == nullptr) return -2;
  // Access-point mode reports the fixed soft-AP addresses without querying any interface.
  if (wf == WF_AP) {
    *ip = NwIp{};
    std::strcpy(ip->ip, "192.168.0.1");
    std::strcpy(ip->gw, "192.168.0.1");
    std::strcpy(ip->mask, "255.255.255.0");
  } else if (InterfaceAddr(StationInterface(), ip) != 0) {
    return -1;
  }
  std::printf("WIFI[%d] Get IP:%s\r\n", wf, ip->ip);
  return 0;
}

int hwl_wf_get_mac(int, NwMac* mac) {
  if (mac == nullptr) return -2;
  return InterfaceMac(StationInterface(), mac);
}

int hwl_wf_set_mac(int, const NwMac*) {
  std::puts("WIFI Set MAC\r");
  return 0;
}

int hwl_wf_wk_mode_set(WfWorkMode mode) {
  // Indexed by WfWorkMode. Only modes from WWM_SNIFFER to WWM_SOFTAP are applied, each as an
  // iwconfig mode name.
  static constexpr const char* kModeNames[] = {nullptr, "Monitor", "Managed", "Master"};
  if (mode >= WWM_SNIFFER && mode <= WWM_SOFTAP) {
    // The mode is changed while wlan0 is down, and wlan0 is brought back up afterwards; other
    // modes are only logged.
    hwl_wf_exec_cmd("ifconfig wlan0 up");
    hwl_wf_exec_cmd("ifconfig wlan0 down");
    ExecFormatted(nullptr, "iwconfig %s mode %s", "wlan0", kModeNames[mode]);
    hwl_wf_exec_cmd("ifconfig wlan0 up");
  }
  std::printf("WIFI Set Mode %d\r\n", mode);
  return 0;
}

int hwl_wf_wk_mode_get(WfWorkMode* mode) {
  if (mode == nullptr) return -2;
  *mode = WWM_STATION;
  if (WiredMode) return 0;
  std::string out;
  if (hwl_wf_exec_cmd("iwconfig wlan0", &out) != 0) {
    std::puts("WIFI Get Mode Fail. Force Set Station \r");
    return 0;
  }
  *mode = ParseMode(out);
  return 0;
}

int hwl_wf_station_connect(const char* ssid, const char* passwd) {
  if (ssid == nullptr) return -2;
  size_t len = std::strlen(ssid);
  // An empty SSID skips the passphrase check, and below it only stops hostapd instead of
  // configuring a station.
  if (len > kSsidMax || (len > 0 && !ValidPassphrase(passwd))) return -2;
  // When TakeSnifferLeft reports true, status event 2 is raised and held for 1 s before event 3.
  if (TakeSnifferLeft()) {
    IPC_APP_status_event(2);
    NetSleepMs(kSnifferLedMs);
  }
  IPC_APP_status_event(3);
  std::printf("ssid %d\n", int(len));
  if (len == 0) {
    hwl_wf_exec_cmd("killall hostapd");
    std::printf("get bind info ...\n");
  } else {
    {
      // The credentials are stored under the lock before the configuration is written, so other
      // threads read a matching pair.
      std::lock_guard lock(gNet.mutex);
      gNet.ssid = ssid;
      gNet.passwd = passwd;
    }
    if (!WiredMode) {
      int rc = ReconfigureStation(ssid, passwd);
      if (rc != 0) return rc;
    }
  }
  NetSleepMs(kConnectTailMs);
  return 0;
}

int hwl_wf_station_disconnect() {
  std::puts("STA Disconn AP\r");
  return 0;
}

int hwl_wf_station_get_conn_ap_rssi(int8_t* rssi) {
  if (rssi == nullptr) return -2;
  int quality = kWiredRssi;
  if (!WiredMode) {
    std::string out;
    if (hwl_wf_exec_cmd("iwconfig wlan0", &out) != 0) return -1;
    quality = ParseQuality(out);
    if (quality < 0) quality = 0;
  }
  *rssi = static_cast<int8_t>(quality);
  std::printf("Get Conn AP RSSI:%d\r\n", quality);
  return 0;
}

int hwl_wf_station_get_status(int* stat) {
  if (stat == nullptr) return -2;
  *stat = StationStatus;
  return 0;
}

int hwl_wf_ap_start(const WfApCfg* cfg) {
  if (cfg == nullptr || WiredMode || !ValidSsid(cfg->s_len)) return -2;
  // The SSID is copied by its length with no terminator added; ap_ssid_len carries the length.
  std::memcpy(gNet.ap_ssid, cfg->ssid, cfg->s_len);
  gNet.ap_ssid_len = cfg->s_len;
  std::printf("Start AP SSID:%d \r\n", cfg->s_len);
  if (Truncate(kHostapdConfPath) != 0) return -1;
  return StartSoftAp();
}

int hwl_wf_ap_stop() {
  if (WiredMode) return -2;
  std::puts("Stop AP \r");
  hwl_wf_exec_cmd("killall hostapd");
  hwl_wf_exec_cmd("killall udhcpd");
  hwl_wf_exec_cmd("ifconfig eth0 down");
  NetMode = kNetModeStation;
  return 0;
}

int hwl_wf_set_country_code(const char* code) {
  std::printf("Set Country Code:%s \r\n", code != nullptr ? code : "");
  return 0;
}

int hwl_bnw_get_ip(NwIp* ip) {
  if (ip == nullptr) return -2;
  return InterfaceAddr("eth0", ip);
}

int hwl_bnw_get_mac(NwMac* mac) {
  if (mac == nullptr) return -2;
  return InterfaceMac("eth0", mac);
}

int hwl_bnw_need_cfg() { return 1; }

int hwl_bnw_set_mac(const NwMac*) { return 0; }

int hwl_bnw_set_station_connect(const char*, const char*) {
  std::printf("wired network has no station to connect\n");
  // Wired networking has no station, so this hook always fails with -1.
  return -1;
}

int hwl_bnw_station_get_conn_ap_rssi(int8_t* rssi) {
  if (rssi == nullptr) return -2;
  *rssi = kWiredRssi;
  return 0;
}
