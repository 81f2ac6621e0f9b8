/*
 * Drives the user settings through their setters and getters on a fresh board root. Each integer
 * or text setting is a file in zubo.cfgs, and the getters reread those files into the shared
 * AlarmSettings record and reapply them. The zone and sensitivity settings reach the scaler crop,
 * the recording and the motion test. RecordingTest also starts a recording, so stored switches can
 * be seen stopping it.
 */
#include "src/Control/UserSettings.h"

#include <cstring>
#include <thread>
#include <vector>

#include "tests/settings/settings_fixture.h"
#include "platform/mi_divp.h"
#include "src/Control/SettingsStore.h"
#include "src/Media/mp4_record.h"
#include "src/Media/video_analysis.h"
#include "tests/motion/analysis_frames.h"

namespace {

using UserSettingsTest = SettingsFixture;

const std::string kDir = "/DeviceInfo/zubo.cfgs/";

// One integer setting: its file name under zubo.cfgs, its setter and getter, and the value the
// getter returns when no file exists.
struct IntCase {
  const char* key;
  void (*set)(int);
  int (*get)();
  int missing;  // value read before anything is stored
};

// The human filter setter returns a value, so the table's void slot calls it through this wrapper
// inside a lambda.
int SetHumanFilterResult(int v) { return IPC_APP_set_human_fliter(v); }

const IntCase kIntSettings[] = {
    {"zubo_sleep_mode", IPC_APP_set_sleep_mode, IPC_APP_get_sleep_mode, 0},
    {"zubo_light_onoff", IPC_APP_set_light_onoff, IPC_APP_get_light_onoff, 0},
    {"zubo_flip_onoff", IPC_APP_set_flip_onoff, IPC_APP_get_flip_onoff, 0},
    {"zubo_watermark_onoff", IPC_APP_set_watermark_onoff, IPC_APP_get_watermark_onoff, 1},
    {"zubo_wdr_onoff", IPC_APP_set_wdr_onoff, IPC_APP_get_wdr_onoff, 0},
    {"zubo_alarm_on_off", IPC_APP_set_alarm_on_off, IPC_APP_get_alarm_on_off, 0},
    {"alarm_zone_on_off", IPC_APP_set_alarm_zone_on_off, IPC_APP_get_alarm_zone_on_off, 0},
    {"zubo_human_fliter", [](int v) { SetHumanFilterResult(v); }, IPC_APP_get_human_fliter, 0},
    {"zubo_sd_record_on_off", IPC_APP_set_sd_record_on_off, IPC_APP_get_sd_record_on_off, 0},
    {"zubo_sd_record_mode", IPC_APP_set_sd_record_mode, IPC_APP_get_sd_record_mode, 0},
    {"zubo_blub_on_off", IPC_APP_set_blub_on_off, IPC_APP_get_blub_on_off, 0},
};

TEST_F(UserSettingsTest, IntegerSettingsReadTheirDefaultBeforeTheFolderExists) {
  // Reading these settings does not create the settings folder.
  for (const auto& c : kIntSettings) EXPECT_EQ(c.get(), c.missing) << c.key;
  EXPECT_FALSE(Exists("/DeviceInfo/zubo.cfgs"));
}

TEST_F(UserSettingsTest, IntegerSettingsRoundTripAsDecimalLines) {
  // Values 2, 3, 4 and so on give every key a distinct value, so a setter that wrote another key's
  // file would show.
  int value = 2;
  for (const auto& c : kIntSettings) {
    c.set(value);
    EXPECT_EQ(read(kDir + c.key), std::to_string(value) + "\n") << c.key;
    EXPECT_EQ(c.get(), value) << c.key;
    ++value;
  }
  for (const auto& c : kIntSettings) {
    c.set(0);
    EXPECT_EQ(c.get(), 0) << c.key;
  }
  // No temporary files stay behind.
  EXPECT_EQ(FileCount(kDir), std::size(kIntSettings));
}

TEST_F(UserSettingsTest, SettersAndGettersUpdateTheInMemoryRecord) {
  IPC_APP_set_alarm_on_off(1);
  IPC_APP_set_watermark_onoff(0);
  IPC_APP_set_sd_record_on_off(1);
  IPC_APP_set_sd_record_mode(1);
  IPC_APP_set_alarm_zone_on_off(1);
  EXPECT_EQ(IPC_APP_set_human_fliter(1), 1);
  EXPECT_EQ(AlarmSettings.alarmOnOff, 1);
  EXPECT_EQ(AlarmSettings.watermarkOnOff, 0);
  EXPECT_EQ(AlarmSettings.sdRecordOnOff, 1);
  EXPECT_EQ(AlarmSettings.sdRecordMode, 1);
  EXPECT_EQ(AlarmSettings.zoneOnOff, 1);
  EXPECT_EQ(AlarmSettings.humanFilter, 1);

  // Files changed behind the record are picked up by the getters.
  IPC_APP_cfg_set_int("zubo_alarm_on_off", 0);
  IPC_APP_cfg_set_int("zubo_watermark_onoff", 1);
  IPC_APP_get_alarm_on_off();
  IPC_APP_get_watermark_onoff();
  EXPECT_EQ(AlarmSettings.alarmOnOff, 0);
  EXPECT_EQ(AlarmSettings.watermarkOnOff, 1);
}

// The crop of the analysis pictures on the scaler.
MI_SYS_WindowRect_t AnalysisCrop() {
  MI_DIVP_ChnAttr_t attr{};
  EXPECT_EQ(MI_DIVP_GetChnAttr(0, &attr), MI_SUCCESS);
  return attr.stCropRect;
}

TEST_F(UserSettingsTest, ZoneSwitchReappliesTheZone) {
  ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  MI_DIVP_ChnAttr_t attr{};
  attr.stCropRect = {0, 0, 640, 360};
  ASSERT_EQ(MI_DIVP_CreateChn(0, &attr), MI_SUCCESS);
  // Region 50, 50, 50, 50 on the 640×360 crop becomes 320, 180, 320, 180, so the region figures
  // are percentages of the frame.
  ASSERT_EQ(IPC_APP_set_alarm_zone_draw(R"({"num":1,"region0":{"x":50,"y":50,"xlen":50,"ylen":50}})"), 0);
  IPC_APP_set_alarm_zone_on_off(1);
  MI_SYS_WindowRect_t crop = AnalysisCrop();
  EXPECT_EQ(crop.u16X, 320);
  EXPECT_EQ(crop.u16Y, 180);
  EXPECT_EQ(crop.u16Width, 320);
  EXPECT_EQ(crop.u16Height, 180);
  IPC_APP_set_alarm_zone_on_off(0);
  // Switching the zone off restores the full frame.
  crop = AnalysisCrop();
  EXPECT_EQ(crop.u16X, 0);
  EXPECT_EQ(crop.u16Width, 640);
  MI_DIVP_DeInitDev();
  MI_SYS_Exit();
}

// A recording open on the card of the board root.
struct RecordingTest : UserSettingsTest {
  // The recording lock is set up before the hooks and the start. The FreeSize hook answers 0 for
  // any card.
  void SetUp() override {
    UserSettingsTest::SetUp();
    std::filesystem::create_directories(root + "/mnt/sdcard");
    MP4RecordLockInit();
    Mp4RecordHooks hooks{};
    hooks.FreeSize = [](int) { return 0; };
    MP4RecordSetHooks(hooks);
    ASSERT_EQ(MP4RecordStart(), 0);
  }
};

TEST_F(RecordingTest, StoredSdRecordOffStopsTheRecording) {
  // The setter only stores the value; the recording stops when the getter reads the stored off.
  IPC_APP_set_sd_record_on_off(1);
  IPC_APP_get_sd_record_on_off();
  EXPECT_EQ(GetMP4RecordState(), 1);
  IPC_APP_set_sd_record_on_off(0);
  EXPECT_EQ(GetMP4RecordState(), 1);
  IPC_APP_get_sd_record_on_off();
  EXPECT_EQ(GetMP4RecordState(), 0);
}

TEST_F(RecordingTest, LoadAlarmSettingsWithoutFiles) {
  // Preset to 1 to show that LoadAlarmSettings falls back to the missing-file defaults, watermark
  // on, and stops the recording.
  AlarmSettings.alarmOnOff = 1;
  AlarmSettings.sdRecordOnOff = 1;
  LoadAlarmSettings();
  EXPECT_EQ(AlarmSettings.alarmOnOff, 0);
  EXPECT_EQ(AlarmSettings.sdRecordOnOff, 0);
  EXPECT_EQ(AlarmSettings.watermarkOnOff, 1);
  EXPECT_EQ(GetMP4RecordState(), 0);
}

// The sensitivity the motion test applies: the level whose threshold is the
// smallest block SAD reported as motion; -1 for none.
int AppliedSensitivity() {
  // Two flat 480×288 analysis frames differ only in block 0, which is raised by sad. Motion at a
  // level's threshold, but not one below it, pins which threshold the detector now uses.
  auto motion = [](int sad) {
    AnalysisFrame a(480, 288, 0), b(480, 288, 0);
    b.raise_block(0, 0, sad);
    MI_SYS_BufInfo_t fa = a.buf(), fb = b.buf();
    return MotionDetectProc(&fa, &fb) > 0;
  };
  for (int level = 0; level < 3; ++level) {
    int t = kMotionThresholds[level];
    if (motion(t) && !motion(t - 1)) return level;
  }
  return -1;
}

TEST_F(UserSettingsTest, AlarmSensitivityTakesTheFirstKnownDigit) {
  ASSERT_EQ(MotionDetectInit(), 0);
  struct Case {
    const char* text;
    const char* stored;
    int sensitivity;  // -1: unchanged
    int applied;  // level of the motion test: the number the text starts with, 9 keeps the last
  };
  // Cases run in order and build on each other. x and a1 start with no digit and apply level 0: x
  // stores 0, and a1 stores 1 and sets the record to 1. 9 stores 0 but leaves level 2 from the
  // case before in place.
  const Case cases[] = {
      {"2", "2\n", 2, 2}, {"0", "0\n", 0, 0}, {"1", "1\n", 1, 1},
      {"x", "0\n", -1, 0}, {"2", "2\n", 2, 2}, {"9", "0\n", -1, 2}, {"a1", "1\n", 1, 0},
  };
  for (const auto& c : cases) {
    // Preset to 7 so a case that leaves the record alone shows it.
    AlarmSettings.sensitivity = 7;
    IPC_APP_set_alarm_sensitivity(c.text);
    EXPECT_EQ(read(kDir + "zubo_alarm_sen"), c.stored) << c.text;
    EXPECT_EQ(AlarmSettings.sensitivity, c.sensitivity < 0 ? 7 : c.sensitivity) << c.text;
    EXPECT_EQ(AppliedSensitivity(), c.applied) << c.text;
  }
  MotionDetectDeInit();
  // Four bytes hold the stored 2, its newline and the terminator.
  char out[4];
  IPC_APP_set_alarm_sensitivity("2");
  AlarmSettings.sensitivity = 0;
  IPC_APP_get_alarm_sensitivity(out, sizeof out);
  EXPECT_STREQ(out, "2\n");
  EXPECT_EQ(AlarmSettings.sensitivity, 2);
}

TEST_F(UserSettingsTest, TextSettingsReadBackWithinTheGivenCapacity) {
  // Preset so the getter can be seen clearing the buffer when no file exists.
  char out[4] = "zzz";
  IPC_APP_get_night_mode(out, sizeof out);
  EXPECT_STREQ(out, "");
  IPC_APP_set_night_mode("1");
  EXPECT_EQ(read(kDir + "zubo_night_mode"), "1\n");
  EXPECT_STREQ(NightMode, "1");
  IPC_APP_cfg_set_str("zubo_night_mode", "2");
  IPC_APP_get_night_mode(out, sizeof out);
  EXPECT_STREQ(out, "2\n");
  EXPECT_STREQ(NightMode, "2");

  // A capacity of 3 keeps 2 characters of 12345 plus the terminator.
  char small[3] = "zz";
  IPC_APP_cfg_set_str("zubo_night_mode", "12345");
  IPC_APP_cfg_get_str("zubo_night_mode", small, sizeof small);
  EXPECT_STREQ(small, "12");
}

struct Rect {
  int x, y, w, h;
};

Rect Zone() {
  return {AlarmSettings.zoneX, AlarmSettings.zoneY, AlarmSettings.zoneWidth,
          AlarmSettings.zoneHeight};
}

std::string Region(int i, int x, int y, int w, int h) {
  return "\"region" + std::to_string(i) + "\":{\"x\":" + std::to_string(x) + ",\"y\":" +
         std::to_string(y) + ",\"xlen\":" + std::to_string(w) + ",\"ylen\":" + std::to_string(h) +
         "}";
}

TEST_F(UserSettingsTest, ZoneJsonAppliesTheLastRegionOrChangesNothing) {
  const std::string seven = "{\"num\":7," + Region(0, 1, 1, 1, 1) + "," + Region(1, 2, 2, 2, 2) +
                            "," + Region(2, 3, 3, 3, 3) + "," + Region(3, 4, 4, 4, 4) + "," +
                            Region(4, 5, 5, 5, 5) + "," + Region(5, 6, 6, 6, 6) + "," +
                            Region(6, 7, 7, 7, 7) + "}";
  struct Case {
    std::string json;
    int rc;
    Rect zone;  // after the call; the start zone is {10, 10, 20, 20}
  };
  // The last region wins, and regions are held inside 0..100. So 90, 80, 50, 50 becomes width 10
  // and height 20, and -5, 150 becomes x 0, y 100 with height 0. NUM matches num, and num 0
  // succeeds without a change. Refused are: seven regions, fewer regions than num, a missing ylen,
  // a negative or quoted num, no num, and cut-off text.
  const Case cases[] = {
      {"{\"num\":2," + Region(0, 5, 6, 30, 40) + "," + Region(1, 50, 40, 20, 30) + "}", 0,
       {50, 40, 20, 30}},
      {"{\"num\":1," + Region(0, 0, 0, 100, 100) + "}", 0, {0, 0, 100, 100}},
      {"{\"num\":2," + Region(0, 10, 10, 60, 60) + "," + Region(1, 30, 30, 60, 60) + "}", 0,
       {30, 30, 60, 60}},
      {"{\"num\":1," + Region(0, 90, 80, 50, 50) + "}", 0, {90, 80, 10, 20}},
      {"{\"num\":1," + Region(0, -5, 150, 30, 30) + "}", 0, {0, 100, 30, 0}},
      {"{\"NUM\":1," + Region(0, 1, 2, 3, 4) + "}", 0, {1, 2, 3, 4}},
      {"{\"num\":0}", 0, {10, 10, 20, 20}},
      {seven, -1, {10, 10, 20, 20}},
      {"{\"num\":2," + Region(0, 1, 2, 3, 4) + "}", -1, {10, 10, 20, 20}},
      {"{\"num\":1,\"region0\":{\"x\":1,\"y\":2,\"xlen\":3}}", -1, {10, 10, 20, 20}},
      {"{\"num\":-1}", -1, {10, 10, 20, 20}},
      {"{\"num\":\"1\"}", -1, {10, 10, 20, 20}},
      {"{\"region0\":{}}", -1, {10, 10, 20, 20}},
      {"{\"num\":1,", -1, {10, 10, 20, 20}},
  };
  for (const auto& c : cases) {
    // The folder is removed before each case, so refused cases can show that no file was written.
    std::filesystem::remove_all(root + kDir);
    AlarmSettings.zoneX = AlarmSettings.zoneY = 10;
    AlarmSettings.zoneWidth = AlarmSettings.zoneHeight = 20;
    EXPECT_EQ(IPC_APP_set_alarm_zone_draw(c.json.c_str()), c.rc) << c.json;
    Rect z = Zone();
    EXPECT_EQ(z.x, c.zone.x) << c.json;
    EXPECT_EQ(z.y, c.zone.y) << c.json;
    EXPECT_EQ(z.w, c.zone.w) << c.json;
    EXPECT_EQ(z.h, c.zone.h) << c.json;
    if (c.rc == 0) {
      // The applied copy is stored with a trailing NUL, the cloud copy with a trailing newline.
      EXPECT_EQ(read(kDir + "alarm_zone"), c.json + std::string(1, '\0'));
      EXPECT_EQ(read(kDir + "alarm_zone_cloud"), c.json + "\n");
    } else {
      EXPECT_FALSE(Exists(kDir + "alarm_zone")) << c.json;
      EXPECT_FALSE(Exists(kDir + "alarm_zone_cloud")) << c.json;
    }
  }
  // A null text is accepted with 0.
  EXPECT_EQ(IPC_APP_set_alarm_zone_draw(nullptr), 0);
}

TEST_F(UserSettingsTest, StoredZoneIsReappliedAndTheCloudTextReturned) {
  EXPECT_STREQ(IPC_APP_get_alarm_zone_draw(), "");
  const std::string json = "{\"num\":1," + Region(0, 20, 30, 40, 50) + "}";
  ASSERT_EQ(IPC_APP_set_alarm_zone_draw(json.c_str()), 0);
  // The record is cleared, so the zone seen below can only come from the stored file.
  AlarmSettings = {};
  // The getter returns the cloud copy, newline included, and reapplies the stored zone.
  EXPECT_EQ(IPC_APP_get_alarm_zone_draw(), json + "\n");
  Rect z = Zone();
  EXPECT_EQ(z.x, 20);
  EXPECT_EQ(z.y, 30);
  EXPECT_EQ(z.w, 40);
  EXPECT_EQ(z.h, 50);
  EXPECT_EQ(read(kDir + "alarm_zone"), json + std::string(1, '\0'));
}

}  // namespace

namespace {

TEST_F(UserSettingsTest, ConcurrentWritersOfOneKeyLeaveOneWholeValue) {
  constexpr int kWriters = 4;
  // Each writer's 2000-character text differs from the others, so a mixed or torn file matches
  // none of them.
  auto text = [](int w) { return std::string(2000, static_cast<char>('a' + w)); };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([w, &text] {
      for (int i = 0; i < 50; ++i) IPC_APP_cfg_set_str("alarm_zone_cloud", text(w).c_str());
    });
  }
  for (auto& t : threads) t.join();
  std::string stored = read(kDir + "alarm_zone_cloud");
  bool whole = false;
  for (int w = 0; w < kWriters; ++w) whole = whole || stored == text(w) + "\n";
  EXPECT_TRUE(whole);
  // A single file shows that no writer left a temporary file behind.
  EXPECT_EQ(FileCount(kDir), 1u);
}

}  // namespace
