#pragma once
// Helpers of the audio tests: a temporary board root and ffmpeg as the
// independent reader and writer of audio files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/board_root.h"

struct AudioBoardTest : ::testing::Test {
  std::string root = std::filesystem::temp_directory_path() / ("audio-board-" + std::to_string(getpid()));
  void SetUp() override { plat_set_board_root(root); }
  void TearDown() override { std::filesystem::remove_all(root); }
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
