#pragma once
// Synthetic pictures of the analysis channel (YUV 4:2:0 semi-planar) handed to
// the analysis as the scaler would hand them out.
#include <cstdint>
#include <vector>

#include "platform/mi_sys.h"
#include "tests/person/scene.h"

struct AnalysisFrame {
  int w, h;
  std::vector<uint8_t> y, uv;

  AnalysisFrame(int width, int height, uint8_t luma)
      : w(width), h(height), y(size_t(width) * height, luma), uv(size_t(width) * ((height + 1) / 2), 128) {}
  explicit AnalysisFrame(const RgbPicture& p) : w(p.w), h(p.h) {
    Nv12Picture n = to_nv12(p);
    y = std::move(n.y);
    uv = std::move(n.uv);
  }

  // The 8x8 block (bx, by) raised so that its SAD against the unchanged
  // picture is exactly `sad`.
  void raise_block(int bx, int by, int sad) {
    for (int i = 0; i < 64; ++i) {
      uint8_t& px = y[size_t(by * 8 + i / 8) * size_t(w) + size_t(bx * 8 + i % 8)];
      px = uint8_t(px + sad / 64 + (i < sad % 64 ? 1 : 0));
    }
  }

  MI_SYS_BufInfo_t buf() {
    MI_SYS_BufInfo_t b{};
    b.eBufType = E_MI_SYS_BUFDATA_FRAME;
    auto& d = b.stFrameData;
    d.ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
    d.u16Width = MI_U16(w);
    d.u16Height = MI_U16(h);
    d.pVirAddr[0] = y.data();
    d.pVirAddr[1] = uv.data();
    d.phyAddr[0] = reinterpret_cast<uintptr_t>(y.data());
    d.phyAddr[1] = reinterpret_cast<uintptr_t>(uv.data());
    d.u32Stride[0] = d.u32Stride[1] = MI_U32(w);
    d.u32BufSize = MI_U32(y.size() + uv.size());
    return b;
  }
};
