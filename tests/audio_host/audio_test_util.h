#pragma once
// Helpers of the audio tests: a temporary board root and ffmpeg as the
// independent reader and writer of audio files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/audio_sim.h"
#include "platform/board_root.h"
#include "platform/mi_ai.h"
#include "platform/mi_ao.h"
#include "tests/support/temp_dir.h"

// A board root of its own per test; the audio blocks are back at power-on after it.
struct AudioBoardTest : ::testing::Test {
  std::string root = zubo_test::make_temp_dir("audio-board");
  void SetUp() override {
    ASSERT_FALSE(root.empty());
    plat_set_board_root(root);
  }
  void TearDown() override {
    audio_sim_reset();
    std::filesystem::remove_all(root);
  }
};

// Runs one ffmpeg line made of the test's own paths; true on success.
inline bool ffmpeg(const std::string& args) {
  return std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y " + args).c_str()) == 0;
}

// Decodes any audio file to mono 16-bit samples at its own rate.
inline std::vector<int16_t> ffmpeg_decode(const std::string& path) {
  std::vector<int16_t> out;
  FILE* p = popen(("ffmpeg -nostdin -hide_banner -loglevel error -i '" + path + "' -f s16le -ac 1 -").c_str(), "r");
  if (!p) return out;
  int16_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, sizeof buf[0], 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

inline double energy_db(const int16_t* pcm, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
  return 10 * std::log10(sum / static_cast<double>(n) + 1e-9);
}

inline MI_AUDIO_Attr_t audio_attr(MI_U32 rate, MI_U32 samples, MI_U32 frames) {
  MI_AUDIO_Attr_t a{};
  a.eSamplerate = rate;
  a.eBitwidth = E_MI_AUDIO_BIT_WIDTH_16;
  a.eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
  a.u32FrmNum = frames;
  a.u32PtNumPerFrm = samples;
  a.u32ChnCnt = 1;
  a.stI2sConfig = {0, 0, 1};
  return a;
}

// Microphone at 8000 Hz in 320-sample frames, 6 frame buffers.
inline void start_mic() {
  const MI_AUDIO_Attr_t a = audio_attr(8000, 320, 6);
  ASSERT_EQ(MI_AI_SetPubAttr(0, &a), 0);
  ASSERT_EQ(MI_AI_Enable(0), 0);
  ASSERT_EQ(MI_AI_EnableChn(0, 0), 0);
}

inline void start_speaker(MI_U32 rate = 8000, MI_U32 samples = 320) {
  const MI_AUDIO_Attr_t a = audio_attr(rate, samples, 0);
  ASSERT_EQ(MI_AO_SetPubAttr(0, &a), 0);
  ASSERT_EQ(MI_AO_Enable(0), 0);
  ASSERT_EQ(MI_AO_EnableChn(0, 0), 0);
}

inline MI_S32 send_pcm(const int16_t* pcm, size_t samples, MI_S32 timeoutMs = 100) {
  MI_AUDIO_Frame_t f{};
  f.eBitwidth = E_MI_AUDIO_BIT_WIDTH_16;
  f.apVirAddr[0] = const_cast<int16_t*>(pcm);
  f.u32Len = static_cast<MI_U32>(samples * 2);
  return MI_AO_SendFrame(0, 0, &f, timeoutMs);
}
