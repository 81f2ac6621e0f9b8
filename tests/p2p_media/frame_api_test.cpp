// Frame calls of the embedding program on a WebRTC session that is still connecting
// (the session takes frames from its creation on), on a KCP session and after the
// session failed.
#include "p2p/src/zubo_rtc_media.h"
#include "tests/p2p_media/media_fixture.h"
#include "tests/support/text_io.h"
#include "tests/support/tree_paths.h"

namespace {

using media_test::MediaCall;
using media_test::annexb;
using zubo_test::file_text;

// An offer whose candidates lead nowhere: the session stays in P2P_CONNECT.
std::string unreachable_offer() { return file_text(ZUBO_SOURCE_DIR + "/tests/p2p_sdp/fixtures/aiortc_audio_video.sdp"); }

// bytes is taken by value, so data points at this call's own copy; pts is fixed at 40000, and type
// 0 is used for audio, 1 for delta and 2 for key frames in the tests below.
int send(int handle, int type, std::string bytes) {
  rtc_frame_t f{};
  f.data = reinterpret_cast<uint8_t*>(bytes.data());
  f.length = static_cast<int32_t>(bytes.size());
  f.pts = 40000;
  f.type = type;
  return zubo_p2p_rtc_send_frame(handle, &f);
}

class FrameApi : public MediaCall {
 protected:
  // The device starts before every test; open_session then waits up to 10 s until check_session on
  // handle 1 stops returning RTC_ERR_NO_SESSION.
  void SetUp() override {
    MediaCall::SetUp();
    start_device();
  }
  // The first session of the process: handle 1.
  void open_session(const char* mode) {
    send_offer(unreachable_offer(), mode);
    ASSERT_TRUE(zubo_test::wait_for([] { return zubo_p2p_rtc_check_session(1) != RTC_ERR_NO_SESSION; }, 10000))
        << log_text();
  }
};

TEST_F(FrameApi, AudioFramesMustLeaveRoomForTheTag) {
  open_session("webrtc");
  struct Row {
    size_t len;
    int result;  // -1: the frame's length
  };
  // RTC_AUDIO_FRAME_MAX is 478: lengths 1, 160 and 478 return their own length, while 479 and 489
  // return 0, refused.
  const Row rows[] = {{160, -1}, {RTC_AUDIO_FRAME_MAX, -1}, {RTC_AUDIO_FRAME_MAX + 1, 0}, {489, 0}, {1, -1}};
  EXPECT_EQ(RTC_AUDIO_FRAME_MAX, 478);
  for (const Row& r : rows) {
    EXPECT_EQ(send(1, 0, std::string(r.len, '\x7f')), r.result < 0 ? static_cast<int>(r.len) : r.result) << r.len;
  }
}

TEST_F(FrameApi, VideoWaitsForAKeyFrameAndAfterAPacketizingFailure) {
  open_session("webrtc");
  struct Row {
    const char* what;
    int type;
    std::string bytes;
    int result;  // -1: the frame's length
  };
  const Row rows[] = {
      {"delta before any key frame: taken, dropped", 1, annexb(0x41, 3000), -1},
      {"key frame without start code: packetizing fails", 2, std::string(3000, '\x65'), 0},
      {"delta while waiting again: taken, dropped", 1, annexb(0x41, 500), -1},
      {"key frame", 2, annexb(0x67, 20) + annexb(0x68, 4) + annexb(0x65, 5000), -1},
      {"delta after the key frame", 1, annexb(0x41, 800), -1},
      {"empty delta: packetizing fails", 1, std::string(), 0},
      {"delta after the failure: waits for a key frame", 1, annexb(0x41, 800), -1},
  };
  // Accepted frames return their length even when dropped; the two packetizing failures return 0
  // and each must leave one log line.
  for (const Row& r : rows) {
    EXPECT_EQ(send(1, r.type, r.bytes), r.result < 0 ? static_cast<int>(r.bytes.size()) : r.result) << r.what;
  }
  const std::string log = log_text();
  size_t failures = 0;
  // Each search starts one byte past the last match, so every occurrence is counted once; exactly
  // two are expected.
  for (size_t at = log.find("packetize frame failed\n"); at != std::string::npos;
       at = log.find("packetize frame failed\n", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 2u) << log;
}

TEST_F(FrameApi, ReceiveWithoutBufferAndNothingWaiting) {
  open_session("webrtc");
  uint8_t buf[64];
  // A null buffer, a zero-length buffer and a normal one each give 0 while nothing has arrived,
  // and the connecting session still checks as 0.
  rtc_frame_t none{nullptr, 64, 0, 0, 0, 0};
  rtc_frame_t empty{buf, 0, 0, 0, 0, 0};
  rtc_frame_t fine{buf, sizeof(buf), 0, 0, 0, 0};
  EXPECT_EQ(zubo_p2p_rtc_recv_frame(1, &none), 0);
  EXPECT_EQ(zubo_p2p_rtc_recv_frame(1, &empty), 0);
  EXPECT_EQ(zubo_p2p_rtc_recv_frame(1, &fine), 0);
  EXPECT_EQ(zubo_p2p_rtc_check_session(1), 0);
}

// Handle 1 exists, yet both frame calls return RTC_ERR_NO_SESSION for a KCP session.
TEST_F(FrameApi, KcpSessionRefusesFrames) {
  open_session("kcp");
  uint8_t buf[64];
  rtc_frame_t fine{buf, sizeof(buf), 0, 0, 0, 0};
  EXPECT_EQ(send(1, 0, std::string(160, '\x7f')), RTC_ERR_NO_SESSION);
  EXPECT_EQ(zubo_p2p_rtc_recv_frame(1, &fine), RTC_ERR_NO_SESSION);
}

// After the phone's disconnect, check_session, sends and receives give RTC_ERR_CLOSED until
// zubo_p2p_rtc_close; after that the handle is gone and calls give RTC_ERR_NO_SESSION.
TEST_F(FrameApi, FailedSessionGivesClosedUntilTheProgramClosesIt) {
  open_session("webrtc");
  ASSERT_EQ(send(1, 0, std::string(160, '\x7f')), 160);
  post("disconnect", cJSON_CreateObject());
  ASSERT_TRUE(zubo_test::wait_for([] { return zubo_p2p_rtc_check_session(1) == RTC_ERR_CLOSED; }, 10000))
      << log_text();
  uint8_t buf[64];
  rtc_frame_t fine{buf, sizeof(buf), 0, 0, 0, 0};
  EXPECT_EQ(send(1, 0, std::string(160, '\x7f')), RTC_ERR_CLOSED);
  EXPECT_EQ(send(1, 2, annexb(0x65, 100)), RTC_ERR_CLOSED);
  EXPECT_EQ(zubo_p2p_rtc_recv_frame(1, &fine), RTC_ERR_CLOSED);
  EXPECT_EQ(zubo_p2p_rtc_close(1, 0), 0);
  EXPECT_TRUE(zubo_test::wait_for([] { return zubo_p2p_rtc_check_session(1) == RTC_ERR_NO_SESSION; }, 10000));
  EXPECT_EQ(send(1, 0, std::string(160, '\x7f')), RTC_ERR_NO_SESSION);
}

}  // namespace
