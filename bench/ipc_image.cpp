// The camera scaler beside libswscale on the same planes: the QR step's 2x
// bicubic upscale of a 360 x 360 grey square, and nearest-neighbour 640 x 360 to
// 1280 x 720 I420.
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <random>
#include <vector>

#include "zubo_ipc_sdk/zubo_ipc_image.h"

namespace {

// Fixed seed 7, so every run and both scalers scale the same pseudo-random bytes.
std::vector<uint8_t> plane(size_t n) {
  std::mt19937 gen(7);
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

void ours(benchmark::State& state, int sw, int sh, int dw, int dh, int planes, int mode) {
  // Both buffers are sized as I420 (w*h*3/2) even for the grey runs, which only use the first w*h
  // bytes; for example, 640 x 360 gives 345600 bytes.
  const std::vector<uint8_t> src = plane(static_cast<size_t>(sw) * sh * 3 / 2);
  std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3 / 2);
  for (auto _ : state) {
    if (zubo_ipc_image_resize(src.data(), sw, sh, dw, dh, planes, mode, dst.data()) != 0) {
      state.SkipWithError("resize failed");
      break;
    }
    benchmark::DoNotOptimize(dst.data());
  }
  // Items are destination luma pixels (dw*dh), so these rates compare directly with the swscale
  // runs.
  state.SetItemsProcessed(state.iterations() * dw * dh);
}

void swscale(benchmark::State& state, int sw, int sh, int dw, int dh, AVPixelFormat fmt, int flags) {
  const bool yuv = fmt == AV_PIX_FMT_YUV420P;
  const std::vector<uint8_t> src = plane(static_cast<size_t>(sw) * sh * 3 / 2);
  std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3 / 2);
  // The context is built once, before the timed loop, so its set-up is not part of the measured
  // time.
  SwsContext* ctx = sws_getContext(sw, sh, fmt, dw, dh, fmt, flags, nullptr, nullptr, nullptr);
  if (ctx == nullptr) {
    state.SkipWithError("no swscale context");
    return;
  }
  // Plane offsets for I420: U starts at w*h and V at w*h*5/4; for 640 x 360 that is 230400 and
  // 288000. For GRAY8, swscale reads only the first plane.
  const uint8_t* in[3] = {src.data(), src.data() + sw * sh, src.data() + sw * sh * 5 / 4};
  const int in_stride[3] = {sw, sw / 2, sw / 2};
  uint8_t* out[3] = {dst.data(), dst.data() + dw * dh, dst.data() + dw * dh * 5 / 4};
  const int out_stride[3] = {dw, dw / 2, dw / 2};
  for (auto _ : state) {
    // Slice start 0 and height sh scale the whole frame in one call.
    sws_scale(ctx, in, in_stride, 0, sh, out, out_stride);
    benchmark::DoNotOptimize(dst.data());
  }
  sws_freeContext(ctx);
  state.SetItemsProcessed(state.iterations() * dw * dh);
  state.SetLabel(yuv ? "I420" : "grey");
}

// The planes argument here is 0, paired with the GRAY8 run below; the I420 pair uses 1.
void BM_OursBicubic360To720(benchmark::State& s) { ours(s, 360, 360, 720, 720, 0, IMAGE_SCALE_BICUBIC); }
void BM_SwsBicubic360To720(benchmark::State& s) { swscale(s, 360, 360, 720, 720, AV_PIX_FMT_GRAY8, SWS_BICUBIC); }
void BM_OursNearestI420To720p(benchmark::State& s) { ours(s, 640, 360, 1280, 720, 1, IMAGE_SCALE_NEAREST); }
void BM_SwsPointI420To720p(benchmark::State& s) { swscale(s, 640, 360, 1280, 720, AV_PIX_FMT_YUV420P, SWS_POINT); }

BENCHMARK(BM_OursBicubic360To720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SwsBicubic360To720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OursNearestI420To720p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SwsPointI420To720p)->Unit(benchmark::kMicrosecond);

}  // namespace
