// Host region block: canvases kept in memory; every shown region attached to
// a processing or scaler port is blended into that port's pictures.
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/host/media/media_graph.h"
#include "platform/mi_rgn.h"
#include "platform/sim_rgn.h"

namespace media {
namespace {

constexpr MI_ModuleId_e kMod = E_MI_MODULE_ID_RGN;

// A region's placement on one port: position, layer and shown flag, all from the caller's
// parameters.
struct Attachment {
  MI_RGN_ChnPort_t port;
  MI_RGN_ChnPortParam_t param;
};

// Both buffers are stride × height bytes. canvas is handed out by GetCanvasInfo and written
// freely, while blending reads only shown. SetBitMap and UpdateCanvas copy canvas into shown.
struct Region {
  MI_RGN_Attr_t attr;
  MI_U32 stride = 0;
  std::vector<uint8_t> canvas;  // drawn into by the user
  std::vector<uint8_t> shown;   // what is blended
  std::vector<Attachment> attached;
};

struct Regions {
  std::mutex mutex;
  // Counts UpdateCanvas calls. It is atomic so that sim_rgn_canvas_updates can read it without the
  // mutex.
  std::atomic<uint32_t> canvas_updates{0};
  // Set by MI_RGN_Init and cleared by MI_RGN_DeInit. While it is false, every MI_RGN call except
  // Init fails with SYS_NOTREADY and rgn_blend draws nothing.
  bool ready = false;
  MI_RGN_PaletteTable_t palette{};
  // Indexed by handle; an empty slot means no region exists with that handle.
  std::array<std::unique_ptr<Region>, MI_RGN_MAX_HANDLE> slots;
};

// Allocated once and never deleted, so it outlives static destruction at exit.
Regions& regions() {
  static auto* r = new Regions;
  return *r;
}

// Bytes per canvas row: two per ARGB pixel, and one per two I4 pixels rounded up (width 5 gives
// 3). Zero marks an unsupported format, which MI_RGN_Create rejects.
MI_U32 stride_of(MI_RGN_PixelFormat_e format, MI_U32 width) {
  switch (format) {
    case E_MI_RGN_PIXEL_FORMAT_ARGB1555:
    case E_MI_RGN_PIXEL_FORMAT_ARGB4444: return width * 2;
    case E_MI_RGN_PIXEL_FORMAT_I4: return (width + 1) / 2;
    default: return 0;
  }
}

// The region of a handle; regions() mutex held.
MI_S32 find(MI_RGN_HANDLE h, Region** out) {
  Regions& r = regions();
  if (!r.ready) return err(kMod, E_MI_ERR_SYS_NOTREADY);
  if (h >= MI_RGN_MAX_HANDLE) return err(kMod, E_MI_ERR_ILLEGAL_PARAM);
  *out = r.slots[h].get();
  return *out ? MI_SUCCESS : err(kMod, E_MI_ERR_UNEXIST);
}

bool same_port(const MI_RGN_ChnPort_t& a, const MI_RGN_ChnPort_t& b) {
  return a.eModId == b.eModId && a.s32DevId == b.s32DevId && a.s32ChnId == b.s32ChnId &&
         a.s32OutputPortId == b.s32OutputPortId;
}

struct Argb {
  int a, r, g, b;  // 0-255
};

// Decodes one shown pixel to 8-bit ARGB. The 16-bit formats are read little-endian, low byte
// first.
Argb pixel_at(const Region& rg, const MI_RGN_PaletteTable_t& palette, MI_U32 x, MI_U32 y) {
  const uint8_t* row = rg.shown.data() + static_cast<size_t>(y) * rg.stride;
  switch (rg.attr.stOsdInitParam.ePixelFmt) {
    case E_MI_RGN_PIXEL_FORMAT_ARGB4444: {
      const int v = row[x * 2] | row[x * 2 + 1] << 8;
      // Four-bit fields are widened by × 17, so 15 becomes 255 and 8 becomes 136.
      return {(v >> 12 & 15) * 17, (v >> 8 & 15) * 17, (v >> 4 & 15) * 17, (v & 15) * 17};
    }
    case E_MI_RGN_PIXEL_FORMAT_ARGB1555: {
      const int v = row[x * 2] | row[x * 2 + 1] << 8;
      // The single alpha bit means fully opaque or fully transparent. Five-bit colours scale by
      // 255/31, so 31 becomes 255 and 16 becomes 131.
      return {v & 0x8000 ? 255 : 0, (v >> 10 & 31) * 255 / 31, (v >> 5 & 31) * 255 / 31, (v & 31) * 255 / 31};
    }
    default: {
      // I4 keeps the even pixel in the low nibble and the odd pixel in the high nibble. The nibble
      // selects palette entry 0-15.
      const int index = x & 1 ? row[x / 2] >> 4 : row[x / 2] & 15;
      const MI_RGN_PaletteElement_t& e = palette.astElement[index];
      return {e.u8Alpha, e.u8Red, e.u8Green, e.u8Blue};
    }
  }
}

// Rounded alpha blend: alpha 255 gives over and alpha 0 gives under. For example, under 100, over
// 200 and alpha 128 give (12700 + 25600 + 127) / 255 = 150.
uint8_t mix(uint8_t under, int over, int alpha) {
  return static_cast<uint8_t>((under * (255 - alpha) + over * alpha + 127) / 255);
}

// Studio-range BT.601 of a colour; chroma is taken at even columns and rows.
void blend_pixel(Frame& f, int x, int y, const Argb& c) {
  // Integer BT.601 with 8 fraction bits. White (255,255,255) gives Y 235 and U, V 128.
  const int yy = (66 * c.r + 129 * c.g + 25 * c.b + 128) / 256 + 16;
  const int u = (-38 * c.r - 74 * c.g + 112 * c.b + 128) / 256 + 128;
  const int v = (112 * c.r - 94 * c.g - 18 * c.b + 128) / 256 + 128;
  // Frames in formats without a case here are left unchanged.
  switch (f.format) {
    // YUYV stores Y0 U Y1 V for each pixel pair. An even column therefore also updates the pair's
    // U at p[1] and V at p[3]; odd columns touch only their own Y.
    case PixFmt::kYuyv: {
      uint8_t* p = f.plane[0] + static_cast<size_t>(y) * f.stride[0] + x * 2;
      p[0] = mix(p[0], yy, c.a);
      if (x % 2 == 0) p[1] = mix(p[1], u, c.a), p[3] = mix(p[3], v, c.a);
      return;
    }
    case PixFmt::kNv12: {
      uint8_t* p = f.plane[0] + static_cast<size_t>(y) * f.stride[0] + x;
      *p = mix(*p, yy, c.a);
      // Only the top-left pixel of each 2x2 block sets chroma. Its interleaved U,V pair sits at
      // byte x of the half-height row.
      if (x % 2 == 0 && y % 2 == 0) {
        uint8_t* uv = f.plane[1] + static_cast<size_t>(y / 2) * f.stride[1] + x;
        uv[0] = mix(uv[0], u, c.a);
        uv[1] = mix(uv[1], v, c.a);
      }
      return;
    }
    case PixFmt::kI420: {
      uint8_t* p = f.plane[0] + static_cast<size_t>(y) * f.stride[0] + x;
      *p = mix(*p, yy, c.a);
      if (x % 2 == 0 && y % 2 == 0) {
        // The planar U and V rows are half width, hence x / 2.
        uint8_t* pu = f.plane[1] + static_cast<size_t>(y / 2) * f.stride[1] + x / 2;
        uint8_t* pv = f.plane[2] + static_cast<size_t>(y / 2) * f.stride[2] + x / 2;
        *pu = mix(*pu, u, c.a);
        *pv = mix(*pv, v, c.a);
      }
      return;
    }
  }
}

// Clips at the frame's right and bottom edges. Pixels with zero alpha are skipped, so transparent
// areas cost no colour conversion.
void blend_region(Frame& f, const Region& rg, const MI_RGN_PaletteTable_t& palette, const MI_RGN_Point_t& at) {
  const MI_SYS_WindowSize_t& size = rg.attr.stOsdInitParam.stSize;
  for (MI_U32 y = 0; y < size.u16Height && at.u32Y + y < static_cast<MI_U32>(f.height); ++y) {
    for (MI_U32 x = 0; x < size.u16Width && at.u32X + x < static_cast<MI_U32>(f.width); ++x) {
      const Argb c = pixel_at(rg, palette, x, y);
      if (c.a) blend_pixel(f, static_cast<int>(at.u32X + x), static_cast<int>(at.u32Y + y), c);
    }
  }
}

}  // namespace

// Takes the regions mutex itself. Regions are drawn in ascending layer order, so higher layers end
// up on top. stable_sort keeps handle order among equal layers.
void rgn_blend(const MI_SYS_ChnPort_t& port, Frame& frame) {
  Regions& r = regions();
  std::lock_guard lock(r.mutex);
  if (!r.ready) return;
  // Attachments store signed port ids, so the system port is converted before same_port compares
  // them.
  const MI_RGN_ChnPort_t key{port.eModId, static_cast<MI_S32>(port.u32DevId), static_cast<MI_S32>(port.u32ChnId),
                             static_cast<MI_S32>(port.u32PortId)};
  // The pointers stay valid because the mutex is held for the whole blend.
  std::vector<std::pair<const Region*, const Attachment*>> layers;
  for (const auto& rg : r.slots) {
    if (!rg) continue;
    for (const Attachment& a : rg->attached) {
      if (a.param.bShow && same_port(a.port, key)) layers.emplace_back(rg.get(), &a);
    }
  }
  std::stable_sort(layers.begin(), layers.end(), [](const auto& a, const auto& b) {
    return a.second->param.stOsdChnPort.u32Layer < b.second->param.stOsdChnPort.u32Layer;
  });
  for (const auto& [rg, a] : layers) blend_region(frame, *rg, r.palette, a->param.stPoint);
}

}  // namespace media

