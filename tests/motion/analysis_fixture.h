#pragma once
// A board root with a card for recordings, the call-state double installed,
// the motion test and the person check set up as the analysis thread sets
// them up, and the settings the analysis reads at their defaults.
#include <filesystem>

#include "src/Control/UserSettings.h"
#include "src/Media/mp4_record.h"
#include "src/Media/video_analysis.h"
#include "tests/motion/call_state_double.h"
#include "tests/platform/board_fixture.h"

struct AnalysisTest : BoardTest {
  void SetUp() override {
    BoardTest::SetUp();
    write("/proc/meminfo", "MemTotal: 131072 kB\nMemAvailable: 98304 kB\n");
    std::filesystem::create_directories(root + "/mnt/sdcard");
    AlarmSettings = {};
    InstallCallStateDouble();
    MP4RecordLockInit();
    MotionDetectSetSensitivity(1);
    for (int i = 0; i < 21; ++i) SetHumanFliterResult(0);  // no person known
    ASSERT_EQ(MotionDetectInit(), 0);
    ASSERT_EQ(HumanDetectInit(), 0);
  }
  void TearDown() override {
    MP4RecordStop();
    HumanDetectDeInit();
    MotionDetectDeInit();
    BoardTest::TearDown();
  }
};
