#pragma once
// SD card of the door station: one FAT partition mounted at "/mnt/sdcard" with
// recordings under "DVR/YYYYMMDD/" and pictures under "DCIM/YYYYMMDD/". Decides
// whether the card is usable, mounts it, watches insertion and removal, makes
// room before every write, stores pictures, formats the card, recognises an
// upgrade package and answers the camera SDK's storage hooks.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// Card states of GetSDCardStatus.
inline constexpr int SD_STATUS_MOUNTED = 1;     // mounted read-write as FAT on /mnt/sdcard
inline constexpr int SD_STATUS_NO_TABLE = 0;    // the mount table cannot be read
inline constexpr int SD_STATUS_UNMOUNTED = 2;   // present but not usable
inline constexpr int SD_STATUS_NO_CARD = 5;     // "/dev/mmcblk0" cannot be opened

inline constexpr const char* SD_MOUNT_PATH = "/mnt/sdcard";
inline constexpr const char* SD_RECORD_ROOT = "/mnt/sdcard/DVR";
inline constexpr const char* SD_PICTURE_ROOT = "/mnt/sdcard/DCIM";

// Free space (KB) a write needs: recordings, pictures.
inline constexpr uint64_t SD_RECORD_MIN_FREE_KB = 307200;
inline constexpr uint64_t SD_PICTURE_MIN_FREE_KB = 102400;

struct SdCardState {
  std::atomic<bool> formatBusy{false};  // set while MkfsSDCard runs
  std::atomic<bool> mounted{false};     // the card-detect thread saw the card mounted
};
extern SdCardState g_sdCard;

int GetSDCardStatus();
// The same test; *device receives the card's device name.
int SdCardStatus(std::string* device);
// Mounts the card and checks for an upgrade package; returns the card state.
int InitSDCard();
void StartCardDetThread();
// One 100 ms cycle of the card-detect thread.
void CardDetCycle();

// Makes room: mode 0 recordings, 1 pictures. 0 when the write may go ahead.
int FreeSize(int mode);
// Removes recordings that were never closed and day folders left without a playable one.
void ClearBadFile();

void SaveImageToSDCard(const uint8_t* jpeg, size_t length);
// Formats and re-mounts the card. 0 when both worked; -1 otherwise or without a card.
int MkfsSDCard();
int IPC_APP_format_sd_card_hook();

// Storage hooks of the camera SDK's stream storage.
void remount_sd_card();
int IPC_APP_get_sd_storage_mode();  // 0 off, 1 event, 2 continuous recording
int IPC_APP_get_sd_card_status();
void IPC_APP_get_sd_capacity(uint32_t* total, uint32_t* used, uint32_t* free);
const char* IPC_APP_get_sd_mount_path();
void InitStreamStorage();
