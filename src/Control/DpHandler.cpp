/*
 * Answers the SDK's DP commands and queries through DpTable. IPC_APP_dp_cmd_cb runs the handler of
 * each DP in a command, and IPC_APP_dp_query_cb runs the row's query reporter when it has one.
 * Stored settings are checked, written through their setters and reported as read back; switches
 * with no use here are only echoed. The IPC_APP_report_dp_* wrappers drop reports while MQTT is
 * offline. Channel commands arrive as JSON parsed with cJSON: cmd 1 switches the viewed door and
 * cmd 2 renames both channels.
 */
#include "src/Control/DpHandler.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "src/Control/BoardFiles.h"
#include "src/Control/CallState.h"
#include "src/Control/DoorOrders.h"
#include "src/Control/PhoneReactions.h"
#include "src/Control/SdkGlue.h"
#include "src/Control/ShiftReg.h"
#include "src/Control/UserSettings.h"
#include "src/Media/osd_overlay.h"
#include "src/Media/video_analysis.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace {

// DPs reported outside their table rows, and those of the full report.
constexpr uint8_t kDpRingState[2] = {239, 240};
// Indexed by door 0 or 1, like kDpRingState. 241 and 242 are also the table rows of the unlock
// commands.
constexpr uint8_t kDpUnlockState[2] = {241, 242};
constexpr uint8_t kDpChannel = 231;
constexpr uint8_t kDpAlarmOnOff = 134;
constexpr uint8_t kDpAlarmSensitivity = 106;
constexpr uint8_t kDpAlarmZoneOnOff = 168;
constexpr uint8_t kDpSdRecordOnOff = 150;
constexpr uint8_t kDpSdRecordMode = 151;
constexpr uint8_t kDpHumanFilter = 170;
constexpr uint8_t kDpWatermark = 104;

constexpr int kBatteryPercent = 80;
constexpr const char* kPowerMode = "1";
constexpr int kPatrolState = 0;
constexpr uint32_t kPtzDirections = 7;
constexpr uint32_t kMaxSensitivity = 2;
constexpr uint32_t kMaxDigit = 9;
// INT_MAX as the bound lets any index through while keeping the cast to int in EnumOf
// non-negative.
constexpr uint32_t kAnyEnum = INT_MAX;
// How long the gate DP shows true before false is reported.
constexpr auto kGateReportHold = std::chrono::seconds(1);
constexpr int kLockRow = 0;
constexpr int kGateRow = 1;
constexpr int kOverlayBlinkTicks = 50;
constexpr int kOverlayShowTicks = 400;
constexpr uint16_t kIdrDelayTicks = 200;

constexpr int kCmdChangeChannel = 1;
constexpr int kCmdRenameChannel = 2;
constexpr size_t kChannelInfoSize = 256;
// Every quote of the JSON text carries a backslash of its own in the reported value.
constexpr const char* kChannelInfoFormat =
    R"({\"res\":1,\"err\":0,\"cc\":%d,\"chs\":[{\"id\":1,\"n\":\"%s\"},{\"id\":2,\"n\":\"%s\"}]})";

// Sent whatever the MQTT state; the IPC_APP_report_dp_* wrappers add the online check.
void Report(uint8_t dpId, DpPropType type, void* value) { zubo_ipc_dp_report(nullptr, dpId, type, value, 1); }

// ---- Values of a command ------------------------------------------------------

// 0 or 1; -1 without an object, -2 for another type or value.
int IPC_APP_dp_get_bool(const DpObject* dp) {
  if (dp == nullptr) {
    std::printf("error! input is null \r");
    return -1;
  }
  if (dp->type != PROP_BOOL) {
    std::printf("error! input is not bool %d \r\n", dp->type);
    return -2;
  }
  // A bool DP must hold exactly 0 or 1; any other number gives -2.
  if (dp->value.dp_bool != 0 && dp->value.dp_bool != 1) {
    std::printf("Error!! type invalid %d \r\n", dp->value.dp_bool);
    return -2;
  }
  return dp->value.dp_bool;
}

// The enum index when it lies in 0..max; -1 for another type or index.
int EnumOf(const DpObject& dp, uint32_t max) {
  if (dp.type != PROP_ENUM) {
    std::printf("Error!! type invalid %d \r\n", dp.type);
    return -1;
  }
  // Example with max kMaxSensitivity (2): indices 0 to 2 pass and 3 gives -1.
  if (dp.value.dp_enum > max) {
    std::printf("Error!! enum out of range %u \r\n", dp.value.dp_enum);
    return -1;
  }
  return static_cast<int>(dp.value.dp_enum);
}

