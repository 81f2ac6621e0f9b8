#pragma once
// Image engine (IVE): block SAD between two gray pictures and colour-space
// conversion, on images the caller allocates. Strides count elements (pixels of
// the image type), not bytes. Every call returns MI_SUCCESS or an IVE error.
#include "platform/mi_common.h"

typedef MI_S32 MI_IVE_HANDLE;

#define MI_ERR_IVE_INVALID_HANDLE \
  MI_DEF_ERR(E_MI_MODULE_ID_IVE, MI_ERR_LEVEL_ERROR, E_MI_ERR_INVALID_CHNID)
#define MI_ERR_IVE_ILLEGAL_PARAM \
  MI_DEF_ERR(E_MI_MODULE_ID_IVE, MI_ERR_LEVEL_ERROR, E_MI_ERR_ILLEGAL_PARAM)
#define MI_ERR_IVE_EXIST MI_DEF_ERR(E_MI_MODULE_ID_IVE, MI_ERR_LEVEL_ERROR, E_MI_ERR_EXIST)
#define MI_ERR_IVE_NULL_PTR MI_DEF_ERR(E_MI_MODULE_ID_IVE, MI_ERR_LEVEL_ERROR, E_MI_ERR_NULL_PTR)
#define MI_ERR_IVE_NOT_SUPPORT \
  MI_DEF_ERR(E_MI_MODULE_ID_IVE, MI_ERR_LEVEL_ERROR, E_MI_ERR_NOT_SUPPORT)
#define MI_ERR_IVE_NOMEM MI_DEF_ERR(E_MI_MODULE_ID_IVE, MI_ERR_LEVEL_ERROR, E_MI_ERR_NOMEM)

// Highest handle number plus one.
#define MI_IVE_HANDLE_MAX 8

typedef enum {
  E_MI_IVE_IMAGE_TYPE_U8C1 = 0x0,
  E_MI_IVE_IMAGE_TYPE_S8C1 = 0x1,
  E_MI_IVE_IMAGE_TYPE_YUV420SP = 0x2,  // Y plane, then interleaved U, V at half size
  E_MI_IVE_IMAGE_TYPE_YUV422SP = 0x3,
  E_MI_IVE_IMAGE_TYPE_YUV420P = 0x4,
  E_MI_IVE_IMAGE_TYPE_YUV422P = 0x5,
  E_MI_IVE_IMAGE_TYPE_S8C2_PACKAGE = 0x6,
  E_MI_IVE_IMAGE_TYPE_S8C2_PLANAR = 0x7,
  E_MI_IVE_IMAGE_TYPE_S16C1 = 0x8,
  E_MI_IVE_IMAGE_TYPE_U16C1 = 0x9,
  E_MI_IVE_IMAGE_TYPE_U8C3_PACKAGE = 0xA,  // R, G, B per pixel
  E_MI_IVE_IMAGE_TYPE_U8C3_PLANAR = 0xB,
  E_MI_IVE_IMAGE_TYPE_S32C1 = 0xC,
  E_MI_IVE_IMAGE_TYPE_U32C1 = 0xD,
  E_MI_IVE_IMAGE_TYPE_S64C1 = 0xE,
  E_MI_IVE_IMAGE_TYPE_U64C1 = 0xF,
} MI_IVE_ImageType_e;

typedef struct {
  MI_IVE_ImageType_e eType;
  MI_PHY aphyPhyAddr[3];
  MI_U8* apu8VirAddr[3];
  MI_U16 azu16Stride[3];
  MI_U16 u16Width;
  MI_U16 u16Height;
} MI_IVE_Image_t;

typedef MI_IVE_Image_t MI_IVE_SrcImage_t;
typedef MI_IVE_Image_t MI_IVE_DstImage_t;

// SAD block size: 4x4, 8x8 or 16x16.
typedef enum {
  E_MI_IVE_SAD_MODE_MB_4X4 = 0x0,
  E_MI_IVE_SAD_MODE_MB_8X8 = 0x1,
  E_MI_IVE_SAD_MODE_MB_16X16 = 0x2,
} MI_IVE_SadMode_e;

// Outputs: the SAD of every block (16-bit) and its threshold image.
typedef enum {
  E_MI_IVE_SAD_OUT_CTRL_16BIT_BOTH = 0x0,
} MI_IVE_SadOutCtrl_e;

// Threshold image: u8MaxVal where the block SAD reaches u16Thr, else u8MinVal.
typedef struct {
  MI_IVE_SadMode_e eMode;
  MI_IVE_SadOutCtrl_e eOutCtrl;
  MI_U16 u16Thr;
  MI_U8 u8MinVal;
  MI_U8 u8MaxVal;
} MI_IVE_SadCtrl_t;

// YUV to RGB: video modes take limited-range YUV (16-235), picture modes full range.
typedef enum {
  E_MI_IVE_CSC_MODE_VIDEO_BT601_YUV2RGB = 0x0,
  E_MI_IVE_CSC_MODE_VIDEO_BT709_YUV2RGB = 0x1,
  E_MI_IVE_CSC_MODE_PIC_BT601_YUV2RGB = 0x2,
  E_MI_IVE_CSC_MODE_PIC_BT709_YUV2RGB = 0x3,
} MI_IVE_CscMode_e;

typedef struct {
  MI_IVE_CscMode_e eMode;
} MI_IVE_CscCtrl_t;

MI_S32 MI_IVE_Create(MI_IVE_HANDLE hHandle);
MI_S32 MI_IVE_Destroy(MI_IVE_HANDLE hHandle);

// Sources: two U8C1 images of equal size. Outputs: a U16C1 SAD image and a U8C1
// threshold image of at least (width / block) x (height / block); partial blocks
// at the right and bottom edges are not compared.
MI_S32 MI_IVE_Sad(MI_IVE_HANDLE hHandle, MI_IVE_SrcImage_t* pstSrc1, MI_IVE_SrcImage_t* pstSrc2,
                  MI_IVE_DstImage_t* pstSad, MI_IVE_DstImage_t* pstThr,
                  MI_IVE_SadCtrl_t* pstSadCtrl, MI_BOOL bInstant);

// Source: YUV420SP (pixel x, y takes the U, V pair of x / 2, y / 2). Destination:
// U8C3_PACKAGE of the same size.
MI_S32 MI_IVE_Csc(MI_IVE_HANDLE hHandle, MI_IVE_SrcImage_t* pstSrc, MI_IVE_DstImage_t* pstDst,
                  MI_IVE_CscCtrl_t* pstCscCtrl, MI_BOOL bInstant);
