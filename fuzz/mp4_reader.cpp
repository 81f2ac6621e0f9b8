// A recording on the SD card opened by the MP4 reader, as playback does: every
// track, its parameter sets and every sample (into a buffer of its own and into
// a buffer of a fixed capacity). Nothing read is larger than the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/Media/mp4_file.h"

namespace {

constexpr uint32_t kMaxSamplesRead = 256;

void read_track(MP4FileHandle file, MP4TrackId track, size_t file_size) {
  MP4GetTrackType(file, track);
  MP4GetTrackDuration(file, track);
  MP4GetTrackTimeScale(file, track);
  MP4GetTrackVideoFrameRate(file, track);
  uint8_t** seq = nullptr;
  uint8_t** pict = nullptr;
  uint32_t* seq_size = nullptr;
  uint32_t* pict_size = nullptr;
  if (MP4GetTrackH264SeqPictHeaders(file, track, &seq, &seq_size, &pict, &pict_size)) {
    for (size_t i = 0; seq[i] != nullptr; ++i) fuzz::check(seq_size[i] <= file_size, "parameter set larger than the file");
    for (size_t i = 0; pict[i] != nullptr; ++i) fuzz::check(pict_size[i] <= file_size, "parameter set larger than the file");
    MP4FreeH264SeqPictHeaders(seq, seq_size, pict, pict_size);
  }
  const MP4SampleId samples = MP4GetTrackNumberOfSamples(file, track);
  std::vector<uint8_t> fixed(64);
  for (MP4SampleId id = 1; id <= samples && id <= kMaxSamplesRead; ++id) {
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    if (MP4ReadSample(file, track, id, &bytes, &size)) {
      fuzz::check(size <= file_size, "sample larger than the file");
      MP4Free(bytes);
    }
    uint8_t* into = fixed.data();
    uint32_t capacity = static_cast<uint32_t>(fixed.size());
    if (MP4ReadSample(file, track, id, &into, &capacity)) {
      fuzz::check(into == fixed.data() && capacity <= fixed.size(), "sample over the given capacity");
    }
  }
  // Just past the last sample.
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  fuzz::check(!MP4ReadSample(file, track, samples + 1, &bytes, &size), "sample past the last one read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::write_board_file("/mnt/sdcard/DCIM/rec.mp4", std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string path = plat_path("/mnt/sdcard/DCIM/rec.mp4");
  MP4FileHandle file = MP4Read(path.c_str());
  if (file == MP4_INVALID_FILE_HANDLE) return 0;
  const uint32_t tracks = MP4GetNumberOfTracks(file);
  for (uint16_t i = 0; i < tracks && i < 16; ++i) {
    const MP4TrackId track = MP4FindTrackId(file, i);
    if (track != MP4_INVALID_TRACK_ID) read_track(file, track, size);
  }
  MP4GetNumberOfTracks(file, MP4_VIDEO_TRACK_TYPE);
  MP4FindTrackId(file, 0, MP4_AUDIO_TRACK_TYPE);
  MP4Close(file);
  return 0;
}
