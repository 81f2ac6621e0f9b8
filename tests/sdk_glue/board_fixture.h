#pragma once
// A temporary board root and what the simulated board recorded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/board_root.h"
#include "platform/event_log.h"
#include "platform/sim.h"
#include "src/Control/I2c.h"
#include "src/Control/MediaHooks.h"
#include "src/Media/video_pipeline.h"

// Bytes of a fixed pattern, different at every offset of a 256-byte run.
inline std::string PatternBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = char(i * 131 + 7);
  return bytes;
}

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sdk_glue_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    plat_set_board_root(dir_);
    std::filesystem::create_directories(board("/dev"));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string board(const std::string& path) const { return dir_ + path; }
  void write(const std::string& path, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(board(path)).parent_path());
    std::ofstream(board(path), std::ios::binary) << bytes;
  }
  std::string read(const std::string& path) const {
    std::ifstream in(board(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Event texts of one source, in order.
  static std::vector<std::string> events(const std::string& source) {
    std::vector<std::string> texts;
    for (const auto& e : plat_events())
      if (e.source == source) texts.push_back(e.text);
    return texts;
  }
  static std::vector<std::string> commands() { return events("cmd"); }
  // Index of the first command starting with prefix at or after from, -1 when none.
  static int command_index(const std::string& prefix, int from = 0) {
    const auto cmds = commands();
    for (size_t i = size_t(from); i < cmds.size(); ++i)
      if (cmds[i].starts_with(prefix)) return int(i);
    return -1;
  }

  std::string dir_;
};

// The board with the media modules wired as the program wires them: what a
// test starts of the media system is stopped at its end.
class MediaBoardTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    InstallMediaHooks();
    I2cInit();
    sim_set_decoder({1, 3, 0, 0});  // 1080p at 25 a second
  }
  void TearDown() override {
    SysDeInit();
    BoardTest::TearDown();
  }
};
