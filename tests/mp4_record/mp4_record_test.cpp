// The recorder on a simulated card: names, start and stop rules, and a recording
// of the encoder's NAL units that standard tools play.
#include "src/Media/mp4_record.h"

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <cstdlib>
#include <filesystem>

#include "platform/board_root.h"
#include "platform/event_log.h"
#include "platform/system.h"
#include "tests/mp4/mp4_test_support.h"

namespace {

struct Calls {
  int freeSize = 0;  // answer of FreeSize
  int aacOpen = 0, aacClose = 0, idr = 0;
  int stopTimer = -2, keepAlive = -2;
} g_calls;

const Mp4RecordHooks kHooks = {
    [](int) { return g_calls.freeSize; },
    [] { ++g_calls.aacOpen; },
    [] { ++g_calls.aacClose; },
    [] { ++g_calls.idr; },
    [](uint16_t t) { g_calls.stopTimer = t; },
    [](int16_t t) { g_calls.keepAlive = t; },
};

// Local time (UTC here) of the simulated board clock.
void set_clock(int year, int month, int day, int hour, int minute, int second) {
  tm t{};
  t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day;
  t.tm_hour = hour, t.tm_min = minute, t.tm_sec = second;
  timeval tv{timegm(&t), 0};
  ASSERT_EQ(plat_settimeofday(&tv), 0);
}

struct Mp4RecordTest : Mp4Fixture {
  void SetUp() override {
    Mp4Fixture::SetUp();
    g_calls = Calls{};
    setenv("TZ", "UTC0", 1);
    tzset();
    plat_set_board_root(path("board"));
    MP4RecordLockInit();
    MP4RecordSetHooks(kHooks);
  }
  std::string card(const std::string& p) const { return path("board") + p; }

  // Feeds NAL units as the encoder thread does: each with a 4-byte start code.
  void feed(const std::vector<Bytes>& nals) {
    for (const auto& n : nals) {
      Bytes unit = {0, 0, 0, 1};
      unit.insert(unit.end(), n.begin(), n.end());
      MP4Encoder_WriteVideo(unit.data(), static_cast<uint32_t>(unit.size()), n[0] & 0x1F);
    }
  }
};

TEST_F(Mp4RecordTest, NamesCarryTheDateAndTime) {
  set_clock(2024, 3, 1, 11, 59, 2);
  struct Case { int mode; const char* dir; const char* name; const char* ext; };
  const Case cases[] = {
      {0, "/mnt/sdcard/DVR/20240301", "115902.mp4", "mp4"},
      {1, "/mnt/sdcard/DCIM/20240301", "115902.jpg", "jpg"},
      {2, "unchanged", "unchanged", "xyz"},
  };
  for (const auto& c : cases) {
    Mp4RecordState r;
    std::snprintf(r.recordDir, sizeof r.recordDir, "unchanged");
    std::snprintf(r.recordName, sizeof r.recordName, "unchanged");
    std::snprintf(r.recordExt, sizeof r.recordExt, "xyz");
    MakeRecordFileName(c.mode, &r);
    EXPECT_STREQ(r.recordDir, c.dir) << c.mode;
    EXPECT_STREQ(r.recordName, c.name) << c.mode;
    EXPECT_STREQ(r.recordExt, c.ext) << c.mode;
  }
}

TEST_F(Mp4RecordTest, StartWithoutRoomIsRefused) {
  g_calls.freeSize = -1;
  EXPECT_EQ(MP4RecordStart(), -1);
  EXPECT_EQ(GetMP4RecordState(), 0);
  EXPECT_FALSE(std::filesystem::exists(card("/mnt/sdcard/DVR")));
  EXPECT_EQ(g_calls.aacOpen, 0);
}

// A recording started between two key frames: P slices before the first SPS and
// PPS are dropped, repeated parameter sets are not added again, and the file,
// closed after midnight, keeps its start day's folder with start and end time.
TEST_F(Mp4RecordTest, RecordingStartsAtTheKeyFrameAndPlays) {
  std::vector<Bytes> nals = split_nals(make_annexb(85, 1280, 720));
  set_clock(2024, 3, 1, 23, 59, 50);
  ASSERT_EQ(MP4RecordStart(), 0);
  EXPECT_EQ(MP4RecordStart(), -1);  // one recording at a time
  EXPECT_EQ(GetMP4RecordState(), 1);
  EXPECT_EQ(g_calls.aacOpen, 1);
  EXPECT_EQ(g_calls.idr, 1);
  EXPECT_EQ(g_calls.stopTimer, MP4_RECORD_MAX_TICKS);
  EXPECT_EQ(g_calls.keepAlive, MP4_RECORD_KEEPALIVE_TICKS);
  ASSERT_TRUE(std::filesystem::exists(card("/mnt/sdcard/DVR/20240301/235950.mp4")));

  // Start inside the first GOP: its 15 remaining P frames are dropped, 60 frames follow.
  size_t firstP = 0;
  for (int seen = 0; firstP < nals.size(); ++firstP)
    if ((nals[firstP][0] & 0x1F) == 1 && ++seen == 10) break;
  feed(std::vector<Bytes>(nals.begin() + static_cast<long>(firstP), nals.end()));
  // Parameter sets that change within a file are not taken: the file keeps its first.
  Bytes firstSps;
  for (const auto& n : nals)
    if ((n[0] & 0x1F) == 7 && firstSps.empty()) firstSps = n;
  Bytes otherSps = firstSps, otherPps = {0x68, 0xCE, 0x3C, 0x80};
  otherSps.back() ^= 0x01;
  feed({otherSps, otherPps});
  set_clock(2024, 3, 2, 0, 0, 5);
  MP4RecordStop();
  EXPECT_EQ(GetMP4RecordState(), 0);
  EXPECT_EQ(g_calls.aacClose, 1);
  EXPECT_EQ(g_calls.stopTimer, 0xFFFF);
  EXPECT_EQ(g_calls.keepAlive, -1);
  bool synced = false, dropped = false;
  for (const auto& e : plat_events()) {
    synced |= e.source == "mount" && e.text == "sync";
    dropped |= synced && e.source == "cmd" && e.text == "echo 3 > /proc/sys/vm/drop_caches";
  }
  EXPECT_TRUE(synced && dropped) << "card not synced and page cache not dropped after the close";

  std::string file = card("/mnt/sdcard/DVR/20240301/235950_000005.mp4");
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(card("/mnt/sdcard/DVR/20240301/235950.mp4")));
  auto info = ffprobe("-count_frames -show_entries stream=codec_name,width,height,nb_frames,nb_read_frames,duration",
                      file);
  EXPECT_EQ(info["streams.stream.0.codec_name"], "h264");
  EXPECT_EQ(info["streams.stream.0.width"], "1280");
  EXPECT_EQ(info["streams.stream.0.height"], "720");
  EXPECT_EQ(info["streams.stream.0.nb_frames"], "60");
  EXPECT_EQ(info["streams.stream.0.nb_read_frames"], "60");
  EXPECT_EQ(info["streams.stream.0.duration"], "2.400000");
  CommandResult decode = run_command("ffmpeg -v error -i '" + file + "' -f null - 2>&1");
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.out, "");

  MP4FileHandle f = MP4Read(file.c_str());
  ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
  ParamSets sets = param_sets(f, 1);
  EXPECT_EQ(sets.sps, std::vector<Bytes>{firstSps});
  ASSERT_EQ(sets.pps.size(), 1u);
  EXPECT_NE(sets.pps[0], otherPps);
  ReadSample first = read_sample(f, 1, 1);
  EXPECT_TRUE(first.ok && first.sync);
  MP4Close(f);

  // Writes after the stop are ignored.
  feed(nals);
  EXPECT_EQ(std::filesystem::directory_iterator(card("/mnt/sdcard/DVR/20240301"))->path().filename(),
            "235950_000005.mp4");
}

