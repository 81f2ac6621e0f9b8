#pragma once
// A small video pipeline on the host media blocks, built with the same calls
// the product makes: camera -> VIF -> VPE channel 0 -> ports -> encoders and
// scaler, plus a select()-based drain of the encoder channels.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/mi_divp.h"
#include "platform/mi_sensor.h"
#include "platform/mi_sys.h"
#include "platform/mi_venc.h"
#include "platform/mi_vif.h"
#include "platform/mi_vpe.h"

struct EncoderSetup {
  MI_VENC_CHN chn;
  MI_U32 vpe_port;
  MI_VENC_ModType_e type;
  MI_U32 width;
  MI_U32 height;
  MI_U32 gop;       // H.264
  bool vbr;         // H.264: VBR up to max_bitrate, else fixed QP
  MI_U32 max_bitrate;
  MI_U32 dst_rate;  // pictures per second taken from the 25 fps port
};

// The main stream: 720p H.264 at a fixed QP, every picture of the port.
inline constexpr EncoderSetup kMain{0, 0, E_MI_VENC_MODTYPE_H264E, 1280, 720, 50, false, 0, 25};

// One stream as taken from an encoder: its pack, copied.
struct TakenStream {
  MI_U32 type;  // H.264 NAL type of the pack, or the JPEG pack type
  std::vector<uint8_t> data;
  std::vector<MI_VENC_PackInfo_t> units;
  MI_U64 pts;
};

MI_VENC_ChnAttr_t encoder_attr(const EncoderSetup& setup);

// Checks the pace of streams drained for drain_ms at `per_second` pictures a
// second: pictures keep their capture times, which are never closer than
// 1/per_second on average, and at least half came (a busy machine drops some).
void expect_pace(const std::vector<TakenStream>& taken, int drain_ms, int per_second);

class MediaPipeline : public ::testing::Test {
 public:
  // Takes the first picture of an output port captured at or after `since`
  // (PTS clock), waiting up to two seconds; pictures before it are put back.
  bool take_picture(const MI_SYS_ChnPort_t& port, MI_U64 since, MI_SYS_BufInfo_t* buf, MI_SYS_BUF_HANDLE* handle);

 protected:
  void SetUp() override;
  void TearDown() override;

  // Camera at 1920x1080, 25 a second; system, sensor, VIF at that size, VPE
  // channel 0 bound to it; preset: a rotation set before the channel is made.
  void build_input(MI_SYS_Rotate_e preset = E_MI_SYS_ROTATE_NONE);
  void add_port(MI_U32 port, MI_U32 width, MI_U32 height);
  void add_encoder(const EncoderSetup& setup);
  void remove_encoder(const EncoderSetup& setup);
  void add_scaler(MI_U32 width, MI_U32 height);

  // Drains the channels with select() for the given time, appending streams.
  void drain(const std::vector<MI_VENC_CHN>& chns, int ms);
  // Takes one stream of a channel, waiting up to wait_ms (long enough for a
  // busy machine).
  bool take(MI_VENC_CHN chn, TakenStream* out, int wait_ms = 3000);

  std::string dump(MI_VENC_CHN chn, const char* name);

  std::string dir_;
  std::map<MI_VENC_CHN, std::vector<TakenStream>> streams_;
  std::vector<EncoderSetup> encoders_;
  bool scaler_ = false;
};

// One line per picture of ffprobe's view of a file: "key=value|key=value...".
struct ProbedFrame {
  int width = 0;
  int height = 0;
  std::string pict_type;
};
std::vector<ProbedFrame> ffprobe_frames(const std::string& path, const char* format);

inline MI_SYS_ChnPort_t chn_port(MI_ModuleId_e mod, MI_U32 dev, MI_U32 chn, MI_U32 port) {
  return {mod, dev, chn, port};
}
