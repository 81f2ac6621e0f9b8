// Host scaler: each started channel crops its bound input and scales it to the
// output port's size and pixel format.
#include <optional>

#include "platform/host/media/media_graph.h"
#include "platform/mi_divp.h"

namespace media {
namespace {

constexpr MI_ModuleId_e kMod = E_MI_MODULE_ID_DIVP;

// One channel's state. started becomes true only when output already holds a port size, so
// divp_input can read output without checking it.
struct DivpChannel {
  MI_DIVP_ChnAttr_t attr{};
  std::optional<MI_DIVP_OutputPortAttr_t> output;
  PixFmt format = PixFmt::kNv12;
  bool started = false;
  Scaler scaler;
};

using DivpTable = ChannelTable<DivpChannel, 4>;

// Allocated once and never deleted, so the table is not destroyed along with other statics at
// process exit.
DivpTable& channels() {
  static auto* t = new DivpTable(kMod);
  return *t;
}

// Only the rotation field is checked. Any value other than E_MI_SYS_ROTATE_NONE makes both create
// and set-attribute calls fail with NOT_SUPPORT.
bool attr_valid(const MI_DIVP_ChnAttr_t& a) { return a.eRotateType == E_MI_SYS_ROTATE_NONE; }

// Starting needs SetOutputPortAttr first, otherwise it returns NOT_CONFIG; stopping has no such
// rule. Errors from find are returned as they are.
MI_S32 set_started(MI_DIVP_CHN ch, bool on) {
  std::lock_guard lock(graph_mutex());
  DivpChannel* c = nullptr;
  if (MI_S32 rc = channels().find(ch, &c)) return rc;
  if (on && !c->output) return err(kMod, E_MI_ERR_NOT_CONFIG);
  c->started = on;
  return MI_SUCCESS;
}

}  // namespace

// A picture is dropped if its channel is unknown or stopped, or if the scaler returns nothing.
// Otherwise it is cropped and scaled, then mirrored or flipped, then given region overlays. Every
// receiver of the port therefore sees the finished picture.
void divp_input(const MI_SYS_ChnPort_t& dst, const FramePtr& frame) {
  DivpChannel* c = channels().at(dst);
  if (!c || !c->started) return;
  auto out = c->scaler.scale(*frame, &c->attr.stCropRect, c->format, c->output->u32Width, c->output->u32Height);
  if (!out) return;
  if (c->attr.bHorMirror || c->attr.bVerMirror) frame_mirror_flip(*out, c->attr.bHorMirror, c->attr.bVerMirror);
  // Output always leaves through device 0, port 0, under the same channel number as the input.
  const MI_SYS_ChnPort_t src{kMod, 0, dst.u32ChnId, 0};
  rgn_blend(src, *out);
  port_output(src, out);
}

}  // namespace media

using media::DivpChannel;
using media::err;
using media::kMod;

// Attribute checks run before the graph lock is taken.
MI_S32 MI_DIVP_CreateChn(MI_DIVP_CHN DivpChn, const MI_DIVP_ChnAttr_t* pstAttr) {
  if (!pstAttr) return err(kMod, E_MI_ERR_NULL_PTR);
  if (!media::attr_valid(*pstAttr)) return err(kMod, E_MI_ERR_NOT_SUPPORT);
  std::lock_guard lock(media::graph_mutex());
  DivpChannel* c = nullptr;
  if (MI_S32 rc = media::channels().create(DivpChn, &c)) return rc;
  c->attr = *pstAttr;
  return MI_SUCCESS;
}

// find runs first, so an unknown channel returns its error instead of reaching destroy.
MI_S32 MI_DIVP_DestroyChn(MI_DIVP_CHN DivpChn) {
  std::lock_guard lock(media::graph_mutex());
  DivpChannel* c = nullptr;
  if (MI_S32 rc = media::channels().find(DivpChn, &c)) return rc;
  media::channels().destroy(DivpChn);
  return MI_SUCCESS;
}

MI_S32 MI_DIVP_GetChnAttr(MI_DIVP_CHN DivpChn, MI_DIVP_ChnAttr_t* pstAttr) {
  if (!pstAttr) return err(kMod, E_MI_ERR_NULL_PTR);
  std::lock_guard lock(media::graph_mutex());
  DivpChannel* c = nullptr;
  if (MI_S32 rc = media::channels().find(DivpChn, &c)) return rc;
  *pstAttr = c->attr;
  return MI_SUCCESS;
}

// The whole attribute block is replaced, including crop and mirror flags. divp_input uses the new
// values from the next picture on.
MI_S32 MI_DIVP_SetChnAttr(MI_DIVP_CHN DivpChn, const MI_DIVP_ChnAttr_t* pstAttr) {
  if (!pstAttr) return err(kMod, E_MI_ERR_NULL_PTR);
  if (!media::attr_valid(*pstAttr)) return err(kMod, E_MI_ERR_NOT_SUPPORT);
  std::lock_guard lock(media::graph_mutex());
  DivpChannel* c = nullptr;
  if (MI_S32 rc = media::channels().find(DivpChn, &c)) return rc;
  c->attr = *pstAttr;
  return MI_SUCCESS;
}

// Format and size are checked before locking. output and format are stored together, so the scaler
// always gets a matching pair. A new size applies from the next picture, even on a started
// channel.
MI_S32 MI_DIVP_SetOutputPortAttr(MI_DIVP_CHN DivpChn, const MI_DIVP_OutputPortAttr_t* pstOutputPortAttr) {
  if (!pstOutputPortAttr) return err(kMod, E_MI_ERR_NULL_PTR);
  media::PixFmt format;
  const auto& o = *pstOutputPortAttr;
  if (!media::pixfmt_from_mi(o.ePixelFormat, &format) || !media::picture_size_valid(o.u32Width, o.u32Height)) {
    return err(kMod, E_MI_ERR_ILLEGAL_PARAM);
  }
  std::lock_guard lock(media::graph_mutex());
  DivpChannel* c = nullptr;
  if (MI_S32 rc = media::channels().find(DivpChn, &c)) return rc;
  c->output = o;
  c->format = format;
  return MI_SUCCESS;
}

MI_S32 MI_DIVP_StartChn(MI_DIVP_CHN DivpChn) { return media::set_started(DivpChn, true); }

MI_S32 MI_DIVP_StopChn(MI_DIVP_CHN DivpChn) { return media::set_started(DivpChn, false); }

// Removes every channel, started or not.
MI_S32 MI_DIVP_DeInitDev(void) {
  std::lock_guard lock(media::graph_mutex());
  media::channels().destroy_all();
  return MI_SUCCESS;
}
