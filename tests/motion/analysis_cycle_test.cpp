// Analysis cycles on synthetic pictures: alarms and recordings with and
// without the human filter, the person debounce, the region padding, the
// monitoring switch and the thread's start and stop.
#include <gtest/gtest.h>

#include <chrono>

#include "src/Media/sd_playback.h"
#include "tests/motion/analysis_fixture.h"
#include "tests/motion/analysis_frames.h"

namespace {

// The plain scene; a dark box where the scene is lit (plain motion, no
// person); the test marker over the white object (a person).
RgbPicture scene() { return plain_scene(480, 288); }
RgbPicture plain_motion() {
  RgbPicture p = scene();
  p.fill(200, 150, 64, 64, 0, 0, 0);
  return p;
}
RgbPicture marker() {
  RgbPicture p = scene();
  p.marker(208, 158, 64);
  return p;
}

struct CycleTest : AnalysisTest {
  void SetUp() override {
    AnalysisTest::SetUp();
    MotionDetectSetSensitivity(2);
    AlarmSettings.sdRecordOnOff = 1;
  }
  // One cycle: frame A, then frame B.
  void cycle(const RgbPicture& a, const RgbPicture& b) {
    AnalysisFrame fa(a), fb(b);
    MI_SYS_BufInfo_t ba = fa.buf(), bb = fb.buf();
    VideoAnalysisCycle(&ba, &bb);
  }
};

TEST_F(CycleTest, WithoutTheFilterMotionRaisesTheEventAndRecords) {
  cycle(scene(), plain_motion());
  EXPECT_EQ(g_call.motionEvents, 1);
  EXPECT_EQ(GetMP4RecordState(), 1);
  EXPECT_EQ(g_call.keepAlive, MP4_RECORD_KEEPALIVE_TICKS);
  EXPECT_EQ(g_call.timers[VideoAnalysisTimer::kRecordStopTimer], MP4_RECORD_MAX_TICKS);
}

TEST_F(CycleTest, WithTheFilterOnlyAPersonStartsARecording) {
  AlarmSettings.humanFilter = 1;
  cycle(scene(), plain_motion());
  cycle(plain_motion(), scene());
  EXPECT_EQ(g_call.motionEvents, 0);
  EXPECT_EQ(GetMP4RecordState(), 0);
  for (int i = 0; i < 2 && !GetMP4RecordState(); ++i) cycle(scene(), marker());
  EXPECT_EQ(GetMP4RecordState(), 1);
  EXPECT_EQ(g_call.motionEvents, 1);
  EXPECT_EQ(GetHumanFliterResult(), 1);
}

TEST_F(CycleTest, AChangeOverTheWholePictureIsMotionWithoutPersonCheck) {
  RgbPicture dark(480, 288);
  AnalysisFrame a(dark), b(marker());
  MI_SYS_BufInfo_t ba = a.buf(), bb = b.buf();
  EXPECT_GT(MotionDetectProc(&ba, &bb), 0);
  EXPECT_EQ(HumanDetectProc(&ba, &bb), 0);
  // The same marker appearing in an unchanged scene is found.
  AnalysisFrame s(scene());
  MI_SYS_BufInfo_t bs = s.buf();
  EXPECT_GE(HumanDetectProc(&bs, &bb), 1);
}

TEST_F(CycleTest, APersonHoldsForTwentyOneCyclesWithoutDetection) {
  AlarmSettings.humanFilter = 1;
  cycle(scene(), marker());
  ASSERT_EQ(GetHumanFliterResult(), 1);
  // The marker stays in the picture, but the detector does not run while the
  // result is held: the 21st cycle clears it, the next finds the person again.
  for (int i = 1; i <= 20; ++i) {
    cycle(scene(), marker());
    ASSERT_EQ(GetHumanFliterResult(), 1) << i;
  }
  cycle(scene(), marker());
  EXPECT_EQ(GetHumanFliterResult(), 0);
  cycle(scene(), marker());
  EXPECT_EQ(GetHumanFliterResult(), 1);
}

TEST_F(CycleTest, RecordingStartWaitsForEveryCondition) {
  struct Case {
    const char* name;
    void (*set)();
  };
  const Case cases[] = {
      {"analysis delay running", [] { g_call.timers[VideoAnalysisTimer::kAnalysisDelay] = 10; }},
      {"door 2 current", [] { g_call.currentDoor = 1; }},
      {"continuous mode", [] { AlarmSettings.sdRecordMode = 1; g_call.recordAllowed = 0; }},
      {"recording not allowed", [] { g_call.recordAllowed = 0; }},
      {"playback running", [] { g_playback.running = 1; }},
      {"keep-alive not idle", [] { g_call.keepAlive = 0; }},
  };
  for (const Case& c : cases) {
    InstallCallStateDouble();
    AlarmSettings.sdRecordMode = 0;
    c.set();
    cycle(scene(), plain_motion());
    EXPECT_EQ(GetMP4RecordState(), 0) << c.name;
    g_playback.running = 0;
  }
  // The event is raised regardless, except on door 2 or without the alarm.
  InstallCallStateDouble();
  g_call.recordAllowed = 0;
  cycle(scene(), plain_motion());
  EXPECT_EQ(g_call.motionEvents, 1);
  g_call.alarmAllowed = 0;
  cycle(scene(), plain_motion());
  EXPECT_EQ(g_call.motionEvents, 1);
}

TEST_F(CycleTest, EventRecordingEndsWhenTheKeepAliveRunsOutAfterTenSeconds) {
  cycle(scene(), plain_motion());
  ASSERT_EQ(GetMP4RecordState(), 1);
  // Motion keeps it alive.
  g_call.keepAlive = 3;
  cycle(scene(), plain_motion());
  EXPECT_EQ(g_call.keepAlive, MP4_RECORD_KEEPALIVE_TICKS);
  // Keep-alive out, but less than about 10 s recorded.
  g_call.keepAlive = 0;
  g_call.timers[VideoAnalysisTimer::kRecordStopTimer] = 5500;
  cycle(scene(), scene());
  EXPECT_EQ(GetMP4RecordState(), 1);
  g_call.timers[VideoAnalysisTimer::kRecordStopTimer] = 5499;
  cycle(scene(), scene());
  EXPECT_EQ(GetMP4RecordState(), 0);
  EXPECT_EQ(g_call.keepAlive, -1);
  EXPECT_EQ(g_call.timers[VideoAnalysisTimer::kRecordStopTimer], kAnalysisTimerStopped);
}

TEST_F(CycleTest, ContinuousModeRecordsWithoutMotion) {
  AlarmSettings.sdRecordMode = 1;
  g_call.recordAllowed = 0;
  cycle(scene(), scene());
  EXPECT_EQ(GetMP4RecordState(), 0);
  g_call.recordAllowed = 1;
  cycle(scene(), scene());
  EXPECT_EQ(GetMP4RecordState(), 1);
  EXPECT_EQ(g_call.motionEvents, 0);
}

TEST(PersonDebounce, TwentyFirstMissClearsTheResult) {
  SetHumanFliterResult(0);
  EXPECT_EQ(GetHumanFliterResult(), 0);
  SetHumanFliterResult(2);
  for (int i = 0; i < 20; ++i) SetHumanFliterResult(0);
  EXPECT_EQ(GetHumanFliterResult(), 1);
  SetHumanFliterResult(1);  // a find restarts the count
  for (int i = 0; i < 20; ++i) SetHumanFliterResult(0);
  EXPECT_EQ(GetHumanFliterResult(), 1);
  SetHumanFliterResult(0);
  EXPECT_EQ(GetHumanFliterResult(), 0);
}

TEST(RegionPadding, GrowsTowardsAMultipleOf32InsideTheAxis) {
  struct Case {
    int near, far, extent, want_near, want_far;
  };
  const Case cases[] = {
      {10, 109, 480, 0, 127},     // 100 wide at 10: padded to 128 from 0
      {100, 199, 480, 86, 213},   // padded on both sides
      {64, 127, 480, 64, 127},    // already a multiple of 32
      {400, 469, 480, 384, 479},  // against the far end
      {5, 279, 288, 0, 286},      // against the near end
      {3, 295, 300, 0, 299},      // too close to both ends: the whole axis
      {8, 15, 32, 0, 31},
  };
  for (const Case& c : cases) {
    int near = c.near, far = c.far;
    PadRegionAxis(near, far, c.extent);
    EXPECT_EQ(near, c.want_near) << c.near << ".." << c.far;
    EXPECT_EQ(far, c.want_far) << c.near << ".." << c.far;
  }
}

using SwitchTest = AnalysisTest;

TEST_F(SwitchTest, OnTakesDoorOneIntoMonitoringUnlessDoorTwoIsBusy) {
  struct Case {
    uint16_t state;
    uint8_t door;
    bool takes;
  };
  const Case cases[] = {
      {0x000, 0, true},  {0x000, 1, true},  {0x201, 0, true},  {0x101, 0, true},
      {0x102, 1, false}, {0x202, 1, false}, {0x302, 1, false}, {0x502, 1, false},
  };
  for (const Case& c : cases) {
    InstallCallStateDouble();
    g_call.mainState = c.state;
    g_call.currentDoor = c.door;
    g_call.timers[VideoAnalysisTimer::kMdRearmTimer] = 200;
    g_call.timers[VideoAnalysisTimer::kCallTimeout] = 9600;
    ZuboMDMsgHandle(1);
    EXPECT_EQ(GetMDMsgState(), 1);
    EXPECT_EQ(g_call.timers[VideoAnalysisTimer::kMdRearmTimer], kAnalysisTimerStopped);
    SCOPED_TRACE(testing::Message() << std::hex << c.state << " door " << int(c.door));
    if (c.takes) {
      EXPECT_EQ(g_call.calls, (std::vector<std::string>{"state 513", "door 0 1"}));
      EXPECT_EQ(g_call.currentDoor, 0);
      EXPECT_EQ(g_call.timers[VideoAnalysisTimer::kCallTimeout], kAnalysisTimerStopped);
      EXPECT_EQ(g_call.timers[VideoAnalysisTimer::kAnalysisDelay], kAnalysisDelayTicks);
      EXPECT_EQ(g_call.videoActive, 1);
    } else {
      EXPECT_TRUE(g_call.calls.empty());
      EXPECT_EQ(g_call.timers[VideoAnalysisTimer::kCallTimeout], 9600);
      EXPECT_EQ(g_call.currentDoor, c.door);
    }
  }
}

TEST_F(SwitchTest, OffStopsTheRecordingAndTheMonitoring) {
  ZuboMDMsgHandle(1);
  ASSERT_EQ(MP4RecordStart(), 0);
  g_call.timers[VideoAnalysisTimer::kMdRearmTimer] = 100;
  ZuboMDMsgHandle(0);
  EXPECT_EQ(GetMDMsgState(), 0);
  EXPECT_EQ(GetMP4RecordState(), 0);
  EXPECT_EQ(g_call.timers[VideoAnalysisTimer::kMdRearmTimer], kAnalysisTimerStopped);
  EXPECT_EQ(g_call.timers[VideoAnalysisTimer::kRecordStopTimer], kAnalysisTimerStopped);
}

TEST(AnalysisThread, StopsPromptlyWhileWaitingToStart) {
  StartVideoAnalysis();
  auto t0 = std::chrono::steady_clock::now();
  StopVideoAnalysis();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

}  // namespace
