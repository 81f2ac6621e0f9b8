#pragma once
// The host media system shared by the block stand-ins: its ready state, the
// graph mutex, port output (user queues and bindings) and the PTS clock.
// Lock order: graph mutex, then a block's own table mutex, then a channel's.
#include <mutex>

#include "platform/host/media/media_frame.h"
#include "platform/mi_sys.h"

namespace media {

std::mutex& graph_mutex();

// True between MI_SYS_Init and MI_SYS_Exit.
bool sys_ready();

// Hands a block's output picture to the port's user queue and to every input
// bound to the port. Graph mutex held.
void port_output(const MI_SYS_ChnPort_t& src, const FramePtr& frame);

// Forgets the user queue of every port of (module, device, channel) when the
// channel goes away. Graph mutex held.
void ports_forget(MI_ModuleId_e module, MI_U32 dev, MI_U32 chn);

// Current PTS in microseconds.
MI_U64 pts_now();

// Inputs of the blocks that take bound pictures. Graph mutex held.
void vpe_input(const MI_SYS_ChnPort_t& dst, const FramePtr& frame);
void divp_input(const MI_SYS_ChnPort_t& dst, const FramePtr& frame);
void venc_input(const MI_SYS_ChnPort_t& dst, const FramePtr& frame);

// Error code of the module for one of MI_ErrCode_e.
inline MI_S32 err(MI_ModuleId_e module, MI_ErrCode_e code) {
  return MI_DEF_ERR(module, MI_ERR_LEVEL_ERROR, code);
}

}  // namespace media