using media::err;
using media::kMod;
using media::Region;

// The palette is copied once here and used by every I4 region. Calling Init again before DeInit
// fails with EXIST.
MI_S32 MI_RGN_Init(const MI_RGN_PaletteTable_t* pstPaletteTable) {
  if (!pstPaletteTable) return err(kMod, E_MI_ERR_NULL_PTR);
  media::Regions& r = media::regions();
  std::lock_guard lock(r.mutex);
  if (r.ready) return err(kMod, E_MI_ERR_EXIST);
  r.palette = *pstPaletteTable;
  r.ready = true;
  return MI_SUCCESS;
}

MI_S32 MI_RGN_DeInit(void) {
  media::Regions& r = media::regions();
  std::lock_guard lock(r.mutex);
  if (!r.ready) return err(kMod, E_MI_ERR_SYS_NOTREADY);
  // Frees every region together with its buffers and attachments. Canvas pointers handed out by
  // GetCanvasInfo stop being valid.
  for (auto& rg : r.slots) rg.reset();
  r.ready = false;
  return MI_SUCCESS;
}

// Shape checks run before the lock. A zero width gives stride 0 in both supported formats, so it
// is refused like an unsupported format. Sizes above 4096 in either dimension are refused too.
MI_S32 MI_RGN_Create(MI_RGN_HANDLE hHandle, const MI_RGN_Attr_t* pstRegion) {
  if (!pstRegion) return err(kMod, E_MI_ERR_NULL_PTR);
  const MI_RGN_OsdInitParam_t& p = pstRegion->stOsdInitParam;
  const MI_U32 stride = media::stride_of(p.ePixelFmt, p.stSize.u16Width);
  if (pstRegion->eType != E_MI_RGN_TYPE_OSD || stride == 0 || p.stSize.u16Height == 0 ||
      p.stSize.u16Width > 4096 || p.stSize.u16Height > 4096) {
    return err(kMod, E_MI_ERR_ILLEGAL_PARAM);
  }
  media::Regions& r = media::regions();
  std::lock_guard lock(r.mutex);
  if (!r.ready) return err(kMod, E_MI_ERR_SYS_NOTREADY);
  if (hHandle >= MI_RGN_MAX_HANDLE) return err(kMod, E_MI_ERR_ILLEGAL_PARAM);
  if (r.slots[hHandle]) return err(kMod, E_MI_ERR_EXIST);
  auto rg = std::make_unique<Region>();
  rg->attr = *pstRegion;
  rg->stride = stride;
  // Both buffers start zeroed: transparent in the ARGB formats, and palette entry 0 everywhere for
  // I4.
  rg->canvas.assign(static_cast<size_t>(stride) * p.stSize.u16Height, 0);
  rg->shown = rg->canvas;
  r.slots[hHandle] = std::move(rg);
  return MI_SUCCESS;
}

