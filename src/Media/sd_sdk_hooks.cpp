// The camera SDK's storage hooks and the SD format of the DP handlers.
#include <sys/statfs.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/command.h"
#include "platform/system.h"
#include "src/Control/UserSettings.h"
#include "src/Media/mp4_record.h"
#include "src/Media/sd_card.h"
#include "src/Media/sd_playback.h"

namespace {

// The device path of the SDK's storage hooks.
std::mutex g_sdkMutex;
// Replaced by IPC_APP_get_sd_card_status whenever a card is seen; remount_sd_card reads it as the
// device to unmount and mount.
std::string g_sdkDevice = "/dev/mmcblk0";
// Set under g_sdkMutex by InitStreamStorage, so that function's device change happens once.
bool g_streamStorageInited = false;

// Multiplies before dividing, so block sizes under 1 KB still count; for example, 1000 blocks of
// 512 bytes give 500 KB.
uint32_t kb(uint64_t blocks, uint64_t blockSize) { return static_cast<uint32_t>(blocks * blockSize / 1024); }

}  // namespace

// Playback and recording are stopped first, so the card is formatted with no recording file being
// written. Returns MkfsSDCard's result.
int IPC_APP_format_sd_card_hook() {
  std::printf("sd format begin\n");
  StopPlayback();
  MP4RecordStop();
  int result = MkfsSDCard();
  std::printf("sd format end\n");
  return result;
}

int IPC_APP_get_sd_card_status() {
  std::string device;
  int state = SdCardStatus(&device);
  // With no card or no partition table, the last known device is kept for a later remount.
  if (state != SD_STATUS_NO_CARD && state != SD_STATUS_NO_TABLE) {
    std::lock_guard lock(g_sdkMutex);
    g_sdkDevice = device;
  }
  return state;
}

void remount_sd_card() {
  // The status query also refreshes g_sdkDevice before it is read below.
  if (IPC_APP_get_sd_card_status() == SD_STATUS_MOUNTED) {
    std::printf("sd don't need to remount!\n");
    return;
  }
  std::printf("remount_sd_card ..... \n");
  std::string device;
  {
    std::lock_guard lock(g_sdkMutex);
    device = g_sdkDevice;
  }
  // The device name comes from the mount table: an argument, never shell text.
  std::string umountOut, mountOut;
  int status = plat_run({"umount", device}, &umountOut);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Mount is tried only when umount did not return a negative status; the one-second pause comes
  // between the two.
  if (status < 0 || plat_run({"mount", "-t", "auto", device, SD_MOUNT_PATH}, &mountOut) < 0) {
    std::printf("remount_sd_card failed\n");
    return;
  }
  std::string out = umountOut + mountOut;
  std::printf("%s\n", out.substr(0, out.find('\n')).c_str());
}

int IPC_APP_get_sd_storage_mode() {
  if (!AlarmSettings.sdRecordOnOff) return 0;
  // 0 when SD recording is off, 1 for record mode 0 and 2 for any other mode.
  return AlarmSettings.sdRecordMode == 0 ? 1 : 2;
}

void IPC_APP_get_sd_capacity(uint32_t* total, uint32_t* used, uint32_t* free) {
  struct statfs st{};
  if (plat_statfs(SD_MOUNT_PATH, &st) != 0) {
    *total = *used = *free = 0;
    std::printf("statfs failed!/n");
    return;
  }
  // Used counts all non-free blocks, while free uses f_bavail, the blocks open to unprivileged
  // users. Used plus free can therefore be less than total.
  uint64_t bsize = static_cast<uint64_t>(st.f_bsize);
  *total = kb(st.f_blocks, bsize);
  *used = kb(st.f_blocks - st.f_bfree, bsize);
  *free = kb(st.f_bavail, bsize);
  std::printf("sd capacity: total: %d KB, used %d KB, free %d KB\n", static_cast<int>(*total),
              static_cast<int>(*used), static_cast<int>(*free));
}

const char* IPC_APP_get_sd_mount_path() { return SD_MOUNT_PATH; }

// Only the first call changes the device; later calls print and return.
void InitStreamStorage() {
  std::lock_guard lock(g_sdkMutex);
  if (g_streamStorageInited) {
    std::printf("Dbg:The Stream Storage Is Already Inited\r");
    return;
  }
  g_streamStorageInited = true;
  g_sdkDevice = "/dev/mmcblk0p1";
}
