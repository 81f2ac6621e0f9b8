/*
 * Exercises the ring buffer's C API case by case and inspects its state directly through
 * g_ringBufferChannels. Every frame comes from make_payload with the fixture's running counter. A
 * read is therefore turned back into that number and compared with the frame the reading rules
 * predict, with -1 meaning no node or torn bytes. The counter is shared by all channels, so
 * interleaved video and audio appends get consecutive numbers. Helper threads append while the
 * test thread blocks in a read, and TearDown resets the buffer so the next test can initialise the
 * same channels.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/ring_buffer/frame_payload.h"
#include "tests/ring_buffer/ring_reset.h"
#include "zubo_base/uni_time.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUser = E_USER_CLOUD_RECORD;

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

ring_buffer_channel_t& channel(int ch) { return g_ringBufferChannels[ch]; }
// head() is the node at headIndex, which holds the frame just appended, as the wrap test checks.
ring_buffer_node_t& head(int ch) { return channel(ch).nodes[channel(ch).headIndex.load()]; }

struct RingBufferTest : ::testing::Test {
  uint32_t counter = 0;  // of the next frame appended by this fixture, on any channel

  void TearDown() override { reset_ring_buffer(); }

  // Appends a numbered frame; returns its number.
  uint32_t put(int ch, uint32_t type, uint32_t size = 1000) {
    // The pts is counter × 40000 µs, one frame every 40 ms.
    std::vector<uint8_t> frame = make_payload(counter, size);
    EXPECT_EQ(zubo_ipc_ring_buffer_append_data(ch, frame.data(), size, type, counter * 40000ull), 0);
    return counter++;
  }
  // A group of pictures: one I frame and n - 1 P frames.
  void put_gop(int ch, int n, uint32_t size = 1000) {
    for (int i = 0; i < n; ++i) put(ch, i == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, size);
  }
  // A null node and a node whose bytes fail the header check both map to -1.
  static int64_t number(const ring_buffer_node_t* node) {
    return node == nullptr ? -1 : payload_counter(node->data, node->size);
  }
  static int64_t read_video(int ch = E_CHANNEL_VIDEO, int user = kUser, int retry = 0) {
    return number(zubo_ipc_ring_buffer_get_video_frame(ch, user, retry));
  }
  static int64_t read_audio(int ch = E_CHANNEL_AUDIO, int user = kUser) {
    return number(zubo_ipc_ring_buffer_get_audio_frame(ch, user, 0));
  }
  // Appends from another thread after a delay, as the encoder would.
  std::thread put_later(int ch, std::vector<uint32_t> types, int delayMs) {
    // The thread calls put, which advances the fixture's counter, so the caller must join it
    // before appending itself.
    return std::thread([this, ch, types, delayMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      for (uint32_t type : types) put(ch, type);
    });
  }
};

TEST_F(RingBufferTest, ChannelsAreSizedFromBitrateFpsAndSeconds) {
  struct Case { int ch; uint32_t bitrate; uint32_t nodes, pool, maxFrame; };
  // The expected figures follow bitrate × 128 bytes a second over the default 10 seconds: 1024 ×
  // 128 × 10 = 1310720, 512 gives 655360 and 125 gives 160000. The node count is 25 fps × 10 s =
  // 250.
  for (const Case c : {Case{0, 1024, 250, 1310720, 196608}, Case{1, 512, 250, 655360, 98304},
                       Case{9, 125, 250, 160000, 23936}}) {
    ASSERT_EQ(zubo_ipc_ring_buffer_init(c.ch, c.bitrate, 25, 0, nullptr), 0);
    EXPECT_EQ(channel(c.ch).nodeCount, c.nodes);
    EXPECT_EQ(channel(c.ch).poolSize, c.pool);
    EXPECT_EQ(channel(c.ch).maxFrameSize, c.maxFrame);
    EXPECT_EQ(channel(c.ch).seconds, 10u);
  }
  EXPECT_EQ(zubo_ipc_ring_buffer_inited_channel_cnt(), 2);
  // 196608 is channel 0's maximal frame size, the largest of the three channels.
  EXPECT_EQ(zubo_ipc_ring_buffer_get_max_frame_size(), 196608u);
  EXPECT_EQ(zubo_ipc_ring_buffer_get_max_buf_secs(), 10);
  EXPECT_EQ(zubo_ipc_ring_buffer_set_max_frame_size(1, 50000), 0);
  EXPECT_EQ(channel(1).maxFrameSize, 50000u);
}

TEST_F(RingBufferTest, InitRefusesBadArgumentsAndASecondInit) {
  struct Case { int ch; uint32_t bitrate, fps, seconds; int result; };
  // Each bad case returns -2 and leaves channel 0 free, so the 2048 kbit/s, 3 s case succeeds. The
  // last case then meets an initialised channel and gets -1, so the list order matters.
  for (const Case c : {Case{16, 1024, 25, 0, -2}, Case{-1, 1024, 25, 0, -2}, Case{0, 0, 25, 0, -2},
                       Case{0, 2049, 25, 0, -2}, Case{0, 1024, 0, 0, -2}, Case{0, 1024, 25, 11, -2},
                       Case{0, 2048, 25, 3, 0}, Case{0, 1024, 25, 0, -1}}) {
    EXPECT_EQ(zubo_ipc_ring_buffer_init(c.ch, c.bitrate, c.fps, c.seconds, nullptr), c.result)
        << c.ch << " " << c.bitrate << " " << c.fps << " " << c.seconds;
  }
  // 3 seconds × 25 fps gives 75 nodes, against 250 for the 10-second default.
  EXPECT_EQ(channel(0).seconds, 3u);
  EXPECT_EQ(channel(0).nodeCount, 75u);
}

TEST_F(RingBufferTest, ChannelNotInitialisedFailsAndPollingCallsSleep) {
  // An uninitialised channel in range gives -1, while channel 16 gives -2. The frame getters poll
  // for at least 100 ms before returning nullptr.
  EXPECT_EQ(zubo_ipc_ring_buffer_get_max_frame_size(), 0xFFFFFFFFu);
  EXPECT_EQ(zubo_ipc_ring_buffer_get_max_buf_secs(), -1);
  EXPECT_EQ(zubo_ipc_ring_buffer_set_max_frame_size(0, 1), -1);
  uint8_t byte = 0;
  EXPECT_EQ(zubo_ipc_ring_buffer_append_data(0, &byte, 1, E_VIDEO_I_FRAME, 0), -1);
  EXPECT_EQ(zubo_ipc_ring_buffer_append_data(16, &byte, 1, E_VIDEO_I_FRAME, 0), -2);
  EXPECT_EQ(zubo_ipc_ring_buffer_if_delay(0, kUser), 0);
  EXPECT_EQ(zubo_ipc_ring_buffer_anchor_user(0, kUser, 10, 0), -1);
  auto start = Clock::now();
  EXPECT_EQ(zubo_ipc_ring_buffer_get_video_frame(0, kUser, 0), nullptr);
  EXPECT_GE(elapsed_ms(start), 100);
  start = Clock::now();
  EXPECT_EQ(zubo_ipc_ring_buffer_get_audio_frame(9, kUser, 0), nullptr);
  EXPECT_GE(elapsed_ms(start), 100);
}

TEST_F(RingBufferTest, BadChannelOrUserIsRefusedAtOnce) {
  ASSERT_EQ(zubo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  ASSERT_EQ(zubo_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
  put_gop(0, 2);
  put(9, E_AUDIO_FRAME);
  auto start = Clock::now();
  struct Case { int ch, user; };
  // Every refusal here is an argument error, and all of them together must finish in under 100 ms,
  // so none may fall into the polling sleep.
  for (const Case c : {Case{8, 0}, Case{9, 0}, Case{-1, 0}, Case{0, 16}, Case{0, -1}}) {
    EXPECT_EQ(zubo_ipc_ring_buffer_get_video_frame(c.ch, c.user, 0), nullptr);
  }
  for (const Case c : {Case{16, 0}, Case{-1, 0}, Case{0, 16}, Case{0, -1}}) {
    EXPECT_EQ(zubo_ipc_ring_buffer_anchor_user(c.ch, c.user, 1, 0), -2);
  }
  for (const Case c : {Case{8, 0}, Case{0, 0}, Case{16, 0}, Case{9, 16}}) {
    EXPECT_EQ(zubo_ipc_ring_buffer_get_audio_frame(c.ch, c.user, 0), nullptr);
  }
  EXPECT_EQ(zubo_ipc_ring_buffer_find_pre_video_by_frame(9, 1), nullptr);
  EXPECT_EQ(zubo_ipc_ring_buffer_find_pre_audio_by_frame(0, 1), nullptr);
  EXPECT_EQ(zubo_ipc_ring_buffer_sync_audio_channel(16), -2);
  EXPECT_EQ(zubo_ipc_ring_buffer_sync_audio_channel(kUser), -2);  // never anchored
  EXPECT_EQ(zubo_ipc_ring_buffer_frame_intact(0, 16), 0);
  EXPECT_LT(elapsed_ms(start), 100);
}

TEST_F(RingBufferTest, OversizedFramesAreRefusedAndLeaveTheChannelAlone) {
  ASSERT_EQ(zubo_ipc_ring_buffer_init(0, 1024, 25, 1, nullptr), 0);  // pool 131072, max frame 196608
  std::vector<uint8_t> frame(196609);
  // 196609 is one byte over the maximal frame and gets -2. 150000 is within the maximum but larger
  // than the 131072-byte pool and gets -1. Neither refusal moves seqNo or tailOffset, and a frame
  // exactly the pool size is still taken.
  EXPECT_EQ(zubo_ipc_ring_buffer_append_data(0, frame.data(), 196609, E_VIDEO_I_FRAME, 0), -2);
  EXPECT_EQ(zubo_ipc_ring_buffer_append_data(0, frame.data(), 150000, E_VIDEO_I_FRAME, 0), -1);
  EXPECT_EQ(channel(0).seqNo, 0u);
  EXPECT_EQ(channel(0).tailOffset, 0u);
  EXPECT_EQ(zubo_ipc_ring_buffer_append_data(0, frame.data(), 131072, E_VIDEO_I_FRAME, 0), 0);
}

TEST_F(RingBufferTest, FramesGoInOrderAndWrapWhenTheyDoNotFitBeforeTheEnd) {
  ASSERT_EQ(zubo_ipc_ring_buffer_init(9, 125, 25, 1, nullptr), 0);  // pool 16000
  struct Case { uint32_t size, offset; };
  // A frame stays in place only when it ends before the pool end. 0 + 6000 and 6000 + 6000 fit.
  // 12000 + 4000 would reach 16000, so that frame wraps to 0. 4000 + 8000 ends at 12000, and 12000
  // + 5000 passes the end and wraps. 5000 + 10999 ends at 15999 and stays.
  for (const Case c : {Case{6000, 0}, Case{6000, 6000}, Case{4000, 0} /* would end exactly at the end */,
                       Case{8000, 4000}, Case{5000, 0}, Case{10999, 5000}}) {
    put(9, E_AUDIO_FRAME, c.size);
    EXPECT_EQ(head(9).data - channel(9).pool, c.offset) << c.size;
    // The head node must hold exactly the frame just put, whole.
    EXPECT_EQ(payload_counter(head(9).data, head(9).size), counter - 1);
  }
}

