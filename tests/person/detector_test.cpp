// The person detector with its embedded networks: the marker is found and plain
// scenes are not, failures print their line and leave the handle usable.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/mi_ive.h"
#include "src/Media/person_detect.h"
#include "tests/person/scene.h"
#include "tests/platform/board_fixture.h"

namespace {

// Fixture for the detector tests: each test starts with a handle built from param and a fake
// meminfo, and TearDown releases that handle.
struct Detector : BoardTest {
  // The first two fields are the height and width, which detect() overwrites with each picture's
  // size.
  Network_Param param{288, 480, 0.4f, 0.5f, 1, 5, 0};
  // Owned by the fixture; tests that build extra handles release those themselves.
  Network_Handle* handle = nullptr;

  void SetUp() override {
    BoardTest::SetUp();
    // The file lands under the board root (FreeMemoryTable removes root + "/proc/meminfo"), and
    // 98304 kB leaves enough room for Init_Network's memory check.
    write("/proc/meminfo", "MemTotal: 131072 kB\nMemAvailable: 98304 kB\n");
    // A failed set-up aborts the test before any body runs, so every TEST_F here can use a live
    // handle.
    ASSERT_EQ(Init_Network(&handle, &param), 0);
  }
  void TearDown() override {
    // Release_Network takes the pointer's address and nulls it
    // (SetUpChecksIndexAndWarnsAboutALiveHandle checks this), so the handle is never released
    // twice.
    if (handle) Release_Network(&handle);
    BoardTest::TearDown();
  }

