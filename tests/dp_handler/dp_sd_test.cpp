// The SD-card DPs: state, capacity in 64 bits, unmount and format with their
// real results, and the format worker's progress.
#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/system.h"
#include "src/Media/sd_card.h"
#include "tests/dp_handler/dp_fixture.h"
#include "tests/support/wait.h"

namespace {


struct DpSdTest : DpHandlerTest {
  void Mount() { ASSERT_EQ(InitSDCard(), SD_STATUS_MOUNTED); }

  // Waits for the format worker's last report: progress 100, or -1 after a failure.
  static void WaitFormatEnd() {
    EXPECT_TRUE(zubo_test::wait_for(
        [] {
          auto progress = Reports(117);
          return !progress.empty() && (progress.back() == "value 117 100" || progress.back() == "value 117 -1");
        },
        8000));
  }

  // The reports of a format run: the command's own answer first, then the
  // worker's. The worker starts before that answer is sent, so its first
  // progress report may come ahead of it; put the answer first for comparing.
  static Strings FormatReports() {
    Strings reports = Reports();
    auto answer = std::find(reports.begin(), reports.end(), "bool 111 1");
    if (answer != reports.end()) std::rotate(reports.begin(), answer, answer + 1);
    return reports;
  }
};

TEST_F(DpSdTest, StatusAndCapacityOfTheCard) {
  struct Case {
    const char* what;
    bool present, mount;
    uint64_t bytes;
    Strings reported;
  };
  const Case cases[] = {
      {"no card", false, false, 0, {"value 110 5", "str 109 0|0|0"}},
      {"not mounted", true, false, 8ull << 30, {"value 110 2", "str 109 0|0|0"}},
      {"8 GiB", true, true, 8ull << 30, {"value 110 1", "str 109 8388608|0|8388608"}},
      // Above 4 GiB of bytes: 32-bit arithmetic would wrap here.
      {"64 GiB", true, true, 64ull << 30, {"value 110 1", "str 109 67108864|0|67108864"}},
  };
  for (const auto& c : cases) {
    sim_set_card_present(c.present);
    if (c.bytes) sim_set_card_size(c.bytes);
    if (c.mount) Mount();
    ClearReports();
    Command({Bool(110, 0), Bool(109, 0)});
    EXPECT_EQ(Reports(), c.reported) << c.what;
    ClearReports();
    Query({110, 109});
    EXPECT_EQ(Reports(), c.reported) << "query " << c.what;
    if (c.mount) plat_umount(SD_MOUNT_PATH);
  }
}

TEST_F(DpSdTest, UnmountReportsItsRealResult) {
  Mount();
  Command({Bool(112, 1)});
  EXPECT_EQ(GetSDCardStatus(), SD_STATUS_UNMOUNTED);
  // Nothing left to unmount: a failure is reported as such.
  Command({Bool(112, 1)});
  EXPECT_EQ(Reports(), (Strings{"bool 112 1", "bool 112 0"}));
}

TEST_F(DpSdTest, FormatReportsItsProgressAndTheNewCapacity) {
  Mount();
  write("/mnt/sdcard/DVR/20240101/080000_080100.mp4", "old recording");
  size_t mark = sim_event_count();
  auto start = std::chrono::steady_clock::now();
  Command({Bool(111, 1)});
  WaitFormatEnd();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
  EXPECT_EQ(FormatReports(), (Strings{"bool 111 1", "value 117 0", "value 117 10", "value 117 30", "value 117 80",
                                "str 109 8388608|0|8388608", "value 117 100"}));
  EXPECT_EQ(ipc_double::rec().ssCalls, (std::vector<std::pair<int, int>>{{-1, 0}, {-1, 0}, {-1, 2}}));
  EXPECT_EQ(ipc_double::calls(), (Strings{"zubo_ipc_dp_report", "zubo_ipc_dp_report", "zubo_ipc_dp_report",
                                          "zubo_ipc_ss_set_write_mode", "zubo_ipc_ss_pb_stop_all",
                                          "zubo_ipc_dp_report", "zubo_ipc_dp_report", "zubo_ipc_ss_set_write_mode",
                                          "zubo_ipc_dp_report", "zubo_ipc_dp_report"}));
  EXPECT_GE(sim_wait_event("mount", "mkfs /dev/mmcblk0p1", 0, mark), 0);
  EXPECT_FALSE(std::filesystem::exists(root + "/mnt/sdcard/DVR"));
  EXPECT_EQ(GetSDCardStatus(), SD_STATUS_MOUNTED);
  Query({117});
  EXPECT_EQ(Reports(117).back(), "value 117 100");
}

TEST_F(DpSdTest, AFailedFormatIsNotReportedAsDone) {
  Mount();
  sim_script_command("mkfs.vfat", "", 1);
  Command({Bool(111, 1)});
  WaitFormatEnd();
  EXPECT_EQ(FormatReports(), (Strings{"bool 111 1", "value 117 0", "value 117 10", "value 117 30", "value 110 1",
                                "value 117 -1"}));
  EXPECT_EQ(IPC_APP_get_sd_format_status(), -1);
}

TEST_F(DpSdTest, ASecondFormatRequestWhileOneRunsStartsNoOther) {
  Mount();
  size_t mark = sim_event_count();
  Command({Bool(111, 1), Bool(111, 1)});
  WaitFormatEnd();
  // Give a second worker the time to reach its own format.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int formats = 0;
  auto events = plat_events();
  for (size_t i = mark; i < events.size(); ++i) formats += events[i].text.starts_with("mkfs ");
  EXPECT_EQ(formats, 1);
  EXPECT_EQ(Reports(117), (Strings{"value 117 0", "value 117 10", "value 117 30", "value 117 80", "value 117 100"}));
}

}  // namespace
