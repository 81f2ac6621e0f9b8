#pragma once
// The board's two I2C buses ("/dev/i2c-0", "/dev/i2c-1"), one register byte per
// transfer. Each bus has its own mutex held for one open-transfer-close.
#include <cstdint>

inline constexpr int kI2cBusCount = 2;

void I2cInit();
// 0, or -1 when the bus cannot be opened or the transfer fails.
int I2cWriteReg(int bus, uint8_t address, uint8_t reg, uint8_t value);
int I2cReadReg(int bus, uint8_t address, uint8_t reg, uint8_t* out);
