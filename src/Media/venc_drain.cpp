// venc_channel_func: drains the three encoder channels. H.264 frames go into
// ring-buffer channels 0 and 1 while call control lets video through, main
// stream frames also into the open MP4 recording; an armed capture writes the
// next JPEG picture to the snapshot file.
#include <sys/prctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "platform/board_root.h"
#include "platform/mi_venc.h"
#include "platform/system.h"
#include "src/Common/AppLog.h"
#include "src/Media/h264_idr_split.h"
#include "src/Media/media_clock.h"
#include "src/Media/mp4_record.h"
#include "src/Media/sd_card.h"
#include "src/Media/video_pipeline_internal.h"

namespace {

constexpr MI_VENC_CHN kMainChn = 0;
constexpr MI_VENC_CHN kSubChn = 1;
constexpr MI_VENC_CHN kJpegChn = 2;
constexpr MI_VENC_CHN kChannels[] = {kMainChn, kSubChn, kJpegChn};
// select waits at most 200 ms, so KeepRunning is checked again even when no frames arrive.
constexpr int kSelectTimeoutUs = 200000;
constexpr MI_S32 kGetStreamTimeoutMs = 40;
// At most 8 packs are taken per fetch; the rest stay queued for the next round.
constexpr size_t kMaxPacks = 8;
// Only the first 1 MiB goes to the SD card copy; the snapshot file gets the whole pack.
constexpr size_t kSnapshotMax = 1024 * 1024;

// Run flag, restart pause flag and its acknowledgement.
struct DrainControl : WorkerControl {
  // Cleared by the thread as it exits, so VencDrainPause stops waiting for a thread that is gone.
  bool running = false;  // the thread is alive
  // A count, so each VencDrainPause needs its own VencDrainResume before draining resumes.
  int pauses = 0;        // pause requests outstanding
  bool parked = false;   // the thread acknowledges a pause
};

// Lives for the whole process, like the thread it controls.
DrainControl& Control() {
  static auto* c = new DrainControl;
  return *c;
}

// A null hook counts as false.
bool Flag(bool (*read)()) { return read && read(); }

// P slices go to the recorder as they are. An I-slice pack is split so the recorder gets SPS, PPS
// and IDR as three separate units in that order. Any other NAL type is not recorded.
void WriteToRecorder(const MI_VENC_Pack_t& pack, int nalType) {
  if (nalType == E_MI_VENC_H264E_NALU_PSLICE) {
    MP4Encoder_WriteVideo(pack.pu8Addr, pack.u32Len, nalType);
    return;
  }
  if (nalType != E_MI_VENC_H264E_NALU_ISLICE) return;
  IdrParts parts;
  if (SplitIdrPack({pack.pu8Addr, pack.u32Len}, &parts) != 0) {
    APP_LOG_ERR("IDR pack of %u bytes without SPS, PPS and IDR in order: not recorded", pack.u32Len);
    return;
  }
  MP4Encoder_WriteVideo(parts.sps.data(), static_cast<uint32_t>(parts.sps.size()), E_MI_VENC_H264E_NALU_SPS);
  MP4Encoder_WriteVideo(parts.pps.data(), static_cast<uint32_t>(parts.pps.size()), E_MI_VENC_H264E_NALU_PPS);
  MP4Encoder_WriteVideo(parts.idr.data(), static_cast<uint32_t>(parts.idr.size()), E_MI_VENC_H264E_NALU_ISLICE);
}

void HandleH264Pack(MI_VENC_CHN chn, const MI_VENC_Pack_t& pack) {
  const VideoHooks& hooks = VideoHooksGet();
  const int nalType = pack.stDataType.eH264EType;
  MediaFrame frame{};
  frame.type = nalType == E_MI_VENC_H264E_NALU_ISLICE ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME;
  frame.data = pack.pu8Addr;
  frame.size = pack.u32Len;
  // The timestamp is the media clock at drain time.
  frame.pts = MediaClockUs();
  // Frames reach the ring buffer only with no IDR countdown running, both flags true and the hook
  // set. Recording below does not depend on these.
  if (!IdrCountdownRunning() && Flag(hooks.Online) && Flag(hooks.VideoActive) && hooks.PutFrameToRingBuffer) {
    hooks.PutFrameToRingBuffer(chn, &frame);
  }
  if (chn == kMainChn && GetMP4RecordState()) WriteToRecorder(pack, nalType);
}

// Temporary file, then rename: a reader never sees half a picture.
bool WriteSnapshot(const MI_VENC_Pack_t& pack) {
  const std::string path = plat_path(kSnapshotPath);
  const std::string temp = path + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(pack.pu8Addr, 1, pack.u32Len, f) == pack.u32Len;
  // fclose is checked as well, since buffered bytes are flushed there; on any failure the
  // temporary file is removed.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

void HandleJpegPack(const MI_VENC_Pack_t& pack) {
  // The capture request is taken only when no IDR countdown runs, so a request waits through the
  // countdown for a later JPEG.
  if (IdrCountdownRunning() || !TakeCaptureRequest()) return;
  APP_LOG_INFO("Capture %s", kSnapshotPath);
  if (!WriteSnapshot(pack)) {
    APP_LOG_ERR("cannot write %s", kSnapshotPath);
    return;
  }
  SaveImageToSDCard(pack.pu8Addr, std::min<size_t>(pack.u32Len, kSnapshotMax));
  plat_sync();
}

void DrainChannel(MI_VENC_CHN chn) {
  MI_VENC_ChnStat_t stat{};
  // An empty channel or a failed query skips the fetch.
  if (MI_VENC_Query(chn, &stat) != MI_SUCCESS || stat.u32CurPacks == 0) return;
  std::array<MI_VENC_Pack_t, kMaxPacks> packs{};
  MI_VENC_Stream_t stream{packs.data(), std::min<MI_U32>(stat.u32CurPacks, kMaxPacks), 0};
  if (MI_VENC_GetStream(chn, &stream, kGetStreamTimeoutMs) != MI_SUCCESS) return;
  for (MI_U32 i = 0; i < stream.u32PackCount; ++i) {
    if (chn == kJpegChn) {
      HandleJpegPack(packs[i]);
    } else {
      HandleH264Pack(chn, packs[i]);
    }
  }
  // Released after every pack is handled, since the handlers read pu8Addr in place.
  MI_VENC_ReleaseStream(chn, &stream);
}

// False once the run flag is cleared; parks while a pause is requested.
bool KeepRunning() {
  DrainControl& c = Control();
  std::unique_lock lock(c.mutex);
  if (c.pauses > 0 && c.run) {
    c.parked = true;
    c.changed.notify_all();
    c.changed.wait(lock, [&] { return c.pauses == 0 || !c.run; });
    c.parked = false;
  }
  return c.run;
}

void venc_channel_func() {
  prctl(PR_SET_NAME, "venc_channel_func");
  APP_LOG_INFO("PID = %u", static_cast<unsigned>(gettid()));
  while (KeepRunning()) {
    fd_set set;
    FD_ZERO(&set);
    int top = -1;
    for (MI_VENC_CHN chn : kChannels) {
      const int fd = MI_VENC_GetFd(chn);
      if (fd < 0) continue;
      FD_SET(fd, &set);
      top = std::max(top, fd);
    }
    timeval timeout{0, kSelectTimeoutUs};
    // Timeout or error: back to KeepRunning. With no channel fd, top stays -1 and select only
    // sleeps for the timeout.
    if (select(top + 1, &set, nullptr, nullptr, &timeout) <= 0) continue;
    for (MI_VENC_CHN chn : kChannels) {
      const int fd = MI_VENC_GetFd(chn);
      if (fd >= 0 && FD_ISSET(fd, &set)) DrainChannel(chn);
    }
  }
  DrainControl& c = Control();
  std::lock_guard lock(c.mutex);
  // Clearing running under the lock and notifying releases any VencDrainPause still waiting.
  c.running = false;
  c.changed.notify_all();
}

}  // namespace

void VencDrainStart() {
  DrainControl& c = Control();
  {
    std::lock_guard lock(c.mutex);
    // Set before the thread starts, so a pause right after start waits for parking instead of
    // returning at once.
    c.running = true;
  }
  c.Start(venc_channel_func);
}

void VencDrainStop() { Control().Stop(); }

// Blocks until the thread has parked, or at once when it is not running.
void VencDrainPause() {
  DrainControl& c = Control();
  std::unique_lock lock(c.mutex);
  ++c.pauses;
  c.changed.wait(lock, [&] { return c.parked || !c.running; });
}

void VencDrainResume() {
  DrainControl& c = Control();
  {
    std::lock_guard lock(c.mutex);
    // Never goes below zero. The notify wakes the parked thread, which resumes only when the count
    // is 0.
    if (c.pauses > 0) --c.pauses;
  }
  c.changed.notify_all();
}
