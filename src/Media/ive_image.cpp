// Image-engine pictures in media memory and the 8x8 block SAD.
#include "src/Media/ive_image.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr MI_S32 kIveIllegalParam = MI_S32(0xA0002003u);
constexpr MI_S32 kIveNoMem = MI_S32(0xA000200Cu);
constexpr const char* kHeap = "mma_heap_name0";

// Bytes per stride x height of a type, as a ratio; 0 for an unsupported type.
struct TypeSize {
  unsigned num, den;
};

// Example for YUV420SP: a full luma plane plus a half-size chroma plane, so 640x360 takes
// 640*360*3/2 = 345600 bytes.
TypeSize type_size(MI_IVE_ImageType_e type) {
  switch (type) {
    case E_MI_IVE_IMAGE_TYPE_U8C1:
    case E_MI_IVE_IMAGE_TYPE_S8C1: return {1, 1};
    case E_MI_IVE_IMAGE_TYPE_YUV420SP: return {3, 2};
    case E_MI_IVE_IMAGE_TYPE_YUV422SP:
    case E_MI_IVE_IMAGE_TYPE_S8C2_PLANAR:
    case E_MI_IVE_IMAGE_TYPE_S8C2_PACKAGE:
    case E_MI_IVE_IMAGE_TYPE_S16C1:
    case E_MI_IVE_IMAGE_TYPE_U16C1: return {2, 1};
    case E_MI_IVE_IMAGE_TYPE_U8C3_PACKAGE:
    case E_MI_IVE_IMAGE_TYPE_U8C3_PLANAR: return {3, 1};
    case E_MI_IVE_IMAGE_TYPE_S32C1:
    case E_MI_IVE_IMAGE_TYPE_U32C1: return {4, 1};
    case E_MI_IVE_IMAGE_TYPE_S64C1:
    case E_MI_IVE_IMAGE_TYPE_U64C1: return {8, 1};
    default: return {0, 1};
  }
}

// Planes after the first, each a full stride x height further on.
int extra_planes(MI_IVE_ImageType_e type) {
  // Only plane addresses depend on this. The total size in type_size already counts these planes,
  // so the second YUV420SP plane at width*height fills the remaining half plane.
  switch (type) {
    case E_MI_IVE_IMAGE_TYPE_YUV420SP:
    case E_MI_IVE_IMAGE_TYPE_YUV422SP:
    case E_MI_IVE_IMAGE_TYPE_S8C2_PLANAR: return 1;
    case E_MI_IVE_IMAGE_TYPE_U8C3_PLANAR: return 2;
    default: return 0;
  }
}

// The block side of the 8x8 SAD mode set in BlockSadRun. The block counts below are divided by it.
constexpr int kBlock = 8;

}  // namespace

// Makes one contiguous allocation, mapped once, and addresses each plane at a multiple of
// width*height from its start. Example: 480x288 U8C3_PACKAGE is one plane of 480*288*3 = 414720
// bytes.
MI_S32 IveImageAlloc(IveImage* image, MI_IVE_ImageType_e type, MI_U16 width, MI_U16 height) {
  TypeSize ts = type_size(type);
  if (ts.num == 0) {
    std::printf("Format is not support!!\n");
    return kIveIllegalParam;
  }
  *image = {};
  size_t plane = size_t(width) * height;
  auto size = MI_U32(plane * ts.num / ts.den);
  MI_PHY phys = 0;
  void* virt = nullptr;
  if (MI_S32 ret = MI_SYS_MMA_Alloc(kHeap, size, &phys); ret != MI_SUCCESS) {
    std::printf("can't allocate from MI SYS (size: %d, ret: %d)\n", int(size), int(ret));
    return kIveNoMem;
  }
  if (MI_S32 ret = MI_SYS_Mmap(phys, size, &virt, MI_FALSE); ret != MI_SUCCESS) {
    std::printf("can't map memory from MI SYS (phys: 0x%llx, size: %d, ret: %d)\n",
                static_cast<unsigned long long>(phys), int(size), int(ret));
    // The mapping failed, so the physical block is returned here before reporting no memory.
    MI_SYS_MMA_Free(phys);
    return kIveNoMem;
  }
  image->eType = type;
  image->u16Width = width;
  image->u16Height = height;
  for (int p = 0; p <= extra_planes(type); ++p) {
    image->aphyPhyAddr[p] = phys + plane * size_t(p);
    image->apu8VirAddr[p] = static_cast<MI_U8*>(virt) + plane * size_t(p);
    image->azu16Stride[p] = width;
  }
  return MI_SUCCESS;
}

