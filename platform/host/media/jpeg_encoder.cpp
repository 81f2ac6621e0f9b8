// JPEG with libturbojpeg: baseline 4:2:0 from the I420 planes.
#include <turbojpeg.h>

#include "platform/host/media/video_encoder.h"

namespace media {
namespace {

// Wraps libturbojpeg as a VideoEncoder. jpeg_encoder_open creates a compression handle, and encode
// compresses the three I420 planes, with their strides, at options.quality into one baseline 4:2:0
// JPEG. The JPEG becomes the picture's data and its single ECS unit. A failed compression frees
// what turbojpeg allocated and returns false, leaving out as it was.
class JpegEncoder final : public VideoEncoder {
 public:
  ~JpegEncoder() override {
    if (handle_) tjDestroy(handle_);
  }

  bool open() { return (handle_ = tjInitCompress()) != nullptr; }

  bool encode(const Frame& f, const EncodeOptions& options, EncodedPicture* out) override {
    const unsigned char* planes[3] = {f.plane[0], f.plane[1], f.plane[2]};
    const int strides[3] = {f.stride[0], f.stride[1], f.stride[2]};
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompressFromYUVPlanes(handle_, planes, f.width, strides, f.height, TJSAMP_420, &jpeg, &size,
                                options.quality, TJFLAG_FASTDCT) != 0) {
      tjFree(jpeg);
      return false;
    }
    out->data.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    out->type.eJPEGEType = E_MI_VENC_JPEGE_PACK_ECS;
    MI_VENC_PackInfo_t unit{};
    unit.stPackType = out->type;
    unit.u32PackLength = static_cast<MI_U32>(size);
    out->units.assign(1, unit);
    return true;
  }

 private:
  tjhandle handle_ = nullptr;
};

}  // namespace

std::unique_ptr<VideoEncoder> jpeg_encoder_open() {
  auto enc = std::make_unique<JpegEncoder>();
  if (!enc->open()) return nullptr;
  return enc;
}

}  // namespace media
