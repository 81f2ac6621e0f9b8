#pragma once
// Region (overlay) block: canvases of up to 1024 regions, each attached to
// output ports of the processing or scaler block, where its pixels are
// blended into every picture before encoding.
#include "platform/mi_common.h"

typedef MI_U32 MI_RGN_HANDLE;

#define MI_RGN_MAX_HANDLE 1024
#define MI_RGN_PALETTE_SIZE 256

typedef enum {
  E_MI_RGN_TYPE_OSD = 0,
  E_MI_RGN_TYPE_COVER = 1,
} MI_RGN_Type_e;

typedef enum {
  E_MI_RGN_PIXEL_FORMAT_ARGB1555 = 0,
  E_MI_RGN_PIXEL_FORMAT_ARGB4444 = 1,
  E_MI_RGN_PIXEL_FORMAT_I2 = 2,
  E_MI_RGN_PIXEL_FORMAT_I4 = 3,
} MI_RGN_PixelFormat_e;

typedef struct {
  MI_U8 u8Alpha;
  MI_U8 u8Red;
  MI_U8 u8Green;
  MI_U8 u8Blue;
} MI_RGN_PaletteElement_t;

typedef struct {
  MI_RGN_PaletteElement_t astElement[MI_RGN_PALETTE_SIZE];
} MI_RGN_PaletteTable_t;

typedef struct {
  MI_RGN_PixelFormat_e ePixelFmt;
  MI_SYS_WindowSize_t stSize;
} MI_RGN_OsdInitParam_t;

typedef struct {
  MI_RGN_Type_e eType;
  MI_RGN_OsdInitParam_t stOsdInitParam;
} MI_RGN_Attr_t;

typedef struct {
  MI_ModuleId_e eModId;
  MI_S32 s32DevId;
  MI_S32 s32ChnId;
  MI_S32 s32OutputPortId;
} MI_RGN_ChnPort_t;

typedef struct {
  MI_U32 u32X;
  MI_U32 u32Y;
} MI_RGN_Point_t;

typedef struct {
  MI_U32 u32Layer;
  MI_U8 u8PaletteIdx;  // unused by the host
} MI_RGN_OsdChnPortParam_t;

typedef struct {
  MI_BOOL bShow;
  MI_RGN_Point_t stPoint;
  MI_RGN_OsdChnPortParam_t stOsdChnPort;
} MI_RGN_ChnPortParam_t;

typedef struct {
  MI_PHY phyAddr;
  void* pVirtAddr;
  MI_SYS_WindowSize_t stSize;
  MI_U32 u32Stride;
  MI_RGN_PixelFormat_e ePixelFmt;
} MI_RGN_CanvasInfo_t;

typedef struct {
  MI_RGN_PixelFormat_e ePixelFormat;
  MI_SYS_WindowSize_t stSize;
  void* pData;  // rows of width x 2 bytes
} MI_RGN_Bitmap_t;

MI_S32 MI_RGN_Init(const MI_RGN_PaletteTable_t* pstPaletteTable);
MI_S32 MI_RGN_DeInit(void);
MI_S32 MI_RGN_Create(MI_RGN_HANDLE hHandle, const MI_RGN_Attr_t* pstRegion);
MI_S32 MI_RGN_Destroy(MI_RGN_HANDLE hHandle);
MI_S32 MI_RGN_AttachToChn(MI_RGN_HANDLE hHandle, const MI_RGN_ChnPort_t* pstChnPort,
                          const MI_RGN_ChnPortParam_t* pstChnAttr);
MI_S32 MI_RGN_DetachFromChn(MI_RGN_HANDLE hHandle, const MI_RGN_ChnPort_t* pstChnPort);
MI_S32 MI_RGN_SetBitMap(MI_RGN_HANDLE hHandle, const MI_RGN_Bitmap_t* pstBitmap);
// The canvas to draw into; shown from the next MI_RGN_UpdateCanvas.
MI_S32 MI_RGN_GetCanvasInfo(MI_RGN_HANDLE hHandle, MI_RGN_CanvasInfo_t* pstCanvasInfo);
MI_S32 MI_RGN_UpdateCanvas(MI_RGN_HANDLE hHandle);
