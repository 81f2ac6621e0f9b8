#pragma once
// Helpers of the camera RTP packer tests: the RTP header fields of a packet, an
// independent Annex-B NAL splitter, the fragment plan of a NAL unit, and media
// made by ffmpeg in a private folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command.h"

namespace rtp_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct RtpHeader {
  int version, padding, extension, csrc, marker, payloadType;
  uint16_t seq;
  uint32_t timestamp, ssrc;
};

inline RtpHeader rtp_header(const uint8_t* p) {
  return RtpHeader{p[0] >> 6,
                   (p[0] >> 5) & 1,
                   (p[0] >> 4) & 1,
                   p[0] & 0x0F,
                   p[1] >> 7,
                   p[1] & 0x7F,
                   static_cast<uint16_t>(p[2] << 8 | p[3]),
                   uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7],
                   uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11]};
}

// NAL units of an Annex-B stream, without start codes (a 00 before 00 00 01 is
// taken as the longer start code).
inline std::vector<Bytes> split_nal_units(const Bytes& s) {
  std::vector<size_t> starts;  // first byte after each start code
  std::vector<size_t> codes;   // where each start code begins
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      codes.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<Bytes> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? codes[k + 1] : s.size();
    out.emplace_back(s.begin() + static_cast<long>(starts[k]), s.begin() + static_cast<long>(end));
  }
  return out;
}

// The packing kinds and offsets of a NAL unit of `size` bytes: one single packet up
// to `singleMax`, else a start fragment, middle fragments every 1250 and an end
// fragment (empty when the rest after the start fragment is nothing).
struct Piece {
  int kind, offset;
};
inline std::vector<Piece> fragment_plan(int size, int singleMax) {
  if (size <= singleMax) return {{0, 0}};
  const int n = (size - 1 + 1249) / 1250;
  std::vector<Piece> out{{1, 0}};
  for (int k = 1; k + 1 < n; ++k) out.push_back({2, 1250 * k});
  out.push_back({3, n == 1 ? 1250 : 1250 * (n - 1)});
  return out;
}

inline Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A private folder removed with the fixture.
class MediaDir : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "zubo-ipc-rtp-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path path(const std::string& name) const { return dir_ / name; }

  // Runs ffmpeg quietly; the output file's bytes (empty on failure).
  Bytes ffmpeg_make(const std::string& args, const std::string& name) {
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y " + args + " '" + path(name).string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_file(path(name));
  }

  // ffmpeg's per-picture MD5 lines of a raw stream ("h264" or "hevc").
  std::vector<std::string> frame_md5(const Bytes& stream, const std::string& format, const std::string& name) {
    write_file(path(name), stream);
    int status = 0;
    std::stringstream lines(zubo_test::command_output(
        "ffmpeg -hide_banner -loglevel error -f " + format + " -i '" + path(name).string() + "' -f framemd5 - 2>&1",
        &status));
    EXPECT_EQ(status, 0);
    std::vector<std::string> out;
    for (std::string l; std::getline(lines, l);) {
      if (!l.empty() && l[0] != '#') out.push_back(l.substr(l.rfind(' ') + 1));
    }
    return out;
  }

  fs::path dir_;
};

}  // namespace rtp_test
