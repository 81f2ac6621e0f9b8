// JPEG channel, analysis scaler output and the camera source of the host blocks.
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <thread>

#include "platform/sim.h"
#include "platform/sim_camera.h"
#include "tests/media_standin/media_fixture.h"

namespace {

constexpr EncoderSetup kJpeg{2, 2, E_MI_VENC_MODTYPE_JPEGE, 640, 360, 0, false, 0, 10};

using JpegAndScaler = MediaPipeline;

// Mean luma of a JPEG picture, checking its size.
double jpeg_mean_luma(const std::vector<uint8_t>& jpeg, int width, int height) {
  tjhandle h = tjInitDecompress();
  int w = 0, hh = 0, sub = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &hh, &sub, &cs), 0);
  EXPECT_EQ(w, width);
  EXPECT_EQ(hh, height);
  std::vector<uint8_t> grey(static_cast<size_t>(w) * hh);
  EXPECT_EQ(tjDecompress2(h, jpeg.data(), jpeg.size(), grey.data(), w, 0, hh, TJPF_GRAY, 0), 0);
  tjDestroy(h);
  double sum = 0;
  for (uint8_t v : grey) sum += v;
  return grey.empty() ? 0 : sum / grey.size();
}

TEST_F(JpegAndScaler, JpegChannelGivesPicturesAtConfiguredSizeAndRate) {
  build_input();
  add_encoder(kJpeg);
  drain({kJpeg.chn}, 1500);
  const auto& taken = streams_[kJpeg.chn];
  expect_pace(taken, 1500, 10);  // 10 of every 25 pictures
  EXPECT_EQ(taken[0].type, static_cast<MI_U32>(E_MI_VENC_JPEGE_PACK_ECS));
  std::string path = dir_ + "/snapshot.jpg";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(taken[0].data.data()),
                                               taken[0].data.size());
  auto frames = ffprobe_frames(path, "jpeg_pipe");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].width, 640);
  EXPECT_EQ(frames[0].height, 360);
  EXPECT_GT(jpeg_mean_luma(taken.back().data, 640, 360), 50);  // decodes, and shows the scene

  // A lower quality factor takes effect with the next pictures.
  MI_VENC_ParamJpeg_t jpeg{20, 0};
  ASSERT_EQ(MI_VENC_SetJpegParam(kJpeg.chn, &jpeg), MI_SUCCESS);
  TakenStream s;
  while (take(kJpeg.chn, &s, 0)) {
  }
  ASSERT_TRUE(take(kJpeg.chn, &s));  // may still be one encoded at 90
  ASSERT_TRUE(take(kJpeg.chn, &s));
  EXPECT_LT(s.data.size(), taken.back().data.size() * 2 / 3);
}

TEST_F(JpegAndScaler, ScalerOutputIsTakenAndPutBack) {
  build_input();
  add_port(1, 640, 360);
  add_scaler(480, 288);
  auto port = chn_port(E_MI_MODULE_ID_DIVP, 0, 0, 0);
  MI_SYS_BufInfo_t a{}, b{};
  MI_SYS_BUF_HANDLE ha = 0, hb = 0;
  ASSERT_TRUE(take_picture(port, 0, &a, &ha));
  ASSERT_TRUE(take_picture(port, a.u64Pts + 1, &b, &hb));
  for (const MI_SYS_BufInfo_t* buf : {&a, &b}) {
    const MI_SYS_FrameData_t& f = buf->stFrameData;
    EXPECT_EQ(f.ePixelFormat, E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420);
    EXPECT_EQ(f.u16Width, 480);
    EXPECT_EQ(f.u16Height, 288);
    EXPECT_GE(f.u32Stride[0], 480u);
    ASSERT_NE(f.pVirAddr[0], nullptr);
    ASSERT_NE(f.pVirAddr[1], nullptr);
    // The white bar at the top left, the dark end of the grey ramp below the bars.
    auto* y = static_cast<const uint8_t*>(f.pVirAddr[0]);
    EXPECT_GT(y[10], 200);
    EXPECT_LT(y[static_cast<size_t>(f.u32Stride[0]) * 230 + 2], 40);
  }
  EXPECT_GT(b.u64Pts, a.u64Pts);
  EXPECT_EQ(MI_SYS_ChnOutputPortPutBuf(ha), MI_SUCCESS);
  EXPECT_EQ(MI_SYS_ChnOutputPortPutBuf(hb), MI_SUCCESS);
  EXPECT_NE(MI_SYS_ChnOutputPortPutBuf(hb), MI_SUCCESS);
  // Nothing is kept for a port without user depth.
  auto vpe = chn_port(E_MI_MODULE_ID_VPE, 0, 0, 0);
  EXPECT_NE(MI_SYS_ChnOutputPortGetBuf(&vpe, &a, &ha), MI_SUCCESS);
}

