/*
 * Brings the door station up and connects it to the cloud SDK. AppStartup runs board set-up, the
 * installed-file check and the media start-up in a fixed order, and last starts a thread that runs
 * SdkStartThread. That thread writes the firmware version file, fills the global IpcSdkEnvInfo,
 * hands the SDK its callbacks and Wi-Fi hooks, and loads the stored settings. It then polls once a
 * second until MQTT is online, starts the cloud services, and idles until the application threads
 * stop.
 */
#include "src/Control/AppMain.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/board_root.h"
#include "platform/command.h"
#include "src/Common/AppLog.h"
#include "src/Common/FileUtil.h"
#include "src/Control/AppThread.h"
#include "src/Control/BoardFiles.h"
#include "src/Control/BoardInit.h"
#include "src/Control/BuiltinSettings.h"
#include "src/Control/DoorBus.h"
#include "src/Control/DoorButtons.h"
#include "src/Control/DpHandler.h"
#include "src/Control/LedThread.h"
#include "src/Control/MediaHooks.h"
#include "src/Control/MotionEvents.h"
#include "src/Control/NetManager.h"
#include "src/Control/SdkGlue.h"
#include "src/Control/TimeTask.h"
#include "src/Control/UserSettings.h"
#include "src/Control/WifiHooks.h"
#include "src/Media/audio.h"
#include "src/Media/mp4_record.h"
#include "src/Media/sd_card.h"
#include "src/Media/video_analysis.h"
#include "src/Media/video_pipeline.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

// Filled by IPC_APP_sdk_start; StartCloudServices later passes its maxP2pUsers to InitP2PTransfer.
IpcSdkEnvInfoRecord IpcSdkEnvInfo;

namespace {

constexpr size_t kMd5LineMax = 255;  // characters kept of a list or md5sum line
constexpr std::string_view kMd5Ok = ": OK";
constexpr int kSdkStartMode = 1;     // soft-AP provisioning first
constexpr int kSdkLogLevel = 0;      // errors only
constexpr const char* kSdkLogPath = "./zubolog";
constexpr const char* kSdkPlatform = "zubo_ipc";
constexpr int kOnlinePollMs = 1000;
constexpr int kIdleSleepMs = 10000;
constexpr int kTalkStartPauseMs = 100;
constexpr size_t kSettingTextMax = 8;

// Copies text into the field, cut to fit and zero-terminated.
template <size_t N>
void CopyText(char (&field)[N], const char* text) {
  // At most N - 1 characters are copied, so a 17-byte field keeps the first 16 characters of a
  // 20-character text.
  const size_t n = strnlen(text, N - 1);
  std::memcpy(field, text, n);
  field[n] = '\0';
}

// Entries (non-empty lines) of the installed-file list; -1 when it cannot be opened.
int CountMd5ListEntries() {
  FILE* list = plat_fopen(kInstalledMd5ListPath, "r");
  if (list == nullptr) return -1;
  int entries = 0;
  std::string line;
  while (ReadLineCut(list, &line, kMd5LineMax)) entries += line.empty() ? 0 : 1;
  std::fclose(list);
  return entries;
}

// The settings kept in memory, as stored.
void LoadStoredSettings() {
  IPC_APP_get_alarm_on_off();
  IPC_APP_get_sd_record_on_off();
  IPC_APP_get_human_fliter();
  IPC_APP_get_alarm_zone_on_off();
  IPC_APP_get_alarm_zone_draw();
  char text[kSettingTextMax] = {};
  IPC_APP_get_night_mode(text, sizeof text);
  IPC_APP_get_watermark_onoff();
  // The sensitivity text that is read back goes straight to the setter, which applies the stored
  // value.
  IPC_APP_get_alarm_sensitivity(text, sizeof text);
  IPC_APP_set_alarm_sensitivity(text);
}

// What needs the cloud, once it is online.
void StartCloudServices() {
  LoadChannelNames();
  InitStreamStorage();
  InitP2PTransfer(IpcSdkEnvInfo.maxP2pUsers);
  IPC_APP_upload_all_status();
  InitCloudStorage();
  InitVideoMessage();
  IPC_APP_Sync_Utc_Time();
  zubo_ipc_upload_skills();
  StartMotionEventThread();
}

}  // namespace

int CheckApplicationMD5() {
  const int entries = CountMd5ListEntries();
  if (entries < 0) {
    APP_LOG_ERR("MD5 Check Fail, ApplicantMD5 no exist");
    return -1;
  }
  std::string output;
  const int status = plat_run({"md5sum", "-c", kInstalledMd5ListPath}, &output);
  if (status < 0) {
    std::printf("[%s] Fail Application no exist\n", __func__);
    return -1;
  }
  // Every listed file must be reported OK, and md5sum must agree.
  int ok = 0;
  bool failed = false;
  // Each output line is cut to kMd5LineMax characters; the first non-empty line that does not end
  // in ": OK" stops the loop.
  for (size_t pos = 0; pos < output.size() && !failed;) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(pos, std::min(end - pos, kMd5LineMax));
    // When the last line has no newline, end equals the output size and pos steps past it, which
    // ends the loop.
    pos = end + 1;
    if (line.empty()) continue;
    APP_LOG_ERR("%s", line.c_str());
    if (line.ends_with(kMd5Ok)) ++ok;
    else failed = true;
  }
  // The OK count must equal the list's entry count: with 3 entries, 3 OK lines and status 0 pass,
  // while 2 OK lines fail even if no line reported a failure.
  if (failed || status != 0 || ok == 0 || ok != entries) {
    APP_LOG_ERR("MD5 Check Fail");
    return -1;
  }
  APP_LOG_ERR("MD5 Check Success");
  return 0;
}

