// Card watch thread: every 100 ms it keeps motion monitoring in step with what
// is allowed, re-mounts a card that is present but not usable, and stops the
// recording and unmounts when the card is gone.
#include <cstdint>
#include <cstdio>

#include "platform/system.h"
#include "src/Control/AppThread.h"
#include "src/Media/mp4_record.h"
#include "src/Media/sd_card.h"

// Call control, motion monitoring and the SDK glue.
int MotionAlarmAllowed();
int MotionRecordAllowed();
int GetSystemMainState();
extern uint8_t gCurrentDoor;
int GetMDMsgState();
void ZuboMDMsgHandle(int on);
int IsMqttOnline();
void IPC_APP_report_sd_status_changed(int status);

namespace {

constexpr int kStateRinging = 0x100;
constexpr int kStateTalking = 0x300;
constexpr uint8_t kDoor2 = 1;

void follow_motion_switch() {
  bool allowed = MotionAlarmAllowed() || MotionRecordAllowed();
  bool monitoring = GetMDMsgState() != 0;
  int state = GetSystemMainState();
  if ((!allowed || gCurrentDoor == kDoor2) && monitoring) {
    ZuboMDMsgHandle(0);
  } else if (allowed && !monitoring && gCurrentDoor != kDoor2 && state != kStateRinging &&
             state != kStateTalking) {
    ZuboMDMsgHandle(1);
  }
}

void report_if_online(int status) {
  if (IsMqttOnline()) IPC_APP_report_sd_status_changed(status);
}

constexpr int kCyclePeriodMs = 100;

void card_det_thread() {
  do {
    CardDetCycle();
  } while (AppSleepMs(kCyclePeriodMs));
}

}  // namespace

void CardDetCycle() {
  if (g_sdCard.formatBusy) return;
  follow_motion_switch();
  int state = GetSDCardStatus();
  std::printf("%d\n", state);
  switch (state) {
    case SD_STATUS_MOUNTED:
      if (!g_sdCard.mounted) report_if_online(state);
      g_sdCard.mounted = true;
      break;
    case SD_STATUS_UNMOUNTED:
      if (!MotionAlarmAllowed() && GetMDMsgState()) ZuboMDMsgHandle(0);
      plat_umount(SD_MOUNT_PATH);
      plat_mount("/dev/mmcblk0p1", SD_MOUNT_PATH, "vfat", 0, nullptr);
      break;
    case SD_STATUS_NO_CARD:
      if (GetMP4RecordState()) MP4RecordStop();
      if (g_sdCard.mounted) {
        g_sdCard.mounted = false;
        plat_umount(SD_MOUNT_PATH);
        report_if_online(state);
      }
      break;
    default:
      break;
  }
}

void StartCardDetThread() { StartAppThread("CardDetThread", card_det_thread); }
