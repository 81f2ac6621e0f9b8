// Image engine stand-in: block SAD and YUV to RGB conversion against references.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "platform/mi_ive.h"

namespace {

// The fixture's engine handle; IveHandles uses 2 separately, and 2 and 4 serve as handles that
// were never created here.
constexpr MI_IVE_HANDLE kHandle = 3;

// Each test creates handle 3 and must leave it destroyable, so the handle is free again for the
// next test.
struct Ive : ::testing::Test {
  void SetUp() override { ASSERT_EQ(MI_IVE_Create(kHandle), MI_SUCCESS); }
  void TearDown() override { EXPECT_EQ(MI_IVE_Destroy(kHandle), MI_SUCCESS); }
};

// Deterministic pixel values.
std::vector<uint8_t> pattern(size_t n, unsigned seed) {
  // A linear congruential step in unsigned arithmetic (wrapping mod 2^32); bits 16 to 23 of the
  // state become each byte, so a seed always gives the same bytes.
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1103515245u + 12345u;
    b = uint8_t(seed >> 16);
  }
  return v;
}

// Builds an image description from up to two planes; plane1 stays null for single-plane images,
// and sizes and strides are narrowed to MI_U16.
MI_IVE_Image_t image(MI_IVE_ImageType_e type, void* plane0, int stride, int w, int h,
                     void* plane1 = nullptr, int stride1 = 0) {
  MI_IVE_Image_t img{};
  img.eType = type;
  img.apu8VirAddr[0] = static_cast<MI_U8*>(plane0);
  img.apu8VirAddr[1] = static_cast<MI_U8*>(plane1);
  img.azu16Stride[0] = MI_U16(stride);
  img.azu16Stride[1] = MI_U16(stride1);
  img.u16Width = MI_U16(w);
  img.u16Height = MI_U16(h);
  return img;
}

// ---- SAD ----

struct SadCase {
  const char* name;
  // Picture width, height and row stride of both sources in bytes.
  int w, h, stride;
  MI_IVE_SadMode_e mode;
  unsigned seed_a, seed_b;  // seed_b 0: B = A with one pixel changed
  // Blocks whose SAD is at or above thr get 255 in the threshold map, and the others get 0.
  MI_U16 thr;
};

// In the padded case, 30x20 with 8x8 blocks gives 3x2 whole blocks; columns 24 to 29 and rows 16
// to 19 belong to no block.
const SadCase kSadCases[] = {
    {"8x8 blocks of noise", 32, 16, 32, E_MI_IVE_SAD_MODE_MB_8X8, 1, 2, 8160},
    {"8x8 with row padding and a partial block", 30, 20, 40, E_MI_IVE_SAD_MODE_MB_8X8, 3, 4, 6720},
    {"4x4 blocks", 16, 8, 16, E_MI_IVE_SAD_MODE_MB_4X4, 5, 6, 960},
    {"16x16 blocks", 32, 32, 48, E_MI_IVE_SAD_MODE_MB_16X16, 7, 8, 2880},
    {"one changed pixel at exactly the threshold", 16, 16, 16, E_MI_IVE_SAD_MODE_MB_8X8, 9, 0, 200},
    {"one changed pixel just below the threshold", 16, 16, 16, E_MI_IVE_SAD_MODE_MB_8X8, 9, 0, 201},
};

