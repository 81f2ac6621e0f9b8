// Firmware upgrade from the cloud: the media system is taken down, the image
// is downloaded into a file and verified (the SDK's keyed digest through the
// finish result, the size always, the MD5 when the cloud gave one) before the
// customer partition's upgrade script runs; a failed upgrade brings the media back.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/board_root.h"
#include "platform/command.h"
#include "src/Common/HexText.h"
#include "src/Control/LedStatus.h"
#include "src/Control/LedThread.h"
#include "src/Control/SdkGlue.h"
#include "src/Media/audio.h"
#include "src/Media/mp4_record.h"
#include "src/Media/video_analysis.h"
#include "src/Media/video_pipeline.h"
#include "zubo_base/uni_md5.h"

namespace {

constexpr const char* kUpgradeFile = "/dev/QX410KP_APP.bin";
constexpr const char* kUpgradeScript = "/customer/upgrade.sh";
constexpr const char* kDropCaches = "echo 1 > /proc/sys/vm/drop_caches";

// The download in progress (one at a time).
struct Download {
  FILE* file = nullptr;
  bool writeFailed = false;
  int ledPattern = 0;  // shown before the upgrade began
  std::atomic<bool> busy{false};  // from the offer taken until its finish
};
Download gDownload;

// The URL's query holds the download's signature: never logged.
std::string UrlForLog(const FwUpgradeInfo* fw) {
  const std::string url(fw->fw_url, strnlen(fw->fw_url, sizeof fw->fw_url));
  return url.substr(0, url.find('?'));
}

void RestoreMediaSystem() {
  std::printf("Err:upgrade failed, media system restarted\r\n");
  SysInit();
  SetVideoDynamicsInfo(0);
  VideoInit();
  AudioInit();
  StartVideoAnalysis();
  SetLedStatus(gDownload.ledPattern);
}

// Drops the partial image and brings the media back.
void AbandonDownload(Download* d) {
  if (d->file != nullptr) std::fclose(d->file);
  d->file = nullptr;
  std::remove(plat_path(kUpgradeFile).c_str());
  RestoreMediaSystem();
}

// The MD5 of a file as lower-case hex and its size; false when it cannot be read.
bool FileMd5(const char* path, std::string* hex, uint64_t* size) {
  FILE* f = plat_fopen(path, "rb");
  if (f == nullptr) return false;
  UniMd5Ctx ctx;
  uni_md5_init(&ctx);
  uint8_t block[4096];
  *size = 0;
  for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0; *size += n) uni_md5_update(&ctx, block, uint32_t(n));
  const bool readOk = std::ferror(f) == 0;
  std::fclose(f);
  uint8_t digest[16];
  uni_md5_final(&ctx, digest);
  *hex = HexText(digest, sizeof digest);
  return readOk;
}

// The written file has the announced size, and the announced MD5 when there is
// one. The image is read back only for an MD5: the cloud gives none, and the
// pass over a whole image took a quarter of the upgrade's time.
bool ImageVerified(const FwUpgradeInfo* fw) {
  std::string expected(fw->fw_md5, strnlen(fw->fw_md5, sizeof fw->fw_md5));
  for (char& c : expected) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string actual;
  uint64_t size = 0;
  bool readOk = false;
  if (expected.empty()) {
    struct stat st {};
    readOk = stat(plat_path(kUpgradeFile).c_str(), &st) == 0;
    size = uint64_t(st.st_size);
  } else {
    readOk = FileMd5(kUpgradeFile, &actual, &size);
  }
  if (!readOk || size != fw->file_size || expected != actual) {
    std::printf("Err:image refused: size %llu of %u, md5 %s\r\n", static_cast<unsigned long long>(size),
                fw->file_size, actual.c_str());
    return false;
  }
  return true;
}

