// UTF-8 to GB2312: the generated table against glibc's converter, and the
// text encoding before drawing.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>

#include "src/Media/osd.h"

// Each row pairs a Unicode code point with its GB2312 code, and the code keeps its first byte in
// the low half.
extern const uint16_t kUnicodeToGb2312[][2];
extern const size_t kUnicodeToGb2312Count;

namespace {

// GB2312 bytes of one code point by glibc, or "" when it has none.
std::string iconv_gb2312(uint32_t code) {
  iconv_t cd = iconv_open("GB2312", "UTF-32LE");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // UTF-32LE puts the low byte first; the fourth byte stays zero because code points stay below
  // 0x110000.
  char in[4] = {static_cast<char>(code), static_cast<char>(code >> 8), static_cast<char>(code >> 16), 0};
  char out[8];
  char* ip = in;
  char* op = out;
  size_t il = sizeof in, ol = sizeof out;
  const size_t rc = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  // A conversion that fails, such as for a code point with no GB2312 form, returns -1 and gives
  // the empty string; otherwise the result is the bytes between out and op.
  return rc == static_cast<size_t>(-1) ? std::string() : std::string(out, op);
}

// Turns the int from OsdUnicodeToGb2312 into bytes the way iconv writes them: a negative value
// gives "", a value below 256 gives one byte, and anything else gives the low byte first. So
// 0xA1B0 for U+554A becomes B0 A1.
std::string ours(uint32_t code) {
  const int gb = OsdUnicodeToGb2312(code);
  if (gb < 0) return "";
  if (gb < 256) return std::string(1, static_cast<char>(gb));
  return {static_cast<char>(gb & 0xFF), static_cast<char>(gb >> 8)};
}

TEST(Gb2312Table, EveryPairAgreesWithIconv) {
  // Without this floor, an empty or cut table would let the loop below pass without checking
  // anything.
  ASSERT_GT(kUnicodeToGb2312Count, 7000u);
  int disagreements = 0;
  for (size_t i = 0; i < kUnicodeToGb2312Count; ++i) {
    const uint16_t code = kUnicodeToGb2312[i][1];
    const std::string expected{static_cast<char>(code & 0xFF), static_cast<char>(code >> 8)};
    if (iconv_gb2312(kUnicodeToGb2312[i][0]) != expected) ++disagreements;
  }
  EXPECT_EQ(disagreements, 0);
}

TEST(Gb2312Table, SpotChecks) {
  // ASCII, CJK, full-width and Greek, and code points GB2312 lacks.
  for (uint32_t code : {0x41u, 0x7Fu, 0x554Au, 0x4E2Du, 0x9F44u, 0x3000u, 0xFF01u, 0x03B1u, 0x2014u, 0x20ACu, 0xFEFFu,
                        0xAC00u, 0x00E9u}) {
    EXPECT_EQ(ours(code), iconv_gb2312(code)) << std::hex << code;
  }
  EXPECT_EQ(OsdUnicodeToGb2312(0x554A), 0xA1B0);  // B0 A1, first byte low
  EXPECT_EQ(OsdUnicodeToGb2312(0x20AC), -1);
}

TEST(Gb2312Encode, TextsAndTheirBytes) {
  struct Case {
    const char* text;
    int rc;
    std::string bytes;
    int chars;
  };
  // A leading BOM marks UTF-8 that gets converted, and the BOM still counts as a character written
  // as FF FF. Text without a BOM is copied as it is, and a null text gives rc 0 with no bytes.
  const Case cases[] = {
      {"AB 1", 0, "AB 1", 4},
      {"\xEF\xBB\xBF\xE4\xB8\xAD" "A", 0, "\xFF\xFF\xD6\xD0" "A", 3},  // BOM (no code), U+4E2D, A
      {"\xEF\xBB\xBF\xF0\x9F\x98\x80", -1, "", 0},                    // 4-byte sequence
      {"\xEF\xBB\xBF\xE4" "A", -1, "", 0},                              // cut sequence
      {"\xEF\xBB\xBF\xFF", -1, "", 0},                                  // invalid lead byte
      {"\xD6\xD0\xCE\xC4", 0, "\xD6\xD0\xCE\xC4", 2},                    // GB2312 already
      {nullptr, 0, "", 0},
  };
  for (const Case& c : cases) {
    uint8_t out[64];
    // These sentinels keep an output that the call never writes from passing as a right value.
    size_t bytes = 99;
    int chars = 99;
    EXPECT_EQ(OsdTextEncode(c.text, out, sizeof out, &bytes, &chars), c.rc) << (c.text ? c.text : "null");
    if (c.rc != 0) continue;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), bytes), c.bytes);
    EXPECT_EQ(chars, c.chars);
  }
}

// 3000 bytes without a BOM are copied, but only 2046 reach the 2048-byte buffer, counted as 1023
// two-byte characters.
TEST(Gb2312Encode, CopiedTextIsCutAt2046Bytes) {
  const std::string text(3000, '\xB0');
  uint8_t out[2048];
  size_t bytes = 0;
  int chars = 0;
  ASSERT_EQ(OsdTextEncode(text.c_str(), out, sizeof out, &bytes, &chars), 0);
  EXPECT_EQ(bytes, 2046u);
  EXPECT_EQ(chars, 1023);
}

}  // namespace
