/*
 * Checks that plat_path moves absolute paths beneath the fixture root while relative and empty
 * paths pass through unchanged. It also checks that a file opened through plat_fopen is created
 * inside the root, not at the same path on the host.
 */
#include "platform/board_root.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/platform/board_fixture.h"

namespace {

using BoardRootTest = BoardTest;

TEST_F(BoardRootTest, AbsolutePathsLandBelowTheRoot) {
  struct Case { const char* in; std::string out; };
  const Case cases[] = {
      {"/DeviceInfo/device.conf", root + "/DeviceInfo/device.conf"},
      {"/dev/sar", root + "/dev/sar"},
      {"relative/file", "relative/file"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plat_path(c.in), c.out) << c.in;
}

TEST_F(BoardRootTest, FilesOpenedThroughTheRootStayInside) {
  std::filesystem::create_directories(root + "/DeviceInfo");
  FILE* f = plat_fopen("/DeviceInfo/x.conf", "w");
  ASSERT_NE(f, nullptr);
  std::fputs("v=1\n", f);
  std::fclose(f);
  EXPECT_EQ(read("/DeviceInfo/x.conf"), "v=1\n");
  // The host path must stay absent, because only the copy under root was written.
  EXPECT_FALSE(std::filesystem::exists("/DeviceInfo/x.conf"));
}

}  // namespace
