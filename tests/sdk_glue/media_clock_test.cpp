// The media modules wired to call control and the SDK glue: encoder and
// microphone frames reach ring-buffer channels 0, 1 and 9, time-stamped on one
// clock that a calendar change from the cloud does not move.
#include <thread>

#include "platform/audio_sim.h"
#include "platform/system.h"
#include "src/Control/CallData.h"
#include "src/Control/SdkGlue.h"
#include "src/Media/audio.h"
#include "tests/sdk_glue/board_fixture.h"
#include "tests/support/wait.h"

namespace {

class MediaClock : public MediaBoardTest {
 protected:
  void SetUp() override {
    MediaBoardTest::SetUp();
    audio_sim_mic_tone(700, 5000);
    SetMediaInfoDefaults();
    ASSERT_EQ(InitRingBuffers(), 0);
    IPC_APP_net_status_cb(7);
    gDeviceState.VideoActive = 1;
  }
  static uint32_t seq(int channel) { return g_ringBufferChannels[channel].seqNo; }
  static uint64_t newest_pts(int channel) {
    const ring_buffer_channel_t& c = g_ringBufferChannels[channel];
    return c.nodes[c.headIndex.load()].pts;
  }
};

TEST_F(MediaClock, AudioAndVideoShareOneClockAcrossACalendarJump) {
  ASSERT_EQ(SysInit(), 0);
  SetVideoDynamicsInfo(0);
  ASSERT_EQ(VideoInit(), 0);
  AudioInit();
  ASSERT_TRUE(zubo_test::wait_for([] { return seq(0) > 0 && seq(1) > 0 && seq(9) > 0; }, 10000))
      << "frames of channels 0, 1 and 9 through the installed hooks";
  const uint64_t videoBefore = newest_pts(0);

  timeval tv{};
  plat_gettimeofday(&tv);
  tv.tv_sec += 86400;  // the cloud sets the calendar clock a day ahead
  ASSERT_EQ(plat_settimeofday(&tv), 0);
  const uint32_t video = seq(0), audio = seq(9);
  ASSERT_TRUE(zubo_test::wait_for([&] { return seq(0) > video + 5 && seq(9) > audio + 5; }, 10000));

  const double apart = double(int64_t(newest_pts(9) - newest_pts(0))) / 1e6;
  EXPECT_LT(std::abs(apart), 1.0) << "audio and video time stamps " << apart << " s apart";
  const double advanced = double(int64_t(newest_pts(0) - videoBefore)) / 1e6;
  EXPECT_GT(advanced, 0.0);
  EXPECT_LT(advanced, 10.0) << "the calendar jump does not move the media clock";
}

}  // namespace
