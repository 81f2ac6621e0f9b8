#pragma once
// Bytes as lower-case hexadecimal text.
#include <cstddef>
#include <cstdint>
#include <string>

std::string HexText(const uint8_t* bytes, size_t len);
