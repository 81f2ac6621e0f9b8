// The SDK hand-over: the init record, the start calls, and the cloud services
// held back until the SDK reports the MQTT link online.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "src/Control/AppMain.h"
#include "src/Control/AppThread.h"
#include "src/Control/BuiltinSettings.h"
#include "src/Control/DpHandler.h"
#include "src/Control/SdkGlue.h"
#include "src/Control/UserSettings.h"
#include "tests/support/thread_names.h"
#include "tests/ipc_sdk_double/ipc_sdk_double.h"
#include "tests/platform/board_fixture.h"
#include "tests/support/wait.h"

namespace {

using ipc_double::rec;
using zubo_test::wait_for;

// These have the same forms as the identity tests' device.conf values, so they pass the checks and
// reach the init record unchanged.
constexpr const char* kUuid = "zubo1a2b3c4d5e6f7a8b";
constexpr const char* kAuthKey = "Conf0key1Conf0key1Conf0key1Conf0";

class SdkStartTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    // /etc is created so WriteFwVersionFile can write Fw.conf, which the second test reads.
    std::filesystem::create_directories(root + "/etc");
    write(kDeviceConfPath, std::string("[Zubo]\nUUID=") + kUuid + "\nAUTHKEY=" + kAuthKey + "\n");
  }
  void TearDown() override {
    // The app threads stop before the base teardown removes the board they use.
    StopAppThreads();
    BoardTest::TearDown();
  }
};

TEST_F(SdkStartTest, FillsTheInitRecordThenInitStartsAndQuietsTheSdk) {
  // Start mode 1 and the empty token come back as rec().startMode and rec().startToken.
  ASSERT_EQ(IPC_APP_sdk_start(1, ""), 0);

  // The exact sequence also proves no cloud call happens during the start itself.
  EXPECT_EQ(ipc_double::calls(), (std::vector<std::string>{"zubo_ipc_get_sdk_info", "zubo_ipc_init_sdk",
                                                           "zubo_ipc_start_sdk", "zubo_ipc_set_log_level"}));
  // The double's record is read under its own mutex.
  std::lock_guard lock(rec().mutex);
  const IpcSdkInitParam& p = rec().init;
  EXPECT_STREQ(p.storage_path, "/DeviceInfo/zubo/");
  EXPECT_STREQ(p.product_key, kBuiltinProductKey);
  EXPECT_STREQ(p.uuid, kUuid);
  EXPECT_STREQ(p.auth_key, kAuthKey);
  EXPECT_STREQ(p.dev_sw_version, "1.2.11");
  EXPECT_STREQ(p.platform, "zubo_ipc");
  EXPECT_EQ(p.dp_cmd_cb, &IPC_APP_dp_cmd_cb);
  EXPECT_EQ(p.raw_dp_cmd_cb, nullptr);
  EXPECT_EQ(p.dp_query_cb, &IPC_APP_dp_query_cb);
  EXPECT_EQ(p.net_status_cb, &IPC_APP_net_status_cb);
  EXPECT_EQ(p.upgrade_inform_cb, &IPC_APP_upgrade_inform_cb);
  EXPECT_EQ(p.reset_cb, &IPC_APP_reset_system_cb);
  EXPECT_EQ(p.restart_req_cb, &IPC_APP_restart_request_cb);
  EXPECT_EQ(p.reserved, 0);
  // SDK logging is quieted: level 0 with the ./zubolog path.
  EXPECT_EQ(rec().startMode, 1u);
  EXPECT_EQ(rec().startToken, "");
  EXPECT_EQ(rec().logLevel, 0);
  EXPECT_EQ(rec().logPath, "./zubolog");

  EXPECT_STREQ(IpcSdkEnvInfo.upgradeFile, "/dev/QX410KP_APP.bin");
  EXPECT_STREQ(IpcSdkEnvInfo.sdPath, "/mnt/sdcard/");
  EXPECT_EQ(IpcSdkEnvInfo.maxP2pUsers, 6);
  // The stream description is set before the SDK starts.
  for (int channel : {0, 1, 9}) EXPECT_EQ(gIpcMediaInfo.channel_enable[channel], 1) << channel;
}

