#pragma once
// Pictures moving between the host media blocks: packed YUYV, semi-planar
// NV12 or planar I420, shared read-only once a block has output them.
#include <cstdint>
#include <memory>

#include "platform/mi_common.h"

struct SwsContext;

namespace media {

enum class PixFmt { kYuyv, kNv12, kI420 };

// Returns a picture buffer to the pool of its size.
struct BufferRelease {
  size_t size;
  void operator()(uint8_t* buffer) const;
};

struct Frame {
  PixFmt format = PixFmt::kNv12;
  int width = 0;
  int height = 0;
  uint64_t pts = 0;  // microseconds of the PTS clock
  std::unique_ptr<uint8_t[], BufferRelease> data{nullptr, BufferRelease{0}};
  size_t size = 0;
  uint8_t* plane[3] = {};
  int stride[3] = {};
};

using FramePtr = std::shared_ptr<const Frame>;

// A picture with uninitialised pixels; buffers are reused from picture to picture.
std::shared_ptr<Frame> frame_alloc(PixFmt format, int width, int height, uint64_t pts);

// The media blocks' pixel format numbers; false for a format the host does not produce.
bool pixfmt_from_mi(MI_SYS_PixelFormat_e mi, PixFmt* out);

// A picture size the blocks accept: even, from 2 to 4096.
inline bool picture_size_valid(unsigned width, unsigned height) {
  return width >= 2 && height >= 2 && width <= 4096 && height <= 4096 && width % 2 == 0 && height % 2 == 0;
}

// Mirrors (left-right) and/or flips (top-bottom) a picture in place.
void frame_mirror_flip(Frame& frame, bool mirror, bool flip);

// One scaling context, reused from picture to picture.
class Scaler {
 public:
  Scaler() = default;
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;
  ~Scaler();

  // Crops rect out of src (clamped to the picture, on even coordinates; a rect
  // of zero width or height means the whole picture) and scales it to
  // width x height in format. nullptr when the sizes are unusable.
  std::shared_ptr<Frame> scale(const Frame& src, const MI_SYS_WindowRect_t* rect, PixFmt format, int width,
                 int height);

 private:
  SwsContext* ctx_ = nullptr;
};

}  // namespace media
