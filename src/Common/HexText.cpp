/*
 * Turns each byte into two lower-case hex digits with no separator, so {0x02, 0xAB} gives "02ab".
 */
#include "src/Common/HexText.h"

std::string HexText(const uint8_t* bytes, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}
