// H.264 with libopenh264: one spatial and temporal layer, one slice per
// picture, Annex B with 4-byte start codes, an IDR every GOP pictures.
#include <wels/codec_api.h>

#include <cstring>

#include "platform/host/media/video_encoder.h"

namespace media {
namespace {

// Wraps libopenh264 as a VideoEncoder. h264_encoder_open creates the encoder and configures it
// once from H264Settings, using either a fixed QP or bitrate rate control, and returns nullptr if
// any step fails. encode feeds one I420 picture and copies each NAL unit of the output behind a
// 4-byte start code into one buffer, recording each unit's offset, length and NAL type. The
// picture's type is I-slice if any unit is one, and P-slice otherwise.
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

class H264Encoder final : public VideoEncoder {
 public:
  // Nothing to release if creation failed; otherwise the encoder is uninitialised before it is
  // destroyed.
  ~H264Encoder() override {
    if (enc_) {
      enc_->Uninitialize();
      WelsDestroySVCEncoder(enc_);
    }
  }

  bool open(const H264Settings& s) {
    if (WelsCreateSVCEncoder(&enc_) != 0 || !enc_) return false;
    SEncParamExt p;
    // Starts from the library defaults, so only the fields set below change.
    enc_->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = s.width;
    p.iPicHeight = s.height;
    p.fMaxFrameRate = static_cast<float>(s.fps);
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    // An IDR comes every gop pictures; ForceIntraFrame adds further ones on request.
    p.uiIntraPeriod = static_cast<unsigned>(s.gop);
    p.iNumRefFrame = 1;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableFrameSkip = false;
    p.bEnableSceneChangeDetect = false;  // intra pictures only at the GOP and on request
    p.bEnableBackgroundDetection = false;
    p.iMultipleThreadIdc = 1;
    p.iComplexityMode = LOW_COMPLEXITY;
    p.iEntropyCodingModeFlag = 0;
    p.bPrefixNalAddingCtrl = false;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = s.width;
    layer.iVideoHeight = s.height;
    layer.fFrameRate = p.fMaxFrameRate;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (s.fixed_qp) {
      p.iRCMode = RC_OFF_MODE;
      // With rate control off, the minimum and maximum QP both equal s.qp, so every picture uses
      // it.
      p.iMinQp = p.iMaxQp = s.qp;
      layer.iDLayerQp = s.qp;
      p.iTargetBitrate = layer.iSpatialBitrate = 4000000;  // unused without rate control
    } else {
      p.iRCMode = RC_BITRATE_MODE;
      // In bitrate mode the target bitrate equals the maximum.
      p.iTargetBitrate = layer.iSpatialBitrate = s.max_bitrate;
      p.iMaxBitrate = layer.iMaxSpatialBitrate = s.max_bitrate;
      p.iMinQp = s.min_qp;
      p.iMaxQp = s.max_qp;
    }
    int level = WELS_LOG_ERROR;
    enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
    if (enc_->InitializeExt(&p) != cmResultSuccess) return false;
    int format = videoFormatI420;
    return enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format) == cmResultSuccess;
  }

  bool encode(const Frame& f, const EncodeOptions& options, EncodedPicture* out) override {
    if (options.force_idr) enc_->ForceIntraFrame(true);
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = f.width;
    pic.iPicHeight = f.height;
    for (int p = 0; p < 3; ++p) {
      pic.iStride[p] = f.stride[p];
      pic.pData[p] = const_cast<uint8_t*>(f.plane[p]);
    }
    // The first nonzero pts becomes the zero point: pts 5000000 then 5040000 gives timestamps 0
    // and 40 ms.
    if (!first_pts_) first_pts_ = f.pts;
    pic.uiTimeStamp = static_cast<long long>((f.pts - first_pts_) / 1000);  // milliseconds from the first picture
    SFrameBSInfo info{};
    if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess) return false;
    out->data.clear();
    out->units.clear();
    // A skipped picture succeeds with empty data and no units.
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return true;
    out->type.eH264EType = E_MI_VENC_H264E_NALU_PSLICE;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      const uint8_t* nal = layer.pBsBuf;
      for (int n = 0; n < layer.iNalCount; ++n) {
        const auto len = static_cast<size_t>(layer.pNalLengthInByte[n]);
        append_unit(nal, len, out);
        nal += len;
      }
    }
    return true;
  }

 private:
  // Copies one NAL unit behind a 4-byte start code, whatever start code it came with.
  static void append_unit(const uint8_t* nal, size_t len, EncodedPicture* out) {
    // Strips a leading 4-byte or 3-byte start code if present; a unit with nothing after the start
    // code is dropped.
    size_t skip = 0;
    if (len >= 4 && std::memcmp(nal, kStartCode, 4) == 0) {
      skip = 4;
    } else if (len >= 3 && nal[0] == 0 && nal[1] == 0 && nal[2] == 1) {
      skip = 3;
    }
    if (len <= skip) return;
    const auto offset = static_cast<MI_U32>(out->data.size());
    out->data.insert(out->data.end(), kStartCode, kStartCode + 4);
    out->data.insert(out->data.end(), nal + skip, nal + len);
    MI_VENC_PackInfo_t unit{};
    // The NAL type is the low five bits of the header byte that follows the start code.
    unit.stPackType.eH264EType = static_cast<MI_VENC_H264eNaluType_e>(nal[skip] & 0x1F);
    unit.u32PackOffset = offset;
    // The recorded length includes the 4-byte start code written in front.
    unit.u32PackLength = static_cast<MI_U32>(out->data.size()) - offset;
    if (unit.stPackType.eH264EType == E_MI_VENC_H264E_NALU_ISLICE) out->type.eH264EType = E_MI_VENC_H264E_NALU_ISLICE;
    out->units.push_back(unit);
  }

  ISVCEncoder* enc_ = nullptr;
  uint64_t first_pts_ = 0;
};

}  // namespace

std::unique_ptr<VideoEncoder> h264_encoder_open(const H264Settings& settings) {
  auto enc = std::make_unique<H264Encoder>();
  if (!enc->open(settings)) return nullptr;
  return enc;
}

}  // namespace media
