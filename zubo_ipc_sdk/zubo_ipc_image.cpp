/*
 * Small image operations on 8-bit camera planes: resizing a luma plane (and, on request, the two
 * quarter-size chroma planes that follow it in I420 order) by nearest neighbour or bicubic
 * convolution, cleaning a centred square for QR-code reading, converting planar YUV into separate
 * blue, green and red planes, drawing black rectangle outlines, cropping NV12, and stamping an
 * ARGB1555 bitmap onto a 3-byte-per-pixel image. The QR path calls the bicubic resize for its
 * optional 2x upscale. Every entry checks its pointers and sizes first and reports IMAGE_ERR_*
 * codes, or UNI_MALLOC_FAILED when a work buffer cannot be had.
 */
#include "zubo_ipc_sdk/zubo_ipc_image.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "zubo_adapter/uni_error.h"
#include "zubo_adapter/uni_log.h"

namespace {

// On x86-64 hosts the scaler also gets an AVX2 build, chosen at run time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VECTOR_CLONES __attribute__((target_clones("default", "avx2")))
#else
#define VECTOR_CLONES
#endif

// Accepted range of the QR binarisation threshold; a value outside it is refused with
// IMAGE_ERR_PARAM.
constexpr int kThresholdMin = 100;
constexpr int kThresholdMax = 150;
// Bicubic needs at least four source rows and columns, so that the tap clamp range 1..side-3 is
// not empty.
constexpr int kBicubicMinSide = 4;
constexpr int kBlock = 16;

// Planes come from malloc, so a plane released to a caller must be given back with free.
struct FreeDelete {
  void operator()(uint8_t* p) const { free(p); }
};
using Plane = std::unique_ptr<uint8_t, FreeDelete>;

Plane alloc_plane(size_t size) { return Plane(static_cast<uint8_t*>(malloc(size))); }

// ---- Scaling ----

// Cubic convolution kernel with a = -1.
double cubic(double t) {
  // Value 1 at t = 0, 0 at t = 1 and t = 2; at t = 0.5 it is 0.625 and at t = 1.5 it is -0.125.
  t = std::fabs(t);
  const double t2 = t * t;
  const double t3 = t2 * t;
  if (t < 1.0) return 1.0 - 2.0 * t2 + t3;
  if (t < 2.0) return 4.0 - 8.0 * t + 5.0 * t2 - t3;
  return 0.0;
}

// Per output position: the source index (clamped to 1..src - 3) and its four
// weights scaled by 256.
struct Taps {
  std::unique_ptr<int[]> index;
  std::unique_ptr<int[][4]> weight;
};

bool make_taps(int src, int dst, Taps* taps) {
  taps->index.reset(new (std::nothrow) int[dst]);
  taps->weight.reset(new (std::nothrow) int[dst][4]);
  if (!taps->index || !taps->weight) return false;
  for (int x = 0; x < dst; ++x) {
    const double p = static_cast<double>(x) * src / dst;
    const double f = p - std::floor(p);
    // The clamp keeps all four taps, index-1 to index+2, inside 0..src-1; the weights still come
    // from the unclamped fraction.
    taps->index[x] = std::clamp(static_cast<int>(std::floor(p)), 1, src - 3);
    const double at[4] = {f + 1.0, f, f - 1.0, f - 2.0};
    for (int k = 0; k < 4; ++k) taps->weight[x][k] = static_cast<int>(std::floor(256.0 * cubic(at[k])));
  }
  return true;
}

// The sum is separable: each needed source row is first weighted across (four
// columns per output column), then four such rows are weighted down. Integer
// arithmetic throughout, so the result equals the direct 16-tap sum. The rows
// weighted across live in a ring of four, each made once (output rows move
// down the source monotonically).
VECTOR_CLONES int bicubic_luma(const uint8_t* src, int src_w, int src_h, int dst_w, int dst_h, uint8_t* dst) {
  Taps cols;
  Taps rows;
  if (!make_taps(src_w, dst_w, &cols) || !make_taps(src_h, dst_h, &rows)) return UNI_MALLOC_FAILED;
  // Four rows of dst_w sums each: the source rows top..top+3 that the current output row needs.
  std::unique_ptr<int32_t[]> ring(new (std::nothrow) int32_t[static_cast<size_t>(4) * dst_w]);
  if (!ring) return UNI_MALLOC_FAILED;
  int held[4] = {-1, -1, -1, -1};  // source row of each ring slot
  const int* __restrict index = cols.index.get();
  const int(*__restrict weight)[4] = cols.weight.get();
  // Row r lives in slot r & 3; four consecutive rows always fall in four different slots, and a
  // row already held is reused rather than weighted again.
  const auto across = [&](int r) -> const int32_t* {
    int32_t* __restrict out = ring.get() + static_cast<size_t>(r & 3) * dst_w;
    if (held[r & 3] == r) return out;
    held[r & 3] = r;
    const uint8_t* __restrict line = src + static_cast<size_t>(r) * src_w;
    for (int x = 0; x < dst_w; ++x) {
      const uint8_t* at = line + index[x] - 1;
      const int* w = weight[x];
      // A position on a source column has one tap only.
      out[x] = (w[0] | w[2] | w[3]) == 0 ? w[1] * at[1] : w[0] * at[0] + w[1] * at[1] + w[2] * at[2] + w[3] * at[3];
    }
    return out;
  };
  // Both passes scale by 256, so a full sum is 65536 times the pixel value and >> 16 brings it
  // back; 1 << 24 is 256 << 16, so anything from 256 upward saturates at 255 and negatives give 0.
  // With weights {0, 256, 0, 0} on both axes a pixel p comes out as p.
  for (int y = 0; y < dst_h; ++y) {
    const int top = rows.index[y] - 1;
    const int32_t* __restrict r0 = across(top);
    const int32_t* __restrict r1 = across(top + 1);
    const int32_t* __restrict r2 = across(top + 2);
    const int32_t* __restrict r3 = across(top + 3);
    const int w0 = rows.weight[y][0];
    const int w1 = rows.weight[y][1];
    const int w2 = rows.weight[y][2];
    const int w3 = rows.weight[y][3];
    uint8_t* __restrict out = dst + static_cast<size_t>(y) * dst_w;
    const auto put = [out](int x, int32_t sum) {
      out[x] = sum >= (1 << 24) ? 255 : sum < 0 ? 0 : static_cast<uint8_t>(sum >> 16);
    };
    const auto one = [=](int x) { put(x, w1 * r1[x]); };
    const auto four = [=](int x) { put(x, w0 * r0[x] + w1 * r1[x] + w2 * r2[x] + w3 * r3[x]); };
    // Fixed-size blocks let the compiler use vector instructions; a row on a
    // source row has one tap only.
    const auto run = [dst_w](auto&& f) {
      int x = 0;
      for (; x + kBlock <= dst_w; x += kBlock) {
        for (int i = 0; i < kBlock; ++i) f(x + i);
      }
      for (; x < dst_w; ++x) f(x);
    };
    if ((w0 | w2 | w3) == 0) {
      run(one);
    } else {
      run(four);
    }
  }
  return UNI_OK;
}

// Nearest neighbour with one float factor for both axes; source columns looked
// up from a table made per call.
bool nearest_plane(const uint8_t* src, int src_w, int src_h, int dst_w, int dst_h, float factor, uint8_t* dst) {
  std::unique_ptr<int[]> xs(new (std::nothrow) int[dst_w]);
  if (!xs) return false;
  // Source column x / factor; with factor 0.5 output column 3 reads source column 6.
  for (int x = 0; x < dst_w; ++x) xs[x] = std::clamp(static_cast<int>(static_cast<float>(x) / factor), 0, src_w - 1);
  for (int y = 0; y < dst_h; ++y) {
    const int sy = std::clamp(static_cast<int>(static_cast<float>(y) / factor), 0, src_h - 1);
    const uint8_t* row = src + static_cast<size_t>(sy) * src_w;
    uint8_t* out = dst + static_cast<size_t>(y) * dst_w;
    for (int x = 0; x < dst_w; ++x) out[x] = row[xs[x]];
  }
  return true;
}

// Chroma of the bicubic mode: integer positions.
void nearest_chroma(const uint8_t* src, int src_w, int src_h, int dst_w, int dst_h, uint8_t* dst) {
  const int sw = src_w / 2;
  const int sh = src_h / 2;
  const int dw = dst_w / 2;
  const int dh = dst_h / 2;
  for (int j = 0; j < dh; ++j) {
    // The luma ratio is applied to chroma indices; because it matches the chroma ratio, 640 to 320
    // maps chroma column 10 to 20, held within the chroma plane.
    const int sy = std::clamp(static_cast<int>(static_cast<int64_t>(j) * src_h / dst_h), 0, sh - 1);
    for (int i = 0; i < dw; ++i) {
      const int sx = std::clamp(static_cast<int>(static_cast<int64_t>(i) * src_w / dst_w), 0, sw - 1);
      dst[static_cast<size_t>(j) * dw + i] = src[static_cast<size_t>(sy) * sw + sx];
    }
  }
}

size_t u_offset(int w, int h) { return static_cast<size_t>(w) * h; }
// I420 layout: U follows the w*h luma bytes and V follows the w*h/4 U bytes.
size_t v_offset(int w, int h) { return static_cast<size_t>(w) * h * 5 / 4; }

bool inside(const zubo_ipc_rect_t& r, int width, int height) {
  return r.x0 >= 0 && r.y0 >= 0 && r.x0 <= r.x1 && r.y0 <= r.y1 && r.x1 < width && r.y1 < height;
}

uint8_t clamp_byte(double v) { return static_cast<uint8_t>(std::clamp(static_cast<int>(v), 0, 255)); }

}  // namespace

