// SD-card DPs: card state, capacity, unmount and the format worker.
#include <sys/statfs.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/system.h"
#include "src/Common/AppLog.h"
#include "src/Control/AppThread.h"
#include "src/Control/DpHandler.h"
#include "src/Media/mp4_record.h"
#include "src/Media/sd_card.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace {

constexpr uint8_t kDpSdStatus = 110;
constexpr uint8_t kDpSdCapacity = 109;
constexpr uint8_t kDpFormatStatus = 117;
constexpr int kFormatFailed = -1;
constexpr int kFormatStepMs = 1000;
constexpr int kWriteModeStopped = 0;
constexpr int kWriteModeNormal = 2;

// Holds the last value given to SetFormatProgress, and IPC_APP_get_sd_format_status returns it; a
// failed format leaves it at -1.
std::atomic<int> FormatProgress{0};
// Set by the exchange in IPC_APP_format_sd_card and cleared by the worker once FormatSteps
// returns, whether it finished, failed or stopped early.
std::atomic<bool> FormatRunning{false};

std::mutex StorageMutex;
// Guarded by StorageMutex; a failed statfs leaves these untouched, so callers get the previous
// measurement.
uint32_t StorageKb[3];  // total, used, free of the last measurement

uint32_t Kilobytes(uint64_t blocks, uint64_t blockSize) {
  // The product is divided before narrowing and capped at UINT32_MAX, e.g. 1000 blocks of 4096
  // bytes give 4096000 / 1024 = 4000 KB.
  return static_cast<uint32_t>(std::min<uint64_t>(blocks * blockSize / 1024, UINT32_MAX));
}

void SetFormatProgress(int progress) {
  FormatProgress = progress;
  IPC_APP_report_sd_format_status(progress);
}

// The format steps, the progress last; false when the program is ending.
bool FormatSteps() {
  SetFormatProgress(0);
  // A false return stops the steps at once, so the progress stays at its last reported value.
  if (!AppSleepMs(kFormatStepMs)) return false;
  SetFormatProgress(10);
  // Recording writes and playback are stopped before the format hook runs two steps later.
  zubo_ipc_ss_set_write_mode(kWriteModeStopped);
  zubo_ipc_ss_pb_stop_all();
  if (!AppSleepMs(kFormatStepMs)) return false;
  SetFormatProgress(30);
  if (!AppSleepMs(kFormatStepMs)) return false;
  int result = IPC_APP_format_sd_card_hook();
  // On failure the normal write mode comes back, the current card state is re-reported and the
  // progress becomes -1.
  if (result != 0) {
    zubo_ipc_ss_set_write_mode(kWriteModeNormal);
    IPC_APP_report_sd_status_changed(IPC_APP_get_sd_status());
    SetFormatProgress(kFormatFailed);
    return true;
  }
  SetFormatProgress(80);
  zubo_ipc_ss_set_write_mode(kWriteModeNormal);
  if (!AppSleepMs(kFormatStepMs)) return false;
  // The new capacity is reported before 100, so the phone sees fresh figures when it sees the
  // format finish.
  IPC_APP_report_sd_storage();
  SetFormatProgress(100);
  return true;
}

void SDFormatThread() {
  APP_LOG_THREAD_START();
  FormatSteps();
  FormatRunning = false;
}

}  // namespace

int IPC_APP_get_sd_status() {
  int status = GetSDCardStatus();
  std::printf("curr sd_status:%d \r\n", status);
  return status;
}

void IPC_APP_get_sd_storage(uint32_t* total, uint32_t* used, uint32_t* free) {
  std::lock_guard lock(StorageMutex);
  struct statfs st{};
  // Without a mounted card all three figures are reset to 0.
  if (GetSDCardStatus() != SD_STATUS_MOUNTED) {
    std::fill(std::begin(StorageKb), std::end(StorageKb), 0);
  } else if (plat_statfs(SD_MOUNT_PATH, &st) == 0) {
    const uint64_t blockSize = static_cast<uint64_t>(st.f_bsize);
    StorageKb[0] = Kilobytes(st.f_blocks, blockSize);
    // Used space counts the free blocks, including any reserved ones, as not free, e.g. 1000
    // blocks with 250 free gives 750 used.
    StorageKb[1] = Kilobytes(st.f_blocks - st.f_bfree, blockSize);
    StorageKb[2] = Kilobytes(st.f_bfree, blockSize);
  }
  *total = StorageKb[0];
  *used = StorageKb[1];
  *free = StorageKb[2];
  std::printf("curr sd total:%u used:%u empty:%u \r\n", *total, *used, *free);
}

void IPC_APP_format_sd_card() {
  std::printf("start to format sd_card \r");
  // The exchange returns the previous flag, so a second call while the worker runs sees true and
  // starts no second thread.
  if (FormatRunning.exchange(true)) {
    std::printf("sd_card format already running\n");
    return;
  }
  StartAppThread("SDFormatThread", SDFormatThread);
}

int IPC_APP_get_sd_format_status() { return FormatProgress; }

int SdCardUnmount() {
  MP4RecordStop();
  return plat_umount(SD_MOUNT_PATH) == 0 ? 0 : -1;
}

void IPC_APP_report_sd_status_changed(int status) {
  APP_LOG_INFO("\n\n\nstatus is %d\n\n\n", status);
  IPC_APP_report_dp_value(kDpSdStatus, status);
}

void IPC_APP_report_sd_format_status(int progress) { IPC_APP_report_dp_value(kDpFormatStatus, progress); }

void IPC_APP_report_sd_storage() {
  uint32_t total = 0, used = 0, free = 0;
  IPC_APP_get_sd_storage(&total, &used, &free);
  char text[40];
  // Text is "total|used|free", e.g. "4000|1000|3000"; three 10-digit values and two separators
  // take 32 characters, within the 40 bytes.
  std::snprintf(text, sizeof text, "%u|%u|%u", total, used, free);
  IPC_APP_report_dp_str(kDpSdCapacity, text);
}