void IveImageFree(IveImage* image) {
  // A null address means the image was never allocated or was already freed, so a second call
  // returns here.
  if (!image->apu8VirAddr[0]) return;
  TypeSize ts = type_size(image->eType);
  // The size is recomputed rather than stored. It matches the allocation only while the stride
  // still equals the width the image was allocated with.
  auto size = MI_U32(size_t(image->azu16Stride[0]) * image->u16Height * ts.num / ts.den);
  if (MI_SYS_Munmap(image->apu8VirAddr[0], size) != MI_SUCCESS ||
      MI_SYS_MMA_Free(image->aphyPhyAddr[0]) != MI_SUCCESS)
    std::printf("error occurs when free buffer to MI SYS\n");
  *image = {};
}

// Points at the frame's own luma plane and allocates nothing, so the result is never passed to
// IveImageFree.
IveImage IveLumaOf(const MI_SYS_BufInfo_t& frame) {
  const MI_SYS_FrameData_t& d = frame.stFrameData;
  IveImage image{};
  image.eType = E_MI_IVE_IMAGE_TYPE_U8C1;
  image.aphyPhyAddr[0] = d.phyAddr[0];
  image.apu8VirAddr[0] = static_cast<MI_U8*>(d.pVirAddr[0]);
  image.azu16Stride[0] = MI_U16(d.u32Stride[0]);
  image.u16Width = d.u16Width;
  image.u16Height = d.u16Height;
  return image;
}

// The output images use the height rounded up to 32, while rows keeps the unrounded count.
// Example: for 480x360, the images are 60x48 blocks but rows is 45, so BlockSadBox scans only
// blocks that cover the picture.
MI_S32 BlockSadAlloc(BlockSad* out, MI_U16 width, MI_U16 height) {
  auto cols = MI_U16(width / kBlock);
  auto rows = MI_U16(Align32(height) / kBlock);
  *out = {};
  if (MI_S32 ret = IveImageAlloc(&out->sad, E_MI_IVE_IMAGE_TYPE_U16C1, cols, rows)) {
    std::printf("Can't allocate output buffer 0\n");
    return ret;
  }
  if (MI_S32 ret = IveImageAlloc(&out->thr, E_MI_IVE_IMAGE_TYPE_U8C1, cols, rows)) {
    std::printf("Can't allocate output buffer 1\n");
    IveImageFree(&out->sad);
    return ret;
  }
  out->cols = width / kBlock;
  out->rows = height / kBlock;
  return MI_SUCCESS;
}

void BlockSadFree(BlockSad* out) {
  IveImageFree(&out->sad);
  IveImageFree(&out->thr);
}

MI_S32 BlockSadRun(MI_IVE_HANDLE handle, BlockSad* out, const MI_SYS_BufInfo_t& a,
                   const MI_SYS_BufInfo_t& b, MI_U16 threshold) {
  IveImage la = IveLumaOf(a);
  IveImage lb = IveLumaOf(b);
  MI_IVE_SadCtrl_t ctrl{E_MI_IVE_SAD_MODE_MB_8X8, E_MI_IVE_SAD_OUT_CTRL_16BIT_BOTH, threshold, 0, 255};
  return MI_IVE_Sad(handle, &la, &lb, &out->sad, &out->thr, &ctrl, MI_TRUE);
}

BlockBox BlockSadBox(const BlockSad& s) {
  // Top and left start past the end and bottom and right start at -1, so the first set block sets
  // all four sides.
  BlockBox box{s.rows, -1, s.cols, -1, false};
  for (int r = 0; r < s.rows; ++r)
    for (int c = 0; c < s.cols; ++c)
      if (BlockSadThr(s, r, c)) {
        box.top = std::min(box.top, r);
        box.bottom = std::max(box.bottom, r);
        box.left = std::min(box.left, c);
        box.right = std::max(box.right, c);
      }
  // Bottom is still negative only when no block was set.
  if (box.bottom < 0) return {0, s.rows - 1, 0, s.cols - 1, false};
  box.found = true;
  return box;
}
