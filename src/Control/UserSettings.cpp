/*
 * Maps each user setting to a stored key and mirrors it into AlarmSettings or NightMode. Integer
 * settings are described by IntSetting records: SetInt stores, prints and applies a value, and
 * GetInt reads it back (or its fallback), prints it and applies it, so every getter also refreshes
 * the in-memory record. The alarm zone arrives as JSON and is parsed and clamped into percent
 * rectangles before the text is stored twice, once raw and once as a line for the cloud. At start,
 * LoadAlarmSettings runs three getters to fill AlarmSettings.
 */
#include "src/Control/UserSettings.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/Common/AppLog.h"
#include "src/Control/BuiltinSettings.h"
#include "src/Control/SettingsStore.h"
#include "src/Media/mp4_record.h"
#include "src/Media/video_analysis.h"

AlarmSettingsRecord AlarmSettings;
char NightMode[4];

namespace {

// One integer setting: its key, what its setter and getter print (none when
// null), the value when never stored, and its in-memory field.
struct IntSetting {
  const char* key;
  const char* setFormat;
  const char* getFormat;
  int fallback;
  // Copies the value into AlarmSettings; null for settings that have no in-memory field.
  void (*apply)(int value);
};

const IntSetting kSleepMode{"zubo_sleep_mode", nullptr, nullptr, 0, nullptr};
const IntSetting kLightOnOff{"zubo_light_onoff", nullptr, nullptr, 0, nullptr};
const IntSetting kFlipOnOff{"zubo_flip_onoff", "set flip_on_off:%d \r\n",
                            "curr flip_on_off:%d \r\n", 0, nullptr};
const IntSetting kWatermarkOnOff{"zubo_watermark_onoff", "set watermark_on_off:%d \r\n",
                                 "curr watermark_on_off:%d \r\n", kDefaultWatermarkOnOff,
                                 [](int v) { AlarmSettings.watermarkOnOff = v; }};
const IntSetting kWdrOnOff{"zubo_wdr_onoff", "set wdr_on_off:%d \r\n",
                           "curr watermark_on_off:%d \r\n", 0, nullptr};
const IntSetting kAlarmOnOff{"zubo_alarm_on_off", "set alarm_on_off:%d \r\n",
                             "curr alarm_on_off:%d \r\n", 0,
                             [](int v) { AlarmSettings.alarmOnOff = static_cast<uint8_t>(v); }};
const IntSetting kZoneOnOff{"alarm_zone_on_off", "set alarm_zone_onoff:%d \r\n", nullptr, 0,
                            [](int v) { AlarmSettings.zoneOnOff = v; }};
const IntSetting kHumanFilter{"zubo_human_fliter", nullptr, nullptr, 0,
                              [](int v) { AlarmSettings.humanFilter = v; }};
const IntSetting kSdRecordOnOff{
    "zubo_sd_record_on_off", "set sd_record_on_off:%d \r\n", nullptr, 0,
    [](int v) { AlarmSettings.sdRecordOnOff = static_cast<uint8_t>(v); }};
const IntSetting kSdRecordMode{"zubo_sd_record_mode", "set sd_record_mode:%d \r\n",
                               "curr sd_record_mode:%d \r\n", 0,
                               [](int v) { AlarmSettings.sdRecordMode = v; }};
const IntSetting kBlubOnOff{"zubo_blub_on_off", "set blub_on_off:%d \r\n",
                            "curr blub_on_off:%d \r\n", 0, nullptr};

constexpr const char* kNightModeKey = "zubo_night_mode";
constexpr const char* kSensitivityKey = "zubo_alarm_sen";
constexpr const char* kZoneKey = "alarm_zone";
constexpr const char* kZoneCloudKey = "alarm_zone_cloud";
// The raw zone file is read up to 257 bytes into a 258-byte buffer that was zeroed first, so the
// text always ends in a zero.
constexpr size_t kZoneReadMax = 257;
// The cloud copy is read back as its first line of at most 255 characters.
constexpr size_t kZoneCloudMax = 255;

char gZoneText[kZoneReadMax + 1];

void Print(const char* format, int value) {
  if (format != nullptr) std::printf(format, value);
}

void SetInt(const IntSetting& s, int value) {
  IPC_APP_cfg_set_int(s.key, value);
  Print(s.setFormat, value);
  if (s.apply != nullptr) s.apply(value);
}

int GetInt(const IntSetting& s) {
  int value = CfgGetIntOr(s.key, s.fallback);
  Print(s.getFormat, value);
  if (s.apply != nullptr) s.apply(value);
  return value;
}

// Copies the first line of text without its newline into a small buffer.
void CopyFirstLine(char* out, size_t cap, const char* text) {
  // cap must be at least 1. Example: the text "2\n" with cap 4 copies "2"; a longer line is cut at
  // 3 characters.
  size_t n = std::min(std::strcspn(text, "\r\n"), cap - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

struct ZoneRect {
  int x, y, width, height;
};

// Member "name" of obj as an integer; false when missing or not a number.
bool GetInt(cJSON* obj, const char* name, int* out) {
  cJSON* item = cJSON_GetObjectItem(obj, name);
  if (item == nullptr || !cJSON_IsNumber(item)) return false;
  *out = item->valueint;
  return true;
}

// Keeps a region inside the picture (0-100 percent on both axes).
ZoneRect ClampToPicture(ZoneRect r) {
  r.x = std::clamp(r.x, 0, 100);
  r.y = std::clamp(r.y, 0, 100);
  // Width and height are cut so the region ends at 100. Example: x 80 with width 50 gives width
  // 20, and x -10 becomes 0.
  r.width = std::clamp(r.width, 0, 100 - r.x);
  r.height = std::clamp(r.height, 0, 100 - r.y);
  return r;
}

// Parses the zone JSON; the rectangle of its last region goes to *last (left
// unchanged when num is 0). false when the text is refused.
bool ParseZone(const char* json, ZoneRect* last) {
  cJSON* root = cJSON_Parse(json);
  if (root == nullptr) {
    std::printf("%s %d step error %s\n", __func__, __LINE__, cJSON_GetErrorPtr());
    return false;
  }
  int num = 0;
  // A missing or negative num refuses the text; a num of 0 is accepted and leaves *last unchanged.
  bool ok = GetInt(root, "num", &num) && num >= 0;
  if (!ok) {
    std::printf("%s %d step error\n", __func__, __LINE__);
  } else if (num > kMaxZoneRegions) {
    std::printf("#####error zone num too big[%d]\n", num);
    ok = false;
  }
  // Regions are read as region0, region1 and so on up to num - 1. One bad region refuses the whole
  // text; *last may already hold an earlier region, but the caller does not copy it when false is
  // returned.
  for (int i = 0; ok && i < num; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "region%d", i);
    cJSON* region = cJSON_GetObjectItem(root, name);
    ZoneRect r{};
    if (region == nullptr || !GetInt(region, "x", &r.x) || !GetInt(region, "y", &r.y) ||
        !GetInt(region, "xlen", &r.width) || !GetInt(region, "ylen", &r.height)) {
      std::printf("#####[%s][%d]error\n", __func__, __LINE__);
      ok = false;
      break;
    }
    *last = ClampToPicture(r);
    std::printf("#####[%s][%d][%d,%d,%d,%d]\n", __func__, __LINE__, last->x, last->y,
                last->width, last->height);
  }
  cJSON_Delete(root);
  return ok;
}

}  // namespace

void IPC_APP_set_sleep_mode(int value) { SetInt(kSleepMode, value); }
int IPC_APP_get_sleep_mode() { return GetInt(kSleepMode); }
void IPC_APP_set_light_onoff(int value) { SetInt(kLightOnOff, value); }
int IPC_APP_get_light_onoff() { return GetInt(kLightOnOff); }
void IPC_APP_set_flip_onoff(int value) { SetInt(kFlipOnOff, value); }
int IPC_APP_get_flip_onoff() { return GetInt(kFlipOnOff); }
void IPC_APP_set_watermark_onoff(int value) { SetInt(kWatermarkOnOff, value); }
int IPC_APP_get_watermark_onoff() { return GetInt(kWatermarkOnOff); }
void IPC_APP_set_wdr_onoff(int value) { SetInt(kWdrOnOff, value); }
int IPC_APP_get_wdr_onoff() { return GetInt(kWdrOnOff); }
void IPC_APP_set_alarm_on_off(int value) { SetInt(kAlarmOnOff, value); }
int IPC_APP_get_alarm_on_off() { return GetInt(kAlarmOnOff); }
int IPC_APP_get_alarm_zone_on_off() { return GetInt(kZoneOnOff); }
int IPC_APP_get_human_fliter() { return GetInt(kHumanFilter); }
void IPC_APP_set_sd_record_on_off(int value) { SetInt(kSdRecordOnOff, value); }
void IPC_APP_set_sd_record_mode(int value) { SetInt(kSdRecordMode, value); }
int IPC_APP_get_sd_record_mode() { return GetInt(kSdRecordMode); }
void IPC_APP_set_blub_on_off(int value) { SetInt(kBlubOnOff, value); }
int IPC_APP_get_blub_on_off() { return GetInt(kBlubOnOff); }

void IPC_APP_set_alarm_zone_on_off(int value) {
  SetInt(kZoneOnOff, value);
  MotionDetectSetZone();
}

int IPC_APP_set_human_fliter(int value) {
  IPC_APP_cfg_set_int(kHumanFilter.key, value);
  // Reads the stored value back, so the caller gets what the file now holds and
  // AlarmSettings.humanFilter is updated.
  return GetInt(kHumanFilter);
}

int IPC_APP_get_sd_record_on_off() {
  int value = GetInt(kSdRecordOnOff);
  // Reading the switch as off stops a running recording, so LoadAlarmSettings applies it at start
  // as well.
  if (value == 0) MP4RecordStop();
  return value;
}

void IPC_APP_set_night_mode(const char* text) {
  IPC_APP_cfg_set_str(kNightModeKey, text);
  std::printf("set night_mode:%s \r\n", text);
  // NightMode keeps at most three characters of the text's first line.
  CopyFirstLine(NightMode, sizeof NightMode, text);
}

void IPC_APP_get_night_mode(char* out, size_t cap) {
  IPC_APP_cfg_get_str(kNightModeKey, out, cap);
  CopyFirstLine(NightMode, sizeof NightMode, out);
}

void IPC_APP_set_alarm_sensitivity(const char* text) {
  // The first 0, 1 or 2 in the text becomes the stored level. Without one, "0" is stored and
  // AlarmSettings.sensitivity stays as it was. Example: "2" stores "2" and sets the sensitivity to
  // 2.
  const char* digit = std::strpbrk(text, "012");
  char stored[2] = {digit != nullptr ? *digit : '0', '\0'};
  IPC_APP_cfg_set_str(kSensitivityKey, stored);
  if (digit != nullptr) {
    AlarmSettings.sensitivity = static_cast<uint8_t>(*digit - '0');
    APP_LOG_ERR("%d", AlarmSettings.sensitivity + 1);
  }
  // Motion detection gets atoi of the whole text, not the digit found above.
  MotionDetectSetSensitivity(std::atoi(text));
}

void IPC_APP_get_alarm_sensitivity(char* out, size_t cap) {
  IPC_APP_cfg_get_str(kSensitivityKey, out, cap);
  // Only a stored 0, 1 or 2 updates the sensitivity; anything else leaves it unchanged.
  if (out[0] >= '0' && out[0] <= '2') AlarmSettings.sensitivity = static_cast<uint8_t>(out[0] - '0');
}

int IPC_APP_set_alarm_zone_draw(const char* json) {
  if (json == nullptr) return 0;
  std::printf("%s %d set alarm_zone_set:%s \r\n", __func__, __LINE__, json);
  // Starts from the current zone, so a num of 0 keeps it.
  ZoneRect zone{AlarmSettings.zoneX, AlarmSettings.zoneY, AlarmSettings.zoneWidth,
                AlarmSettings.zoneHeight};
  if (!ParseZone(json, &zone)) return -1;
  AlarmSettings.zoneX = static_cast<uint8_t>(zone.x);
  AlarmSettings.zoneY = static_cast<uint8_t>(zone.y);
  AlarmSettings.zoneWidth = static_cast<uint8_t>(zone.width);
  AlarmSettings.zoneHeight = static_cast<uint8_t>(zone.height);
  // The raw copy includes the terminating zero. The cloud copy gets a newline instead, because its
  // first line is what the getter returns.
  CfgWriteRaw(kZoneKey, json, std::strlen(json) + 1);
  IPC_APP_cfg_set_str(kZoneCloudKey, json);
  return 0;
}

const char* IPC_APP_get_alarm_zone_draw() {
  std::memset(gZoneText, 0, sizeof gZoneText);
  // A stored zone is parsed and applied again, which also rewrites both files with the same text.
  if (CfgReadRaw(kZoneKey, gZoneText, kZoneReadMax) > 0) {
    IPC_APP_set_alarm_zone_draw(gZoneText);
  }
  // gZoneText is reused: after the re-apply it is overwritten with the cloud copy's first line,
  // newline included.
  IPC_APP_cfg_get_str(kZoneCloudKey, gZoneText, kZoneCloudMax + 1);
  return gZoneText;
}

void LoadAlarmSettings() {
  IPC_APP_get_alarm_on_off();
  IPC_APP_get_sd_record_on_off();
  IPC_APP_get_watermark_onoff();
}
