// The network status thread: station status from wpa_supplicant, and cable
// changes that last more than eight checks switching the mode.
#include <gtest/gtest.h>

#include <cstdlib>

#include "net_fixture.h"
#include "platform/system.h"
#include "src/Control/LedStatus.h"
#include "src/Control/LedThread.h"
#include "src/Control/WifiHooks.h"

namespace {

using NetStatusTest = NetTest;

// The number of consecutive checks with a changed cable state that are tolerated; the check after
// these is the one that acts.
constexpr int kChecksBeforeSwitch = 8;

// Calls the status check directly, n times in a row, so a test steps the count without the
// thread's timing.
void Checks(int n) {
  for (int i = 0; i < n; ++i) NetStatusCheck();
}

// Returns the time stamp of the first recorded event with this source and text, or 0 when none
// matches.
uint64_t EventMs(const std::string& source, const std::string& text) {
  for (const auto& e : plat_events())
    if (e.source == source && e.text == text) return e.ms;
  return 0;
}

TEST_F(NetStatusTest, CableOutForLongInStationModeReboots) {
  // The reboot ends the process, so it runs inside EXPECT_EXIT. The commands and events checked
  // afterwards are the ones the exiting code recorded.
  EXPECT_EXIT(
      {
        NetInit();
        sim_set_link(false);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::exit(0);
      },
      ::testing::ExitedWithCode(PLAT_REBOOT_EXIT_STATUS), "");
  EXPECT_EQ(ran_of({"killall udhcpc", "killall wpa_supplicant"}),
            (std::vector<std::string>{"killall udhcpc", "killall wpa_supplicant"}));
  ASSERT_EQ(events("reboot"), std::vector<std::string>{"reboot"});
  uint64_t out_for = EventMs("reboot", "reboot") - EventMs("link", "eth0 down");
  // With a divisor of 20, eight one-second checks give at least 8 * 1000 / 20 = 400 ms between
  // eth0 going down and the reboot.
  EXPECT_GE(out_for, uint64_t(kChecksBeforeSwitch * 1000 / kTestTimeDivisor));
  auto writes = shift_writes();
  // The last shift register write must have its low three bits clear.
  ASSERT_GE(writes.size(), 3u);  // no SSID stored: LEDs off first
  EXPECT_EQ(writes.back() & 0x07, 0);
}

TEST_F(NetStatusTest, ShortUnplugKeepsEthernet) {
  WiredMode = 1;
  sim_set_link(false);
  Checks(kChecksBeforeSwitch);
  sim_set_link(true);
  // One check with the cable back restarts the count, so the next eight unplugged checks still
  // leave the mode wired and run no command.
  Checks(1);  // the count restarts
  sim_set_link(false);
  Checks(kChecksBeforeSwitch);
  EXPECT_EQ(WiredMode, 1);
  EXPECT_TRUE(commands().empty());
  // In station mode, the ninth consecutive unplugged check kills udhcpc and then wpa_supplicant,
  // and reboots.
  EXPECT_EXIT(Checks(1), ::testing::ExitedWithCode(PLAT_REBOOT_EXIT_STATUS), "");
  EXPECT_EQ(ran_of({"killall udhcpc", "killall wpa_supplicant"}),
            (std::vector<std::string>{"killall udhcpc", "killall wpa_supplicant"}));
}

TEST_F(NetStatusTest, CableInOnWifiRebootsToEthernet) {
  struct Case {
    int32_t net_mode;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {kNetModeStation, {"killall wpa_supplicant", "killall udhcpc", "ifconfig wlan0 down"}},
      {kNetModeSoftAp, {"killall hostapd", "ifconfig wlan0 down", "killall udhcpd"}},
  };
  const std::vector<std::string> all = {"killall wpa_supplicant", "killall udhcpc", "ifconfig wlan0 down",
                                        "killall hostapd", "killall udhcpd"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.net_mode);
    WiredMode = 0;
    NetMode = c.net_mode;
    sim_set_link(false);
    Checks(1);
    sim_set_link(true);
    // Eight checks with the cable back in are tolerated. The ninth stops the WiFi side of the
    // current mode, in the order each case lists, and then reboots.
    Checks(kChecksBeforeSwitch);
    size_t from = commands().size();
    EXPECT_EXIT(Checks(1), ::testing::ExitedWithCode(PLAT_REBOOT_EXIT_STATUS), "");
    EXPECT_EQ(ran_of(all, from), c.commands);
  }
}

