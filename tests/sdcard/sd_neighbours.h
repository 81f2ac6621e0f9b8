#pragma once
// Recording stand-ins for the neighbours of the card storage and the playback:
// call control, motion monitoring, the SDK glue and the camera SDK's playback
// senders. Weak, so the real ones win once the link brings them in.
#include <cstdint>
#include <mutex>
#include <vector>

#include "src/Media/mp4_record.h"
#include "src/Media/sd_playback.h"

struct SentFrame {
  int session;
  uint32_t codec, frameType;
  std::vector<uint8_t> data;
  uint64_t pts, timestamp;
};

struct SdNeighbours {
  int alarmAllowed = 1, recordAllowed = 1, mainState = 0, monitoring = 0, online = 1, zoneOffset = 0;
  std::vector<int> mdSwitches;  // ZuboMDMsgHandle arguments
  std::vector<int> sdReports;   // IPC_APP_report_sd_status_changed arguments
  std::mutex sentMutex;
  std::vector<SentFrame> video, audio;
  // Recorder neighbours.
  int recordStopTimer = 0xFFFF, keepAlive = -1, idrRequests = 0;

  std::vector<SentFrame> sentVideo() {
    std::lock_guard lock(sentMutex);
    return video;
  }
};
extern SdNeighbours g_nb;
extern uint8_t gCurrentDoor;

// Recorder hooks over g_nb; FreeSize answers `freeSize` (nullptr leaves it unset).
void InstallRecorderHooks(int (*freeSize)(int mode));
