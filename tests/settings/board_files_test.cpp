/*
 * Tests the push-delay file and the two door channel names on a fresh board root. Missing files
 * get their defaults written back, and names are read line by line. Saving checks each name before
 * it updates memory and the file.
 */
#include "src/Control/BoardFiles.h"

#include "tests/settings/settings_fixture.h"

namespace {

using BoardFilesTest = SettingsFixture;

TEST_F(BoardFilesTest, PushDelayDefaultsTo100AndWritesIt) {
  int ticks = -1;
  EXPECT_EQ(LoadPushDelay(&ticks), 100);
  EXPECT_EQ(ticks, 100);
  EXPECT_EQ(read("/DeviceInfo/PushInfo.conf"), "100");
  SavePushDelay(1500);
  EXPECT_EQ(read("/DeviceInfo/PushInfo.conf"), "1500");
  EXPECT_EQ(LoadPushDelay(&ticks), 1500);
  EXPECT_EQ(ticks, 1500);
}

TEST_F(BoardFilesTest, PushDelayIsSkippedWithoutItsFolder) {
  // Without the DeviceInfo folder, the save writes nothing and creates no folder.
  std::filesystem::remove_all(root + "/DeviceInfo");
  SavePushDelay(3000);
  EXPECT_FALSE(Exists("/DeviceInfo/PushInfo.conf"));
}

TEST_F(BoardFilesTest, ChannelNamesFromTheFile) {
  const std::string n20a(20, 'a'), n20b(20, 'b'), n30(30, 'c');
  struct Case {
    std::string file;
    const char* door1;
    const char* door2;
  };
  // A name keeps at most 30 characters, so 33 become 30. A missing second line gives Door 2 and
  // blank lines give empty names. An empty file gives both defaults but is not rewritten.
  const Case cases[] = {
      {n20a + "\n" + n20b + "\n", n20a.c_str(), n20b.c_str()},
      {"Front\nBack", "Front", "Back"},
      {"Gate\n", "Gate", "Door 2"},
      {n30 + "xyz\nRear\n", n30.c_str(), "Rear"},
      {"\n\n", "", ""},
      {"", "Door 1", "Door 2"},
  };
  for (const auto& c : cases) {
    write("/DeviceInfo/Channel.conf", c.file);
    LoadChannelNames();
    EXPECT_STREQ(ChannelNames[0], c.door1) << c.file;
    EXPECT_STREQ(ChannelNames[1], c.door2) << c.file;
    EXPECT_EQ(read("/DeviceInfo/Channel.conf"), c.file);
  }
}

TEST_F(BoardFilesTest, MissingChannelFileGetsTheDefaults) {
  LoadChannelNames();
  EXPECT_STREQ(ChannelNames[0], "Door 1");
  EXPECT_STREQ(ChannelNames[1], "Door 2");
  EXPECT_EQ(read("/DeviceInfo/Channel.conf"), "Door 1\nDoor 2\n");
}

TEST_F(BoardFilesTest, SavedNamesAreCheckedAndRoundTrip) {
  LoadChannelNames();
  const std::string n30(30, 'n'), n31(31, 'n');
  struct Case {
    std::string door1;
    int rc;
  };
  // Names of up to 30 characters, the empty name included, are accepted. A name of 31 characters,
  // or one with a quote, backslash, newline, tab or DEL, is refused and leaves both names and the
  // file as they were.
  const Case cases[] = {
      {"Main entrance", 0}, {n30, 0},        {"", 0},          {n31, -1},
      {"a\"b", -1},         {"a\\b", -1},    {"a\nb", -1},     {"a\tb", -1},
      {"a\x7f", -1},
  };
  for (const auto& c : cases) {
    // Known names before each case make a refusal visible.
    SaveChannelNames("Before", "Back");
    EXPECT_EQ(SaveChannelNames(c.door1.c_str(), "Back yard"), c.rc) << c.door1;
    const std::string expected = c.rc == 0 ? c.door1 : "Before";
    const std::string door2 = c.rc == 0 ? "Back yard" : "Back";
    EXPECT_EQ(ChannelNames[0], expected);
    EXPECT_EQ(read("/DeviceInfo/Channel.conf"), expected + "\n" + door2 + "\n");
    LoadChannelNames();
    EXPECT_EQ(ChannelNames[0], expected);
    EXPECT_EQ(ChannelNames[1], door2);
  }
}

}  // namespace
