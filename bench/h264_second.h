#pragma once
// Synthetic H.264 for the media benchmarks.
#include <cstdint>
#include <vector>

namespace zubo_bench {

// One second of access units at the bit rate and frame rate: an IDR (with SPS and
// PPS) five times the size of the P pictures, each NAL behind a four-byte start code.
inline std::vector<std::vector<uint8_t>> h264_second(int kbps, int fps) {
  const int p_size = kbps * 1000 / 8 / (fps + 4);
  std::vector<std::vector<uint8_t>> aus;
  for (int i = 0; i < fps; ++i) {
    std::vector<uint8_t> au;
    auto nal = [&au](uint8_t header, int size) {
      au.insert(au.end(), {0, 0, 0, 1, header});
      for (int j = 0; j < size; ++j) au.push_back(static_cast<uint8_t>(0x80 | (j * 13)));
    };
    if (i == 0) {
      nal(0x67, 12);
      nal(0x68, 4);
      nal(0x65, 5 * p_size);
    } else {
      nal(0x41, p_size);
    }
    aus.push_back(std::move(au));
  }
  return aus;
}

}  // namespace zubo_bench