// The text of a string command; null for another type or a missing text.
const char* TextOf(const DpObject& dp) {
  if (dp.type != PROP_STR || dp.value.dp_str == nullptr) {
    std::printf("Error!! type invalid %d \r\n", dp.type);
    return nullptr;
  }
  return dp.value.dp_str;
}

// Stored texts come back with their line end; a report carries the value alone.
std::string WithoutLineEnd(const char* text) { return std::string(text, std::strcspn(text, "\r\n")); }

void ReportEnumNumber(uint8_t dpId, int value) {
  char text[12];
  // 12 bytes fit any int in decimal with its sign and terminator.
  std::snprintf(text, sizeof text, "%d", value);
  IPC_APP_report_dp_enum(dpId, text);
}

// ---- Current values (what a query reports) -----------------------------------

template <int (*Get)()>
void ReportStoredBool(uint8_t dpId) {
  IPC_APP_report_dp_bool(dpId, Get());
}

template <void (*Get)(char*, size_t)>
void ReportStoredDigit(uint8_t dpId) {
  char text[8];
  // The getter gets the 8-byte buffer size, and the line end it leaves is cut before reporting.
  Get(text, sizeof text);
  IPC_APP_report_dp_enum(dpId, WithoutLineEnd(text).c_str());
}

void ReportRecordMode(uint8_t dpId) { ReportEnumNumber(dpId, IPC_APP_get_sd_record_mode()); }
void ReportZoneDraw(uint8_t dpId) {
  IPC_APP_report_dp_str(dpId, WithoutLineEnd(IPC_APP_get_alarm_zone_draw()).c_str());
}
void ReportSdStatus(uint8_t dpId) { IPC_APP_report_dp_value(dpId, IPC_APP_get_sd_status()); }
void ReportSdCapacity(uint8_t) { IPC_APP_report_sd_storage(); }
void ReportFormatStatus(uint8_t dpId) { IPC_APP_report_dp_value(dpId, IPC_APP_get_sd_format_status()); }
// The channel report takes gCurrentDoor as the current door.
void ReportCurrentChannel(uint8_t) { ReportChannelInfo(gCurrentDoor); }

void ReportPatrolState(uint8_t dpId) {
  std::printf("---get_patrol_state:%d\n", kPatrolState);
  ReportEnumNumber(dpId, kPatrolState);
}

void ReportBattery(uint8_t dpId) {
  std::printf("current battery percent:%d\r\n", kBatteryPercent);
  IPC_APP_report_dp_value(dpId, kBatteryPercent);
}

void ReportPowerMode(uint8_t dpId) {
  std::printf("current power mode:%s\r\n", kPowerMode);
  IPC_APP_report_dp_enum(dpId, kPowerMode);
}

// ---- Handlers -------------------------------------------------------------------

// Status rows: a command only reports the current value.
template <void (*Current)(uint8_t)>
void ReportOnly(const DpObject& dp) {
  Current(dp.dpid);
}

// A stored switch: a valid value is stored; the value read back is reported.
template <void (*Set)(int), int (*Get)()>
void HandleBoolSetting(const DpObject& dp) {
  // An invalid command stores nothing but still reports the stored value, so the app sees what the
  // unit holds.
  int value = IPC_APP_dp_get_bool(&dp);
  if (value >= 0) Set(value);
  ReportStoredBool<Get>(dp.dpid);
}

// A stored one-digit setting: a valid index is stored as its digit.
template <void (*Set)(const char*), void (*Get)(char*, size_t), uint32_t Max>
void HandleDigitSetting(const DpObject& dp) {
  int value = EnumOf(dp, Max);
  if (value >= 0) {
    // Max is at most 9 in the uses here, so the index is a single digit. Example: index 2 is
    // stored as "2".
    const char digit[2] = {static_cast<char>('0' + value), '\0'};
    Set(digit);
  }
  ReportStoredDigit<Get>(dp.dpid);
}

