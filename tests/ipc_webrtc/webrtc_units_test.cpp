// The microphone conversion of the WebRTC sessions, in-process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_g711.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_webrtc.h"

namespace {

// Fills samples 16-bit values in host byte order, two bytes each, so 320 samples give 640 bytes;
// each value is a 440 Hz sine of amplitude 12000 minus (i % 7) * 300, at most 13800 in magnitude
// and so within int16 range.
std::vector<uint8_t> pcm_tone(int samples, int rate) {
  std::vector<uint8_t> out(static_cast<size_t>(samples) * 2);
  for (int i = 0; i < samples; ++i) {
    const auto v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * i / rate) - (i % 7) * 300);
    memcpy(&out[static_cast<size_t>(i) * 2], &v, 2);
  }
  return out;
}

// Microphone frames by codec and rate: what goes out and how long it is.
TEST(WebrtcAudio, ConversionTable) {
  const std::vector<uint8_t> pcm8 = pcm_tone(320, 8000);     // 640 bytes, 40 ms
  const std::vector<uint8_t> pcm16 = pcm_tone(640, 16000);   // 1280 bytes, 40 ms
  const std::vector<uint8_t> big = pcm_tone(1601, 8000);     // 1601 mu-law bytes would not fit
  std::vector<uint8_t> g711(400);
  for (size_t i = 0; i < g711.size(); ++i) g711[i] = static_cast<uint8_t>(i * 37);
  // The G.711 encoder's own output for the same samples.
  std::vector<uint8_t> want8(320), want16(320), decimated;
  uint32_t n = 0;
  // The reference for the 8 kHz case: encoding 640 PCM bytes with codec argument 1 yields one byte
  // per sample, 320 in all.
  ASSERT_EQ(zubo_g711_encode(1, pcm8.data(), static_cast<uint32_t>(pcm8.size()), want8.data(), &n), 0);
  ASSERT_EQ(n, 320u);
  // Keeps the first two bytes of every four, that is samples 0, 2, 4 and so on: 640 samples become
  // 320, or 640 bytes, which encode to 320.
  for (size_t i = 0; i < pcm16.size(); i += 4) decimated.insert(decimated.end(), pcm16.begin() + i, pcm16.begin() + i + 2);
  ASSERT_EQ(zubo_g711_encode(1, decimated.data(), static_cast<uint32_t>(decimated.size()), want16.data(), &n), 0);
  ASSERT_EQ(n, 320u);
  // As out starts zeroed, the unknown-codec case passes whether the conversion writes zeros over
  // the whole buffer or leaves it untouched.
  const std::vector<uint8_t> silence(IPC_WEBRTC_AUDIO_BUF, 0);
  const struct {
    const char* name;
    int codec, rate;
    const std::vector<uint8_t>* in;
    int result;
    const std::vector<uint8_t>* out;
  } kCases[] = {
      {"pcm 8 kHz", MEDIA_CODEC_AUDIO_PCM, 8000, &pcm8, 320, &want8},
      {"pcm 16 kHz: every second sample", MEDIA_CODEC_AUDIO_PCM, 16000, &pcm16, 320, &want16},
      {"pcm 11025 Hz", MEDIA_CODEC_AUDIO_PCM, 11025, &pcm8, -1, nullptr},
      {"pcm too long for the buffer", MEDIA_CODEC_AUDIO_PCM, 8000, &big, -1, nullptr},
      {"g711 passed on", MEDIA_CODEC_AUDIO_G711U, 8000, &g711, 400, &g711},
      {"another codec: silence", 42, 8000, &pcm8, IPC_WEBRTC_AUDIO_BUF, &silence},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh zeroed buffer per case, so bytes left by one case cannot satisfy the next.
    std::vector<uint8_t> out(IPC_WEBRTC_AUDIO_BUF, 0);
    EXPECT_EQ(zubo_ipc_webrtc_convert_audio(c.codec, c.rate, c.in->data(), static_cast<uint32_t>(c.in->size()),
                                            out.data()),
              c.result);
    // Failing cases carry no expected output; their result of -1 could not be used as a length.
    if (c.out != nullptr) {
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.result), *c.out);
    }
  }
}

}  // namespace
