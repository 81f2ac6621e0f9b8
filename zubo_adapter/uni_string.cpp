// The SDK's small string routines.
#include <array>
#include <cstring>

#include "zubo_adapter/mem_pool.h"

namespace {

constexpr size_t kVersionMaxLen = 20;
constexpr int kVersionMaxDots = 5;
constexpr int kVersionMaxGroup = 8;

// Folds ASCII A–Z to lower case; every other byte passes through.
int fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

}  // namespace

// The copy comes from the memory pool through Malloc and belongs to the caller; null input or a
// failed allocation gives null.
char* uni_strdup(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t len = strlen(text);
  auto* copy = static_cast<char*>(Malloc(static_cast<int>(len + 1)));
  if (copy != nullptr) memcpy(copy, text, len + 1);
  return copy;
}

int uni_strcmp(const char* a, const char* b) {
  const int d = strcmp(a, b);
  // Reduces strcmp's result to -1, 0 or 1.
  return (d > 0) - (d < 0);
}

// Compares at most n characters ignoring ASCII case and stops at a shared terminator; e.g. "abc"
// against "ABD" gives 'c' - 'd' = -1. Two identical pointers compare equal at once.
int uni_strncasecmp(const char* a, const char* b, int n) {
  if (a == b) return 0;
  for (int i = 0; i < n; ++i) {
    const int ca = fold(static_cast<unsigned char>(a[i]));
    const int cb = fold(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
  return 0;
}

// out needs room for 2n + 1 characters, and the digits are upper case, e.g. byte 0x3C gives "3C";
// an n of 0 or less writes only the terminator.
char* uni_bytes_to_hex_str(char* out, const uint8_t* bytes, int n) {
  // Both characters of every byte value, so that each byte costs one lookup.
  static constexpr auto kPairs = [] {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::array<char, 512> pairs{};
    for (int v = 0; v < 256; ++v) {
      pairs[2 * v] = kHex[v >> 4];
      pairs[2 * v + 1] = kHex[v & 0x0F];
    }
    return pairs;
  }();
  for (int i = 0; i < n; ++i) memcpy(out + 2 * i, &kPairs[2 * bytes[i]], 2);
  out[2 * (n > 0 ? n : 0)] = '\0';
  return out;
}

// offset counts characters skipped from the end: in "a/b/c" with '/', offset 0 gives 3 and offset
// 2 starts at index 2 and gives 1. Null text or an offset outside the string gives -1; -2 means ch
// was not found.
int uni_str_rfind_char(const char* text, int offset, char ch) {
  if (text == nullptr) return -1;
  const int len = static_cast<int>(strlen(text));
  if (offset < 0 || offset >= len) return -1;
  for (int i = len - 1 - offset; i >= 0; --i) {
    if (text[i] == ch) return i;
  }
  return -2;
}

// Accepts up to 20 characters of digit groups split by dots, with at most 5 dots and 8 digits per
// group, e.g. "1.2.3"; "1..2", "1.2." and "1.a" are refused.
bool uni_check_version_format(const char* text) {
  if (text == nullptr || text[0] == '\0' || text[0] == '.') return false;
  if (strlen(text) > kVersionMaxLen) return false;
  int dots = 0;
  int group = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '.') {
      if (group == 0 || ++dots > kVersionMaxDots) return false;
      group = 0;
    } else if (*p >= '0' && *p <= '9') {
      if (++group > kVersionMaxGroup) return false;
    } else {
      return false;
    }
  }
  return group > 0;
}