// A switch this unit has no use for: printed and echoed.
void EchoBool(const DpObject& dp, const char* format) {
  int value = IPC_APP_dp_get_bool(&dp);
  // Invalid input is neither printed nor reported.
  if (value < 0) return;
  std::printf(format, value);
  IPC_APP_report_dp_bool(dp.dpid, value);
}

// A choice this unit has no use for: printed and echoed when in 0..max.
void EchoEnum(const DpObject& dp, const char* format, uint32_t max) {
  int value = EnumOf(dp, max);
  if (value < 0) return;
  std::printf(format, value);
  ReportEnumNumber(dp.dpid, value);
}

void SetHumanFilter(int value) {
  std::printf("filter_enable %d\r\n", value);
  IPC_APP_set_human_fliter(value);
}

// Each alias binds a setter and getter pair into one handler for the table.
constexpr auto handle_DP_SLEEP_MODE = HandleBoolSetting<IPC_APP_set_sleep_mode, IPC_APP_get_sleep_mode>;
constexpr auto handle_DP_LIGHT_ONOFF = HandleBoolSetting<IPC_APP_set_light_onoff, IPC_APP_get_light_onoff>;
constexpr auto handle_DP_FLIP_ONOFF = HandleBoolSetting<IPC_APP_set_flip_onoff, IPC_APP_get_flip_onoff>;
constexpr auto handle_DP_WATERMARK_ONOFF =
    HandleBoolSetting<IPC_APP_set_watermark_onoff, IPC_APP_get_watermark_onoff>;
constexpr auto handle_DP_WDR_ONOFF = HandleBoolSetting<IPC_APP_set_wdr_onoff, IPC_APP_get_wdr_onoff>;
constexpr auto handle_DP_NIGHT_MODE =
    HandleDigitSetting<IPC_APP_set_night_mode, IPC_APP_get_night_mode, kMaxDigit>;
constexpr auto handle_DP_ALARM_ON_OFF = HandleBoolSetting<IPC_APP_set_alarm_on_off, IPC_APP_get_alarm_on_off>;
constexpr auto handle_DP_ALARM_SEN =
    HandleDigitSetting<IPC_APP_set_alarm_sensitivity, IPC_APP_get_alarm_sensitivity, kMaxSensitivity>;
constexpr auto handle_DP_ALARM_ZONE_ON_OFF =
    HandleBoolSetting<IPC_APP_set_alarm_zone_on_off, IPC_APP_get_alarm_zone_on_off>;
constexpr auto handle_DP_SD_STATUS = ReportOnly<ReportSdStatus>;
constexpr auto handle_DP_SD_CAPACITY = ReportOnly<ReportSdCapacity>;
constexpr auto handle_DP_SD_RECORD_ON_OFF =
    HandleBoolSetting<IPC_APP_set_sd_record_on_off, IPC_APP_get_sd_record_on_off>;
constexpr auto handle_DP_SD_FORMAT_STATUS = ReportOnly<ReportFormatStatus>;
constexpr auto handle_DP_FILTER_ENABLE = HandleBoolSetting<SetHumanFilter, IPC_APP_get_human_fliter>;
constexpr auto handle_DP_PATROL_STATE = ReportOnly<ReportPatrolState>;
constexpr auto handle_DP_BLUB_ON_OFF = HandleBoolSetting<IPC_APP_set_blub_on_off, IPC_APP_get_blub_on_off>;
constexpr auto handle_DP_BATTERY_PERCENT = ReportOnly<ReportBattery>;
constexpr auto handle_DP_POWER_MODE = ReportOnly<ReportPowerMode>;

void handle_DP_ALARM_ZONE_DRAW(const DpObject& dp) {
  const char* json = TextOf(dp);
  // The motion zone is updated only when storing the drawing returns 0; the stored drawing is
  // reported either way.
  if (json != nullptr && IPC_APP_set_alarm_zone_draw(json) == 0) MotionDetectSetZone();
  ReportZoneDraw(dp.dpid);
}

void handle_DP_SD_RECORD_MODE(const DpObject& dp) {
  int value = EnumOf(dp, kAnyEnum);
  if (value >= 0) IPC_APP_set_sd_record_mode(value);
  ReportRecordMode(dp.dpid);
}

void handle_DP_SD_UMOUNT(const DpObject& dp) {
  // Reports 1 when SdCardUnmount returns 0, else 0.
  int unmounted = SdCardUnmount() == 0 ? 1 : 0;
  std::printf("unmount result:%d \r\n", unmounted);
  IPC_APP_report_dp_bool(dp.dpid, unmounted);
}

