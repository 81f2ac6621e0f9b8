// Overlays: the lock and gate pictures with their countdowns, and the time
// stamp and pictures as they come out of the video pipeline.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/board_root.h"
#include "platform/sim_camera.h"
#include "platform/sim_rgn.h"
#include "src/Control/AppThread.h"
#include "src/Control/UserSettings.h"
#include "src/Media/osd.h"
#include "src/Media/osd_overlay.h"
#include "tests/media_standin/media_fixture.h"
#include "tests/osd/osd_fixture.h"
#include "tests/support/thread_names.h"
#include "tests/support/wait.h"

namespace {

// Asking for canvas info succeeds only while the region exists, so this reports whether a picture
// is on screen.
bool region_exists(int handle) {
  MI_RGN_CanvasInfo_t info{};
  return MI_RGN_GetCanvasInfo(static_cast<MI_RGN_HANDLE>(handle), &info) == MI_SUCCESS;
}

// Each OsdPictureTick call moves the picture countdowns one step.
void tick(int n) {
  for (int i = 0; i < n; ++i) OsdPictureTick();
}

using PictureOverlays = OsdTest;

// The lock picture uses region 0 at 100 px and region 1 at 50 px. Its red pixels come out as
// 0x0F00, alpha zero, so they are transparent.
TEST_F(PictureOverlays, LockPictureIsLoadedWithRedTransparent) {
  OsdPictureShow(0, 50, 400);
  ASSERT_EQ(gPictureOverlay[0].shown, 1);
  EXPECT_EQ(gPictureOverlay[0].blinkCountdown, 50);
  EXPECT_EQ(gPictureOverlay[0].durationCountdown, 400);
  for (int handle : {0, 1}) {
    MI_RGN_CanvasInfo_t info{};
    ASSERT_EQ(MI_RGN_GetCanvasInfo(static_cast<MI_RGN_HANDLE>(handle), &info), MI_SUCCESS);
    const int side = handle == 0 ? 100 : 50;
    EXPECT_EQ(info.stSize.u16Width, side);
    EXPECT_EQ(info.ePixelFmt, E_MI_RGN_PIXEL_FORMAT_ARGB4444);
    const auto* px = static_cast<const uint16_t*>(info.pVirtAddr);
    EXPECT_EQ(px[0], 0x0F00);                                    // red corner: transparent
    // A point 70% down and 30% across the picture: for side 100 that is index 70 * 100 + 30 =
    // 7030.
    EXPECT_EQ(px[side * 7 / 10 * side + side * 3 / 10], 0xFFFF);  // lock body: opaque white
  }
}

// The blink countdown hides the picture after 50 ticks, removes both regions, and reloads to 50;
// 50 more ticks show it again. The duration runs through both phases, 400 - 100 = 300, and at zero
// both countdowns go idle for good.
TEST_F(PictureOverlays, BlinksUnderItsCountdownsAndEnds) {
  OsdPictureShow(0, 50, 400);
  tick(49);
  EXPECT_TRUE(region_exists(0));
  tick(1);  // blink step: hidden
  EXPECT_EQ(gPictureOverlay[0].shown, 0);
  EXPECT_FALSE(region_exists(0));
  EXPECT_FALSE(region_exists(1));
  EXPECT_EQ(gPictureOverlay[0].blinkCountdown, 50);
  tick(50);  // shown again
  EXPECT_EQ(gPictureOverlay[0].shown, 1);
  EXPECT_TRUE(region_exists(1));
  EXPECT_EQ(gPictureOverlay[0].durationCountdown, 300);
  tick(300);  // display time over
  EXPECT_EQ(gPictureOverlay[0].shown, 0);
  EXPECT_FALSE(region_exists(0));
  EXPECT_EQ(gPictureOverlay[0].blinkCountdown, kCountdownIdle);
  EXPECT_EQ(gPictureOverlay[0].durationCountdown, kCountdownIdle);
  tick(200);
  EXPECT_EQ(gPictureOverlay[0].shown, 0);
}

// Showing the gate (index 1, regions 2 and 3) stops the lock and idles its countdowns. A second
// show of the shown gate keeps its duration running, so 400 - 100 = 300 after the 100 ticks.
TEST_F(PictureOverlays, GateReplacesABlinkingLock) {
  OsdPictureShow(0, 50, 400);
  tick(10);
  OsdPictureShow(1, 50, 400);
  EXPECT_EQ(gPictureOverlay[0].shown, 0);
  EXPECT_EQ(gPictureOverlay[0].blinkCountdown, kCountdownIdle);
  EXPECT_EQ(gPictureOverlay[0].durationCountdown, kCountdownIdle);
  EXPECT_FALSE(region_exists(0));
  EXPECT_TRUE(region_exists(2));
  EXPECT_TRUE(region_exists(3));
  tick(100);
  EXPECT_FALSE(region_exists(0));  // the lock stays away
  OsdPictureShow(1, 50, 400);      // already shown: nothing changes
  EXPECT_EQ(gPictureOverlay[1].durationCountdown, 300);
}

// With the small picture's path pointing at a missing file, the show fails. Neither region stays,
// and the countdowns stay idle; the path is then restored so a normal show works again.
TEST_F(PictureOverlays, FailedShowLeavesNothingBehind) {
  char saved[32];
  std::memcpy(saved, gPictureOverlay[0].smallBmp, sizeof saved);
  std::snprintf(gPictureOverlay[0].smallBmp, sizeof saved, "/customer/res/NONE.bmp");
  OsdPictureShow(0, 50, 400);
  EXPECT_EQ(gPictureOverlay[0].shown, 0);
  EXPECT_EQ(gPictureOverlay[0].durationCountdown, kCountdownIdle);
  EXPECT_FALSE(region_exists(0));
  EXPECT_FALSE(region_exists(1));
  std::memcpy(gPictureOverlay[0].smallBmp, saved, sizeof saved);
  OsdPictureShow(0, 50, 400);
  EXPECT_EQ(gPictureOverlay[0].shown, 1);
  OsdPictureHide(0);
  EXPECT_FALSE(region_exists(0));
  EXPECT_FALSE(region_exists(1));
}

// tm counts months from 0 and years from 1900, so month 4 and year 124 print as 05 and 2024. With
// the stamp off, the text is a single space.
TEST(TimeStamp, TextAndNextInterval) {
  struct tm t {};
  t.tm_mday = 12;
  t.tm_mon = 4;
  t.tm_year = 124;
  t.tm_hour = 10;
  char text[32];
  OsdStampText(t, true, text, sizeof text);
  EXPECT_STREQ(text, "12-05-2024 10:00:00");
  OsdStampText(t, false, text, sizeof text);
  EXPECT_STREQ(text, " ");
  struct Case {
    long elapsed, next;
  };
  // Per these cases, an elapsed time between 1 and 999999 waits for the rest of 1000000. A time of
  // 1000000 or more waits 10000, and zero or below waits 980000.
  for (Case c : {Case{1, 999999}, Case{2500, 997500}, Case{999999, 1}, Case{1000000, 10000}, Case{3000000, 10000},
                 Case{0, 980000}, Case{-5, 980000}}) {
    EXPECT_EQ(OsdStampNextInterval(c.elapsed), c.next) << c.elapsed;
  }
}

// The main H.264 encoder and the JPEG encoder; their last pictures are decoded below at 1280x720
// and 640x360.
constexpr EncoderSetup kMain{0, 0, E_MI_VENC_MODTYPE_H264E, 1280, 720, 50, false, 0, 25};
constexpr EncoderSetup kJpeg{2, 2, E_MI_VENC_MODTYPE_JPEGE, 640, 360, 0, false, 0, 5};

struct GrayPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> y;
  // Share of pixels brighter than mid-grey in a box.
  double light_share(int x0, int y0, int w, int h) const {
    int light = 0;
    for (int r = y0; r < y0 + h; ++r) {
      for (int c = x0; c < x0 + w; ++c) light += y[static_cast<size_t>(r) * width + c] > 128;
    }
    // Counts luma above 128 in the box; the box must lie inside the picture.
    return static_cast<double>(light) / (w * h);
  }
};

