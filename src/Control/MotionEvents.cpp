/*
 * Turns motion flags from the video analysis into cloud notifications. A thread polls every 100
 * ms; a raised MotionEventFlag outside the hold-off timer triggers a capture, a wait for the
 * snapshot file, a send and a new hold-off. The snapshot file is also read on demand for the cloud
 * recorder through IPC_APP_get_snapshot, with the same size limits.
 */
#include "src/Control/MotionEvents.h"

#include <cstdio>
#include <memory>
#include <new>

#include "platform/board_root.h"
#include "src/Common/AppLog.h"
#include "src/Control/AppThread.h"
#include "src/Control/CallData.h"
#include "src/Control/UserSettings.h"
#include "src/Media/video_analysis.h"
#include "src/Media/video_pipeline.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

std::atomic<int32_t> MotionEventFlag{0};

namespace {

constexpr size_t kPictureBuffer = 1024 * 1024;
constexpr int kSnapshotReads = 6;
constexpr int kSnapshotWaitMs = 1000;
constexpr int kPollMs = 100;
constexpr uint16_t kHoldOffTicks = 6000;  // 60 s
constexpr int kHumanEvent = NOTIFICATION_NAME_HUMAN;

// The snapshot, after up to six 1 s waits; its size, 0 when none came.
int TakeSnapshot(char* buffer, int cap) {
  CapturePicture(0);
  int size = 0;
  for (int read = 0; read < kSnapshotReads && size == 0; ++read) {
    if (!AppSleepMs(kSnapshotWaitMs)) break;
    ReadMotionSnapshot(buffer, cap, &size);
  }
  return size;
}

void SendMotionEvent(const char* picture, int size) {
  // With the human filter on, the snapshot goes out as a human event, otherwise as a plain motion
  // detect; the result is only logged.
  const int rc = AlarmSettings.humanFilter != 0
                     ? zubo_ipc_notify_with_event(picture, size, NOTIFICATION_CONTENT_JPEG, kHumanEvent)
                     : zubo_ipc_notify_motion_detect(picture, size, NOTIFICATION_CONTENT_JPEG);
  std::printf("Send Msg to cloud %d\n", rc);
}

void thread_md_proc() {
  APP_LOG_THREAD_START();
  while (AppSleepMs(kPollMs)) MotionEventPoll();
}

}  // namespace

void MotionEventPoll() {
  // A flag raised during the hold-off is discarded, not deferred, so motion within 60 s of the
  // last handled event produces no notification.
  if (MotionEventFlag == 0 || TimerRunning(kMotionEventHoldOff)) {
    MotionEventFlag = 0;
    return;
  }
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kPictureBuffer]);
  if (!buffer) return;  // the flag stays: tried again at the next poll
  const int size = TakeSnapshot(buffer.get(), int(kPictureBuffer));
  std::printf("\33[34m[%s] %d\n\33[0m", "thread_md_proc", size);
  // The hold-off starts even when no snapshot arrived or the alarm switch is off, so the next 60 s
  // of motion is ignored in every case.
  if (size > 0 && AlarmSettings.alarmOnOff) SendMotionEvent(buffer.get(), size);
  MotionEventFlag = 0;
  SetTimer(kMotionEventHoldOff, kHoldOffTicks);
}

void StartMotionEventThread() { StartAppThread("thread_md_proc", thread_md_proc); }

void ReadMotionSnapshot(char* buffer, int cap, int* size) {
  std::printf("get one motion snapshot\n");
  *size = 0;
  FILE* f = plat_fopen(kSnapshotPath, "rb");
  if (f == nullptr) {
    std::printf("fail to open snap.jpg\n");
    return;
  }
  long length = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) length = std::ftell(f);
  // The strict < rejects a file of exactly 102400 bytes. A failed seek or ftell leaves length at
  // -1, so nothing is read and *size stays 0.
  const bool fits = length > 0 && length < kSnapshotLimit && length <= cap && buffer != nullptr;
  if (fits && std::fseek(f, 0, SEEK_SET) == 0 && std::fread(buffer, 1, size_t(length), f) == size_t(length))
    *size = int(length);
  std::fclose(f);
}

void IPC_APP_get_snapshot(char* buffer, int* size) {
  if (size == nullptr) return;
  // One variable carries the capacity in and the byte count out; the capacity is passed by value
  // before ReadMotionSnapshot zeroes *size.
  ReadMotionSnapshot(buffer, *size, size);
}

int GetHumanFliterState() {
  if (AlarmSettings.humanFilter == 0) return 2;
  return GetHumanFliterResult() != 0 ? 1 : 0;
}
