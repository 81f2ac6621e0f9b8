#pragma once
// Tones in 16-bit PCM, for tests checking what a peer heard: the power of one
// frequency (Goertzel) and the strongest frequency of a range.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zubo_test {

// 16-bit little-endian PCM bytes as samples (an odd last byte is left out).
inline std::vector<int16_t> pcm16(std::span<const uint8_t> bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return out;
}

// The power of hz in samples taken at rate.
inline double tone_power(std::span<const int16_t> pcm, double hz, double rate = 8000) {
  const double k = 2 * std::cos(2 * M_PI * hz / rate);
  double s1 = 0, s2 = 0;
  for (int16_t x : pcm) {
    const double s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// The strongest frequency of 8 kHz samples, in 10 Hz steps from lo_hz to hi_hz.
inline int peak_hz(std::span<const int16_t> pcm, int lo_hz = 100, int hi_hz = 3990) {
  int best_hz = 0;
  double best = -1;
  for (int hz = lo_hz; hz <= hi_hz; hz += 10) {
    const double power = tone_power(pcm, hz);
    if (power > best) {
      best = power;
      best_hz = hz;
    }
  }
  return best_hz;
}

}  // namespace zubo_test
