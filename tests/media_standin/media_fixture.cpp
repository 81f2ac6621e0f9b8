/*
 * Builds and tears down the host media pipeline the stream tests share, and collects what its
 * encoders produce. SetUp makes a fresh temporary board root; build_input must run before anything
 * else to start the system, sensor, VIF and VPE channel 0. After that, add_port, add_encoder and
 * add_scaler hang outputs off VPE ports and record what TearDown has to undo. drain and take copy
 * encoder packs into streams_, dump writes them to a file, and ffprobe_frames reads that file
 * back. take_picture reads raw pictures from a port that has user depth.
 */
#include "tests/media_standin/media_fixture.h"

#include <sys/select.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/board_root.h"
#include "platform/sim.h"

// JPEG channels get a fixed-quality rate control and return early, so gop, vbr and max_bitrate
// only matter for H.264. The quality factor of 90 set here is what add_encoder later reads back.
MI_VENC_ChnAttr_t encoder_attr(const EncoderSetup& setup) {
  MI_VENC_ChnAttr_t a{};
  a.stVeAttr.eType = setup.type;
  if (setup.type == E_MI_VENC_MODTYPE_JPEGE) {
    a.stVeAttr.stAttrJpeg = {setup.width, setup.height, 0, MI_TRUE, setup.width, setup.height, MI_FALSE};
    a.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_MJPEGFIXQP;
    a.stRcAttr.stAttrMjpegFixQp = {25, 1, 90};
    return a;
  }
  a.stVeAttr.stAttrH264e = {setup.width, setup.height, 0, 0, MI_TRUE, setup.width, setup.height, 0, 1};
  // VBR caps the rate at setup.max_bitrate, and the H.264 test checks it within 25 percent;
  // without vbr the QP is fixed.
  if (setup.vbr) {
    a.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_H264VBR;
    a.stRcAttr.stAttrH264Vbr = {setup.gop, 0, 25, 1, setup.max_bitrate, 34, 12};
  } else {
    a.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_H264FIXQP;
    a.stRcAttr.stAttrH264FixQp = {setup.gop, 25, 1, 25, 30};
  }
  return a;
}

// Example: 25 a second drained for 2300 ms gives expected 57, so at least 28 streams must arrive.
// Their PTS must rise strictly, and the mean gap must be at least 0.98e6 / 25 = 39200 us, which
// allows slight clock jitter but fails if pictures come faster than the rate.
void expect_pace(const std::vector<TakenStream>& taken, int drain_ms, int per_second) {
  const int expected = per_second * drain_ms / 1000;
  ASSERT_GE(static_cast<int>(taken.size()), expected / 2);
  for (size_t i = 1; i < taken.size(); ++i) EXPECT_GT(taken[i].pts, taken[i - 1].pts);
  const double mean_gap_us = static_cast<double>(taken.back().pts - taken.front().pts) / (taken.size() - 1);
  EXPECT_GE(mean_gap_us, 0.98e6 / per_second);
}

// mkdtemp replaces the X's in place, so tmpl then holds the created directory. Pointing the board
// root at it keeps each test's files apart and lets TearDown remove them.
void MediaPipeline::SetUp() {
  char tmpl[] = "/tmp/media_standin_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  plat_set_board_root(dir_);
}

// Undoes the build in reverse order: encoders, then the scaler binding, then the VIF-to-VPE
// binding, the channel, VIF, sensor and finally the system. Return codes here go unchecked, so a
// block a test never made does not stop the rest from being released.
void MediaPipeline::TearDown() {
  for (const auto& e : encoders_) remove_encoder(e);
  if (scaler_) {
    auto src = chn_port(E_MI_MODULE_ID_VPE, 0, 0, 1), dst = chn_port(E_MI_MODULE_ID_DIVP, 0, 0, 0);
    MI_SYS_UnBindChnPort(&src, &dst);
    MI_DIVP_StopChn(0);
    MI_DIVP_DestroyChn(0);
  }
  auto vif = chn_port(E_MI_MODULE_ID_VIF, 0, 0, 0), vpe = chn_port(E_MI_MODULE_ID_VPE, 0, 0, 0);
  MI_SYS_UnBindChnPort(&vif, &vpe);
  MI_VPE_StopChannel(0);
  MI_VPE_DestroyChannel(0);
  MI_VIF_DisableChnPort(0, 0);
  MI_VIF_DisableDev(0);
  MI_SNR_Disable(0);
  MI_SYS_Exit();
  std::error_code ec;
  // The error_code overload keeps remove_all from throwing when the directory cannot be removed.
  std::filesystem::remove_all(dir_, ec);
}

