// BMP loader: pixel conversion, row order, and refused files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/board_root.h"
#include "src/Media/loadbmp/loadbmp.h"

namespace {

// The header keeps the declared width and height even when make_bmp writes far fewer pixels. This
// is how huge declared sizes still make small files.
struct BmpSpec {
  int32_t width;
  int32_t height;
  uint16_t bits;
  uint32_t compression = 0;
  size_t cut = 0;  // bytes removed from the end
  const char* magic = "BM";
};

// Writes a 32-bit little-endian field, as every BMP header field is stored.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A BMP whose pixel (x, y) from the top has bytes pixel(x, y, i).
std::vector<uint8_t> make_bmp(const BmpSpec& s, uint8_t (*pixel)(int x, int y, int i)) {
  // Writes the header fields at the BMP offsets: size, pixel offset 54, a 40-byte info header,
  // width, height, one plane, bit depth and compression. At most 64x64 pixels follow.
  const int bytes = s.bits / 8;
  const int w = std::min(s.width, 64), h = std::min(std::abs(s.height), 64);
  // Rows are padded to a multiple of four bytes, so 5 pixels of 24 bits (15 bytes) take 16.
  const size_t row = (static_cast<size_t>(w) * bytes + 3) & ~size_t{3};
  std::vector<uint8_t> b(54 + row * h, 0);
  b[0] = static_cast<uint8_t>(s.magic[0]);
  b[1] = static_cast<uint8_t>(s.magic[1]);
  put32(b, 2, static_cast<uint32_t>(b.size()));
  put32(b, 10, 54);
  put32(b, 14, 40);
  put32(b, 18, static_cast<uint32_t>(s.width));
  put32(b, 22, static_cast<uint32_t>(s.height));
  b[26] = 1;
  b[28] = static_cast<uint8_t>(s.bits);
  put32(b, 30, s.compression);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Row y from the top is stored at h - 1 - y, because BMP keeps its rows bottom up.
      for (int i = 0; i < bytes; ++i) b[54 + row * (h - 1 - y) + x * bytes + i] = pixel(x, y, i);
    }
  }
  // Clamped so that a cut larger than the file empties it instead of running past the start.
  b.erase(b.end() - static_cast<std::ptrdiff_t>(std::min(s.cut, b.size())), b.end());
  return b;
}

// Blue, green, red bytes that differ per pixel and per channel.
uint8_t ramp(int x, int y, int i) { return static_cast<uint8_t>(x * 16 + y * 5 + i * 77); }

class LoadBmp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own temporary board root, so files written through plat_path land there.
    char tmpl[] = "/tmp/loadbmp_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    plat_set_board_root(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Returns the path relative to the board root, the form LoadImageEx takes.
  std::string write(const char* name, const std::vector<uint8_t>& bytes) {
    std::ofstream(plat_path(std::string("/") + name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return std::string("/") + name;
  }
  std::string dir_;
};

TEST_F(LoadBmp, TwentyFourBitsToSixteenBitFormatsKeepTheTopBits) {
  const std::string path = write("p.bmp", make_bmp({5, 3, 24}, ramp));
  struct Case {
    int format;
    int a, r, g, b;
  };
  const Case cases[] = {{kOsdRgb444, 0, 4, 4, 4}, {kOsdArgb4444, 4, 4, 4, 4}, {kOsdRgb555, 0, 5, 5, 5},
                        {kOsdRgb565, 0, 5, 6, 5}, {kOsdArgb1555, 1, 5, 5, 5}};
  for (const Case& c : cases) {
    OsdImage img{};
    ASSERT_EQ(LoadImageEx(path.c_str(), &img, c.format), 0) << c.format;
    ASSERT_EQ(img.width, 5);
    ASSERT_EQ(img.height, 3);
    // The image rows are 5 pixels of 2 bytes with no padding, unlike the BMP's 16-byte rows.
    ASSERT_EQ(img.stride, 10u);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 5; ++x) {
        // Keeps the top bits of each channel and sets every alpha bit. For ARGB4444 at (0, 0), the
        // bytes 0, 77 and 154 give 0xF000 | 9 << 8 | 4 << 4 | 0 = 0xF940.
        const int want = ((1 << c.a) - 1) << (c.r + c.g + c.b) | (ramp(x, y, 2) >> (8 - c.r)) << (c.g + c.b) |
                         (ramp(x, y, 1) >> (8 - c.g)) << c.b | ramp(x, y, 0) >> (8 - c.b);
        // Pixels are read little-endian, the low byte first.
        const int got = img.data[y * img.stride + x * 2] | img.data[y * img.stride + x * 2 + 1] << 8;
        ASSERT_EQ(got, want) << "format " << c.format << " at " << x << "," << y;
      }
    }
  }
}

