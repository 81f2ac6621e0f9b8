#pragma once
// A fresh board root with the I2C buses set up.
#include "fake_board.h"
#include "src/Control/I2c.h"
#include "tests/support/board_fixture.h"

struct DriverFixture : BoardFixture {
  void SetUp() override {
    BoardFixture::SetUp();
    I2cInit();
  }
};
