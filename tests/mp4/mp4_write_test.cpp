// Files written by the MP4 layer: standard tools accept them, and reading them
// back yields the written samples and parameter sets.
#include <sys/resource.h>

#include <csignal>

#include "src/Media/mp4_file.h"
#include "tests/mp4/mp4_test_support.h"

namespace {

// 50 frames of 3600 ticks at 90 kHz last 2 s, the duration ffprobe must report.
constexpr int kFrames = 50;

struct Mp4WriteTest : Mp4Fixture {
  H264Stream stream;
  void SetUp() override {
    Mp4Fixture::SetUp();
    stream = make_stream(kFrames, 320, 240);
    // make_annexb uses no B frames, so each frame is exactly one access unit.
    ASSERT_EQ(stream.units.size(), size_t{kFrames});
    ASSERT_FALSE(stream.sps.empty());
    ASSERT_FALSE(stream.pps.empty());
  }
};

// Reads every sample back and compares it with the access units it came from.
void expect_samples(MP4FileHandle f, MP4TrackId track, const std::vector<AccessUnit>& units) {
  ASSERT_EQ(MP4GetTrackNumberOfSamples(f, track), units.size());
  for (MP4SampleId id = 1; id <= units.size(); ++id) {
    ReadSample s = read_sample(f, track, id);
    ASSERT_TRUE(s.ok) << id;
    EXPECT_EQ(s.data, to_avcc(units[id - 1])) << id;
    // Samples follow back to back: sample 3 starts at 2 × 3600 = 7200.
    EXPECT_EQ(s.time, (id - 1) * 3600u);
    EXPECT_EQ(s.duration, 3600u);
    EXPECT_EQ(s.renderOffset, 0);
    // The sync flag must be set exactly on the IDR access units.
    EXPECT_EQ(s.sync, units[id - 1].idr) << id;
  }
}

TEST_F(Mp4WriteTest, RecordingPlaysInStandardTools) {
  std::string file = path("rec.mp4");
  ASSERT_TRUE(write_mp4(file, stream, 320, 240));

  // -count_frames makes ffprobe decode the stream to fill nb_read_frames, so frames that fail to
  // decode lower that count.
  auto info = ffprobe("-count_frames -show_entries stream=codec_name,width,height,nb_frames,nb_read_frames,duration",
                      file);
  EXPECT_EQ(info["streams.stream.0.codec_name"], "h264");
  EXPECT_EQ(info["streams.stream.0.width"], "320");
  EXPECT_EQ(info["streams.stream.0.height"], "240");
  EXPECT_EQ(info["streams.stream.0.nb_frames"], std::to_string(kFrames));
  EXPECT_EQ(info["streams.stream.0.nb_read_frames"], std::to_string(kFrames));
  EXPECT_EQ(info["streams.stream.0.duration"], "2.000000");

  // stderr goes into the captured output, so any decoder message fails the test.
  CommandResult decode = run_command("ffmpeg -v error -i '" + file + "' -f null - 2>&1");
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.out, "");
}

TEST_F(Mp4WriteTest, ReadingBackYieldsTheSamplesAndParameterSets) {
  std::string file = path("rec.mp4");
  ASSERT_TRUE(write_mp4(file, stream, 320, 240));

  MP4FileHandle f = MP4Read(file.c_str());
  ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
  EXPECT_EQ(MP4GetNumberOfTracks(f), 1u);
  // The test expects the type filter to match regardless of letter case.
  EXPECT_EQ(MP4GetNumberOfTracks(f, "VIDE"), 1u);
  EXPECT_EQ(MP4GetNumberOfTracks(f, "soun"), 0u);
  MP4TrackId track = MP4FindTrackId(f, 0, MP4_VIDEO_TRACK_TYPE);
  ASSERT_NE(track, MP4_INVALID_TRACK_ID);
  // There is only one track, so index 1 lies past the end.
  EXPECT_EQ(MP4FindTrackId(f, 1), MP4_INVALID_TRACK_ID);
  EXPECT_STREQ(MP4GetTrackType(f, track), "vide");
  EXPECT_EQ(MP4GetTrackTimeScale(f, track), 90000u);
  EXPECT_EQ(MP4GetTrackDuration(f, track), kFrames * 3600u);
  EXPECT_DOUBLE_EQ(MP4GetTrackVideoFrameRate(f, track), 25.0);

  ParamSets sets = param_sets(f, track);
  EXPECT_TRUE(sets.ok);
  EXPECT_EQ(sets.sps, std::vector<Bytes>{stream.sps});
  EXPECT_EQ(sets.pps, std::vector<Bytes>{stream.pps});

  expect_samples(f, track, stream.units);

  // Caller buffers: a sample larger than the buffer fails, one that fits is read.
  Bytes first = to_avcc(stream.units[0]);
  // With a non-null pointer the layer reads into the caller's buffer, and size gives that buffer's
  // capacity.
  Bytes buffer(first.size());
  uint8_t* p = buffer.data();
  // One byte short of the first sample.
  uint32_t size = static_cast<uint32_t>(first.size() - 1);
  EXPECT_FALSE(MP4ReadSample(f, track, 1, &p, &size));
  size = static_cast<uint32_t>(buffer.size());
  ASSERT_TRUE(MP4ReadSample(f, track, 1, &p, &size));
  EXPECT_EQ(buffer, first);
  // Sample ids start at 1, so 0 and 51 both lie outside the track.
  for (MP4SampleId outside : {0u, kFrames + 1u}) EXPECT_FALSE(MP4ReadSample(f, track, outside, &p, &size));
  EXPECT_TRUE(MP4Close(f));
}

