// Factory reset: the settings go, the unit restarts and its order queue goes.
#include <sys/msg.h>

#include <filesystem>

#include "platform/system.h"
#include "src/Control/SdkGlue.h"
#include "tests/sdk_glue/board_fixture.h"
#include "tests/support/order_queue.h"

namespace {

// Owns the order queue so the reset's door-bus order has a queue to go to, and so the test can
// check that this queue is deleted.
class FactoryReset : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    zubo_test::own_order_queue();  // the reset sends a door-bus order
  }
};

TEST_F(FactoryReset, RemovesTheSettingsThenReboots) {
  const std::vector<std::string> stored{"/DeviceInfo/zubo/zubo_user.db", "/DeviceInfo/zubo/zubo_user.db_bak",
                                        "/DeviceInfo/zubo/zubo_enckey.db", "/DeviceInfo/RoomInfo.conf",
                                        "/DeviceInfo/PushInfo.conf", "/DeviceInfo/Channel.conf",
                                        "/DeviceInfo/zubo.cfgs/zubo_alarm_on_off", "/DeviceInfo/zubo.cfgs/sub/x"};
  for (const auto& path : stored) write(path, "kept");
  write("/DeviceInfo/device.conf", "[Zubo]\n");
  // The reset runs in a death-test child that must exit with the platform's reboot status. The
  // checks below read what it left on the board and in the recorded commands and events.
  EXPECT_EXIT(IPC_APP_reset_system_cb(0), testing::ExitedWithCode(PLAT_REBOOT_EXIT_STATUS), "");
  for (const auto& path : stored) EXPECT_FALSE(std::filesystem::exists(board(path))) << path;
  EXPECT_TRUE(std::filesystem::is_empty(board("/DeviceInfo/zubo.cfgs")));
  EXPECT_EQ(read("/DeviceInfo/device.conf"), "[Zubo]\n") << "the identity stays";
  // Glob removal clears the zubo folder, the backup and key included. The cfgs folder is emptied
  // recursively but is itself kept.
  const std::vector<std::string> expected{"rm /DeviceInfo/zubo/*", "rm /DeviceInfo/RoomInfo.conf",
                                          "rm /DeviceInfo/PushInfo.conf", "rm /DeviceInfo/Channel.conf",
                                          "rm /DeviceInfo/zubo.cfgs/* -r"};
  EXPECT_EQ(commands(), expected);
  EXPECT_EQ(events("reboot").size(), 1u);
  const auto mounts = events("mount");
  EXPECT_NE(std::find(mounts.begin(), mounts.end(), "sync"), mounts.end()) << "file systems synced first";
  msqid_ds queue{};
  // IPC_STAT failing shows the queue id no longer exists.
  EXPECT_EQ(msgctl(OrderQueue(), IPC_STAT, &queue), -1) << "the order queue outlived the reboot";
}

}  // namespace