TEST_F(Ive, SadMatchesAPlainSumPerBlock) {
  for (const SadCase& c : kSadCases) {
    SCOPED_TRACE(c.name);
    size_t n = size_t(c.stride) * c.h;
    std::vector<uint8_t> a = pattern(n, c.seed_a);
    std::vector<uint8_t> b = c.seed_b ? pattern(n, c.seed_b) : a;
    if (!c.seed_b) {
      // Pixel (10, 9) lies in 8x8 block (1, 1), and |20 - 220| = 200, so thr 200 gives 255 there
      // and thr 201 gives 0.
      a[size_t(9) * c.stride + 10] = 20;  // block (1, 1): SAD exactly 200
      b[size_t(9) * c.stride + 10] = 220;
    }
    // Relies on the 4x4, 8x8 and 16x16 modes being 0, 1 and 2, so mode 1 gives 8.
    int block = 4 << c.mode;
    // Integer division drops partial blocks (30 / 8 = 3).
    int cols = c.w / block, rows = c.h / block;
    // Both outputs get one spare column (stride cols + 1) filled with sentinels, so a write past
    // the last block shows up.
    std::vector<MI_U16> sad(size_t(cols + 1) * rows, 0xBEEF);
    std::vector<MI_U8> thr(size_t(cols + 1) * rows, 0x77);
    MI_IVE_Image_t ia = image(E_MI_IVE_IMAGE_TYPE_U8C1, a.data(), c.stride, c.w, c.h);
    MI_IVE_Image_t ib = image(E_MI_IVE_IMAGE_TYPE_U8C1, b.data(), c.stride, c.w, c.h);
    MI_IVE_Image_t is = image(E_MI_IVE_IMAGE_TYPE_U16C1, sad.data(), cols + 1, cols, rows);
    MI_IVE_Image_t it = image(E_MI_IVE_IMAGE_TYPE_U8C1, thr.data(), cols + 1, cols, rows);
    // Asks for both the 16-bit SAD and the threshold map; the last two values are the outputs
    // below and at-or-above thr, as the check below expects.
    MI_IVE_SadCtrl_t ctrl{c.mode, E_MI_IVE_SAD_OUT_CTRL_16BIT_BOTH, c.thr, 0, 255};
    ASSERT_EQ(MI_IVE_Sad(kHandle, &ia, &ib, &is, &it, &ctrl, 0), MI_SUCCESS);
    for (int by = 0; by < rows; ++by)
      for (int bx = 0; bx < cols; ++bx) {
        // A 16x16 block reaches at most 256 * 255 = 65280, so the reference sum also fits the U16
        // output.
        unsigned sum = 0;
        for (int y = 0; y < block; ++y)
          for (int x = 0; x < block; ++x) {
            size_t i = size_t(by * block + y) * c.stride + size_t(bx * block + x);
            sum += unsigned(std::abs(int(a[i]) - int(b[i])));
          }
        size_t o = size_t(by) * (cols + 1) + size_t(bx);
        EXPECT_EQ(sad[o], sum) << "block " << bx << "," << by;
        EXPECT_EQ(thr[o], sum >= c.thr ? 255 : 0) << "block " << bx << "," << by;
      }
    // The engine must write only cols values per output row.
    for (int by = 0; by < rows; ++by) {  // padding of the output rows untouched
      EXPECT_EQ(sad[size_t(by) * (cols + 1) + size_t(cols)], 0xBEEF);
      EXPECT_EQ(thr[size_t(by) * (cols + 1) + size_t(cols)], 0x77);
    }
    if (!c.seed_b) {
      EXPECT_EQ(sad[size_t(1) * (cols + 1) + 1], 200);
    }
  }
}