// Freeing the region drops its attachments too, so it disappears from all its ports at once.
MI_S32 MI_RGN_Destroy(MI_RGN_HANDLE hHandle) {
  media::Regions& r = media::regions();
  std::lock_guard lock(r.mutex);
  Region* rg = nullptr;
  if (MI_S32 rc = media::find(hHandle, &rg)) return rc;
  r.slots[hHandle].reset();
  return MI_SUCCESS;
}

MI_S32 MI_RGN_AttachToChn(MI_RGN_HANDLE hHandle, const MI_RGN_ChnPort_t* pstChnPort,
                          const MI_RGN_ChnPortParam_t* pstChnAttr) {
  if (!pstChnPort || !pstChnAttr) return err(kMod, E_MI_ERR_NULL_PTR);
  // Only VPE and DIVP ports can carry regions.
  if (pstChnPort->eModId != E_MI_MODULE_ID_VPE && pstChnPort->eModId != E_MI_MODULE_ID_DIVP) {
    return err(kMod, E_MI_ERR_NOT_SUPPORT);
  }
  std::lock_guard lock(media::regions().mutex);
  Region* rg = nullptr;
  if (MI_S32 rc = media::find(hHandle, &rg)) return rc;
  // A region may be attached to each port only once; a second attach to the same port fails with
  // EXIST.
  for (const auto& a : rg->attached) {
    if (media::same_port(a.port, *pstChnPort)) return err(kMod, E_MI_ERR_EXIST);
  }
  rg->attached.push_back({*pstChnPort, *pstChnAttr});
  return MI_SUCCESS;
}

