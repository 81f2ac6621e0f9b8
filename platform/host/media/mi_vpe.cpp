// Host video processing: each started channel takes one bound picture and
// gives every enabled port its own crop, size and pixel format of it.
#include <array>
#include <memory>
#include <optional>

#include "platform/host/media/media_graph.h"
#include "platform/mi_vpe.h"

namespace media {
namespace {

constexpr MI_ModuleId_e kMod = E_MI_MODULE_ID_VPE;
constexpr MI_U32 kChannels = 4;
constexpr MI_U32 kPorts = 4;

struct PortState {
  MI_VPE_PortMode_t mode{};
  std::optional<MI_SYS_WindowRect_t> crop;
  bool enabled = false;
  Scaler scaler;
};

struct VpeChannel {
  MI_VPE_ChannelAttr_t attr{};
  MI_VPE_ChannelPara_t param{};
  MI_SYS_Rotate_e rotation = E_MI_SYS_ROTATE_NONE;
  bool started = false;
  std::array<PortState, kPorts> ports;
};

std::array<std::unique_ptr<VpeChannel>, kChannels>& channels() {
  static auto* c = new std::array<std::unique_ptr<VpeChannel>, kChannels>;
  return *c;
}

// The channel, or the error for a bad id, a missing channel or a stopped system.
MI_S32 find(MI_VPE_CHANNEL ch, VpeChannel** out) {
  if (ch >= kChannels) return err(kMod, E_MI_ERR_INVALID_CHNID);
  if (!sys_ready()) return err(kMod, E_MI_ERR_SYS_NOTREADY);
  *out = channels()[ch].get();
  return *out ? MI_SUCCESS : err(kMod, E_MI_ERR_UNEXIST);
}

MI_S32 find_port(MI_VPE_CHANNEL ch, MI_VPE_PORT port, PortState** out) {
  if (port >= kPorts) return err(kMod, E_MI_ERR_ILLEGAL_PARAM);
  VpeChannel* c = nullptr;
  if (MI_S32 rc = find(ch, &c)) return rc;
  *out = &c->ports[port];
  return MI_SUCCESS;
}

}  // namespace

void vpe_input(const MI_SYS_ChnPort_t& dst, const FramePtr& frame) {
  if (dst.u32DevId != 0 || dst.u32ChnId >= kChannels) return;
  VpeChannel* c = channels()[dst.u32ChnId].get();
  if (!c || !c->started) return;
  for (MI_U32 p = 0; p < kPorts; ++p) {
    PortState& port = c->ports[p];
    PixFmt format;
    if (!port.enabled || !pixfmt_from_mi(port.mode.ePixelFormat, &format)) continue;
    auto out = port.scaler.scale(*frame, port.crop ? &*port.crop : nullptr, format, port.mode.u16Width,
                                 port.mode.u16Height);
    if (!out) continue;
    if (c->rotation == E_MI_SYS_ROTATE_180) frame_mirror_flip(*out, true, true);
    port_output({kMod, 0, dst.u32ChnId, p}, out);
  }
}

}  // namespace media

using media::err;
using media::kMod;
using media::VpeChannel;
using media::PortState;

