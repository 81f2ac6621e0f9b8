// Card state, mounting, the upgrade trigger and formatting.
#include "src/Media/sd_card.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "platform/board_root.h"
#include "platform/command.h"
#include "platform/system.h"
#include "src/Common/ConfigFileParse.h"
#include "src/Common/FileUtil.h"
#include "src/Media/mp4_record.h"

// CardDetCycle returns at once while formatBusy is set, so MkfsSDCard raising it keeps the detect
// thread from re-mounting mid-format.
SdCardState g_sdCard;

namespace {

// Opening the whole-card device is the presence test; the partition is preferred for mounting when
// its node exists.
constexpr const char* kCardDevice = "/dev/mmcblk0";
constexpr const char* kCardPartition = "/dev/mmcblk0p1";
constexpr const char* kUpgradeFile = "/mnt/sdcard/UPGRADE.txt";
constexpr size_t kMaxDeviceName = 16;  // "/dev/mmcblk0p1" and the like
constexpr size_t kMaxMountLine = 1024;

bool board_file_exists(const std::string& path) { return ::access(plat_path(path).c_str(), F_OK) == 0; }

// Exact match on comma-separated entries: "ro,relatime" holds "ro", "errors=remount-ro" does not.
bool has_option(const std::string& options, std::string_view wanted) {
  std::istringstream in(options);
  std::string option;
  while (std::getline(in, option, ','))
    if (option == wanted) return true;
  return false;
}

// An upgrade package for this model on the card hands over to the system's upgrade tooling.
void check_upgrade() {
  if (!board_file_exists(kUpgradeFile)) return;
  char chip[32] = {}, device[32] = {};
  ReadConfigKey(kUpgradeFile, "upgrade", "CHIP", chip, sizeof chip);
  ReadConfigKey(kUpgradeFile, "upgrade", "DEVICE", device, sizeof device);
  std::printf("Get Upgrade File (%s) (%s)\n", chip, device);
  // Any other CHIP or DEVICE value only prints and returns.
  if (std::strcmp(chip, "MT4172") != 0 || std::strcmp(device, "MT5083") != 0) return;
  if (FILE* marker = plat_fopen("/dev/Upgrade", "w")) std::fclose(marker);
  plat_shell("cp /usr/bin/flashcp /dev");
  plat_shell("cp /bin/busybox /dev");
  plat_shell("killall -9 Tools");
  plat_shell("killall -9 app");
}

}  // namespace

// *device is left untouched when the card device cannot be opened; otherwise it is set before the
// mount table is read, so NO_TABLE still comes with a name.
int SdCardStatus(std::string* device) {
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
    // Only mmcblk sources shorter than kMaxDeviceName mounted exactly on SD_MOUNT_PATH count; with
    // no such line the result stays UNMOUNTED.
    if (!source.starts_with("/dev/mmcblk") || source.size() >= kMaxDeviceName || target != SD_MOUNT_PATH) continue;
    *device = source;  // a later line mounts over an earlier one
    // E.g. "/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime 0 0" gives MOUNTED; with "ro," in the
    // options it gives UNMOUNTED. A later matching line overrides an earlier one.
    state = type == "vfat" && !has_option(options, "ro") && board_file_exists(source) ? SD_STATUS_MOUNTED
                                                                                        : SD_STATUS_UNMOUNTED;
  }
  std::fclose(mounts);
  return state;
}

int GetSDCardStatus() {
  std::string device;
  return SdCardStatus(&device);
}

int InitSDCard() {
  // Registered before any card test, so the recorder has it even when no card is found.
  MP4RecordSetFreeSize(FreeSize);
  int state = GetSDCardStatus();
  if (state == SD_STATUS_NO_CARD || state == SD_STATUS_NO_TABLE) return state;
  // The mkdir and mount results are ignored; the status read after check_upgrade tells whether the
  // card ended up mounted.
  plat_shell("mkdir /mnt/sdcard");
  plat_mount(kCardPartition, SD_MOUNT_PATH, "vfat", 0, nullptr);
  check_upgrade();
  return GetSDCardStatus();
}

int MkfsSDCard() {
  int state = GetSDCardStatus();
  if (state == SD_STATUS_NO_CARD || state == SD_STATUS_NO_TABLE) return -1;
  g_sdCard.formatBusy = true;
  MP4RecordStop();
  // Unmounted before mkfs.vfat so the partition is not in use while it is written.
  plat_umount(SD_MOUNT_PATH);
  bool made = plat_run({"mkfs.vfat", kCardPartition}) == 0;
  bool mounted = plat_mount(kCardPartition, SD_MOUNT_PATH, "vfat", 0, nullptr) == 0;
  g_sdCard.formatBusy = false;
  return made && mounted ? 0 : -1;
}