int zubo_ipc_image_resize(const uint8_t* src, int src_w, int src_h, int dst_w, int dst_h, int planes, int mode,
                          uint8_t* dst) {
  if (src_w <= 0 || src_h <= 0 || dst_w <= 0 || dst_h <= 0) return IMAGE_ERR_SIZE;
  // Integer quotients must match: 1280x720 to 640x360 gives 2 and 2, accepted; 1920x1080 to
  // 640x480 gives 3 and 2, refused; any upscale on both axes gives 0 and 0.
  if (src_h / dst_h != src_w / dst_w) {
    PR_ERR("ratio %d/%d differs from %d/%d", src_h, dst_h, src_w, dst_w);
    return IMAGE_ERR_RATIO;
  }
  if (mode != IMAGE_SCALE_NEAREST && mode != IMAGE_SCALE_BICUBIC) return IMAGE_ERR_PARAM;
  if (src == nullptr || dst == nullptr) return IMAGE_ERR_BUFFER;
  // Only planes equal to 1 adds the two chroma planes; any other value scales luma only.
  const bool chroma = planes == 1;
  if (mode == IMAGE_SCALE_BICUBIC) {
    if (src_w < kBicubicMinSide || src_h < kBicubicMinSide) return IMAGE_ERR_SIZE;
    const int ret = bicubic_luma(src, src_w, src_h, dst_w, dst_h, dst);
    if (ret != UNI_OK || !chroma) return ret;
    nearest_chroma(src + u_offset(src_w, src_h), src_w, src_h, dst_w, dst_h, dst + u_offset(dst_w, dst_h));
    nearest_chroma(src + v_offset(src_w, src_h), src_w, src_h, dst_w, dst_h, dst + v_offset(dst_w, dst_h));
    return UNI_OK;
  }
  // One factor, taken from the widths, serves both axes and all planes.
  const float factor = static_cast<float>(dst_w) / static_cast<float>(src_w);
  if (!nearest_plane(src, src_w, src_h, dst_w, dst_h, factor, dst)) return UNI_MALLOC_FAILED;
  if (chroma) {
    for (const auto offset : {u_offset, v_offset}) {
      if (!nearest_plane(src + offset(src_w, src_h), src_w / 2, src_h / 2, dst_w / 2, dst_h / 2, factor,
                         dst + offset(dst_w, dst_h))) {
        return UNI_MALLOC_FAILED;
      }
    }
  }
  return UNI_OK;
}

