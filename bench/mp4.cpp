// MP4 layer on tmpfs: cost of one recorded sample, sustained write rate and
// reader samples per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/board_root.h"
#include "src/Media/mp4_file.h"
#include "src/Media/mp4_record.h"

namespace {

// 25 fps for 65 s gives 1625; the write benchmarks start a new file each time this many samples
// are written, and the read and open benchmarks build files of exactly this length.
constexpr uint32_t kSamplesPerFile = 1625;  // 65 s at 25 fps

// /dev/shm is preferred so that writes measure the MP4 layer on tmpfs; the pid in the name keeps
// concurrent runs apart.
std::string tmpfs_path(const char* name) {
  std::string dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  return dir + "/bench-mp4-" + std::to_string(getpid()) + "-" + name;
}

// Creates a file with one 1280x720 H.264 track at a 90000 time scale and adds one SPS and one PPS;
// callers write to the returned track and must close the handle.
MP4FileHandle open_recording(const std::string& path, MP4TrackId* track) {
  MP4FileHandle f = MP4CreateEx(path.c_str());
  MP4SetTimeScale(f, 90000);
  *track = MP4AddH264VideoTrack(f, 90000, 90000, 1280, 720, 0x64, 0x00, 0x1F, 3);
  const uint8_t sps[] = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
  const uint8_t pps[] = {0x68, 0xEB, 0xE3, 0xCB};
  MP4AddH264SequenceParameterSet(f, *track, sps, sizeof sps);
  MP4AddH264PictureParameterSet(f, *track, pps, sizeof pps);
  return f;
}

// Bytes per second of `size`-byte samples, beside the reference.
void report_write_rate(benchmark::State& state, size_t size) {
  // Iterations times sample size, so the reported bytes per second can be set against the 100 MB/s
  // reference in the label.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.SetLabel("reference >= 100 MB/s");
}

// Samples of the given size, a new 65 s file after every 1625 of them.
void BM_WriteSample(benchmark::State& state) {
  std::string path = tmpfs_path("write.mp4");
  std::vector<uint8_t> sample(static_cast<size_t>(state.range(0)), 0x5A);
  MP4TrackId track;
  MP4FileHandle f = open_recording(path, &track);
  uint32_t written = 0;
  for (auto _ : state) {
    // Duration 3600 at a 90000 time scale is 40 ms, one frame at 25 fps; every 50th sample is
    // flagged as a sync sample, one each 2 s.
    if (!MP4WriteSample(f, track, sample.data(), static_cast<uint32_t>(sample.size()), 3600, 0, written % 50 == 0)) {
      state.SkipWithError("write failed");
      break;
    }
    // After 1625 samples the file is closed and reopened at the same path, so each file holds at
    // most 65 s.
    if (++written % kSamplesPerFile == 0) {
      MP4Close(f);
      f = open_recording(path, &track);
    }
  }
  MP4Close(f);
  std::filesystem::remove(path);
  report_write_rate(state, sample.size());
}
BENCHMARK(BM_WriteSample)->Arg(4 << 10)->Arg(64 << 10);

// The recorder's path for one encoded frame (start code in, length-prefixed
// sample out), a new recording after every 65 s of frames.
void BM_RecorderWriteVideo(benchmark::State& state) {
  std::string root = tmpfs_path("board");
  plat_set_board_root(root);
  Mp4RecordHooks hooks{};
  hooks.FreeSize = [](int) { return 0; };
  MP4RecordSetHooks(hooks);
  const uint8_t sps[] = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
  const uint8_t pps[] = {0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0xCB};
  std::vector<uint8_t> slice(static_cast<size_t>(state.range(0)), 0x5A);
  // Starts the buffer with a four-byte start code and a header byte, as an encoded frame arrives.
  slice[0] = slice[1] = slice[2] = 0, slice[3] = 1, slice[4] = 0x41;
  // Each recording gets its SPS and PPS (types 7 and 8) before any slice of type 1, so a restart
  // after a stop sends them again.
  auto start = [&] {
    MP4RecordStart();
    MP4Encoder_WriteVideo(sps, sizeof sps, 7);
    MP4Encoder_WriteVideo(pps, sizeof pps, 8);
  };
  start();
  uint32_t written = 0;
  for (auto _ : state) {
    MP4Encoder_WriteVideo(slice.data(), static_cast<uint32_t>(slice.size()), 1);
    if (++written % kSamplesPerFile == 0) {
      MP4RecordStop();
      start();
    }
  }
  MP4RecordStop();
  std::filesystem::remove_all(root);
  report_write_rate(state, slice.size());
}
BENCHMARK(BM_RecorderWriteVideo)->Arg(4 << 10)->Arg(64 << 10);

// Sequential reads of a 65 s recording into a caller buffer, as playback does.
void BM_ReadSample(benchmark::State& state) {
  std::string path = tmpfs_path("read.mp4");
  std::vector<uint8_t> sample(static_cast<size_t>(state.range(0)), 0x5A);
  MP4TrackId track;
  MP4FileHandle w = open_recording(path, &track);
  for (uint32_t i = 0; i < kSamplesPerFile; ++i)
    MP4WriteSample(w, track, sample.data(), static_cast<uint32_t>(sample.size()), 3600, 0, i % 50 == 0);
  MP4Close(w);
  MP4FileHandle f = MP4Read(path.c_str());
  std::vector<uint8_t> buffer(sample.size());
  MP4SampleId id = 1;
  for (auto _ : state) {
    uint8_t* p = buffer.data();
    uint32_t size = static_cast<uint32_t>(buffer.size());
    // p and size are reset each round because the call takes them by pointer.
    if (!MP4ReadSample(f, track, id, &p, &size)) {
      state.SkipWithError("read failed");
      break;
    }
    // Ids run 1 to 1625 and wrap: after 1625, 1625 % 1625 + 1 gives 1.
    id = id % kSamplesPerFile + 1;
  }
  MP4Close(f);
  std::filesystem::remove(path);
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel("reference >= 100 samples/s (one per 10 ms playback cycle)");
}
BENCHMARK(BM_ReadSample)->Arg(4 << 10)->Arg(64 << 10);

// Opening a 65 s recording: movie box parse and sample table expansion.
void BM_OpenRecording(benchmark::State& state) {
  std::string path = tmpfs_path("open.mp4");
  std::vector<uint8_t> sample(1024, 0x5A);
  MP4TrackId track;
  MP4FileHandle w = open_recording(path, &track);
  for (uint32_t i = 0; i < kSamplesPerFile; ++i)
    MP4WriteSample(w, track, sample.data(), static_cast<uint32_t>(sample.size()), 3600, 0, i % 50 == 0);
  MP4Close(w);
  // Only open and close are timed; the file is written once before the loop.
  for (auto _ : state) {
    MP4FileHandle f = MP4Read(path.c_str());
    benchmark::DoNotOptimize(f);
    MP4Close(f);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_OpenRecording);

}  // namespace

