// Host video processing: each started channel takes one bound picture and
// gives every enabled port its own crop, size and pixel format of it.
#include <optional>
#include <utility>

#include "platform/host/media/media_graph.h"
#include "platform/mi_vpe.h"

namespace media {
namespace {

constexpr MI_ModuleId_e kMod = E_MI_MODULE_ID_VPE;
constexpr MI_U32 kPorts = 4;

// A mode with width 0 means the port was never configured. Without a crop, the whole picture is
// scaled.
struct PortState {
  MI_VPE_PortMode_t mode{};
  std::optional<MI_SYS_WindowRect_t> crop;
  bool enabled = false;
  Scaler scaler;
};

// Rotation is only ever NONE or 180, because SetChannelRotation rejects the other values.
struct VpeChannel {
  MI_SYS_Rotate_e rotation = E_MI_SYS_ROTATE_NONE;
  bool started = false;
  std::array<PortState, kPorts> ports;
};

using VpeTable = ChannelTable<VpeChannel, 4>;

VpeTable& channels() {
  static auto* t = new VpeTable(kMod);
  return *t;
}

// Rotations set before their channel was made: the channel starts with them.
std::array<MI_SYS_Rotate_e, VpeTable::kSize>& preset_rotations() {
  static std::array<MI_SYS_Rotate_e, VpeTable::kSize> r{};
  return r;
}

// The port number is checked before the channel is looked up.
MI_S32 find_port(MI_VPE_CHANNEL ch, MI_VPE_PORT port, PortState** out) {
  if (port >= kPorts) return err(kMod, E_MI_ERR_ILLEGAL_PARAM);
  VpeChannel* c = nullptr;
  if (MI_S32 rc = channels().find(ch, &c)) return rc;
  *out = &c->ports[port];
  return MI_SUCCESS;
}

// Starting does not require any enabled port, and stopping keeps the ports' settings.
MI_S32 set_started(MI_VPE_CHANNEL ch, bool on) {
  std::lock_guard lock(graph_mutex());
  VpeChannel* c = nullptr;
  if (MI_S32 rc = channels().find(ch, &c)) return rc;
  c->started = on;
  return MI_SUCCESS;
}

MI_S32 set_port_enabled(MI_VPE_CHANNEL ch, MI_VPE_PORT port, bool on) {
  std::lock_guard lock(graph_mutex());
  PortState* p = nullptr;
  if (MI_S32 rc = find_port(ch, port, &p)) return rc;
  // A port cannot be enabled before MI_VPE_SetPortMode, since the mode's width stays 0 until then.
  if (on && p->mode.u16Width == 0) return err(kMod, E_MI_ERR_NOT_CONFIG);
  p->enabled = on;
  return MI_SUCCESS;
}

}  // namespace

// For each enabled port, the picture is cropped and scaled to that port's mode. A 180-degree turn
// is mirroring plus flipping the output, and regions are blended in before output on port p of
// this channel. Ports whose format does not convert are skipped.
void vpe_input(const MI_SYS_ChnPort_t& dst, const FramePtr& frame) {
  VpeChannel* c = channels().at(dst);
  if (!c || !c->started) return;
  for (MI_U32 p = 0; p < kPorts; ++p) {
    PortState& port = c->ports[p];
    PixFmt format;
    if (!port.enabled || !pixfmt_from_mi(port.mode.ePixelFormat, &format)) continue;
    auto out = port.scaler.scale(*frame, port.crop ? &*port.crop : nullptr, format, port.mode.u16Width,
                                 port.mode.u16Height);
    if (!out) continue;
    if (c->rotation == E_MI_SYS_ROTATE_180) frame_mirror_flip(*out, true, true);
    const MI_SYS_ChnPort_t src{kMod, 0, dst.u32ChnId, p};
    rgn_blend(src, *out);
    port_output(src, out);
  }
}

}  // namespace media