void MediaPipeline::build_input(MI_SYS_Rotate_e preset) {
  constexpr int sensor_width = 1920, sensor_height = 1080;
  // The camera follows the simulated decoder input, so that input is set before the system starts.
  sim_set_decoder({1, 3, 0, 0});
  ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  ASSERT_EQ(MI_SNR_SetRes(0, 0), MI_SUCCESS);
  ASSERT_EQ(MI_SNR_Enable(0), MI_SUCCESS);
  MI_VIF_DevAttr_t dev{};
  dev.eIntfMode = E_MI_VIF_MODE_BT656;
  dev.eDataSeq = 2;
  ASSERT_EQ(MI_VIF_SetDevAttr(0, &dev), MI_SUCCESS);
  ASSERT_EQ(MI_VIF_EnableDev(0), MI_SUCCESS);
  MI_VIF_ChnPortAttr_t port{};
  port.stCapRect = {0, 0, static_cast<MI_U16>(sensor_width), static_cast<MI_U16>(sensor_height)};
  port.stDestSize = {static_cast<MI_U16>(sensor_width), static_cast<MI_U16>(sensor_height)};
  port.eCapSel = E_MI_SYS_FIELDTYPE_BOTH;
  port.ePixFormat = E_MI_SYS_PIXEL_FRAME_YUV422_YUYV;
  ASSERT_EQ(MI_VIF_SetChnPortAttr(0, 0, &port), MI_SUCCESS);
  auto vif = chn_port(E_MI_MODULE_ID_VIF, 0, 0, 0);
  // User depth 0 means the VIF port keeps nothing for MI_SYS_ChnOutputPortGetBuf until a test
  // raises it, as CameraFollowsDecoderInput does with 4.
  ASSERT_EQ(MI_SYS_SetChnOutputPortDepth(&vif, 0, 6), MI_SUCCESS);
  ASSERT_EQ(MI_VIF_EnableChnPort(0, 0), MI_SUCCESS);
  ASSERT_EQ(MI_SNR_SetOrien(0, 0, 0), MI_SUCCESS);
  MI_VPE_ChannelAttr_t attr{};
  attr.u16MaxW = static_cast<MI_U16>(sensor_width);
  attr.u16MaxH = static_cast<MI_U16>(sensor_height);
  attr.eRunningMode = 24;
  // A preset rotation goes in before MI_VPE_CreateChannel, so RotationSetBeforeTheChannel can
  // check that it survives channel creation.
  if (preset != E_MI_SYS_ROTATE_NONE) {
    ASSERT_EQ(MI_VPE_SetChannelRotation(0, preset), MI_SUCCESS);
  }
  ASSERT_EQ(MI_VPE_CreateChannel(0, &attr), MI_SUCCESS);
  MI_VPE_ChannelPara_t para{};
  ASSERT_EQ(MI_VPE_SetChannelParam(0, &para), MI_SUCCESS);
  // Without a preset, the rotation is set only after the channel exists.
  if (preset == E_MI_SYS_ROTATE_NONE) {
    ASSERT_EQ(MI_VPE_SetChannelRotation(0, E_MI_SYS_ROTATE_NONE), MI_SUCCESS);
  }
  ASSERT_EQ(MI_VPE_StartChannel(0), MI_SUCCESS);
  auto vpe = chn_port(E_MI_MODULE_ID_VPE, 0, 0, 0);
  // The realtime bind at 25 to 25 passes every captured picture into VPE channel 0.
  ASSERT_EQ(MI_SYS_BindChnPort2(&vif, &vpe, 25, 25, E_MI_SYS_BIND_TYPE_REALTIME, 0), MI_SUCCESS);
}

// Reads the port's current mode and overrides only size and format, giving semi-planar 4:2:0. User
// depth 1 lets take_picture get pictures from the port.
void MediaPipeline::add_port(MI_U32 port, MI_U32 width, MI_U32 height) {
  MI_VPE_PortMode_t mode{};
  ASSERT_EQ(MI_VPE_GetPortMode(0, port, &mode), MI_SUCCESS);
  mode.u16Width = static_cast<MI_U16>(width);
  mode.u16Height = static_cast<MI_U16>(height);
  mode.ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
  ASSERT_EQ(MI_VPE_SetPortMode(0, port, &mode), MI_SUCCESS);
  auto p = chn_port(E_MI_MODULE_ID_VPE, 0, 0, port);
  ASSERT_EQ(MI_SYS_SetChnOutputPortDepth(&p, 1, 5), MI_SUCCESS);
  ASSERT_EQ(MI_VPE_EnablePort(0, port), MI_SUCCESS);
}

