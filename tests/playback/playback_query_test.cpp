// Month and day queries on a prepared card tree.
#include <cstdlib>

#include "src/Media/sd_playback.h"
#include "tests/sdcard/sd_fixture.h"

namespace {

struct PlaybackQueryTest : SdFixture {};

TEST_F(PlaybackQueryTest, MonthMarksTheDaysWithAFolder) {
  // Fields in order: channel, year, month, day, list; SeekFileByMonth replaces day with a bitmask
  // and leaves channel and list as they are.
  PlaybackQuery q{7, 2024, 3, 99, nullptr};
  SeekFileByMonth(&q);
  EXPECT_EQ(q.day, 0u) << "no recordings yet";
  for (const char* dir : {"20240305", "20240331", "20240401", "20230315", "2024031", "20240312x", "202403099"})
    std::filesystem::create_directories(host(std::string("/mnt/sdcard/DVR/") + dir));
  make_file("/mnt/sdcard/DVR/20240310", 10);  // a file, not a folder
  std::filesystem::create_directory_symlink(host("/mnt/sdcard/DVR/20240305"), host("/mnt/sdcard/DVR/20240320"));
  SeekFileByMonth(&q);
  // Bit n marks day n; only the folders for days 5 and 31 qualify, since the rest have the wrong
  // month or year, length or characters, are a plain file, or are a symlink.
  EXPECT_EQ(q.day, (1u << 5) | (1u << 31));
  EXPECT_EQ(q.channel, 7u);
  EXPECT_EQ(q.list, nullptr);
}

TEST_F(PlaybackQueryTest, DayListsClosedRecordingsShorterThanTwoMinutes) {
  // Kept: the 10 s, 30 s and 1:59 recordings; dropped: exactly two minutes, no end time, end at or
  // before start, short fields, another extension, a .tmp suffix, and a folder.
  for (const char* name : {"080000_080030.mp4", "090000_090200.mp4", "090300_090459.mp4", "100000.mp4",
                           "070000_070010.mp4", "120000_115959.mp4", "130000_130000.mp4", "notes.txt",
                           "0800_0801.mp4", "140000_140005.mp4.tmp"})
    make_file(std::string("/mnt/sdcard/DVR/20240301/") + name, 10);
  std::filesystem::create_directories(host("/mnt/sdcard/DVR/20240301/150000_150010.mp4"));
  // Names are local time; the at helper subtracts the same 3600 s, so slots are UTC.
  g_nb.zoneOffset = 3600;
  PlaybackQuery q{0, 2024, 3, 1, nullptr};
  ASSERT_EQ(SeekFileInfoByDate(&q), 0);
  ASSERT_NE(q.list, nullptr);
  auto at = [](int h, int m, int s) {
    tm t{};
    t.tm_year = 124, t.tm_mon = 2, t.tm_mday = 1, t.tm_hour = h, t.tm_min = m, t.tm_sec = s;
    return static_cast<uint32_t>(timegm(&t) - 3600);
  };
  struct Slot {
    uint32_t start, end;
    bool operator==(const Slot&) const = default;
  };
  std::vector<Slot> got;
  for (uint32_t i = 0; i < q.list->count; ++i) {
    EXPECT_EQ(q.list->slots[i].type, 0u);
    got.push_back({q.list->slots[i].startTime, q.list->slots[i].endTime});
  }
  // Slots come back sorted by start time, not by directory order.
  std::vector<Slot> expected = {{at(7, 0, 0), at(7, 0, 10)}, {at(8, 0, 0), at(8, 0, 30)}, {at(9, 3, 0), at(9, 4, 59)}};
  EXPECT_EQ(got, expected);
  std::free(q.list);

  // The last day query's files stay available; index matches position in that sorted list.
  std::vector<PlaybackFile> files = PlaybackDayFiles();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(PlaybackFilePath(files[1]), "/mnt/sdcard/DVR/20240301/080000_080030.mp4");
  EXPECT_EQ(files[2].index, 2u);

  // Days without recordings, or no day at all, answer an empty list and replace the day list.
  for (PlaybackQuery empty : {PlaybackQuery{0, 2024, 3, 2, nullptr}, PlaybackQuery{0, 2024, 13, 1, nullptr},
                              PlaybackQuery{0, 123456, 3, 1, nullptr}}) {
    // An empty day, month 13 or an out-of-range year returns -1 yet still allocates an empty list
    // that the caller frees.
    EXPECT_EQ(SeekFileInfoByDate(&empty), -1);
    ASSERT_NE(empty.list, nullptr);
    EXPECT_EQ(empty.list->count, 0u);
    std::free(empty.list);
  }
  EXPECT_TRUE(PlaybackDayFiles().empty());
}

TEST_F(PlaybackQueryTest, DayFolderLinkIsNotFollowed) {
  make_file("/outside/080000_080030.mp4", 10);
  std::filesystem::create_directories(host("/mnt/sdcard/DVR"));
  std::filesystem::create_directory_symlink(host("/outside"), host("/mnt/sdcard/DVR/20240301"));
  PlaybackQuery q{0, 2024, 3, 1, nullptr};
  // A symlinked day folder counts as no recordings.
  EXPECT_EQ(SeekFileInfoByDate(&q), -1);
  EXPECT_EQ(q.list->count, 0u);
  std::free(q.list);
}

}  // namespace