// A full card: the failed sample closes and renames the file at once, the
// recording ends and later frames are ignored.
TEST_F(Mp4RecordTest, FailedWriteEndsTheRecording) {
  std::vector<Bytes> nals = split_nals(make_annexb(50, 320, 240));
  set_clock(2024, 3, 1, 8, 0, 0);
  ASSERT_EQ(MP4RecordStart(), 0);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  set_clock(2024, 3, 1, 8, 0, 3);
  feed(nals);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_EQ(GetMP4RecordState(), 0);
  std::string dir = card("/mnt/sdcard/DVR/20240301");
  EXPECT_TRUE(std::filesystem::exists(dir + "/080000_080003.mp4"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/080000.mp4"));
  feed(nals);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  MP4RecordStop();
  EXPECT_EQ(g_calls.aacClose, 1);
}

// Recordings started and closed within one second: each keeps its own file, the
// later ones ending a second on, none replacing a stored one.
TEST_F(Mp4RecordTest, RecordingsOfTheSameSecondKeepTheirOwnFiles) {
  std::vector<Bytes> nals = split_nals(make_annexb(10, 320, 240));
  set_clock(2024, 3, 1, 9, 0, 0);
  std::vector<std::uintmax_t> sizes;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(MP4RecordStart(), 0);
    feed(std::vector<Bytes>(nals.begin(), nals.begin() + 2 + 3 * i));  // each of another length
    MP4RecordStop();
  }
  const std::string dir = card("/mnt/sdcard/DVR/20240301");
  for (const char* name : {"090000_090000.mp4", "090000_090001.mp4", "090000_090002.mp4"}) {
    ASSERT_TRUE(std::filesystem::exists(dir + "/" + name)) << name;
    sizes.push_back(std::filesystem::file_size(dir + "/" + name));
  }
  EXPECT_LT(sizes[0], sizes[1]);
  EXPECT_LT(sizes[1], sizes[2]);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 3);
}

// The encoder thread writes every frame while recordings start and stop on
// another thread: every file is closed whole and carries its end time.
TEST_F(Mp4RecordTest, StartsAndStopsWhileFramesArrive) {
  std::vector<Bytes> nals = split_nals(make_annexb(50, 320, 240));
  std::atomic<bool> done{false};
  std::thread encoder([&] {
    while (!done) feed(nals);
  });
  constexpr int kRecordings = 8;
  for (int i = 0; i < kRecordings; ++i) {
    set_clock(2024, 3, 1, 10, 0, 2 * i);
    EXPECT_EQ(MP4RecordStart(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    set_clock(2024, 3, 1, 10, 0, 2 * i + 1);
    MP4RecordStop();
  }
  done = true;
  encoder.join();
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(card("/mnt/sdcard/DVR/20240301"))) {
    std::string name = entry.path().filename().string();
    EXPECT_EQ(name.size(), std::string("100000_100001.mp4").size()) << name;
    MP4FileHandle f = MP4Read(entry.path().c_str());
    EXPECT_NE(f, MP4_INVALID_FILE_HANDLE) << name;
    MP4Close(f);
    ++files;
  }
  EXPECT_EQ(files, kRecordings);
}

}  // namespace