// A baseline call must succeed, so each later failure comes from its single spoiled field.
TEST_F(Ive, SadRejectsBadRequests) {
  std::vector<uint8_t> a(256), b(256), thr(4);
  std::vector<MI_U16> sad(4);
  MI_IVE_Image_t ia = image(E_MI_IVE_IMAGE_TYPE_U8C1, a.data(), 16, 16, 16);
  MI_IVE_Image_t ib = image(E_MI_IVE_IMAGE_TYPE_U8C1, b.data(), 16, 16, 16);
  MI_IVE_Image_t is = image(E_MI_IVE_IMAGE_TYPE_U16C1, sad.data(), 2, 2, 2);
  MI_IVE_Image_t it = image(E_MI_IVE_IMAGE_TYPE_U8C1, thr.data(), 2, 2, 2);
  MI_IVE_SadCtrl_t ctrl{E_MI_IVE_SAD_MODE_MB_8X8, E_MI_IVE_SAD_OUT_CTRL_16BIT_BOTH, 100, 0, 255};
  ASSERT_EQ(MI_IVE_Sad(kHandle, &ia, &ib, &is, &it, &ctrl, 0), MI_SUCCESS);
  // Handle 2 is not created in this fixture.
  EXPECT_EQ(MI_IVE_Sad(2, &ia, &ib, &is, &it, &ctrl, 0), MI_ERR_IVE_INVALID_HANDLE);
  EXPECT_EQ(MI_IVE_Sad(kHandle, &ia, nullptr, &is, &it, &ctrl, 0), MI_ERR_IVE_NULL_PTR);
  // The captureless generic lambdas convert to this function-pointer type.
  struct {
    const char* name;
    void (*spoil)(MI_IVE_Image_t& a, MI_IVE_Image_t& sad, MI_IVE_Image_t& thr, MI_IVE_SadCtrl_t&);
    MI_S32 expected;
  } cases[] = {
      {"sources of different sizes", [](auto& a, auto&, auto&, auto&) { a.u16Height = 8; },
       MI_ERR_IVE_ILLEGAL_PARAM},
      {"SAD image too small", [](auto&, auto& s, auto&, auto&) { s.u16Width = 1; },
       MI_ERR_IVE_ILLEGAL_PARAM},
      {"threshold image of the wrong type",
       [](auto&, auto&, auto& t, auto&) { t.eType = E_MI_IVE_IMAGE_TYPE_U16C1; },
       MI_ERR_IVE_ILLEGAL_PARAM},
      {"source stride below its width", [](auto& a, auto&, auto&, auto&) { a.azu16Stride[0] = 8; },
       MI_ERR_IVE_ILLEGAL_PARAM},
      {"unknown block mode", [](auto&, auto&, auto&, auto& c) { c.eMode = MI_IVE_SadMode_e(3); },
       MI_ERR_IVE_ILLEGAL_PARAM},
      {"other outputs", [](auto&, auto&, auto&, auto& c) { c.eOutCtrl = MI_IVE_SadOutCtrl_e(1); },
       MI_ERR_IVE_NOT_SUPPORT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case keep one spoil from carrying into the next.
    MI_IVE_Image_t a2 = ia, s2 = is, t2 = it;
    MI_IVE_SadCtrl_t c2 = ctrl;
    c.spoil(a2, s2, t2, c2);
    EXPECT_EQ(MI_IVE_Sad(kHandle, &a2, &ib, &s2, &t2, &c2, 0), c.expected);
  }
}

// A handle can be created only once until destroyed, MI_IVE_HANDLE_MAX lies outside the valid
// range, and two error codes are pinned to exact values.
TEST(IveHandles, CreateAndDestroyOnce) {
  EXPECT_EQ(MI_IVE_Create(2), MI_SUCCESS);
  EXPECT_EQ(MI_IVE_Create(2), MI_ERR_IVE_EXIST);
  EXPECT_EQ(MI_IVE_Create(MI_IVE_HANDLE_MAX), MI_ERR_IVE_INVALID_HANDLE);
  EXPECT_EQ(MI_IVE_Destroy(2), MI_SUCCESS);
  EXPECT_EQ(MI_IVE_Destroy(2), MI_ERR_IVE_INVALID_HANDLE);
  EXPECT_EQ(MI_ERR_IVE_ILLEGAL_PARAM, MI_S32(0xA0002003u));
  EXPECT_EQ(MI_ERR_IVE_NOMEM, MI_S32(0xA000200Cu));
}

// ---- colour conversion ----

struct Yuv {
  // NV12-style planes: Y of stride * h bytes and interleaved UV (U then V) of stride * ceil(h / 2)
  // bytes.
  int w, h, stride;
  std::vector<uint8_t> y, uv;
};

// Noise over the full byte range, or over the legal video range (Y 16-235, U and V
// 16-240) for the video modes.
Yuv yuv_pattern(int w, int h, int stride, unsigned seed, bool video_range) {
  // The (h + 1) / 2 rounding gives an odd height of 5 three chroma rows.
  Yuv p{w, h, stride, pattern(size_t(stride) * h, seed),
        pattern(size_t(stride) * ((h + 1) / 2), seed + 1)};
  if (video_range) {
    // Integer scaling maps 0 to 16 and 255 to 235 for Y (224 steps for chroma, up to 240).
    for (auto& v : p.y) v = uint8_t(16 + v * 219 / 255);
    for (auto& v : p.uv) v = uint8_t(16 + v * 224 / 255);
  }
  return p;
}

std::vector<uint8_t> csc(const Yuv& p, MI_IVE_CscMode_e mode, int rgb_stride) {
  // The RGB stride is in pixels, so each row takes rgb_stride * 3 bytes; the zero fill covers
  // padding the engine does not write.
  std::vector<uint8_t> rgb(size_t(rgb_stride) * 3 * p.h, 0);
  MI_IVE_Image_t src = image(E_MI_IVE_IMAGE_TYPE_YUV420SP, const_cast<uint8_t*>(p.y.data()),
                             p.stride, p.w, p.h, const_cast<uint8_t*>(p.uv.data()), p.stride);
  MI_IVE_Image_t dst = image(E_MI_IVE_IMAGE_TYPE_U8C3_PACKAGE, rgb.data(), rgb_stride, p.w, p.h);
  MI_IVE_CscCtrl_t ctrl{mode};
  EXPECT_EQ(MI_IVE_Csc(kHandle, &src, &dst, &ctrl, 0), MI_SUCCESS);
  return rgb;
}

// OpenCV: NV12 to RGB (video BT.601) and YCrCb to RGB (full-range BT.601).
cv::Mat opencv_reference(const Yuv& p, MI_IVE_CscMode_e mode) {
  cv::Mat out;
  if (mode == E_MI_IVE_CSC_MODE_VIDEO_BT601_YUV2RGB) {
    // OpenCV needs the planes packed without padding, so only p.w bytes of each row are copied;
    // the video cases have even heights, so h / 2 chroma rows cover them.
    cv::Mat nv12(p.h * 3 / 2, p.w, CV_8UC1);
    for (int y = 0; y < p.h; ++y) std::copy_n(&p.y[size_t(y) * p.stride], p.w, nv12.ptr(y));
    for (int y = 0; y < p.h / 2; ++y)
      std::copy_n(&p.uv[size_t(y) * p.stride], p.w, nv12.ptr(p.h + y));
    cv::cvtColor(nv12, out, cv::COLOR_YUV2RGB_NV12);
  } else {
    cv::Mat ycrcb(p.h, p.w, CV_8UC3);
    for (int y = 0; y < p.h; ++y)
      for (int x = 0; x < p.w; ++x) {
        // x / 2 * 2 finds the start of the pixel's U/V pair (x = 5 gives 4), and row y / 2 its
        // chroma row.
        const uint8_t* uv = &p.uv[size_t(y / 2) * p.stride + size_t(x / 2 * 2)];
        ycrcb.at<cv::Vec3b>(y, x) = {p.y[size_t(y) * p.stride + x], uv[1], uv[0]};
      }
    cv::cvtColor(ycrcb, out, cv::COLOR_YCrCb2RGB);
  }
  return out;
}

// Published BT.709 coefficients: video and full range.
cv::Vec3b bt709(int Y, int U, int V, bool full) {
  // Rounds to nearest and clamps to 0 to 255; for example, video Y 235 with neutral chroma gives
  // 1.164 * 219, about 254.9, which becomes 255.
  auto u8 = [](double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); };
  double y = full ? Y : 1.164 * (Y - 16), u = U - 128, v = V - 128;
  if (full) return {u8(y + 1.5748 * v), u8(y - 0.1873 * u - 0.4681 * v), u8(y + 1.8556 * u)};
  return {u8(y + 1.793 * v), u8(y - 0.213 * u - 0.533 * v), u8(y + 2.112 * u)};
}

