#pragma once
// Recording double of the camera SDK: every call is logged with its arguments,
// results come from the settings below. A test links it with zubo_test's
// CAMERA_DOUBLE, in place of the camera-services library.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace ipc_double {

struct DpReport {
  uint8_t id;
  DpPropType type;
  std::string value;  // bool, value, bitmap in decimal; string and enum as given
};

struct Notification {
  std::string call;  // "motion", "doorbell", "event"
  int kind;          // doorbell kind or event type, -1 for motion
  std::string picture;
  int pictureType;
};

struct Record {
  std::mutex mutex;
  std::vector<std::string> calls;  // names in call order
  std::vector<DpReport> dps;
  std::vector<std::chrono::steady_clock::time_point> dpTimes;  // arrival of each dps entry
  std::vector<Notification> notifications;
  std::vector<std::pair<int, int>> ssCalls;  // (what, value) of the stream-storage controls
  std::vector<ss_event_t> ssDownloads;       // events handed to the download preparation
  std::vector<uint32_t> progress;            // percents of the upgrade progress reports
  IpcSdkInitParam init{};
  uint32_t startMode = 0;
  std::string startToken;
  int64_t logLevel = -1;  // -1 until set
  std::string logPath;
  P2pTransferInitParam p2p{};
  IpcMediaInfo cloudMedia{};
  CloudStorageAesHooks cloudHooks{};
  // Settings.
  int serviceTimeResult = 0;
  uint32_t serviceTime = 0;
  int32_t zone = 0;
  int dlsResult = 0;
  int32_t inDls = 0;
  int aliveSessions = 0;
  int upgradeStartResult = 0;
  // When set (to the DP engine's dev_report_dp_json_async), each report goes on
  // there as the camera SDK sends it (one DP, force-send 1) and its result is
  // returned.
  int (*forwardDps)(const char* devId, const DpObject* dps, uint32_t cnt, int forceSend) = nullptr;
};

Record& rec();
// Back to what a new process has: nothing recorded, settings at their defaults.
void reset();
// Copies under the lock.
std::vector<std::string> calls();
std::vector<DpReport> dps();
std::vector<Notification> notifications();
size_t count(const std::string& call);
// Index of the first call with this name, -1 when absent.
int first(const std::string& call);

}  // namespace ipc_double
