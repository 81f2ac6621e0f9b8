// The playback thread on recordings made by the recorder: the same samples as
// a standard Annex B conversion, chaining through the day, start positions,
// pause, stop and files it cannot play.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

#include "src/Media/sd_card.h"
#include "src/Media/sd_playback.h"
#include "tests/sdcard/sd_fixture.h"
#include "tests/support/wait.h"

namespace {

constexpr int kSession = 3;

struct PlaybackTest : SdFixture {
  std::vector<Bytes> nals;

  void SetUp() override {
    SdFixture::SetUp();
    InstallRecorderHooks([](int) { return 0; });
    nals = split_nals(make_annexb(50, 320, 240));
  }
  void TearDown() override {
    StopPlayback();
    SdFixture::TearDown();
  }

  // A recording of `frames` frames made by the recorder on 2024-03-01.
  std::string record(int hour, int minute, int second, int frames, int seconds) {
    set_clock(2024, 3, 1, hour, minute, second);
    EXPECT_EQ(MP4RecordStart(), 0);
    int fed = 0;
    for (size_t i = 0; fed < frames; i = (i + 1) % nals.size()) {
      feed(nals[i]);
      int type = nals[i][0] & 0x1F;
      fed += type == 1 || type == 5;
    }
    set_clock(2024, 3, 1, hour, minute, second + seconds);
    MP4RecordStop();
    char name[64];
    std::snprintf(name, sizeof name, "/mnt/sdcard/DVR/20240301/%02d%02d%02d_%02d%02d%02d.mp4", hour, minute, second,
                  hour, minute, second + seconds);
    EXPECT_TRUE(std::filesystem::exists(host(name))) << name;
    return name;
  }

  // The day list of 2024-03-01, as the phone gets it.
  std::vector<PlaybackTimeSlot> query_day() {
    PlaybackQuery q{0, 2024, 3, 1, nullptr};
    SeekFileInfoByDate(&q);
    std::vector<PlaybackTimeSlot> slots(q.list->slots, q.list->slots + q.list->count);
    std::free(q.list);
    return slots;
  }

  static bool wait_end(int ms = 10000) {
    for (int i = 0; i < ms / 10 && GetPlaybackState(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return GetPlaybackState() == 0;
  }

  // Frame times relative to a file's start, in ms.
  static std::vector<uint64_t> times(const std::vector<SentFrame>& frames, uint32_t fileStart) {
    std::vector<uint64_t> out;
    for (const auto& f : frames) out.push_back(f.timestamp - uint64_t{fileStart} * 1000);
    return out;
  }
};

// Hash column of a framemd5 listing.
std::vector<std::string> frame_hashes(const std::string& listing) {
  std::vector<std::string> hashes;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(' ') + 1));
  return hashes;
}

TEST_F(PlaybackTest, SendsTheSamplesOfTheRecording) {
  std::string file = host(record(8, 0, 0, 60, 2));
  auto slots = query_day();
  ASSERT_EQ(slots.size(), 1u);
  ASSERT_EQ(StartPlayback(slots[0].startTime, slots[0].startTime, slots[0].endTime, kSession), 0);
  EXPECT_EQ(GetPlaybackState(), 1);
  ASSERT_TRUE(wait_end());
  std::vector<SentFrame> sent = g_nb.sentVideo();
  ASSERT_EQ(sent.size(), 60u);
  Bytes stream;
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].session, kSession);
    EXPECT_EQ(sent[i].codec, 2u);
    EXPECT_EQ(sent[i].frameType, i % 25 == 0 ? 1u : 0u) << i;
    EXPECT_EQ(sent[i].pts, sent[i].timestamp);
    EXPECT_EQ(sent[i].timestamp, uint64_t{slots[0].startTime} * 1000 + 40 * i);
    stream.insert(stream.end(), sent[i].data.begin(), sent[i].data.end());
  }
  EXPECT_TRUE(g_nb.audio.empty());
  std::string sentFile = path("sent.h264"), reference = path("reference.h264");
  write_file(sentFile, stream);
  ASSERT_EQ(run_command("ffmpeg -v error -y -i '" + file + "' -c copy -bsf:v h264_mp4toannexb -f h264 '" + reference +
                        "'")
                .status,
            0);
  // The same NAL units in the same order; the start code before a key frame's
  // slice is 4 bytes here where the filter writes 3.
  EXPECT_EQ(split_nals(stream), split_nals(read_file(reference)));
  CommandResult ours = run_command("ffmpeg -v error -i '" + sentFile + "' -f framemd5 -");
  CommandResult theirs = run_command("ffmpeg -v error -i '" + file + "' -c copy -bsf:v h264_mp4toannexb -f h264 - | "
                                     "ffmpeg -v error -f h264 -i - -f framemd5 -");
  EXPECT_EQ(frame_hashes(ours.out).size(), 60u);
  EXPECT_EQ(frame_hashes(ours.out), frame_hashes(theirs.out));
}

