// Motion test: block SAD against the sensitivity thresholds, the sum over the
// changed lines, image-engine failures, and the alarm zone on the scaler.
#include <gtest/gtest.h>

#include "platform/mi_divp.h"
#include "tests/motion/analysis_fixture.h"
#include "tests/motion/analysis_frames.h"

namespace {

using MotionTest = AnalysisTest;

// Block (30, 17) covers pixels 240 to 247 across and 136 to 143 down, inside the 480 by 288
// picture.
TEST_F(MotionTest, MotionExactlyWhenABlockSadReachesTheThreshold) {
  // Each pair straddles one threshold by a single unit of SAD; 64 * 255 is the largest SAD an 8x8
  // block can reach.
  const int sads[] = {1, 2879, 2880, 6719, 6720, 8159, 8160, 64 * 255};
  for (int level = 0; level < 3; ++level) {
    MotionDetectSetSensitivity(level);
    for (int sad : sads) {
      AnalysisFrame a(480, 288, 0), b(480, 288, 0);
      b.raise_block(30, 17, sad);
      MI_SYS_BufInfo_t fa = a.buf(), fb = b.buf();
      int motion = MotionDetectProc(&fa, &fb);
      // Motion must appear exactly when the SAD reaches the level's threshold, and a miss must
      // give 0, never a negative value.
      EXPECT_EQ(motion > 0, sad >= kMotionThresholds[level]) << "level " << level << " SAD " << sad;
      EXPECT_GE(motion, 0);
    }
  }
}

TEST_F(MotionTest, UnknownSensitivityKeepsTheThreshold) {
  MotionDetectSetSensitivity(2);
  // Levels 3 and -1 must be ignored, leaving level 2, under which a block SAD of 2880 counts as
  // motion.
  MotionDetectSetSensitivity(3);
  MotionDetectSetSensitivity(-1);
  AnalysisFrame a(480, 288, 0), b(480, 288, 0);
  b.raise_block(0, 0, 2880);
  MI_SYS_BufInfo_t fa = a.buf(), fb = b.buf();
  EXPECT_GT(MotionDetectProc(&fa, &fb), 0);
}

TEST_F(MotionTest, ResultSumsTheFourOutermostChangedLines) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> blocks;
    int sum;
  };
  // Each changed block adds 255 to every outermost line that holds it, whatever its SAD. Two
  // blocks on row 5 make that row both the top and the bottom line with two blocks each, while the
  // left and right columns hold one each: (2 + 2 + 1 + 1) * 255.
  const Case cases[] = {
      {"no change", {}, 0},
      {"one block: its row twice, its column twice", {{5, 5}}, 4 * 255},
      {"two blocks on one row", {{5, 5}, {9, 5}}, (2 + 2 + 1 + 1) * 255},
      {"opposite corners: each line holds one block", {{0, 0}, {59, 35}}, 4 * 255},
  };
  for (const Case& c : cases) {
    AnalysisFrame a(480, 288, 10), b(480, 288, 10);
    // Raising each pixel from 10 to 210 stays below 255, so no byte wraps.
    for (auto [x, y] : c.blocks) b.raise_block(x, y, 64 * 200);
    MI_SYS_BufInfo_t fa = a.buf(), fb = b.buf();
    EXPECT_EQ(MotionDetectProc(&fa, &fb), c.sum) << c.name;
  }
}

TEST_F(MotionTest, ImageEngineErrorsAreErrorsNotMotion) {
  AnalysisFrame a(480, 288, 0), b(480, 288, 0), small(320, 288, 0);
  b.raise_block(1, 1, 64 * 255);
  MI_SYS_BufInfo_t fa = a.buf(), fb = b.buf(), fs = small.buf();
  // A 320-wide picture against a 480-wide one makes the engine fail, and the negative result must
  // not count as an alarm.
  EXPECT_LT(MotionDetectProc(&fs, &fb), 0);
  EXPECT_EQ(CheckAlarmTrigger(MotionDetectProc(&fs, &fb)), 0);
  // Without the engine initialised, the call must print the engine's error and return a negative
  // value.
  MotionDetectDeInit();
  testing::internal::CaptureStdout();
  int result = MotionDetectProc(&fa, &fb);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("MI_IVE_Sad() return ERROR 0xA0002002"), std::string::npos);
  EXPECT_LT(result, 0);
  // Re-initialised so that TearDown's deinit has something to release.
  ASSERT_EQ(MotionDetectInit(), 0);
}

