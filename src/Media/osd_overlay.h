#pragma once
// Overlays blended into the video: the time stamp (regions 4 and 5) and the
// lock and gate pictures (row 0 the lock picture, row 1 the gate picture).
#include <cstddef>
#include <cstdint>
#include <ctime>

inline constexpr int kPictureRows = 2;
inline constexpr int16_t kCountdownIdle = -1;
inline constexpr int kBlinkTicks = 50;  // 10 ms ticks between blink steps

struct PictureOverlay {
  uint8_t shown;
  int largeRegion, smallRegion;
  int largeX, largeY;
  int smallX, smallY;
  int largeWidth, largeHeight;
  int smallWidth, smallHeight;
  char largeBmp[32];
  char smallBmp[32];
  int16_t blinkCountdown;     // 10 ms ticks, -1 idle
  int16_t durationCountdown;  // 10 ms ticks, -1 idle
};

extern PictureOverlay gPictureOverlay[kPictureRows];
extern const int gPictureOverlayCount;

// Creates and attaches the time-stamp regions and starts their thread.
// 0, or the first failing step's error.
int OsdRegionInit();

// Shows the row's picture; a non-zero blink or duration (10 ms ticks) arms
// its blink step or display time.
void OsdPictureShow(int row, int blink, int duration);
void OsdPictureHide(int row);
// One 10 ms tick of both rows' countdowns.
void OsdPictureTick();

// Time-stamp text of a moment: "DD-MM-YYYY HH:MM:SS", or " " with the
// watermark off.
void OsdStampText(const struct tm& now, bool watermark, char* out, size_t size);
// Microseconds to sleep before the next stamp after an update that took
// elapsedUs.
long OsdStampNextInterval(long elapsedUs);
