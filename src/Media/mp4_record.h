#pragma once
// MP4 recorder: writes the main H.264 stream into one file at a time under
// "/mnt/sdcard/DVR/YYYYMMDD/", opened as HHMMSS.mp4 and renamed at close to
// HHMMSS_HHMMSS.mp4 (start and end time). The same name builder names the
// pictures under "/mnt/sdcard/DCIM/YYYYMMDD/".
#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "src/Media/mp4_file.h"

// One file-name record: the open recording, or the picture being stored.
struct Mp4RecordState {
  std::atomic<uint8_t> open{0};  // 1 while a file is open; read without the lock
  MP4FileHandle mp4 = MP4_INVALID_FILE_HANDLE;
  MP4TrackId videoTrack = MP4_INVALID_TRACK_ID;  // 0 until the first SPS
  char recordName[16] = {};  // HHMMSS.mp4
  char endTime[8] = {};      // HHMMSS
  char recordDir[40] = {};   // /mnt/sdcard/DVR/YYYYMMDD
  char recordExt[4] = "mp4";
  uint8_t spsAdded = 0;
  uint8_t ppsAdded = 0;
  std::shared_mutex lock;  // always taken for writing
};

// The picture side of the same builder (HHMMSS.jpg under /mnt/sdcard/DCIM/YYYYMMDD).
using PictureNameState = Mp4RecordState;

extern Mp4RecordState g_mp4Record;
extern PictureNameState g_pictureName;

// What the recorder calls in its neighbours: the card's free space, the AAC
// encoder opened with every recording, the encoder's IDR request and call
// control's countdowns. Unset entries are skipped; FreeSize unset means no card.
struct Mp4RecordHooks {
  int (*FreeSize)(int mode);          // -1 when there is no room
  void (*InitAACEncoder)();
  void (*DeInitAACEncoder)();
  void (*VencRequestIdr)();
  void (*SetRecordStopTimer)(uint16_t ticks);  // 10 ms ticks, 0xFFFF stopped
  void (*SetRecordKeepAlive)(int16_t ticks);   // 10 ms ticks, -1 idle
};
void MP4RecordSetHooks(const Mp4RecordHooks& hooks);
// The card storage fills the FreeSize entry alone (InitSDCard).
void MP4RecordSetFreeSize(int (*freeSize)(int mode));

inline constexpr uint16_t MP4_RECORD_MAX_TICKS = 6500;      // 65 s
inline constexpr int16_t MP4_RECORD_KEEPALIVE_TICKS = 500;  // 5 s
inline constexpr uint32_t MP4_RECORD_SAMPLE_DURATION = 3600;  // 1/25 s at 90 kHz

void MP4RecordLockInit();
int MP4RecordStart();
void MP4RecordStop();
void MP4RecordKeepAlive();
uint8_t GetMP4RecordState();

// One NAL unit with its 4-byte start code: 1 or 5 slices, 7 SPS, 8 PPS; others ignored.
void MP4Encoder_WriteVideo(const uint8_t* nal, uint32_t length, int nalType);

MP4FileHandle MP4Encoder_FileOpen(const char* path);
// Closes and renames the open file; called with the record's lock held. Its
// callers sync the card once they have released the lock.
void MP4Encoder_FileClose(Mp4RecordState* record);

// Mode 0: recording name and day folder; mode 1: picture name and day folder;
// other modes change nothing.
void MakeRecordFileName(int mode, Mp4RecordState* record);