// The steps run in order: port, channel, JPEG parameters, start receiving, then bind. The bind
// target's device is whatever MI_VENC_GetChnDevid reports; 99 is only overwritten by it. Binding
// 25 to dst_rate thins the port, so kJpeg with 10 gets 10 of every 25 pictures.
void MediaPipeline::add_encoder(const EncoderSetup& setup) {
  add_port(setup.vpe_port, setup.width, setup.height);
  MI_VENC_ChnAttr_t attr = encoder_attr(setup);
  ASSERT_EQ(MI_VENC_CreateChn(setup.chn, &attr), MI_SUCCESS);
  // Round-trips the JPEG parameters, checking that the quality factor from encoder_attr reads back
  // as 90 before setting it unchanged.
  if (setup.type == E_MI_VENC_MODTYPE_JPEGE) {
    MI_VENC_ParamJpeg_t jpeg{};
    ASSERT_EQ(MI_VENC_GetJpegParam(setup.chn, &jpeg), MI_SUCCESS);
    EXPECT_EQ(jpeg.u32Qfactor, 90u);
    ASSERT_EQ(MI_VENC_SetJpegParam(setup.chn, &jpeg), MI_SUCCESS);
  }
  MI_U32 dev = 99;
  ASSERT_EQ(MI_VENC_GetChnDevid(setup.chn, &dev), MI_SUCCESS);
  MI_VENC_InputSourceConfig_t input{E_MI_VENC_INPUT_MODE_NORMAL_FRMBASE};
  ASSERT_EQ(MI_VENC_SetInputSourceConfig(setup.chn, &input), MI_SUCCESS);
  ASSERT_EQ(MI_VENC_StartRecvPic(setup.chn), MI_SUCCESS);
  auto src = chn_port(E_MI_MODULE_ID_VPE, 0, 0, setup.vpe_port);
  auto dst = chn_port(E_MI_MODULE_ID_VENC, dev, static_cast<MI_U32>(setup.chn), 0);
  ASSERT_EQ(MI_SYS_BindChnPort2(&src, &dst, 25, setup.dst_rate, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0), MI_SUCCESS);
  encoders_.push_back(setup);
}

// A channel that no longer answers MI_VENC_GetChnDevid is skipped. Otherwise add_encoder is undone
// in reverse: unbind, stop, destroy, disable the port.
void MediaPipeline::remove_encoder(const EncoderSetup& setup) {
  MI_U32 dev = 0;
  if (MI_VENC_GetChnDevid(setup.chn, &dev) != MI_SUCCESS) return;
  auto src = chn_port(E_MI_MODULE_ID_VPE, 0, 0, setup.vpe_port);
  auto dst = chn_port(E_MI_MODULE_ID_VENC, dev, static_cast<MI_U32>(setup.chn), 0);
  EXPECT_EQ(MI_SYS_UnBindChnPort(&src, &dst), MI_SUCCESS);
  EXPECT_EQ(MI_VENC_StopRecvPic(setup.chn), MI_SUCCESS);
  EXPECT_EQ(MI_VENC_DestroyChn(setup.chn), MI_SUCCESS);
  EXPECT_EQ(MI_VPE_DisablePort(0, setup.vpe_port), MI_SUCCESS);
}

// The scaler reads VPE port 1 with a crop of the whole 640x360 picture, so a test must call
// add_port(1, 640, 360) first. User depth 2 on its output lets a test hold two pictures at once.
void MediaPipeline::add_scaler(MI_U32 width, MI_U32 height) {
  MI_DIVP_ChnAttr_t attr{};
  attr.u32MaxWidth = 640;
  attr.u32MaxHeight = 360;
  attr.stCropRect = {0, 0, 640, 360};
  ASSERT_EQ(MI_DIVP_CreateChn(0, &attr), MI_SUCCESS);
  MI_DIVP_OutputPortAttr_t out{E_MI_SYS_COMPRESS_MODE_NONE, E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420, width, height};
  ASSERT_EQ(MI_DIVP_SetOutputPortAttr(0, &out), MI_SUCCESS);
  auto src = chn_port(E_MI_MODULE_ID_VPE, 0, 0, 1), dst = chn_port(E_MI_MODULE_ID_DIVP, 0, 0, 0);
  ASSERT_EQ(MI_SYS_BindChnPort2(&src, &dst, 25, 25, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0), MI_SUCCESS);
  ASSERT_EQ(MI_SYS_SetChnOutputPortDepth(&dst, 2, 5), MI_SUCCESS);
  ASSERT_EQ(MI_DIVP_StartChn(0), MI_SUCCESS);
  scaler_ = true;
}

