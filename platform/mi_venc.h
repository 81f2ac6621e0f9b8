#pragma once
// Video encoder: H.264 and JPEG channels fed by a bound port. Each encoded
// picture is one stream of packs; a channel's descriptor (MI_VENC_GetFd) is
// readable while streams wait, so callers can select() on several channels.
#include "platform/mi_common.h"

typedef enum {
  E_MI_VENC_MODTYPE_VENC = 1,
  E_MI_VENC_MODTYPE_H264E = 2,
  E_MI_VENC_MODTYPE_H265E = 3,
  E_MI_VENC_MODTYPE_JPEGE = 4,
} MI_VENC_ModType_e;

typedef struct {
  MI_U32 u32MaxPicWidth;
  MI_U32 u32MaxPicHeight;
  MI_U32 u32BufSize;
  MI_U32 u32Profile;
  MI_BOOL bByFrame;
  MI_U32 u32PicWidth;
  MI_U32 u32PicHeight;
  MI_U32 u32BFrameNum;
  MI_U32 u32RefNum;
} MI_VENC_AttrH26x_t;

typedef struct {
  MI_U32 u32MaxPicWidth;
  MI_U32 u32MaxPicHeight;
  MI_U32 u32BufSize;
  MI_BOOL bByFrame;
  MI_U32 u32PicWidth;
  MI_U32 u32PicHeight;
  MI_BOOL bSupportDCF;
} MI_VENC_AttrJpeg_t;

typedef struct {
  MI_VENC_ModType_e eType;
  union {
    MI_VENC_AttrH26x_t stAttrH264e;
    MI_VENC_AttrH26x_t stAttrH265e;
    MI_VENC_AttrJpeg_t stAttrJpeg;
  };
} MI_VENC_Attr_t;

typedef enum {
  E_MI_VENC_RC_MODE_H264CBR = 1,
  E_MI_VENC_RC_MODE_H264VBR = 2,
  E_MI_VENC_RC_MODE_H264ABR = 3,
  E_MI_VENC_RC_MODE_H264FIXQP = 4,
  E_MI_VENC_RC_MODE_MJPEGCBR = 5,
  E_MI_VENC_RC_MODE_MJPEGFIXQP = 6,
  E_MI_VENC_RC_MODE_H265CBR = 7,
  E_MI_VENC_RC_MODE_H265VBR = 8,
  E_MI_VENC_RC_MODE_H265FIXQP = 9,
} MI_VENC_RcMode_e;

// Bit rates in bits per second.
typedef struct {
  MI_U32 u32Gop;
  MI_U32 u32StatTime;
  MI_U32 u32SrcFrmRateNum;
  MI_U32 u32SrcFrmRateDen;
  MI_U32 u32BitRate;
  MI_U32 u32FluctuateLevel;
} MI_VENC_AttrH26xCbr_t;

typedef struct {
  MI_U32 u32Gop;
  MI_U32 u32StatTime;
  MI_U32 u32SrcFrmRateNum;
  MI_U32 u32SrcFrmRateDen;
  MI_U32 u32MaxBitRate;
  MI_U32 u32MaxQp;
  MI_U32 u32MinQp;
} MI_VENC_AttrH26xVbr_t;

typedef struct {
  MI_U32 u32Gop;
  MI_U32 u32SrcFrmRateNum;
  MI_U32 u32SrcFrmRateDen;
  MI_U32 u32IQp;
  MI_U32 u32PQp;
} MI_VENC_AttrH26xFixQp_t;

typedef struct {
  MI_U32 u32SrcFrmRateNum;
  MI_U32 u32SrcFrmRateDen;
  MI_U32 u32Qfactor;
} MI_VENC_AttrMjpegFixQp_t;

typedef struct {
  MI_VENC_RcMode_e eRcMode;
  union {
    MI_VENC_AttrH26xCbr_t stAttrH264Cbr;
    MI_VENC_AttrH26xVbr_t stAttrH264Vbr;
    MI_VENC_AttrH26xFixQp_t stAttrH264FixQp;
    MI_VENC_AttrMjpegFixQp_t stAttrMjpegFixQp;
    MI_VENC_AttrH26xCbr_t stAttrH265Cbr;
    MI_VENC_AttrH26xVbr_t stAttrH265Vbr;
    MI_VENC_AttrH26xFixQp_t stAttrH265FixQp;
  };
} MI_VENC_RcAttr_t;

typedef struct {
  MI_VENC_Attr_t stVeAttr;
  MI_VENC_RcAttr_t stRcAttr;
} MI_VENC_ChnAttr_t;

typedef struct {
  MI_U32 u32Qfactor;
  MI_U32 u32McuPerEcs;
} MI_VENC_ParamJpeg_t;

