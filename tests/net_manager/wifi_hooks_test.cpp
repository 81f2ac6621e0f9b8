// The WiFi hooks against the simulated wireless tools.
#include "src/Control/WifiHooks.h"

#include <gtest/gtest.h>

#include <cstring>

#include "net_fixture.h"

namespace {

using WifiHooksTest = NetTest;

// Builds the SSID from its s_len bytes, so neither a terminator nor embedded quotes affect the
// comparison.
std::string Ssid(const ApInfo& ap) { return std::string(reinterpret_cast<const char*>(ap.ssid), ap.s_len); }

TEST_F(WifiHooksTest, ScanParsesEveryCell) {
  // Cell 2's one-digit BSSID parts parse as single hex bytes (a gives 0x0a), and its SSID keeps
  // the inner quotes. Cell 3's SSID is empty, and cell 4's 35-character SSID is cut to its first
  // 32.
  std::string out = "wlan0     Scan completed :\n" + ScanCell(1, "00:11:22:33:44:55", 6, "70/70", "ESSID:\"Home\"") +
                    ScanCell(2, "a:b:c:d:e:f", 11, "35/70", "ESSID:\"say \"hi\"\"") +
                    ScanCell(3, "02:00:00:00:00:03", 1, "0/100", "ESSID:\"\"") +
                    ScanCell(4, "02:00:00:00:00:04", 13, "100/100",
                         "ESSID:\"0123456789abcdef0123456789abcdefXYZ\"");
  sim_script_command("iwlist wlan0 scan", out, 0);
  ApInfo* aps = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(hwl_wf_all_ap_scan(&aps, &count), 0);
  ASSERT_EQ(count, 4u);
  const uint8_t bssid0[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const uint8_t bssid1[6] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  EXPECT_EQ(std::memcmp(aps[0].bssid, bssid0, 6), 0);
  EXPECT_EQ(std::memcmp(aps[1].bssid, bssid1, 6), 0);
  struct Want {
    int channel, quality;
    std::string ssid;
  };
  // The expected rssi values are scaled from the quality fraction: 70/70 gives 98, 35/70 gives 49,
  // 100/100 gives 99 and 0/100 gives 0.
  const Want want[] = {{6, 98, "Home"}, {11, 49, "say \"hi\""}, {1, 0, ""}, {13, 99, "0123456789abcdef0123456789abcdef"}};
  for (uint32_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(aps[i].channel, want[i].channel);
    EXPECT_EQ(aps[i].rssi, want[i].quality);
    EXPECT_EQ(Ssid(aps[i]), want[i].ssid);
    // Each SSID is followed by a zero byte, and resv1 stays 0.
    EXPECT_EQ(aps[i].ssid[aps[i].s_len], 0);
    EXPECT_EQ(aps[i].resv1, 0);
  }
}

TEST_F(WifiHooksTest, ScanKeepsTheFirstTwentyCells) {
  std::string out;
  for (int i = 1; i <= 23; ++i)
    out += ScanCell(i, "02:00:00:00:00:" + std::to_string(10 + i), 1 + i % 13, "50/70", "ESSID:\"n" + std::to_string(i) + "\"");
  sim_script_command("iwlist wlan0 scan", out, 0);
  testing::internal::CaptureStdout();
  ApInfo* aps = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(hwl_wf_all_ap_scan(&aps, &count), 0);
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(count, uint32_t(WF_SCAN_MAX));
  EXPECT_EQ(Ssid(aps[0]), "n1");
  EXPECT_EQ(Ssid(aps[19]), "n20");
  EXPECT_NE(printed.find(" Reach Max Record \r"), std::string::npos);
  EXPECT_LT(printed.find("WIFI Scan AP Begin\r"), printed.find("WIFI Scan AP End\r"));
}

TEST_F(WifiHooksTest, ScanFailures) {
  ApInfo* aps = nullptr;
  uint32_t count = 0;
  // A null pointer for either output gives -2. A nonzero exit of the scan gives -1, and output
  // without cells succeeds with a count of 0.
  EXPECT_EQ(hwl_wf_all_ap_scan(nullptr, &count), -2);
  EXPECT_EQ(hwl_wf_all_ap_scan(&aps, nullptr), -2);
  sim_script_command("iwlist wlan0 scan", "wlan0     Interface doesn't support scanning.\n", 255);
  EXPECT_EQ(hwl_wf_all_ap_scan(&aps, &count), -1);
  sim_script_command("iwlist wlan0 scan", "wlan0     No scan results\n", 0);
  ASSERT_EQ(hwl_wf_all_ap_scan(&aps, &count), 0);
  EXPECT_EQ(count, 0u);
}

TEST_F(WifiHooksTest, AssignedScanMatchesTheWholeSsid) {
  sim_script_command("iwlist wlan0 scan",
                     ScanCell(1, "02:00:00:00:00:01", 1, "10/70", "ESSID:\"Home2\"") +
                         ScanCell(2, "02:00:00:00:00:02", 6, "20/70", "ESSID:\"Home\"") +
                         ScanCell(3, "02:00:00:00:00:03", 11, "30/70", "ESSID:\"\""),
                     0);
  struct Case {
    const char* ssid;
    int rc;
    int channel;
  };
  // Only a whole SSID matches, so Hom and Home22 find nothing. An empty name finds nothing either,
  // even though one cell's ESSID is empty.
  const Case cases[] = {{"Home", 0, 6}, {"Home2", 0, 1}, {"Hom", -1, 0}, {"Home22", -1, 0}, {"", -1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ssid);
    ApInfo* ap = nullptr;
    ASSERT_EQ(hwl_wf_assign_ap_scan(c.ssid, &ap), c.rc);
    if (c.rc == 0) {
      ASSERT_NE(ap, nullptr);
      EXPECT_EQ(ap->channel, c.channel);
    } else {
      // On failure the output pointer stays null.
      EXPECT_EQ(ap, nullptr);
    }
  }
  ApInfo* ap = nullptr;
  EXPECT_EQ(hwl_wf_assign_ap_scan(nullptr, &ap), -2);
  EXPECT_EQ(hwl_wf_assign_ap_scan("Home", nullptr), -2);
}

TEST_F(WifiHooksTest, AddressesOfTheActiveInterface) {
  struct Case {
    uint8_t wired;
    int wf;
    const char* script;  // "ifconfig wlan0" answer, nullptr: the board's own
    NwIp want;
  };
  const Case cases[] = {
      {0, WF_AP, nullptr, {"192.168.0.1", "255.255.255.0", "192.168.0.1"}},
      {1, WF_STATION, nullptr, {"192.0.2.10", "255.255.255.0", "192.0.2.255"}},
      {0, WF_STATION, nullptr, {"192.0.2.11", "255.255.255.0", "192.0.2.255"}},
      {0, WF_STATION, "wlan0: flags=4163<UP>\n        inet addr:10.1.2.3  netmask 255.0.0.0  broadcast 10.255.255.255\n",
       {"10.1.2.3", "255.0.0.0", "10.255.255.255"}},
      // Without "Bcast:" and "Mask:" those stay empty.
      {0, WF_STATION, "wlan0     Link encap:Ethernet\n          inet addr:10.9.8.7\n", {"10.9.8.7", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.ip);
    WiredMode = c.wired;
    if (c.script) sim_script_command("ifconfig wlan0", c.script, 0);
    NwIp ip{};
    ASSERT_EQ(hwl_wf_get_ip(c.wf, &ip), 0);
    EXPECT_STREQ(ip.ip, c.want.ip);
    EXPECT_STREQ(ip.mask, c.want.mask);
    EXPECT_STREQ(ip.gw, c.want.gw);
  }
  NwIp ip{};
  // hwl_bnw_get_ip reports the wired address, the same one as in the wired case.
  EXPECT_EQ(hwl_bnw_get_ip(&ip), 0);
  EXPECT_STREQ(ip.ip, "192.0.2.10");
  // A failing ifconfig gives -1, and a null output gives -2.
  sim_script_command("ifconfig wlan0", "", 1);
  EXPECT_EQ(hwl_wf_get_ip(WF_STATION, &ip), -1);
  EXPECT_EQ(hwl_wf_get_ip(WF_STATION, nullptr), -2);
}

TEST_F(WifiHooksTest, MacOfTheActiveInterface) {
  ASSERT_EQ(plat_shell("ifconfig eth0 hw ether 02:AB:CD:EF:01:23"), 0);
  NwMac mac{};
  ASSERT_EQ(hwl_wf_get_mac(WF_STATION, &mac), 0);
  EXPECT_EQ(mac.mac[0], 0x02);
  // When not wired, the station MAC is wlan0's, whose first and last bytes are 0x02 on this board.
  EXPECT_EQ(mac.mac[5], 0x02);  // wlan0
  WiredMode = 1;
  ASSERT_EQ(hwl_wf_get_mac(WF_STATION, &mac), 0);
  const uint8_t eth0[6] = {0x02, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
  EXPECT_EQ(std::memcmp(mac.mac, eth0, 6), 0);
  NwMac wired{};
  ASSERT_EQ(hwl_bnw_get_mac(&wired), 0);
  EXPECT_EQ(std::memcmp(wired.mac, eth0, 6), 0);
  EXPECT_EQ(hwl_wf_get_mac(WF_STATION, nullptr), -2);
  EXPECT_EQ(hwl_wf_set_mac(WF_STATION, &mac), 0);
}

TEST_F(WifiHooksTest, WorkModesSwitchTheInterface) {
  struct Case {
    WfWorkMode mode;
    const char* iwconfig;  // nullptr: only printed
    WfWorkMode read_back;
  };
  // Each real mode change brings wlan0 up, takes it down, sets the iwconfig mode and brings it up
  // again. Low power and station-plus-AP run nothing and read back as station.
  const Case cases[] = {
      {WWM_SNIFFER, "iwconfig wlan0 mode Monitor", WWM_SNIFFER},
      {WWM_SOFTAP, "iwconfig wlan0 mode Master", WWM_SOFTAP},
      {WWM_STATION, "iwconfig wlan0 mode Managed", WWM_STATION},
      {WWM_LOWPOWER, nullptr, WWM_STATION},
      {WWM_STATIONAP, nullptr, WWM_STATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    size_t from = commands().size();
    ASSERT_EQ(hwl_wf_wk_mode_set(c.mode), 0);
    auto cmds = commands();
    std::vector<std::string> set(cmds.begin() + long(from), cmds.end());
    if (c.iwconfig) {
      EXPECT_EQ(set, (std::vector<std::string>{"ifconfig wlan0 up", "ifconfig wlan0 down", c.iwconfig,
                                               "ifconfig wlan0 up"}));
    } else {
      EXPECT_TRUE(set.empty());
    }
    WfWorkMode mode = WWM_LOWPOWER;
    ASSERT_EQ(hwl_wf_wk_mode_get(&mode), 0);
    EXPECT_EQ(mode, c.read_back);
  }
  hwl_wf_wk_mode_set(WWM_SNIFFER);
  // While wired, reading the mode gives station and runs no command, even after sniffer mode was
  // set.
  WiredMode = 1;
  size_t from = commands().size();
  WfWorkMode mode = WWM_LOWPOWER;
  ASSERT_EQ(hwl_wf_wk_mode_get(&mode), 0);
  EXPECT_EQ(mode, WWM_STATION);
  EXPECT_EQ(commands().size(), from);
  WiredMode = 0;
  // When iwconfig exits with 127, the read still succeeds and reports station.
  sim_script_command("iwconfig wlan0", "", 127);
  ASSERT_EQ(hwl_wf_wk_mode_get(&mode), 0);
  EXPECT_EQ(mode, WWM_STATION);
  EXPECT_EQ(hwl_wf_wk_mode_get(nullptr), -2);
}

TEST_F(WifiHooksTest, ChannelIsSetAndReadBack) {
  ASSERT_EQ(hwl_wf_set_cur_channel(6), 0);
  EXPECT_EQ(commands().back(), "iwconfig wlan0 channel 6");
  uint8_t chan = 0;
  ASSERT_EQ(hwl_wf_get_cur_channel(&chan), 0);
  EXPECT_EQ(chan, 6);
  EXPECT_EQ(commands().back(), "iwlist wlan0 channel");
  // When iwlist gives no frequency, get falls back to the channel last set, 11.
  sim_script_command("iwlist wlan0 channel", "wlan0     no frequency information.\n", 0);
  ASSERT_EQ(hwl_wf_set_cur_channel(11), 0);
  ASSERT_EQ(hwl_wf_get_cur_channel(&chan), 0);
  EXPECT_EQ(chan, 11);  // the remembered one
  EXPECT_EQ(hwl_wf_get_cur_channel(nullptr), -2);
}

TEST_F(WifiHooksTest, SignalAndStationStatus) {
  struct Case {
    uint8_t wired;
    const char* iwconfig;  // nullptr: the board's own ("Link Quality=0/100")
    int8_t rssi;
  };
  // When wired, rssi is 100 whatever the radio says. Otherwise Link Quality is scaled as in the
  // scan: 70/70 gives 98, 35/70 gives 49, and the board's 0/100 gives 0.
  const Case cases[] = {
      {1, nullptr, 100},
      {0, nullptr, 0},
      {0, "wlan0  ESSID:\"Home\"\n          Link Quality=70/70  Signal level=-40 dBm\n", 98},
      {0, "wlan0  ESSID:\"Home\"\n          Link Quality=35/70  Signal level=-70 dBm\n", 49},
  };
  for (const auto& c : cases) {
    WiredMode = c.wired;
    if (c.iwconfig) sim_script_command("iwconfig wlan0", c.iwconfig, 0);
    int8_t rssi = -1;
    ASSERT_EQ(hwl_wf_station_get_conn_ap_rssi(&rssi), 0);
    EXPECT_EQ(rssi, c.rssi);
  }
  EXPECT_EQ(hwl_wf_station_get_conn_ap_rssi(nullptr), -2);
  int8_t rssi = 0;
  EXPECT_EQ(hwl_bnw_station_get_conn_ap_rssi(&rssi), 0);
  EXPECT_EQ(rssi, 100);

  int stat = 0;
  // hwl_wf_station_get_status returns StationStatus as it stands.
  StationStatus = kStationScanning;
  ASSERT_EQ(hwl_wf_station_get_status(&stat), 0);
  EXPECT_EQ(stat, kStationScanning);
  EXPECT_EQ(hwl_wf_station_get_status(nullptr), -2);
}

TEST_F(WifiHooksTest, ReportOnlyHooks) {
  EXPECT_EQ(hwl_wf_set_country_code("EU"), 0);
  EXPECT_EQ(hwl_wf_station_disconnect(), 0);
  EXPECT_EQ(hwl_wf_release_ap(nullptr), 0);
  // These hooks run no command. need_cfg answers 1, and the wired connect with credentials answers
  // -1.
  EXPECT_EQ(hwl_bnw_need_cfg(), 1);
  EXPECT_EQ(hwl_bnw_set_station_connect("Home", "password1"), -1);
  EXPECT_TRUE(commands().empty());
}

}  // namespace