struct CscCase {
  const char* name;
  int w, h, stride, rgb_stride;
  MI_IVE_CscMode_e mode;
};

const CscCase kCscCases[] = {
    {"video BT.601", 16, 8, 16, 16, E_MI_IVE_CSC_MODE_VIDEO_BT601_YUV2RGB},
    {"video BT.601 with padded rows", 12, 6, 20, 14, E_MI_IVE_CSC_MODE_VIDEO_BT601_YUV2RGB},
    {"picture BT.601", 10, 4, 10, 10, E_MI_IVE_CSC_MODE_PIC_BT601_YUV2RGB},
    {"picture BT.601 odd size", 7, 5, 8, 7, E_MI_IVE_CSC_MODE_PIC_BT601_YUV2RGB},
    {"video BT.709", 8, 8, 8, 8, E_MI_IVE_CSC_MODE_VIDEO_BT709_YUV2RGB},
    {"picture BT.709", 8, 6, 12, 8, E_MI_IVE_CSC_MODE_PIC_BT709_YUV2RGB},
};

TEST_F(Ive, CscMatchesReferences) {
  for (const CscCase& c : kCscCases) {
    SCOPED_TRACE(c.name);
    bool video = c.mode == E_MI_IVE_CSC_MODE_VIDEO_BT601_YUV2RGB ||
                 c.mode == E_MI_IVE_CSC_MODE_VIDEO_BT709_YUV2RGB;
    Yuv p = yuv_pattern(c.w, c.h, c.stride, unsigned(c.w * 31 + c.h), video);
    std::vector<uint8_t> rgb = csc(p, c.mode, c.rgb_stride);
    bool bt709_mode = c.mode == E_MI_IVE_CSC_MODE_VIDEO_BT709_YUV2RGB ||
                      c.mode == E_MI_IVE_CSC_MODE_PIC_BT709_YUV2RGB;
    // BT.709 has no OpenCV reference here, so those modes use bt709() and ref stays empty.
    cv::Mat ref = bt709_mode ? cv::Mat() : opencv_reference(p, c.mode);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const uint8_t* uv = &p.uv[size_t(y / 2) * p.stride + size_t(x / 2 * 2)];
        cv::Vec3b want = bt709_mode ? bt709(p.y[size_t(y) * p.stride + x], uv[0], uv[1],
                                            c.mode == E_MI_IVE_CSC_MODE_PIC_BT709_YUV2RGB)
                                    : ref.at<cv::Vec3b>(y, x);
        // Each channel may differ from the reference by up to 2.
        for (int k = 0; k < 3; ++k)
          EXPECT_NEAR(rgb[(size_t(y) * c.rgb_stride + x) * 3 + k], want[k], 2)
              << "pixel " << x << "," << y << " channel " << k;
      }
  }
}