TEST_F(RingBufferTest, SequenceNumbersSkipZeroOnWrapAndSyncSeqOrdersChannels) {
  ASSERT_EQ(zubo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  ASSERT_EQ(zubo_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
  put(0, E_VIDEO_I_FRAME);
  EXPECT_EQ(head(0).seqNo, 1u);
  // The first frame gets sequence number 1. Forcing the channel to 0xFFFFFFFE makes the next one
  // 0xFFFFFFFF, and the one after that is 1, not 0.
  channel(0).seqNo = 0xFFFFFFFE;
  put(0, E_VIDEO_PB_FRAME);
  EXPECT_EQ(head(0).seqNo, 0xFFFFFFFFu);
  uint32_t videoSync = head(0).syncSeq;
  put(9, E_AUDIO_FRAME);
  // syncSeq counts across channels, so the audio frame in between takes videoSync + 1 and the next
  // video frame takes videoSync + 2.
  EXPECT_EQ(head(9).syncSeq, videoSync + 1);
  put(0, E_VIDEO_PB_FRAME);
  EXPECT_EQ(head(0).seqNo, 1u);
  EXPECT_EQ(head(0).syncSeq, videoSync + 2);
}

TEST_F(RingBufferTest, ReadBeforeTheFirstAppendSleepsAndReturnsNothing) {
  ASSERT_EQ(zubo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  ASSERT_EQ(zubo_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
  auto start = Clock::now();
  // Each read finds nothing and polls for about 100 ms, so together at least 200 ms pass.
  EXPECT_EQ(read_video(), -1);
  EXPECT_EQ(read_audio(), -1);
  EXPECT_GE(elapsed_ms(start), 200);
}

TEST_F(RingBufferTest, NewVideoReaderStartsAtTheNewestKeyFrameAndReadsOnInOrder) {
  ASSERT_EQ(zubo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  put_gop(0, 25);
  put_gop(0, 10);  // newest I frame is 25, head 34
  EXPECT_EQ(read_video(), 25);
  EXPECT_EQ(read_video(), 26);
  // A retry of 1 hands back the last frame again instead of advancing.
  EXPECT_EQ(read_video(0, kUser, 1), 26);  // retry
  for (int64_t n = 27; n <= 34; ++n) EXPECT_EQ(read_video(), n);
  // Past the head the reader gets nothing, yet its cursor stays intact and picks up 35 once it is
  // appended.
  EXPECT_EQ(read_video(), -1);
  EXPECT_EQ(zubo_ipc_ring_buffer_frame_intact(0, kUser), 1);
  put(0, E_VIDEO_PB_FRAME);
  EXPECT_EQ(read_video(), 35);
}

std::atomic<int> g_keyFrameRequests{0};

TEST_F(RingBufferTest, NewVideoReaderWithoutKeyFrameInReachWaitsForTheNextOne) {
  // The callback adds ch + 1, so each key-frame request on channel 0 adds exactly 1.
  ASSERT_EQ(zubo_ipc_ring_buffer_init(0, 1024, 25, 0, [](int ch) { g_keyFrameRequests += ch + 1; }), 0);
  put_gop(0, 80);  // the I frame lies 80 frames back, beyond 3 x fps
  // The encoder answers the reader's key-frame request; appending earlier would
  // put an I frame within the reader's reach and it would not wait at all.
  std::thread writer([this] {
    auto start = Clock::now();
    while (g_keyFrameRequests.load() == 0 && elapsed_ms(start) < 5000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (uint32_t type : {E_VIDEO_PB_FRAME, E_VIDEO_PB_FRAME, E_VIDEO_I_FRAME, E_VIDEO_PB_FRAME}) put(0, type);
  });
  EXPECT_EQ(read_video(), 82);
  writer.join();
  EXPECT_EQ(g_keyFrameRequests.load(), 1);
  EXPECT_EQ(read_video(), 83);
}

TEST_F(RingBufferTest, KeyFrameWaitIsBoundedByTheBufferLength) {
  ASSERT_EQ(zubo_ipc_ring_buffer_init(0, 1024, 25, 1, nullptr), 0);
  for (int i = 0; i < 5; ++i) put(0, E_VIDEO_PB_FRAME);
  auto start = Clock::now();
  // Only P frames exist and none follow, so the key-frame wait runs to the 1-second buffer length
  // and then returns nothing.
  EXPECT_EQ(read_video(), -1);
  EXPECT_GE(elapsed_ms(start), 990);  // the library counts whole milliseconds
  EXPECT_LT(elapsed_ms(start), 3000);
}

// A reader holds frame 0 (an I frame) while the writer appends `count` frames of
// `size` bytes and then an I frame.
TEST_F(RingBufferTest, LaggingVideoReaderSkipsToTheNextKeyFrame) {
  struct Case { const char* why; uint32_t size; int count; bool lags, intact; };
  // The head ends count + 1 frames past the held frame 0: 201 is close enough, while 241 counts as
  // lagging. In the last case eight 150000-byte frames leave the tail at 1200000. Since 1200000 +
  // 196608 passes the 1310720 pool end, a maximal next frame could wrap to offset 0, where frame 0
  // lies.
  const Case cases[] = {
      {"close behind", 1000, 200, false, true},
      {"sequence numbers too far behind", 1000, 240, true, true},
      {"bytes within one maximal frame of the writer", 150000, 6, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // &c - cases is 0, 1 or 2, so each case gets its own channel without a reset in between.
    int ch = static_cast<int>(&c - cases);  // a fresh channel per case
    ASSERT_EQ(zubo_ipc_ring_buffer_init(ch, 1024, 25, 0, nullptr), 0);
    uint32_t first = put(ch, E_VIDEO_I_FRAME, c.size);
    ASSERT_EQ(read_video(ch), first);
    for (int i = 0; i < c.count; ++i) put(ch, E_VIDEO_PB_FRAME, c.size);
    uint32_t key = put(ch, E_VIDEO_I_FRAME, c.size);
    EXPECT_EQ(zubo_ipc_ring_buffer_if_delay(ch, kUser), c.lags ? 1 : 0);
    EXPECT_EQ(zubo_ipc_ring_buffer_frame_intact(ch, kUser), c.intact ? 1 : 0);
    // A lagging reader jumps to the new key frame, while the others read on from frame 1.
    EXPECT_EQ(read_video(ch), c.lags ? key : first + 1);
  }
}

TEST_F(RingBufferTest, LaggingVideoReaderWaitsUntilTheNewestFrameIsAKeyFrame) {
  ASSERT_EQ(zubo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  put(0, E_VIDEO_I_FRAME);
  ASSERT_EQ(read_video(), 0);
  for (int i = 0; i < 245; ++i) put(0, E_VIDEO_PB_FRAME);
  std::thread writer = put_later(0, {E_VIDEO_PB_FRAME, E_VIDEO_I_FRAME}, 50);
  EXPECT_EQ(read_video(), 247);
  writer.join();
}

TEST_F(RingBufferTest, AudioReadersStartAndResumeAtTheNewestFrame) {
  ASSERT_EQ(zubo_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
  for (int i = 0; i < 3; ++i) put(9, E_AUDIO_FRAME);
  // Audio has no key frames, so a new reader starts at the newest frame, 2.
  EXPECT_EQ(read_audio(), 2);
  EXPECT_EQ(read_audio(), -1);
  for (int i = 0; i < 240; ++i) put(9, E_AUDIO_FRAME);
  // After 240 more frames the old cursor is far behind, so the reader jumps to the newest frame,
  // 242, instead of 3. A second new user lands there too.
  EXPECT_EQ(read_audio(), 242);
  EXPECT_EQ(read_audio(9, kUser + 1), 242);
}

TEST_F(RingBufferTest, PreRecordSearchFindsTheKeyFrameAtOrBeyondTheFramesAsked) {
  ASSERT_EQ(zubo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  for (int i = 0; i < 4; ++i) put_gop(0, 25);  // I frames 0, 25, 50, 75; head 99
  struct Case { int frames; int64_t found; };
  for (const Case c : {Case{0, 75}, Case{1, 75}, Case{25, 75}, Case{26, 50}, Case{30, 50}, Case{200, 0},
                       Case{215, 0}, Case{216, -1}}) {
    EXPECT_EQ(number(zubo_ipc_ring_buffer_find_pre_video_by_frame(0, c.frames)), c.found) << c.frames;
  }
  EXPECT_EQ(number(zubo_ipc_ring_buffer_get_pre_video_frame(0, kUser, 30)), 50);
  EXPECT_EQ(read_video(), 51);  // the cursor was put on the found node
}

TEST_F(RingBufferTest, PreRecordSearchStopsAtFramesWithAFarOffTimestamp) {
  ASSERT_EQ(zubo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  ASSERT_EQ(zubo_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
  std::vector<uint8_t> frame = make_payload(0, 1000);
  uint64_t now = uni_time_get_posix_ms();
  // old lies 10001 seconds before now in posix milliseconds. The search stops there, so the later
  // P frame alone gives no key frame and both video calls return nullptr.
  uint64_t old = now - 10001ull * 1000;
  zubo_ipc_ring_buffer_append_data_with_timestamp(0, frame.data(), 1000, E_VIDEO_I_FRAME, 0, old);
  zubo_ipc_ring_buffer_append_data_with_timestamp(0, frame.data(), 1000, E_VIDEO_PB_FRAME, 0, now);
  EXPECT_EQ(zubo_ipc_ring_buffer_find_pre_video_by_frame(0, 5), nullptr);
  EXPECT_EQ(zubo_ipc_ring_buffer_get_pre_video_frame(0, kUser, 5), nullptr);
  for (int i = 0; i < 3; ++i) zubo_ipc_ring_buffer_append_data_with_timestamp(9, frame.data(), 1000, E_AUDIO_FRAME, 0, i == 0 ? old : now);
  EXPECT_EQ(zubo_ipc_ring_buffer_find_pre_audio_by_frame(9, 2), &head(9));  // the old one: head instead
  // One frame back from the third audio frame is the second, whose sequence number is 2.
  EXPECT_EQ(zubo_ipc_ring_buffer_find_pre_audio_by_frame(9, 1)->seqNo, 2u);
}

TEST_F(RingBufferTest, PreRecordAudioStepsBackAndQuickStartsAtTheFirstFrame) {
  ASSERT_EQ(zubo_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
  EXPECT_EQ(zubo_ipc_ring_buffer_find_pre_audio_by_frame(9, 1), nullptr);  // no data yet
  for (int i = 0; i < 50; ++i) put(9, E_AUDIO_FRAME);
  struct Case { int frames; int64_t found; };
  // Audio steps back exactly n frames from head 49, so 10 gives 39. Requests past frame 0, up to
  // 200, clamp to it, and 216 gives nothing.
  for (const Case c : {Case{0, 49}, Case{10, 39}, Case{49, 0}, Case{50, 0}, Case{200, 0}, Case{216, -1}}) {
    EXPECT_EQ(number(zubo_ipc_ring_buffer_find_pre_audio_by_frame(9, c.frames)), c.found) << c.frames;
  }
  EXPECT_EQ(number(zubo_ipc_ring_buffer_get_pre_audio_frame(9, kUser, 10)), 39);
  EXPECT_EQ(read_audio(), 40);
}

// Video and audio appended in turn, as the encoder and microphone threads do.
struct AnchorTest : RingBufferTest {
  void SetUp() override {
    ASSERT_EQ(zubo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
    ASSERT_EQ(zubo_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
    // More than the lag distance so far, so a stale cursor would look lagging.
    for (int i = 0; i < 300; ++i) put_av(i % 25 == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME);
  }
  // Video frame 2k, audio frame 2k + 1.
  void put_av(uint32_t videoType) {
    put(0, videoType);
    put(9, E_AUDIO_FRAME);
  }
};

TEST_F(AnchorTest, AnchoredUserReadsTheKeyFrameAndTheAudioAppendedAfterIt) {
  // Video frames: step i is video 2i; I frames at i = 275 (video 550) and 250 (500).
  EXPECT_EQ(zubo_ipc_ring_buffer_anchor_user(0, kUser, 30, 0), 0);
  // 30 frames back from step 299 reaches step 270, and the key frame at or before it is step 250,
  // video 500. Audio resumes with 501, the frame appended right after it.
  EXPECT_EQ(read_video(), 500);
  EXPECT_EQ(read_video(), 502);
  EXPECT_EQ(read_audio(), 501);
  EXPECT_EQ(read_audio(), 503);
  EXPECT_EQ(g_userSyncSeq[kUser], 0u);  // taken by the audio sync
}

// The anchor syncs audio the moment it finds the key frame, so the writer ends
// with that key frame: whatever the timing, no audio follows it yet and the
// sync takes the newest audio frame, older than the key frame.
TEST_F(AnchorTest, NoRepeatWaitsForTheKeyFrameAfterTheOneAlreadyRead) {
  ASSERT_EQ(zubo_ipc_ring_buffer_anchor_user(0, kUser, 1, 0), 0);
  ASSERT_EQ(read_video(), 550);  // audio was synced to 551
  std::thread writer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    put_av(E_VIDEO_PB_FRAME);
    put(0, E_VIDEO_I_FRAME);
  });
  EXPECT_EQ(zubo_ipc_ring_buffer_anchor_user(0, kUser, 1, 1), 0);
  writer.join();
  EXPECT_EQ(read_video(), 602);
  EXPECT_EQ(read_audio(), 601);  // re-synced: not the 551 of the first anchor
  put(9, E_AUDIO_FRAME);
  EXPECT_EQ(read_audio(), 603);
}

// The anchor syncs audio while the audio head holds no frame (the microphone's
// first frame not yet appended, or the buffer just cleaned): audio starts with
// the next frame appended, never with the empty node.
TEST_F(RingBufferTest, AudioSyncedOntoAnEmptyHeadStartsWithTheNextFrame) {
  for (const bool cleaned : {false, true}) {
    SCOPED_TRACE(cleaned ? "buffer cleaned" : "nothing appended yet");
    reset_ring_buffer();
    ASSERT_EQ(zubo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
    ASSERT_EQ(zubo_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
    if (cleaned) {
      put(9, E_AUDIO_FRAME);
      zubo_ipc_ring_buffer_clean_user_state_and_buffer(9, kUser);
    }
    const uint32_t key = put(0, E_VIDEO_I_FRAME);
    ASSERT_EQ(zubo_ipc_ring_buffer_anchor_user(0, kUser, 1, 0), 0);
    const uint32_t first = put(9, E_AUDIO_FRAME);
    EXPECT_EQ(read_video(), key);
    EXPECT_EQ(read_audio(), first);
    // After the first audio frame the reader sits at the head, so it gets nothing until second is
    // appended.
    EXPECT_EQ(read_audio(), -1);
    const uint32_t second = put(9, E_AUDIO_FRAME);
    EXPECT_EQ(read_audio(), second);
  }
}

TEST_F(AnchorTest, AudioChannelAnchorsWithoutSync) {
  EXPECT_EQ(zubo_ipc_ring_buffer_anchor_user(9, kUser, 10, 0), 0);
  // Audio numbers run every other counter value, so ten frames back from 599 is 579. No key-frame
  // search is involved.
  EXPECT_EQ(read_audio(), 579);
  // Channel 8 is not initialised in this fixture.
  EXPECT_EQ(zubo_ipc_ring_buffer_anchor_user(8, kUser, 10, 0), -1);
}

TEST_F(AnchorTest, AnchorToNodeContinuesAfterTheNode) {
  ring_buffer_node_t* node = zubo_ipc_ring_buffer_find_pre_video_by_frame(0, 60);
  // 60 frames back from step 299 reaches step 240, and the key frame at or before it is step 225,
  // video 450.
  ASSERT_EQ(number(node), 450);
  zubo_ipc_ring_buffer_anchor_user_to_node(0, kUser, nullptr);
  EXPECT_EQ(channel(0).users[kUser].status, static_cast<uint32_t>(E_USER_NEW));
  // The cursor is put on the node itself, so the next read is the frame after it, 452, not 450
  // again.
  zubo_ipc_ring_buffer_anchor_user_to_node(0, kUser, node);
  EXPECT_EQ(read_video(), 452);
}

TEST_F(RingBufferTest, CleanStateRestartsAtTheNewestKeyFrame) {
  ASSERT_EQ(zubo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  put_gop(0, 30);
  put_gop(0, 3);  // I frame 30
  ASSERT_EQ(read_video(), 30);
  ASSERT_EQ(read_video(), 31);
  // The user's seqNo stays at the last frame read, 31, but the next read restarts from the newest
  // key frame, 30, as for a new reader.
  zubo_ipc_ring_buffer_clean_user_state(0, kUser);
  EXPECT_EQ(channel(0).users[kUser].seqNo, head(0).seqNo - 1);  // kept
  EXPECT_EQ(read_video(), 30);
}

TEST_F(RingBufferTest, CleanBufferMakesNewReadersWaitForTheNextKeyFrame) {
  ASSERT_EQ(zubo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  put_gop(0, 5);
  put_gop(0, 5);  // buffered I frames 0 and 5
  zubo_ipc_ring_buffer_clean_user_state_and_buffer(0, kUser);
  std::thread writer = put_later(0, {E_VIDEO_PB_FRAME, E_VIDEO_I_FRAME}, 50);
  EXPECT_EQ(read_video(0, kUser + 1), 11);
  writer.join();
}

}  // namespace
