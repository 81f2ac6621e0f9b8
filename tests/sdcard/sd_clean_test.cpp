// Making room on the card: strict names, oldest files first, re-checked free
// space, today's folder kept, and nothing outside the card touched.
#include <algorithm>
#include <random>

#include "src/Media/sd_card.h"
#include "src/Media/sd_names.h"
#include "tests/sdcard/sd_fixture.h"

namespace {

TEST(SdNames, ParsedStrictly) {
  struct Case {
    const char* name;
    bool day, record, closed, picture;
  };
  const Case cases[] = {
      {"20240101", true, false, false, false},
      {"20241231", true, false, false, false},
      {"2024010", false, false, false, false},
      {"202401011", false, false, false, false},
      {"20241301", false, false, false, false},
      {"20240100", false, false, false, false},
      {"2024010a", false, false, false, false},
      {"20240101;touch X", false, false, false, false},
      {"080000_080105.mp4", false, true, true, false},
      {"080000.mp4", false, true, false, false},
      {"080000_080105.mp4.tmp", false, false, false, false},
      {"x80000_080105.mp4", false, false, false, false},
      {"080000_0801.mp4", false, false, false, false},
      {"080000-080105.mp4", false, false, false, false},
      {"246000_080105.mp4", false, false, false, false},
      {"080000_$(rm).mp4", false, false, false, false},
      {"080000.jpg", false, false, false, true},
      {"080000.jpg.mp4", false, false, false, false},
      {"0800000.jpg", false, false, false, false},
  };
  for (const auto& c : cases) {
    SdDay day;
    SdClock s, e;
    bool closed = false;
    EXPECT_EQ(SdParseDayFolder(c.name, &day), c.day) << c.name;
    bool record = SdParseRecordName(c.name, &s, &e, &closed);
    EXPECT_EQ(record, c.record) << c.name;
    if (record) {
      EXPECT_EQ(closed, c.closed) << c.name;
    }
    EXPECT_EQ(SdParsePictureName(c.name, &s), c.picture) << c.name;
  }
}

struct SdCleanTest : SdFixture {
  void SetUp() override {
    SdFixture::SetUp();
    ASSERT_EQ(InitSDCard(), SD_STATUS_MOUNTED);
  }

  // Closed recordings of a day, one per 70 s from 08:00:00, created in a shuffled order.
  std::vector<std::string> make_recordings(const std::string& day, int count, unsigned seed) {
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
      int s = 8 * 3600 + 70 * i, e = s + 65;
      char name[32];
      std::snprintf(name, sizeof name, "%02d%02d%02d_%02d%02d%02d.mp4", s / 3600, s / 60 % 60, s % 60, e / 3600,
                    e / 60 % 60, e % 60);
      files.push_back(name);
    }
    std::vector<std::string> shuffled = files;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
    for (const auto& f : shuffled) make_file("/mnt/sdcard/DVR/" + day + "/" + f);
    return files;
  }
};

// The oldest day goes first, 30 files a batch, recordings never closed before
// the rest; cleaning stops once the limit is free again.
TEST_F(SdCleanTest, OldestFilesGoFirstUntilThereIsRoom) {
  std::vector<std::string> day1 = make_recordings("20240101", 40, 1);
  std::vector<std::string> day2 = make_recordings("20240102", 40, 2);
  std::vector<std::string> today = make_recordings("20240301", 5, 3);
  make_file("/mnt/sdcard/DVR/20240101/235959.mp4");  // never closed: goes first
  make_file("/mnt/sdcard/DVR/20240101/000001.mp4");
  // 50 MB short: 30 + 12 files of the first day and 30 of the second free it.
  set_card_free(SD_RECORD_MIN_FREE_KB - 50 * 1024);
  size_t mark = sim_event_count();
  EXPECT_EQ(FreeSize(0), 0);
  EXPECT_FALSE(std::filesystem::exists(host("/mnt/sdcard/DVR/20240101")));
  EXPECT_EQ(names("/mnt/sdcard/DVR/20240102"), std::vector<std::string>(day2.end() - 10, day2.end()));
  EXPECT_EQ(names("/mnt/sdcard/DVR/20240301"), today);
  EXPECT_TRUE(events("cmd", mark).empty()) << "no shell line while cleaning";
  EXPECT_EQ(events("mount", mark), std::vector<std::string>{"sync"});
}

