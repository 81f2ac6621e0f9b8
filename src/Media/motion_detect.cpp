// Motion test of the video analysis: the alarm sensitivity and zone, and the
// 8x8 block SAD of two analysis pictures on IVE handle 3.
#include <atomic>
#include <cstdio>

#include "platform/mi_divp.h"
#include "src/Control/UserSettings.h"
#include "src/Media/ive_image.h"
#include "src/Media/video_analysis.h"

namespace {

constexpr MI_IVE_HANDLE kMotionHandle = 3;
constexpr MI_DIVP_CHN kAnalysisChn = 0;
constexpr int kInputWidth = 640;
constexpr int kInputHeight = 360;
constexpr int kAnalysisWidth = 480;
constexpr int kAnalysisHeight = 288;

// This is the second entry of kMotionThresholds until MotionDetectSetSensitivity picks another. It
// is atomic because MotionDetectProc reads it.
std::atomic<uint16_t> g_threshold{kMotionThresholds[1]};

}  // namespace

void MotionDetectSetSensitivity(int level) {
  // Levels outside the table are ignored and keep the previous threshold.
  if (level >= 0 && level < int(std::size(kMotionThresholds))) g_threshold = kMotionThresholds[level];
}

void MotionDetectSetZone() {
  MI_DIVP_ChnAttr_t attr{};
  if (MI_S32 ret = MI_DIVP_GetChnAttr(kAnalysisChn, &attr)) {
    std::printf("MI_DIVP_GetChnAttr Fail %#x\n", unsigned(ret));
    return;
  }
  const AlarmSettingsRecord& s = AlarmSettings;
  bool zone = s.zoneOnOff != 0;
  int w = zone ? s.zoneWidth : 100;
  // Without a zone, the full 100 per cent is used. Example crop: zoneX 50 gives int(80.0)*4 = 320,
  // half of 640, and zoneY 50 gives int(45.0)*4 = 180.
  int h = zone ? s.zoneHeight : 100;
  // Per cent of the 640x360 input, on multiples of 4.
  attr.stCropRect = zone ? MI_SYS_WindowRect_t{MI_U16(int(s.zoneX * 1.6) * 4), MI_U16(int(s.zoneY * 0.9) * 4),
                                               MI_U16(int(w * 1.6) * 4), MI_U16(int(h * 0.9) * 4)}
                         : MI_SYS_WindowRect_t{0, 0, kInputWidth, kInputHeight};
  if (MI_S32 ret = MI_DIVP_SetChnAttr(kAnalysisChn, &attr)) {
    std::printf("MI_DIVP_SetChnAttr Fail %#x\n", unsigned(ret));
    return;
  }
  // The output is the zone's share of 480x288, rounded up to 32. Example: a 50 per cent zone gives
  // Align32(240) = 256 by Align32(144) = 160.
  MI_DIVP_OutputPortAttr_t out{E_MI_SYS_COMPRESS_MODE_NONE, E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420,
                               MI_U32(Align32(w * kAnalysisWidth / 100)),
                               MI_U32(Align32(h * kAnalysisHeight / 100))};
  if (MI_S32 ret = MI_DIVP_SetOutputPortAttr(kAnalysisChn, &out))
    std::printf("MI_DIVP_SetOutputPortAttr Fail %#x\n", unsigned(ret));
}

// Returns the platform's code, 0 on success.
int MotionDetectInit() {
  MI_S32 ret = MI_IVE_Create(kMotionHandle);
  if (ret != MI_SUCCESS) std::printf("Could not create IVE handle\n");
  return ret;
}

void MotionDetectDeInit() { MI_IVE_Destroy(kMotionHandle); }

int MotionDetectProc(const MI_SYS_BufInfo_t* frameA, const MI_SYS_BufInfo_t* frameB) {
  const MI_SYS_FrameData_t& a = frameA->stFrameData;
  BlockSad s;
  // An allocation failure returns the error code itself.
  if (MI_S32 ret = BlockSadAlloc(&s, a.u16Width, a.u16Height)) return ret;
  MI_S32 ret = BlockSadRun(kMotionHandle, &s, *frameA, *frameB, g_threshold);
  int motion = 0;
  if (ret != MI_SUCCESS) {
    std::printf("MI_IVE_Sad() return ERROR 0x%X\n", unsigned(ret));
    motion = ret;
  } else if (BlockBox box = BlockSadBox(s); box.found) {
    // Sums threshold values of 255 along the four edges of the changed box, so corner blocks count
    // twice. Example: a single changed block gives 255*4 = 1020.
    for (int c = 0; c < s.cols; ++c) motion += BlockSadThr(s, box.top, c) + BlockSadThr(s, box.bottom, c);
    for (int r = 0; r < s.rows; ++r) motion += BlockSadThr(s, r, box.left) + BlockSadThr(s, r, box.right);
  }
  BlockSadFree(&s);
  return motion;
}
