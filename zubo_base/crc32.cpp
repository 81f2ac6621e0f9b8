/*
 * Computes CRC-32 from a 256-entry table built at compile time. crc32_init gives the start value,
 * crc32_update folds in chunks of at most 65535 bytes, crc32_final inverts the result, and
 * crc32_checksum does all three for one buffer.
 */
#include "zubo_base/crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr auto kTable = make_table();

}  // namespace

uint32_t crc32_init() { return 0xFFFFFFFFu; }

uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint16_t len) {
  for (uint16_t i = 0; i < len; ++i) crc = kTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t crc32_final(uint32_t crc) { return ~crc; }

uint32_t crc32_checksum(const uint8_t* data, uint16_t len) {
  return crc32_final(crc32_update(crc32_init(), data, len));
}
