#pragma once
// Shared fixture of the MP4 tests: a temporary folder, H.264 test streams made
// with ffmpeg, ffprobe output, and a small independent box walker used to build
// damaged files.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "src/Media/mp4_file.h"

using Bytes = std::vector<uint8_t>;

// One access unit of an Annex B stream: its NAL units without start codes.
struct AccessUnit {
  std::vector<Bytes> nals;
  bool idr = false;
};

struct H264Stream {
  Bytes sps, pps;                 // the first of each
  std::vector<AccessUnit> units;  // parameter sets left out
};

// Output of a shell line (stdout), with its exit status.
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult run_command(const std::string& line);

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& data);

// NAL units of an Annex B byte stream, without start codes.
std::vector<Bytes> split_nals(const Bytes& stream);

// Splits an Annex B byte stream into access units (slices with first_mb 0 start one).
H264Stream split_annexb(const Bytes& stream);

// Length-prefixed (4-byte big-endian) form of an access unit.
Bytes to_avcc(const AccessUnit& unit);

// ffprobe -of flat output as key -> value, e.g. "streams.stream.0.codec_name" -> "h264".
std::map<std::string, std::string> ffprobe(const std::string& args, const std::string& file);

uint32_t adler32(const uint8_t* data, size_t size);

// Offset of the first box reached by a path of types ("moov/trak/mdia/minf/stbl/stsz"),
// or -1. Only containers on the path are entered.
long find_box(const Bytes& file, const std::string& path);

// One sample read with the file layer (allocating form).
struct ReadSample {
  bool ok = false;
  Bytes data;
  uint64_t time = 0, duration = 0;
  int64_t renderOffset = 0;
  bool sync = false;
};
ReadSample read_sample(MP4FileHandle file, MP4TrackId track, MP4SampleId id);

// A track's parameter sets as the file layer hands them out; ok false when it has none.
struct ParamSets {
  bool ok = false;
  std::vector<Bytes> sps, pps;
};
ParamSets param_sets(MP4FileHandle file, MP4TrackId track);

// Writes the H.264 stream as an MP4 with the file layer (90 kHz, duration 3600).
bool write_mp4(const std::string& path, const H264Stream& stream, uint16_t width, uint16_t height);

struct Mp4Fixture : ::testing::Test {
  std::string dir;
  void SetUp() override;
  void TearDown() override;
  // H.264 made by ffmpeg from testsrc at test time: frames of width x height, GOP 25,
  // no B frames, SPS and PPS before every IDR (as the board's encoder gives them).
  Bytes make_annexb(int frames, int width, int height);
  H264Stream make_stream(int frames, int width, int height);
  std::string path(const std::string& name) const { return dir + "/" + name; }
};
