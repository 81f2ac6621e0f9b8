// Picture store: one JPEG per capture under "/mnt/sdcard/DCIM/YYYYMMDD/HHMMSS.jpg".
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/board_root.h"
#include "platform/system.h"
#include "src/Media/mp4_record.h"
#include "src/Media/sd_card.h"

namespace {
// Buffers under 1024 bytes are dropped before any card check.
constexpr size_t kMinPicture = 1024;
}  // namespace

void SaveImageToSDCard(const uint8_t* jpeg, size_t length) {
  if (jpeg == nullptr || length < kMinPicture) return;
  int state = GetSDCardStatus();
  if (state == SD_STATUS_NO_CARD || state == SD_STATUS_NO_TABLE) return;
  PictureNameState& p = g_pictureName;
  std::unique_lock lock(p.lock);
  // Mode 1 applies the picture limit and may delete old pictures; any non-zero result skips the
  // save.
  if (FreeSize(1) != 0) return;
  MakeRecordFileName(1, &p);
  std::error_code ec;
  // The error-code form does not throw; if the folder cannot be made, the fopen below fails and
  // nothing is written.
  std::filesystem::create_directories(plat_path(p.recordDir), ec);
  std::printf("%s %s\n", p.recordDir, p.recordName);
  std::string path = std::string(p.recordDir) + "/" + p.recordName;
  std::printf("Image File Name: %s\n", path.c_str());
  if (FILE* f = plat_fopen(path.c_str(), "wb+")) {
    std::fwrite(jpeg, 1, length, f);
    std::fclose(f);
  }
  plat_sync();
}
