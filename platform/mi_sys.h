#pragma once
// Media system: init and exit, binding of one block's output port to another
// block's input, output-port depth (frames kept for the caller), frames taken
// from an output port, and the PTS clock (microseconds).
#include "platform/mi_common.h"

typedef struct {
  MI_ModuleId_e eModId;
  MI_U32 u32DevId;
  MI_U32 u32ChnId;
  MI_U32 u32PortId;
} MI_SYS_ChnPort_t;

// Bind types: frame-based, low-latency, real time, hardware sync, hardware ring.
typedef enum {
  E_MI_SYS_BIND_TYPE_FRAME_BASE = 0x1,
  E_MI_SYS_BIND_TYPE_SW_LOW_LATENCY = 0x2,
  E_MI_SYS_BIND_TYPE_REALTIME = 0x4,
  E_MI_SYS_BIND_TYPE_HW_AUTOSYNC = 0x8,
  E_MI_SYS_BIND_TYPE_HW_RING = 0x10,
} MI_SYS_BindType_e;

typedef MI_U64 MI_SYS_BUF_HANDLE;

typedef enum {
  E_MI_SYS_BUFDATA_FRAME = 1,
} MI_SYS_BufDataType_e;

// One picture: plane 0 luma (or packed YUYV), plane 1 interleaved chroma of the
// semi-planar format.
typedef struct {
  MI_SYS_PixelFormat_e ePixelFormat;
  MI_SYS_CompressMode_e eCompressMode;
  MI_U16 u16Width;
  MI_U16 u16Height;
  void* pVirAddr[3];
  MI_PHY phyAddr[3];
  MI_U32 u32Stride[3];
  MI_U32 u32BufSize;
} MI_SYS_FrameData_t;

typedef struct {
  MI_U64 u64Pts;
  MI_SYS_BufDataType_e eBufType;
  MI_SYS_FrameData_t stFrameData;
} MI_SYS_BufInfo_t;

MI_S32 MI_SYS_Init(void);
MI_S32 MI_SYS_Exit(void);

// Frames leave pstSrc's port at u32SrcFrmrate and enter pstDst at u32DstFrmrate
// (frames are dropped evenly when the destination rate is lower).
MI_S32 MI_SYS_BindChnPort2(const MI_SYS_ChnPort_t* pstSrc, const MI_SYS_ChnPort_t* pstDst,
                           MI_U32 u32SrcFrmrate, MI_U32 u32DstFrmrate, MI_SYS_BindType_e eBindType,
                           MI_U32 u32BindParam);
MI_S32 MI_SYS_UnBindChnPort(const MI_SYS_ChnPort_t* pstSrc, const MI_SYS_ChnPort_t* pstDst);

// u32UserFrameDepth frames of the port are kept for MI_SYS_ChnOutputPortGetBuf
// (the oldest goes when a new one arrives); at most u32BufQueueDepth are out at once.
MI_S32 MI_SYS_SetChnOutputPortDepth(const MI_SYS_ChnPort_t* pstChnPort, MI_U32 u32UserFrameDepth,
                                    MI_U32 u32BufQueueDepth);
MI_S32 MI_SYS_ChnOutputPortGetBuf(const MI_SYS_ChnPort_t* pstChnPort, MI_SYS_BufInfo_t* pstBufInfo,
                                  MI_SYS_BUF_HANDLE* phHandle);
MI_S32 MI_SYS_ChnOutputPortPutBuf(MI_SYS_BUF_HANDLE hHandle);

// PTS clock: MI_SYS_InitPtsBase sets the current PTS, MI_SYS_SyncPts corrects it.
MI_S32 MI_SYS_InitPtsBase(MI_U64 u64PtsBase);
MI_S32 MI_SYS_SyncPts(MI_U64 u64Pts);
MI_S32 MI_SYS_GetCurPts(MI_U64* pu64Pts);

// Media memory: u32Size bytes from the named heap (physical address out), mapped
// into the process (cached or not) and returned in the reverse order.
MI_S32 MI_SYS_MMA_Alloc(const char* pszHeapName, MI_U32 u32Size, MI_PHY* pPhyAddr);
MI_S32 MI_SYS_MMA_Free(MI_PHY phyAddr);
MI_S32 MI_SYS_Mmap(MI_PHY phyAddr, MI_U32 u32Size, void** ppVirtualAddress, MI_BOOL bCache);
MI_S32 MI_SYS_Munmap(void* pVirtualAddress, MI_U32 u32Size);
