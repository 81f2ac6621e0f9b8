// The whole start-up on the simulated board: the steps in their order, and
// nothing but the board and its LED thread when the installed files fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/sim.h"
#include "src/Control/AppMain.h"
#include "src/Control/AppThread.h"
#include "src/Control/BuiltinSettings.h"
#include "src/Control/NetManager.h"
#include "src/Media/audio.h"
#include "src/Media/video_analysis.h"
#include "src/Media/video_pipeline.h"
#include "tests/support/thread_names.h"
#include "tests/ipc_sdk_double/ipc_sdk_double.h"
#include "tests/platform/board_fixture.h"
#include "tests/support/order_queue.h"
#include "tests/support/wait.h"

namespace {

constexpr const char* kProgram = "/customer/door_station";
constexpr const char* kProgramMd5Line = "a9c449d4fa44e9e5a41c574ae55ce4d9  /customer/door_station\n";  // of "program"
constexpr const char* kTestThread = "test_app_main";

class StartupTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    zubo_test::own_order_queue();  // the door bus thread's
    NetSetTimeDivisor(20);
    write(kProgram, "program");
    write(kInstalledMd5ListPath, kProgramMd5Line);
  }
  void TearDown() override {
    StopAppThreads();
    if (started_) {
      StopVideoAnalysis();
      AudioDeInit();
      SysDeInit();
    }
    if (station_ != nullptr) sim_station_close(station_);
    BoardTest::TearDown();
  }
  // Index of the first event of the source whose text starts with prefix, -1 when none.
  static long FirstEvent(const std::vector<PlatEvent>& log, const std::string& source, const std::string& prefix) {
    auto it = std::find_if(log.begin(), log.end(),
                           [&](const PlatEvent& e) { return e.source == source && e.text.starts_with(prefix); });
    return it == log.end() ? -1 : static_cast<long>(it - log.begin());
  }

  bool started_ = false;
  SimStation* station_ = nullptr;
};

TEST_F(StartupTest, RunsEveryStepInOrderAndHandsTheCloudToTheSdkThread) {
  station_ = sim_station_open(true);
  ASSERT_EQ(AppStartup(), 0);
  started_ = true;
  ASSERT_TRUE(zubo_test::wait_for([] { return ipc_double::count("zubo_ipc_set_log_level") == 1; }));
  // The door bus and button threads show themselves by their first frames and ADC reads.
  ASSERT_TRUE(zubo_test::wait_for([] {
    const std::vector<PlatEvent> log = plat_events();
    return FirstEvent(log, "serial", "station rx") >= 0 && FirstEvent(log, "adc", "init") >= 0;
  }));

  const std::vector<PlatEvent> log = plat_events();
  // Board, installed files, network, card, media, clock and tick, then the door
  // bus (its thread's first frames) and the buttons (in their own thread).
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"hc595", "init"},  {"cmd", "md5sum -c"},           {"cmd", "ifconfig eth0 hw ether"},
      {"mount", "mount"}, {"cmd", "insmod /customer/ko"}, {"clock", "set"},
      {"serial", "station rx"}};
  long previous = -1;
  for (const auto& [source, prefix] : steps) {
    const long at = FirstEvent(log, source, prefix);
    EXPECT_GT(at, previous) << source << " " << prefix << " " << (at >= 0 ? log[at].text : "");
    previous = std::max(previous, at);
  }
  // 100 ms pass between the clock (and motion monitoring) and the door bus.
  const long clock = FirstEvent(log, "clock", "set");
  const long bus = FirstEvent(log, "serial", "station rx");
  ASSERT_GE(clock, 0);
  ASSERT_GE(bus, 0);
  EXPECT_GE(log[bus].ms - log[clock].ms, 100u);
  EXPECT_GT(FirstEvent(log, "adc", "init"), clock);

  // Threads name themselves once running.
  const std::vector<std::string> expected = {
      "LedThread",     "NetStatusDetThr", "venc_channel_fu", "SensorFmtThread", "AiGetFrameThrea", "VideoAnalysisTh",
      "TimeTaskThread", "ProcessTalkData", "CardDetThread",  "RingDetectThrea", "KeyDetectThred",  "SdkStartThread"};
  zubo_test::wait_for([&] {
    const std::set<std::string> threads = zubo_test::ThreadNames();
    return std::all_of(expected.begin(), expected.end(), [&](const std::string& n) { return threads.count(n) == 1; });
  });
  const std::set<std::string> threads = zubo_test::ThreadNames();
  for (const std::string& name : expected) EXPECT_EQ(threads.count(name), 1u) << name;
}

// A failed check ends the start-up right after the board came up.
struct DamageCase {
  const char* name;
  const char* list;  // installed-file list; null: none
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

const DamageCase kDamage[] = {
    {"ListMissing", nullptr},
    {"ProgramChanged", "00000000000000000000000000000000  /customer/door_station\n"},
};

class DamagedStartupTest : public StartupTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedStartupTest, StopsWithOnlyTheBoardAndItsLedThread) {
  if (GetParam().list == nullptr) {
    std::filesystem::remove(root + kInstalledMd5ListPath);
  } else {
    write(kInstalledMd5ListPath, GetParam().list);
  }
  EXPECT_EQ(AppStartup(), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  EXPECT_EQ(zubo_test::ThreadNames(), (std::set<std::string>{kTestThread, "LedThread"}));
  for (const auto& e : plat_events()) {
    EXPECT_TRUE(e.source == "hc595" || e.source == "gpio" || e.source == "cmd") << e.source << " " << e.text;
    if (e.source == "cmd") {
      EXPECT_TRUE(e.text.starts_with("echo ") || e.text.starts_with("md5sum -c")) << e.text;
    }
  }
  EXPECT_TRUE(ipc_double::calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Installed, DamagedStartupTest, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