// A file of another muxer, whose samples hold several NAL units (x264's SEI
// before the first slice), plays as the same pictures.
TEST_F(PlaybackTest, PlaysFilesOfOtherMuxers) {
  std::string file = host("/mnt/sdcard/DVR/20240301/090000_090002.mp4");
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  ASSERT_EQ(run_command("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 50 -pix_fmt yuv420p "
                        "-c:v libx264 -g 25 -bf 0 '" + file + "'")
                .status,
            0);
  auto slots = query_day();
  ASSERT_EQ(slots.size(), 1u);
  ASSERT_EQ(StartPlayback(slots[0].startTime, slots[0].startTime, slots[0].endTime, kSession), 0);
  ASSERT_TRUE(wait_end());
  Bytes stream;
  for (const auto& f : g_nb.sentVideo()) stream.insert(stream.end(), f.data.begin(), f.data.end());
  write_file(path("sent.h264"), stream);
  CommandResult ours = run_command("ffmpeg -v error -i '" + path("sent.h264") + "' -f framemd5 -");
  CommandResult theirs = run_command("ffmpeg -v error -i '" + file + "' -f framemd5 -");
  EXPECT_EQ(frame_hashes(ours.out).size(), 50u);
  EXPECT_EQ(frame_hashes(ours.out), frame_hashes(theirs.out));
}

// Playing goes on with the day's next recordings and ends after the last; the
// start time chooses the position, a second early, or one second before the
// end when it lies past the file.
TEST_F(PlaybackTest, ChainsThroughTheDayFromTheStartPosition) {
  record(8, 0, 0, 50, 2);
  record(8, 0, 10, 100, 4);
  record(8, 0, 20, 30, 1);
  auto slots = query_day();
  ASSERT_EQ(slots.size(), 3u);
  struct Case {
    uint32_t skip;     // seconds after the second file's start
    uint64_t firstMs;  // time of the first frame sent
  };
  const Case cases[] = {{0, 0}, {1, 1000}, {3, 2000}, {4, 3000}, {100, 3000}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(g_nb.sentMutex);
      g_nb.video.clear();
    }
    ASSERT_EQ(StartPlayback(slots[1].startTime + c.skip, slots[1].startTime, slots[1].endTime, kSession), 0);
    ASSERT_TRUE(wait_end());
    std::vector<SentFrame> sent = g_nb.sentVideo();
    size_t second = (4000 - c.firstMs) / 40;  // frames of the second file
    ASSERT_EQ(sent.size(), second + 30) << c.skip;
    EXPECT_EQ(sent.front().timestamp, uint64_t{slots[1].startTime} * 1000 + c.firstMs) << c.skip;
    EXPECT_EQ(sent[second].timestamp, uint64_t{slots[2].startTime} * 1000) << c.skip;
    EXPECT_EQ(sent.back().timestamp, uint64_t{slots[2].startTime} * 1000 + 29 * 40) << c.skip;
  }
  EXPECT_EQ(StartPlayback(slots[1].startTime, slots[1].startTime, slots[1].endTime + 1, kSession), -1);
}

