// Factory reset: the settings go, the unit restarts.
#include "platform/system.h"
#include "src/Control/SdkGlue.h"
#include "tests/sdk_glue/board_fixture.h"

namespace {

class FactoryReset : public BoardTest {};

TEST_F(FactoryReset, RemovesTheSettingsThenReboots) {
  EXPECT_EXIT(IPC_APP_reset_system_cb(0), testing::ExitedWithCode(PLAT_REBOOT_EXIT_STATUS), "");
  const std::vector<std::string> expected{"rm /DeviceInfo/zubo/*", "rm /DeviceInfo/RoomInfo.conf",
                                          "rm /DeviceInfo/PushInfo.conf", "rm /DeviceInfo/Channel.conf",
                                          "rm /DeviceInfo/zubo.cfgs/* -r"};
  EXPECT_EQ(commands(), expected);
  EXPECT_EQ(events("reboot").size(), 1u);
  const auto mounts = events("mount");
  EXPECT_NE(std::find(mounts.begin(), mounts.end(), "sync"), mounts.end()) << "file systems synced first";
}

}  // namespace