TEST_F(Mp4WriteTest, ParameterSetsAreAddedOnce) {
  std::string file = path("rec.mp4");
  MP4FileHandle f = MP4CreateEx(file.c_str());
  ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
  MP4TrackId track = MP4AddH264VideoTrack(f, 90000, 90000, 320, 240, stream.sps[1], stream.sps[2], stream.sps[3], 3);
  // Each set is added three times, yet reading back must give one of each.
  for (int i = 0; i < 3; ++i) {
    MP4AddH264SequenceParameterSet(f, track, stream.sps.data(), static_cast<uint16_t>(stream.sps.size()));
    MP4AddH264PictureParameterSet(f, track, stream.pps.data(), static_cast<uint16_t>(stream.pps.size()));
  }
  ASSERT_TRUE(MP4Close(f));
  f = MP4Read(file.c_str());
  ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
  // The only track gets id 1.
  ParamSets sets = param_sets(f, 1);
  EXPECT_EQ(sets.sps, std::vector<Bytes>{stream.sps});
  EXPECT_EQ(sets.pps, std::vector<Bytes>{stream.pps});
  // A track without samples must still close and open again.
  EXPECT_EQ(MP4GetTrackNumberOfSamples(f, 1), 0u);
  MP4Close(f);
}

// A full medium: the write that fails and every later one are refused, and the
// samples before it stay playable once the file is closed.
TEST_F(Mp4WriteTest, SamplesBeforeAFailedWriteStayPlayable) {
  std::string file = path("rec.mp4");
  MP4FileHandle f = MP4CreateEx(file.c_str());
  ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
  ASSERT_TRUE(MP4SetTimeScale(f, 90000));
  MP4TrackId track = MP4AddH264VideoTrack(f, 90000, 90000, 320, 240, stream.sps[1], stream.sps[2], stream.sps[3], 3);
  MP4AddH264SequenceParameterSet(f, track, stream.sps.data(), static_cast<uint16_t>(stream.sps.size()));
  MP4AddH264PictureParameterSet(f, track, stream.pps.data(), static_cast<uint16_t>(stream.pps.size()));

  constexpr size_t kWritten = 10;
  // Room for the headers ahead of the samples, plus the first ten samples added below, so at least
  // those ten fit under the limit.
  size_t limit = 64;  // ftyp and mdat header
  for (size_t i = 0; i < kWritten; ++i) limit += to_avcc(stream.units[i]).size();
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which would end the process. With it ignored, the
  // write fails instead.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  size_t accepted = 0;
  bool failed = false;
  for (const auto& unit : stream.units) {
    Bytes sample = to_avcc(unit);
    bool ok = MP4WriteSample(f, track, sample.data(), static_cast<uint32_t>(sample.size()), 3600, 0, unit.idr);
    if (ok) {
      // Once a write is refused, no later one may succeed, so the file holds no gap.
      EXPECT_FALSE(failed) << "write accepted after a failure";
      ++accepted;
    }
    failed |= !ok;
  }
  EXPECT_TRUE(failed);
  EXPECT_GE(accepted, kWritten);
  // The limit is lifted before the close so that the movie box can still be written.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_TRUE(MP4Close(f));

  f = MP4Read(file.c_str());
  ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
  // Exactly the accepted samples must read back, in order.
  expect_samples(f, 1, std::vector<AccessUnit>(stream.units.begin(), stream.units.begin() + accepted));
  MP4Close(f);
  CommandResult decode = run_command("ffmpeg -v error -i '" + file + "' -f null - 2>&1");
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.out, "");
}

}  // namespace