void handle_DP_SD_FORMAT(const DpObject& dp) {
  // Reports 1 as soon as the format call returns, whatever its outcome.
  IPC_APP_format_sd_card();
  IPC_APP_report_dp_bool(dp.dpid, 1);
}

void handle_DP_PTZ_START_MOVE(const DpObject& dp) {
  // Directions 0 to 6 are taken, and the print is 1-based.
  int value = EnumOf(dp, kPtzDirections - 1);
  if (value < 0) return;
  std::printf("ptz start move:%d \r\n", value + 1);
  ReportEnumNumber(dp.dpid, value);
}

void handle_DP_PTZ_STOP_MOVE(const DpObject& dp) {
  std::printf("ptz stop move \r");
  IPC_APP_report_dp_bool(dp.dpid, 1);
}

void handle_DP_PTZ_CHECK(const DpObject& dp) {
  std::printf("ptz check \r");
  IPC_APP_report_dp_bool(dp.dpid, 1);
}

void handle_DP_TRACK_ENABLE(const DpObject& dp) { EchoBool(dp, "track_enable %d\r\n"); }
void handle_DP_PATROL_MODE(const DpObject& dp) { EchoEnum(dp, "patrol_mode %d\r\n", kAnyEnum); }
void handle_DP_PATROL_SWITCH(const DpObject& dp) { EchoBool(dp, "patrol_switch %d\r\n"); }
void handle_DP_PATROL_TMODE(const DpObject& dp) { EchoEnum(dp, "patrol_tmode %d\r\n", kAnyEnum); }
void handle_DP_BIND_MOVE(const DpObject& dp) { EchoEnum(dp, "IPC_APP_set_bind_move:%d \r\n", kMaxDigit); }
void handle_DP_BIND_POS(const DpObject& dp) { EchoEnum(dp, "IPC_APP_set_bind_pos:%d \r\n", kMaxDigit); }

void handle_DP_PATROL_TIME(const DpObject& dp) {
  // The text is printed only; nothing is reported.
  if (const char* text = TextOf(dp)) std::printf("---%s---\n", text);
}

void handle_DP_PRESET(const DpObject&) {}

void handle_DP_DOORBELL(const DpObject& dp) {
  std::printf("error! door bell can only trigged by IPC side.\r");
  // The app cannot ring the doorbell; "-1" is reported back.
  IPC_APP_report_dp_str(dp.dpid, "-1");
}

void handle_DP_NOT_IMPLEMENTED(const DpObject&) { std::printf("error! not implememt yet.\r"); }

void handle_DP_LOW_POWER_THRESHOLD(const DpObject& dp) {
  if (dp.type != PROP_VALUE) {
    std::printf("Error!! type invalid %d \r\n", dp.type);
    return;
  }
  // Any number is echoed, and nothing is stored.
  IPC_APP_report_dp_value(dp.dpid, dp.value.dp_value);
}

// The unlock DPs act only on true; false is echoed.
void handle_DP_LOCK(const DpObject& dp) {
  int value = IPC_APP_dp_get_bool(&dp);
  if (value < 0) return;
  std::printf("DP LOCK %d.\r\n", value);
  // On true the current door's unlock-state DP goes to 1 before DoorUnlock and the overlay of row
  // 0.
  if (value == 1) {
    ReportDoorUnlockState(gCurrentDoor, 1);
    DoorUnlock();
    OsdPictureShow(kLockRow, kOverlayBlinkTicks, kOverlayShowTicks);
  }
  IPC_APP_report_dp_bool(dp.dpid, value);
}

// Blocks the SDK's message thread for the second between the two reports.
void handle_DP_GATE_LOCK(const DpObject& dp) {
  int value = IPC_APP_dp_get_bool(&dp);
  if (value < 0) return;
  std::printf("DP GATE_LOCK %d.\r\n", value);
  // True reports 1, holds it for kGateReportHold on this thread, then reports 0. False reports 0
  // only.
  if (value == 1) {
    GateUnlock();
    OsdPictureShow(kGateRow, kOverlayBlinkTicks, kOverlayShowTicks);
    IPC_APP_report_dp_bool(dp.dpid, 1);
    std::this_thread::sleep_for(kGateReportHold);
  }
  IPC_APP_report_dp_bool(dp.dpid, 0);
}

