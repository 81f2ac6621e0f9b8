#pragma once
// Codecs behind the host encoder channels: H.264 (libopenh264) and JPEG
// (libturbojpeg). Both take I420 pictures of the channel's size.
#include <memory>
#include <vector>

#include "platform/host/media/media_frame.h"
#include "platform/mi_venc.h"

namespace media {

// One encoded picture: the data of one pack, its pack type and its NAL units.
struct EncodedPicture {
  std::vector<uint8_t> data;
  MI_VENC_DataType_t type{};
  std::vector<MI_VENC_PackInfo_t> units;
  uint64_t pts = 0;
};

struct EncodeOptions {
  bool force_idr = false;  // H.264: this picture becomes an IDR access unit
  int quality = 90;        // JPEG quality factor 1..100
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // False when the codec failed; an empty out->data when it produced nothing.
  virtual bool encode(const Frame& i420, const EncodeOptions& options, EncodedPicture* out) = 0;
};

struct H264Settings {
  int width = 0;
  int height = 0;
  int fps = 25;
  int gop = 25;
  bool fixed_qp = false;
  int qp = 30;             // fixed QP
  int max_bitrate = 0;     // bits per second, rate-controlled modes
  int min_qp = 0;
  int max_qp = 51;
};

std::unique_ptr<VideoEncoder> h264_encoder_open(const H264Settings& settings);
std::unique_ptr<VideoEncoder> jpeg_encoder_open();

}  // namespace media
