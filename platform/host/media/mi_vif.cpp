// Host video input: one device, one channel, one port. Crops the capture
// rectangle out of each camera picture and scales it to the destination size.
#include <optional>

#include "platform/host/media/camera_source.h"
#include "platform/host/media/media_graph.h"
#include "platform/mi_vif.h"

namespace media {
namespace {

constexpr MI_ModuleId_e kMod = E_MI_MODULE_ID_VIF;

// The single VIF instance. An optional attribute that has a value marks that part as configured.
struct Vif {
  std::optional<MI_VIF_DevAttr_t> dev_attr;
  bool dev_enabled = false;
  std::optional<MI_VIF_ChnPortAttr_t> port_attr;
  PixFmt port_format = PixFmt::kYuyv;
  bool port_enabled = false;
  Scaler scaler;
};

// Allocated once and never deleted.
Vif& vif() {
  static Vif* v = new Vif;
  return *v;
}

// Only channel 0 and port 0 exist.
MI_S32 check_port(MI_VIF_CHN chn, MI_VIF_PORT port) {
  if (chn != 0) return err(kMod, E_MI_ERR_INVALID_CHNID);
  if (port != 0) return err(kMod, E_MI_ERR_ILLEGAL_PARAM);
  if (!sys_ready()) return err(kMod, E_MI_ERR_SYS_NOTREADY);
  return MI_SUCCESS;
}

// Turns the device or the port on (once configured) or off (when on).
MI_S32 turn(bool configured, bool* enabled, bool on) {
  if (on && !configured) return err(kMod, E_MI_ERR_NOT_CONFIG);
  if (!on && !*enabled) return err(kMod, E_MI_ERR_NOT_PERM);
  *enabled = on;
  return MI_SUCCESS;
}

MI_S32 set_dev_enabled(MI_VIF_DEV dev, bool on) {
  if (dev != 0) return err(kMod, E_MI_ERR_INVALID_DEVID);
  std::lock_guard lock(graph_mutex());
  if (!sys_ready()) return err(kMod, E_MI_ERR_SYS_NOTREADY);
  // Enabling needs a prior MI_VIF_SetDevAttr. Disabling a device that is already off gives
  // E_MI_ERR_NOT_PERM.
  return turn(vif().dev_attr.has_value(), &vif().dev_enabled, on);
}

MI_S32 set_port_enabled(MI_VIF_CHN chn, MI_VIF_PORT port, bool on) {
  if (MI_S32 rc = check_port(chn, port)) return rc;
  std::lock_guard lock(graph_mutex());
  MI_S32 rc = turn(vif().port_attr.has_value(), &vif().port_enabled, on);
  // ports_forget runs only when the disable succeeded.
  if (rc == MI_SUCCESS && !on) ports_forget(kMod, 0, 0);
  return rc;
}

}  // namespace

// Runs under the graph mutex. The camera picture passes through untouched only when the capture
// rectangle is the whole picture and both size and format already match. Example: a 1920x1080
// picture with a full capture rectangle but a 1280x720 destination goes through the scaler.
void vif_capture(const FramePtr& picture) {
  std::lock_guard lock(graph_mutex());
  Vif& v = vif();
  if (!sys_ready() || !v.dev_enabled || !v.port_enabled) return;
  // Safe to dereference: port_enabled can be set only while port_attr has a value, and DeInitDev
  // clears both.
  const MI_VIF_ChnPortAttr_t& a = *v.port_attr;
  const MI_SYS_WindowRect_t& cap = a.stCapRect;
  FramePtr out = picture;
  const bool whole = cap.u16X == 0 && cap.u16Y == 0 && cap.u16Width == picture->width &&
                     cap.u16Height == picture->height;
  if (!whole || a.stDestSize.u16Width != picture->width || a.stDestSize.u16Height != picture->height ||
      v.port_format != picture->format) {
    out = v.scaler.scale(*picture, &cap, v.port_format, a.stDestSize.u16Width, a.stDestSize.u16Height);
  }
  // A failed scale yields null, and nothing is sent for that picture.
  if (out) port_output({kMod, 0, 0, 0}, out);
}

}  // namespace media

using media::err;
using media::kMod;
using media::vif;

MI_S32 MI_VIF_SetDevAttr(MI_VIF_DEV u32VifDev, const MI_VIF_DevAttr_t* pstDevAttr) {
  if (u32VifDev != 0) return err(kMod, E_MI_ERR_INVALID_DEVID);
  if (!pstDevAttr) return err(kMod, E_MI_ERR_NULL_PTR);
  // BT656 is the only interface mode taken.
  if (pstDevAttr->eIntfMode != E_MI_VIF_MODE_BT656) return err(kMod, E_MI_ERR_NOT_SUPPORT);
  std::lock_guard lock(media::graph_mutex());
  if (!media::sys_ready()) return err(kMod, E_MI_ERR_SYS_NOTREADY);
  vif().dev_attr = *pstDevAttr;
  return MI_SUCCESS;
}

MI_S32 MI_VIF_EnableDev(MI_VIF_DEV u32VifDev) { return media::set_dev_enabled(u32VifDev, true); }

MI_S32 MI_VIF_DisableDev(MI_VIF_DEV u32VifDev) { return media::set_dev_enabled(u32VifDev, false); }

MI_S32 MI_VIF_SetChnPortAttr(MI_VIF_CHN u32VifChn, MI_VIF_PORT u32ChnPort, const MI_VIF_ChnPortAttr_t* pstAttr) {
  if (MI_S32 rc = media::check_port(u32VifChn, u32ChnPort)) return rc;
  if (!pstAttr) return err(kMod, E_MI_ERR_NULL_PTR);
  media::PixFmt format;
  const auto& a = *pstAttr;
  // The capture rectangle must be at least 2x2; the destination size goes through
  // picture_size_valid.
  if (!media::pixfmt_from_mi(a.ePixFormat, &format) || a.stCapRect.u16Width < 2 || a.stCapRect.u16Height < 2 ||
      !media::picture_size_valid(a.stDestSize.u16Width, a.stDestSize.u16Height)) {
    return err(kMod, E_MI_ERR_ILLEGAL_PARAM);
  }
  std::lock_guard lock(media::graph_mutex());
  vif().port_attr = a;
  vif().port_format = format;
  return MI_SUCCESS;
}

MI_S32 MI_VIF_EnableChnPort(MI_VIF_CHN u32VifChn, MI_VIF_PORT u32ChnPort) {
  return media::set_port_enabled(u32VifChn, u32ChnPort, true);
}

MI_S32 MI_VIF_DisableChnPort(MI_VIF_CHN u32VifChn, MI_VIF_PORT u32ChnPort) {
  return media::set_port_enabled(u32VifChn, u32ChnPort, false);
}

// Back to unconfigured, so both Enable calls need their attributes set again first.
MI_S32 MI_VIF_DeInitDev(void) {
  std::lock_guard lock(media::graph_mutex());
  vif().dev_enabled = false;
  vif().port_enabled = false;
  vif().port_attr.reset();
  vif().dev_attr.reset();
  media::ports_forget(kMod, 0, 0);
  return MI_SUCCESS;
}