TEST_F(PlaybackTest, PauseResumeAndStop) {
  record(8, 0, 0, 250, 10);
  auto slots = query_day();
  ASSERT_EQ(StartPlayback(slots[0].startTime, slots[0].startTime, slots[0].endTime, kSession), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  PausePlayback();
  // A frame already under way may still go out: wait until sending stops.
  size_t paused = g_nb.sentVideo().size();
  ASSERT_TRUE(zubo_test::wait_for([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t before = std::exchange(paused, g_nb.sentVideo().size());
    return paused == before;
  }, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(g_nb.sentVideo().size(), paused);
  EXPECT_EQ(GetPlaybackState(), 1);
  ResumePlayback();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GT(g_nb.sentVideo().size(), paused);
  size_t mark = sim_event_count();
  StopPlayback();
  EXPECT_EQ(GetPlaybackState(), 0);
  size_t stopped = g_nb.sentVideo().size();
  EXPECT_LT(stopped, 250u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(g_nb.sentVideo().size(), stopped);
  EXPECT_EQ(events("cmd", mark), std::vector<std::string>{"echo 3 > /proc/sys/vm/drop_caches"});
  mark = sim_event_count();
  StopPlayback();  // nothing running: no cache drop
  EXPECT_TRUE(events("cmd", mark).empty());
}

// The SD format stops a running playback first.
TEST_F(PlaybackTest, FormatStopsPlayback) {
  ASSERT_EQ(InitSDCard(), SD_STATUS_MOUNTED);
  record(8, 0, 0, 250, 10);
  auto slots = query_day();
  ASSERT_EQ(StartPlayback(slots[0].startTime, slots[0].startTime, slots[0].endTime, kSession), 0);
  IPC_APP_format_sd_card_hook();
  EXPECT_EQ(GetPlaybackState(), 0);
  EXPECT_TRUE(names("/mnt/sdcard").empty());
}

// A day query during playback does not change what the thread plays next; a
// recording without parameter sets, or one that cannot be read, sends no video.
TEST_F(PlaybackTest, UnplayableFilesAreSkipped) {
  record(8, 0, 0, 50, 2);
  make_file("/mnt/sdcard/DVR/20240301/080010_080012.mp4", 100);  // damaged
  {
    MP4FileHandle f = MP4CreateEx(host("/mnt/sdcard/DVR/20240301/080020_080022.mp4").c_str());
    MP4SetTimeScale(f, 90000);
    MP4TrackId t = MP4AddH264VideoTrack(f, 90000, 3600, 320, 240, 0x64, 0, 0x0D, 3);
    Bytes sample = {0, 0, 0, 2, 0x65, 0x88};
    for (int i = 0; i < 5; ++i) MP4WriteSample(f, t, sample.data(), static_cast<uint32_t>(sample.size()), 3600, 0, true);
    MP4Close(f);
  }
  record(8, 0, 30, 20, 1);
  auto slots = query_day();
  ASSERT_EQ(slots.size(), 4u);
  ASSERT_EQ(StartPlayback(slots[0].startTime, slots[0].startTime, slots[0].endTime, kSession), 0);
  PlaybackQuery other{0, 2024, 3, 2, nullptr};
  SeekFileInfoByDate(&other);
  std::free(other.list);
  ASSERT_TRUE(wait_end());
  std::vector<SentFrame> sent = g_nb.sentVideo();
  ASSERT_EQ(sent.size(), 70u);
  EXPECT_EQ(sent[50].timestamp, uint64_t{slots[3].startTime} * 1000);
}

// A file with a "priv" track besides the video: its samples go out as PCM
// audio frames beside the video frames.
TEST_F(PlaybackTest, PrivateTrackPlaysAsAudio) {
  std::string file = host("/mnt/sdcard/DVR/20240301/080000_080002.mp4");
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  H264Stream video = split_annexb(make_annexb(50, 320, 240));
  // Second track: 50 samples of 320 bytes, retyped from "vide" to "priv".
  {
    MP4FileHandle f = MP4CreateEx(path("two.mp4").c_str());
    MP4SetTimeScale(f, 90000);
    MP4TrackId v = MP4AddH264VideoTrack(f, 90000, 3600, 320, 240, video.sps[1], video.sps[2], video.sps[3], 3);
    MP4AddH264SequenceParameterSet(f, v, video.sps.data(), static_cast<uint16_t>(video.sps.size()));
    MP4AddH264PictureParameterSet(f, v, video.pps.data(), static_cast<uint16_t>(video.pps.size()));
    MP4TrackId a = MP4AddH264VideoTrack(f, 8000, 320, 320, 240, 0, 0, 0, 3);
    for (size_t i = 0; i < video.units.size(); ++i) {
      Bytes sample = to_avcc(video.units[i]);
      MP4WriteSample(f, v, sample.data(), static_cast<uint32_t>(sample.size()), 3600, 0, video.units[i].idr);
      Bytes pcm(320, static_cast<uint8_t>(i));
      MP4WriteSample(f, a, pcm.data(), static_cast<uint32_t>(pcm.size()), 320, 0, true);
    }
    ASSERT_TRUE(MP4Close(f));
  }
  Bytes bytes = read_file(path("two.mp4"));
  std::string text(bytes.begin(), bytes.end());
  size_t hdlr = text.find("hdlr", text.find("hdlr") + 4);
  ASSERT_NE(hdlr, std::string::npos);
  ASSERT_EQ(text.substr(hdlr + 12, 4), "vide");
  std::memcpy(bytes.data() + hdlr + 12, "priv", 4);
  write_file(file, bytes);

  auto slots = query_day();
  ASSERT_EQ(slots.size(), 1u);
  ASSERT_EQ(StartPlayback(slots[0].startTime, slots[0].startTime, slots[0].endTime, kSession), 0);
  ASSERT_TRUE(wait_end());
  EXPECT_EQ(g_nb.sentVideo().size(), 50u);
  std::lock_guard lock(g_nb.sentMutex);
  ASSERT_EQ(g_nb.audio.size(), 50u);
  for (size_t i = 0; i < g_nb.audio.size(); ++i) {
    const SentFrame& f = g_nb.audio[i];
    EXPECT_EQ(f.session, kSession);
    EXPECT_EQ(f.codec, 101u);
    EXPECT_EQ(f.data, Bytes(320, static_cast<uint8_t>(i)));
    EXPECT_EQ(f.timestamp, uint64_t{slots[0].startTime} * 1000 + 40 * i);
  }
}

}  // namespace
