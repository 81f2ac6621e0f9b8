// Text layout and glyph drawing on region canvases.
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/board_root.h"
#include "src/Media/osd.h"
#include "tests/osd/osd_fixture.h"
#include "tests/support/tree_paths.h"

namespace {

constexpr uint16_t kWhite = 0xFFFF;

// The canvas box at (x, y) holds exactly the glyph's set bits in kWhite.
void expect_glyph_at(int handle, int x, int y, const std::vector<uint8_t>& bits, int w, int h) {
  int mismatches = 0;
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      const bool set = bits[static_cast<size_t>(row) * ((w + 7) / 8) + col / 8] & (0x80 >> (col % 8));
      if (canvas_pixel(handle, x + col, y + row) != (set ? kWhite : 0)) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0) << "glyph at " << x << "," << y;
}

bool any_pixel_in(int handle, int x, int y, int w, int h) {
  for (int row = y; row < y + h; ++row) {
    for (int col = x; col < x + w; ++col) {
      if (canvas_pixel(handle, col, row)) return true;
    }
  }
  return false;
}

using OsdText = OsdTest;

TEST_F(OsdText, TimeStampGlyphsSitAtTheirPositions) {
  make_region(4, 600, 40);
  const std::string text = "12-05-2024 10:00:00";
  ASSERT_EQ(OsdDrawText(4, 0, 0, text.c_str(), kWhite, 1), 0);
  for (size_t i = 0; i < text.size(); ++i) {
    expect_glyph_at(4, 1 + 17 * static_cast<int>(i), 1, font_glyph("ascii_16x32", 16, 32, static_cast<uint8_t>(text[i])),
                    16, 32);
    // The spacing column after each glyph stays empty.
    EXPECT_FALSE(any_pixel_in(4, 17 + 17 * static_cast<int>(i), 1, 1, 32));
  }
  EXPECT_FALSE(any_pixel_in(4, 0, 0, 600, 1));
  EXPECT_FALSE(any_pixel_in(4, 1 + 17 * 19, 0, 600 - 17 * 19 - 1, 40));
}

TEST_F(OsdText, LongTextWrapsAfter32AndStopsAfter16Lines) {
  make_region(6, 400, 400);
  const std::string text(17 * 32, 'H');
  ASSERT_EQ(OsdDrawText(6, 0, 0, text.c_str(), kWhite, 0), 0);
  const auto h = font_glyph("ascii_8x16", 8, 16, 'H');
  expect_glyph_at(6, 1 + 9 * 31, 1, h, 8, 16);      // last of line 0
  expect_glyph_at(6, 1, 1 + 17, h, 8, 16);          // first of line 1
  expect_glyph_at(6, 1 + 9 * 31, 1 + 17 * 15, h, 8, 16);  // last of line 15
  EXPECT_FALSE(any_pixel_in(6, 0, 1 + 17 * 16, 400, 400 - 1 - 17 * 16));  // line 16 cut
  EXPECT_FALSE(any_pixel_in(6, 1 + 9 * 32, 0, 400 - 1 - 9 * 32, 400));
}

TEST_F(OsdText, UndrawableCharacterEndsTheText) {
  struct Case {
    const char* text;
    int drawn;  // glyphs drawn before the text ends
  };
  const Case cases[] = {
      {"AB\x01" "CD", 2},          // control character
      {"\xEF\xBB\xBF" "AB", 0},    // byte-order mark: no GB2312 code
      {"A\xE2\x82\xAC" "B", 1},    // no BOM, not 7-bit: taken as GB2312, pairs outside the table
      {"AB\xF0\x9F\x98\x80", 2},   // taken as GB2312: the pair F0 9F is outside the table, 0x98 ends it
  };
  for (const Case& c : cases) {
    make_region(7, 200, 40);
    ASSERT_EQ(OsdDrawText(7, 0, 0, c.text, kWhite, 0), 0);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(any_pixel_in(7, 1 + 9 * i, 1, 8, 16), i < c.drawn) << c.text << " glyph " << i;
    }
    ASSERT_EQ(OsdCanvasRelease(7), 0);
  }
}

