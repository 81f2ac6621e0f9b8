#include "src/Media/mp4_record.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/board_root.h"
#include "platform/command.h"
#include "platform/system.h"

Mp4RecordState g_mp4Record;
PictureNameState g_pictureName;

namespace {

// The main stream's encoded size, the size its SPS carries.
constexpr uint16_t kMainStreamWidth = 1280;
constexpr uint16_t kMainStreamHeight = 720;
constexpr uint8_t kVideoProfileLevel = 0x0F;
constexpr int kMaxEndTimeShift = 60;  // seconds a closing recording's end time may move on
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

Mp4RecordHooks g_hooks;

tm local_now() {
  time_t now = plat_time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  return t;
}

// Calendar fields in their printed widths.
unsigned digits(int value, unsigned limit) { return static_cast<unsigned>(value) % limit; }

std::string record_path(const Mp4RecordState& r) { return std::string(r.recordDir) + "/" + r.recordName; }

void add_track(Mp4RecordState& r, const uint8_t* sps, uint32_t size) {
  r.spsAdded = 1;
  r.videoTrack = MP4AddH264VideoTrack(r.mp4, 90000, 90000, kMainStreamWidth, kMainStreamHeight, sps[1], sps[2],
                                      sps[3], 3);
  MP4SetVideoProfileLevel(r.mp4, kVideoProfileLevel);
  MP4AddH264SequenceParameterSet(r.mp4, r.videoTrack, sps, static_cast<uint16_t>(size));
}

// Writes the closed file out to the card and drops the page cache; run without
// the recorder's lock, which the encoder thread takes for every frame.
void flush_card() {
  plat_sync();
  plat_shell("echo 3 > /proc/sys/vm/drop_caches");
}

// False when the write failed and the file was closed.
bool write_slice(Mp4RecordState& r, const uint8_t* nal, uint32_t length, bool idr) {
  static thread_local std::vector<uint8_t> sample;
  sample.assign(nal, nal + length);
  uint32_t size = length - 4;
  for (int i = 0; i < 4; ++i) sample[i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  if (MP4WriteSample(r.mp4, r.videoTrack, sample.data(), length, MP4_RECORD_SAMPLE_DURATION, 0, idr)) return true;
  MP4Encoder_FileClose(&r);
  return false;
}

}  // namespace

void MP4RecordSetHooks(const Mp4RecordHooks& hooks) { g_hooks = hooks; }

void MP4RecordSetFreeSize(int (*freeSize)(int mode)) { g_hooks.FreeSize = freeSize; }

// The lock is ready from static initialisation; the call stays for the start-up order.
void MP4RecordLockInit() {}

void MakeRecordFileName(int mode, Mp4RecordState* record) {
  if (record == nullptr || (mode != 0 && mode != 1)) return;
  const char* root = mode == 0 ? "/mnt/sdcard/DVR" : "/mnt/sdcard/DCIM";
  const char* ext = mode == 0 ? "mp4" : "jpg";
  tm t = local_now();
  std::snprintf(record->recordDir, sizeof record->recordDir, "%s/%04u%02u%02u", root,
                digits(t.tm_year + 1900, 10000), digits(t.tm_mon + 1, 100), digits(t.tm_mday, 100));
  std::snprintf(record->recordName, sizeof record->recordName, "%02u%02u%02u.%s", digits(t.tm_hour, 100),
                digits(t.tm_min, 100), digits(t.tm_sec, 100), ext);
  std::snprintf(record->recordExt, sizeof record->recordExt, "%s", ext);
}

MP4FileHandle MP4Encoder_FileOpen(const char* path) {
  MP4FileHandle f = MP4CreateEx(plat_path(path).c_str());
  if (f != MP4_INVALID_FILE_HANDLE) MP4SetTimeScale(f, 90000);
  return f;
}

void MP4Encoder_FileClose(Mp4RecordState* record) {
  Mp4RecordState& r = *record;
  r.open = 0;
  MP4Close(r.mp4);
  r.mp4 = MP4_INVALID_FILE_HANDLE;
  r.videoTrack = MP4_INVALID_TRACK_ID;
  const std::string oldPath = record_path(r);
  const std::string stem = oldPath.substr(0, oldPath.rfind(".mp4")) + "_";
  // A recording started and closed in the same second as the one before gets that
  // one's name: its end time moves on a second rather than replace the stored one.
  time_t end = plat_time(nullptr);
  std::string newPath;
  for (int tries = 0; tries < kMaxEndTimeShift; ++tries, ++end) {
    tm t{};
    localtime_r(&end, &t);
    std::snprintf(r.endTime, sizeof r.endTime, "%02u%02u%02u", digits(t.tm_hour, 100), digits(t.tm_min, 100),
                  digits(t.tm_sec, 100));
    newPath = stem + r.endTime + "." + r.recordExt;
    if (access(plat_path(newPath).c_str(), F_OK) != 0) break;
  }
  std::printf("rename %s -> %s\n", oldPath.c_str(), newPath.c_str());
  std::rename(plat_path(oldPath).c_str(), plat_path(newPath).c_str());
  r.spsAdded = 0;
  r.ppsAdded = 0;
}

int MP4RecordStart() {
  Mp4RecordState& r = g_mp4Record;
  if (r.open) return -1;
  std::printf("%d %d\n", r.spsAdded, r.ppsAdded);
  // Making room deletes files and may take a while: the encoder thread takes
  // the lock for every frame, so the card is cleaned before the lock is taken.
  if (g_hooks.FreeSize == nullptr || g_hooks.FreeSize(0) == -1) {
    std::printf("free size error\n");
    return -1;
  }
  std::unique_lock lock(r.lock);
  if (r.open) return -1;  // a start that raced this one won
  MakeRecordFileName(0, &r);
  std::printf("MP4 File Path: %s\n", r.recordDir);
  std::error_code ec;
  std::filesystem::create_directories(plat_path(r.recordDir), ec);
  if (g_hooks.InitAACEncoder != nullptr) g_hooks.InitAACEncoder();
  std::string path = record_path(r);
  std::printf("MP4 File Name: %s\n", path.c_str());
  r.mp4 = MP4Encoder_FileOpen(path.c_str());
  if (r.mp4 == MP4_INVALID_FILE_HANDLE) {
    std::perror("MP4Encoder_FileOpen Fail");
    return -1;
  }
  if (g_hooks.SetRecordStopTimer != nullptr) g_hooks.SetRecordStopTimer(MP4_RECORD_MAX_TICKS);
  MP4RecordKeepAlive();
  r.open = 1;
  if (g_hooks.VencRequestIdr != nullptr) g_hooks.VencRequestIdr();
  return 0;
}

void MP4RecordStop() {
  Mp4RecordState& r = g_mp4Record;
  bool closed = false;
  {
    std::unique_lock lock(r.lock);
    if (r.open) {
      MP4Encoder_FileClose(&r);
      closed = true;
    }
    if (g_hooks.SetRecordStopTimer != nullptr) g_hooks.SetRecordStopTimer(0xFFFF);
    if (g_hooks.SetRecordKeepAlive != nullptr) g_hooks.SetRecordKeepAlive(-1);
  }
  if (closed) flush_card();
  if (g_hooks.DeInitAACEncoder != nullptr) g_hooks.DeInitAACEncoder();
}

void MP4RecordKeepAlive() {
  if (g_hooks.SetRecordKeepAlive != nullptr) g_hooks.SetRecordKeepAlive(MP4_RECORD_KEEPALIVE_TICKS);
}

uint8_t GetMP4RecordState() { return g_mp4Record.open; }

void MP4Encoder_WriteVideo(const uint8_t* nal, uint32_t length, int nalType) {
  // A NAL unit is its 4-byte start code, a header byte and a body.
  if (nal == nullptr || length <= 5 || std::memcmp(nal, kStartCode, 4) != 0) return;
  Mp4RecordState& r = g_mp4Record;
  std::unique_lock lock(r.lock);
  if (!r.open) return;
  switch (nalType) {
    case 7:
      // Profile, compatibility and level follow the NAL header.
      if (!r.spsAdded && length >= 8 && length - 4 <= UINT16_MAX) add_track(r, nal + 4, length - 4);
      break;
    case 8:
      if (r.spsAdded && !r.ppsAdded && length - 4 <= UINT16_MAX) {
        r.ppsAdded = 1;
        MP4AddH264PictureParameterSet(r.mp4, r.videoTrack, nal + 4, static_cast<uint16_t>(length - 4));
      }
      break;
    case 1:
    case 5:
      if (r.spsAdded && r.ppsAdded && !write_slice(r, nal, length, nalType == 5)) {
        lock.unlock();
        flush_card();
      }
      break;
    default:
      break;
  }
}
