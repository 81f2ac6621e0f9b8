/*
 * Declares the capture interface in two levels. A device has an interface mode, work mode, clock
 * and sync settings. Its channel ports each capture a window, give a destination size, field
 * selection, scan mode, pixel format and full or half frame rate. Each level is set, enabled and
 * disabled through its own calls, and DeInitDev ends the module.
 */
#pragma once
// Video input: the capture interface behind the sensor pad.
#include "platform/mi_common.h"

typedef enum {
  E_MI_VIF_MODE_BT656 = 0,
  E_MI_VIF_MODE_DIGITAL_CAMERA = 1,
  E_MI_VIF_MODE_MIPI = 5,
} MI_VIF_IntfMode_e;

typedef enum {
  E_MI_VIF_WORK_MODE_RGB_REALTIME = 0,
  E_MI_VIF_WORK_MODE_RGB_FRAMEMODE = 1,
} MI_VIF_WorkMode_e;

typedef enum {
  E_MI_VIF_FRAMERATE_FULL = 0,
  E_MI_VIF_FRAMERATE_HALF = 1,
} MI_VIF_FrameRate_e;

typedef enum {
  E_MI_SYS_FIELDTYPE_NONE = 0,
  E_MI_SYS_FIELDTYPE_TOP = 1,
  E_MI_SYS_FIELDTYPE_BOTTOM = 2,
  E_MI_SYS_FIELDTYPE_BOTH = 3,
} MI_SYS_FieldType_e;

// Polarity and delay fields for the vsync, hsync and pixel-clock lines, passed as plain numbers.
typedef struct {
  MI_U32 eVsyncPolarity;
  MI_U32 eHsyncPolarity;
  MI_U32 ePclkPolarity;
  MI_U32 VsyncDelay;
  MI_U32 HsyncDelay;
  MI_U32 PclkDelay;
} MI_VIF_SyncAttr_t;

typedef struct {
  MI_VIF_IntfMode_e eIntfMode;
  MI_VIF_WorkMode_e eWorkMode;
  MI_U32 eHDRType;
  MI_U32 eClkEdge;
  MI_U32 eDataSeq;
  MI_VIF_SyncAttr_t stSyncAttr;
} MI_VIF_DevAttr_t;

typedef struct {
  MI_SYS_WindowRect_t stCapRect;
  MI_SYS_WindowSize_t stDestSize;
  // Takes a MI_SYS_FieldType_e value: none, top, bottom or both fields.
  MI_SYS_FieldType_e eCapSel;
  MI_U32 eScanMode;
  MI_SYS_PixelFormat_e ePixFormat;
  MI_VIF_FrameRate_e eFrameRate;
} MI_VIF_ChnPortAttr_t;

MI_S32 MI_VIF_SetDevAttr(MI_VIF_DEV u32VifDev, const MI_VIF_DevAttr_t* pstDevAttr);
MI_S32 MI_VIF_EnableDev(MI_VIF_DEV u32VifDev);
MI_S32 MI_VIF_DisableDev(MI_VIF_DEV u32VifDev);
MI_S32 MI_VIF_SetChnPortAttr(MI_VIF_CHN u32VifChn, MI_VIF_PORT u32ChnPort, const MI_VIF_ChnPortAttr_t* pstAttr);
MI_S32 MI_VIF_EnableChnPort(MI_VIF_CHN u32VifChn, MI_VIF_PORT u32ChnPort);
MI_S32 MI_VIF_DisableChnPort(MI_VIF_CHN u32VifChn, MI_VIF_PORT u32ChnPort);
MI_S32 MI_VIF_DeInitDev(void);
