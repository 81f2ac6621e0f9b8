// Card state, mounting, the upgrade trigger, formatting and the SDK's storage hooks.
#include "src/Media/sd_card.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/board_root.h"
#include "platform/command.h"
#include "platform/system.h"
#include "src/Common/ConfigFileParse.h"
#include "src/Common/FileUtil.h"
#include "src/Control/UserSettings.h"
#include "src/Media/mp4_record.h"
#include "src/Media/sd_playback.h"

SdCardState g_sdCard;

namespace {

constexpr const char* kCardDevice = "/dev/mmcblk0";
constexpr const char* kCardPartition = "/dev/mmcblk0p1";
constexpr const char* kUpgradeFile = "/mnt/sdcard/UPGRADE.txt";
constexpr size_t kMaxDeviceName = 16;  // "/dev/mmcblk0p1" and the like
constexpr size_t kMaxMountLine = 1024;

// The device path of the SDK's storage hooks.
std::mutex g_sdkMutex;
std::string g_sdkDevice = kCardDevice;
bool g_streamStorageInited = false;

bool board_file_exists(const std::string& path) { return ::access(plat_path(path).c_str(), F_OK) == 0; }

bool has_option(const std::string& options, std::string_view wanted) {
  std::istringstream in(options);
  std::string option;
  while (std::getline(in, option, ','))
    if (option == wanted) return true;
  return false;
}

// The card test; *device receives the card's device name.
int card_status(std::string* device) {
  int fd = plat_open_file(kCardDevice, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SD_STATUS_NO_CARD;
  ::close(fd);
  *device = board_file_exists(kCardPartition) ? kCardPartition : kCardDevice;
  FILE* mounts = plat_fopen("/proc/mounts", "r");
  if (mounts == nullptr) return SD_STATUS_NO_TABLE;
  int state = SD_STATUS_UNMOUNTED;
  std::string line;
  while (ReadLineCut(mounts, &line, kMaxMountLine)) {
    std::istringstream fields(line);
    std::string source, target, type, options;
    if (!(fields >> source >> target >> type >> options)) continue;
    if (!source.starts_with("/dev/mmcblk") || source.size() >= kMaxDeviceName || target != SD_MOUNT_PATH) continue;
    *device = source;  // a later line mounts over an earlier one
    state = type == "vfat" && !has_option(options, "ro") && board_file_exists(source) ? SD_STATUS_MOUNTED
                                                                                        : SD_STATUS_UNMOUNTED;
  }
  std::fclose(mounts);
  return state;
}

// An upgrade package for this model on the card hands over to the system's upgrade tooling.
void check_upgrade() {
  if (!board_file_exists(kUpgradeFile)) return;
  char chip[32] = {}, device[32] = {};
  ReadConfigKey(kUpgradeFile, "upgrade", "CHIP", chip, sizeof chip);
  ReadConfigKey(kUpgradeFile, "upgrade", "DEVICE", device, sizeof device);
  std::printf("Get Upgrade File (%s) (%s)\n", chip, device);
  if (std::strcmp(chip, "MT4172") != 0 || std::strcmp(device, "MT5083") != 0) return;
  if (FILE* marker = plat_fopen("/dev/Upgrade", "w")) std::fclose(marker);
  plat_shell("cp /usr/bin/flashcp /dev");
  plat_shell("cp /bin/busybox /dev");
  plat_shell("killall -9 Tools");
  plat_shell("killall -9 app");
}

uint32_t kb(uint64_t blocks, uint64_t blockSize) { return static_cast<uint32_t>(blocks * blockSize / 1024); }

}  // namespace

int GetSDCardStatus() {
  std::string device;
  return card_status(&device);
}

int InitSDCard() {
  MP4RecordSetFreeSize(FreeSize);
  int state = GetSDCardStatus();
  if (state == SD_STATUS_NO_CARD || state == SD_STATUS_NO_TABLE) return state;
  plat_shell("mkdir /mnt/sdcard");
  plat_mount(kCardPartition, SD_MOUNT_PATH, "vfat", 0, nullptr);
  check_upgrade();
  return GetSDCardStatus();
}

void MkfsSDCard() {
  int state = GetSDCardStatus();
  if (state == SD_STATUS_NO_CARD || state == SD_STATUS_NO_TABLE) return;
  g_sdCard.formatBusy = true;
  MP4RecordStop();
  plat_umount(SD_MOUNT_PATH);
  plat_run({"mkfs.vfat", kCardPartition});
  plat_mount(kCardPartition, SD_MOUNT_PATH, "vfat", 0, nullptr);
  g_sdCard.formatBusy = false;
}

void IPC_APP_format_sd_card_hook() {
  std::printf("sd format begin\n");
  StopPlayback();
  MP4RecordStop();
  MkfsSDCard();
  std::printf("sd format end\n");
}

int IPC_APP_get_sd_card_status() {
  std::string device;
  int state = card_status(&device);
  if (state != SD_STATUS_NO_CARD && state != SD_STATUS_NO_TABLE) {
    std::lock_guard lock(g_sdkMutex);
    g_sdkDevice = device;
  }
  return state;
}

void remount_sd_card() {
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
  std::string out;
  plat_run({"umount", device}, &out);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (plat_run({"mount", "-t", "auto", device, SD_MOUNT_PATH}, &out) < 0) {
    std::printf("remount_sd_card failed\n");
    return;
  }
  std::printf("%s\n", out.substr(0, out.find('\n')).c_str());
}

int IPC_APP_get_sd_storage_mode() {
  if (!AlarmSettings.sdRecordOnOff) return 0;
  return AlarmSettings.sdRecordMode == 0 ? 1 : 2;
}

void IPC_APP_get_sd_capacity(uint32_t* total, uint32_t* used, uint32_t* free) {
  struct statfs st{};
  if (plat_statfs(SD_MOUNT_PATH, &st) != 0) {
    *total = *used = *free = 0;
    std::printf("statfs failed!/n");
    return;
  }
  uint64_t bsize = static_cast<uint64_t>(st.f_bsize);
  *total = kb(st.f_blocks, bsize);
  *used = kb(st.f_blocks - st.f_bfree, bsize);
  *free = kb(st.f_bavail, bsize);
  std::printf("sd capacity: total: %d KB, used %d KB, free %d KB\n", static_cast<int>(*total),
              static_cast<int>(*used), static_cast<int>(*free));
}

const char* IPC_APP_get_sd_mount_path() { return SD_MOUNT_PATH; }

void InitStreamStorage() {
  std::lock_guard lock(g_sdkMutex);
  if (g_streamStorageInited) {
    std::printf("Dbg:The Stream Storage Is Already Inited\r");
    return;
  }
  g_streamStorageInited = true;
  g_sdkDevice = kCardPartition;
}