int zubo_ipc_qrcode_enhance(const uint8_t* src, int width, int side, uint8_t** out, int* out_w, int* out_h,
                            int threshold, int upscale) {
  if (src == nullptr || out == nullptr || out_w == nullptr || out_h == nullptr) return IMAGE_ERR_BUFFER;
  if (side <= 0 || width <= 0 || side > width) return IMAGE_ERR_SIZE;
  if (threshold < kThresholdMin || threshold > kThresholdMax || (upscale != 0 && upscale != 1)) {
    return IMAGE_ERR_PARAM;
  }
  const size_t s = static_cast<size_t>(side);
  // Freed on each early return; on success it is released to *out, and the caller frees it with
  // free.
  Plane square = alloc_plane(s * s);
  if (!square) return UNI_MALLOC_FAILED;
  // Takes the first side rows, centred across: width 640 and side 480 give left 80.
  const size_t left = static_cast<size_t>(width - side) / 2;
  for (size_t r = 0; r < s; ++r) memcpy(square.get() + r * s, src + r * width + left, s);

  const int n = upscale == 1 ? 2 * side : side;
  if (upscale == 1) {
    Plane scaled = alloc_plane(static_cast<size_t>(n) * n);
    if (!scaled) return UNI_MALLOC_FAILED;
    const int ret = zubo_ipc_image_resize(square.get(), side, side, n, n, 0, IMAGE_SCALE_BICUBIC, scaled.get());
    if (ret != UNI_OK) return ret;
    square = std::move(scaled);
  }
  uint8_t* img = square.get();
  const auto at = [img, n](int r, int c) -> uint8_t& { return img[static_cast<size_t>(r) * n + c]; };
  // Rows and columns 0 and n-1 keep their grey values; only the interior becomes 0 or 255.
  for (int r = 1; r <= n - 2; ++r) {
    for (int c = 1; c <= n - 2; ++c) at(r, c) = at(r, c) < threshold ? 0 : 255;
  }
  // In place, row by row: each pixel becomes the AND of the 3 x 3 block whose
  // top-left corner it is, the block's middle left out.
  for (int r = 1; r <= n - 3; ++r) {
    for (int c = 1; c <= n - 3; ++c) {
      uint8_t v = 0xFF;
      for (int dr = 0; dr < 3; ++dr) {
        for (int dc = 0; dc < 3; ++dc) {
          if (dr != 1 || dc != 1) v &= at(r + dr, c + dc);
        }
      }
      // A pixel written here lies only in blocks whose top-left corner is earlier in row order, so
      // later blocks never read a changed value and the in-place pass equals one into a separate
      // buffer. Any dark neighbour makes the pixel 0.
      at(r, c) = v;
    }
  }
  *out = square.release();
  *out_w = n;
  *out_h = n;
  return UNI_OK;
}

