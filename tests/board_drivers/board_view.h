#pragma once
// What the drivers did to the simulated board, read from its event log, and a
// few raw register writes made behind the drivers' back.
#include <cstdint>
#include <string>
#include <vector>

std::vector<std::string> Events(const std::string& source);

// Bytes written to the shift register, in order.
std::vector<uint8_t> ShiftRegWrites();

// Decoder register as last written (0 when never written).
uint8_t DecoderReg(int page, uint8_t reg);
// Register writes to a chip on bus 1 ("0x02=0x30" for the clock,
// "p0 0x14=0x01" for the decoder), without page selections.
std::vector<std::string> ChipWrites(uint8_t address);

// Raw I2C register writes on bus 1, not through the drivers.
void RawWrite(uint8_t address, uint8_t reg, uint8_t value);
void RawDecoderWrite(int page, uint8_t reg, uint8_t value);

// Level in the line's value file, "" when the line is not exported.
std::string GpioLevel(int line);
