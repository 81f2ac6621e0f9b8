#pragma once
// Test pictures: a plain scene (gradient with coloured objects that are no
// marker) and the test marker, a square of saturated magenta.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

struct RgbPicture {
  int w, h;
  std::vector<uint8_t> px;  // packed R, G, B

  RgbPicture(int width, int height) : w(width), h(height), px(size_t(width) * height * 3) {}

  void fill(int x0, int y0, int rw, int rh, uint8_t r, uint8_t g, uint8_t b) {
    for (int y = std::max(y0, 0); y < std::min(y0 + rh, h); ++y)
      for (int x = std::max(x0, 0); x < std::min(x0 + rw, w); ++x) {
        uint8_t* p = &px[(size_t(y) * w + x) * 3];
        p[0] = r;
        p[1] = g;
        p[2] = b;
      }
  }

  void marker(int x0, int y0, int size) { fill(x0, y0, size, size, 255, 0, 255); }
};

// A grey gradient with red, blue, white, black, skin-coloured and pink objects.
inline RgbPicture plain_scene(int w, int h) {
  RgbPicture p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto v = uint8_t(60 + (x * 120) / w + (y * 60) / h);
      p.fill(x, y, 1, 1, v, v, uint8_t(v * 9 / 10));
    }
  p.fill(20, 20, 70, 90, 230, 20, 20);
  p.fill(120, 30, 60, 60, 20, 40, 230);
  p.fill(200, 150, 80, 100, 250, 250, 250);
  p.fill(300, 40, 50, 120, 10, 10, 10);
  p.fill(380, 100, 64, 96, 225, 172, 140);
  p.fill(30, 180, 80, 80, 255, 160, 210);
  return p;
}

// BT.601 video-range YUV 4:2:0 semi-planar (U, V interleaved) of an RGB picture,
// chroma from the top-left pixel of each 2x2 group.
struct Nv12Picture {
  int w, h;
  std::vector<uint8_t> y, uv;
};

inline Nv12Picture to_nv12(const RgbPicture& p) {
  Nv12Picture out{p.w, p.h, std::vector<uint8_t>(size_t(p.w) * p.h),
                  std::vector<uint8_t>(size_t((p.w + 1) / 2 * 2) * ((p.h + 1) / 2))};
  auto at = [&](int x, int y, int c) { return double(p.px[(size_t(y) * p.w + x) * 3 + c]); };
  auto u8 = [](double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); };
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      double r = at(x, y, 0), g = at(x, y, 1), b = at(x, y, 2);
      out.y[size_t(y) * p.w + x] = u8(16 + 0.257 * r + 0.504 * g + 0.098 * b);
      if (x % 2 == 0 && y % 2 == 0) {
        size_t i = size_t(y / 2) * ((p.w + 1) / 2 * 2) + x;
        out.uv[i] = u8(128 - 0.148 * r - 0.291 * g + 0.439 * b);
        out.uv[i + 1] = u8(128 + 0.439 * r - 0.368 * g - 0.071 * b);
      }
    }
  return out;
}
