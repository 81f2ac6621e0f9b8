// The firmware version file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "src/Control/AppMain.h"
#include "tests/platform/board_fixture.h"

namespace {

using FwVersionTest = BoardTest;

TEST_F(FwVersionTest, HoldsTheVersionWithItsTerminator) {
  // The old text is longer than the new version, so the exact 7-byte read shows the file was cut
  // to the version and its terminator rather than overwritten in place.
  write("/etc/Fw.conf", "0.0.1-old-and-longer");
  EXPECT_EQ(WriteFwVersionFile(), 0);
  EXPECT_EQ(read("/etc/Fw.conf"), std::string("1.2.11\0", 7));
}

TEST_F(FwVersionTest, FileThatCannotBeCreatedIsSkipped) {
  std::filesystem::remove_all(root + "/etc");
  // With /etc as a plain file, the version file cannot be created, yet the call still returns 0
  // and leaves that file as it was.
  write("/etc", "not a folder");
  EXPECT_EQ(WriteFwVersionFile(), 0);
  EXPECT_EQ(read("/etc"), "not a folder");
}

}  // namespace
