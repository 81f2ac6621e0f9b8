#pragma once
// Audio input block (microphone). Device 0, channel 0.
#include "platform/mi_audio.h"

MI_S32 MI_AI_SetPubAttr(MI_AUDIO_DEV dev, const MI_AUDIO_Attr_t* attr);
MI_S32 MI_AI_GetPubAttr(MI_AUDIO_DEV dev, MI_AUDIO_Attr_t* attr);
MI_S32 MI_AI_Enable(MI_AUDIO_DEV dev);
MI_S32 MI_AI_Disable(MI_AUDIO_DEV dev);
MI_S32 MI_AI_EnableChn(MI_AUDIO_DEV dev, MI_AI_CHN chn);
MI_S32 MI_AI_DisableChn(MI_AUDIO_DEV dev, MI_AI_CHN chn);
// Module exit: every device off.
MI_S32 MI_AI_DeInitDev(void);

// Volume level of the voice-quality stage (0..21).
MI_S32 MI_AI_SetVqeVolume(MI_AUDIO_DEV dev, MI_AI_CHN chn, MI_S32 volume);
MI_S32 MI_AI_DisableVqe(MI_AUDIO_DEV dev, MI_AI_CHN chn);

// Next captured frame and its echo reference (aec may be null). timeoutMs -1
// blocks until the frame is complete, 0 returns MI_ERR_AUDIO_BUF_EMPTY at once
// when it is not. The frame stays valid until MI_AI_ReleaseFrame; a channel holds
// one frame at a time (MI_ERR_AUDIO_BUSY otherwise).
MI_S32 MI_AI_GetFrame(MI_AUDIO_DEV dev, MI_AI_CHN chn, MI_AUDIO_Frame_t* frame,
                      MI_AUDIO_AecFrame_t* aec, MI_S32 timeoutMs);
MI_S32 MI_AI_ReleaseFrame(MI_AUDIO_DEV dev, MI_AI_CHN chn, MI_AUDIO_Frame_t* frame,
                          MI_AUDIO_AecFrame_t* aec);
