/*
 * Declares the scaler channel: attributes set at creation and changeable later, an output port
 * size and pixel format, start and stop, and module exit.
 */
#pragma once
// Scaler: crops its input, scales it to the output size and pixel format.
#include "platform/mi_common.h"

// The maximum size bounds the input. The crop rectangle picks the region that is scaled, and
// rotation and mirroring are set per channel.
typedef struct {
  MI_U32 u32MaxWidth;
  MI_U32 u32MaxHeight;
  MI_U32 eTnrLevel;
  MI_U32 eDiType;
  MI_SYS_Rotate_e eRotateType;
  MI_SYS_WindowRect_t stCropRect;
  MI_BOOL bHorMirror;
  MI_BOOL bVerMirror;
} MI_DIVP_ChnAttr_t;

typedef struct {
  MI_SYS_CompressMode_e eCompMode;
  MI_SYS_PixelFormat_e ePixelFormat;
  MI_U32 u32Width;
  MI_U32 u32Height;
} MI_DIVP_OutputPortAttr_t;

MI_S32 MI_DIVP_CreateChn(MI_DIVP_CHN DivpChn, const MI_DIVP_ChnAttr_t* pstAttr);
MI_S32 MI_DIVP_DestroyChn(MI_DIVP_CHN DivpChn);
MI_S32 MI_DIVP_GetChnAttr(MI_DIVP_CHN DivpChn, MI_DIVP_ChnAttr_t* pstAttr);
MI_S32 MI_DIVP_SetChnAttr(MI_DIVP_CHN DivpChn, const MI_DIVP_ChnAttr_t* pstAttr);
MI_S32 MI_DIVP_SetOutputPortAttr(MI_DIVP_CHN DivpChn, const MI_DIVP_OutputPortAttr_t* pstOutputPortAttr);
MI_S32 MI_DIVP_StartChn(MI_DIVP_CHN DivpChn);
MI_S32 MI_DIVP_StopChn(MI_DIVP_CHN DivpChn);
MI_S32 MI_DIVP_DeInitDev(void);
