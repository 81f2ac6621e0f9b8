#pragma once
// The bytes of base64 text that peers and the test cloud report.
#include <cstdint>
#include <string>

#include "zubo_base/uni_base64.h"

namespace zubo_test {

// The decoded bytes; "" for text that does not decode.
inline std::string from_base64(const std::string& text) {
  std::string out(text.size() + 1, '\0');
  const int n = uni_base64_decode(text.c_str(), reinterpret_cast<uint8_t*>(out.data()), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace zubo_test
