// Sensor orientation, processing rotation and port crop, seen in a port's
// picture of the synthetic scene (colour bars white ... black over a grey ramp
// that runs dark to bright).
#include "tests/media_standin/media_fixture.h"

namespace {

struct Case {
  const char* name;
  MI_BOOL mirror;
  MI_BOOL flip;
  MI_SYS_Rotate_e rotation;
  MI_SYS_WindowRect_t crop;
  int luma_left;  // Y at the left edge, a fifth down
  int u_yellow;   // U where the yellow bar is, a fifth down
};

constexpr Case kCases[] = {
    {"as captured", 0, 0, E_MI_SYS_ROTATE_NONE, {}, 235, 16},
    {"sensor mirror", 1, 0, E_MI_SYS_ROTATE_NONE, {}, 16, 240},  // black bar, blue bar
    {"sensor flip", 0, 1, E_MI_SYS_ROTATE_NONE, {}, 17, 128},    // dark end of the ramp
    {"half turn", 0, 0, E_MI_SYS_ROTATE_180, {}, 233, 128},      // bright end of the ramp
    {"crop of the black bar", 0, 0, E_MI_SYS_ROTATE_NONE, {1688, 0, 232, 720}, 16, 128},
};

class OrientationAndCrop : public MediaPipeline {
 protected:
  // Port 1's next picture against the case's luma and U samples.
  void expect_picture(const Case& c) {
    auto port = chn_port(E_MI_MODULE_ID_VPE, 0, 0, 1);
    MI_U64 now = 0;
    ASSERT_EQ(MI_SYS_GetCurPts(&now), MI_SUCCESS);
    MI_SYS_BufInfo_t buf{};
    MI_SYS_BUF_HANDLE handle = 0;
    ASSERT_TRUE(take_picture(port, now + 50000, &buf, &handle));
    const MI_SYS_FrameData_t& f = buf.stFrameData;
    const auto* y = static_cast<const uint8_t*>(f.pVirAddr[0]);
    const auto* uv = static_cast<const uint8_t*>(f.pVirAddr[1]);
    const size_t row = f.u16Height / 5;
    EXPECT_NEAR(y[row * f.u32Stride[0] + 4], c.luma_left, 12);
    EXPECT_NEAR(uv[row / 2 * f.u32Stride[1] + 120], c.u_yellow, 12);
    EXPECT_EQ(MI_SYS_ChnOutputPortPutBuf(handle), MI_SUCCESS);
  }
};

TEST_F(OrientationAndCrop, PortPictureFollowsSettings) {
  build_input();
  add_port(1, 640, 360);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(MI_SNR_SetOrien(0, c.mirror, c.flip), MI_SUCCESS);
    ASSERT_EQ(MI_VPE_SetChannelRotation(0, c.rotation), MI_SUCCESS);
    MI_SYS_WindowRect_t whole{0, 0, 0, 0};
    ASSERT_EQ(MI_VPE_SetPortCrop(0, 1, c.crop.u16Width ? &c.crop : &whole), MI_SUCCESS);
    expect_picture(c);
  }
}

// A rotation set before its channel is made holds once the channel is made.
TEST_F(OrientationAndCrop, RotationSetBeforeTheChannel) {
  build_input(E_MI_SYS_ROTATE_180);
  add_port(1, 640, 360);
  expect_picture(kCases[3]);
}

}  // namespace
