// Building and tearing down the video pipeline: video input 0 -> processing
// channel 0 -> one port per encoder row, and port 1 -> the analysis scaler.
#include <cstdio>

#include "platform/mi_divp.h"
#include "platform/mi_sensor.h"
#include "platform/mi_sys.h"
#include "platform/mi_venc.h"
#include "platform/mi_vif.h"
#include "platform/mi_vpe.h"
#include "src/Common/AppLog.h"
#include "src/Media/mp4_record.h"
#include "src/Media/video_pipeline_internal.h"

namespace {

// One encoder row; only rows with enable set and reserved 0 are created or destroyed.
struct VencChannelConfig {
  // Zero skips the row in both create and destroy, and VencChnCreate then returns 0 without
  // touching any block.
  uint8_t enable;
  uint32_t reserved;
  // Processing channel and output port whose frames feed this row's encoder; the create and
  // destroy paths build the same port from these two fields.
  MI_VPE_CHANNEL vpeChn;
  MI_VPE_PORT vpePort;
  // Also the channel of the encoder-side bind port, and the encoder channel created, started and
  // destroyed for the row.
  MI_VENC_CHN vencChn;
  MI_VENC_ModType_e type;
  // Read only when type is H.265: multiplied by 1048576 into the VBR maximum bit rate, so 2.0
  // gives 2097152 bits per second. H.264 rows take their rates from kH264RateControl, and JPEG
  // rows a fixed quality.
  float rate;  // Mbit/s, for the H.265 rate control
  // Written to the processing port and the encoder attributes; for H.264 the width is also the key
  // into kH264RateControl.
  uint16_t width;
  uint16_t height;
  MI_SYS_WindowRect_t crop;  // set when width and height are both non-zero
  const char* name;
  // Chooses the binding type and the encoder input mode. Only HW_RING gives the ring one-frame
  // mode and passes the height as bind parameter. With JPEG type, a realtime bind selects the YUYV
  // port format.
  MI_SYS_BindType_e bind;
};

// Each row's processing port number equals its encoder channel, 0 to 2, all on processing channel
// 0; port 1 of row 1 also feeds the analysis scaler. None of the rows sets a crop, so SetUpPort
// skips the crop call for all three.
constexpr VencChannelConfig kVencRows[] = {
    {1, 0, 0, 0, 0, E_MI_VENC_MODTYPE_H264E, 2.0f, 1280, 720, {0, 0, 0, 0}, "sub", E_MI_SYS_BIND_TYPE_FRAME_BASE},
    {1, 0, 0, 1, 1, E_MI_VENC_MODTYPE_H264E, 2.0f, 640, 360, {0, 0, 0, 0}, "sub2", E_MI_SYS_BIND_TYPE_FRAME_BASE},
    {1, 0, 0, 2, 2, E_MI_VENC_MODTYPE_JPEGE, 2.0f, 640, 360, {0, 0, 0, 0}, "sub1", E_MI_SYS_BIND_TYPE_FRAME_BASE},
};
// Evaluates to 3, the bound RowOf checks against.
constexpr int kVencRowCount = sizeof kVencRows / sizeof kVencRows[0];

// H.264 rate control by picture width; bit rates in bits per second.
struct H264RateControl {
  // Matched exactly against a row's width; every entry whose width equals the row's is applied in
  // turn.
  uint16_t width;
  MI_VENC_RcMode_e mode;
  MI_U32 gop;
  MI_U32 maxBitRate;
  MI_U32 qpA;  // fixed QP: I-frame QP; VBR: maximum QP
  MI_U32 qpB;  // fixed QP: P-frame QP; VBR: minimum QP
};

// With the current rows, 1280 selects fixed QP 25/30, and 640 selects VBR capped at 524288 bits
// per second with QP 12 to 34; no row is 1920 wide.
constexpr H264RateControl kH264RateControl[] = {
    {1280, E_MI_VENC_RC_MODE_H264FIXQP, 50, 0, 25, 30},
    {640, E_MI_VENC_RC_MODE_H264VBR, 50, 512 * 1024, 34, 12},
    {1920, E_MI_VENC_RC_MODE_H264VBR, 25, 2048 * 1024, 36, 12},
};

// Frame rate the processing ports emit; JPEG binds drop to kJpegRate, so the snapshot encoder
// receives 10 frames each second out of 25.
constexpr MI_U32 kSrcRate = 25;
constexpr MI_U32 kJpegRate = 10;
// Becomes the JPEG fixed-QP factor; kJpegDefaultQuality is used only if that factor reads back as
// zero.
constexpr MI_U32 kJpegQuality = 90;
constexpr MI_U32 kJpegDefaultQuality = 60;
constexpr MI_U32 kVpeRunningMode = 24;
constexpr MI_DIVP_CHN kDivpChn = 0;
// Same port as row 1 (640x360), so the scaler's 640x360 crop covers the whole picture.
constexpr MI_VPE_PORT kDivpSourcePort = 1;  // the sub-stream port

// Field order: module, device, channel, port.
MI_SYS_ChnPort_t Port(MI_ModuleId_e module, MI_U32 dev, MI_U32 chn, MI_U32 port) { return {module, dev, chn, port}; }

const MI_SYS_ChnPort_t kVifPort = Port(E_MI_MODULE_ID_VIF, 0, 0, 0);
const MI_SYS_ChnPort_t kVpeInput = Port(E_MI_MODULE_ID_VPE, 0, 0, 0);
const MI_SYS_ChnPort_t kDivpSource = Port(E_MI_MODULE_ID_VPE, 0, 0, kDivpSourcePort);
const MI_SYS_ChnPort_t kDivpPort = Port(E_MI_MODULE_ID_DIVP, 0, kDivpChn, 0);

MI_SYS_ChnPort_t VpePortOf(const VencChannelConfig& row) { return Port(E_MI_MODULE_ID_VPE, 0, row.vpeChn, row.vpePort); }

// Returns null for any index outside 0 to kVencRowCount-1, after printing a message; both callers
// turn that into -1.
const VencChannelConfig* RowOf(int row) {
  if (row >= 0 && row < kVencRowCount) return &kVencRows[row];
  std::printf("index is out of bounds!\n");
  return nullptr;
}

bool RowEligible(const VencChannelConfig& row) { return row.enable && row.reserved == 0; }

// Keeps the first failure of a sequence of steps that all run.
void KeepFirst(int* first, int rc) {
  // Records rc only while no failure is kept, so neither a later success nor a later error
  // overwrites the first error; results 0, -5, 7 leave -5.
  if (*first == 0) *first = rc;
}

MI_VENC_ChnAttr_t EncoderAttr(const VencChannelConfig& row) {
  // Zero-initialised, so every field not set below stays 0, including the rate control of an H.264
  // width that has no table entry.
  MI_VENC_ChnAttr_t a{};
  a.stVeAttr.eType = row.type;
  MI_VENC_RcAttr_t& rc = a.stRcAttr;
  if (row.type == E_MI_VENC_MODTYPE_JPEGE) {
    // The JPEG path returns early and never reaches the H.26x attributes or the width table.
    a.stVeAttr.stAttrJpeg = {row.width, row.height, 0, MI_TRUE, row.width, row.height, MI_FALSE};
    rc.eRcMode = E_MI_VENC_RC_MODE_MJPEGFIXQP;
    // The third value is the factor CreateEncoder reads back as u32Qfactor.
    rc.stAttrMjpegFixQp = {25, 1, kJpegQuality};
    return a;
  }
  // H.264 and H.265 share the attribute layout, so one reference fills whichever member matches
  // the type.
  MI_VENC_AttrH26x_t& h = row.type == E_MI_VENC_MODTYPE_H265E ? a.stVeAttr.stAttrH265e : a.stVeAttr.stAttrH264e;
  h.u32MaxPicWidth = h.u32PicWidth = row.width;
  h.u32MaxPicHeight = h.u32PicHeight = row.height;
  h.bByFrame = MI_TRUE;
  if (row.type == E_MI_VENC_MODTYPE_H265E) {
    rc.eRcMode = E_MI_VENC_RC_MODE_H265VBR;
    rc.stAttrH265Vbr = {30, 0, 30, 1, static_cast<MI_U32>(row.rate * 1048576), 0, 0};
    return a;
  }
  for (const H264RateControl& c : kH264RateControl) {
    if (c.width != row.width) continue;
    rc.eRcMode = c.mode;
    if (c.mode == E_MI_VENC_RC_MODE_H264FIXQP) {
      // A 1280-wide row gets GOP 50, I-frame QP 25 and P-frame QP 30.
      rc.stAttrH264FixQp = {c.gop, 25, 1, c.qpA, c.qpB};
    } else {
      // A 640-wide row gets GOP 50, a maximum bit rate of 524288, maximum QP 34 and minimum QP 12.
      rc.stAttrH264Vbr = {c.gop, 0, 25, 1, c.maxBitRate, c.qpA, c.qpB};
    }
  }
  return a;
}

// The processing port of a row: size, pixel format, crop, depth, enabled.
int SetUpPort(const VencChannelConfig& row) {
  // Reads the current mode first, so fields not set here keep their values. Crop, mode, depth and
  // enable follow in that order, stopping at the first non-zero MI result.
  MI_VPE_PortMode_t mode{};
  if (MI_S32 rc = MI_VPE_GetPortMode(row.vpeChn, row.vpePort, &mode)) return rc;
  mode.u16Width = row.width;
  mode.u16Height = row.height;
  const bool realtimeJpeg = row.type == E_MI_VENC_MODTYPE_JPEGE && row.bind == E_MI_SYS_BIND_TYPE_REALTIME;
  // YUYV only for a JPEG row bound in realtime; every other row, including all three current ones
  // with their frame-based binds, gets semi-planar 4:2:0.
  mode.ePixelFormat = realtimeJpeg ? E_MI_SYS_PIXEL_FRAME_YUV422_YUYV : E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
  // A crop is applied only when both crop sizes are non-zero, and before the mode that sets the
  // output size.
  if (row.crop.u16Width && row.crop.u16Height) {
    if (MI_S32 rc = MI_VPE_SetPortCrop(row.vpeChn, row.vpePort, &row.crop)) return rc;
  }
  if (MI_S32 rc = MI_VPE_SetPortMode(row.vpeChn, row.vpePort, &mode)) return rc;
  const MI_SYS_ChnPort_t port = VpePortOf(row);
  if (MI_S32 rc = MI_SYS_SetChnOutputPortDepth(&port, 1, 5)) return rc;
  // Enabling comes last, once size, format and depth are in place.
  return MI_VPE_EnablePort(row.vpeChn, row.vpePort);
}

int CreateEncoder(const VencChannelConfig& row, MI_U32* dev) {
  // Built once and kept, because the JPEG branch reads the quality back out of it.
  const MI_VENC_ChnAttr_t attr = EncoderAttr(row);
  if (MI_S32 rc = MI_VENC_CreateChn(row.vencChn, &attr)) return rc;
  if (row.type == E_MI_VENC_MODTYPE_JPEGE) {
    MI_VENC_ParamJpeg_t jpeg{};
    if (MI_S32 rc = MI_VENC_GetJpegParam(row.vencChn, &jpeg)) return rc;
    const MI_U32 quality = attr.stRcAttr.stAttrMjpegFixQp.u32Qfactor;
    // With kJpegQuality at 90, the table value is used; 60 applies only when it is 0.
    jpeg.u32Qfactor = quality ? quality : kJpegDefaultQuality;
    if (MI_S32 rc = MI_VENC_SetJpegParam(row.vencChn, &jpeg)) return rc;
  }
  // The caller needs the device id to build the encoder end of the bind.
  if (MI_S32 rc = MI_VENC_GetChnDevid(row.vencChn, dev)) return rc;
  // HW_RING binds use the one-frame ring input mode; frame-based and realtime binds use normal
  // frame-based input.
  const MI_VENC_InputSourceConfig_t input{row.bind == E_MI_SYS_BIND_TYPE_HW_RING ? E_MI_VENC_INPUT_MODE_RING_ONE_FRM
                                                                                : E_MI_VENC_INPUT_MODE_NORMAL_FRMBASE};
  if (MI_S32 rc = MI_VENC_SetInputSourceConfig(row.vencChn, &input)) return rc;
  // Receiving starts last, after attributes, JPEG parameters and input mode, and before the caller
  // binds the processing port to it.
  return MI_VENC_StartRecvPic(row.vencChn);
}

int SetUpInput(const VideoDynamicsInfo& d) {
  // Inputs 1920 or 1280 wide, including 1920x288 and 1920x240, are taken at 25 frames per second.
  // The 960-wide inputs are taken at 50, which the final bind reduces to 25.
  const bool fullRate = d.sensorWidth == 1920 || d.sensorWidth == 1280;
  const MI_U32 fps = fullRate ? 25 : 50;
  std::printf("%dx%d %ufps\n", d.sensorWidth, d.sensorHeight, fps);

  MI_VIF_DevAttr_t dev{};
  dev.eIntfMode = E_MI_VIF_MODE_BT656;
  dev.eWorkMode = E_MI_VIF_WORK_MODE_RGB_REALTIME;
  dev.eDataSeq = 2;
  // Device, then channel port attributes, depth and port enable; any failure returns at once and
  // leaves the earlier steps in place.
  if (MI_S32 rc = MI_VIF_SetDevAttr(0, &dev)) return rc;
  if (MI_S32 rc = MI_VIF_EnableDev(0)) return rc;
  MI_VIF_ChnPortAttr_t port{};
  // Narrower inputs are trimmed: capture starts 20 pixels in and is 26 pixels narrower, so a
  // 960-wide input gives a 934-wide picture at x 20.
  const MI_U16 x = fullRate ? 0 : 20;
  const MI_U16 width = fullRate ? d.sensorWidth : static_cast<MI_U16>(d.sensorWidth - 26);
  port.stCapRect = {x, 0, width, d.sensorHeight};
  // The destination equals the capture rectangle, so the video input does not scale.
  port.stDestSize = {width, d.sensorHeight};
  port.eCapSel = E_MI_SYS_FIELDTYPE_BOTH;
  port.ePixFormat = E_MI_SYS_PIXEL_FRAME_YUV422_YUYV;
  port.eFrameRate = E_MI_VIF_FRAMERATE_FULL;
  if (MI_S32 rc = MI_VIF_SetChnPortAttr(0, 0, &port)) return rc;
  if (MI_S32 rc = MI_SYS_SetChnOutputPortDepth(&kVifPort, 0, 6)) return rc;
  if (MI_S32 rc = MI_VIF_EnableChnPort(0, 0)) return rc;

  // No mirror, flip or rotation: the blocks' defaults, so a refusal is only reported.
  if (MI_S32 rc = MI_SNR_SetOrien(0, MI_FALSE, MI_FALSE)) APP_LOG_ERR("MI_SNR_SetOrien Fail %#x", unsigned(rc));
  if (MI_S32 rc = MI_VPE_SetChannelRotation(0, E_MI_SYS_ROTATE_NONE)) {
    APP_LOG_ERR("MI_VPE_SetChannelRotation Fail %#x", unsigned(rc));
  }

  MI_VPE_ChannelAttr_t attr{};
  // The processing channel's maximum is the full sensor size, not the trimmed capture width.
  attr.u16MaxW = d.sensorWidth;
  attr.u16MaxH = d.sensorHeight;
  attr.ePixFmt = E_MI_SYS_PIXEL_FRAME_YUV422_YUYV;
  attr.eRunningMode = kVpeRunningMode;
  std::printf("beal.......mode %u %d  .....\n", attr.eRunningMode, attr.ePixFmt);
  if (MI_S32 rc = MI_VPE_CreateChannel(0, &attr)) return rc;
  const MI_VPE_ChannelPara_t para{};
  if (MI_S32 rc = MI_VPE_SetChannelParam(0, &para)) return rc;
  if (MI_S32 rc = MI_VPE_StartChannel(0)) return rc;
  // Realtime bind with the source at fps and the destination at 25. VideoDeInitLocked unbinds it
  // after the scaler and encoders are gone.
  return MI_SYS_BindChnPort2(&kVifPort, &kVpeInput, fps, kSrcRate, E_MI_SYS_BIND_TYPE_REALTIME, 0);
}

}  // namespace

