// G.711 codec: encoding looks a sample's magnitude up in a table of the positive
// code words and clears the sign bit for negative samples; decoding is one
// 256-entry table per law. The tables are made at compile time from the G.711
// segment rules.
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_g711.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace {

constexpr int kMaxMagnitude = 32767;

// Segment (0..7) of a value against the segment end points, 8 past the last.
constexpr int segment_of(int value, const std::array<int, 8>& ends) {
  for (int i = 0; i < 8; ++i) {
    if (value <= ends[static_cast<size_t>(i)]) return i;
  }
  return 8;
}

// mu-law: 14-bit magnitude plus the bias, eight segments of 16 steps.
constexpr std::array<int, 8> kMuEnds = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
constexpr int kMuBias = 0x84 >> 2;
constexpr int kMuClip = 8159;

// Positive mu-law code of a magnitude 0..32767.
constexpr uint8_t mu_code(int magnitude) {
  int v = magnitude >> 2;
  if (v > kMuClip) v = kMuClip;
  v += kMuBias;
  const int seg = segment_of(v, kMuEnds);
  const int code = seg >= 8 ? 0x7F : ((seg << 4) | ((v >> (seg + 1)) & 0x0F));
  return static_cast<uint8_t>(code ^ 0xFF);
}

// A-law: 13-bit magnitude, eight segments of 16 steps, even bits inverted.
constexpr std::array<int, 8> kAEnds = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};

// Positive A-law code of a magnitude 0..32767.
constexpr uint8_t a_code(int magnitude) {
  const int v = magnitude >> 3;
  const int seg = segment_of(v, kAEnds);
  int code = 0x7F;
  if (seg < 8) code = (seg << 4) | ((seg < 2 ? (v >> 1) : (v >> seg)) & 0x0F);
  return static_cast<uint8_t>(code ^ 0xD5);
}

// mu-law: magnitudes up to 3 give 0xFF; above, the code changes every 8 from 4 on.
constexpr size_t kMuTableSize = (kMaxMagnitude - 4) / 8 + 1;
constexpr std::array<uint8_t, kMuTableSize> kMuTable = [] {
  std::array<uint8_t, kMuTableSize> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = mu_code(static_cast<int>(i) * 8 + 4);
  return t;
}();

// A-law: the code changes every 16.
constexpr size_t kATableSize = kMaxMagnitude / 16 + 1;
constexpr std::array<uint8_t, kATableSize> kATable = [] {
  std::array<uint8_t, kATableSize> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = a_code(static_cast<int>(i) * 16);
  return t;
}();

constexpr std::array<int16_t, 256> kMuDecode = [] {
  std::array<int16_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const int u = ~c & 0xFF;
    const int mag = ((((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4)) - 0x84;
    t[static_cast<size_t>(c)] = static_cast<int16_t>((u & 0x80) ? -mag : mag);
  }
  return t;
}();

constexpr std::array<int16_t, 256> kADecode = [] {
  std::array<int16_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const int a = c ^ 0x55;
    const int seg = (a & 0x70) >> 4;
    int mag = (a & 0x0F) << 4;
    if (seg == 0) {
      mag += 8;
    } else {
      mag = (mag + 0x108) << (seg - 1);
    }
    t[static_cast<size_t>(c)] = static_cast<int16_t>((a & 0x80) ? mag : -mag);
  }
  return t;
}();

static_assert(mu_code(0) == 0xFF && kMuDecode[0x00] == -32124 && kMuDecode[0x80] == 32124);
static_assert(kADecode[0x55] == -8 && kADecode[0xD5] == 8);

uint8_t encode_sample(int law, int16_t sample) {
  int magnitude = sample < 0 ? -static_cast<int32_t>(sample) : sample;
  if (magnitude > kMaxMagnitude) magnitude = kMaxMagnitude;
  uint8_t code = 0;
  if (law != 0) {
    code = magnitude <= 3 ? 0xFF : kMuTable[static_cast<size_t>((magnitude - 4) / 8)];
  } else {
    code = kATable[static_cast<size_t>(magnitude / 16)];
  }
  return sample < 0 ? static_cast<uint8_t>(code & 0x7F) : code;
}

// Encodes every step-th sample of the PCM bytes; step 1 or 2.
void encode_every(int law, const uint8_t* pcm, uint32_t samples, uint32_t step, uint8_t* out, uint32_t* outCount) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < samples; i += step) {
    int16_t sample = 0;
    std::memcpy(&sample, pcm + size_t(i) * 2, sizeof sample);
    out[n++] = encode_sample(law, sample);
  }
  *outCount = n;
}

}  // namespace

int zubo_g711_encode(int law, const uint8_t* pcm, uint32_t len, uint8_t* out, uint32_t* outCount) {
  if (pcm == nullptr || out == nullptr || outCount == nullptr) {
    std::printf("%s %d error\n", "zubo_g711_encode", 1341);
    return -1;
  }
  encode_every(law, pcm, len / 2, 1, out, outCount);
  return 0;
}

int zubo_g711_encode_16K(int law, const uint8_t* pcm, uint32_t len, uint8_t* out, uint32_t* outCount) {
  if (pcm == nullptr || out == nullptr || outCount == nullptr) {
    std::printf("%s %d error\n", "zubo_g711_encode_16K", 1357);
    return -1;
  }
  // Whole pairs only: len / 4 codes.
  encode_every(law, pcm, (len / 4) * 2, 2, out, outCount);
  return 0;
}

int zubo_g711_decode(int law, const uint8_t* in, uint32_t count, uint8_t* out, uint32_t* outLen) {
  if (in == nullptr || out == nullptr || outLen == nullptr) return -1;
  const std::array<int16_t, 256>& table = law != 0 ? kMuDecode : kADecode;
  for (uint32_t i = 0; i < count; ++i) {
    const int16_t sample = table[in[i]];
    std::memcpy(out + size_t(i) * 2, &sample, sizeof sample);
  }
  *outLen = count * 2;
  return 0;
}

int zubo_pcm_mono_to_stereo(const int16_t* samples, uint32_t count, int16_t* out, uint32_t* outLen) {
  if (samples == nullptr || out == nullptr || outLen == nullptr) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    out[size_t(i) * 2] = samples[i];
    out[size_t(i) * 2 + 1] = samples[i];
  }
  *outLen = count * 4;
  return 0;
}
