/*
 * Prepares and sends the doorbell push. PushMsgTrigger waits for usable video, captures a picture
 * and arms kImageSendTimer with PushDelay. StartSendImageThread sends the snapshot, or the logo,
 * with the press notification. A cancel flag under gPushMutex ties the push to the call:
 * BeginPushCycle clears it, CancelPendingPush sets it and stops the image timer, and
 * PushMsgTrigger reads it before arming. StartPushWorker runs at most one trigger thread at a
 * time.
 */
#include "src/Control/DoorbellPush.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/board_root.h"
#include "src/Common/AppLog.h"
#include "src/Common/FileUtil.h"
#include "src/Control/AppThread.h"
#include "src/Control/CallState.h"
#include "src/Media/mp4_record.h"
#include "src/Media/video_analysis.h"
#include "src/Media/video_pipeline.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace {

constexpr uint16_t kPushHoldOffTicks = 1000;
constexpr uint16_t kPushWaitTicks = 200;
constexpr int kFormatWaits = 11;
constexpr int kSnapshotLooks = 10;
constexpr size_t kPictureMax = 1024 * 1024;
constexpr int kPictureJpeg = 1;
constexpr int kDoorbellKind = 0;

std::mutex gPushMutex;  // the cancel flag against the arming of the push
bool gPushCancelled = false;
std::atomic<bool> gPushWorkerBusy{false};

bool ReadPicture(const char* path, std::vector<char>* data) {
  // At most 1 MiB is read, and the vector shrinks to the bytes read.
  data->resize(kPictureMax);
  ssize_t n = ReadFileBytes(path, data->data(), data->size());
  if (n < 0) return false;
  data->resize(size_t(n));
  return true;
}

void SendImageThread() {
  bool found = false;
  // The loop waits for the snapshot file with up to 10 looks 300 ms apart, about 3 s. If it never
  // appears or cannot be read, the logo is sent instead, and nothing is sent if the logo fails
  // too.
  for (int cnt = 0; cnt < kSnapshotLooks && !found; ++cnt) {
    FILE* file = plat_fopen(kSnapshotPath, "rb");
    if (file) {
      std::fclose(file);
      found = true;
    } else {
      APP_LOG_INFO("Cnt(%d)", cnt);
      AppSleepMs(300);
    }
  }
  std::vector<char> picture;
  if (found && ReadPicture(kSnapshotPath, &picture)) {
    APP_LOG_INFO("len(%d)", int(picture.size()));
  } else if (!ReadPicture(kLogoPath, &picture)) {
    return;
  }
  std::printf("\n\n size is %d\n\n", int(picture.size()));
  zubo_ipc_notify_door_bell_press_generic(kDoorbellKind, picture.data(), int(picture.size()),
                                          kPictureJpeg);
  // The snapshot file is removed after each send, even when the logo went out.
  std::remove(plat_path(kSnapshotPath).c_str());
  APP_LOG_INFO("SendImageThread End");
}

void PushWorker() {
  PushMsgTrigger();
  gPushWorkerBusy = false;
}

}  // namespace

int PushMsgTrigger() {
  APP_LOG_INFO("FloorModel(%d)  gCurrentDoor(%d)  GetVideoLoss(%d) gPushWaitTimer(%d)",
               int(FloorModel), int(gCurrentDoor), GetVideoLoss(), TimerValue(kPushWaitTimer));
  // The hold-off is set before the wait check, so a refused call still extends it.
  SetTimer(kPushHoldOffTimer, kPushHoldOffTicks);
  if (TimerRunning(kPushWaitTimer)) return -1;
  PushReady = 0;
  if (GetMDMsgState() && gCurrentDoor == 1) {
    StopTimer(kRecordStopTimer);
    MP4RecordStop();
  }
  if (FloorModel && gCurrentDoor == 0) {
    AppSleepMs(5000);
  } else if (GetVideoLoss() || gCurrentDoor == 1) {
    APP_LOG_ERR("VideoLoss");
    AppSleepMs(1000);
  }
  // It waits at most 11 times 200 ms while the format changes or the signal is lost, then a fixed
  // 1 s before capture.
  for (int cnt = 0; cnt < kFormatWaits && (GetVideoFmtChange() || GetVideoLoss()); ++cnt) {
    APP_LOG_INFO("Cnt %d", cnt);
    AppSleepMs(200);
  }
  AppSleepMs(1000);
  CapturePicture(0);
  if (PushDelay <= 99) PushDelay = kPushDelayMin;
  std::lock_guard lock(gPushMutex);
  // This is checked under the lock as the last step, so a take-up during the sleeps above keeps
  // the image timer from being armed.
  if (gPushCancelled) return 0;
  SetTimer(kImageSendTimer, uint16_t(PushDelay));
  SetTimer(kPushWaitTimer, kPushWaitTicks);
  return 0;
}

void StartPushWorker() {
  // exchange returns the previous flag, so a request made while a worker runs is dropped.
  // PushWorker clears the flag after PushMsgTrigger returns.
  if (gPushWorkerBusy.exchange(true)) return;
  BeginPushCycle();
  StartAppThread("PushMsgTrigger", PushWorker);
}

void BeginPushCycle() {
  std::lock_guard lock(gPushMutex);
  gPushCancelled = false;
}

void CancelPendingPush() {
  std::lock_guard lock(gPushMutex);
  gPushCancelled = true;
  StopTimer(kImageSendTimer);
}

void StartSendImageThread() { StartAppThread("SendImageThread", SendImageThread); }
