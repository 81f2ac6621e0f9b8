#pragma once
// CRC-8/MAXIM-DOW: reflected polynomial 0x8C, initial value 0, no final inversion.
#include <cstdint>

uint8_t crc8_checksum(const uint8_t* data, uint16_t len);
