// The generated files of the soft access point and the WiFi station: exact
// content, and outside text (SSIDs, passphrases) that can never change a line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <sstream>

#include "net_fixture.h"
#include "src/Control/NetFiles.h"
#include "src/Control/WifiHooks.h"

namespace {

struct NetFilesTest : NetTest {
  void SetUp() override {
    NetTest::SetUp();
    NetSetTimeDivisor(1000);
  }

  // Keeps matching lines in file order, so a duplicated line shows up twice.
  static std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with(prefix)) found.push_back(line);
    return found;
  }
};

// 2.4 GHz channel list for the first network block; kFive limits the second block to 5 GHz.
constexpr const char* kTwoFour = "freq_list=2412 2417 2422 2427 2432 2437 2442 2447 2452 2457 2462 2467 2472\n";
constexpr const char* kFive = "freq_list=5745 5765 5785 5805 5825 5320 5300 5280 5260 5240 5220 5200 5180\n";

TEST_F(NetFilesTest, StationFileHoldsTwoBlocksForTheNetwork) {
  ASSERT_EQ(hwl_wf_station_connect("Home", "password1"), 0);
  // The SSID is written as the hex of its bytes, "Home" becoming 486f6d65, while the passphrase is
  // quoted.
  std::string block = std::string("network={\nssid=486f6d65\nkey_mgmt=WPA-PSK\nproto=RSN WPA WPA2\n") +
                      "pairwise=TKIP CCMP\ngroup=TKIP CCMP\npsk=\"password1\"\n";
  // Three header lines, then the same block twice, at priority 5 for 2.4 GHz and priority 6 for 5
  // GHz.
  EXPECT_EQ(read("/etc/wpa.conf"), "ctrl_interface=/tmp/wpa_supplicant\ncountry=EU\nupdate_config=1\n" + block +
                                       kTwoFour + "priority=5\n}\n" + block + kFive + "priority=6\n}\n");
  struct stat st {};
  ASSERT_EQ(stat((root + "/etc/wpa.conf").c_str(), &st), 0);
  // The file holds the passphrase, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The listed commands must run in this order, with Ethernet down while the supplicant and DHCP
  // client start.
  EXPECT_EQ(ran_of({"killall hostapd", "ifconfig eth0 down",
                    "/customer/wpa_supplicant -B -Dnl80211 -iwlan0 -c /etc/wpa.conf &",
                    "udhcpc -iwlan0 -T 2 -t 30 -A 60", "ifconfig eth0 up"}),
            (std::vector<std::string>{"killall hostapd", "ifconfig eth0 down",
                                      "/customer/wpa_supplicant -B -Dnl80211 -iwlan0 -c /etc/wpa.conf &",
                                      "udhcpc -iwlan0 -T 2 -t 30 -A 60", "ifconfig eth0 up"}));
}

TEST_F(NetFilesTest, SsidsAndPassphrasesNeverChangeALine) {
  // A 64-character passphrase of hex digits is taken as a raw key and written without quotes,
  // whatever the case of its letters.
  const std::string raw_key(64, 'a');
  struct Case {
    std::string ssid, passwd, ssid_line, psk_line;
  };
  const Case cases[] = {
      {"a\"b\nc", "pa ss$`\\wd", "ssid=6122620a63", "psk=\"pa ss$`\\wd\""},
      {"Caf\xc3\xa9", "12345678", "ssid=436166c3a9", "psk=\"12345678\""},
      {"}\nnetwork={", "x}\\n#=;'$(", "ssid=7d0a6e6574776f726b3d7b", "psk=\"x}\\n#=;'$(\""},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", std::string(63, '~'),
       "ssid=4142434445464748494a4b4c4d4e4f505152535455565758595a303132333435", "psk=\"" + std::string(63, '~') + "\""},
      {"Net", "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789",
       "ssid=4e6574", "psk=0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789"},
      {"Net", raw_key, "ssid=4e6574", "psk=" + raw_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ssid);
    // Removed first so each case reads only what its own call wrote.
    std::filesystem::remove(root + "/etc/wpa.conf");
    testing::internal::CaptureStdout();
    int rc = hwl_wf_station_connect(c.ssid.c_str(), c.passwd.c_str());
    std::string printed = testing::internal::GetCapturedStdout();
    // The passphrase must not be printed or appear on any command line.
    EXPECT_EQ(printed.find(c.passwd), std::string::npos);
    for (const auto& cmd : commands()) EXPECT_EQ(cmd.find(c.passwd), std::string::npos) << cmd;
    ASSERT_EQ(rc, 0);
    std::string text = read("/etc/wpa.conf");
    // Three header lines plus two blocks of ten lines make 23; a line smuggled in through the
    // input would change the count.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 23);
    EXPECT_EQ(lines_starting(text, "ssid="), (std::vector<std::string>{c.ssid_line, c.ssid_line}));
    EXPECT_EQ(lines_starting(text, "psk="), (std::vector<std::string>{c.psk_line, c.psk_line}));
  }
}