int VencChnCreate(int row) {
  // -1 only for an index outside the table; a disabled or reserved row returns 0 without creating
  // anything.
  const VencChannelConfig* config = RowOf(row);
  if (!config) return -1;
  const VencChannelConfig& r = *config;
  if (!RowEligible(r)) return 0;
  // Port, then encoder, then bind; a failure returns its MI code and leaves the earlier steps in
  // place.
  if (int rc = SetUpPort(r)) return rc;
  MI_U32 dev = 0;
  if (int rc = CreateEncoder(r, &dev)) return rc;
  const MI_SYS_ChnPort_t src = VpePortOf(r);
  const MI_SYS_ChnPort_t dst = Port(E_MI_MODULE_ID_VENC, dev, static_cast<MI_U32>(r.vencChn), 0);
  // The source always runs at 25; JPEG rows receive 10 frames a second, H.264 rows all 25.
  const MI_U32 dstRate = r.type == E_MI_VENC_MODTYPE_JPEGE ? kJpegRate : kSrcRate;
  // Only a HW_RING bind passes a parameter, the row height (360 for row 1); other bind types pass
  // 0.
  const MI_U32 param = r.bind == E_MI_SYS_BIND_TYPE_HW_RING ? r.height : 0;
  return MI_SYS_BindChnPort2(&src, &dst, kSrcRate, dstRate, r.bind, param);
}

