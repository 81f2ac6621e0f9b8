#pragma once
// The host media system shared by the block stand-ins: its ready state, the
// graph mutex, port output (user queues and bindings) and the PTS clock.
// Lock order: graph mutex, then a block's own table mutex, then a channel's.
#include <array>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/host/media/media_frame.h"
#include "platform/mi_sys.h"

namespace media {

// Error code of the module for one of MI_ErrCode_e.
inline MI_S32 err(MI_ModuleId_e module, MI_ErrCode_e code) {
  return MI_DEF_ERR(module, MI_ERR_LEVEL_ERROR, code);
}

std::mutex& graph_mutex();

// True between MI_SYS_Init and MI_SYS_Exit.
bool sys_ready();

// Hands a block's output picture to the port's user queue and to every input
// bound to the port. Graph mutex held.
void port_output(const MI_SYS_ChnPort_t& src, const FramePtr& frame);

// Forgets the user queue of every port of (module, device, channel) when the
// channel goes away. Graph mutex held.
void ports_forget(MI_ModuleId_e module, MI_U32 dev, MI_U32 chn);

// PTS in microseconds of a moment, and of now.
MI_U64 pts_at(std::chrono::steady_clock::time_point t);
MI_U64 pts_now();

// Inputs of the blocks that take bound pictures. Graph mutex held.
void vpe_input(const MI_SYS_ChnPort_t& dst, const FramePtr& frame);
void divp_input(const MI_SYS_ChnPort_t& dst, const FramePtr& frame);
void venc_input(const MI_SYS_ChnPort_t& dst, const FramePtr& frame);

// Blends the shown regions attached to a processing or scaler port into one
// of its pictures before it is output.
void rgn_blend(const MI_SYS_ChnPort_t& port, Frame& frame);

// The channels of a block whose state the graph mutex guards (processing,
// scaler). Every call below is made with the graph mutex held.
template <class Channel, MI_U32 N>
class ChannelTable {
 public:
  static constexpr MI_U32 kSize = N;
  explicit ChannelTable(MI_ModuleId_e module) : module_(module) {}

  // The channel, or the error for a bad id, a stopped system or a missing channel.
  MI_S32 find(MI_U32 ch, Channel** out) const {
    if (ch >= N) return err(module_, E_MI_ERR_INVALID_CHNID);
    if (!sys_ready()) return err(module_, E_MI_ERR_SYS_NOTREADY);
    *out = slots_[ch].get();
    return *out ? MI_SUCCESS : err(module_, E_MI_ERR_UNEXIST);
  }

  // A running channel for a bound picture, or nullptr.
  Channel* at(const MI_SYS_ChnPort_t& port) const {
    return port.u32DevId == 0 && port.u32ChnId < N ? slots_[port.u32ChnId].get() : nullptr;
  }

  MI_S32 create(MI_U32 ch, Channel** out) {
    if (ch >= N) return err(module_, E_MI_ERR_INVALID_CHNID);
    if (!sys_ready()) return err(module_, E_MI_ERR_SYS_NOTREADY);
    if (slots_[ch]) return err(module_, E_MI_ERR_EXIST);
    slots_[ch] = std::make_unique<Channel>();
    *out = slots_[ch].get();
    return MI_SUCCESS;
  }

  void destroy(MI_U32 ch) {
    if (ch >= N || !slots_[ch]) return;
    slots_[ch].reset();
    ports_forget(module_, 0, ch);
  }

  void destroy_all() {
    for (MI_U32 ch = 0; ch < N; ++ch) destroy(ch);
  }

 private:
  MI_ModuleId_e module_;
  std::array<std::unique_ptr<Channel>, N> slots_;
};

}  // namespace media
