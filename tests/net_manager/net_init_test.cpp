// Start-up of the network: the MAC address file, the wired or WiFi choice and
// the driver of the WiFi module found on USB.
#include <gtest/gtest.h>

#include <cstdio>

#include "net_fixture.h"

namespace {

using NetInitTest = NetTest;

// The MAC text in the file, checked as a locally administered unicast address.
std::string CheckedRandomMac(const std::string& text) {
  // The text must be 17 characters of six hex pairs, and (b[0] & 0x03) == 0x02 requires bit 1 set
  // (locally administered) and bit 0 clear (unicast): a first byte of 0x02 passes, while 0x03 or
  // 0x00 fails. The text comes back unchanged so callers can build the expected command lines from
  // it.
  unsigned b[6];
  EXPECT_EQ(text.size(), 17u) << text;
  EXPECT_EQ(std::sscanf(text.c_str(), "%2X:%2X:%2X:%2X:%2X:%2X", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]), 6)
      << text;
  EXPECT_EQ(b[0] & 0x03, 0x02u) << text;
  return text;
}

TEST_F(NetInitTest, WiredStartWritesTheMacAndConfiguresEth0) {
  NetInit();
  std::string mac = CheckedRandomMac(read("/DeviceInfo/mac.conf"));
  EXPECT_EQ(WiredMode, 1);
  // With the cable in, which is the board's state unless a test unplugs it, start-up sets eth0's
  // hardware address from the file and starts the DHCP client in the background, and runs nothing
  // else.
  EXPECT_EQ(commands(), (std::vector<std::string>{"ifconfig eth0 hw ether " + mac, "udhcpc -T 2 -t 30 -A 60&"}));
  std::string out;
  ASSERT_EQ(plat_shell("ifconfig eth0", &out), 0);
  EXPECT_NE(out.find("HWaddr " + mac), std::string::npos);
}

TEST_F(NetInitTest, WifiStartLoadsTheDriverOfTheModule) {
  struct Case {
    const char* usb_id;
    const char* insmod;
  };
  const Case cases[] = {
      {"8065:6000", "insmod /customer/ko/ssv6x5x.ko stacfgpath=/customer/ssv6255-cfg/ssv6x5x-wifi.cfg"},
      {"0bda:f179", "insmod /customer/ko/rtl8188f.ko"},
  };
  sim_set_link(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usb_id);
    sim_set_usb_wifi_id(c.usb_id);
    // Module type 1 is expected only for the id that begins with '8'; the other module reports 0.
    EXPECT_EQ(GetWifiModuleType(), c.usb_id[0] == '8' ? 1 : 0);
    // Cleared so each case loads its own driver. The second LoadWifiDriver call must then add no
    // command, so exactly two new lines appear: lsusb, then insmod.
    gNet.driver_loaded = false;
    size_t from = commands().size();
    LoadWifiDriver();
    LoadWifiDriver();  // once only
    auto cmds = commands();
    ASSERT_EQ(cmds.size(), from + 2);
    EXPECT_EQ(cmds[from], "lsusb");
    EXPECT_EQ(cmds[from + 1], c.insmod);
  }
}

TEST_F(NetInitTest, WifiStartWithoutCable) {
  sim_set_link(false);
  sim_set_usb_wifi_id("8065:6000");
  NetInit();
  EXPECT_EQ(WiredMode, 0);
  EXPECT_TRUE(ran("insmod /customer/ko/ssv6x5x.ko stacfgpath=/customer/ssv6255-cfg/ssv6x5x-wifi.cfg"));
  EXPECT_FALSE(ran("udhcpc -T 2 -t 30 -A 60&"));
}

TEST_F(NetInitTest, MacFileIsKeptOrReplaced) {
  struct Case {
    const char* file;  // nullptr: missing
    const char* kept;  // nullptr: a new random address
  };
  const Case cases[] = {
      {nullptr, nullptr},
      {"00:00:00:00:00:00", nullptr},
      {"00:00:00:00:00:00\n", nullptr},
      {"02:1A:2B:3C:4D:5E", "02:1A:2B:3C:4D:5E"},
      {"02:1A:2B:3C:4D:5E\n", "02:1A:2B:3C:4D:5E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(missing)");
    // Removed every round so a case never sees the file the previous case left.
    std::filesystem::remove(root + "/DeviceInfo/mac.conf");
    if (c.file) write("/DeviceInfo/mac.conf", c.file);
    SetupMacAddress();
    // Without kept, a new random address must be in the file. With kept, the file text must stay
    // byte for byte, trailing newline included, while the command carries the address alone.
    std::string mac = c.kept ? c.kept : CheckedRandomMac(read("/DeviceInfo/mac.conf"));
    if (c.kept) {
      EXPECT_EQ(read("/DeviceInfo/mac.conf"), c.file);
    }
    EXPECT_EQ(commands().back(), "ifconfig eth0 hw ether " + mac);
    // The second call reads back the address that the first call left in the file, so the same
    // command must appear again.
    SetupMacAddress();  // kept from then on
    EXPECT_EQ(commands().back(), "ifconfig eth0 hw ether " + mac);
  }
}

TEST_F(NetInitTest, MacTextNeverReachesAShellLine) {
  write("/DeviceInfo/mac.conf", "1;reboot");
  SetupMacAddress();
  // The file text is quoted as one shell word, so the semicolon cannot end the command and no
  // reboot event is recorded.
  EXPECT_EQ(commands(), (std::vector<std::string>{"ifconfig eth0 hw ether '1;reboot'"}));
  EXPECT_TRUE(events("reboot").empty());
}

TEST_F(NetInitTest, EthernetLinkFollowsTheCable) {
  // hwl_bnw_station_conn reports 1 while the simulated link is up and 0 once it is down.
  EXPECT_EQ(hwl_bnw_station_conn(), 1);
  sim_set_link(false);
  EXPECT_EQ(hwl_bnw_station_conn(), 0);
}

}  // namespace
