#pragma once
// tools/aescbc/aescbc.py: AES-128-CBC done by python3-cryptography.
#include <cstdint>
#include <string>
#include <vector>

namespace enc_test {

using Bytes = std::vector<uint8_t>;

struct PeerResult {
  bool ok = false;  // exit status 0
  Bytes out;
};

// op "encrypt" or "decrypt"; raw: no padding.
PeerResult aes_peer(const std::string& op, const Bytes& key, const Bytes& iv, const Bytes& in, bool raw = false);

Bytes bytes_of(const std::string& text);
// Deterministic filler bytes.
Bytes pattern(size_t n, uint32_t seed);

}  // namespace enc_test
