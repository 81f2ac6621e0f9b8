#pragma once
// ADTS prompts made by ffmpeg for the audio tests, split and decoded.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/Media/audio.h"
#include "tests/audio_host/audio_test_util.h"
#include "tests/support/text_io.h"

// An ADTS prompt made by ffmpeg from tones; `pan` places them in the channels.
inline std::vector<uint8_t> make_prompt(const std::string& dir, const std::string& name, const std::string& pan) {
  const std::string path = dir + "/" + name;
  EXPECT_TRUE(ffmpeg("-f lavfi -i 'sine=frequency=440:sample_rate=8000:duration=0.5' -af '" + pan +
                     "' -c:a aac -b:a 32k -f adts '" + path + "'"));
  return zubo_test::file_bytes(path);
}

// Splits a file into its ADTS frames.
inline std::vector<std::vector<uint8_t>> adts_frames(const std::vector<uint8_t>& file) {
  std::vector<std::vector<uint8_t>> frames;
  size_t at = 0;
  while (at < file.size()) {
    const int n = AdtsFrameLength({file.data() + at, file.size() - at});
    if (n < 0 || at + n > file.size()) break;
    frames.emplace_back(file.begin() + at, file.begin() + at + n);
    at += n;
  }
  return frames;
}

// Decodes every frame; returns the PCM (mono 16-bit).
inline std::vector<int16_t> decode_all(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<int16_t> pcm;
  EXPECT_EQ(AACSyncDecoderInit(frames[0].data(), static_cast<int>(frames[0].size())), 0);
  for (const auto& f : frames) {
    int16_t out[2048];
    int size = sizeof out;
    EXPECT_EQ(AACSyncDecode(f.data(), static_cast<int>(f.size()), reinterpret_cast<uint8_t*>(out), &size), 0);
    pcm.insert(pcm.end(), out, out + size / 2);
  }
  AACSyncDecoderDeInit();
  return pcm;
}
