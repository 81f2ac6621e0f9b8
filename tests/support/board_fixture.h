/*
 * Gives each test a fresh board root in the temporary directory, named by process id. SetUp wipes
 * it, registers it with plat_set_board_root and creates DeviceInfo, and TearDown deletes it. Read,
 * Exists, FileCount and Write take board paths that start with a slash and append them to root.
 */
#pragma once
// A fresh board root per test case (each case runs in its own process), with
// helpers to read and write files below it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/board_root.h"

struct BoardFixture : ::testing::Test {
  std::string root =
      std::filesystem::temp_directory_path() / ("board-" + std::to_string(getpid()));
  void SetUp() override {
    std::filesystem::remove_all(root);
    plat_set_board_root(root);
    std::filesystem::create_directories(root + "/DeviceInfo");
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  std::string Read(const std::string& boardPath) const {
    std::ifstream in(root + boardPath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& boardPath) const {
    return std::filesystem::exists(root + boardPath);
  }
  size_t FileCount(const std::string& boardDir) const {
    size_t n = 0;
    // directory_iterator throws if the board directory is missing, so callers count only
    // directories they know exist.
    for (const auto& e : std::filesystem::directory_iterator(root + boardDir)) {
      (void)e;
      ++n;
    }
    return n;
  }
  void Write(const std::string& boardPath, const std::string& content) const {
    // Parent directories are created first, so any board path can be written.
    std::filesystem::create_directories(std::filesystem::path(root + boardPath).parent_path());
    std::ofstream(root + boardPath, std::ios::binary) << content;
  }
};