void handle_DP_SWITCH_CHANNEL(const DpObject& dp) {
  const char* json = TextOf(dp);
  if (json == nullptr) return;
  std::printf("DP SWITCH_CHANNEL %s.\r\n", json);
  HandleChannelCommand(json);
}

void UnlockDoorDp(const DpObject& dp, int door, const char* name) {
  int value = IPC_APP_dp_get_bool(&dp);
  if (value < 0) return;
  std::printf("DP %s %d.\r\n", name, value);
  // The row fixes the door as 0 or 1, though on floor models SendUnlockOrder chooses by
  // gCurrentDoor.
  if (value == 1) SendUnlockOrder(door);
  IPC_APP_report_dp_bool(dp.dpid, value);
}

void handle_DP_DOOR1_UNLOCK(const DpObject& dp) { UnlockDoorDp(dp, 0, "handle_DP_DOOR1_UNLOCK"); }
void handle_DP_DOOR2_UNLOCK(const DpObject& dp) { UnlockDoorDp(dp, 1, "handle_DP_DOOR2_UNLOCK"); }

// ---- The table ----------------------------------------------------------------

// One row: the command's handler and what a query reports (null: the DP has no
// current value, a query reports nothing).
struct DpTableEntry {
  uint8_t dpId;
  void (*handler)(const DpObject& dp);
  void (*query)(uint8_t dpId);
};

// Rows are found by dpId and the first match wins. A row with a null query gives no answer to a
// query.
const DpTableEntry DpTable[] = {
    {105, handle_DP_SLEEP_MODE, ReportStoredBool<IPC_APP_get_sleep_mode>},
    {101, handle_DP_LIGHT_ONOFF, ReportStoredBool<IPC_APP_get_light_onoff>},
    {103, handle_DP_FLIP_ONOFF, ReportStoredBool<IPC_APP_get_flip_onoff>},
    {104, handle_DP_WATERMARK_ONOFF, ReportStoredBool<IPC_APP_get_watermark_onoff>},
    {107, handle_DP_WDR_ONOFF, ReportStoredBool<IPC_APP_get_wdr_onoff>},
    {108, handle_DP_NIGHT_MODE, ReportStoredDigit<IPC_APP_get_night_mode>},
    {134, handle_DP_ALARM_ON_OFF, ReportStoredBool<IPC_APP_get_alarm_on_off>},
    {106, handle_DP_ALARM_SEN, ReportStoredDigit<IPC_APP_get_alarm_sensitivity>},
    {168, handle_DP_ALARM_ZONE_ON_OFF, ReportStoredBool<IPC_APP_get_alarm_zone_on_off>},
    {169, handle_DP_ALARM_ZONE_DRAW, ReportZoneDraw},
    {110, handle_DP_SD_STATUS, ReportSdStatus},
    {109, handle_DP_SD_CAPACITY, ReportSdCapacity},
    {150, handle_DP_SD_RECORD_ON_OFF, ReportStoredBool<IPC_APP_get_sd_record_on_off>},
    {151, handle_DP_SD_RECORD_MODE, ReportRecordMode},
    {112, handle_DP_SD_UMOUNT, nullptr},
    {111, handle_DP_SD_FORMAT, nullptr},
    {117, handle_DP_SD_FORMAT_STATUS, ReportFormatStatus},
    {119, handle_DP_PTZ_START_MOVE, nullptr},
    {116, handle_DP_PTZ_STOP_MOVE, nullptr},
    {132, handle_DP_PTZ_CHECK, nullptr},
    {161, handle_DP_TRACK_ENABLE, nullptr},
    {170, handle_DP_FILTER_ENABLE, ReportStoredBool<IPC_APP_get_human_fliter>},
    {175, handle_DP_PATROL_MODE, nullptr},
    {174, handle_DP_PATROL_SWITCH, nullptr},
    {176, handle_DP_PATROL_TMODE, nullptr},
    {177, handle_DP_PATROL_TIME, nullptr},
    {179, handle_DP_PATROL_STATE, ReportPatrolState},
    {178, handle_DP_PRESET, nullptr},
    {190, handle_DP_BIND_MOVE, nullptr},
    {199, handle_DP_BIND_POS, nullptr},
    {136, handle_DP_DOORBELL, nullptr},
    {138, handle_DP_BLUB_ON_OFF, ReportStoredBool<IPC_APP_get_blub_on_off>},
    {139, handle_DP_NOT_IMPLEMENTED, nullptr},
    {140, handle_DP_NOT_IMPLEMENTED, nullptr},
    {141, handle_DP_NOT_IMPLEMENTED, nullptr},
    {142, handle_DP_NOT_IMPLEMENTED, nullptr},
    {143, handle_DP_NOT_IMPLEMENTED, nullptr},
    {145, handle_DP_BATTERY_PERCENT, ReportBattery},
    {146, handle_DP_POWER_MODE, ReportPowerMode},
    {147, handle_DP_LOW_POWER_THRESHOLD, nullptr},
    {148, handle_DP_LOCK, nullptr},
    {232, handle_DP_GATE_LOCK, nullptr},
    {231, handle_DP_SWITCH_CHANNEL, ReportCurrentChannel},
    {241, handle_DP_DOOR1_UNLOCK, nullptr},
    {242, handle_DP_DOOR2_UNLOCK, nullptr},
};