TEST_F(LoadBmp, ThirtyTwoBitTargetsAndSameWidthCopies) {
  const std::string p24 = write("p24.bmp", make_bmp({3, 2, 24}, ramp));
  OsdImage img{};
  // A 32-bit target keeps blue, green and red as bytes 0 to 2 and writes 255 alpha into byte 3.
  // Rows are 3 x 4 = 12 bytes.
  ASSERT_EQ(LoadImageEx(p24.c_str(), &img, kOsdArgb8888), 0);
  EXPECT_EQ(img.stride, 12u);
  EXPECT_EQ(img.data[1 * 12 + 2 * 4 + 0], ramp(2, 1, 0));
  EXPECT_EQ(img.data[1 * 12 + 2 * 4 + 2], ramp(2, 1, 2));
  EXPECT_EQ(img.data[1 * 12 + 2 * 4 + 3], 255);
  // A 16-bit source into a 16-bit format is taken byte for byte, with no conversion.
  const std::string p16 = write("p16.bmp", make_bmp({3, 2, 16}, ramp));
  ASSERT_EQ(LoadImageEx(p16.c_str(), &img, kOsdRgb565), 0);
  EXPECT_EQ(img.data[0], ramp(0, 0, 0));
  EXPECT_EQ(img.data[1], ramp(0, 0, 1));
}

TEST_F(LoadBmp, RefusedFiles) {
  struct Case {
    const char* name;
    BmpSpec spec;
    int format;
  };
  // Each case breaks one rule. It can be an oversized declared size, a file cut short in its
  // pixels or in its header, a depth that does not fit the target, 8-bit pixels, a negative
  // (top-down) height, compression, a wrong magic, an unknown format, or a name not ending in bmp.
  const Case cases[] = {
      {"huge.bmp", {100000, 100000, 24}, kOsdArgb4444},
      {"wide.bmp", {5000, 4, 24}, kOsdArgb4444},
      {"short.bmp", {8, 8, 24, 0, 10}, kOsdArgb4444},
      {"header.bmp", {8, 8, 24, 0, 8 * 8 * 3 + 10}, kOsdArgb4444},
      {"argb32.bmp", {4, 4, 32}, kOsdArgb4444},
      {"rgb16.bmp", {4, 4, 16}, kOsdArgb8888},
      {"index8.bmp", {4, 4, 8}, kOsdArgb4444},
      {"topdown.bmp", {4, -4, 24}, kOsdArgb4444},
      {"rle.bmp", {4, 4, 24, 1}, kOsdArgb4444},
      {"magic.bmp", {4, 4, 24, 0, 0, "XM"}, kOsdArgb4444},
      {"format5.bmp", {4, 4, 24}, 5},
      {"picture.png", {4, 4, 24}, kOsdArgb4444},
      {"noextension", {4, 4, 24}, kOsdArgb4444},
  };
  for (const Case& c : cases) {
    const std::string path = write(c.name, make_bmp(c.spec, ramp));
    OsdImage img{};
    EXPECT_EQ(LoadImageEx(path.c_str(), &img, c.format), -1) << c.name;
    // A refused load leaves the image without data.
    EXPECT_TRUE(img.data.empty()) << c.name;
  }
  OsdImage img{};
  EXPECT_EQ(LoadImageEx("/missing.bmp", &img, kOsdArgb4444), -1);
  EXPECT_EQ(LoadImageEx(nullptr, &img, kOsdArgb4444), -1);
}