class OsdVideo : public MediaPipeline {
 protected:
  // The 64x36 4:2:0 picture has luma 0x10 and neutral 0x80 chroma, half as many chroma bytes as
  // luma.
  void SetUp() override {
    MediaPipeline::SetUp();
    link_resources(dir_);
    // A black scene, so everything light comes from the overlays.
    const std::string y4m = dir_ + "/black.y4m";
    std::ofstream f(y4m, std::ios::binary);
    f << "YUV4MPEG2 W64 H36 F25:1 Ip A1:1 C420jpeg\nFRAME\n";
    f << std::string(64 * 36, '\x10') << std::string(64 * 36 / 2, '\x80');
    f.close();
    ASSERT_EQ(sim_camera_use_y4m(y4m.c_str()), 0);
  }
  void TearDown() override {
    // The stamp thread still draws into regions, so it stops before the pipeline and its regions
    // are torn down.
    StopAppThreads();  // the stamp thread, before its regions go
    // Its function has returned; the thread itself ends a moment later.
    EXPECT_TRUE(zubo_test::wait_for([] { return zubo_test::ThreadsNamed("ST_UpdateRgnOsd") == 0; }));
    sim_camera_use_y4m(nullptr);
    MediaPipeline::TearDown();
  }

  // The last picture of a channel's streams, decoded by ffmpeg.
  GrayPicture decode_last(MI_VENC_CHN chn, const char* name, int width, int height) {
    // ffmpeg decodes every picture of the dump into raw gray. The last picture is the final width
    // x height bytes, read by seeking back from the end.
    const std::string in = dump(chn, name), out = dir_ + "/" + name + ".gray";
    const std::string cmd = "ffmpeg -v error -y -i '" + in + "' -f rawvideo -pix_fmt gray '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    GrayPicture p{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height)};
    const auto size = static_cast<std::streamoff>(p.y.size());
    std::ifstream f(out, std::ios::binary | std::ios::ate);
    EXPECT_GE(static_cast<std::streamoff>(f.tellg()), size);
    f.seekg(-size, std::ios::end);
    f.read(reinterpret_cast<char*>(p.y.data()), size);
    EXPECT_TRUE(f.good());
    return p;
  }

