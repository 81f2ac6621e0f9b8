/*
 * Runs shell lines and argument vectors through the platform's command layer against files under a
 * fresh board root. plat_shell splits a line on ";", "&&", "||" and "&", and handles quoting,
 * output redirection, 2>&1 and file patterns before running its built-in programs. Each call
 * writes one "cmd" log entry holding the line as written, and the captured output replaces what
 * out held before. The sim_ calls script answers and change network, card and address state that
 * later commands report.
 */
#include "platform/command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/sim.h"
#include "platform/system.h"
#include "tests/platform/board_fixture.h"

namespace {

using CommandTest = BoardTest;

// The cases share state and run in order. mkdir without -p fails on a missing parent, rm needs -r
// for a directory and accepts options after operands, and an error message reaches out only with
// 2>&1. Paths climbing with "../.." give 1, an unknown program gives 127, and a trailing "&" still
// performs the write checked after the loop.
TEST_F(CommandTest, ShellLinesOnBoardFiles) {
  struct Case {
    const char* line;
    int status;
    const char* out;
  };
  const Case cases[] = {
      {"echo hello > /etc/x.conf", 0, ""},
      {"cat /etc/x.conf", 0, "hello\n"},
      {"echo more >> /etc/x.conf; cat /etc/x.conf", 0, "hello\nmore\n"},
      {"echo 'a  b' \"c \\\"d\\\"\"", 0, "a  b c \"d\"\n"},
      {"mkdir /mnt/a/b", 1, ""},
      {"mkdir -p /mnt/a/b && echo made", 0, "made\n"},
      {"cp /etc/x.conf /mnt/a/b && cat /mnt/a/b/x.conf", 0, "hello\nmore\n"},
      {"rm /mnt/a", 1, ""},
      {"rm /mnt/a -rf && cat /mnt/a/b/x.conf", 1, ""},
      {"rm /nothing", 1, ""},
      {"rm -f /nothing", 0, ""},
      {"cat /nothing || echo fallback", 0, "fallback\n"},
      {"cat /nothing 2>&1", 1, "cat: /nothing: No such file or directory\n"},
      {"rm -rf ../../outside", 1, ""},
      {"cat ../../etc/passwd", 1, ""},
      {"no_such_program -x", 127, ""},
      {"cd /; echo 3 > /proc/sys/vm/drop_caches &", 0, ""},
  };
  std::string out;
  for (const auto& c : cases) {
    EXPECT_EQ(plat_shell(c.line, &out), c.status) << c.line;
    EXPECT_EQ(out, c.out) << c.line;
  }
  EXPECT_EQ(read("/proc/sys/vm/drop_caches"), "3\n");
  // There is one log entry per call, however many commands the line joins.
  EXPECT_EQ(events("cmd").size(), std::size(cases));
}

// Unquoted "*", "?" and "[...]" in a path's last part name the matching board
// files, sorted, as sh expands them; quoted, or matching nothing, they stay as written.
TEST_F(CommandTest, PatternsNameBoardFiles) {
  struct Case {
    const char* line;
    int status;
    const char* out;
  };
  // Each pattern expands on its own, so b.db matches both "?.db" and "[bc]*" and is printed twice.
  // ".h*" reaches .hidden although "*" does not. After rm -r only .hidden is left, so "*" matches
  // nothing and prints as written.
  const Case cases[] = {
      {"mkdir -p /DeviceInfo/z/sub && echo 1 > /DeviceInfo/z/b.db && echo 2 > /DeviceInfo/z/a.db", 0, ""},
      {"echo 3 > /DeviceInfo/z/.hidden; echo 4 > /DeviceInfo/z/c.txt", 0, ""},
      {"echo /DeviceInfo/z/*", 0, "/DeviceInfo/z/a.db /DeviceInfo/z/b.db /DeviceInfo/z/c.txt /DeviceInfo/z/sub\n"},
      {"echo /DeviceInfo/z/?.db /DeviceInfo/z/[bc]*", 0,
       "/DeviceInfo/z/a.db /DeviceInfo/z/b.db /DeviceInfo/z/b.db /DeviceInfo/z/c.txt\n"},
      {"echo /DeviceInfo/z/.h*", 0, "/DeviceInfo/z/.hidden\n"},
      {"echo '/DeviceInfo/z/*' \"/DeviceInfo/z/?.db\" /DeviceInfo/z/\\*", 0,
       "/DeviceInfo/z/* /DeviceInfo/z/?.db /DeviceInfo/z/*\n"},
      {"echo /DeviceInfo/z/*.none /DeviceInfo/*/a.db", 0, "/DeviceInfo/z/*.none /DeviceInfo/*/a.db\n"},
      {"rm /DeviceInfo/z/*", 1, ""},  // sub is a directory
      {"cat /DeviceInfo/z/.hidden", 0, "3\n"},
      {"rm /DeviceInfo/z/* -r && echo /DeviceInfo/z/*", 0, "/DeviceInfo/z/*\n"},
  };
  std::string out;
  for (const auto& c : cases) {
    EXPECT_EQ(plat_shell(c.line, &out), c.status) << c.line;
    EXPECT_EQ(out, c.out) << c.line;
  }
  // .hidden survives because "*" never named it, while -r removed the sub directory.
  EXPECT_TRUE(std::filesystem::exists(root + "/DeviceInfo/z/.hidden"));
  EXPECT_FALSE(std::filesystem::exists(root + "/DeviceInfo/z/sub"));
  // The log keeps each line as the program wrote it.
  EXPECT_EQ(events("cmd").back(), "rm /DeviceInfo/z/* -r && echo /DeviceInfo/z/*");
}

TEST_F(CommandTest, UnsupportedShellSyntaxIsNotRun) {
  // A pipe, input redirection, command substitution or an unterminated quote makes the whole line
  // return -1, as does an empty argument vector.
  for (const char* line : {"ps | grep app", "cat < /etc/x", "echo `id`", "echo 'open"}) {
    EXPECT_EQ(plat_shell(line, nullptr), -1) << line;
  }
  EXPECT_EQ(plat_run({}, nullptr), -1);
}

// Arguments reach the program as they are, so ";" and "$x" stay literal in echo's output. The log
// single-quotes each argument holding a space or "$" and leaves plain ones bare.
TEST_F(CommandTest, ArgumentVectorsAreRecordedQuotedAndNeverParsed) {
  std::string out;
  EXPECT_EQ(plat_run({"echo", "my net; rm -rf /", "$x"}, &out), 0);
  EXPECT_EQ(out, "my net; rm -rf / $x\n");
  EXPECT_EQ(events("cmd"), std::vector<std::string>{"echo 'my net; rm -rf /' '$x'"});
}

// These return 0 and add only a log entry, whose text is the line as given, flags included.
TEST_F(CommandTest, HostChangingProgramsAreOnlyRecorded) {
  const char* lines[] = {"insmod /customer/ko/rtl8188f.ko", "killall -9 app", "ifconfig eth0 down",
                         "udhcpc -T 2 -t 30 -A 60&", "/customer/hostapd /etc/hostapd_none.conf&",
                         "/customer/wpa_supplicant -B -Dnl80211 -iwlan0 -c /etc/wpa.conf &"};
  for (const char* line : lines) EXPECT_EQ(plat_shell(line, nullptr), 0) << line;
  EXPECT_EQ(events("cmd").size(), std::size(lines));
  EXPECT_EQ(events("cmd")[1], "killall -9 app");
}

// The longest scripted prefix wins, so "iwconfig wlan0" beats "iwconfig" and brings its own status
// 3. "iwconfigx" does not match "iwconfig" and gives 127. "/customer/wpa_cli" matches "wpa_cli"
// despite its directory, and scripted output obeys redirection. Scripting the same prefix again
// replaces the earlier answer.
TEST_F(CommandTest, ScriptedAnswersWinByLongestPrefix) {
  sim_script_command("iwconfig", "any\n", 0);
  sim_script_command("iwconfig wlan0", "wlan0 answer\n", 3);
  sim_script_command("wpa_cli", "wpa_state=COMPLETED\n", 0);
  std::string out;
  EXPECT_EQ(plat_shell("iwconfig wlan0", &out), 3);
  EXPECT_EQ(out, "wlan0 answer\n");
  EXPECT_EQ(plat_shell("iwconfig", &out), 0);
  EXPECT_EQ(out, "any\n");
  EXPECT_EQ(plat_shell("iwconfigx", &out), 127);
  EXPECT_EQ(plat_shell("/customer/wpa_cli -p /tmp/wpa_supplicant status > /dev/Wifistatus", &out), 0);
  EXPECT_EQ(read("/dev/Wifistatus"), "wpa_state=COMPLETED\n");
  sim_script_command("iwconfig wlan0", "newer\n", 0);
  EXPECT_EQ(plat_shell("iwconfig wlan0", &out), 0);
  EXPECT_EQ(out, "newer\n");
}

TEST_F(CommandTest, NetworkToolsAnswerFromTheBoard) {
  sim_set_usb_wifi_id("3030:8065");
  std::string out;
  plat_shell("lsusb", &out);
  EXPECT_NE(out.find("ID 3030:8065"), std::string::npos) << out;
  plat_shell("ifconfig eth0 hw ether 02:11:22:33:44:55", nullptr);
  plat_shell("ifconfig eth0", &out);
  EXPECT_NE(out.find("HWaddr 02:11:22:33:44:55"), std::string::npos) << out;
  EXPECT_NE(out.find("inet addr:"), std::string::npos) << out;
  plat_shell("iwconfig wlan0 channel 6", nullptr);
  plat_shell("iwconfig wlan0 mode Monitor", nullptr);
  plat_shell("iwlist wlan0 channel", &out);
  EXPECT_NE(out.find("(Channel 6)"), std::string::npos) << out;
  plat_shell("iwconfig wlan0", &out);
  EXPECT_NE(out.find("Mode:Monitor"), std::string::npos) << out;
  EXPECT_NE(out.find("Frequency:2.437 GHz"), std::string::npos) << out;
  plat_shell("/customer/wpa_cli -p /tmp/wpa_supplicant status", &out);
  EXPECT_EQ(out, "wpa_state=SCANNING\n");
  EXPECT_EQ(plat_shell("ifconfig wlan9", &out), 1);
}

TEST_F(CommandTest, IfconfigReportsTheAddressSetForTheInterface) {
  struct Case {
    const char* ifname;
    const char* inet;
    int status;
    const char* line;  // in "ifconfig IF"
  };
  const Case cases[] = {
      {"eth0", nullptr, 0, "inet addr:192.0.2.10  Bcast:192.0.2.255  Mask:255.255.255.0"},
      {"eth0", "198.51.100.10/24", 0, "inet addr:198.51.100.10  Bcast:198.51.100.255  Mask:255.255.255.0"},
      {"wlan0", "10.1.200.7/12", 0, "inet addr:10.1.200.7  Bcast:10.15.255.255  Mask:255.240.0.0"},
      {"wlan0", "10.1.2.3/32", 0, "inet addr:10.1.2.3  Bcast:10.1.2.3  Mask:255.255.255.255"},
      {"eth0", "198.51.100.10", -1, "inet addr:198.51.100.10  Bcast:198.51.100.255"},  // kept
      {"eth0", "198.51.100.300/24", -1, "inet addr:198.51.100.10  "},
      {"eth0", "198.51.100.11/33", -1, "inet addr:198.51.100.10  "},
      {"eth1", "198.51.100.11/24", -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ifname) + " " + (c.inet ? c.inet : "default"));
    if (c.inet) {
      EXPECT_EQ(sim_set_inet(c.ifname, c.inet), c.status);
    }
    // eth1 has no expected line, so ifconfig is not run for it.
    if (!c.line) continue;
    std::string out;
    ASSERT_EQ(plat_shell((std::string("ifconfig ") + c.ifname).c_str(), &out), 0);
    // This is a substring match, so the cut-short expected lines check only the address that was
    // kept.
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
  }
}

