/*
 * Declares the processing block. A channel is created with maximum input size, pixel format and
 * enhancement flags, then tuned with parameters and rotation and started or stopped. Each output
 * port has its own mode, crop and enable.
 */
#pragma once
// Video processing: one input channel, several output ports, each with its own
// size, pixel format and crop.
#include "platform/mi_common.h"

typedef struct {
  MI_U16 u16MaxW;
  MI_U16 u16MaxH;
  MI_SYS_PixelFormat_e ePixFmt;
  MI_U32 eRunningMode;
  MI_U32 eSensorBindId;
  MI_BOOL bNrEn;
  MI_BOOL bEsEn;
  MI_BOOL bEdgeEn;
  MI_BOOL bUvInvert;
  MI_BOOL bContrastEn;
} MI_VPE_ChannelAttr_t;

// Mirror and flip here are channel-wide, while MI_VPE_PortMode_t carries its own pair for each
// port.
typedef struct {
  MI_U32 eHDRType;
  MI_U32 e3DNRLevel;
  MI_BOOL bMirror;
  MI_BOOL bFlip;
  MI_BOOL bWdrEn;
} MI_VPE_ChannelPara_t;

typedef struct {
  MI_U16 u16Width;
  MI_U16 u16Height;
  MI_SYS_PixelFormat_e ePixelFormat;
  MI_SYS_CompressMode_e eCompressMode;
  MI_BOOL bMirror;
  MI_BOOL bFlip;
} MI_VPE_PortMode_t;

MI_S32 MI_VPE_CreateChannel(MI_VPE_CHANNEL VpeCh, const MI_VPE_ChannelAttr_t* pstVpeChAttr);
MI_S32 MI_VPE_DestroyChannel(MI_VPE_CHANNEL VpeCh);
MI_S32 MI_VPE_SetChannelParam(MI_VPE_CHANNEL VpeCh, const MI_VPE_ChannelPara_t* pstVpeParam);
MI_S32 MI_VPE_StartChannel(MI_VPE_CHANNEL VpeCh);
MI_S32 MI_VPE_StopChannel(MI_VPE_CHANNEL VpeCh);
MI_S32 MI_VPE_SetChannelRotation(MI_VPE_CHANNEL VpeCh, MI_SYS_Rotate_e eType);
// Get and set together let a caller change one field of a port mode and keep the rest.
MI_S32 MI_VPE_GetPortMode(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort, MI_VPE_PortMode_t* pstVpeMode);
MI_S32 MI_VPE_SetPortMode(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort, const MI_VPE_PortMode_t* pstVpeMode);
MI_S32 MI_VPE_SetPortCrop(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort, const MI_SYS_WindowRect_t* pstOutCropInfo);
MI_S32 MI_VPE_EnablePort(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort);
MI_S32 MI_VPE_DisablePort(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort);
MI_S32 MI_VPE_DeInitDev(void);
