#pragma once
// Test media: an H.264 source made by ffmpeg with ffmpeg's own per-picture MD5s,
// and the pictures the aiortc peer decoded.
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/p2p_media/media_fixture.h"
#include "tests/support/command.h"
#include "tests/support/text_io.h"
#include "tools/p2pcall/h264_units.h"

namespace media_test {

constexpr int kFps = 25;
constexpr int kFrameUs = 1000000 / kFps;

struct Source {
  std::vector<h264_units::Unit> units;
  std::vector<std::string> md5;  // ffmpeg's decode of the same stream, per picture
};

// 640x360 test pattern, a key frame every second, parameter sets before each.
inline Source make_source(const media_test::fs::path& dir, int seconds) {
  const std::string file = (dir / "src.h264").string();
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=25 -t " +
                          std::to_string(seconds) +
                          " -c:v libx264 -profile:v baseline -pix_fmt yuv420p -g 25 -bf 0 -b:v 1M"
                          " -x264-params repeat-headers=1 -f h264 " + file;
  Source s;
  if (std::system(cmd.c_str()) != 0) return s;
  s.units = h264_units::split(zubo_test::file_text(file));
  std::stringstream lines(zubo_test::command_output("ffmpeg -hide_banner -loglevel error -i " + file +
                                                    " -f framemd5 -"));
  for (std::string l; std::getline(lines, l);) {
    if (l.empty() || l[0] == '#') continue;
    s.md5.push_back(l.substr(l.rfind(' ') + 1));
  }
  return s;
}

inline std::vector<std::string> decoded(const media_test::fs::path& dir) {
  std::vector<std::string> out;
  std::stringstream lines(zubo_test::file_text(dir / "frames.txt"));
  for (std::string l; std::getline(lines, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// Index of the source picture the decoded list starts at (-1 when it is no run of
// consecutive source pictures).
inline int run_start(const std::vector<std::string>& got, const std::vector<std::string>& ref) {
  if (got.empty()) return -1;
  for (size_t k = 0; k + got.size() <= ref.size(); ++k) {
    if (std::equal(got.begin(), got.end(), ref.begin() + static_cast<long>(k))) return static_cast<int>(k);
  }
  return -1;
}

}  // namespace media_test