// Each stream is expected to carry one pack, whose NAL units are listed in astPackInfo. Bytes and
// unit list are copied before MI_VENC_ReleaseStream, so the TakenStream stays usable afterwards. A
// wait_ms of 0 turns this into a poll, which the tests use to empty the queue.
bool MediaPipeline::take(MI_VENC_CHN chn, TakenStream* out, int wait_ms) {
  MI_VENC_Pack_t pack{};
  MI_VENC_Stream_t stream{&pack, 1, 0};
  if (MI_VENC_GetStream(chn, &stream, wait_ms) != MI_SUCCESS) return false;
  EXPECT_EQ(stream.u32PackCount, 1u);
  out->type = pack.stDataType.eH264EType;
  out->data.assign(pack.pu8Addr, pack.pu8Addr + pack.u32Len);
  out->units.assign(pack.astPackInfo, pack.astPackInfo + pack.u32DataNum);
  out->pts = pack.u64PTS;
  EXPECT_EQ(MI_VENC_ReleaseStream(chn, &stream), MI_SUCCESS);
  return true;
}

// Polls every 10 ms for up to two seconds. Pictures older than since are put back at once so they
// do not fill the port's user depth. Example: since = a.u64Pts + 1 forces a picture later than a.
// Returns false on timeout.
bool MediaPipeline::take_picture(const MI_SYS_ChnPort_t& port, MI_U64 since, MI_SYS_BufInfo_t* buf,
                                 MI_SYS_BUF_HANDLE* handle) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    if (MI_SYS_ChnOutputPortGetBuf(&port, buf, handle) == MI_SUCCESS) {
      if (buf->u64Pts >= since) return true;
      EXPECT_EQ(MI_SYS_ChnOutputPortPutBuf(*handle), MI_SUCCESS);
    }
    usleep(10000);
  }
  return false;
}

// The fd set is rebuilt each round because select() overwrites it. A readable channel is queried
// and taken from only if it reports a pending pack, waiting at most 40 ms, and streams append to
// streams_[c] across calls.
void MediaPipeline::drain(const std::vector<MI_VENC_CHN>& chns, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    fd_set set;
    FD_ZERO(&set);
    int top = -1;
    for (MI_VENC_CHN c : chns) {
      int fd = MI_VENC_GetFd(c);
      ASSERT_GE(fd, 0);
      FD_SET(fd, &set);
      top = std::max(top, fd);
    }
    timeval tv{0, 200000};
    // A timeout or error just loops again until the deadline.
    if (select(top + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
    for (MI_VENC_CHN c : chns) {
      if (!FD_ISSET(MI_VENC_GetFd(c), &set)) continue;
      MI_VENC_ChnStat_t stat{};
      ASSERT_EQ(MI_VENC_Query(c, &stat), MI_SUCCESS);
      TakenStream s;
      if (stat.u32CurPacks > 0 && take(c, &s, 40)) streams_[c].push_back(std::move(s));
    }
  }
}

// Concatenates the channel's packs in the order taken; for H.264 this gives the start-code stream
// that expect_annex_b checks. f is destroyed on return, so the file is flushed before the caller
// reads the path.
std::string MediaPipeline::dump(MI_VENC_CHN chn, const char* name) {
  std::string path = dir_ + "/" + name;
  std::ofstream f(path, std::ios::binary);
  for (const auto& s : streams_[chn]) f.write(reinterpret_cast<const char*>(s.data.data()), s.data.size());
  return path;
}

// Runs ffprobe with compact output, one line per frame made of key=value fields split on '|'.
// Fields without '=' and unknown keys are ignored, and popen failure gives an empty vector.
std::vector<ProbedFrame> ffprobe_frames(const std::string& path, const char* format) {
  std::string cmd = std::string("ffprobe -v error -f ") + format +
                    " -show_entries frame=width,height,pict_type -of compact=p=0:nk=0 '" + path + "'";
  std::vector<ProbedFrame> frames;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return frames;
  std::array<char, 512> line{};
  while (fgets(line.data(), line.size(), p)) {
    ProbedFrame f;
    std::stringstream fields(line.data());
    std::string field;
    while (std::getline(fields, field, '|')) {
      auto eq = field.find('=');
      if (eq == std::string::npos) continue;
      std::string key = field.substr(0, eq), value = field.substr(eq + 1);
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
      if (key == "width") f.width = std::atoi(value.c_str());
      if (key == "height") f.height = std::atoi(value.c_str());
      if (key == "pict_type") f.pict_type = value;
    }
    frames.push_back(f);
  }
  pclose(p);
  return frames;
}
