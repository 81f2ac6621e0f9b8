/*
 * Shared helpers for the STUN tests: hex text to bytes, counted-string wrappers over existing
 * memory, an owning pointer that frees decoded or created messages, typed attribute lookup, and
 * address parse and print.
 */
#pragma once
// Small helpers of the STUN codec tests: hex, counted strings, owned messages.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "p2p/src/stun/zubo_stun_message.h"
#include "tests/support/hex.h"

namespace stun_test {

// Keeps only hex digits, so spaces inside a vector are skipped, then reads digit pairs; an odd
// last digit is dropped, e.g. "0a 1" gives one byte 0x0a.
inline std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

using zubo_test::to_hex;

// Points at the caller's text without copying; the length leaves out the terminating NUL.
inline zubo_p2p_str_t cstr(const char* s) { return {const_cast<char*>(s), static_cast<int>(std::strlen(s))}; }

// Wraps raw key bytes as a counted string with no copy; the length is narrowed to int.
inline zubo_p2p_str_t bytes_key(const uint8_t* p, size_t n) {
  return {reinterpret_cast<char*>(const_cast<uint8_t*>(p)), static_cast<int>(n)};
}

struct MsgFree {
  void operator()(stun_msg_t* m) const { zubo_p2p_stun_msg_free(m); }
};
using MsgPtr = std::unique_ptr<stun_msg_t, MsgFree>;

template <typename T>
const T* attr_as(const stun_msg_t* m, unsigned type, unsigned start = 0) {
  return reinterpret_cast<const T*>(zubo_p2p_stun_msg_find_attr(m, type, start));
}

inline p2p_sockaddr_t addr(const char* ip, int port) {
  p2p_sockaddr_t a{};
  zubo_p2p_sockaddr_parse(&a, ip, port);
  return a;
}

inline std::string print(const p2p_sockaddr_t& a) {
  char buf[64];
  // The returned pointer is turned into a std::string, which copies the text before buf goes out
  // of scope.
  return zubo_p2p_sockaddr_print(&a, buf, sizeof buf, 3);
}

}  // namespace stun_test
