// Image engine on the host: block SAD and YUV to RGB conversion in plain C++.
#include "platform/mi_ive.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace {

// Guards g_handles; each set bit marks one handle opened by MI_IVE_Create.
std::mutex g_mutex;
std::bitset<MI_IVE_HANDLE_MAX> g_handles;

// The range test must come before test(), which throws std::out_of_range for a position past the
// bitset size.
bool handle_open(MI_IVE_HANDLE handle) {
  std::lock_guard lock(g_mutex);
  return handle >= 0 && handle < MI_IVE_HANDLE_MAX && g_handles.test(size_t(handle));
}

// A plane with memory and rows of at least `width` elements.
bool plane_ok(const MI_IVE_Image_t& image, int plane, int width) {
  // Strides count elements, so for the 16-bit SAD plane this compares MI_U16 units.
  return image.apu8VirAddr[plane] && image.azu16Stride[plane] >= width;
}

// Luma weights of one standard and its range (video: Y 16-235, U and V 16-240).
struct CscMatrix {
  // kr and kb are the red and blue luma weights; MI_IVE_Csc derives the green weight as 1 - kr -
  // kb.
  double kr;
  double kb;
  bool full_range;
};

// Indexed directly by the CSC mode value, so the rows must stay in the order of the YUV-to-RGB
// modes that MI_IVE_Csc accepts.
constexpr CscMatrix kCscMatrices[] = {
    {0.299, 0.114, false},    // video BT.601
    {0.2126, 0.0722, false},  // video BT.709
    {0.299, 0.114, true},     // picture BT.601
    {0.2126, 0.0722, true},   // picture BT.709
};

