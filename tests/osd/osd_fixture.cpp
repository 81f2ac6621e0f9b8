/*
 * Runs each OSD test on a fresh temporary board root that links to the build's resources, with OSD
 * started by OsdInit. Helpers create ARGB4444 regions with registered canvases, read raw glyph
 * bits from font files, and read pixels back from a canvas. SetUp must set the board root before
 * linking and starting OSD. TearDown ends OSD before removing the directory.
 */
#include "tests/osd/osd_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/board_root.h"
#include "src/Media/osd.h"
#include "tests/support/tree_paths.h"

void link_resources(const std::string& root) {
  std::filesystem::create_directories(root + "/customer");
  // A symlink lets each test see the generated resources without copying them.
  std::filesystem::create_directory_symlink(std::string(ZUBO_BINARY_DIR) + "/res/customer/res", root + "/customer/res");
}

void make_region(int handle, int width, int height) {
  MI_RGN_Attr_t attr{};
  attr.eType = E_MI_RGN_TYPE_OSD;
  attr.stOsdInitParam.ePixelFmt = E_MI_RGN_PIXEL_FORMAT_ARGB4444;
  attr.stOsdInitParam.stSize = {static_cast<MI_U16>(width), static_cast<MI_U16>(height)};
  ASSERT_EQ(MI_RGN_Create(static_cast<MI_RGN_HANDLE>(handle), &attr), MI_SUCCESS);
  ASSERT_EQ(OsdCanvasRegister(handle, &attr), 0);
}

std::vector<uint8_t> font_glyph(const char* name, int width, int height, size_t index) {
  // Glyph rows are padded to whole bytes, so a 16x32 glyph takes 64 bytes and glyph i starts at i
  // times that.
  const size_t bytes = static_cast<size_t>((width + 7) / 8) * height;
  std::vector<uint8_t> bits(bytes);
  std::ifstream f(plat_path(std::string("/customer/res/font/") + name), std::ios::binary);
  f.seekg(static_cast<std::streamoff>(index * bytes));
  f.read(reinterpret_cast<char*>(bits.data()), static_cast<std::streamsize>(bytes));
  EXPECT_TRUE(f.good()) << name << " glyph " << index;
  return bits;
}

uint16_t canvas_pixel(int handle, int x, int y) {
  const MI_RGN_CanvasInfo_t* c = OsdGetCanvas(handle);
  EXPECT_NE(c, nullptr);
  if (!c) return 0;
  // u32Stride is in bytes; halving it gives the row length in 16-bit pixels.
  return static_cast<const uint16_t*>(c->pVirtAddr)[static_cast<size_t>(y) * c->u32Stride / 2 + x];
}

void OsdTest::SetUp() {
  char tmpl[] = "/tmp/osd_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  plat_set_board_root(dir_);
  link_resources(dir_);
  ASSERT_EQ(OsdInit(), 0);
}

void OsdTest::TearDown() {
  // OsdDeInit runs first so nothing still uses the files when the directory goes.
  OsdDeInit();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}