int zubo_ipc_image_yuv_to_rgb_planes(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int height,
                                     uint8_t* blue, uint8_t* green, uint8_t* red) {
  if (y == nullptr || u == nullptr || v == nullptr || blue == nullptr || green == nullptr || red == nullptr) {
    return IMAGE_ERR_BUFFER;
  }
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) return IMAGE_ERR_SIZE;
  const int cw = width / 2;
  // Each U and V sample, from rows of width/2 bytes, serves a 2x2 block of luma. Adding 0.5 rounds
  // before clamp_byte truncates: luma 128 with neutral chroma gives 128.5 and so 128.
  for (int row = 0; row < height; ++row) {
    const uint8_t* ur = u + static_cast<size_t>(row / 2) * cw;
    const uint8_t* vr = v + static_cast<size_t>(row / 2) * cw;
    for (int x = 0; x < width; ++x) {
      const size_t i = static_cast<size_t>(row) * width + x;
      const double luma = y[i];
      const double cb = ur[x / 2] - 128.0;
      const double cr = vr[x / 2] - 128.0;
      blue[i] = clamp_byte(luma + 1.772 * cb + 0.5);
      green[i] = clamp_byte(luma - 0.34414 * cb - 0.71414 * cr + 0.5);
      red[i] = clamp_byte(luma + 1.402 * cr + 0.5);
    }
  }
  return UNI_OK;
}