MI_S32 MI_RGN_DetachFromChn(MI_RGN_HANDLE hHandle, const MI_RGN_ChnPort_t* pstChnPort) {
  if (!pstChnPort) return err(kMod, E_MI_ERR_NULL_PTR);
  std::lock_guard lock(media::regions().mutex);
  Region* rg = nullptr;
  if (MI_S32 rc = media::find(hHandle, &rg)) return rc;
  auto it = std::find_if(rg->attached.begin(), rg->attached.end(),
                         [&](const media::Attachment& a) { return media::same_port(a.port, *pstChnPort); });
  if (it == rg->attached.end()) return err(kMod, E_MI_ERR_UNEXIST);
  rg->attached.erase(it);
  return MI_SUCCESS;
}

// The bitmap must have the region's format and be no larger. It is placed at the top-left corner,
// and every canvas byte outside it is cleared.
MI_S32 MI_RGN_SetBitMap(MI_RGN_HANDLE hHandle, const MI_RGN_Bitmap_t* pstBitmap) {
  if (!pstBitmap || !pstBitmap->pData) return err(kMod, E_MI_ERR_NULL_PTR);
  std::lock_guard lock(media::regions().mutex);
  Region* rg = nullptr;
  if (MI_S32 rc = media::find(hHandle, &rg)) return rc;
  const MI_RGN_OsdInitParam_t& p = rg->attr.stOsdInitParam;
  if (pstBitmap->ePixelFormat != p.ePixelFmt || pstBitmap->stSize.u16Width > p.stSize.u16Width ||
      pstBitmap->stSize.u16Height > p.stSize.u16Height) {
    return err(kMod, E_MI_ERR_ILLEGAL_PARAM);
  }
  // Source rows are packed at the bitmap's own width. An I4 bitmap 7 wide has 4-byte rows, copied
  // into canvas rows spaced by the region stride.
  const MI_U32 row = media::stride_of(p.ePixelFmt, pstBitmap->stSize.u16Width);
  const auto* src = static_cast<const uint8_t*>(pstBitmap->pData);
  std::fill(rg->canvas.begin(), rg->canvas.end(), 0);
  for (MI_U32 y = 0; y < pstBitmap->stSize.u16Height; ++y) {
    std::copy_n(src + static_cast<size_t>(y) * row, row, rg->canvas.begin() + static_cast<ptrdiff_t>(y * rg->stride));
  }
  // Shown at once, without UpdateCanvas and without adding to canvas_updates.
  rg->shown = rg->canvas;
  return MI_SUCCESS;
}

// The same canvas pointer is given as both address fields, and writes through it stay invisible
// until UpdateCanvas. The canvas vector is never resized after Create, so the pointer holds until
// Destroy or DeInit.
MI_S32 MI_RGN_GetCanvasInfo(MI_RGN_HANDLE hHandle, MI_RGN_CanvasInfo_t* pstCanvasInfo) {
  if (!pstCanvasInfo) return err(kMod, E_MI_ERR_NULL_PTR);
  std::lock_guard lock(media::regions().mutex);
  Region* rg = nullptr;
  if (MI_S32 rc = media::find(hHandle, &rg)) return rc;
  const auto address = reinterpret_cast<uintptr_t>(rg->canvas.data());
  *pstCanvasInfo = {address, rg->canvas.data(), rg->attr.stOsdInitParam.stSize,
                    rg->stride, rg->attr.stOsdInitParam.ePixelFmt};
  return MI_SUCCESS;
}

// Publishes the canvas by copying it whole into shown under the mutex, so rgn_blend never reads a
// half-copied picture.
MI_S32 MI_RGN_UpdateCanvas(MI_RGN_HANDLE hHandle) {
  std::lock_guard lock(media::regions().mutex);
  Region* rg = nullptr;
  if (MI_S32 rc = media::find(hHandle, &rg)) return rc;
  rg->shown = rg->canvas;
  media::regions().canvas_updates.fetch_add(1);
  return MI_SUCCESS;
}

// Read without the mutex because the counter is atomic.
uint32_t sim_rgn_canvas_updates() { return media::regions().canvas_updates.load(); }
