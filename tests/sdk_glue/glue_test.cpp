// Records handed to the SDK, ring-buffer set-up, the network status and the
// clock synchronisation.
#include <array>
#include <ctime>

#include "platform/system.h"
#include "src/Control/I2c.h"
#include "src/Control/LedStatus.h"
#include "src/Control/LedThread.h"
#include "src/Control/Pcf8563.h"
#include "src/Control/SdkGlue.h"
#include "tests/ipc_sdk_double/ipc_sdk_double.h"
#include "tests/sdk_glue/board_fixture.h"

namespace {

using ipc_double::rec;

TEST(StreamRecords, RingBuffersFollowTheDescriptionAndAreSetUpOnce) {
  // Defaults come first, since the ring buffers and the descriptions checked in the tests below
  // are read from them.
  SetMediaInfoDefaults();
  ASSERT_EQ(InitRingBuffers(), 0);
  struct Expected {
    int channel;
    uint32_t bitrate, fps;
  };
  // Channels 0, 1 and 9 are set up at 1024, 512 and 125 with 25 frames a second, each holding 10
  // seconds.
  for (const auto& e : {Expected{0, 1024, 25}, Expected{1, 512, 25}, Expected{9, 125, 25}}) {
    EXPECT_EQ(g_ringBufferChannels[e.channel].inited, 1u) << e.channel;
    EXPECT_EQ(g_ringBufferChannels[e.channel].bitrate, e.bitrate) << e.channel;
    EXPECT_EQ(g_ringBufferChannels[e.channel].fps, e.fps) << e.channel;
    EXPECT_EQ(g_ringBufferChannels[e.channel].seconds, 10u) << e.channel;
  }
  // Channels between and beyond these stay unset.
  for (int channel : {2, 7, 8, 10, 15}) EXPECT_EQ(g_ringBufferChannels[channel].inited, 0u) << channel;

  uint8_t bytes[100] = {};
  MediaFrame frame{E_VIDEO_I_FRAME, bytes, sizeof bytes, 1, 0};
  // One put raises channel 0's seqNo from 0 to 1.
  ASSERT_EQ(PutFrameToRingBuffer(0, &frame), 0);
  EXPECT_EQ(InitRingBuffers(), 0);
  EXPECT_EQ(g_ringBufferChannels[0].seqNo, 1u) << "a second set-up leaves the buffers as they are";
  // A frame one byte over channel 9's maxFrameSize is refused with -2.
  MediaFrame tooBig{E_VIDEO_I_FRAME, bytes, g_ringBufferChannels[9].maxFrameSize + 1, 1, 0};
  EXPECT_EQ(PutFrameToRingBuffer(9, &tooBig), -2);
}

TEST(StreamRecords, P2pServiceIsStartedOnceWithTheTalkBackFormat) {
  SetMediaInfoDefaults();
  // The second call, with 3 clients, returns 0 but starts nothing: one init call is recorded, made
  // with 6 clients.
  EXPECT_EQ(InitP2PTransfer(6), 0);
  EXPECT_EQ(InitP2PTransfer(3), 0);
  EXPECT_EQ(ipc_double::count("zubo_ipc_tranfser_init"), 1u);
  // rec() holds what the SDK double received in that one call.
  const P2pTransferInitParam& p = rec().p2p;
  EXPECT_EQ(p.max_client_num, 6);
  EXPECT_EQ(p.talk_codec, 105);
  EXPECT_EQ(p.talk_sample_rate, 8000);
  EXPECT_EQ(p.talk_databits, 16);
  EXPECT_EQ(p.talk_channel, 0);
  // The event and talk-audio callbacks are the glue's own functions; the third callback is only
  // required to be set.
  EXPECT_EQ(p.on_event, &__ZUBO_APP_p2p_event_cb);
  EXPECT_EQ(p.on_talk_audio, &P2pTalkAudioCallback);
  EXPECT_NE(p.on_null, nullptr);
  // The media description matches the channels set up above: channel 9 enabled, channel 2 not.
  EXPECT_EQ(p.media.video_width[0], 1280);
  EXPECT_EQ(p.media.video_height[1], 360);
  EXPECT_EQ(p.media.audio_codec[9], 101);
  EXPECT_EQ(p.media.channel_enable[9], 1);
  EXPECT_EQ(p.media.channel_enable[2], 0);
}

// The encrypt slot gives AES-128-CBC with PKCS#7 (first block: the CBC example of
// NIST SP 800-38A); the decrypt slot stays empty.
TEST(StreamRecords, CloudStorageGetsTheStreamsAndTheAesHooks) {
  SetMediaInfoDefaults();
  EXPECT_EQ(InitCloudStorage(), 0);
  const CloudStorageAesHooks& h = rec().cloudHooks;
  // Cloud storage gets the same stream description, with channel 0 at 1024.
  EXPECT_EQ(rec().cloudMedia.video_bitrate[0], 1024);
  ASSERT_NE(h.init, nullptr);
  ASSERT_NE(h.encrypt, nullptr);
  ASSERT_NE(h.uninit, nullptr);
  // The decrypt slot is null, so the decryption below calls the library function directly.
  EXPECT_EQ(h.decrypt, nullptr);
  EXPECT_EQ(h.init(), 0);
  const std::array<uint8_t, 16> key{0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                    0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  std::array<uint8_t, 16> iv{};
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = uint8_t(i);
  const std::array<uint8_t, 16> plain{0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                                      0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
  const std::array<uint8_t, 16> cipher{0x76, 0x49, 0xab, 0xac, 0x81, 0x19, 0xb2, 0x46,
                                       0xce, 0xe9, 0x8e, 0x9b, 0x12, 0xe9, 0x19, 0x7d};
  std::array<uint8_t, 32> out{};
  uint32_t outLen = 0;
  // 16 plain bytes give 32, because PKCS#7 adds a whole padding block when the input fills its
  // last block.
  ASSERT_EQ(h.encrypt(plain.data(), 16, out.data(), &outLen, key.data(), iv.data()), 0);
  EXPECT_EQ(outLen, 32u);
  // Only the first block is compared with the known ciphertext; the second block is padding.
  EXPECT_TRUE(std::equal(cipher.begin(), cipher.end(), out.begin()));
  std::array<uint8_t, 32> back{};
  uint32_t backLen = 0;
  // Decrypting the 32 bytes strips the padding and returns the 16 original bytes.
  ASSERT_EQ(OpensslAES_CBC128_decrypt(out.data(), outLen, back.data(), &backLen, key.data(), iv.data()), 0);
  EXPECT_EQ(backLen, 16u);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
  EXPECT_EQ(InitVideoMessage(), 0);
  // One call records one init in the SDK double.
  EXPECT_EQ(ipc_double::count("zubo_ipc_video_msg_init"), 1u);
}

class NetStatus : public BoardTest {};

// 7 sets the flag and the online LEDs; nothing clears it afterwards.
TEST_F(NetStatus, OnlineFlagIsSetBySevenAndNeverCleared) {
  struct Step {
    uint8_t status;
    int online;
  };
  // Statuses 3 and 11 leave the flag at 0. After 7, the statuses 12, 5 and 0 leave it at 1.
  for (const Step& s : {Step{3, 0}, Step{11, 0}, Step{7, 1}, Step{12, 1}, Step{5, 1}, Step{0, 1}}) {
    IPC_APP_net_status_cb(s.status);
    EXPECT_EQ(IsMqttOnline(), s.online) << "after status " << int(s.status);
    if (s.status == 7) {
      // The LEDs are checked only after status 7.
      EXPECT_EQ(GetLedStatus(), kLedOnline);
    }
  }
}

class ClockSync : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    // The real-time clock is read over I2C, which needs this set-up.
    I2cInit();
  }
};

// The system clock runs in local time: UTC + zone + the daylight hour; the
// real-time clock gets the same local time.
TEST_F(ClockSync, ClockZoneAndRealTimeClockFollowTheCloud) {
  rec().serviceTime = 1700000000;
  rec().zone = 3600;
  // A zone of 3600 s, with daylight saving in force.
  rec().inDls = 1;
  ASSERT_EQ(IPC_APP_Sync_Utc_Time(), 0);
  // 3600 s of zone plus the 3600 s daylight hour give 7200.
  EXPECT_EQ(GetTimeZoneOffset(), 7200);
  const time_t local = 1700000000 + 7200;
  // Allows 2 s of slack for the time the sync and the check take.
  EXPECT_NEAR(double(plat_time(nullptr)), double(local), 2.0);
  RtcTime rtc{};
  ASSERT_EQ(PCF8563_GetTime(&rtc), 0);
  std::tm tm{};
  // The expected fields come from localtime_r of the expected local time.
  localtime_r(&local, &tm);
  EXPECT_EQ(rtc.year, tm.tm_year + 1900);
  EXPECT_EQ(rtc.month, tm.tm_mon + 1);
  EXPECT_EQ(rtc.day, tm.tm_mday);
  EXPECT_EQ(rtc.hour, tm.tm_hour);
  // Minutes and seconds are compared as seconds of the hour, within 2.
  EXPECT_NEAR(rtc.minute * 60 + rtc.second, tm.tm_min * 60 + tm.tm_sec, 2);
}

TEST_F(ClockSync, FailuresChangeNothing) {
  struct Case {
    int timeResult, dlsResult, expected;
  };
  rec().serviceTime = 1700000000;
  rec().zone = -18000;
  // A failed service-time read returns its own -905. A failed daylight read returns -2, although
  // the time itself was read.
  for (const Case& c : {Case{-905, 0, -905}, Case{0, -2, -2}}) {
    rec().serviceTimeResult = c.timeResult;
    rec().dlsResult = c.dlsResult;
    const size_t clockSets = events("clock").size();
    EXPECT_EQ(IPC_APP_Sync_Utc_Time(), c.expected);
    // In both cases the zone offset stays 0 and no clock event is logged.
    EXPECT_EQ(GetTimeZoneOffset(), 0);
    EXPECT_EQ(events("clock").size(), clockSets);
  }
}

}  // namespace