int VencChnDestroy(int row) {
  const VencChannelConfig* config = RowOf(row);
  if (!config) return -1;
  const VencChannelConfig& r = *config;
  if (!RowEligible(r)) return 0;
  MI_U32 dev = 0;
  // The device id is asked of the encoder, since the bind was built with it at create time.
  if (MI_S32 rc = MI_VENC_GetChnDevid(r.vencChn, &dev)) return rc;
  const MI_SYS_ChnPort_t src = VpePortOf(r);
  const MI_SYS_ChnPort_t dst = Port(E_MI_MODULE_ID_VENC, dev, static_cast<MI_U32>(r.vencChn), 0);
  // Reverse of the create order: unbind, stop receiving, destroy, then disable the port. The first
  // failure returns and leaves the later steps undone.
  if (MI_S32 rc = MI_SYS_UnBindChnPort(&src, &dst)) return rc;
  if (MI_S32 rc = MI_VENC_StopRecvPic(r.vencChn)) return rc;
  if (MI_S32 rc = MI_VENC_DestroyChn(r.vencChn)) return rc;
  return MI_VPE_DisablePort(r.vpeChn, r.vpePort);
}

int VencChnCreateAll() {
  int first = 0;
  // Every row is tried even after a failure, and the first non-zero result is returned; indexes
  // stay in range, so -1 never comes back.
  for (int row = 0; row < kVencRowCount; ++row) KeepFirst(&first, VencChnCreate(row));
  return first;
}