// Rounds to the nearest integer, then clamps. For example, 255.6 rounds to 256 and is stored as
// 255, and -3.4 becomes 0.
MI_U8 to_u8(double v) { return MI_U8(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

// Opening an already open handle fails with EXIST. Out-of-range values are refused before the lock
// is taken.
MI_S32 MI_IVE_Create(MI_IVE_HANDLE hHandle) {
  if (hHandle < 0 || hHandle >= MI_IVE_HANDLE_MAX) return MI_ERR_IVE_INVALID_HANDLE;
  std::lock_guard lock(g_mutex);
  if (g_handles.test(size_t(hHandle))) return MI_ERR_IVE_EXIST;
  g_handles.set(size_t(hHandle));
  return MI_SUCCESS;
}

// Closing a handle that is not open fails with INVALID_HANDLE.
MI_S32 MI_IVE_Destroy(MI_IVE_HANDLE hHandle) {
  if (hHandle < 0 || hHandle >= MI_IVE_HANDLE_MAX) return MI_ERR_IVE_INVALID_HANDLE;
  std::lock_guard lock(g_mutex);
  if (!g_handles.test(size_t(hHandle))) return MI_ERR_IVE_INVALID_HANDLE;
  g_handles.reset(size_t(hHandle));
  return MI_SUCCESS;
}

// Runs synchronously, so the trailing instant flag is ignored. Only 16-bit SAD output together
// with a thresholded 8-bit map is supported.
MI_S32 MI_IVE_Sad(MI_IVE_HANDLE hHandle, MI_IVE_SrcImage_t* pstSrc1, MI_IVE_SrcImage_t* pstSrc2,
                  MI_IVE_DstImage_t* pstSad, MI_IVE_DstImage_t* pstThr,
                  MI_IVE_SadCtrl_t* pstSadCtrl, MI_BOOL) {
  if (!pstSrc1 || !pstSrc2 || !pstSad || !pstThr || !pstSadCtrl) return MI_ERR_IVE_NULL_PTR;
  if (!handle_open(hHandle)) return MI_ERR_IVE_INVALID_HANDLE;
  if (pstSadCtrl->eOutCtrl != E_MI_IVE_SAD_OUT_CTRL_16BIT_BOTH) return MI_ERR_IVE_NOT_SUPPORT;
  if (pstSadCtrl->eMode < E_MI_IVE_SAD_MODE_MB_4X4 ||
      pstSadCtrl->eMode > E_MI_IVE_SAD_MODE_MB_16X16)
    return MI_ERR_IVE_ILLEGAL_PARAM;
  const MI_IVE_Image_t& a = *pstSrc1;
  const MI_IVE_Image_t& b = *pstSrc2;
  // The block edge comes from the mode value: 4 << 0 is 4, 4 << 1 is 8 and 4 << 2 is 16.
  int block = 4 << pstSadCtrl->eMode;
  // Partial blocks are dropped. A 100-pixel width with 8-pixel blocks gives 12 columns, and the
  // last 4 pixels are never compared.
  int cols = a.u16Width / block;
  int rows = a.u16Height / block;
  if (a.eType != E_MI_IVE_IMAGE_TYPE_U8C1 || b.eType != E_MI_IVE_IMAGE_TYPE_U8C1 ||
      pstSad->eType != E_MI_IVE_IMAGE_TYPE_U16C1 || pstThr->eType != E_MI_IVE_IMAGE_TYPE_U8C1 ||
      a.u16Width != b.u16Width || a.u16Height != b.u16Height || cols == 0 || rows == 0 ||
      pstSad->u16Width < cols || pstSad->u16Height < rows || pstThr->u16Width < cols ||
      pstThr->u16Height < rows)
    return MI_ERR_IVE_ILLEGAL_PARAM;
  if (!plane_ok(a, 0, a.u16Width) || !plane_ok(b, 0, b.u16Width) || !plane_ok(*pstSad, 0, cols) ||
      !plane_ok(*pstThr, 0, cols))
    return MI_ERR_IVE_ILLEGAL_PARAM;
  // The SAD plane is written as 16-bit words, so its stride counts MI_U16 elements rather than
  // bytes.
  auto* sad = reinterpret_cast<MI_U16*>(pstSad->apu8VirAddr[0]);
  for (int by = 0; by < rows; ++by) {
    for (int bx = 0; bx < cols; ++bx) {
      unsigned sum = 0;
      for (int y = by * block; y < (by + 1) * block; ++y) {
        const MI_U8* pa = a.apu8VirAddr[0] + size_t(y) * a.azu16Stride[0];
        const MI_U8* pb = b.apu8VirAddr[0] + size_t(y) * b.azu16Stride[0];
        for (int x = bx * block; x < (bx + 1) * block; ++x)
          sum += unsigned(std::abs(pa[x] - pb[x]));
      }
      // Clamped to 16 bits; a 16x16 block alone can reach 256 × 255 = 65280.
      MI_U16 value = MI_U16(std::min(sum, 0xFFFFu));
      sad[size_t(by) * pstSad->azu16Stride[0] + size_t(bx)] = value;
      // Threshold map: sums at or above u16Thr get u8MaxVal, and all others get u8MinVal.
      pstThr->apu8VirAddr[0][size_t(by) * pstThr->azu16Stride[0] + size_t(bx)] =
          value >= pstSadCtrl->u16Thr ? pstSadCtrl->u8MaxVal : pstSadCtrl->u8MinVal;
    }
  }
  return MI_SUCCESS;
}

// Converts a full-size luma plane plus a half-height plane of interleaved U,V pairs into packed
// 8-bit R,G,B triplets. The trailing instant flag is ignored.
MI_S32 MI_IVE_Csc(MI_IVE_HANDLE hHandle, MI_IVE_SrcImage_t* pstSrc, MI_IVE_DstImage_t* pstDst,
                  MI_IVE_CscCtrl_t* pstCscCtrl, MI_BOOL) {
  if (!pstSrc || !pstDst || !pstCscCtrl) return MI_ERR_IVE_NULL_PTR;
  if (!handle_open(hHandle)) return MI_ERR_IVE_INVALID_HANDLE;
  if (pstCscCtrl->eMode < E_MI_IVE_CSC_MODE_VIDEO_BT601_YUV2RGB ||
      pstCscCtrl->eMode > E_MI_IVE_CSC_MODE_PIC_BT709_YUV2RGB)
    return MI_ERR_IVE_NOT_SUPPORT;
  const MI_IVE_Image_t& src = *pstSrc;
  MI_IVE_Image_t& dst = *pstDst;
  // The chroma plane needs the width rounded up to an even number of bytes. Width 5 reads U,V
  // pairs at bytes 0-1, 2-3 and 4-5, so 6 bytes are required.
  if (src.eType != E_MI_IVE_IMAGE_TYPE_YUV420SP || dst.eType != E_MI_IVE_IMAGE_TYPE_U8C3_PACKAGE ||
      src.u16Width != dst.u16Width || src.u16Height != dst.u16Height || src.u16Width == 0 ||
      src.u16Height == 0 || !plane_ok(src, 0, src.u16Width) ||
      !plane_ok(src, 1, (src.u16Width + 1) / 2 * 2) || !plane_ok(dst, 0, dst.u16Width))
    return MI_ERR_IVE_ILLEGAL_PARAM;
  const CscMatrix& m = kCscMatrices[pstCscCtrl->eMode];
  double kg = 1.0 - m.kr - m.kb;
  // Video range stretches Y 16-235 and chroma ±112 to full scale; full range uses the samples as
  // they are.
  double y_scale = m.full_range ? 1.0 : 255.0 / 219.0;
  double c_scale = m.full_range ? 1.0 : 255.0 / 224.0;
  double y_offset = m.full_range ? 0.0 : 16.0;
  for (int y = 0; y < src.u16Height; ++y) {
    const MI_U8* luma = src.apu8VirAddr[0] + size_t(y) * src.azu16Stride[0];
    const MI_U8* chroma = src.apu8VirAddr[1] + size_t(y / 2) * src.azu16Stride[1];
    // The destination stride counts pixels, hence the factor 3 for the packed bytes.
    MI_U8* out = dst.apu8VirAddr[0] + size_t(y) * dst.azu16Stride[0] * 3;
    for (int x = 0; x < src.u16Width; ++x) {
      double yy = (luma[x] - y_offset) * y_scale;
      // Each U,V pair serves two horizontal pixels and, through y / 2, two rows.
      double u = (chroma[x / 2 * 2] - 128.0) * c_scale;
      double v = (chroma[x / 2 * 2 + 1] - 128.0) * c_scale;
      // Worked example: video BT.601 with Y 235 and U, V 128 gives yy = 219 × 255/219 = 255 and
      // zero chroma, so all three channels come out 255.
      out[3 * x] = to_u8(yy + 2 * (1 - m.kr) * v);
      out[3 * x + 1] = to_u8(yy - (2 * m.kb * (1 - m.kb) * u + 2 * m.kr * (1 - m.kr) * v) / kg);
      out[3 * x + 2] = to_u8(yy + 2 * (1 - m.kb) * u);
    }
  }
  return MI_SUCCESS;
}
