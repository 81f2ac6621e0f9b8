#pragma once
// Image-engine pictures in the SoC's media memory, and the 8x8 block SAD shared
// by the motion test and the person region.
#include <cstddef>

#include "platform/mi_ive.h"
#include "platform/mi_sys.h"

using IveImage = MI_IVE_Image_t;

// Rounded up to a multiple of 32 (the engine's and the detector's alignment).
inline int Align32(int v) { return (v + 31) / 32 * 32; }

// One buffer for every plane of a width x height image of the type (stride =
// width). 0, 0xA0002003 for an unsupported type, 0xA000200C without memory.
MI_S32 IveImageAlloc(IveImage* image, MI_IVE_ImageType_e type, MI_U16 width, MI_U16 height);
void IveImageFree(IveImage* image);

// The luma plane of a picture as an 8-bit image.
IveImage IveLumaOf(const MI_SYS_BufInfo_t& frame);

// 8x8 block SAD of two pictures: the 16-bit SAD image and its threshold image
// (255 where a block's SAD reaches the threshold, else 0).
struct BlockSad {
  IveImage sad{};
  IveImage thr{};
  int cols = 0;  // blocks compared
  int rows = 0;
};
// Allocates both outputs for pictures of width x height; 0 or the error.
MI_S32 BlockSadAlloc(BlockSad* out, MI_U16 width, MI_U16 height);
void BlockSadFree(BlockSad* out);
// Runs the SAD of A's and B's luma on the handle; 0 or the engine's error.
MI_S32 BlockSadRun(MI_IVE_HANDLE handle, BlockSad* out, const MI_SYS_BufInfo_t& a,
                   const MI_SYS_BufInfo_t& b, MI_U16 threshold);

// Threshold value of one block.
inline MI_U8 BlockSadThr(const BlockSad& s, int row, int col) {
  return s.thr.apu8VirAddr[0][size_t(row) * s.thr.azu16Stride[0] + size_t(col)];
}

// Changed blocks: the first non-zero row and column of the threshold image seen
// from each side. Without any, found is false and the box is the whole image.
struct BlockBox {
  int top, bottom, left, right;
  bool found;
};
BlockBox BlockSadBox(const BlockSad& s);
