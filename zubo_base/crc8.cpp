/*
 * Computes a table-driven CRC-8 over a byte buffer, with the 256-entry table built at compile time
 * from the reflected polynomial.
 */
#include "zubo_base/crc8.h"

#include <array>

namespace {

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int bit = 0; bit < 8; ++bit) c = c & 1 ? 0x8C ^ (c >> 1) : c >> 1;
    table[i] = static_cast<uint8_t>(c);
  }
  return table;
}

constexpr auto kTable = make_table();

}  // namespace

uint8_t crc8_checksum(const uint8_t* data, uint16_t len) {
  uint8_t crc = 0;
  // One table lookup per byte replaces the eight shift steps that make_table runs for each index.
  for (uint16_t i = 0; i < len; ++i) crc = kTable[crc ^ data[i]];
  return crc;
}
