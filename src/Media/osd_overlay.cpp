// Time-stamp regions with their update thread, and the lock and gate
// pictures shown from BMP files with pure red transparent.
#include "src/Media/osd_overlay.h"

#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/mi_rgn.h"
#include "src/Control/AppThread.h"
#include "src/Control/UserSettings.h"
#include "src/Media/loadbmp/loadbmp.h"
#include "src/Media/osd.h"

// Runs two kinds of overlay on VPE ports. Time-stamp regions are created at start-up and redrawn
// about once a second by a worker thread. Picture rows each show a large and a small BMP region,
// on ports 0 and 1. Only one picture row is shown at a time, because OsdPictureShow hides the
// others. OsdPictureTick treats each call as one tick and counts down each row's blink and
// duration. The picture calls share a recursive mutex, because Tick calls Show and Hide, and Show
// calls Hide, while the lock is already held.
PictureOverlay gPictureOverlay[kPictureRows] = {
    {0, 0, 1, 40, 50, 20, 25, 100, 100, 50, 50, "/customer/res/LOCK_L.bmp", "/customer/res/LOCK_S.bmp",
     kCountdownIdle, kCountdownIdle},
    {0, 2, 3, 40, 50, 20, 25, 100, 100, 50, 50, "/customer/res/GATE_L.bmp", "/customer/res/GATE_S.bmp",
     kCountdownIdle, kCountdownIdle},
};
const int gPictureOverlayCount = kPictureRows;