using media::err;
using media::kMod;
using media::PortState;
using media::VpeChannel;

MI_S32 MI_VPE_CreateChannel(MI_VPE_CHANNEL VpeCh, const MI_VPE_ChannelAttr_t* pstVpeChAttr) {
  if (!pstVpeChAttr) return err(kMod, E_MI_ERR_NULL_PTR);
  std::lock_guard lock(media::graph_mutex());
  VpeChannel* c = nullptr;
  if (MI_S32 rc = media::channels().create(VpeCh, &c)) return rc;
  // The preset is reset to NONE, so a later channel in this slot does not inherit it.
  c->rotation = std::exchange(media::preset_rotations()[VpeCh], E_MI_SYS_ROTATE_NONE);
  return MI_SUCCESS;
}

MI_S32 MI_VPE_DestroyChannel(MI_VPE_CHANNEL VpeCh) {
  std::lock_guard lock(media::graph_mutex());
  VpeChannel* c = nullptr;
  if (MI_S32 rc = media::channels().find(VpeCh, &c)) return rc;
  // A started channel must be stopped before it can be destroyed.
  if (c->started) return err(kMod, E_MI_ERR_BUSY);
  media::channels().destroy(VpeCh);
  return MI_SUCCESS;
}

MI_S32 MI_VPE_SetChannelParam(MI_VPE_CHANNEL VpeCh, const MI_VPE_ChannelPara_t* pstVpeParam) {
  if (!pstVpeParam) return err(kMod, E_MI_ERR_NULL_PTR);
  std::lock_guard lock(media::graph_mutex());
  VpeChannel* c = nullptr;
  return media::channels().find(VpeCh, &c);  // noise reduction and the like: nothing to do on the host
}

MI_S32 MI_VPE_StartChannel(MI_VPE_CHANNEL VpeCh) { return media::set_started(VpeCh, true); }

MI_S32 MI_VPE_StopChannel(MI_VPE_CHANNEL VpeCh) { return media::set_started(VpeCh, false); }

MI_S32 MI_VPE_SetChannelRotation(MI_VPE_CHANNEL VpeCh, MI_SYS_Rotate_e eType) {
  // Quarter turns would swap the ports' width and height: not offered here.
  if (eType != E_MI_SYS_ROTATE_NONE && eType != E_MI_SYS_ROTATE_180) return err(kMod, E_MI_ERR_NOT_SUPPORT);
  std::lock_guard lock(media::graph_mutex());
  VpeChannel* c = nullptr;
  const MI_S32 rc = media::channels().find(VpeCh, &c);
  // Any other error from find is returned unchanged.
  if (rc == err(kMod, E_MI_ERR_UNEXIST)) media::preset_rotations()[VpeCh] = eType;  // for its creation
  else if (rc) return rc;
  else c->rotation = eType;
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
  // The mode may change while the port is enabled; the next picture uses it.
  p->mode = *pstVpeMode;
  return MI_SUCCESS;
}

// The rectangle is stored as given and passed to the scaler as is.
MI_S32 MI_VPE_SetPortCrop(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort, const MI_SYS_WindowRect_t* pstOutCropInfo) {
  if (!pstOutCropInfo) return err(kMod, E_MI_ERR_NULL_PTR);
  std::lock_guard lock(media::graph_mutex());
  PortState* p = nullptr;
  if (MI_S32 rc = media::find_port(VpeCh, VpePort, &p)) return rc;
  p->crop = *pstOutCropInfo;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_EnablePort(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort) {
  return media::set_port_enabled(VpeCh, VpePort, true);
}

MI_S32 MI_VPE_DisablePort(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort) {
  return media::set_port_enabled(VpeCh, VpePort, false);
}

MI_S32 MI_VPE_DeInitDev(void) {
  std::lock_guard lock(media::graph_mutex());
  // Destroys every channel, started or not; preset rotations survive.
  media::channels().destroy_all();
  return MI_SUCCESS;
}