int UpgradeDataCb(const FwUpgradeInfo* fw, uint32_t totalLen, uint32_t offset, const uint8_t* data, uint32_t len,
                  uint32_t* remain, void* priv) {
  std::printf("Dbg:Rev File Data\r");
  std::printf("Dbg:total_len:%d  fw_url:%s\r\n", int(totalLen), UrlForLog(fw).c_str());
  std::printf("Dbg:Offset:%d Len:%d\r\n", int(offset), int(len));
  zubo_ipc_upgrade_progress_report(UpgradeProgress(offset, totalLen));
  if (remain != nullptr) *remain = 0;
  auto* d = static_cast<Download*>(priv);
  const bool written = d->file != nullptr && (len == 0 || data != nullptr) &&
                       fseeko(d->file, off_t(offset), SEEK_SET) == 0 && std::fwrite(data, 1, len, d->file) == len;
  if (!written) {
    d->writeFailed = true;
    std::printf("Err:cannot write %u bytes at %u\r\n", len, offset);
    return -1;
  }
  return 0;
}

void FinishDownload(const FwUpgradeInfo* fw, int result, Download* d) {
  if (d->file != nullptr && std::fclose(d->file) != 0) d->writeFailed = true;
  d->file = nullptr;
  std::printf("Dbg:Upgrade Finish\r");
  std::printf("Dbg:download_result:%d fw_url:%s\r\n", result, UrlForLog(fw).c_str());
  if (result != 0 || d->writeFailed || !ImageVerified(fw)) {
    AbandonDownload(d);
    return;
  }
  zubo_ipc_upgrade_progress_report(100);
  plat_shell("sync");
  plat_shell(kDropCaches);
  // The script replaces the program and restarts the unit; without it, or
  // when it fails, the unit goes on with the old program.
  FILE* script = plat_fopen(kUpgradeScript, "rb");
  if (script == nullptr) {
    RestoreMediaSystem();
    return;
  }
  std::fclose(script);
  plat_shell("cp /customer/upgrade.sh /dev/");
  if (plat_shell("/dev/upgrade.sh") != 0) RestoreMediaSystem();
}

void UpgradeFinishCb(const FwUpgradeInfo* fw, int result, void* priv) {
  auto* d = static_cast<Download*>(priv);
  FinishDownload(fw, result, d);
  d->busy.store(false);
}

}  // namespace

uint32_t UpgradeProgress(uint32_t offset, uint32_t total) {
  return uint32_t(uint64_t(offset) * 100 / (uint64_t(total) + 1));
}

int IPC_APP_upgrade_inform_cb(const FwUpgradeInfo* fw) {
  if (fw == nullptr) return -1;
  // A second offer while the image is being written must not touch it.
  if (gDownload.busy.exchange(true)) {
    std::printf("Err:upgrade already in progress\r\n");
    return -1;
  }
  std::printf("Dbg:Rev Upgrade Info\r");
  std::printf("Dbg:fw->fw_url:%s\r\n", UrlForLog(fw).c_str());
  std::printf("Dbg:fw->fw_md5:%.*s\r\n", int(sizeof fw->fw_md5), fw->fw_md5);
  std::printf("Dbg:fw->sw_ver:%.*s\r\n", int(sizeof fw->sw_ver), fw->sw_ver);
  std::printf("Dbg:fw->file_size:%u\r\n", fw->file_size);
  gDownload.ledPattern = GetLedStatus();
  SetAllLeds(0);
  SetLedStatus(kLedAllBlink);
  MP4RecordStop();
  SysDeInit();
  plat_shell(kDropCaches);
  gDownload.writeFailed = false;
  gDownload.file = plat_fopen(kUpgradeFile, "wb");
  if (gDownload.file == nullptr) {
    std::printf("Err:cannot open %s\r\n", kUpgradeFile);
    RestoreMediaSystem();
    gDownload.busy.store(false);
    return -1;
  }
  const int rc = zubo_ipc_upgrade_start(fw, UpgradeDataCb, UpgradeFinishCb, &gDownload);
  if (rc != 0) {
    AbandonDownload(&gDownload);
    gDownload.busy.store(false);
  }
  return rc;
}