// Pictures keep their capture times, so the pace shows in the time stamps even
// when a busy machine makes the test miss some: every gap is a whole number of
// periods, and the smallest is one period.
void expect_period(JpegAndScaler* t, const MI_SYS_ChnPort_t& port, int width, MI_U64 period_us) {
  MI_U64 now = 0, last = 0, smallest = UINT64_MAX;
  ASSERT_EQ(MI_SYS_GetCurPts(&now), MI_SUCCESS);
  for (int i = 0; i < 8; ++i) {
    MI_SYS_BufInfo_t buf{};
    MI_SYS_BUF_HANDLE handle = 0;
    ASSERT_TRUE(t->take_picture(port, last ? last + 1 : now, &buf, &handle));
    EXPECT_EQ(buf.stFrameData.u16Width, width);
    if (last) {
      const MI_U64 gap = buf.u64Pts - last;
      const MI_U64 off = gap % period_us;
      // (After a stall of over a second the camera starts its schedule afresh.)
      EXPECT_TRUE(off < 1000 || off > period_us - 1000 || gap > 1000000) << gap;
      smallest = std::min(smallest, gap);
    }
    last = buf.u64Pts;
    EXPECT_EQ(MI_SYS_ChnOutputPortPutBuf(handle), MI_SUCCESS);
  }
  EXPECT_NEAR(static_cast<double>(smallest), static_cast<double>(period_us), 1000);
}

TEST_F(JpegAndScaler, CameraFollowsDecoderInput) {
  build_input();
  auto vif = chn_port(E_MI_MODULE_ID_VIF, 0, 0, 0);
  ASSERT_EQ(MI_SYS_SetChnOutputPortDepth(&vif, 4, 6), MI_SUCCESS);
  expect_period(this, vif, 1920, 40000);

  for (SimDecoderInput none : {SimDecoderInput{0, 3, 0, 0}, SimDecoderInput{1, 5, 0, 0}}) {  // no lock, unknown size
    sim_set_decoder(none);
    uint32_t before = sim_camera_pictures();
    for (int i = 0; i < 10; ++i) {  // a picture already under way may still come
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (sim_camera_pictures() == before) break;
      before = sim_camera_pictures();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sim_camera_pictures(), before) << none.lock << " " << none.resolution;
  }

  MI_VIF_ChnPortAttr_t attr{};
  attr.stCapRect = {0, 0, 720, 288};
  attr.stDestSize = {720, 288};
  attr.ePixFormat = E_MI_SYS_PIXEL_FRAME_YUV422_YUYV;
  ASSERT_EQ(MI_VIF_SetChnPortAttr(0, 0, &attr), MI_SUCCESS);
  sim_set_decoder({1, 1, 0, 2});  // 720x288, 50 a second
  expect_period(this, vif, 720, 20000);
  // The whole scene fits the new size: the black bar ends each row.
  MI_SYS_BufInfo_t buf{};
  MI_SYS_BUF_HANDLE handle = 0;
  ASSERT_TRUE(take_picture(vif, 0, &buf, &handle));
  const auto* yuyv = static_cast<const uint8_t*>(buf.stFrameData.pVirAddr[0]);
  EXPECT_LT(yuyv[10 * buf.stFrameData.u32Stride[0] + 2 * 716], 40);
  EXPECT_EQ(MI_SYS_ChnOutputPortPutBuf(handle), MI_SUCCESS);
}

TEST_F(JpegAndScaler, Y4mFileFeedsThePipeline) {
  const std::string path = dir_ + "/grey.y4m";
  {
    std::ofstream f(path, std::ios::binary);
    f << "YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg\n";
    for (int n = 0; n < 2; ++n) {
      f << "FRAME\n";
      f << std::string(64 * 48, static_cast<char>(200)) << std::string(64 * 48 / 2, static_cast<char>(128));
    }
  }
  struct Rejected {
    const char* file;
    const char* header;
  };
  for (const Rejected& r : {Rejected{"missing.y4m", nullptr}, Rejected{"422.y4m", "YUV4MPEG2 W64 H48 F25:1 C422\n"},
                            Rejected{"deep.y4m", "YUV4MPEG2 W64 H48 F25:1 C420p10\n"},
                            Rejected{"odd.y4m", "YUV4MPEG2 W63 H48 F25:1\n"}, Rejected{"raw.yuv", "FRAME\n"}}) {
    const std::string bad = dir_ + "/" + r.file;
    if (r.header) std::ofstream(bad) << r.header;
    EXPECT_EQ(sim_camera_use_y4m(bad.c_str()), -1) << r.file;
  }
  ASSERT_EQ(sim_camera_use_y4m(path.c_str()), 0);
  build_input();
  add_encoder(kJpeg);
  TakenStream s;
  ASSERT_TRUE(take(kJpeg.chn, &s));
  EXPECT_NEAR(jpeg_mean_luma(s.data, 640, 360), 200, 4);
  EXPECT_EQ(sim_camera_use_y4m(nullptr), 0);
}

}  // namespace