int WriteFwVersionFile() {
  // The length includes the terminating zero, so the file holds the version text with its NUL; a
  // failed write is ignored.
  WriteFileAtomic(kFwVersionPath, kFirmwareVersion, std::strlen(kFirmwareVersion) + 1);
  return 0;
}

int IPC_APP_sdk_start(int mode, const char* token) {
  std::printf("Dbg:SDK Version:%s\r\n\r\n", zubo_ipc_get_sdk_info());

  // Zeroes the record first, so every byte after each copied text is zero.
  IpcSdkEnvInfo = IpcSdkEnvInfoRecord{};
  CopyText(IpcSdkEnvInfo.storagePath, kSdkStoragePath);
  CopyText(IpcSdkEnvInfo.upgradeFile, kUpgradeFilePath);
  CopyText(IpcSdkEnvInfo.sdPath, kSdCardPath);
  CopyText(IpcSdkEnvInfo.productKey, kBuiltinProductKey);
  LoadDeviceIdentity(IpcSdkEnvInfo.uuid, IpcSdkEnvInfo.authKey);
  CopyText(IpcSdkEnvInfo.fwVersion, kFirmwareVersion);
  IpcSdkEnvInfo.maxP2pUsers = kMaxP2pUsers;

  SetMediaInfoDefaults();
  InitRingBuffers();
  IPC_APP_status_event(0);

  // The init parameters are copied from the record just filled, so the record must be complete
  // before this point.
  IpcSdkInitParam param{};
  CopyText(param.storage_path, IpcSdkEnvInfo.storagePath);
  CopyText(param.product_key, IpcSdkEnvInfo.productKey);
  CopyText(param.uuid, IpcSdkEnvInfo.uuid);
  CopyText(param.auth_key, IpcSdkEnvInfo.authKey);
  CopyText(param.dev_sw_version, IpcSdkEnvInfo.fwVersion);
  CopyText(param.platform, kSdkPlatform);
  param.dp_cmd_cb = IPC_APP_dp_cmd_cb;
  param.raw_dp_cmd_cb = nullptr;
  param.dp_query_cb = IPC_APP_dp_query_cb;
  param.net_status_cb = IPC_APP_net_status_cb;
  param.upgrade_inform_cb = IPC_APP_upgrade_inform_cb;
  param.reset_cb = IPC_APP_reset_system_cb;
  param.restart_req_cb = IPC_APP_restart_request_cb;

  wf_register_hooks(&gWifiHooks);  // the SDK drives the network through the application's hooks
  zubo_ipc_init_sdk(&param);
  // A null token is passed on as an empty string.
  zubo_ipc_start_sdk(static_cast<uint32_t>(mode), token != nullptr ? token : "");
  zubo_ipc_set_log_level(kSdkLogLevel, kSdkLogPath);
  return 0;
}

void SdkStartThread() {
  APP_LOG_THREAD_START();
  WriteFwVersionFile();
  IPC_APP_sdk_start(kSdkStartMode, "");
  LoadStoredSettings();
  // Polls once a second; when AppSleepMs returns false, the thread ends without starting the cloud
  // services.
  while (IsMqttOnline() != 1) {
    if (!AppSleepMs(kOnlinePollMs)) return;
  }
  StartCloudServices();
  // Keeps the thread alive in 10-second sleeps until the application threads are stopped.
  while (AppSleepMs(kIdleSleepMs)) {
  }
}

int StartSdkThread() {
  StartAppThread("SdkStartThread", SdkStartThread);
  return 0;
}

int AppStartup() {
  InstallMediaHooks();
  BoardInit();
  // BoardInit has already run; a failed check stops start-up before the network, SD card and media
  // threads come up.
  if (CheckApplicationMD5() != 0) return -1;
  NetInit();
  InitSDCard();
  MP4RecordLockInit();
  SysInit();
  LoadAlarmSettings();
  SetVideoDynamicsInfo(0);
  VideoInit();
  AudioInit();
  StartVideoAnalysis();
  StartTimeTask();
  ZuboMDMsgHandle(1);
  AppSleepMs(kTalkStartPauseMs);
  StartTalkProcess();
  StartCardDetThread();
  StartDetectThreads();
  // The SDK thread starts last, after every media and detection thread.
  StartSdkThread();
  return 0;
}