  // Collects streams until the stamp thread has shown its first text in both
  // regions and each channel has encoded a few more pictures since.
  void drain_past_first_stamp(uint32_t updates_before) {
    // Two canvas updates, one per stamp region, mark the first stamp. The extra 10 main and 3 JPEG
    // pictures pass those already in flight, so the last picture carries the stamp. Every collect
    // fails once 60 s have gone by.
    constexpr uint32_t kStampRegions = 2;
    constexpr size_t kMainAfter = 10, kJpegAfter = 3;  // past the pictures in flight
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto collect = [&] {
      ASSERT_LT(std::chrono::steady_clock::now(), end);
      drain({kMain.chn, kJpeg.chn}, 200);
    };
    while (sim_rgn_canvas_updates() < updates_before + kStampRegions) ASSERT_NO_FATAL_FAILURE(collect());
    const size_t main_seen = streams_[kMain.chn].size(), jpeg_seen = streams_[kJpeg.chn].size();
    while (streams_[kMain.chn].size() < main_seen + kMainAfter || streams_[kJpeg.chn].size() < jpeg_seen + kJpegAfter) {
      ASSERT_NO_FATAL_FAILURE(collect());
    }
  }

  // The watermark setting is made before the pipeline is built. The update count is read before
  // OsdRegionInit, so the first stamp's updates are counted.
  void run_stamp(bool watermark) {
    AlarmSettings.watermarkOnOff = watermark;
    build_input();
    add_encoder(kMain);
    add_encoder(kJpeg);
    ASSERT_EQ(OsdInit(), 0);
    const uint32_t updates = sim_rgn_canvas_updates();
    ASSERT_EQ(OsdRegionInit(), 0);
    ASSERT_NO_FATAL_FAILURE(drain_past_first_stamp(updates));
    main_ = decode_last(kMain.chn, "main", 1280, 720);
    jpeg_ = decode_last(kJpeg.chn, "jpeg", 640, 360);
    ASSERT_FALSE(main_.y.empty());
    ASSERT_FALSE(jpeg_.y.empty());
  }