int VencChnDestroyAll() {
  int first = 0;
  // The same sweep for teardown, rows 0 to 2 in order.
  for (int row = 0; row < kVencRowCount; ++row) KeepFirst(&first, VencChnDestroy(row));
  return first;
}

int DIVPChnCreate() {
  MI_DIVP_ChnAttr_t attr{};
  // The scaler accepts up to 640x360 and crops the whole 640x360 picture of processing port 1.
  attr.u32MaxWidth = 640;
  attr.u32MaxHeight = 360;
  attr.stCropRect = {0, 0, 640, 360};
  if (MI_S32 rc = MI_DIVP_CreateChn(kDivpChn, &attr)) {
    APP_LOG_ERR("MI_DIVP_CreateChn Fail %#x", unsigned(rc));
    return rc;
  }
  // Uncompressed semi-planar 4:2:0 out at 480x288, the analysis picture size.
  const MI_DIVP_OutputPortAttr_t out{E_MI_SYS_COMPRESS_MODE_NONE, E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420, 480, 288};
  if (MI_S32 rc = MI_DIVP_SetOutputPortAttr(kDivpChn, &out)) {
    APP_LOG_ERR("MI_DIVP_SetOutputPortAttr Fail %#x", unsigned(rc));
    return rc;
  }
  // Frame-based, 25 in and 25 out, from processing port 1 into the scaler.
  if (MI_S32 rc = MI_SYS_BindChnPort2(&kDivpSource, &kDivpPort, kSrcRate, kSrcRate, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0)) {
    return rc;
  }
  if (MI_S32 rc = MI_SYS_SetChnOutputPortDepth(&kDivpPort, 2, 5)) return rc;
  // Started last, after create, output attributes, bind and depth.
  if (MI_S32 rc = MI_DIVP_StartChn(kDivpChn)) {
    APP_LOG_ERR("MI_DIVP_StartChn Fail %#x", unsigned(rc));
    return rc;
  }
  return 0;
}

