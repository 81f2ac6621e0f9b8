#pragma once
// Types shared by the SoC's audio input (mi_ai.h) and audio output (mi_ao.h)
// blocks. Every call returns 0 on success or one of the MI_ERR_AUDIO_* codes.
#include <cstdint>

typedef int32_t MI_S32;
typedef uint32_t MI_U32;
typedef uint64_t MI_U64;
typedef unsigned char MI_BOOL;

typedef MI_S32 MI_AUDIO_DEV;
typedef MI_S32 MI_AI_CHN;
typedef MI_S32 MI_AO_CHN;

inline constexpr MI_S32 MI_ERR_AUDIO_INVALID_DEVID = static_cast<MI_S32>(0xA0052001);
inline constexpr MI_S32 MI_ERR_AUDIO_INVALID_CHNID = static_cast<MI_S32>(0xA0052002);
inline constexpr MI_S32 MI_ERR_AUDIO_ILLEGAL_PARAM = static_cast<MI_S32>(0xA0052003);
inline constexpr MI_S32 MI_ERR_AUDIO_NULL_PTR = static_cast<MI_S32>(0xA0052006);
inline constexpr MI_S32 MI_ERR_AUDIO_NOT_ENABLED = static_cast<MI_S32>(0xA0052007);
inline constexpr MI_S32 MI_ERR_AUDIO_NOT_PERM = static_cast<MI_S32>(0xA0052009);
inline constexpr MI_S32 MI_ERR_AUDIO_BUF_EMPTY = static_cast<MI_S32>(0xA005200E);
inline constexpr MI_S32 MI_ERR_AUDIO_BUF_FULL = static_cast<MI_S32>(0xA005200F);
inline constexpr MI_S32 MI_ERR_AUDIO_BUSY = static_cast<MI_S32>(0xA0052012);

// Sample rates are given in Hz; the blocks take 8000, 11025, 12000, 16000,
// 22050, 24000, 32000, 44100 and 48000.
typedef MI_U32 MI_AUDIO_SampleRate_e;

enum MI_AUDIO_BitWidth_e : MI_U32 { E_MI_AUDIO_BIT_WIDTH_16 = 0, E_MI_AUDIO_BIT_WIDTH_24 = 1 };
enum MI_AUDIO_Mode_e : MI_U32 { E_MI_AUDIO_MODE_I2S_MASTER = 0, E_MI_AUDIO_MODE_I2S_SLAVE = 1 };
enum MI_AUDIO_SoundMode_e : MI_U32 { E_MI_AUDIO_SOUND_MODE_MONO = 0, E_MI_AUDIO_SOUND_MODE_STEREO = 1 };

// I2S wiring; passed to the block unchanged.
struct MI_AUDIO_I2sConfig_t {
  MI_U32 eFmt;
  MI_U32 eMclk;
  MI_BOOL bSyncClock;
};

struct MI_AUDIO_Attr_t {
  MI_AUDIO_SampleRate_e eSamplerate;
  MI_AUDIO_BitWidth_e eBitwidth;
  MI_AUDIO_Mode_e eWorkmode;
  MI_AUDIO_SoundMode_e eSoundmode;
  MI_U32 u32FrmNum;        // frame buffers kept by the block
  MI_U32 u32PtNumPerFrm;   // samples per frame
  MI_U32 u32CodecChnCnt;
  MI_U32 u32ChnCnt;
  MI_AUDIO_I2sConfig_t stI2sConfig;
};

// One block of PCM. apVirAddr[0] holds u32Len bytes of 16-bit samples.
struct MI_AUDIO_Frame_t {
  MI_AUDIO_BitWidth_e eBitwidth;
  MI_AUDIO_SoundMode_e eSoundmode;
  void* apVirAddr[2];
  MI_U64 u64TimeStamp;  // capture time, monotonic microseconds
  MI_U32 u32Len;        // bytes
};

// The echo reference delivered with a captured frame: what the speaker played
// while the frame was captured.
struct MI_AUDIO_AecFrame_t {
  MI_AUDIO_Frame_t stRefFrame;
  MI_BOOL bValid;
};