// A pairing is taken only when each pixel fits the target's pixel size: 24 bits
// convert to every format but 5, 16 and 32 bits are copied into formats of
// their own width. Refused pairings leave the image and the canvas untouched.
TEST_F(LoadBmp, SourceDepthAndTargetFormatMustFit) {
  struct Pairing {
    uint16_t bits;
    std::vector<int> formats;  // taken, with their pixel bytes below
  };
  // Formats 6 and 7 have 4-byte pixels and the rest 2 bytes. Formats -1 and 8 are outside every
  // list and so are always refused.
  const Pairing taken[] = {{16, {0, 1, 2, 3, 4, 5}}, {24, {0, 1, 2, 3, 4, 6, 7}}, {32, {6, 7}}};
  for (const Pairing& p : taken) {
    const std::string path = write("m.bmp", make_bmp({3, 2, p.bits}, ramp));
    for (int format = -1; format <= 8; ++format) {
      SCOPED_TRACE(::testing::Message() << p.bits << " bits to format " << format);
      const bool ok = std::find(p.formats.begin(), p.formats.end(), format) != p.formats.end();
      const uint32_t pixel = format >= 6 ? 4 : 2;
      OsdImage img{};
      ASSERT_EQ(LoadImageEx(path.c_str(), &img, format), ok ? 0 : -1);
      EXPECT_EQ(img.data.size(), ok ? 3 * 2 * pixel : 0u);
      // The canvas is one pixel wider than the 3x2 bitmap and prefilled with 0xAA, so any byte a
      // load writes shows up.
      std::vector<uint8_t> pixels(4 * 2 * 4, 0xAA);
      MI_RGN_CanvasInfo_t canvas{};
      canvas.pVirtAddr = pixels.data();
      canvas.stSize = {4, 2};
      canvas.u32Stride = 4 * pixel;
      ASSERT_EQ(LoadCanvasEx(path.c_str(), &canvas, format), ok ? 0 : -1);
      const auto untouched = std::count(pixels.begin(), pixels.end(), 0xAA);
      if (ok) {
        EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.begin() + 3 * pixel),
                  std::vector<uint8_t>(img.data.begin(), img.data.begin() + 3 * pixel));
        EXPECT_EQ(pixels[3 * pixel], 0xAA);  // beyond the bitmap's row
      } else {
        // A refused pairing must not change a single canvas byte.
        EXPECT_EQ(untouched, static_cast<long>(pixels.size()));
      }
    }
  }
}

// An 8x5 ARGB4444 canvas has 16-byte rows; the 6x4 bitmap fits it. A canvas narrower or shorter
// than the bitmap is refused.
TEST_F(LoadBmp, CanvasLoadChecksTheCanvasSize) {
  const std::string path = write("c.bmp", make_bmp({6, 4, 24}, ramp));
  std::vector<uint8_t> pixels(8 * 5 * 2, 0xAA);
  MI_RGN_CanvasInfo_t canvas{};
  canvas.pVirtAddr = pixels.data();
  canvas.stSize = {8, 5};
  canvas.u32Stride = 16;
  ASSERT_EQ(LoadCanvasEx(path.c_str(), &canvas, kOsdArgb4444), 0);
  // The high byte of pixel (5, 3); its top nibble is the alpha, which every converted pixel has
  // fully set.
  EXPECT_EQ(pixels[3 * 16 + 5 * 2 + 1] >> 4, 0xF);               // alpha of the last pixel of row 3
  EXPECT_EQ(pixels[3 * 16 + 6 * 2], 0xAA);                       // beyond the bitmap: untouched
  EXPECT_EQ(pixels[4 * 16], 0xAA);
  canvas.stSize = {5, 5};
  EXPECT_EQ(LoadCanvasEx(path.c_str(), &canvas, kOsdArgb4444), -1);
  canvas.stSize = {8, 3};
  EXPECT_EQ(LoadCanvasEx(path.c_str(), &canvas, kOsdArgb4444), -1);
}

// The result points past the last dot anywhere in the path, so dots in folder names do not count.
// A trailing dot gives "", and a path with no dot, or no path, gives nullptr.
TEST(LoadBmpNames, ExtensionIsTheTextAfterTheLastDot) {
  EXPECT_STREQ(GetExtName("/a.b/c.bmp"), "bmp");
  EXPECT_STREQ(GetExtName("x."), "");
  EXPECT_EQ(GetExtName("noext"), nullptr);
  EXPECT_EQ(GetExtName(nullptr), nullptr);
}

}  // namespace
