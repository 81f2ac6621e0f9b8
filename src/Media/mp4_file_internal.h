#pragma once
// Records shared by the MP4 writer, reader and track queries. Both directions
// keep one record per sample; the writer turns them into sample tables at close,
// the reader expands the tables of a file into them.
#include <cstdint>
#include <vector>

#include "src/Media/mp4_file.h"

// Limits that bound what a file can make the reader allocate.
inline constexpr uint32_t MP4_MAX_TRACKS = 64;
inline constexpr uint32_t MP4_MAX_SAMPLES = 1u << 22;
inline constexpr uint32_t MP4_MAX_MOOV_SIZE = 64u << 20;

struct Mp4Sample {
  uint64_t offset = 0;  // in the file
  uint64_t time = 0;    // decode time, track ticks
  uint32_t size = 0;
  uint32_t duration = 0;
  int32_t renderOffset = 0;
  bool sync = false;
};

struct Mp4Track {
  MP4TrackId id = MP4_INVALID_TRACK_ID;
  char type[5] = {};  // handler type, NUL-terminated
  uint32_t timeScale = 0;
  uint64_t duration = 0;  // track ticks
  MP4Duration sampleDuration = 0;  // default for writes
  uint16_t width = 0;
  uint16_t height = 0;
  bool avc = false;  // has avcC
  uint8_t profile = 0;
  uint8_t profileCompat = 0;
  uint8_t level = 0;
  uint8_t lengthSizeMinusOne = 3;
  std::vector<std::vector<uint8_t>> sps;
  std::vector<std::vector<uint8_t>> pps;
  std::vector<Mp4Sample> samples;
};

struct Mp4File {
  int fd = -1;
  bool writing = false;
  bool writeFailed = false;
  uint32_t timeScale = 1000;  // movie time scale
  uint64_t end = 0;           // writer: end of the sample data; reader: file size
  uint64_t mdatStart = 0;     // writer: offset of the 16 bytes reserved for the mdat header
  bool iods = false;
  uint8_t videoProfileLevel = 0xFF;
  std::vector<Mp4Track> tracks;
};

Mp4Track* mp4_find_track(MP4FileHandle file, MP4TrackId id);

// Writer: writes the movie box after the samples and completes the mdat header.
bool mp4_finish_write(Mp4File& file);

// Whole-buffer positional I/O; false on error or end of file.
bool mp4_pwrite_all(int fd, const uint8_t* data, uint64_t size, uint64_t offset);
bool mp4_pread_all(int fd, uint8_t* data, uint64_t size, uint64_t offset);
