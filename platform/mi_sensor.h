#pragma once
// Sensor pad (on this board the analog video decoder's driver): resolution,
// orientation, enable.
#include "platform/mi_common.h"

typedef MI_U32 MI_SNR_PAD_ID_e;

MI_S32 MI_SNR_SetRes(MI_SNR_PAD_ID_e ePADId, MI_U32 u32ResIdx);
MI_S32 MI_SNR_SetOrien(MI_SNR_PAD_ID_e ePADId, MI_BOOL bMirror, MI_BOOL bFlip);
MI_S32 MI_SNR_Enable(MI_SNR_PAD_ID_e ePADId);
MI_S32 MI_SNR_Disable(MI_SNR_PAD_ID_e ePADId);
MI_S32 MI_SNR_DeInitDev(void);