const DpTableEntry* FindRow(uint8_t dpId) {
  for (const auto& row : DpTable)
    if (row.dpId == dpId) return &row;
  // Both callbacks ignore a DP with no row.
  return nullptr;
}

// ---- Channel command -------------------------------------------------------------

void ChannelError(const char* what) { std::printf("error:%s\n", what); }

void ChangeChannel(cJSON* root) {
  cJSON* cc = cJSON_GetObjectItem(root, "cc");
  // cc 1 or 2 selects door 0 or 1.
  if (!cJSON_IsNumber(cc) || (cc->valueint != 1 && cc->valueint != 2)) {
    ChannelError("cc");
    return;
  }
  int door = cc->valueint - 1;
  std::printf("cc: %d\n", cc->valueint);
  SetTimer(kIdrRequestTimer, kIdrDelayTicks);
  DoorMonitorSwitch(door, 1);
  // The monitoring state carries the door as door + 1, like the ringing state.
  SetSystemMainState(static_cast<uint16_t>(kStateMonitoring | (door + 1)));
  ReportChannelInfo(door);
  if (TimerRunning(kUnlockRelayTimer)) {
    // The relay that is on is the one of UnlockDoor; its unlock DP ends with it.
    SetUnlockRelay(UnlockDoor, 0);
    StopTimer(kUnlockRelayTimer);
    ReportDoorUnlockState(UnlockDoor, 0);
  }
  RestartVideoReaders();
  // gCurrentDoor changes only after the switch, report and relay steps; the report above was given
  // the new door directly.
  gCurrentDoor = static_cast<uint8_t>(door);
}

// At most kChannelNameMax bytes, never ending inside a UTF-8 sequence.
std::string CutName(const char* name) {
  size_t n = std::strlen(name);
  if (n <= kChannelNameMax) return name;
  n = kChannelNameMax;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name, n);
}

void RenameChannel(cJSON* root) {
  cJSON* chs = cJSON_GetObjectItem(root, "chs");
  std::string names[2];
  for (int door = 0; door < 2; ++door) {
    // A missing "chs" array or entry yields null here, which then fails the string check.
    cJSON* name = cJSON_GetObjectItem(cJSON_GetArrayItem(chs, door), "n");
    // Both names must be strings; one bad entry means neither is saved.
    if (!cJSON_IsString(name)) {
      ChannelError("chs");
      return;
    }
    names[door] = CutName(name->valuestring);
  }
  // A failed save prints the error, and the report still carries ChannelNames as they stand.
  if (SaveChannelNames(names[0].c_str(), names[1].c_str()) != 0) ChannelError("n");
  std::printf("chn1 %s chn2 %s\n", ChannelNames[0], ChannelNames[1]);
  ReportChannelInfo(gCurrentDoor);
}

}  // namespace

void IPC_APP_dp_cmd_cb(const DpCommand* cmd) {
  if (cmd == nullptr || cmd->dps == nullptr) return;
  for (uint32_t i = 0; i < cmd->dps_cnt; ++i) {
    const DpObject& dp = cmd->dps[i];
    // DPs are handled in their order within the command.
    if (const DpTableEntry* row = FindRow(dp.dpid)) row->handler(dp);
  }
}