typedef enum {
  E_MI_VENC_INPUT_MODE_NORMAL_FRMBASE = 0,
  E_MI_VENC_INPUT_MODE_RING_ONE_FRM = 1,
  E_MI_VENC_INPUT_MODE_RING_HALF_FRM = 2,
} MI_VENC_InputSrcBufferMode_e;

typedef struct {
  MI_VENC_InputSrcBufferMode_e eInputSrcBufferMode;
} MI_VENC_InputSourceConfig_t;

// NAL unit types of H.264 packs.
typedef enum {
  E_MI_VENC_H264E_NALU_PSLICE = 1,
  E_MI_VENC_H264E_NALU_ISLICE = 5,
  E_MI_VENC_H264E_NALU_SEI = 6,
  E_MI_VENC_H264E_NALU_SPS = 7,
  E_MI_VENC_H264E_NALU_PPS = 8,
} MI_VENC_H264eNaluType_e;

typedef enum {
  E_MI_VENC_JPEGE_PACK_ECS = 5,
} MI_VENC_JpegePackType_e;

typedef union {
  MI_VENC_H264eNaluType_e eH264EType;
  MI_VENC_JpegePackType_e eJPEGEType;
  MI_U32 eH265EType;
} MI_VENC_DataType_t;

// One NAL unit inside a pack: its start code's offset from the pack start.
typedef struct {
  MI_VENC_DataType_t stPackType;
  MI_U32 u32PackOffset;
  MI_U32 u32PackLength;
} MI_VENC_PackInfo_t;

#define MI_VENC_MAX_PACK_INFO 8

// One pack: an H.264 access unit in Annex B form (an IDR access unit holds the
// SPS, the PPS and the IDR slice, each behind a 4-byte start code; its type is
// the IDR slice's) or a whole JPEG picture.
typedef struct {
  MI_PHY phyAddr;
  MI_U8* pu8Addr;
  MI_U32 u32Len;
  MI_U64 u64PTS;
  MI_BOOL bFrameEnd;
  MI_VENC_DataType_t stDataType;
  MI_U32 u32Offset;
  MI_U32 u32DataNum;  // entries used in astPackInfo
  MI_VENC_PackInfo_t astPackInfo[MI_VENC_MAX_PACK_INFO];
} MI_VENC_Pack_t;

// The caller provides pstPack with room for u32PackCount packs.
typedef struct {
  MI_VENC_Pack_t* pstPack;
  MI_U32 u32PackCount;
  MI_U32 u32Seq;
} MI_VENC_Stream_t;

typedef struct {
  MI_U32 u32LeftPics;
  MI_U32 u32LeftStreamBytes;
  MI_U32 u32LeftStreamFrames;
  MI_U32 u32LeftStreamMillisec;
  MI_U32 u32CurPacks;
  MI_U32 u32LeftRecvPics;
  MI_U32 u32LeftEncPics;
  MI_U32 u32FrmRateNum;
  MI_U32 u32FrmRateDen;
  MI_U32 u32BitRate;
} MI_VENC_ChnStat_t;

MI_S32 MI_VENC_CreateChn(MI_VENC_CHN VeChn, const MI_VENC_ChnAttr_t* pstAttr);
MI_S32 MI_VENC_DestroyChn(MI_VENC_CHN VeChn);
MI_S32 MI_VENC_GetChnDevid(MI_VENC_CHN VeChn, MI_U32* pu32Devid);
MI_S32 MI_VENC_GetJpegParam(MI_VENC_CHN VeChn, MI_VENC_ParamJpeg_t* pstJpegParam);
MI_S32 MI_VENC_SetJpegParam(MI_VENC_CHN VeChn, const MI_VENC_ParamJpeg_t* pstJpegParam);
MI_S32 MI_VENC_SetInputSourceConfig(MI_VENC_CHN VeChn, const MI_VENC_InputSourceConfig_t* pstInputSourceConfig);
MI_S32 MI_VENC_StartRecvPic(MI_VENC_CHN VeChn);
MI_S32 MI_VENC_StopRecvPic(MI_VENC_CHN VeChn);
// The next picture is encoded as an IDR access unit.
MI_S32 MI_VENC_RequestIdr(MI_VENC_CHN VeChn, MI_BOOL bInstant);
// Negative when the channel does not exist.
MI_S32 MI_VENC_GetFd(MI_VENC_CHN VeChn);
MI_S32 MI_VENC_Query(MI_VENC_CHN VeChn, MI_VENC_ChnStat_t* pstStat);
// s32MilliSec: -1 waits for ever, 0 does not wait.
MI_S32 MI_VENC_GetStream(MI_VENC_CHN VeChn, MI_VENC_Stream_t* pstStream, MI_S32 s32MilliSec);
MI_S32 MI_VENC_ReleaseStream(MI_VENC_CHN VeChn, MI_VENC_Stream_t* pstStream);
MI_S32 MI_VENC_DeInitDev(void);
