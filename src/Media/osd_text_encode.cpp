// Text to drawing bytes: UTF-8 (with a byte-order mark, or 7-bit only) is
// converted to GB2312; anything else is taken as GB2312 already.
#include <algorithm>
#include <cstring>

#include "src/Media/osd.h"

extern const uint16_t kUnicodeToGb2312[][2];
extern const size_t kUnicodeToGb2312Count;

namespace {

// Upper bound on the bytes copied unchanged on the GB2312 path, whatever the capacity.
constexpr size_t kCopyMax = 2046;

bool is_seven_bit(const char* text) {
  for (const char* p = text; *p; ++p) {
    if (static_cast<uint8_t>(*p) & 0x80) return false;
  }
  return true;
}

// Gives the sequence length from the lead byte's high bits. A continuation byte (10xxxxxx) or a
// lead of 0xF8 and above gives 0.
int utf8_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Characters of GB2312 bytes as the layout walks them.
int count_gb2312(const uint8_t* s, size_t n) {
  int chars = 0;
  // A byte in 0xA1..0xFE with another byte after it starts a two-byte character, so A1 A1 41
  // counts as 2.
  for (size_t i = 0; i < n; ++chars) i += s[i] >= 0xA1 && s[i] <= 0xFE && i + 1 < n ? 2 : 1;
  return chars;
}

}  // namespace

int OsdUnicodeToGb2312(uint32_t code) {
  // ASCII maps to itself; other code points come from a linear search of the pair table, or -1
  // when absent.
  if (code < 0x80) return static_cast<int>(code);
  for (size_t i = 0; i < kUnicodeToGb2312Count; ++i) {
    if (kUnicodeToGb2312[i][0] == code) return kUnicodeToGb2312[i][1];
  }
  return -1;
}

int OsdTextEncode(const char* text, uint8_t* out, size_t capacity, size_t* bytes, int* chars) {
  *bytes = 0;
  *chars = 0;
  if (!text || capacity == 0) return 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  // Text without the UTF-8 byte-order mark that has any byte of 0x80 or above is copied as GB2312.
  // Marked or pure 7-bit text goes through the UTF-8 loop, and the mark itself is converted like
  // any other character.
  if (!(s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF) && !is_seven_bit(text)) {
    size_t n = std::min({std::strlen(text), kCopyMax, capacity});
    std::memcpy(out, s, n);
    *bytes = n;
    *chars = count_gb2312(out, n);
    return 0;
  }
  size_t o = 0;
  for (size_t i = 0; s[i];) {
    const int len = utf8_length(s[i]);
    if (len == 0 || len == 4) return -1;
    // The lead keeps its low 7 - len bits. For C3 A9: 0xC3 & 0x1F = 0x03, then 0x03 << 6 | 0x29 =
    // 0xE9.
    uint32_t code = len == 1 ? s[i] : s[i] & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return -1;  // also stops at the terminating zero
      code = code << 6 | (s[i + k] & 0x3F);
    }
    i += static_cast<size_t>(len);
    const int gb = OsdUnicodeToGb2312(code);
    const int need = gb >= 0 && gb < 256 ? 1 : 2;
    // A character that would not fit whole ends the text, and what fitted so far is kept.
    if (o + static_cast<size_t>(need) > capacity) break;
    // Unmapped characters become the two bytes 0xFF 0xFF; two-byte codes are written low byte
    // first.
    if (gb < 0) {
      out[o++] = 0xFF;
      out[o++] = 0xFF;
    } else if (need == 1) {
      out[o++] = static_cast<uint8_t>(gb);
    } else {
      out[o++] = static_cast<uint8_t>(gb & 0xFF);
      out[o++] = static_cast<uint8_t>(gb >> 8);
    }
    ++*chars;
  }
  *bytes = o;
  return 0;
}