  // Runs one pass on a packed three-channel picture and returns GetBBox's count; the boxes
  // themselves are then read from handle->boxes. param is updated so a later Init_Network with it
  // uses the last picture's size.
  int detect(const RgbPicture& p) {
    param.height = p.h;
    param.width = p.w;
    EXPECT_EQ(Forward_Network_Packed(handle, p.px.data(), p.h, p.w, 3), 0);
    return GetBBox(handle, p.h, p.w);
  }
};

// Standard output of a call.
template <typename Call>
std::string printed(Call call) {
  // The capture redirects the process's standard output, and the fflush pushes printf output still
  // sitting in the stdio buffer out before the capture is read.
  testing::internal::CaptureStdout();
  call();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// A picture size and an optional square marker with its top-left corner at (x, y) and side size.
struct MarkerCase {
  const char* name;
  int w, h;
  int x, y, size;  // size 0: no marker
};

// The last case's 100x70 is not a multiple of the 32-pixel alignment that Get_Input_Align reports.
const MarkerCase kMarkerCases[] = {
    {"plain scene", 480, 288, 0, 0, 0},
    {"marker in the middle", 480, 288, 208, 96, 64},
    {"marker off the cell grid", 480, 288, 150, 70, 48},
    {"marker in the bottom right corner", 480, 288, 440, 248, 40},
    {"small region rounded up to the alignment", 100, 70, 30, 20, 40},
};

TEST_F(Detector, FindsTheMarkerAndNotAPlainScene) {
  for (const MarkerCase& c : kMarkerCases) {
    SCOPED_TRACE(c.name);
    RgbPicture p = plain_scene(c.w, c.h);
    if (c.size) p.marker(c.x, c.y, c.size);
    int count = detect(p);
    // A plain scene must give no box, and the box checks below are skipped for it.
    if (!c.size) {
      EXPECT_EQ(count, 0);
      continue;
    }
    // At most five boxes can come back, so the count stays within handle->boxes.
    ASSERT_GE(count, 1);
    ASSERT_LE(count, 5);
    for (int i = 0; i < count; ++i) {
      const BBox& b = handle->boxes[size_t(i)];
      // Every box is a cell over the marker, inside the picture.
      EXPECT_GE(b.x2, c.x);
      EXPECT_LE(b.x1, c.x + c.size);
      EXPECT_GE(b.y2, c.y);
      EXPECT_LE(b.y1, c.y + c.size);
      EXPECT_GE(b.x1, 0);
      EXPECT_LE(b.x2, c.w - 1);
      EXPECT_LE(b.y2, c.h - 1);
      EXPECT_EQ(b.class_idx, 0);
      EXPECT_GE(b.score, 0.4f);
    }
    // The handle's own count must agree with GetBBox's return.
    EXPECT_EQ(handle->box_count, count);
  }
}

// The analysis hands the detector the camera's YUV picture converted by the image
// engine: the marker survives 4:2:0 chroma and the conversion.
TEST_F(Detector, MarkerSurvivesTheCameraColourPath) {
  // Engine handle 2 is created for the colour conversion and destroyed after both pictures.
  ASSERT_EQ(MI_IVE_Create(2), MI_SUCCESS);
  for (bool with_marker : {false, true}) {
    SCOPED_TRACE(with_marker ? "marker" : "plain");
    RgbPicture scene = plain_scene(160, 96);
    if (with_marker) scene.marker(61, 27, 40);
    // The scene goes to 4:2:0 NV12 and back through MI_IVE_Csc in BT.601 video mode, as on the
    // camera path.
    Nv12Picture yuv = to_nv12(scene);
    RgbPicture rgb(160, 96);
    MI_IVE_Image_t src{};
    src.eType = E_MI_IVE_IMAGE_TYPE_YUV420SP;
    src.apu8VirAddr[0] = yuv.y.data();
    src.apu8VirAddr[1] = yuv.uv.data();
    // The interleaved UV plane holds 80 U/V pairs per row, so it is also 160 bytes wide.
    src.azu16Stride[0] = src.azu16Stride[1] = 160;
    src.u16Width = 160;
    src.u16Height = 96;
    // The destination keeps the source's size and stride; a packed RGB stride is counted in pixels
    // (ive_test sizes its buffers as stride * 3 * height).
    MI_IVE_Image_t dst = src;
    dst.eType = E_MI_IVE_IMAGE_TYPE_U8C3_PACKAGE;
    dst.apu8VirAddr[0] = rgb.px.data();
    // Packed RGB has one plane, so the copied chroma address is cleared.
    dst.apu8VirAddr[1] = nullptr;
    MI_IVE_CscCtrl_t ctrl{E_MI_IVE_CSC_MODE_VIDEO_BT601_YUV2RGB};
    ASSERT_EQ(MI_IVE_Csc(2, &src, &dst, &ctrl, 0), MI_SUCCESS);
    int count = detect(rgb);
    if (!with_marker) {
      EXPECT_EQ(count, 0);
      continue;
    }
    ASSERT_GE(count, 1);
    for (int i = 0; i < count; ++i) {
      // Only the horizontal overlap is checked: the marker spans x 61 to 101.
      EXPECT_GE(handle->boxes[size_t(i)].x2, 61);
      EXPECT_LE(handle->boxes[size_t(i)].x1, 101);
    }
  }
  EXPECT_EQ(MI_IVE_Destroy(2), MI_SUCCESS);
}

// Before any pass, GetBBox prints an error and returns 0, not the -1 it gives for a null handle.
TEST_F(Detector, DecodingBeforeAnyPassReportsIt) {
  EXPECT_EQ(printed([&] { EXPECT_EQ(GetBBox(handle, 288, 480), 0); }),
            "Error: Please use Forward_Network() first.\n");
}

// A good pass comes first, so it can be shown that a rejected pass also drops its outputs.
TEST_F(Detector, FailedPassesPrintAndLeaveTheHandleUsable) {
  RgbPicture p = plain_scene(480, 288);
  p.marker(208, 96, 64);
  ASSERT_GE(detect(p), 1);
  // A stride of 479 below the width of 480 is refused before any inference.
  EXPECT_EQ(printed([&] { EXPECT_EQ(Forward_Network(handle, p.px.data(), 288, 480, 3, 479), -1); }),
            "Error: stride CANNOT be less than width.\n");
  // Two colour channels are refused; only 1 and 3 are accepted.
  EXPECT_EQ(printed([&] { EXPECT_EQ(Forward_Network(handle, p.px.data(), 288, 480, 2, 480), -1); }),
            "Error: Only support input color = 1 (Gray) or 3 (RGB/BGR).\n");
  // The failed pass dropped the outputs of the good one.
  EXPECT_EQ(printed([&] { EXPECT_EQ(GetBBox(handle, 288, 480), 0); }),
            "Error: Please use Forward_Network() first.\n");
  // The handle still works after the two refusals.
  EXPECT_GE(detect(p), 1);
}

// Gray input (colour 1) with a stride equal to the width is accepted, and a uniform picture gives
// no box.
TEST_F(Detector, GrayPicturesAreTakenAndShowNoMarker) {
  std::vector<unsigned char> gray(size_t(480) * 288, 200);
  EXPECT_EQ(Forward_Network(handle, gray.data(), 288, 480, 1, 480), 0);
  EXPECT_EQ(GetBBox(handle, 288, 480), 0);
}

// No fixture here: every entry point given a null handle prints the same line and fails.
TEST(PersonDetectHandle, NullHandlesPrintAndFail) {
  const unsigned char px[3] = {};
  const std::string use_init = "Error: Please use Init_Network() first.\n";
  EXPECT_EQ(printed([&] { EXPECT_EQ(Forward_Network(nullptr, px, 1, 1, 3, 1), -1); }), use_init);
  EXPECT_EQ(printed([&] { EXPECT_EQ(GetBBox(nullptr, 1, 1), -1); }), use_init);
  EXPECT_EQ(printed([&] { EXPECT_EQ(Get_Prob(nullptr), nullptr); }), use_init);
  EXPECT_EQ(printed([&] { EXPECT_EQ(Get_Model_Type(nullptr), -1); }), use_init);
  EXPECT_EQ(printed([&] { EXPECT_EQ(Change_Network(nullptr, 1), -1); }), use_init);
  Network_Handle* none = nullptr;
  EXPECT_EQ(printed([&] { Release_Network(&none); }), "Error: Cannot release NULL handle.\n");
}

// A bad network_index leaves the out-pointer null. Init_Network on a non-null pointer only warns
// and then builds a new handle, so the fixture's handle and the new one are separate and each is
// released.
TEST_F(Detector, SetUpChecksIndexAndWarnsAboutALiveHandle) {
  Network_Param bad = param;
  bad.network_index = 2;
  Network_Handle* other = nullptr;
  EXPECT_EQ(printed([&] { EXPECT_EQ(Init_Network(&other, &bad), -1); }),
            "Error: wrong network_index, keep using previous network.\n");
  EXPECT_EQ(other, nullptr);
  Network_Handle* second = handle;
  std::string out = printed([&] { EXPECT_EQ(Init_Network(&second, &param), 0); });
  EXPECT_EQ(
      out.rfind("Warning: The handle is not NULL, it may be already initialized before.\n", 0), 0u);
  EXPECT_NE(out.find("is successfully created."), std::string::npos);
  EXPECT_NE(second, handle);
  Release_Network(&second);
  EXPECT_EQ(second, nullptr);
}

// The default network has model type 1 with 32-pixel alignment. Index 1 switches to a type-0
// classifier with two classes: a plain scene puts probability on class 0 and a large marker on
// class 1, GetBBox refuses, and a bad index keeps the classifier.
TEST_F(Detector, ChangingToTheClassifier) {
  EXPECT_EQ(Get_Model_Type(handle), 1);
  EXPECT_EQ(Get_Input_Align(handle), 32);
  EXPECT_EQ(printed([&] { EXPECT_EQ(Change_Network(handle, 1), 0); }),
            "Successfully changed to model #1\n");
  EXPECT_EQ(Get_Model_Type(handle), 0);
  EXPECT_EQ(Get_Class_Num(handle), 2);
  EXPECT_EQ(Get_Feature(handle), nullptr);
  EXPECT_EQ(Get_Prob(handle), nullptr);  // no pass yet
  RgbPicture p = plain_scene(480, 288);
  ASSERT_EQ(Forward_Network_Packed(handle, p.px.data(), 288, 480, 3), 0);
  ASSERT_NE(Get_Prob(handle), nullptr);
  EXPECT_GT(Get_Prob(handle)[0], 0.8f);
  EXPECT_EQ(printed([&] { EXPECT_EQ(GetBBox(handle, 288, 480), 0); }),
            "Error: It's a classification model. Please use Get_Prob().\n");
  p.marker(100, 100, 200);
  ASSERT_EQ(Forward_Network_Packed(handle, p.px.data(), 288, 480, 3), 0);
  EXPECT_GT(Get_Prob(handle)[1], 0.8f);
  EXPECT_EQ(printed([&] { EXPECT_EQ(Change_Network(handle, 5), -1); }),
            "Error: wrong network_index, keep using previous network.\n");
  EXPECT_EQ(Get_Model_Type(handle), 0);
}

// enough is CheckFreeMemory's expected return and message is its exact output.
struct MemoryCase {
  const char* meminfo;  // "" = no file
  uint32_t units;
  float factor;
  int enough;
  const char* message;
};

// Traced through the messages: 1024*1024 units at factor 2 need 2048 KB plus a 2048 KB margin, so
// 4096 kB passes and 4095 fails. Zero units still need the margin and fail on 1000. A missing file
// only warns and reports enough, even for 2^31 units.
const MemoryCase kMemoryCases[] = {
    {"MemTotal: 65536 kB\nMemAvailable: 4096 kB\n", 1024 * 1024, 2, 1, ""},
    {"MemTotal: 65536 kB\nMemAvailable: 4095 kB\n", 1024 * 1024, 2, 0,
     "Error: Require 2048 KB + 2048 KB margin, but only 4095 KB are available.\n"},
    {"MemAvailable: 1000 kB\n", 0, 1, 0,
     "Error: Require 0 KB + 2048 KB margin, but only 1000 KB are available.\n"},
    {"", 1u << 31, 2, 1,
     "Warning: Cannot open /proc/meminfo, the amount of free memory is unknown.\n"},
};

TEST_F(Detector, FreeMemoryTable) {
  for (const MemoryCase& c : kMemoryCases) {
    SCOPED_TRACE(c.meminfo);
    // The file is removed before each case, so the "" case sees none and the others see only their
    // own text.
    std::filesystem::remove(root + "/proc/meminfo");
    if (*c.meminfo) write("/proc/meminfo", c.meminfo);
    EXPECT_EQ(printed([&] { EXPECT_EQ(CheckFreeMemory(c.units, c.factor), c.enough); }), c.message);
  }
}

TEST_F(Detector, ShortMemoryRefusesSetUpAndPasses) {
  RgbPicture p = plain_scene(480, 288);
  // The model needs 512 KB per 128x128 input; 480x288 needs 4320 KB.
  write("/proc/meminfo", "MemAvailable: 6000 kB\n");
  std::string out =
      printed([&] { EXPECT_EQ(Forward_Network_Packed(handle, p.px.data(), 288, 480, 3), -1); });
  EXPECT_NE(out.find("Error: Memory is not enough to inference 480x288 image by current model.\n"),
            std::string::npos);
  Network_Handle* other = nullptr;
  write("/proc/meminfo", "MemAvailable: 2500 kB\n");
  printed([&] { EXPECT_EQ(Init_Network(&other, &param), -1); });
  EXPECT_EQ(other, nullptr);
}

// Set_Area_Limit refuses a negative area and a positive max below a positive min.
TEST_F(Detector, AreaLimitsScaleTheInput) {
  EXPECT_EQ(printed([&] { EXPECT_EQ(Set_Area_Limit(handle, -1, 0), -1); }),
            "Error: area must be positive or zero (no constraint).\n");
  EXPECT_EQ(printed([&] { EXPECT_EQ(Set_Area_Limit(handle, 200, 100), -1); }),
            "Error: if max_area > 0 and min_area > 0, then it should be max_area >= min_area.\n");
  // The refusal for lack of memory names the input size the limits made.
  write("/proc/meminfo", "MemAvailable: 1 kB\n");
  RgbPicture p = plain_scene(480, 288);
  struct {
    int min_area, max_area;
    const char* size;
  } cases[] = {{0, 0, "480x288"}, {0, 240 * 144, "224x128"}, {960 * 576, 0, "960x576"}};
  for (const auto& c : cases) {
    ASSERT_EQ(Set_Area_Limit(handle, c.min_area, c.max_area), 0);
    std::string out = printed([&] { Forward_Network_Packed(handle, p.px.data(), 288, 480, 3); });
    EXPECT_NE(out.find(std::string("inference ") + c.size + " image"), std::string::npos) << out;
  }
}

}  // namespace
