/*
 * Encodes and decodes standard Base64 with padding. Encoding packs each three input bytes into a
 * 24-bit group and emits four alphabet characters, with '=' for the bytes a short last group
 * lacks. Decoding first checks the whole text and computes its byte count with decoded_length,
 * then checks room, then unpacks the full groups and finally a padded last group, looking each
 * character up in kSextets.
 */
#include "zubo_base/uni_base64.h"

#include <array>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each Base64 character, -1 for anything outside the alphabet.
constexpr auto kSextets = [] {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}();

int sextet(char c) { return kSextets[static_cast<uint8_t>(c)]; }

// Number of bytes the text decodes to, or UNI_BASE64_BAD_TEXT.
long decoded_length(const char* text, size_t n) {
  if (n % 4 != 0) return UNI_BASE64_BAD_TEXT;
  size_t pad = 0;
  // pad counts the trailing '=' of the last group, and every character before them must be in the
  // alphabet, so '=' anywhere else fails. E.g. "TWE=" has pad 1 and decodes to 4 / 4 * 3 - 1 = 2
  // bytes; empty text gives 0.
  if (n >= 4 && text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < n - pad; ++i)
    if (sextet(text[i]) < 0) return UNI_BASE64_BAD_TEXT;
  return static_cast<long>(n / 4 * 3 - pad);
}

}  // namespace

char* uni_base64_encode(const uint8_t* data, char* out, int len) {
  char* p = out;
  for (int i = 0; i < len; i += 3) {
    const int rest = len - i;
    // Bytes missing from a short last group count as zero: one byte 0x4D gives group 0x4D0000,
    // sextets 19 and 16, hence "TQ==".
    const uint32_t group = uint32_t{data[i]} << 16 | (rest > 1 ? uint32_t{data[i + 1]} << 8 : 0) |
                           (rest > 2 ? data[i + 2] : 0);
    *p++ = kAlphabet[group >> 18 & 0x3F];
    *p++ = kAlphabet[group >> 12 & 0x3F];
    *p++ = rest > 1 ? kAlphabet[group >> 6 & 0x3F] : '=';
    *p++ = rest > 2 ? kAlphabet[group & 0x3F] : '=';
  }
  *p = '\0';
  return out;
}

int uni_base64_decode(const char* text, uint8_t* out, int out_size) {
  const size_t n = std::strlen(text);
  const long total = decoded_length(text, n);
  if (total < 0) return UNI_BASE64_BAD_TEXT;
  if (total > out_size) return UNI_BASE64_NO_ROOM;
  // Whole groups first, then the last group, which may hold padding.
  const size_t whole = total % 3 == 0 ? n : n - 4;
  long written = 0;
  for (size_t i = 0; i < whole; i += 4) {
    const uint32_t group = static_cast<uint32_t>(sextet(text[i])) << 18 |
                           static_cast<uint32_t>(sextet(text[i + 1])) << 12 |
                           static_cast<uint32_t>(sextet(text[i + 2])) << 6 | static_cast<uint32_t>(sextet(text[i + 3]));
    out[written++] = static_cast<uint8_t>(group >> 16);
    out[written++] = static_cast<uint8_t>(group >> 8);
    out[written++] = static_cast<uint8_t>(group);
  }
  if (whole < n) {
    uint32_t group = 0;
    // '=' contributes zero bits, and bytes past total are not written: with pad 2 only the first
    // of the three is kept.
    for (size_t k = 0; k < 4; ++k) group = group << 6 | (text[whole + k] == '=' ? 0 : sextet(text[whole + k]));
    const uint8_t bytes[3] = {static_cast<uint8_t>(group >> 16), static_cast<uint8_t>(group >> 8),
                              static_cast<uint8_t>(group)};
    for (size_t k = 0; k < 3 && written < total; ++k) out[written++] = bytes[k];
  }
  return static_cast<int>(written);
}
