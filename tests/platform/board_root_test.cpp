#include "platform/board_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

struct BoardRootTest : ::testing::Test {
  std::string root = std::filesystem::temp_directory_path() / ("board-" + std::to_string(getpid()));
  void SetUp() override { plat_set_board_root(root); }
  void TearDown() override { std::filesystem::remove_all(root); }
};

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
  std::ifstream in(root + "/DeviceInfo/x.conf");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "v=1");
  EXPECT_FALSE(std::filesystem::exists("/DeviceInfo/x.conf"));
}

}  // namespace
