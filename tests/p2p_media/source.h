#pragma once
// Test media: an H.264 source made by ffmpeg with ffmpeg's own per-picture MD5s,
// and the pictures the aiortc peer decoded.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/p2p_media/media_fixture.h"
#include "tests/support/media_cache.h"
#include "tests/support/text_io.h"
#include "tools/p2pcall/h264_units.h"

namespace media_test {

constexpr int kFps = 25;
constexpr int kFrameUs = 1000000 / kFps;

struct Source {
  std::vector<h264_units::Unit> units;
  std::vector<std::string> md5;  // ffmpeg's decode of the same stream, per picture
};

// 640x360 test pattern, a key frame every second, parameter sets before each: the
// first `seconds` (at most kSourceSeconds) of one stream made once per build tree.
constexpr int kSourceSeconds = 7;

inline Source make_source(int seconds) {
  const std::string file = zubo_test::cached_media(
      "p2p_media_src.h264", "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=25 -t " +
                                std::to_string(kSourceSeconds) +
                                " -c:v libx264 -profile:v baseline -pix_fmt yuv420p -g 25 -bf 0 -b:v 1M"
                                " -x264-params repeat-headers=1 -f h264 {}");
  const std::string md5 =
      file.empty() ? "" : zubo_test::cached_media("p2p_media_src.md5", "ffmpeg -hide_banner -loglevel error -y -i " +
                                                                           file + " -f framemd5 {}");
  Source s;
  if (md5.empty()) return s;
  s.units = h264_units::split(zubo_test::file_text(file));
  std::stringstream lines(zubo_test::file_text(md5));
  for (std::string l; std::getline(lines, l);) {
    if (l.empty() || l[0] == '#') continue;
    s.md5.push_back(l.substr(l.rfind(' ') + 1));
  }
  const size_t n = static_cast<size_t>(seconds * kFps);
  if (s.units.size() > n) s.units.resize(n);
  if (s.md5.size() > n) s.md5.resize(n);
  return s;
}

// The units as one Annex B file, for a peer that reads its media from a file.
inline bool write_stream(const std::string& path, const std::vector<h264_units::Unit>& units) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const h264_units::Unit& u : units) out << u.bytes;
  return static_cast<bool>(out.flush());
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
