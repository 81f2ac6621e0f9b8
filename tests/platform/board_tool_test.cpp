/*
 * Runs the board tool as a separate process on the fixture's root and checks its effect through
 * the platform layer of the test process, so the two meet only through that root. Exit status 0
 * means done, 1 means the awaited state or entry was not there, and 2 means an argument was
 * rejected.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/command.h"
#include "platform/device.h"
#include "platform/sim.h"
#include "tests/platform/board_fixture.h"
#include "tests/platform/board_tool.h"

namespace {

using BoardToolTest = BoardTest;

int sar_value() {
  // value starts at -1 so that a read which fills nothing shows as -1 rather than as a released
  // button.
  struct { int channel, value; } rec{2, -1};
  int fd = plat_dev_open("/dev/sar", O_RDWR);
  plat_dev_ioctl(fd, PLAT_SAR_IOC_READ, &rec);
  plat_dev_close(fd);
  return rec.value;
}

// While held, door 1 reads 500 and door 2 reads 1000 on channel 2. A 1 ms press has ended 20 ms
// later and reads 0.
TEST_F(BoardToolTest, DoorButtonsPressForTheirDuration) {
  struct Case {
    const char* door;
    int value;
  };
  for (const Case c : {Case{"1", 500}, Case{"2", 1000}}) {
    ASSERT_EQ(run_board_tool(root, {"press", c.door, "5000"}), 0);
    EXPECT_EQ(sar_value(), c.value) << c.door;
  }
  ASSERT_EQ(run_board_tool(root, {"press", "1", "1"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sar_value(), 0);
  EXPECT_EQ(run_board_tool(root, {"press", "3"}), 2);
}

// Before gpio 66 is exported the key cannot be driven and the tool returns 1. Afterwards it logs
// the pin going low then high, with those two entries at least the 100 ms hold apart.
TEST_F(BoardToolTest, SetupKeyIsLowWhilePressed) {
  EXPECT_EQ(run_board_tool(root, {"key", "10"}), 1);  // not exported yet
  plat_shell("echo 66 > /sys/class/gpio/export", nullptr);
  ASSERT_EQ(run_board_tool(root, {"key", "100"}), 0);
  EXPECT_EQ(events("gpio"), (std::vector<std::string>{"export 66", "66 input 0", "66 input 1"}));
  auto all = plat_events();
  ASSERT_EQ(all.size(), 4u);  // the export command, then the three above
  EXPECT_GE(all[3].ms - all[2].ms, 100u);
}

TEST_F(BoardToolTest, CableInAndOut) {
  ASSERT_EQ(run_board_tool(root, {"cable", "out"}), 0);
  // data starts at 7 so that neither the expected 0 nor the expected 1 can come from an untouched
  // field.
  ethtool_value value{ETHTOOL_GLINK, 7};
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "eth0");
  ifr.ifr_data = reinterpret_cast<char*>(&value);
  ASSERT_EQ(plat_net_ioctl(-1, SIOCETHTOOL, &ifr), 0);
  EXPECT_EQ(value.data, 0u);
  ASSERT_EQ(run_board_tool(root, {"cable", "in"}), 0);
  ASSERT_EQ(plat_net_ioctl(-1, SIOCETHTOOL, &ifr), 0);
  EXPECT_EQ(value.data, 1u);
  EXPECT_EQ(run_board_tool(root, {"cable", "maybe"}), 2);
}

// Each state change removes or recreates both the disk node and its first partition node, and adds
// one "mount" log entry.
TEST_F(BoardToolTest, CardOutAndIn) {
  const std::string nodes[] = {root + "/dev/mmcblk0", root + "/dev/mmcblk0p1"};
  const struct {
    const char* state;
    bool present;
  } steps[] = {{"out", false}, {"in", true}, {"out", false}};
  for (const auto& s : steps) {
    ASSERT_EQ(run_board_tool(root, {"card", s.state}), 0);
    for (const auto& node : nodes) EXPECT_EQ(std::filesystem::exists(node), s.present) << s.state << " " << node;
  }
  EXPECT_EQ(events("mount"), (std::vector<std::string>{"card out", "card in", "card out"}));
  EXPECT_EQ(run_board_tool(root, {"card", "maybe"}), 2);
}

TEST_F(BoardToolTest, WaitsForEventLogEntries) {
  plat_event("hc595", "write 28");
  EXPECT_EQ(run_board_tool(root, {"wait", "hc595", "write 28", "100"}), 0);
  EXPECT_EQ(run_board_tool(root, {"wait", "hc595", "write 29", "100"}), 1);
  // The waiter starts before the entry exists. The 50 ms sleep lets it begin waiting, so the test
  // covers an entry that arrives during the wait.
  pid_t waiter = start_board_tool(root, {"wait", "gpio", "export 5", "5000"});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  plat_shell("echo 5 > /sys/class/gpio/export", nullptr);
  EXPECT_EQ(wait_board_tool(waiter), 0);
  EXPECT_EQ(run_board_tool(root, {"events", "gpio"}), 0);
}

}  // namespace