void IPC_APP_dp_query_cb(const DpQuery* query) {
  if (query == nullptr || query->dpid == nullptr) return;
  for (uint32_t i = 0; i < query->cnt; ++i) {
    const DpTableEntry* row = FindRow(query->dpid[i]);
    if (row != nullptr && row->query != nullptr) row->query(row->dpId);
  }
}

void IPC_APP_report_dp_bool(uint8_t dpId, int value) {
  // Nothing is sent while MQTT is offline.
  if (IsMqttOnline()) Report(dpId, PROP_BOOL, &value);
}

void IPC_APP_report_dp_value(uint8_t dpId, int value) {
  if (IsMqttOnline()) Report(dpId, PROP_VALUE, &value);
}

void IPC_APP_report_dp_str(uint8_t dpId, const char* text) {
  // A null text is dropped as well.
  if (IsMqttOnline() && text != nullptr) Report(dpId, PROP_STR, const_cast<char*>(text));
}

void IPC_APP_report_dp_enum(uint8_t dpId, const char* text) {
  if (IsMqttOnline() && text != nullptr) Report(dpId, PROP_ENUM, const_cast<char*>(text));
}

void ResponedDoorbell(int door, int state) {
  // State 0 reports ringing and 1 normal, as text "0" or "1" on the door's ring-state DP. A door
  // or state out of range, or MQTT offline, sends nothing.
  if (!IsMqttOnline() || door < 0 || door > 1 || (state != 0 && state != 1)) return;
  std::printf(state == 1 ? "[%s] Door%d To Normal\n" : "[%s] Door%d To Ring\n", __func__, door + 1);
  IPC_APP_report_dp_enum(kDpRingState[door], state == 1 ? "1" : "0");
}

void ReportDoorUnlockState(int door, int on) {
  if (door < 0 || door > 1) return;
  IPC_APP_report_dp_bool(kDpUnlockState[door], on);
}

void ReportChannelInfo(int door) {
  char text[kChannelInfoSize];
  // This report is not gated on MQTT. The cc field carries the door as passed in, and snprintf
  // cuts the text at 256 bytes.
  std::snprintf(text, sizeof text, kChannelInfoFormat, door, ChannelNames[0], ChannelNames[1]);
  Report(kDpChannel, PROP_STR, text);
  std::printf("%s\n", text);
}

void HandleChannelCommand(const char* json) {
  cJSON* root = json != nullptr ? cJSON_Parse(json) : nullptr;
  if (root == nullptr) {
    // When parsing fails, the error position from cJSON is printed, or an empty text if it gives
    // none.
    const char* at = cJSON_GetErrorPtr();
    ChannelError(at != nullptr ? at : "");
    return;
  }
  cJSON* cmd = cJSON_GetObjectItem(root, "cmd");
  // A missing or non-number cmd counts as 0 and is reported as a cmd error.
  int command = cJSON_IsNumber(cmd) ? cmd->valueint : 0;
  if (command == kCmdChangeChannel) {
    ChangeChannel(root);
  } else if (command == kCmdRenameChannel) {
    RenameChannel(root);
  } else {
    ChannelError("cmd");
  }
  // The tree is freed on every path once parsing succeeded.
  cJSON_Delete(root);
}

void IPC_APP_upload_all_status() {
  // The full report shows channel 0, both doors normal and both locks off, then the stored
  // settings.
  ReportChannelInfo(0);
  ResponedDoorbell(0, 1);
  ResponedDoorbell(1, 1);
  ReportDoorUnlockState(0, 0);
  ReportDoorUnlockState(1, 0);
  // The getters reload the alarm and SD-record switches into memory.
  ReportStoredBool<IPC_APP_get_alarm_on_off>(kDpAlarmOnOff);
  ReportStoredBool<IPC_APP_get_sd_record_on_off>(kDpSdRecordOnOff);
  ReportStoredDigit<IPC_APP_get_alarm_sensitivity>(kDpAlarmSensitivity);
  ReportStoredBool<IPC_APP_get_human_fliter>(kDpHumanFilter);
  ReportStoredBool<IPC_APP_get_alarm_zone_on_off>(kDpAlarmZoneOnOff);
  IPC_APP_report_sd_status_changed(IPC_APP_get_sd_status());
  ReportRecordMode(kDpSdRecordMode);
  // The watermark is read from AlarmSettings directly, not through its getter.
  IPC_APP_report_dp_bool(kDpWatermark, AlarmSettings.watermarkOnOff);
}
