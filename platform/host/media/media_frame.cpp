/*
 * Provides the picture buffers and pixel operations the host media blocks share. frame_alloc sizes
 * one buffer per picture and lays out its planes by format. Buffers come from and return to a pool
 * keyed by byte size through the BufferRelease deleter, so sizes used again and again are served
 * from freed buffers. frame_mirror_flip reverses pixels within rows and rows within planes in
 * place. Scaler crops and converts between the three formats with a swscale context it keeps
 * across calls.
 */
#include "platform/host/media/media_frame.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace media {
namespace {

AVPixelFormat av_format(PixFmt f) {
  switch (f) {
    case PixFmt::kYuyv: return AV_PIX_FMT_YUYV422;
    case PixFmt::kNv12: return AV_PIX_FMT_NV12;
    case PixFmt::kI420: return AV_PIX_FMT_YUV420P;
  }
  return AV_PIX_FMT_NONE;
}

int plane_count(PixFmt f) { return f == PixFmt::kYuyv ? 1 : f == PixFmt::kNv12 ? 2 : 3; }

// Swaps units from both ends toward the middle; a row of fewer than two units is left alone.
void reverse_units(uint8_t* row, int units, int unit_bytes) {
  for (int a = 0, b = units - 1; a < b; ++a, --b) {
    std::swap_ranges(row + a * unit_bytes, row + (a + 1) * unit_bytes, row + b * unit_bytes);
  }
}

// Rows of plane p and the bytes one mirrored unit spans there.
void plane_geometry(const Frame& f, int p, int* rows, int* units, int* unit_bytes) {
  *rows = p == 0 ? f.height : f.height / 2;
  // YUYV mirrors whole 4-byte pixel pairs, NV12 chroma mirrors 2-byte UV pairs, and I420 mirrors
  // single bytes; chroma planes have half the units and half the rows.
  switch (f.format) {
    case PixFmt::kYuyv: *units = f.width / 2; *unit_bytes = 4; break;
    case PixFmt::kNv12: *units = p == 0 ? f.width : f.width / 2; *unit_bytes = p == 0 ? 1 : 2; break;
    case PixFmt::kI420: *units = p == 0 ? f.width : f.width / 2; *unit_bytes = 1; break;
  }
}

// Free picture buffers by size, a few of each: the pipeline keeps allocating
// the same handful of sizes.
struct BufferPool {
  // At most 8 free buffers are kept per size; a release beyond that deletes the buffer.
  static constexpr size_t kKeep = 8;
  std::mutex mutex;
  std::map<size_t, std::vector<uint8_t*>> free;
};

BufferPool& pool() {
  // Never destroyed, so buffers released during static teardown still find the pool.
  static auto* p = new BufferPool;
  return *p;
}

uint8_t* buffer_take(size_t size) {
  BufferPool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    // operator[] creates an empty list for a new size, so the first request for that size falls
    // through to new.
    auto& list = p.free[size];
    if (!list.empty()) {
      uint8_t* b = list.back();
      list.pop_back();
      return b;
    }
  }
  // Allocated outside the lock; the contents are uninitialised.
  return new uint8_t[size];
}

}  // namespace

void BufferRelease::operator()(uint8_t* buffer) const {
  BufferPool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    // The deleter carries the buffer's size, so the buffer returns to the list it was taken from.
    auto& list = p.free[size];
    if (list.size() < BufferPool::kKeep) {
      list.push_back(buffer);
      return;
    }
  }
  delete[] buffer;
}

std::shared_ptr<Frame> frame_alloc(PixFmt format, int width, int height, uint64_t pts) {
  auto f = std::make_shared<Frame>();
  f->format = format;
  f->width = width;
  f->height = height;
  f->pts = pts;
  const size_t luma = static_cast<size_t>(width) * height;
  // YUYV takes 2 bytes per pixel and the 4:2:0 formats take 1.5: 640x480 gives 614400 or 460800
  // bytes.
  f->size = format == PixFmt::kYuyv ? luma * 2 : luma * 3 / 2;
  f->data = {buffer_take(f->size), BufferRelease{f->size}};
  f->plane[0] = f->data.get();
  switch (format) {
    case PixFmt::kYuyv:
      f->stride[0] = width * 2;
      break;
    case PixFmt::kNv12:
      f->stride[0] = width;
      // NV12's interleaved UV rows are as wide in bytes as its luma rows.
      f->stride[1] = width;
      f->plane[1] = f->plane[0] + luma;
      break;
    case PixFmt::kI420:
      f->stride[0] = width;
      f->stride[1] = f->stride[2] = width / 2;
      f->plane[1] = f->plane[0] + luma;
      // U and V each take a quarter of the luma size, with V right after U.
      f->plane[2] = f->plane[1] + luma / 4;
      break;
  }
  return f;
}