int DIVPChnDestroy() {
  // Reverse of creation: stop, unbind, destroy.
  if (MI_S32 rc = MI_DIVP_StopChn(kDivpChn)) {
    APP_LOG_ERR("MI_DIVP_StopChn Fail %#x", unsigned(rc));
    return rc;
  }
  if (MI_S32 rc = MI_SYS_UnBindChnPort(&kDivpSource, &kDivpPort)) return rc;
  if (MI_S32 rc = MI_DIVP_DestroyChn(kDivpChn)) {
    APP_LOG_ERR("MI_DIVP_DestroyChn Fail %#x", unsigned(rc));
    return rc;
  }
  return 0;
}

int VideoInitLocked() {
  // Only an input failure is returned; the encoder and scaler results are not checked, so 0 comes
  // back even if they fail.
  if (int rc = SetUpInput(VideoDynamicsLocked())) return rc;
  VencChnCreateAll();
  DIVPChnCreate();
  // 300 ticks of the hooks' 10 ms countdowns is 3 seconds.
  if (VideoHooksGet().SetAnalysisDelay) VideoHooksGet().SetAnalysisDelay(300);
  return 0;
}

// Every step runs, so a partly built pipeline is still torn down whole and the
// next build starts clean; the first failure is returned.
int VideoDeInitLocked() {
  const VideoHooks& hooks = VideoHooksGet();
  // The record stop countdown is disarmed and the recording stopped before any encoder is
  // destroyed.
  if (hooks.SetRecordStopTimer) hooks.SetRecordStopTimer(kVideoTimerStopped);
  MP4RecordStop();
  int first = 0;
  // Runs from the outputs back to the input: scaler, encoders, the input-to-processing bind, the
  // processing channel, then the input port and device.
  KeepFirst(&first, DIVPChnDestroy());
  KeepFirst(&first, VencChnDestroyAll());
  KeepFirst(&first, MI_SYS_UnBindChnPort(&kVifPort, &kVpeInput));
  KeepFirst(&first, MI_VPE_StopChannel(0));
  KeepFirst(&first, MI_VPE_DestroyChannel(0));
  KeepFirst(&first, MI_VIF_DisableChnPort(0, 0));
  KeepFirst(&first, MI_VIF_DisableDev(0));
  return first;
}
