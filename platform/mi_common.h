#pragma once
// Types shared by every SoC media block family (mi_sys.h, mi_vif.h, mi_vpe.h,
// mi_venc.h, mi_divp.h, mi_sensor.h): scalar names, module ids, pixel formats,
// rectangles and the result-code scheme. Every MI call returns MI_SUCCESS (0) or
// one of the error codes built by MI_DEF_ERR.
#include <cstdint>

typedef uint8_t MI_U8;
typedef uint16_t MI_U16;
typedef uint32_t MI_U32;
typedef uint64_t MI_U64;
typedef int8_t MI_S8;
typedef int16_t MI_S16;
typedef int32_t MI_S32;
typedef int64_t MI_S64;
typedef uint8_t MI_BOOL;
typedef uint64_t MI_PHY;
typedef MI_S32 MI_VENC_CHN;
typedef MI_S32 MI_VENC_DEV;
typedef MI_U32 MI_VPE_CHANNEL;
typedef MI_U32 MI_VPE_PORT;
typedef MI_U32 MI_DIVP_CHN;
typedef MI_S32 MI_VIF_DEV;
typedef MI_S32 MI_VIF_CHN;
typedef MI_S32 MI_VIF_PORT;

#define MI_SUCCESS 0
#define MI_TRUE 1
#define MI_FALSE 0

typedef enum {
  E_MI_MODULE_ID_IVE = 0,
  E_MI_MODULE_ID_VDF = 1,
  E_MI_MODULE_ID_VENC = 2,
  E_MI_MODULE_ID_RGN = 3,
  E_MI_MODULE_ID_AI = 4,
  E_MI_MODULE_ID_AO = 5,
  E_MI_MODULE_ID_VIF = 6,
  E_MI_MODULE_ID_VPE = 7,
  E_MI_MODULE_ID_VDEC = 8,
  E_MI_MODULE_ID_SYS = 9,
  E_MI_MODULE_ID_DIVP = 12,
  E_MI_MODULE_ID_SNR = 27,
  E_MI_MODULE_ID_MAX = 32,
} MI_ModuleId_e;

typedef enum {
  E_MI_SYS_PIXEL_FRAME_YUV422_YUYV = 0,
  E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420 = 11,
} MI_SYS_PixelFormat_e;

typedef enum {
  E_MI_SYS_COMPRESS_MODE_NONE = 0,
} MI_SYS_CompressMode_e;

typedef enum {
  E_MI_SYS_ROTATE_NONE = 0,
  E_MI_SYS_ROTATE_90 = 1,
  E_MI_SYS_ROTATE_180 = 2,
  E_MI_SYS_ROTATE_270 = 3,
} MI_SYS_Rotate_e;

typedef struct {
  MI_U16 u16X;
  MI_U16 u16Y;
  MI_U16 u16Width;
  MI_U16 u16Height;
} MI_SYS_WindowRect_t;

typedef struct {
  MI_U16 u16Width;
  MI_U16 u16Height;
} MI_SYS_WindowSize_t;

// Result codes: 0xA0000000 | module << 16 | level << 12 | error.
#define MI_ERR_LEVEL_ERROR 2
#define MI_DEF_ERR(module, level, err) \
  ((MI_S32)(0xA0000000u | ((MI_U32)(module) << 16) | ((MI_U32)(level) << 12) | (MI_U32)(err)))

typedef enum {
  E_MI_ERR_INVALID_DEVID = 1,
  E_MI_ERR_INVALID_CHNID = 2,
  E_MI_ERR_ILLEGAL_PARAM = 3,
  E_MI_ERR_EXIST = 4,
  E_MI_ERR_UNEXIST = 5,
  E_MI_ERR_NULL_PTR = 6,
  E_MI_ERR_NOT_CONFIG = 7,
  E_MI_ERR_NOT_SUPPORT = 8,
  E_MI_ERR_NOT_PERM = 9,
  E_MI_ERR_NOMEM = 12,
  E_MI_ERR_NOBUF = 13,
  E_MI_ERR_BUF_EMPTY = 14,
  E_MI_ERR_BUF_FULL = 15,
  E_MI_ERR_SYS_NOTREADY = 16,
  E_MI_ERR_BUSY = 18,
  E_MI_ERR_FAILED = 0xFFF,
} MI_ErrCode_e;
