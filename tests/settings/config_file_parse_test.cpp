/*
 * Tests the copy-trimming helpers and ReadConfigKey. ReadConfigKey looks up a key inside a
 * bracketed section of a config file and returns its trimmed value, or -1 when nothing matches or
 * the value does not fit.
 */
#include "src/Common/ConfigFileParse.h"

#include <cstring>

#include "tests/settings/settings_fixture.h"

namespace {

TEST(Trim, CopiesWithoutTheChosenWhiteSpace) {
  struct Case {
    const char* in;
    const char* left;
    const char* right;
    const char* both;
  };
  // Left trim keeps the trailing tab and line end, and right trim keeps the leading blanks.
  // All-blank and empty input both give an empty string.
  const Case cases[] = {
      {"  a b \t\r\n", "a b \t\r\n", "  a b", "a b"},
      {"abc", "abc", "abc", "abc"},
      {" \t ", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    char out[32];
    EXPECT_STREQ(l_trim(out, c.in), c.left) << c.in;
    EXPECT_STREQ(r_trim(out, c.in), c.right) << c.in;
    EXPECT_STREQ(a_trim(out, c.in), c.both) << c.in;
  }
}

using ReadConfigKeyTest = SettingsFixture;

TEST_F(ReadConfigKeyTest, FindsTrimmedValuesOnlyInTheirSection) {
  write("/DeviceInfo/device.conf",
        "[Other]\n"
        "UUID = other-uuid\n"
        "\n"
        "   [Zubo]  \n"
        "#AUTHKEY = commented\n"
        "  UUID   =   zb0123456789  \r\n"
        "AUTHKEY=key with blanks\t\n"
        "UUIDX = longer name\n"
        "EMPTY =\n"
        "no equals sign\n"
        "[Later]\n"
        "LATE = late\n");
  struct Case {
    const char* section;
    const char* key;
    int rc;
    const char* value;
  };
  // Keys match whole names only: UUI misses, and UUIDX is a key of its own. A commented line is no
  // key, and a header with blanks around it still opens its section. The search stops at the next
  // header, so LATE is found only in Later.
  const Case cases[] = {
      {"Zubo", "UUID", 0, "zb0123456789"},
      {"Zubo", "AUTHKEY", 0, "key with blanks"},
      {"Zubo", "UUIDX", 0, "longer name"},
      {"Zubo", "EMPTY", 0, ""},
      {"Other", "UUID", 0, "other-uuid"},
      {"Zubo", "#AUTHKEY", -1, ""},
      {"Zubo", "LATE", -1, ""},
      {"Zubo", "UUI", -1, ""},
      {"Missing", "UUID", -1, ""},
      {"Later", "LATE", 0, "late"},
  };
  for (const auto& c : cases) {
    char out[64] = {};
    EXPECT_EQ(ReadConfigKey("/DeviceInfo/device.conf", c.section, c.key, out, sizeof out), c.rc)
        << c.section << "/" << c.key;
    if (c.rc == 0) {
      EXPECT_STREQ(out, c.value) << c.section << "/" << c.key;
    }
  }
}

TEST_F(ReadConfigKeyTest, RefusesMissingFileAndTooSmallOutput) {
  char out[16] = {};
  EXPECT_EQ(ReadConfigKey("/DeviceInfo/none.conf", "Zubo", "UUID", out, sizeof out), -1);
  write("/DeviceInfo/device.conf", "[Zubo]\nUUID=12345678\n");
  // An 8-character value needs 9 bytes with its terminator, so size 8 is refused.
  EXPECT_EQ(ReadConfigKey("/DeviceInfo/device.conf", "Zubo", "UUID", out, 8), -1);
  EXPECT_EQ(ReadConfigKey("/DeviceInfo/device.conf", "Zubo", "UUID", out, 9), 0);
  EXPECT_STREQ(out, "12345678");
}

TEST_F(ReadConfigKeyTest, LongLinesDoNotSpillIntoTheNext) {
  // The first 100 characters of the line are "X = vvv...", the rest a key line.
  write("/DeviceInfo/device.conf",
        "[Zubo]\nX = " + std::string(96, 'v') + "UUID=spilled\nAUTHKEY=k\n");
  char out[128] = {};
  // UUID=spilled lies past the first 100 characters of the X line and is not read as a line of its
  // own.
  EXPECT_EQ(ReadConfigKey("/DeviceInfo/device.conf", "Zubo", "UUID", out, sizeof out), -1);
  EXPECT_EQ(ReadConfigKey("/DeviceInfo/device.conf", "Zubo", "AUTHKEY", out, sizeof out), 0);
  EXPECT_STREQ(out, "k");
}

}  // namespace