// With room on the card nothing old is deleted; recordings never closed are,
// and a day left without a playable recording goes with them.
TEST_F(SdCleanTest, RoomLeftOnlyClearsBadFiles) {
  std::vector<std::string> day1 = make_recordings("20240101", 3, 1);
  make_file("/mnt/sdcard/DVR/20240101/120000.mp4");
  make_file("/mnt/sdcard/DVR/20240102/120000.mp4");
  make_file("/mnt/sdcard/DVR/20240103/notes.txt");
  EXPECT_EQ(FreeSize(0), 0);
  EXPECT_EQ(names("/mnt/sdcard/DVR"), std::vector<std::string>{"20240101"});
  EXPECT_EQ(names("/mnt/sdcard/DVR/20240101"), day1);
}

// Today's folder is thinned like any other but stays, and a day with nothing
// left to delete ends the cleaning even though the card is still short.
TEST_F(SdCleanTest, TodaysFolderStaysAndCleaningEnds) {
  make_recordings("20240301", 5, 1);
  make_file("/mnt/sdcard/DVR/20240301/keep.txt");
  set_card_free(SD_RECORD_MIN_FREE_KB - 100 * 1024);
  EXPECT_EQ(FreeSize(0), 0);
  EXPECT_EQ(names("/mnt/sdcard/DVR/20240301"), std::vector<std::string>{"keep.txt"});
}

// Names read from the card never reach a shell and links are never followed:
// a folder named like a command, links to folders and files outside the card.
TEST_F(SdCleanTest, HostileNamesTouchNothingOutsideTheCard) {
  make_file("/mnt/sdcard/DVR/20240101;touch X/080000_080100.mp4");
  make_file("/mnt/sdcard/DVR/2024010/080000_080100.mp4");
  make_file("/outside/080000_080100.mp4");
  make_file("/outside/victim.mp4");
  std::filesystem::create_directory_symlink(host("/outside"), host("/mnt/sdcard/DVR/20240102"));
  make_file("/mnt/sdcard/DVR/20240103/090000_090100.mp4");
  std::filesystem::create_symlink(host("/outside/victim.mp4"), host("/mnt/sdcard/DVR/20240103/090200_090300.mp4"));
  std::filesystem::create_directory_symlink(host("/outside"), host("/mnt/sdcard/DVR/20240103/sub"));
  set_card_free(SD_RECORD_MIN_FREE_KB - 100 * 1024);
  size_t mark = sim_event_count();
  EXPECT_EQ(FreeSize(0), 0);
  ClearBadFile();
  EXPECT_TRUE(events("cmd", mark).empty());
  EXPECT_EQ(names("/mnt/sdcard/DVR"), (std::vector<std::string>{"2024010", "20240101;touch X", "20240102"}));
  EXPECT_EQ(names("/mnt/sdcard/DVR/20240101;touch X"), std::vector<std::string>{"080000_080100.mp4"});
  EXPECT_EQ(names("/outside"), (std::vector<std::string>{"080000_080100.mp4", "victim.mp4"}));
  for (const auto& e : std::filesystem::recursive_directory_iterator(path("board")))
    EXPECT_NE(e.path().filename(), "X") << e.path();
  EXPECT_FALSE(std::filesystem::exists("X"));
}

TEST_F(SdCleanTest, RefusedWithoutAUsableCard) {
  plat_umount("/mnt/sdcard");
  EXPECT_EQ(FreeSize(0), -1);
  EXPECT_EQ(FreeSize(1), -1);
  ASSERT_EQ(InitSDCard(), SD_STATUS_MOUNTED);
  EXPECT_EQ(FreeSize(2), -1);
  EXPECT_EQ(FreeSize(0), 0);
}

// Pictures: small ones are not stored; a short card loses its oldest pictures
// by their time before the new one is written.
TEST_F(SdCleanTest, PicturesMakeRoomOldestFirst) {
  std::vector<std::string> pictures;
  for (int i = 0; i < 40; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%02d%02d00.jpg", 8 + i / 60, i % 60);
    pictures.push_back(name);
  }
  std::vector<std::string> shuffled = pictures;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  for (const auto& p : shuffled) make_file("/mnt/sdcard/DCIM/20240101/" + p);
  set_card_free(SD_PICTURE_MIN_FREE_KB - 10 * 1024);

  Bytes jpeg(4096, 0xA5);
  SaveImageToSDCard(jpeg.data(), 1023);
  EXPECT_FALSE(std::filesystem::exists(host("/mnt/sdcard/DCIM/20240301")));
  EXPECT_EQ(names("/mnt/sdcard/DCIM/20240101").size(), 40u);

  set_clock(2024, 3, 1, 12, 34, 56);
  SaveImageToSDCard(jpeg.data(), jpeg.size());
  EXPECT_EQ(names("/mnt/sdcard/DCIM/20240101"), std::vector<std::string>(pictures.end() - 10, pictures.end()));
  EXPECT_EQ(read_file(host("/mnt/sdcard/DCIM/20240301/123456.jpg")), jpeg);
}

}  // namespace