TEST_F(NetStatusTest, SoftApWithoutAssociationStaysOnWifi) {
  // The scripted iwconfig reply shows Master mode with no association. Sixteen checks must neither
  // take the access point down nor reboot.
  sim_script_command("iwconfig wlan0", "wlan0     IEEE 802.11bgn  Mode:Master\n", 0);
  NetMode = kNetModeSoftAp;
  Checks(2 * kChecksBeforeSwitch);
  EXPECT_TRUE(ran_of({"killall hostapd", "ifconfig wlan0 down"}).empty());
  EXPECT_TRUE(events("reboot").empty());
}

TEST_F(NetStatusTest, UnplugOutsideStationModeSwitchesToWifiWithItsDriver) {
  WiredMode = 1;
  NetMode = kNetModeSoftAp;
  SetLedStatus(kLedOnline);
  sim_set_link(false);
  Checks(kChecksBeforeSwitch);
  EXPECT_EQ(WiredMode, 1);
  // In soft-AP mode the ninth unplugged check switches to WiFi without a reboot: WiredMode drops
  // to 0, the LED goes to hold, and the driver of the board's default module is loaded.
  Checks(1);
  EXPECT_EQ(WiredMode, 0);
  EXPECT_EQ(GetLedStatus(), kLedHold);
  EXPECT_TRUE(ran("insmod /customer/ko/rtl8188f.ko"));
  EXPECT_TRUE(events("reboot").empty());
}

TEST_F(NetStatusTest, StationStatusFollowsWpaSupplicant) {
  const char* status_cmd = "/customer/wpa_cli -p /tmp/wpa_supplicant status";
  const std::vector<std::string> dhcp = {"killall udhcpc", "udhcpc -iwlan0 -T 2 -t 120 -n"};
  struct Step {
    const char* state;
    int32_t status;
    size_t dhcp_runs;  // so far
  };
  // Each DHCP run is two commands, killall plus udhcpc. The first COMPLETED sets connected and
  // runs DHCP once. A repeated COMPLETED, or ASSOCIATING, keeps the station connected without a
  // new run. Only the way back from SCANNING to COMPLETED runs DHCP again.
  const Step steps[] = {
      {"SCANNING", kStationScanning, 0}, {"COMPLETED", kStationConnected, 1},
      {"COMPLETED", kStationConnected, 1}, {"ASSOCIATING", kStationConnected, 1},
      {"SCANNING", kStationScanning, 1},  {"COMPLETED", kStationConnected, 2},
  };
  sim_set_link(false);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.state);
    sim_script_command(status_cmd, std::string("bssid=00:11:22:33:44:55\nwpa_state=") + s.state + "\n", 0);
    Checks(1);
    EXPECT_EQ(StationStatus, s.status);
    EXPECT_EQ(ran_of(dhcp).size(), 2 * s.dhcp_runs);
  }
  EXPECT_TRUE(ran("/customer/wpa_cli -p /tmp/wpa_supplicant status > /dev/Wifistatus"));
  WiredMode = 1;
  sim_set_link(true);
  StationStatus = 0;
  size_t before = commands().size();
  // While wired with the cable in, a check marks the station connected and runs no command at all.
  Checks(1);
  EXPECT_EQ(StationStatus, kStationConnected);
  EXPECT_EQ(commands().size(), before);
}

}  // namespace

namespace {

TEST_F(NetStatusTest, ChecksWaitWhileTheStationIsReconfigured) {
  sim_set_link(false);
  // Joined when an assertion below fails too.
  std::jthread connect([] { EXPECT_EQ(hwl_wf_station_connect("Home", "password1"), 0); });
  // Waits until the connect has started wpa_supplicant, so the check below begins while the
  // station is being reconfigured.
  ASSERT_GE(sim_wait_event("cmd", "/customer/wpa_supplicant", 2000), 0);
  auto start = std::chrono::steady_clock::now();
  NetStatusCheck();
  auto waited = std::chrono::steady_clock::now() - start;
  connect.join();
  EXPECT_TRUE(ran("ifconfig eth0 up"));
  // The check ran after the station's settle times (8 s and 4 s, divided).
  EXPECT_GE(waited, std::chrono::milliseconds(10000 / kTestTimeDivisor));
  auto cmds = commands();
  auto up = std::find(cmds.begin(), cmds.end(), "ifconfig eth0 up");
  auto check = std::find(cmds.begin(), cmds.end(), "/customer/wpa_cli -p /tmp/wpa_supplicant status > /dev/Wifistatus");
  // The check's wpa_cli status line must come after the connect brings eth0 back up, showing that
  // the check waited for the whole reconfiguration.
  EXPECT_LT(up, check);
}

}  // namespace