namespace {

constexpr MI_U32 kLayer = 100;
// In ARGB4444 this is the same red with the alpha nibble cleared, so pure red pixels become
// transparent.
constexpr uint16_t kTransparentRed = 0x0F00;
constexpr uint16_t kOpaqueRed = 0xFF00;
constexpr uint32_t kStampColour = 0xFFFF;  // opaque white
// Microseconds waited before the first stamp, and again whenever the elapsed time is unusable.
constexpr long kFirstInterval = 980000;

struct StampRegion {
  int handle;
  int width, height;
  int fontSize;
  MI_U32 ports[2];
  int portCount;
  MI_U32 x, y;
};

// Region 4 is 600x40 on port 0 with font size 1; region 5 is 200x40 on ports 1 and 2 with font
// size 0.
constexpr StampRegion kStampRegions[] = {
    {4, 600, 40, 1, {0}, 1, 20, 10},
    {5, 200, 40, 0, {1, 2}, 2, 6, 4},
};

// Serialises showing and hiding of the pictures.
std::recursive_mutex g_picture_mutex;

MI_RGN_ChnPort_t vpe_port(MI_U32 port) { return {E_MI_MODULE_ID_VPE, 0, 0, static_cast<MI_S32>(port)}; }

MI_RGN_Attr_t osd_attr(int width, int height) {
  MI_RGN_Attr_t attr{};
  attr.eType = E_MI_RGN_TYPE_OSD;
  attr.stOsdInitParam.ePixelFmt = E_MI_RGN_PIXEL_FORMAT_ARGB4444;
  attr.stOsdInitParam.stSize = {static_cast<MI_U16>(width), static_cast<MI_U16>(height)};
  return attr;
}

// Creates an ARGB4444 region, registers its canvas and attaches it shown.
MI_S32 create_attached(int handle, int width, int height, const MI_U32* ports, int portCount, MI_U32 x, MI_U32 y) {
  const MI_RGN_Attr_t attr = osd_attr(width, height);
  // A failed create returns at once. A failed attach returns with the region still created, and
  // the caller must remove it.
  if (MI_S32 rc = MI_RGN_Create(static_cast<MI_RGN_HANDLE>(handle), &attr)) return rc;
  // Registering the canvas lets OsdGetCanvas and OsdDrawText reach this handle.
  OsdCanvasRegister(handle, &attr);
  MI_RGN_ChnPortParam_t param{};
  param.bShow = MI_TRUE;
  param.stPoint = {x, y};
  param.stOsdChnPort.u32Layer = kLayer;
  for (int i = 0; i < portCount; ++i) {
    const MI_RGN_ChnPort_t port = vpe_port(ports[i]);
    if (MI_S32 rc = MI_RGN_AttachToChn(static_cast<MI_RGN_HANDLE>(handle), &port, &param)) return rc;
  }
  return MI_SUCCESS;
}

void draw_stamp(const char* text) {
  for (const StampRegion& r : kStampRegions) {
    MI_RGN_CanvasInfo_t* canvas = OsdGetCanvas(r.handle);
    if (!canvas) continue;
    // Zeroed ARGB4444 pixels have alpha 0, which wipes the previous text before the new text is
    // drawn. Every region is redrawn before any of them is updated.
    std::memset(canvas->pVirtAddr, 0, static_cast<size_t>(canvas->u32Stride) * canvas->stSize.u16Height);
    OsdDrawText(r.handle, 0, 0, text, kStampColour, r.fontSize);
  }
  for (const StampRegion& r : kStampRegions) MI_RGN_UpdateCanvas(static_cast<MI_RGN_HANDLE>(r.handle));
}

void ST_UpdateRgnOsdProcExt() {
  long interval = kFirstInterval;
  // The loop ends when AppSleepUntil returns false. Each wait is set from how long the last redraw
  // took.
  while (AppSleepUntil(std::chrono::steady_clock::now() + std::chrono::microseconds(interval))) {
    struct timeval start {};
    gettimeofday(&start, nullptr);
    const time_t now = start.tv_sec;
    struct tm local {};
    if (!localtime_r(&now, &local)) {
      std::printf("localtime error\n");
      return;
    }
    char text[32];
    OsdStampText(local, AlarmSettings.watermarkOnOff != 0, text, sizeof text);
    draw_stamp(text);
    struct timeval end {};
    gettimeofday(&end, nullptr);
    // The time spent formatting and drawing, in microseconds, decides the next wait.
    interval = OsdStampNextInterval((end.tv_sec - start.tv_sec) * 1000000L + (end.tv_usec - start.tv_usec));
  }
}

// The picture file as an ARGB4444 bitmap with pure red made transparent.
MI_S32 set_picture(int handle, const char* path, int width, int height) {
  BmpHeader header{};
  // The BMP must fit within the region's size, or nothing is loaded.
  if (OSD_ReadBmpHeader(path, &header) != 0 || header.width <= 0 || header.width > width || header.height <= 0 ||
      header.height > height) {
    return -1;
  }
  OsdImage image{};
  if (LoadImageEx(path, &image, kOsdArgb4444) != 0) return -1;
  auto* pixels = reinterpret_cast<uint16_t*>(image.data.data());
  // Two bytes per ARGB4444 pixel. Only exactly opaque pure red is changed.
  for (size_t i = 0; i < image.data.size() / 2; ++i) {
    if (pixels[i] == kOpaqueRed) pixels[i] = kTransparentRed;
  }
  MI_RGN_Bitmap_t bitmap{E_MI_RGN_PIXEL_FORMAT_ARGB4444, {image.width, image.height}, image.data.data()};
  return MI_RGN_SetBitMap(static_cast<MI_RGN_HANDLE>(handle), &bitmap);
}

// Detaches and destroys a picture region; returns the first error.
MI_S32 remove_region(int handle, MI_U32 port) {
  const MI_RGN_ChnPort_t p = vpe_port(port);
  // Stops at the first error, so a failed detach leaves both the region and its slot in place.
  if (MI_S32 rc = MI_RGN_DetachFromChn(static_cast<MI_RGN_HANDLE>(handle), &p)) return rc;
  return OsdCanvasRelease(handle);
}

void stop_countdowns(PictureOverlay& o) {
  o.blinkCountdown = kCountdownIdle;
  o.durationCountdown = kCountdownIdle;
}

// Removes whatever a failed show left behind, so the next show starts clean.
void undo_show(const PictureOverlay& o) {
  for (int handle : {o.largeRegion, o.smallRegion}) {
    // Cleanup follows the show layout: the large region on port 0, the small one on port 1. Errors
    // are ignored, and a region with no registered slot is destroyed directly.
    const MI_RGN_ChnPort_t port = vpe_port(handle == o.largeRegion ? 0 : 1);
    MI_RGN_DetachFromChn(static_cast<MI_RGN_HANDLE>(handle), &port);
    if (OsdCanvasRelease(handle) != 0) MI_RGN_Destroy(static_cast<MI_RGN_HANDLE>(handle));
  }
}

}  // namespace

