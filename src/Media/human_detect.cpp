// Person check of the video analysis: the changed region of two analysis
// pictures, padded to multiples of 32, converted to RGB on IVE handle 2 and
// searched by the person detector; and the debounce of its result.
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "src/Media/ive_image.h"
#include "src/Media/person_detect.h"
#include "src/Media/video_analysis.h"

namespace {

constexpr MI_IVE_HANDLE kHumanHandle = 2;
constexpr MI_U16 kRegionThreshold = 960;
constexpr int kMaxWidth = 480;
constexpr int kMaxHeight = 288;
constexpr int kBlock = 8;
constexpr int kHoldCycles = 21;

// Owned by the analysis thread.
struct HumanDetectState {
  IveImage work{};  // packed RGB, 480x288
  Network_Param param{kMaxHeight, kMaxWidth, 0.4f, 0.5f, 1, 5, 0};
  Network_Handle* net = nullptr;
};
HumanDetectState g_human;

// Debounced result, read by the motion-event module.
std::atomic<int> g_result{0};
int g_misses = 0;

// Pixel box of the changed region, widened by one block; false when it is the
// whole picture (no change, or change everywhere) or the SAD failed.
struct PixelBox {
  int left, top, right, bottom;
};

bool changed_region(BlockSad& s, const MI_SYS_BufInfo_t& a, const MI_SYS_BufInfo_t& b, PixelBox* out) {
  if (BlockSadRun(kHumanHandle, &s, a, b, kRegionThreshold) != MI_SUCCESS) {
    std::printf("MD_frame_difference is failed!\n");
    return false;
  }
  BlockBox box = BlockSadBox(s);
  box.top = std::max(box.top - 1, 0);
  box.left = std::max(box.left - 1, 0);
  box.bottom = std::min(box.bottom + 1, s.rows - 1);
  box.right = std::min(box.right + 1, s.cols - 1);
  if (box.top == 0 && box.left == 0 && box.bottom == s.rows - 1 && box.right == s.cols - 1) return false;
  *out = {box.left * kBlock, box.top * kBlock, box.right * kBlock - 1, box.bottom * kBlock - 1};
  return out->right >= out->left && out->bottom >= out->top;
}

// Colour conversion of the box of B into the packed work image (rows box wide).
bool convert_box(const MI_SYS_BufInfo_t& b, const PixelBox& box) {
  const MI_SYS_FrameData_t& d = b.stFrameData;
  int w = box.right - box.left + 1;
  int h = box.bottom - box.top + 1;
  size_t stride = d.u32Stride[0];
  IveImage src{};
  src.eType = E_MI_IVE_IMAGE_TYPE_YUV420SP;
  size_t y_off = stride * size_t(box.top) + size_t(box.left);
  // The chroma pair of the box's first row and column (rows of two luma rows).
  size_t uv_off = size_t(d.u32Stride[1]) * size_t(box.top / 2) + size_t(box.left & ~1);
  src.aphyPhyAddr[0] = d.phyAddr[0] + y_off;
  src.apu8VirAddr[0] = static_cast<MI_U8*>(d.pVirAddr[0]) + y_off;
  src.aphyPhyAddr[1] = d.phyAddr[1] + uv_off;
  src.apu8VirAddr[1] = static_cast<MI_U8*>(d.pVirAddr[1]) + uv_off;
  src.azu16Stride[0] = MI_U16(d.u32Stride[0]);
  src.azu16Stride[1] = MI_U16(d.u32Stride[1]);
  src.u16Width = MI_U16(w);
  src.u16Height = MI_U16(h);
  IveImage dst = g_human.work;
  dst.u16Width = MI_U16(w);
  dst.u16Height = MI_U16(h);
  dst.azu16Stride[0] = MI_U16(w);
  MI_IVE_CscCtrl_t ctrl{E_MI_IVE_CSC_MODE_VIDEO_BT601_YUV2RGB};
  MI_S32 ret = MI_IVE_Csc(kHumanHandle, &src, &dst, &ctrl, MI_TRUE);
  if (ret != MI_SUCCESS) std::printf("[MVE] MI_IVE_CSC error!!! ret[0x%x]\n", unsigned(ret));
  return ret == MI_SUCCESS;
}

int detect(const PixelBox& box) {
  int w = box.right - box.left + 1;
  int h = box.bottom - box.top + 1;
  g_human.param.width = Align32(w);
  g_human.param.height = Align32(h);
  if (Forward_Network_Packed(g_human.net, g_human.work.apu8VirAddr[0], h, w, 3) != 0) {
    std::printf("[HD] Forward error!!!\n");
    return 0;
  }
  return std::max(GetBBox(g_human.net, h, w), 0);
}

}  // namespace

int HumanDetectInit() {
  if (MI_IVE_Create(kHumanHandle) != MI_SUCCESS) {
    std::printf("Could not create IVE handle\n");
    return -1;
  }
  if (IveImageAlloc(&g_human.work, E_MI_IVE_IMAGE_TYPE_U8C3_PACKAGE, kMaxWidth, kMaxHeight) != MI_SUCCESS) {
    std::printf("[%s %d] Could not allocate MVE image\n", __func__, __LINE__);
    MI_IVE_Destroy(kHumanHandle);
    return -1;
  }
  g_human.param = {kMaxHeight, kMaxWidth, 0.4f, 0.5f, 1, 5, 0};
  if (Init_Network(&g_human.net, &g_human.param) != 0) {
    std::printf("[HD] Could not create Network handle\n");
    HumanDetectDeInit();
    return -1;
  }
  return 0;
}

void HumanDetectDeInit() {
  IveImageFree(&g_human.work);
  if (g_human.net) Release_Network(&g_human.net);
  MI_IVE_Destroy(kHumanHandle);
}

int HumanDetectProc(const MI_SYS_BufInfo_t* frameA, const MI_SYS_BufInfo_t* frameB) {
  const MI_SYS_FrameData_t& b = frameB->stFrameData;
  BlockSad s;
  // The work image holds at most 480x288.
  if (!g_human.net || b.u16Width > kMaxWidth || b.u16Height > kMaxHeight) return 0;
  if (BlockSadAlloc(&s, b.u16Width, b.u16Height) != MI_SUCCESS) return 0;
  int count = 0;
  PixelBox box{};
  if (changed_region(s, *frameA, *frameB, &box)) {
    // The analysis picture's own size bounds the padding (a zone makes it smaller).
    PadRegionAxis(box.left, box.right, b.u16Width);
    PadRegionAxis(box.top, box.bottom, b.u16Height);
    if (convert_box(*frameB, box)) count = detect(box);
  }
  BlockSadFree(&s);
  return count;
}

void SetHumanFliterResult(uint8_t found) {
  if (found) {
    g_misses = 0;
    g_result = 1;
    std::printf("Detect Human\n");
  } else if (g_result && ++g_misses >= kHoldCycles) {
    g_misses = 0;
    g_result = 0;
    std::printf("No Detect Human\n");
  }
}

int GetHumanFliterResult() { return g_result; }

void PadRegionAxis(int& near, int& far, int extent) {
  int size = far - near + 1;
  int pad = size % 32 ? (Align32(size) - size) / 2 : 0;
  if (near < pad && far + pad > extent) {
    near = 0;
    far = extent - 1;
  } else if (near < pad) {
    far += 2 * pad - near;
    near = 0;
  } else if (far + pad < extent) {
    near -= pad;
    far += pad;
  } else {
    near -= 2 * pad - (extent - 1 - far);
    far = extent - 1;
  }
  near = std::max(near, 0);
  far = std::min(far, extent - 1);
}

