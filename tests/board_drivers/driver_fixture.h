#pragma once
// A fresh simulated board with the I2C buses set up.
#include "board_view.h"
#include "platform/sim.h"
#include "src/Control/I2c.h"
#include "tests/platform/board_fixture.h"

struct DriverFixture : BoardTest {
  void SetUp() override {
    BoardTest::SetUp();
    I2cInit();
  }
};
