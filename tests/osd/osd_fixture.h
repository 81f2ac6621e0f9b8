#pragma once
// OSD test helpers: a board root holding the generated resources, ARGB4444
// regions with registered canvases, and glyphs read from the font files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mi_rgn.h"

// Links <root>/customer/res to the resources the build generated.
void link_resources(const std::string& root);

// Creates region `handle` (ARGB4444) and registers its canvas.
void make_region(int handle, int width, int height);

// The bits of glyph `index` of a font file below /customer/res/font/.
std::vector<uint8_t> font_glyph(const char* name, int width, int height, size_t index);

// The ARGB4444 pixel of a region canvas.
uint16_t canvas_pixel(int handle, int x, int y);

// Board root with resources, region system started through OsdInit.
class OsdTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir_;
};
