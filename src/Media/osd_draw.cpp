// OSD shapes on a canvas slot: lines, rectangles, frames, arcs and radii,
// all made of OsdSetPixel writes (which ignore pixels outside the canvas).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "src/Media/osd.h"

namespace {

// Draws shapes on a registered canvas slot by writing single pixels through OsdSetPixel, once
// OsdGetCanvas has confirmed the handle. Lines clamp their end points to the canvas first.
// Rectangles and fills are built from lines, and arcs and radii sample one point per whole degree.
// None of these functions calls OsdUpdateCanvas.
int width_of(uint32_t size) { return static_cast<int>(size & 0xFFFF); }
// Sizes pack the width in the low 16 bits and the height in the high 16: 0x00280064 is 100 wide
// and 40 high.
int height_of(uint32_t size) { return static_cast<int>(size >> 16); }

void circle_point(int cx, int cy, int radius, int deg, int* x, int* y) {
  // Degrees are converted to radians. Canvas rows grow downward, so 90 degrees lands at (cx, cy +
  // radius), straight below the centre.
  const double a = deg * std::numbers::pi / 180.0;
  *x = cx + static_cast<int>(std::lround(radius * std::cos(a)));
  *y = cy + static_cast<int>(std::lround(radius * std::sin(a)));
}

}  // namespace

int OsdDrawLine(int handle, int x1, int y1, int x2, int y2, int thickness, uint32_t colour) {
  const MI_RGN_CanvasInfo_t* info = OsdGetCanvas(handle);
  if (!info) return 1;
  const int maxx = info->stSize.u16Width - 1;
  const int maxy = info->stSize.u16Height - 1;
  // End points are moved onto the canvas before drawing, so a line that runs off the edge is drawn
  // only up to the border.
  x1 = std::clamp(x1, 0, maxx), x2 = std::clamp(x2, 0, maxx);
  y1 = std::clamp(y1, 0, maxy), y2 = std::clamp(y2, 0, maxy);
  if (y1 == y2 || x1 == x2) {
    const bool horizontal = y1 == y2;
    // A thickness below 1 counts as 1. Extra thickness grows downward for a horizontal line and
    // rightward for a vertical one.
    for (int t = 0; t < std::max(1, thickness); ++t) {
      for (int x = std::min(x1, x2); x <= std::max(x1, x2); ++x) {
        for (int y = std::min(y1, y2); y <= std::max(y1, y2); ++y) {
          OsdSetPixel(handle, horizontal ? x : x + t, horizontal ? y + t : y, colour);
        }
      }
    }
    return 0;
  }
  // One pixel thick, from the smaller x and y corner.
  const int x0 = std::min(x1, x2), y0 = std::min(y1, y2);
  const int dx = std::abs(x2 - x1), dy = std::abs(y2 - y1);
  // dx is nonzero here, because vertical lines were handled above.
  const double slope = static_cast<double>(dy) / dx;
  // error gains the slope in each column. Each time it reaches 0, y steps and one is subtracted,
  // with an extra pixel in the same column if error stays nonnegative. For dx 4 and dy 2, the
  // pixels land at offsets (0,0), (1,1), (2,1), (3,2), (4,2).
  double error = -0.5;
  int y = y0;
  for (int x = x0; x <= x0 + dx; ++x) {
    OsdSetPixel(handle, x, y, colour);
    error += slope;
    while (error >= 0 && y < y0 + dy) {
      ++y;
      error -= 1.0;
      if (error >= 0) OsdSetPixel(handle, x, y, colour);
    }
  }
  return 0;
}

int OsdDrawRect(int handle, int x, int y, uint32_t size, int thickness, uint32_t colour) {
  if (!OsdGetCanvas(handle)) return 1;
  // The bottom and right edges sit at x + width - 1 and y + height - 1. Thick edges grow down and
  // right from these lines, past the box.
  const int x2 = x + width_of(size) - 1, y2 = y + height_of(size) - 1;
  OsdDrawLine(handle, x, y, x2, y, thickness, colour);
  OsdDrawLine(handle, x, y2, x2, y2, thickness, colour);
  OsdDrawLine(handle, x, y, x, y2, thickness, colour);
  OsdDrawLine(handle, x2, y, x2, y2, thickness, colour);
  return 0;
}

int OsdFillRect(int handle, int x, int y, uint32_t size, uint32_t colour) {
  if (!OsdGetCanvas(handle)) return 1;
  for (int row = 0; row < height_of(size); ++row) {
    OsdDrawLine(handle, x, y + row, x + width_of(size) - 1, y + row, 1, colour);
  }
  return 0;
}

int OsdDrawFrame(int handle, int x, int y, uint32_t size, int thickness, uint32_t colour) {
  if (!OsdGetCanvas(handle)) return 1;
  const int w = width_of(size), h = height_of(size);
  for (int row = 0; row < h; ++row) {
    // Unlike OsdDrawRect, the border stays inside the box: a pixel is set when it lies within
    // thickness of any edge. A 10x6 frame of thickness 2 fills rows 0, 1, 4 and 5, plus columns 0,
    // 1, 8 and 9 of rows 2 and 3.
    const bool full = row < thickness || row >= h - thickness;
    for (int col = 0; col < w; ++col) {
      if (full || col < thickness || col >= w - thickness) OsdSetPixel(handle, x + col, y + row, colour);
    }
  }
  return 0;
}

int OsdDrawArc(int handle, int cx, int cy, int radius, int startDeg, int endDeg, int thickness, uint32_t colour) {
  if (!OsdGetCanvas(handle)) return 1;
  for (int k = 0; k < std::max(1, thickness); ++k) {
    // One point per whole degree, so a large radius leaves gaps, and a start above the end draws
    // nothing. Each extra thickness pass shifts the arc one pixel up and left.
    for (int deg = startDeg; deg <= endDeg; ++deg) {
      int px, py;
      circle_point(cx, cy, radius, deg, &px, &py);
      OsdSetPixel(handle, px - k, py - k, colour);
    }
  }
  return 0;
}

int OsdDrawRadii(int handle, int cx, int cy, int radius, int startDeg, int endDeg, uint32_t colour) {
  if (!OsdGetCanvas(handle)) return 1;
  for (int deg = startDeg; deg <= endDeg; ++deg) {
    int px, py;
    circle_point(cx, cy, radius, deg, &px, &py);
    // Each spoke is a one-pixel line from the centre to the rim point.
    OsdDrawLine(handle, cx, cy, px, py, 1, colour);
  }
  return 0;
}

int OsdClearCanvas(int handle) {
  const MI_RGN_CanvasInfo_t* info = OsdGetCanvas(handle);
  if (!info) return 1;
  // ARGB1555 canvases are filled with 0x23 bytes and others with zero, over the whole stride times
  // height.
  const int fill = info->ePixelFmt == E_MI_RGN_PIXEL_FORMAT_ARGB1555 ? 0x23 : 0;
  std::memset(info->pVirtAddr, fill, static_cast<size_t>(info->u32Stride) * info->stSize.u16Height);
  return 0;
}