TEST_F(MotionTest, CycleWithPicturesOfDifferentSizesIsSkipped) {
  AnalysisFrame a(480, 288, 0), b(256, 160, 255);
  MI_SYS_BufInfo_t fa = a.buf(), fb = b.buf();
  AlarmSettings.sdRecordOnOff = 1;
  // Pictures of different sizes must raise no event and start no recording, even with card
  // recording switched on.
  VideoAnalysisCycle(&fa, &fb);
  EXPECT_EQ(g_call.motionEvents, 0);
  EXPECT_EQ(GetMP4RecordState(), 0);
}

// The scaler channel of the analysis pictures.
struct ZoneTest : AnalysisTest {
  void SetUp() override {
    AnalysisTest::SetUp();
    ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
    MI_DIVP_ChnAttr_t attr{};
    attr.u32MaxWidth = 640;
    attr.u32MaxHeight = 360;
    // The full 640 by 360 crop is the reference that the zone percentages scale.
    attr.stCropRect = {0, 0, 640, 360};
    ASSERT_EQ(MI_DIVP_CreateChn(0, &attr), MI_SUCCESS);
  }
  void TearDown() override {
    MI_DIVP_DeInitDev();
    MI_SYS_Exit();
    AnalysisTest::TearDown();
  }
};

TEST_F(ZoneTest, ZoneCropsTheInputInPerCentOnMultiplesOfFour) {
  struct Case {
    int on, x, y, w, h;
    MI_SYS_WindowRect_t crop;
  };
  // Percentages of 640 and 360 are rounded down to multiples of four. For the third case, 10% of
  // 640 is 64, 33% of 360 is 118.8 and becomes 116, 25% of 640 is 160, and 17% of 360 is 61.2 and
  // becomes 60. In the fourth case, 1% of 360 is 3.6 and becomes 0.
  const Case cases[] = {
      {1, 0, 0, 100, 100, {0, 0, 640, 360}},
      {1, 50, 50, 50, 50, {320, 180, 320, 180}},
      {1, 10, 33, 25, 17, {64, 116, 160, 60}},  // 16 x 4, 29 x 4, 40 x 4, 15 x 4
      {1, 3, 1, 1, 1, {16, 0, 4, 0}},
      {0, 10, 10, 10, 10, {0, 0, 640, 360}},
  };
  // The cases share one channel in order, so the last case, with the zone off, must put back the
  // full crop left over from the cases before it.
  for (const Case& c : cases) {
    AlarmSettings.zoneOnOff = c.on;
    AlarmSettings.zoneX = uint8_t(c.x);
    AlarmSettings.zoneY = uint8_t(c.y);
    AlarmSettings.zoneWidth = uint8_t(c.w);
    AlarmSettings.zoneHeight = uint8_t(c.h);
    MotionDetectSetZone();
    MI_DIVP_ChnAttr_t attr{};
    ASSERT_EQ(MI_DIVP_GetChnAttr(0, &attr), MI_SUCCESS);
    EXPECT_EQ(attr.stCropRect.u16X, c.crop.u16X) << c.x;
    EXPECT_EQ(attr.stCropRect.u16Y, c.crop.u16Y) << c.y;
    EXPECT_EQ(attr.stCropRect.u16Width, c.crop.u16Width) << c.w;
    EXPECT_EQ(attr.stCropRect.u16Height, c.crop.u16Height) << c.h;
  }
}

// No scaler channel exists in this plain test, so reading the channel attributes fails and the
// failure is printed.
TEST(ZoneWithoutChannel, PrintsTheFailure) {
  testing::internal::CaptureStdout();
  MotionDetectSetZone();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("MI_DIVP_GetChnAttr Fail 0xa00c"), std::string::npos);
}

}  // namespace
