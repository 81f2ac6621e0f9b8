/*
 * Gives each settings test a board root holding an empty DeviceInfo folder, with helpers that
 * check a board path and count a folder's direct entries.
 */
#pragma once
// A fresh board root with its "/DeviceInfo" folder.
#include <filesystem>
#include <string>

#include "tests/platform/board_fixture.h"

struct SettingsFixture : BoardTest {
  void SetUp() override {
    BoardTest::SetUp();
    std::filesystem::create_directories(root + "/DeviceInfo");
  }
  bool Exists(const std::string& board_path) const {
    return std::filesystem::exists(root + board_path);
  }
  // Counts direct entries only, and the directory iterator throws if the folder is missing.
  size_t FileCount(const std::string& board_dir) const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(root + board_dir)) {
      (void)e;
      ++n;
    }
    return n;
  }
};
