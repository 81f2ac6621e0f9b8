/*
 * Turns hex text and plain text into byte vectors for the crypto tests, and brings the shared
 * to_hex into scope.
 */
#pragma once
// Hex helpers shared by the crypto tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/hex.h"

// Reads two hex digits at a time; an odd trailing digit is dropped.
inline std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

using zubo_test::to_hex;

inline std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
