/*
 * Gives each test its own board root under the temporary directory, points the platform layer at
 * it in SetUp and deletes the whole tree in TearDown. read and write join a board path such as
 * "/DeviceInfo/x.conf" onto root by plain string concatenation, so board paths must start with
 * '/'. events filters the shared event log by source and keeps its order.
 */
#pragma once
// A fresh temporary board root per test, removed afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/board_root.h"
#include "platform/event_log.h"

struct BoardTest : ::testing::Test {
  // This counter is shared by every fixture in the process and bumped once per test object, so
  // roots within one run differ, while the pid keeps parallel processes apart.
  inline static int count = 0;
  std::string root = (std::filesystem::temp_directory_path() /
                      ("board-" + std::to_string(getpid()) + "-" + std::to_string(++count)))
                         .string();
  void SetUp() override { plat_set_board_root(root); }
  void TearDown() override { std::filesystem::remove_all(root); }

  // Texts of the event-log entries of one source, in order.
  static std::vector<std::string> events(const std::string& source) {
    std::vector<std::string> texts;
    for (const auto& e : plat_events())
      if (e.source == source) texts.push_back(e.text);
    return texts;
  }

  // A file that cannot be opened reads as an empty string.
  std::string read(const std::string& board_path) const {
    std::ifstream in(root + board_path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Parent directories are made first so that a file can go into a directory that does not exist
  // yet; any existing content is replaced.
  void write(const std::string& board_path, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(root + board_path).parent_path());
    std::ofstream(root + board_path, std::ios::binary) << text;
  }
};
