#pragma once
// Bytes as lowercase hex text, for tests comparing what peers send and print.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zubo_test {

inline std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}
inline std::string to_hex(const uint8_t* data, size_t len) { return to_hex(std::span(data, len)); }
inline std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace zubo_test
