// The FAAC-style encoder calls over libavcodec's AAC encoder. The codec is
// opened with each configuration, so every refusal shows at open or set time.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>

#include "platform/faac.h"

namespace {

// 6144 bits per channel is 768 bytes.
constexpr unsigned long kMaxOutputBytesPerChannel = 6144 / 8;  // the largest AAC frame per channel

// The handle returned by faacEncOpen points to one of these; config and applied differ only while
// a caller edits config.
struct FaacEncoder {
  unsigned long sampleRate;
  unsigned int channels;
  faacEncConfiguration config;   // handed out to be changed
  faacEncConfiguration applied;  // what the codec runs with
  AVCodecContext* codec = nullptr;
};

void free_codec(AVCodecContext** codec) { avcodec_free_context(codec); }

// A channel's frame of 1024 samples carries at most 6144 bits.
bool config_valid(const faacEncConfiguration& c, unsigned long rate) {
  // At 48000 Hz the per-channel limit is 6144 × 48000 / 1024, which is 288000 bit/s.
  if (c.bitRate > 6144 * rate / 1024) return false;
  const bool input_ok = c.inputFormat >= FAAC_INPUT_16BIT && c.inputFormat <= FAAC_INPUT_FLOAT;
  return (c.mpegVersion == MPEG4 || c.mpegVersion == MPEG2) && c.aacObjectType == LOW &&
         (c.outputFormat == RAW_STREAM || c.outputFormat == ADTS_STREAM) && input_ok;
}

AVCodecContext* open_codec(unsigned long rate, unsigned int channels, const faacEncConfiguration& c) {
  const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!aac) return nullptr;
  AVCodecContext* ctx = avcodec_alloc_context3(aac);
  if (!ctx) return nullptr;
  ctx->sample_rate = static_cast<int>(rate);
  av_channel_layout_default(&ctx->ch_layout, static_cast<int>(channels));
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->profile = c.mpegVersion == MPEG2 ? FF_PROFILE_MPEG2_AAC_LOW : FF_PROFILE_AAC_LOW;
  if (c.bitRate) {
    // FAAC bitRate is per channel while the codec wants the total, e.g. 64000 × 2 channels gives
    // 128000.
    ctx->bit_rate = static_cast<int64_t>(c.bitRate) * channels;
  } else {
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    // With bitRate 0 the codec runs in quality mode; quantqual is clamped to 10..5000, and 100
    // gives a global_quality of FF_QP2LAMBDA.
    ctx->global_quality = static_cast<int>(FF_QP2LAMBDA * std::clamp(c.quantqual, 10UL, 5000UL) / 100);
  }
  ctx->cutoff = static_cast<int>(c.bandWidth);
  // Raw output asks the codec for its stream header as global extradata.
  if (c.outputFormat == RAW_STREAM) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set_int(ctx->priv_data, "aac_tns", c.useTns ? 1 : 0, 0);
  // -1 leaves mid/side to the encoder, and 0 turns it off.
  av_opt_set_int(ctx->priv_data, "aac_ms", c.allowMidside ? -1 : 0, 0);
  // On failure the context is freed and nullptr returned.
  if (avcodec_open2(ctx, aac, nullptr) < 0) free_codec(&ctx);
  return ctx;
}

}  // namespace

faacEncHandle faacEncOpen(unsigned long sampleRate, unsigned int numChannels, unsigned long* inputSamples,
                          unsigned long* maxOutputBytes) {
  if (!inputSamples || !maxOutputBytes || numChannels == 0) return nullptr;
  // The codec reports its statistics at close as information lines; keep them out.
  if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_WARNING);
  auto* enc = new FaacEncoder{sampleRate, numChannels, {}, {}};
  enc->config.mpegVersion = MPEG4;
  enc->config.aacObjectType = LOW;
  enc->config.allowMidside = 1;
  enc->config.useLfe = 1;
  enc->config.quantqual = 100;
  enc->config.outputFormat = ADTS_STREAM;
  enc->config.inputFormat = FAAC_INPUT_32BIT;
  enc->applied = enc->config;
  enc->codec = open_codec(sampleRate, numChannels, enc->config);
  // A refused configuration frees the handle and returns nullptr; otherwise inputSamples gets the
  // interleaved samples per call, frame size times channels (1024 × 2 = 2048), and maxOutputBytes
  // gets 768 per channel.
  if (!enc->codec) {
    delete enc;
    return nullptr;
  }
  *inputSamples = static_cast<unsigned long>(enc->codec->frame_size) * numChannels;
  *maxOutputBytes = kMaxOutputBytesPerChannel * numChannels;
  return enc;
}

faacEncConfigurationPtr faacEncGetCurrentConfiguration(faacEncHandle handle) {
  // Edits to the returned configuration take effect only through faacEncSetConfiguration.
  return handle ? &static_cast<FaacEncoder*>(handle)->config : nullptr;
}

int faacEncSetConfiguration(faacEncHandle handle, faacEncConfigurationPtr config) {
  if (!handle || !config) return 0;
  auto* enc = static_cast<FaacEncoder*>(handle);
  const faacEncConfiguration wanted = *config;
  // The new codec is opened before the old one is freed, so a refusal leaves the running codec
  // untouched.
  AVCodecContext* codec = config_valid(wanted, enc->sampleRate) ? open_codec(enc->sampleRate, enc->channels, wanted) : nullptr;
  if (!codec) {
    // A refused configuration also resets the handed-out one to the applied settings, discarding
    // the caller's edits.
    enc->config = enc->applied;
    return 0;
  }
  free_codec(&enc->codec);
  enc->codec = codec;
  enc->config = enc->applied = wanted;
  return 1;
}

int faacEncClose(faacEncHandle handle) {
  if (!handle) return -1;
  auto* enc = static_cast<FaacEncoder*>(handle);
  free_codec(&enc->codec);
  delete enc;
  return 0;
}