// md5sum -c reads "digest  path" lines and checks each board file, printing OK for a match. A
// changed file prints FAILED and a missing one "FAILED open or read". Any failure, or a missing
// list, gives status 1.
TEST_F(CommandTest, Md5sumChecksFilesOfTheBoard) {
  write("/customer/app", "abc");
  write("/customer/lib.so", "xyz");
  write("/customer/ApplicantMD5",
        "900150983cd24fb0d6963f7d28e17f72  /customer/app\n"
        "d16fb36f0911f878998c136191af705e  /customer/lib.so\n");
  std::string out;
  EXPECT_EQ(plat_shell("md5sum -c /customer/ApplicantMD5", &out), 0);
  EXPECT_EQ(out, "/customer/app: OK\n/customer/lib.so: OK\n");
  write("/customer/lib.so", "changed");
  std::filesystem::remove(root + "/customer/app");
  EXPECT_EQ(plat_shell("md5sum -c /customer/ApplicantMD5", &out), 1);
  EXPECT_EQ(out, "/customer/app: FAILED open or read\n/customer/lib.so: FAILED\n");
  EXPECT_EQ(plat_shell("md5sum -c /customer/none", &out), 1);
}

// mount adds a /proc/mounts line, and the card's files show under the mount point only while it is
// mounted: umount hides DVR and a later mount brings it back. Failed umounts return 1 but are
// still logged, and in the ";" line a failed umount does not stop the mount. mkfs.vfat empties the
// mounted card, and fails once sim_set_card_present(false) has removed the card, which also logs
// "card out".
TEST_F(CommandTest, MountAndMkfsActOnTheSimulatedCard) {
  std::string out;
  EXPECT_EQ(plat_shell("mkdir /mnt/sdcard; mount -t vfat /dev/mmcblk0p1 /mnt/sdcard", &out), 0);
  EXPECT_NE(read("/proc/mounts").find("/dev/mmcblk0p1 /mnt/sdcard vfat rw"), std::string::npos);
  EXPECT_EQ(plat_shell("mkdir -p /mnt/sdcard/DVR/20260101 && echo x > /mnt/sdcard/DVR/20260101/a.mp4", &out), 0);
  EXPECT_EQ(plat_shell("umount /mnt/sdcard", &out), 0);
  EXPECT_FALSE(std::filesystem::exists(root + "/mnt/sdcard/DVR"));
  EXPECT_EQ(plat_shell("umount /mnt/sdcard", &out), 1);
  EXPECT_EQ(plat_shell("umount /mnt/sdcard;sleep 0;mount -t auto /dev/mmcblk0p1 /mnt/sdcard;", &out), 0);
  EXPECT_TRUE(std::filesystem::exists(root + "/mnt/sdcard/DVR/20260101/a.mp4"));
  EXPECT_EQ(plat_shell("mount", &out), 0);
  EXPECT_NE(out.find("/mnt/sdcard vfat"), std::string::npos) << out;
  EXPECT_EQ(plat_shell("mkfs.vfat /dev/mmcblk0p1", &out), 0);
  EXPECT_TRUE(std::filesystem::is_empty(root + "/mnt/sdcard"));
  sim_set_card_present(false);
  EXPECT_EQ(plat_shell("mkfs.vfat /dev/mmcblk0p1", &out), 1);
  EXPECT_EQ(events("mount"), (std::vector<std::string>{
                                 "mount /dev/mmcblk0p1 /mnt/sdcard vfat", "umount /mnt/sdcard",
                                 "umount /mnt/sdcard", "umount /mnt/sdcard",
                                 "mount /dev/mmcblk0p1 /mnt/sdcard auto", "mkfs /dev/mmcblk0p1",
                                 "card out"}));
}

TEST_F(CommandTest, RebootProgramRebootsTheBoard) {
  // EXPECT_EXIT runs the reboot in a child process that exits with PLAT_REBOOT_EXIT_STATUS. The
  // parent still finds the "reboot" entry afterwards, so the entry outlives the exiting process.
  EXPECT_EXIT(plat_shell("reboot", nullptr), ::testing::ExitedWithCode(PLAT_REBOOT_EXIT_STATUS), "");
  EXPECT_EQ(events("reboot"), std::vector<std::string>{"reboot"});
}

}  // namespace
