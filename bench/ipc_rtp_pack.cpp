// The camera's RTP packing of a 100 KB I frame (NAL search, FU-A fragments into
// one packet buffer, as the frame sender walks a frame) against a memcpy of the
// same frame (the floor); target: within 2x of the floor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_h264_rtp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// SPS, PPS and one IDR slice: 100 KB in all, four-byte start codes, the slice
// bytes pseudo-random as coded data is (no 00 00 pair inside, as after emulation
// prevention).
Bytes i_frame() {
  Bytes f;
  uint32_t x = 2463534242u;
  auto nal = [&f, &x](uint8_t header, int size) {
    f.insert(f.end(), {0, 0, 0, 1, header});
    for (int j = 0; j < size; ++j) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      uint8_t b = static_cast<uint8_t>(x);
      if (b == 0 && f.back() == 0) b = 3;
      f.push_back(b);
    }
  };
  nal(0x67, 12);
  nal(0x68, 4);
  nal(0x65, 100 * 1024 - 30);
  return f;
}

// Walks the frame and packs every NAL unit; the bytes packed.
size_t pack_frame(Bytes& frame, uint8_t* packet, uint32_t ts) {
  size_t packed = 0;
  const int total = static_cast<int>(frame.size());
  for (int pos = 0; pos < total;) {
    int nalLen = 0;
    const int off = zubo_ipc_get_nal_offset(frame.data() + pos, total - pos, &nalLen);
    zubo_ipc_nalu_t n{};
    if (off < 0 || zubo_ipc_get_annexb_nalu(&n, frame.data() + pos + off, nalLen) != 0) break;
    const int fragments = (n.len - 1 + 1249) / 1250;
    const int pieces = n.len <= 1250 ? 1 : std::max(fragments, 2);
    for (int k = 0; k < pieces; ++k) {
      const int kind = pieces == 1 ? 0 : k == 0 ? 1 : k + 1 == pieces ? 3 : 2;
      int len = 0;
      zubo_ipc_pack_h264_rtp_pack(&n, 1250 * k, kind, packet, &len, ts, 0);
      packed += static_cast<size_t>(len);
      benchmark::DoNotOptimize(packet[len - 1]);
    }
    pos += off + nalLen;
  }
  return packed;
}

void BM_PackIFrame(benchmark::State& state) {
  Bytes frame = i_frame();
  Bytes copy(frame.size());
  std::vector<uint8_t> packet(1400);
  uint32_t ts = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(pack_frame(frame, packet.data(), ts += 3600));
  const std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - t0;
  const double ns = d.count() / static_cast<double>(state.iterations());

  const size_t rounds = std::max<size_t>(state.iterations(), 2000);
  const auto r0 = std::chrono::steady_clock::now();
  for (size_t k = 0; k < rounds; ++k) {
    frame[k % 64 + 100] ^= 1;  // a fresh copy each round
    std::memcpy(copy.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(copy[copy.size() - 1]);
  }
  const std::chrono::duration<double, std::nano> rd = std::chrono::steady_clock::now() - r0;
  const double ref = rd.count() / static_cast<double>(rounds);

  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  state.counters["frame_ns"] = ns;
  state.counters["memcpy_ns"] = ref;
  state.counters["ratio"] = ns / ref;
  state.SetLabel("target ratio <= 2");
}

BENCHMARK(BM_PackIFrame);

}  // namespace
