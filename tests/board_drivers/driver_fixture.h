#pragma once
// A fresh board root with the I2C buses set up (each case runs in its own process).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fake_board.h"
#include "platform/board_root.h"
#include "src/Control/I2c.h"

struct DriverFixture : ::testing::Test {
  std::string root =
      std::filesystem::temp_directory_path() / ("drivers-" + std::to_string(getpid()));
  void SetUp() override {
    std::filesystem::remove_all(root);
    plat_set_board_root(root);
    I2cInit();
  }
  void TearDown() override { std::filesystem::remove_all(root); }
};