// Only YUYV and NV12 map; I420 has no number here.
bool pixfmt_from_mi(MI_SYS_PixelFormat_e mi, PixFmt* out) {
  switch (mi) {
    case E_MI_SYS_PIXEL_FRAME_YUV422_YUYV: *out = PixFmt::kYuyv; return true;
    case E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420: *out = PixFmt::kNv12; return true;
  }
  return false;
}

void frame_mirror_flip(Frame& frame, bool mirror, bool flip) {
  for (int p = 0; p < plane_count(frame.format); ++p) {
    int rows = 0, units = 0, unit_bytes = 0;
    plane_geometry(frame, p, &rows, &units, &unit_bytes);
    const int stride = frame.stride[p];
    uint8_t* base = frame.plane[p];
    if (mirror) {
      // For example, a YUYV row of width 8 is reversed as 4 units of 4 bytes.
      for (int r = 0; r < rows; ++r) reverse_units(base + r * stride, units, unit_bytes);
      if (frame.format == PixFmt::kYuyv) {
        // Each 4-byte unit is Y0 U Y1 V: its two luma samples change places too.
        for (int r = 0; r < rows; ++r) {
          for (int u = 0; u < units; ++u) std::swap(base[r * stride + u * 4], base[r * stride + u * 4 + 2]);
        }
      }
    }
    if (flip) {
      for (int a = 0, b = rows - 1; a < b; ++a, --b) {
        // Only the pixel bytes of each row are swapped, not any padding up to the stride.
        std::swap_ranges(base + a * stride, base + a * stride + units * unit_bytes, base + b * stride);
      }
    }
  }
}

Scaler::~Scaler() { sws_freeContext(ctx_); }

std::shared_ptr<Frame> Scaler::scale(const Frame& src, const MI_SYS_WindowRect_t* rect, PixFmt format,
                                     int width, int height) {
  int x = 0, y = 0, w = src.width, h = src.height;
  if (rect && rect->u16Width && rect->u16Height) {
    // The rect's origin is rounded down to even and clamped, and its size is clamped to what
    // remains and made even. A rect of 101,51,300,200 on 320x240 gives x 100, y 50, w 220, h 190.
    x = std::min<int>(rect->u16X & ~1, src.width);
    y = std::min<int>(rect->u16Y & ~1, src.height);
    w = std::min<int>(rect->u16Width, src.width - x) & ~1;
    h = std::min<int>(rect->u16Height, src.height - y) & ~1;
  }
  if (w < 2 || h < 2 || width < 2 || height < 2 || (width & 1) || (height & 1)) return nullptr;
  // Reuses the context while the sizes and formats match the last call; otherwise it is replaced
  // by a new one.
  ctx_ = sws_getCachedContext(ctx_, w, h, av_format(src.format), width, height, av_format(format),
                              SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  if (!ctx_) return nullptr;
  const uint8_t* in[4] = {};
  int in_stride[4] = {};
  for (int p = 0; p < plane_count(src.format); ++p) {
    int bytes_per_x = src.format == PixFmt::kYuyv ? 2 : 1;
    int row = p == 0 ? y : y / 2;
    // These are the plane offsets of the crop origin. YUYV luma moves 2 bytes per pixel, NV12
    // chroma moves x bytes (UV pairs at half width) and I420 chroma moves x/2. Chroma rows start
    // at y/2.
    int col = p == 0 ? x * bytes_per_x : (src.format == PixFmt::kNv12 ? x : x / 2);
    in[p] = src.plane[p] + static_cast<size_t>(row) * src.stride[p] + col;
    in_stride[p] = src.stride[p];
  }
  // The scaled picture keeps the source's pts.
  auto out = frame_alloc(format, width, height, src.pts);
  sws_scale(ctx_, in, in_stride, 0, h, out->plane, out->stride);
  return out;
}

}  // namespace media