MI_S32 MI_VPE_CreateChannel(MI_VPE_CHANNEL VpeCh, const MI_VPE_ChannelAttr_t* pstVpeChAttr) {
  if (!pstVpeChAttr) return err(kMod, E_MI_ERR_NULL_PTR);
  if (VpeCh >= media::kChannels) return err(kMod, E_MI_ERR_INVALID_CHNID);
  std::lock_guard lock(media::graph_mutex());
  if (!media::sys_ready()) return err(kMod, E_MI_ERR_SYS_NOTREADY);
  auto& slot = media::channels()[VpeCh];
  if (slot) return err(kMod, E_MI_ERR_EXIST);
  slot = std::make_unique<VpeChannel>();
  slot->attr = *pstVpeChAttr;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_DestroyChannel(MI_VPE_CHANNEL VpeCh) {
  std::lock_guard lock(media::graph_mutex());
  VpeChannel* c = nullptr;
  if (MI_S32 rc = media::find(VpeCh, &c)) return rc;
  if (c->started) return err(kMod, E_MI_ERR_BUSY);
  media::channels()[VpeCh].reset();
  media::ports_forget(kMod, 0, VpeCh);
  return MI_SUCCESS;
}

MI_S32 MI_VPE_SetChannelParam(MI_VPE_CHANNEL VpeCh, const MI_VPE_ChannelPara_t* pstVpeParam) {
  if (!pstVpeParam) return err(kMod, E_MI_ERR_NULL_PTR);
  std::lock_guard lock(media::graph_mutex());
  VpeChannel* c = nullptr;
  if (MI_S32 rc = media::find(VpeCh, &c)) return rc;
  c->param = *pstVpeParam;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_StartChannel(MI_VPE_CHANNEL VpeCh) {
  std::lock_guard lock(media::graph_mutex());
  VpeChannel* c = nullptr;
  if (MI_S32 rc = media::find(VpeCh, &c)) return rc;
  c->started = true;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_StopChannel(MI_VPE_CHANNEL VpeCh) {
  std::lock_guard lock(media::graph_mutex());
  VpeChannel* c = nullptr;
  if (MI_S32 rc = media::find(VpeCh, &c)) return rc;
  c->started = false;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_SetChannelRotation(MI_VPE_CHANNEL VpeCh, MI_SYS_Rotate_e eType) {
  // Quarter turns would swap the ports' width and height: not offered here.
  if (eType != E_MI_SYS_ROTATE_NONE && eType != E_MI_SYS_ROTATE_180) return err(kMod, E_MI_ERR_NOT_SUPPORT);
  std::lock_guard lock(media::graph_mutex());
  VpeChannel* c = nullptr;
  if (MI_S32 rc = media::find(VpeCh, &c)) return rc;
  c->rotation = eType;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_GetPortMode(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort, MI_VPE_PortMode_t* pstVpeMode) {
  if (!pstVpeMode) return err(kMod, E_MI_ERR_NULL_PTR);
  std::lock_guard lock(media::graph_mutex());
  PortState* p = nullptr;
  if (MI_S32 rc = media::find_port(VpeCh, VpePort, &p)) return rc;
  *pstVpeMode = p->mode;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_SetPortMode(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort, const MI_VPE_PortMode_t* pstVpeMode) {
  if (!pstVpeMode) return err(kMod, E_MI_ERR_NULL_PTR);
  media::PixFmt format;
  if (!media::pixfmt_from_mi(pstVpeMode->ePixelFormat, &format) ||
      !media::picture_size_valid(pstVpeMode->u16Width, pstVpeMode->u16Height)) {
    return err(kMod, E_MI_ERR_ILLEGAL_PARAM);
  }
  std::lock_guard lock(media::graph_mutex());
  PortState* p = nullptr;
  if (MI_S32 rc = media::find_port(VpeCh, VpePort, &p)) return rc;
  p->mode = *pstVpeMode;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_SetPortCrop(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort, const MI_SYS_WindowRect_t* pstOutCropInfo) {
  if (!pstOutCropInfo) return err(kMod, E_MI_ERR_NULL_PTR);
  std::lock_guard lock(media::graph_mutex());
  PortState* p = nullptr;
  if (MI_S32 rc = media::find_port(VpeCh, VpePort, &p)) return rc;
  p->crop = *pstOutCropInfo;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_EnablePort(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort) {
  std::lock_guard lock(media::graph_mutex());
  PortState* p = nullptr;
  if (MI_S32 rc = media::find_port(VpeCh, VpePort, &p)) return rc;
  if (p->mode.u16Width == 0) return err(kMod, E_MI_ERR_NOT_CONFIG);
  p->enabled = true;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_DisablePort(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort) {
  std::lock_guard lock(media::graph_mutex());
  PortState* p = nullptr;
  if (MI_S32 rc = media::find_port(VpeCh, VpePort, &p)) return rc;
  p->enabled = false;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_DeInitDev(void) {
  std::lock_guard lock(media::graph_mutex());
  for (MI_U32 ch = 0; ch < media::kChannels; ++ch) {
    if (media::channels()[ch]) media::ports_forget(kMod, 0, ch);
    media::channels()[ch].reset();
  }
  return MI_SUCCESS;
}