int zubo_ipc_image_draw_rects(uint8_t* plane, int width, int height, int count, const zubo_ipc_rect_t* rects) {
  if (plane == nullptr || rects == nullptr) return IMAGE_ERR_BUFFER;
  if (width <= 0 || height <= 0 || count < 0) return IMAGE_ERR_SIZE;
  // Every rectangle is checked before any is drawn, so a bad one leaves the plane untouched.
  for (int i = 0; i < count; ++i) {
    if (!inside(rects[i], width, height)) {
      PR_ERR("rectangle %d outside %dx%d", i, width, height);
      return IMAGE_ERR_SIZE;
    }
  }
  for (int i = 0; i < count; ++i) {
    const zubo_ipc_rect_t& r = rects[i];
    uint8_t* top = plane + static_cast<size_t>(r.y0) * width;
    uint8_t* bottom = plane + static_cast<size_t>(r.y1) * width;
    // Corners are inclusive: x0 2, x1 5 blackens columns 2 to 5 on rows y0 and y1, then the two
    // side columns from y0 to y1.
    std::fill(top + r.x0, top + r.x1 + 1, 0);
    std::fill(bottom + r.x0, bottom + r.x1 + 1, 0);
    for (int row = r.y0; row <= r.y1; ++row) {
      plane[static_cast<size_t>(row) * width + r.x0] = 0;
      plane[static_cast<size_t>(row) * width + r.x1] = 0;
    }
  }
  return UNI_OK;
}

int zubo_ipc_image_crop_nv12(const uint8_t* src, int width, int height, const zubo_ipc_rect_t* rect, uint8_t* dst) {
  if (src == nullptr || rect == nullptr || dst == nullptr) return IMAGE_ERR_BUFFER;
  if (width <= 0 || height <= 0 || !inside(*rect, width, height)) return IMAGE_ERR_SIZE;
  const zubo_ipc_rect_t& r = *rect;
  // Here x1 and y1 are exclusive: x 0..100, y 0..50 copies 100 bytes from each of 50 luma rows,
  // then 25 rows of the interleaved UV plane, 7500 packed bytes.
  const size_t cols = static_cast<size_t>(r.x1 - r.x0);
  for (int row = r.y0; row < r.y1; ++row, dst += cols) {
    memcpy(dst, src + static_cast<size_t>(row) * width + r.x0, cols);
  }
  const uint8_t* chroma = src + static_cast<size_t>(width) * height;
  for (int i = 0; i < (r.y1 - r.y0) / 2; ++i, dst += cols) {
    // NV12 UV rows are width bytes long, so the luma column offset x0 applies unchanged, starting
    // at chroma row y0/2.
    memcpy(dst, chroma + static_cast<size_t>(r.y0 / 2 + i) * width + r.x0, cols);
  }
  return UNI_OK;
}

int zubo_ipc_image_overlay_argb1555(uint8_t* image, int width, int height, const uint16_t* bitmap, int left,
                                    int top, int bmp_w, int bmp_h) {
  if (image == nullptr || bitmap == nullptr) return IMAGE_ERR_BUFFER;
  // Comparing against width-left and height-top keeps the bounds test free of sums that could
  // overflow.
  if (width <= 0 || height <= 0 || bmp_w <= 0 || bmp_h <= 0 || left < 0 || top < 0 || bmp_w > width - left ||
      bmp_h > height - top) {
    return IMAGE_ERR_SIZE;
  }
  for (int r = 0; r < bmp_h; ++r) {
    for (int c = 0; c < bmp_w; ++c) {
      const uint16_t px = bitmap[static_cast<size_t>(r) * bmp_w + c];
      // Pixels with bit 15 clear are left as they are.
      if ((px & 0x8000) == 0) continue;
      uint8_t* out = image + (static_cast<size_t>(top + r) * width + left + c) * 3;
      // Each 5-bit field is shifted up three bits to 0..248: 0xFC00 writes 248, 0, 0; the top
      // field goes to byte 0 and the lowest to byte 2.
      out[0] = static_cast<uint8_t>(((px >> 10) & 0x1F) << 3);
      out[1] = static_cast<uint8_t>(((px >> 5) & 0x1F) << 3);
      out[2] = static_cast<uint8_t>((px & 0x1F) << 3);
    }
  }
  return UNI_OK;
}