void OsdStampText(const struct tm& now, bool watermark, char* out, size_t size) {
  if (!watermark) {
    // A single space replaces the stamp when the watermark is off.
    std::snprintf(out, size, " ");
    return;
  }
  // tm_mon counts from 0 and tm_year from 1900. The result is day-month-year and time, 19
  // characters, which fits the 32-byte buffer.
  std::snprintf(out, size, "%02d-%02d-%04d %02d:%02d:%02d", now.tm_mday, now.tm_mon + 1, now.tm_year + 1900,
                now.tm_hour, now.tm_min, now.tm_sec);
}

long OsdStampNextInterval(long elapsedUs) {
  // Waits out the rest of the second: 12000 µs of work gives a 988000 µs wait. A second or more of
  // work gives a 10000 µs retry. Zero or negative elapsed time, such as after a clock step, falls
  // back to kFirstInterval.
  if (elapsedUs >= 1 && elapsedUs <= 999999) return 1000000 - elapsedUs;
  if (elapsedUs > 999999) return 10000;
  return kFirstInterval;
}

int OsdRegionInit() {
  for (const StampRegion& r : kStampRegions) {
    // The first region that fails stops the setup, and its code is returned before the thread is
    // started.
    if (MI_S32 rc = create_attached(r.handle, r.width, r.height, r.ports, r.portCount, r.x, r.y)) return rc;
  }
  StartAppThread("ST_UpdateRgnOsdProcExt", ST_UpdateRgnOsdProcExt);
  return 0;
}

void OsdPictureShow(int row, int blink, int duration) {
  if (row < 0 || row >= kPictureRows) return;
  std::lock_guard lock(g_picture_mutex);
  PictureOverlay& o = gPictureOverlay[row];
  // If the row is already shown, this returns without touching its countdowns.
  if (o.shown) return;
  for (int other = 0; other < kPictureRows; ++other) {
    if (other != row && gPictureOverlay[other].shown) {
      OsdPictureHide(other);
      stop_countdowns(gPictureOverlay[other]);
    }
  }
  const MI_U32 large_port = 0, small_port = 1;
  // The steps run in order and stop at the first failure, after which undo_show removes both
  // regions.
  if (create_attached(o.largeRegion, o.largeWidth, o.largeHeight, &large_port, 1, o.largeX, o.largeY) ||
      set_picture(o.largeRegion, o.largeBmp, o.largeWidth, o.largeHeight) ||
      create_attached(o.smallRegion, o.smallWidth, o.smallHeight, &small_port, 1, o.smallX, o.smallY) ||
      set_picture(o.smallRegion, o.smallBmp, o.smallWidth, o.smallHeight)) {
    undo_show(o);
    return;
  }
  o.shown = 1;
  // A zero blink or duration leaves that countdown as it was.
  if (blink) o.blinkCountdown = static_cast<int16_t>(blink);
  if (duration) o.durationCountdown = static_cast<int16_t>(duration);
}

void OsdPictureHide(int row) {
  if (row < 0 || row >= kPictureRows) return;
  std::lock_guard lock(g_picture_mutex);
  PictureOverlay& o = gPictureOverlay[row];
  // The row is marked hidden even if removal fails. The small region is removed only after the
  // large one succeeds.
  o.shown = 0;
  if (remove_region(o.largeRegion, 0) == MI_SUCCESS) remove_region(o.smallRegion, 1);
}

void OsdPictureTick() {
  std::lock_guard lock(g_picture_mutex);
  for (int row = 0; row < kPictureRows; ++row) {
    PictureOverlay& o = gPictureOverlay[row];
    // A finished duration stops both countdowns and hides the row.
    if (o.durationCountdown > 0 && --o.durationCountdown == 0) {
      stop_countdowns(o);
      OsdPictureHide(row);
    }
    // A finished blink toggles the row, and the blink count restarts at kBlinkTicks. Showing it
    // again hides any other shown row and stops that row's countdowns.
    if (o.blinkCountdown > 0 && --o.blinkCountdown == 0) {
      if (o.shown) {
        OsdPictureHide(row);
      } else {
        OsdPictureShow(row, kBlinkTicks, 0);
      }
      o.blinkCountdown = kBlinkTicks;
    }
  }
}