TEST_F(Ive, CscOfACropEqualsTheCropOfTheWhole) {
  // The analysis converts a box of a frame by moving the plane addresses.
  Yuv whole = yuv_pattern(24, 16, 24, 11, false);
  std::vector<uint8_t> full = csc(whole, E_MI_IVE_CSC_MODE_VIDEO_BT601_YUV2RGB, 24);
  // left and top must be even: the UV address then starts on a U byte, and chroma row top / 2 = 2
  // belongs to image row 4.
  const int left = 8, top = 4, w = 12, h = 8;
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  MI_IVE_Image_t src = image(E_MI_IVE_IMAGE_TYPE_YUV420SP, &whole.y[size_t(top) * 24 + left], 24, w,
                             h, &whole.uv[size_t(top) / 2 * 24 + left], 24);
  MI_IVE_Image_t dst = image(E_MI_IVE_IMAGE_TYPE_U8C3_PACKAGE, rgb.data(), w, w, h);
  MI_IVE_CscCtrl_t ctrl{E_MI_IVE_CSC_MODE_VIDEO_BT601_YUV2RGB};
  ASSERT_EQ(MI_IVE_Csc(kHandle, &src, &dst, &ctrl, 0), MI_SUCCESS);
  // Same pixels through the same engine, so the crop must match exactly, not within a tolerance.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w * 3; ++x)
      ASSERT_EQ(rgb[size_t(y) * w * 3 + x], full[(size_t(top + y) * 24 + left) * 3 + x]);
}

// Each call changes one thing from a valid request; the last, unchanged call shows the refusals
// came from those changes.
TEST_F(Ive, CscRejectsBadRequests) {
  Yuv p = yuv_pattern(8, 8, 8, 1, false);
  std::vector<uint8_t> rgb(8 * 8 * 3);
  MI_IVE_Image_t src = image(E_MI_IVE_IMAGE_TYPE_YUV420SP, p.y.data(), 8, 8, 8, p.uv.data(), 8);
  MI_IVE_Image_t dst = image(E_MI_IVE_IMAGE_TYPE_U8C3_PACKAGE, rgb.data(), 8, 8, 8);
  MI_IVE_CscCtrl_t ctrl{E_MI_IVE_CSC_MODE_VIDEO_BT601_YUV2RGB};
  // A destination 4 wide is narrower than the 8-wide source.
  MI_IVE_Image_t small = dst;
  small.u16Width = 4;
  MI_IVE_Image_t no_uv = src;
  no_uv.apu8VirAddr[1] = nullptr;
  MI_IVE_Image_t gray = src;
  gray.eType = E_MI_IVE_IMAGE_TYPE_U8C1;
  EXPECT_EQ(MI_IVE_Csc(kHandle, &src, &small, &ctrl, 0), MI_ERR_IVE_ILLEGAL_PARAM);
  EXPECT_EQ(MI_IVE_Csc(kHandle, &no_uv, &dst, &ctrl, 0), MI_ERR_IVE_ILLEGAL_PARAM);
  EXPECT_EQ(MI_IVE_Csc(kHandle, &gray, &dst, &ctrl, 0), MI_ERR_IVE_ILLEGAL_PARAM);
  // Handle 4 was never created.
  EXPECT_EQ(MI_IVE_Csc(4, &src, &dst, &ctrl, 0), MI_ERR_IVE_INVALID_HANDLE);
  EXPECT_EQ(MI_IVE_Csc(kHandle, &src, &dst, &ctrl, 0), MI_SUCCESS);
}

}  // namespace
