#pragma once
// The user settings of the door station: one stored file per key (see
// SettingsStore.h) mirrored into the in-memory records read by the video
// analysis, the OSD and the recorder.
#include <cstddef>
#include <cstdint>

struct AlarmSettingsRecord {
  uint8_t alarmOnOff;
  uint8_t sensitivity;  // 0-2
  uint8_t sdRecordOnOff;
  int32_t humanFilter;
  int32_t zoneOnOff;
  uint8_t zoneX;  // percent of the picture
  uint8_t zoneY;
  uint8_t zoneWidth;
  uint8_t zoneHeight;
  int32_t sdRecordMode;  // 0 event recording, other values continuous
  int32_t watermarkOnOff;
};

extern AlarmSettingsRecord AlarmSettings;
extern char NightMode[4];

inline constexpr int kMaxZoneRegions = 6;

void IPC_APP_set_sleep_mode(int value);
int IPC_APP_get_sleep_mode();
void IPC_APP_set_light_onoff(int value);
int IPC_APP_get_light_onoff();
void IPC_APP_set_flip_onoff(int value);
int IPC_APP_get_flip_onoff();
void IPC_APP_set_watermark_onoff(int value);
int IPC_APP_get_watermark_onoff();  // 1 when never stored
void IPC_APP_set_wdr_onoff(int value);
int IPC_APP_get_wdr_onoff();
void IPC_APP_set_alarm_on_off(int value);
int IPC_APP_get_alarm_on_off();
void IPC_APP_set_alarm_zone_on_off(int value);  // also re-applies the zone
int IPC_APP_get_alarm_zone_on_off();
int IPC_APP_set_human_fliter(int value);  // returns the value read back
int IPC_APP_get_human_fliter();
void IPC_APP_set_sd_record_on_off(int value);
int IPC_APP_get_sd_record_on_off();  // a stored 0 stops a running recording
void IPC_APP_set_sd_record_mode(int value);
int IPC_APP_get_sd_record_mode();
void IPC_APP_set_blub_on_off(int value);
int IPC_APP_get_blub_on_off();

// One-digit texts; the getters copy the stored first line into out.
void IPC_APP_set_night_mode(const char* text);
void IPC_APP_get_night_mode(char* out, size_t cap);
void IPC_APP_set_alarm_sensitivity(const char* text);
void IPC_APP_get_alarm_sensitivity(char* out, size_t cap);

// Alarm zone JSON: {"num":n,"region0":{"x":..,"y":..,"xlen":..,"ylen":..},...}.
// Applies the regions to AlarmSettings (the last one wins) and stores the text
// under "alarm_zone" and "alarm_zone_cloud". 0 when stored (or a null text),
// -1 when refused; a refused text changes nothing.
int IPC_APP_set_alarm_zone_draw(const char* json);
// Re-applies the stored zone and returns the text kept for the cloud.
const char* IPC_APP_get_alarm_zone_draw();

// Alarm switch, SD-record switch and watermark into AlarmSettings.
void LoadAlarmSettings();