TEST_F(NetFilesTest, RefusedCredentialsLeaveEverythingAlone) {
  struct Case {
    const char* ssid;
    const char* passwd;
  };
  const std::string long_ssid(33, 'S');
  const std::string not_hex = std::string(63, 'a') + "g";
  const std::string too_long(65, 'a');
  // Refused: a quote or newline in the passphrase, fewer than 8 characters, 64 characters not all
  // hex, more than 64, non-ASCII bytes, a null or empty passphrase, a 33-byte SSID and a null
  // SSID.
  const Case cases[] = {
      {"Home", "pass\"word"}, {"Home", "pass\nword1"},     {"Home", "1234567"},
      {"Home", not_hex.c_str()}, {"Home", too_long.c_str()}, {"Home", "p\xc3\xa4sswort1"},
      {"Home", nullptr},      {"Home", ""},                {long_ssid.c_str(), "password1"},
      {nullptr, "password1"},
  };
  size_t before = commands().size();
  for (const auto& c : cases) {
    EXPECT_EQ(hwl_wf_station_connect(c.ssid, c.passwd), -2) << (c.passwd ? c.passwd : "(null)");
  }
  // Refusal happens before anything is run or written.
  EXPECT_EQ(commands().size(), before);
  EXPECT_FALSE(std::filesystem::exists(root + "/etc/wpa.conf"));
}

TEST_F(NetFilesTest, EmptySsidOnlyStopsTheAccessPoint) {
  // Accepted even with a null passphrase; it only stops the access point.
  ASSERT_EQ(hwl_wf_station_connect("", nullptr), 0);
  EXPECT_TRUE(ran("killall hostapd"));
  EXPECT_FALSE(ran("/customer/wpa_supplicant -B -Dnl80211 -iwlan0 -c /etc/wpa.conf &"));
  EXPECT_FALSE(std::filesystem::exists(root + "/etc/wpa.conf"));
}

TEST_F(NetFilesTest, WiredStationConnectKeepsTheCredentialsOnly) {
  WiredMode = 1;
  // In wired mode the credentials are kept in gNet and nothing is written or run.
  ASSERT_EQ(hwl_wf_station_connect("Home", "password1"), 0);
  EXPECT_FALSE(std::filesystem::exists(root + "/etc/wpa.conf"));
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(gNet.ssid, "Home");
}

TEST_F(NetFilesTest, SoftApFilesAndPrograms) {
  WfApCfg cfg{};
  // Newline, hash and quote must not reach hostapd as text, so the SSID goes out as hex under
  // ssid2.
  const char ssid[] = "Door\n#\"AP";
  std::memcpy(cfg.ssid, ssid, sizeof ssid - 1);
  cfg.s_len = sizeof ssid - 1;
  ASSERT_EQ(hwl_wf_ap_start(&cfg), 0);
  EXPECT_EQ(read("/etc/hostapd_none.conf"),
            "ctrl_interface=/dev/hostapd\ninterface=wlan0\nssid2=446f6f720a23224150\nchannel=1\n"
            "macaddr_acl=0\nauth_algs=1\nignore_broadcast_ssid=0\nhw_mode=g\n");
  EXPECT_EQ(read("/etc/udhcpd.conf"),
            "start           192.168.1.20\nend             192.168.1.254\ninterface        wlan0\n"
            "opt \tdns \t192.168.1.1\noption\tsubnet\t255.255.255.0\nopt \trouter\t192.168.1.1\n"
            "opt \twins\t192.168.1.1\noption\tdns \t8.8.8.8\noption\tdomain\tlocal\noption\tlease\t864000\n");
  EXPECT_EQ(commands(), (std::vector<std::string>{"ifconfig wlan0 192.168.1.1", "udhcpd /etc/udhcpd.conf&", "cd /",
                                                  "/customer/hostapd /etc/hostapd_none.conf&"}));
  EXPECT_EQ(NetMode, kNetModeSoftAp);

  // Stopping kills both daemons and returns to station mode.
  ASSERT_EQ(hwl_wf_ap_stop(), 0);
  EXPECT_EQ(ran_of({"killall hostapd", "killall udhcpd", "ifconfig eth0 down"}),
            (std::vector<std::string>{"killall hostapd", "killall udhcpd", "ifconfig eth0 down"}));
  EXPECT_EQ(NetMode, kNetModeStation);
}

// In wired mode start and stop are both refused; otherwise a null config or an SSID length of 0 or
// 33 is refused, and none of these runs a command, writes the file or leaves station mode.
TEST_F(NetFilesTest, SoftApIsRefusedOnEthernetAndForBadSsids) {
  WfApCfg cfg{};
  std::memcpy(cfg.ssid, "AP", 2);
  cfg.s_len = 2;
  WiredMode = 1;
  EXPECT_EQ(hwl_wf_ap_start(&cfg), -2);
  EXPECT_EQ(hwl_wf_ap_stop(), -2);
  WiredMode = 0;
  EXPECT_EQ(hwl_wf_ap_start(nullptr), -2);
  cfg.s_len = 0;
  EXPECT_EQ(hwl_wf_ap_start(&cfg), -2);
  cfg.s_len = 33;
  EXPECT_EQ(hwl_wf_ap_start(&cfg), -2);
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(std::filesystem::exists(root + "/etc/hostapd_none.conf"));
  EXPECT_EQ(NetMode, kNetModeStation);
}

}  // namespace
