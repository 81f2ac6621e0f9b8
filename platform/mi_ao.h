#pragma once
// Audio output block (speaker). Device 0, channel 0.
#include "platform/mi_audio.h"

// Attributes of the block's decoder; type and settings are passed on unchanged.
struct MI_AO_AdecAttr_t {
  MI_U32 eAdecType;
  MI_AUDIO_SampleRate_e eSamplerate;
  MI_AUDIO_SoundMode_e eSoundmode;
};

// Buffer queue of a channel, counted in frames handed to MI_AO_SendFrame.
struct MI_AO_ChnState_t {
  MI_U32 u32ChnTotalNum;
  MI_U32 u32ChnFreeNum;
  MI_U32 u32ChnBusyNum;
};

// Attributes can only be set while the device is disabled.
MI_S32 MI_AO_SetPubAttr(MI_AUDIO_DEV dev, const MI_AUDIO_Attr_t* attr);
MI_S32 MI_AO_GetPubAttr(MI_AUDIO_DEV dev, MI_AUDIO_Attr_t* attr);
MI_S32 MI_AO_Enable(MI_AUDIO_DEV dev);
MI_S32 MI_AO_Disable(MI_AUDIO_DEV dev);
MI_S32 MI_AO_EnableChn(MI_AUDIO_DEV dev, MI_AO_CHN chn);
MI_S32 MI_AO_DisableChn(MI_AUDIO_DEV dev, MI_AO_CHN chn);
// Module exit: every device off, its queue dropped.
MI_S32 MI_AO_DeInitDev(void);

// Speaker volume in dB (-60..30) and the source gain.
MI_S32 MI_AO_SetVolume(MI_AUDIO_DEV dev, MI_S32 volumeDb);
MI_S32 MI_AO_GetVolume(MI_AUDIO_DEV dev, MI_S32* volumeDb);
MI_S32 MI_AO_SetSrcGain(MI_AUDIO_DEV dev, MI_S32 gain);

MI_S32 MI_AO_SetAdecAttr(MI_AUDIO_DEV dev, MI_AO_CHN chn, const MI_AO_AdecAttr_t* attr);
MI_S32 MI_AO_GetAdecAttr(MI_AUDIO_DEV dev, MI_AO_CHN chn, MI_AO_AdecAttr_t* attr);
MI_S32 MI_AO_DisableAdec(MI_AUDIO_DEV dev, MI_AO_CHN chn);

// Queues one block of PCM; waits up to timeoutMs (-1 for ever) while the queue
// is full, then fails with MI_ERR_AUDIO_BUF_FULL.
MI_S32 MI_AO_SendFrame(MI_AUDIO_DEV dev, MI_AO_CHN chn, const MI_AUDIO_Frame_t* frame,
                       MI_S32 timeoutMs);
// Drops every queued block.
MI_S32 MI_AO_ClearChnBuf(MI_AUDIO_DEV dev, MI_AO_CHN chn);
MI_S32 MI_AO_QueryChnStat(MI_AUDIO_DEV dev, MI_AO_CHN chn, MI_AO_ChnState_t* state);