TEST_F(SdkStartTest, CloudServicesStartOnlyOnceTheSdkReportsMqttOnline) {
  // The stored alarm settings are written before the thread starts and checked at the end.
  write("/DeviceInfo/zubo.cfgs/zubo_alarm_sen", "2\n");
  write("/DeviceInfo/zubo.cfgs/zubo_alarm_on_off", "1\n");
  write("/DeviceInfo/zubo.cfgs/zubo_human_fliter", "1\n");
  ASSERT_EQ(StartSdkThread(), 0);
  // zubo_ipc_set_log_level is the last start call, so its count of 1 means the SDK is up.
  ASSERT_TRUE(wait_for([] { return ipc_double::count("zubo_ipc_set_log_level") == 1; }));
  EXPECT_EQ(read("/etc/Fw.conf"), std::string("1.2.11\0", 7));

  // The registered callback is copied under the lock and called after the lock is released.
  IpcNetStatusCb netStatus = nullptr;
  {
    std::lock_guard lock(rec().mutex);
    netStatus = rec().init.net_status_cb;
  }
  ASSERT_NE(netStatus, nullptr);
  // Connected to the station and the cloud, MQTT not yet up (and once down).
  for (uint8_t status : {3, 4, 5, 12}) netStatus(status);
  // The absence checks below only mean something after this wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // past one online poll
  const std::vector<std::string> cloudCalls = {"zubo_ipc_tranfser_init", "zubo_ipc_dp_report",
                                               "zubo_ipc_cloud_storage_init", "zubo_ipc_video_msg_init",
                                               "zubo_ipc_get_service_time_force", "zubo_ipc_upload_skills"};
  for (const auto& call : cloudCalls) EXPECT_EQ(ipc_double::count(call), 0u) << call << " before online";
  EXPECT_FALSE(std::filesystem::exists(root + "/DeviceInfo/Channel.conf"));
  EXPECT_EQ(zubo_test::ThreadNames().count("thread_md_proc"), 0u);

  // In this test, only status 7 releases the held-back cloud services.
  netStatus(7);
  // zubo_ipc_upload_skills is the last of cloudCalls, so waiting up to 3000 ms for it covers the
  // whole chain.
  ASSERT_TRUE(wait_for([] { return ipc_double::count("zubo_ipc_upload_skills") == 1; }, 3000));
  ASSERT_TRUE(wait_for([] { return zubo_test::ThreadNames().count("thread_md_proc") == 1; }));
  // The first call of each service comes before the first call of the next, in the listed order.
  for (size_t i = 1; i < cloudCalls.size(); ++i)
    EXPECT_LT(ipc_double::first(cloudCalls[i - 1]), ipc_double::first(cloudCalls[i])) << cloudCalls[i];
  // Only these three inits are checked for exactly one call; the dp report and the time fetch may
  // repeat.
  for (const char* once : {"zubo_ipc_tranfser_init", "zubo_ipc_cloud_storage_init", "zubo_ipc_video_msg_init"})
    EXPECT_EQ(ipc_double::count(once), 1u) << once;
  EXPECT_FALSE(ipc_double::dps().empty());
  {
    std::lock_guard lock(rec().mutex);
    // The P2P limit of 6 matches IpcSdkEnvInfo.maxP2pUsers from the first test.
    EXPECT_EQ(rec().p2p.max_client_num, 6);
  }
  EXPECT_EQ(read("/DeviceInfo/Channel.conf"), "Door 1\nDoor 2\n");
  // The stored settings were loaded before the wait.
  EXPECT_EQ(AlarmSettings.sensitivity, 2);
  EXPECT_EQ(AlarmSettings.alarmOnOff, 1);
  EXPECT_EQ(AlarmSettings.humanFilter, 1);
}

}  // namespace