TEST_F(OsdText, Gb2312TextUsesTheHanziFont) {
  make_region(8, 200, 40);
  ASSERT_EQ(OsdDrawText(8, 0, 0, "\xB0\xA1" "A", kWhite, 0), 0);  // U+554A then A
  expect_glyph_at(8, 1, 1, font_glyph("hanzi_16x16", 16, 16, (0xB0 - 0xA1) * 94 + 0), 16, 16);
  expect_glyph_at(8, 1 + 16 + 1, 1, font_glyph("ascii_8x16", 8, 16, 'A'), 8, 16);
}

TEST_F(OsdText, BadHandlesAndPixelsOutsideTheCanvas) {
  EXPECT_EQ(OsdDrawText(-1, 0, 0, "A", kWhite, 0), 1);
  EXPECT_EQ(OsdDrawText(1024, 0, 0, "A", kWhite, 0), 1);
  EXPECT_EQ(OsdDrawText(9, 0, 0, "A", kWhite, 0), 1);  // free slot
  EXPECT_EQ(OsdSetPixel(9, 0, 0, kWhite), 1);
  make_region(9, 20, 10);
  EXPECT_EQ(OsdSetPixel(9, 20, 0, kWhite), 0);
  EXPECT_EQ(OsdSetPixel(9, 0, 10, kWhite), 0);
  EXPECT_EQ(OsdSetPixel(9, -1, 0, kWhite), 0);
  EXPECT_FALSE(any_pixel_in(9, 0, 0, 20, 10));
  EXPECT_EQ(OsdSetPixel(9, 19, 9, 0x1234), 0);
  EXPECT_EQ(canvas_pixel(9, 19, 9), 0x1234);
  // A glyph partly outside is clipped.
  EXPECT_EQ(OsdDrawText(9, 10, 0, "WW", kWhite, 1), 0);
}

TEST_F(OsdText, GlyphsOutsideAShortFontFileAreNotDrawn) {
  OsdDeInit();
  // A hanzi file holding only the first row of 94 glyphs.
  const std::string font_dir = dir_ + "/customer/res/font";
  std::filesystem::remove(dir_ + "/customer/res");
  std::filesystem::create_directories(font_dir);
  const std::string real = std::string(ZUBO_BINARY_DIR) + "/res/customer/res/font/";
  std::filesystem::copy_file(real + "ascii_8x16", font_dir + "/ascii_8x16");
  std::filesystem::copy_file(real + "hanzi_16x16", font_dir + "/hanzi_16x16");
  std::filesystem::resize_file(font_dir + "/hanzi_16x16", 94 * 32);
  ASSERT_EQ(OsdInit(), 0);
  make_region(10, 200, 40);
  ASSERT_EQ(OsdDrawText(10, 0, 0, "\xB0\xA1" "A", kWhite, 0), 0);
  EXPECT_FALSE(any_pixel_in(10, 1, 1, 16, 16));
  expect_glyph_at(10, 18, 1, font_glyph("ascii_8x16", 8, 16, 'A'), 8, 16);
  // A missing font (size 1 here) draws nothing.
  ASSERT_EQ(OsdDrawText(10, 0, 0, "A", kWhite, 1), 0);
}

TEST_F(OsdText, LinesFramesAndClearing) {
  make_region(11, 40, 20);
  ASSERT_EQ(OsdDrawLine(11, 2, 3, 100, 3, 2, kWhite), 0);  // clamped to x 39, two rows thick
  EXPECT_EQ(canvas_pixel(11, 39, 3), kWhite);
  EXPECT_EQ(canvas_pixel(11, 39, 4), kWhite);
  EXPECT_EQ(canvas_pixel(11, 1, 3), 0);
  ASSERT_EQ(OsdDrawLine(11, 0, 0, 10, 5, 1, kWhite), 0);  // diagonal ends drawn
  EXPECT_EQ(canvas_pixel(11, 0, 0), kWhite);
  EXPECT_EQ(canvas_pixel(11, 10, 5), kWhite);
  ASSERT_EQ(OsdFillRect(11, 20, 10, 5 | 4 << 16, 0x00F0), 0);
  EXPECT_EQ(canvas_pixel(11, 24, 13), 0x00F0);
  EXPECT_EQ(canvas_pixel(11, 25, 13), 0);
  ASSERT_EQ(OsdClearCanvas(11), 0);
  EXPECT_FALSE(any_pixel_in(11, 0, 0, 40, 20));
  EXPECT_EQ(OsdDrawLine(12, 0, 0, 1, 1, 1, kWhite), 1);
}

}  // namespace