  GrayPicture main_, jpeg_;
};

// Region 4 at (20, 10): 19 glyphs of 16x32 from (21, 11); region 5 at (6, 4):
// glyphs of 8x16 from (7, 5).
TEST_F(OsdVideo, StampShowsInMainStreamAndSnapshot) {
  // A share between 8% and 60% means text is in the glyph box without filling it. The area below
  // the stamp must stay almost fully dark.
  run_stamp(true);
  const double main_share = main_.light_share(21, 11, 19 * 17, 32);
  EXPECT_GT(main_share, 0.08);
  EXPECT_LT(main_share, 0.6);
  EXPECT_LT(main_.light_share(20, 60, 1200, 600), 0.001);
  const double jpeg_share = jpeg_.light_share(7, 5, 19 * 9, 16);
  EXPECT_GT(jpeg_share, 0.08);
  EXPECT_LT(jpeg_share, 0.6);
  EXPECT_LT(jpeg_.light_share(0, 40, 640, 320), 0.001);
}

TEST_F(OsdVideo, WatermarkOffShowsNothing) {
  run_stamp(false);
  EXPECT_LT(main_.light_share(0, 0, 1280, 720), 0.0005);
  EXPECT_LT(jpeg_.light_share(0, 0, 640, 360), 0.0005);
}

// The lock goes at (40, 50), 100 px, on port 0 and at (20, 25), 50 px, on port 1, the positions
// checked below.
TEST_F(OsdVideo, PictureBlendsWithRedTransparent) {
  build_input();
  add_port(0, 1280, 720);
  add_port(1, 640, 360);
  ASSERT_EQ(OsdInit(), 0);
  OsdPictureShow(0, 50, 400);
  ASSERT_EQ(gPictureOverlay[0].shown, 1);
  struct Check {
    MI_U32 port;
    int x, y, side;
  };
  for (const Check& c : {Check{0, 40, 50, 100}, Check{1, 20, 25, 50}}) {
    MI_SYS_BufInfo_t buf{};
    MI_SYS_BUF_HANDLE handle = 0;
    ASSERT_TRUE(take_picture(chn_port(E_MI_MODULE_ID_VPE, 0, 0, c.port), 0, &buf, &handle));
    // The picture after the one that may have waited in the queue since before the show.
    MI_SYS_BufInfo_t next{};
    MI_SYS_BUF_HANDLE next_handle = 0;
    // Asking for a pts past the first picture's pts gives a picture made after the show.
    ASSERT_TRUE(take_picture(chn_port(E_MI_MODULE_ID_VPE, 0, 0, c.port), buf.u64Pts + 1, &next, &next_handle));
    const auto* y = static_cast<const uint8_t*>(next.stFrameData.pVirAddr[0]);
    const size_t stride = next.stFrameData.u32Stride[0];
    auto at = [&](int dx, int dy) { return y[(c.y + dy) * stride + c.x + dx]; };
    // Luma above 200 on the lock body, and below 40 in the transparent corner and under the
    // picture, where the black scene shows through.
    EXPECT_GT(at(c.side * 3 / 10, c.side * 7 / 10), 200) << "lock body, port " << c.port;
    EXPECT_LT(at(2, 2), 40) << "transparent corner, port " << c.port;
    EXPECT_LT(y[(c.y + c.side + 4) * stride + c.x], 40) << "below the picture";
    // Both buffers go back to the port.
    MI_SYS_ChnOutputPortPutBuf(handle);
    MI_SYS_ChnOutputPortPutBuf(next_handle);
  }
}

}  // namespace
