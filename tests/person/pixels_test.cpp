// Pixel conversion of the inference layer: layout changes, bilinear resize,
// mean and normalisation.
#include <gtest/gtest.h>

#include <vector>

#include "platform/ncnn.h"

namespace {

// One from_pixels_resize call with its expected result. stride is the byte length of a source row
// and may be larger than w times the bytes per pixel. planes lists the expected floats of each
// output channel in row order, checked within 1.0.
struct PixelCase {
  const char* name;
  int type;
  int w, h, stride;  // source, stride in bytes
  std::vector<unsigned char> pixels;
  int target_w, target_h;
  std::vector<std::vector<float>> planes;  // expected, one per channel
};

// Worked cases: a stride of 7 over two RGB pixels leaves byte 99 as padding that must not appear.
// Upscaling 0,200 from 2 to 4 samples gives 0,50,150,200. Halving 4x2 to 2x1 averages each 2x2
// block: (0+100+0+100)/4=50 and (200+40+200+40)/4=120.
const PixelCase kPixelCases[] = {
    {"rgb kept, stride skips padding",
     ncnn::Mat::PIXEL_RGB, 2, 1, 7, {10, 20, 30, 40, 50, 60, 99}, 2, 1,
     {{10, 40}, {20, 50}, {30, 60}}},
    {"gray to rgb repeats the value", ncnn::Mat::PIXEL_GRAY2RGB, 2, 1, 2, {7, 200}, 2, 1,
     {{7, 200}, {7, 200}, {7, 200}}},
    {"rgb to gray weighs the colours", ncnn::Mat::PIXEL_RGB2GRAY, 3, 1, 9,
     {255, 0, 0, 0, 255, 0, 0, 0, 255}, 3, 1, {{76, 150, 29}}},
    {"gray upscaled bilinearly", ncnn::Mat::PIXEL_GRAY, 2, 1, 2, {0, 200}, 4, 1,
     {{0, 50, 150, 200}}},
    {"gray halved averages pairs", ncnn::Mat::PIXEL_GRAY, 4, 2, 4,
     {0, 100, 200, 40, 0, 100, 200, 40}, 2, 1, {{50, 120}}},
};

TEST(PersonPixels, ConversionTable) {
  for (const PixelCase& c : kPixelCases) {
    // Failures inside the loop carry the case name, since one test covers every case.
    SCOPED_TRACE(c.name);
    ncnn::Mat m = ncnn::Mat::from_pixels_resize(c.pixels.data(), c.type, c.w, c.h, c.stride,
                                                c.target_w, c.target_h);
    // The sizes are asserted before the loop so that indexing planes and channels by q cannot run
    // past either.
    ASSERT_EQ(m.c, int(c.planes.size()));
    ASSERT_EQ(m.w, c.target_w);
    ASSERT_EQ(m.h, c.target_h);
    for (int q = 0; q < m.c; ++q)
      for (size_t i = 0; i < c.planes[size_t(q)].size(); ++i)
        EXPECT_NEAR(m.channel(q)[i], c.planes[size_t(q)][i], 1.0f)
            << "channel " << q << " at " << i;
  }
}

// An empty Mat is expected for a zero target width, for a stride of 5 that is shorter than the 6
// bytes of one RGB row, and for a 2^15 by 2^15 target. The 32x32 call shows that the zeroed pixels
// alone do not cause it.
TEST(PersonPixels, ImpossibleTargetsGiveEmpty) {
  const unsigned char px[12] = {};
  EXPECT_TRUE(ncnn::Mat::from_pixels_resize(px, ncnn::Mat::PIXEL_RGB, 2, 2, 6, 0, 32).empty());
  EXPECT_TRUE(ncnn::Mat::from_pixels_resize(px, ncnn::Mat::PIXEL_RGB, 2, 2, 5, 32, 32).empty());
  EXPECT_TRUE(
      ncnn::Mat::from_pixels_resize(px, ncnn::Mat::PIXEL_RGB, 2, 2, 6, 1 << 15, 1 << 15).empty());
  EXPECT_FALSE(ncnn::Mat::from_pixels_resize(px, ncnn::Mat::PIXEL_RGB, 2, 2, 6, 32, 32).empty());
}

TEST(PersonPixels, MeanAndNormalisationPerChannel) {
  const unsigned char px[6] = {0, 128, 255, 255, 128, 0};
  ncnn::Mat m = ncnn::Mat::from_pixels_resize(px, ncnn::Mat::PIXEL_RGB, 2, 1, 6, 2, 1);
  const float mean[3] = {0, 128, 255};
  const float norm[3] = {1 / 255.0f, 0.5f, -1};
  // Each value becomes (value - mean) * norm for its channel. Channel 2 holds 255,0, so with mean
  // 255 and norm -1 it turns into 0 and 255.
  m.substract_mean_normalize(mean, norm);
  EXPECT_FLOAT_EQ(m.channel(0)[0], 0);
  EXPECT_FLOAT_EQ(m.channel(0)[1], 1);
  EXPECT_FLOAT_EQ(m.channel(1)[0], 0);
  EXPECT_FLOAT_EQ(m.channel(2)[0], 0);
  EXPECT_FLOAT_EQ(m.channel(2)[1], 255);
  // With no mean only the multiply runs, on the already converted values: 0*0.5 stays 0, and
  // 255*-1 gives -255.
  m.substract_mean_normalize(nullptr, norm);  // normalisation only
  EXPECT_FLOAT_EQ(m.channel(1)[1], 0);
  EXPECT_FLOAT_EQ(m.channel(2)[1], -255);
}

}  // namespace
