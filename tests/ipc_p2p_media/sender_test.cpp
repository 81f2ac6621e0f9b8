// The sender's frame headers and the argument checks of the sending routines,
// in-process; the speaker task's reverse maps and timing rule.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/ipc_p2p_media/media_service.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_h264_rtp.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_playback.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_sender.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_speaker.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"

namespace p2p_media_test {
namespace {

// Little-endian fields written into a header image at their offsets.
struct Image {
  // Every header image starts as 36 zero bytes, the longest header the packer writes, so a row's
  // expected bytes beyond a short header stay zero.
  Bytes b = Bytes(36, 0);
  Image& u16(size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
    return *this;
  }
  // Wider fields are built from 16-bit halves, low half first: u32(0, 0x11223344) puts 44 33 22 11
  // at offsets 0..3, and u64 writes its low word at the offset and its high word four bytes later.
  Image& u32(size_t at, uint32_t v) { return u16(at, static_cast<uint16_t>(v)).u16(at + 2, static_cast<uint16_t>(v >> 16)); }
  Image& u64(size_t at, uint64_t v) { return u32(at, static_cast<uint32_t>(v)).u32(at + 4, static_cast<uint32_t>(v >> 32)); }
};

TEST_F(MediaServiceTest, FrameHeadersDescribeTheSlotsStreams) {
  ASSERT_EQ(start_media_service(), 0);
  // The packer reads its request ids, time stamps, key flag and live mode from the slot it is
  // given, so the test writes them into slot 1 directly and packs for slot 1 below.
  ipc_p2p_session_t& slot = p2p_slots()[1];
  slot.video_req_id = 0x11223344;
  slot.audio_req_id = 0x55667788;
  slot.video_ts = 0x0102030405060708ull;
  slot.audio_ts = 1797100000123ull;
  struct Row {
    const char* name;
    int audio;
    int key;
    uint32_t liveMode;
    uint32_t length;
    Bytes want;
  };
  // Each video header carries the video request id at 0 and the video time stamp at 8; an extended
  // one adds the u32 8 at 16 and the u16 1 at 24, and rows that expect a picture size also add
  // width, height and rate at 26, 28 and 30.
  const auto video = [&](bool ext) {
    Image i;
    i.u32(0, 0x11223344).u64(8, 0x0102030405060708ull);
    if (ext) i.u32(16, 8).u16(24, 1);
    return i;
  };
  const std::vector<Row> rows = {
      {"P frame", 0, 0, 2, 28, video(false).b},
      {"I frame, live mode 2: sub stream", 0, 1, 2, 36, video(true).u16(26, 640).u16(28, 360).u16(30, 25).b},
      {"I frame, live mode 4: main stream", 0, 1, 4, 36, video(true).u16(26, 1280).u16(28, 720).u16(30, 25).b},
      {"I frame, live mode 1: channel 2 (not enabled)", 0, 1, 1, 36, video(true).b},
      {"I frame, live mode 0", 0, 1, 0, 36, video(true).u16(26, 1280).u16(28, 720).u16(30, 25).b},
      {"I frame, live mode 16", 0, 1, 16, 36, video(true).u16(26, 1280).u16(28, 720).u16(30, 25).b},
      {"I frame, live mode 17", 0, 1, 17, 36, video(true).u16(26, 1280).u16(28, 720).u16(30, 25).b},
      {"audio: PCM 8 kHz, 16 bits, mono", 1, 1, 2, 36,
       Image().u32(0, 0x55667788).u64(8, 1797100000123ull).u32(16, 8).u16(24, 2).u16(26, 0).u16(28, 0).u16(30, 1).b},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    slot.key_frame = row.key;
    slot.live_mode = row.liveMode;
    // The 0xEE fill makes any byte within the returned length that the packer skipped differ from
    // the zeroed expectation.
    Bytes header(36, 0xEE);
    uint32_t len = 0;
    ASSERT_EQ(__p2p_ext_protocol_pack(1, row.audio, header.data(), &len), 0);
    ASSERT_EQ(len, row.length);
    EXPECT_EQ(Bytes(header.begin(), header.begin() + len), Bytes(row.want.begin(), row.want.begin() + len));
  }
  Bytes header(36);
  uint32_t len = 0;
  // Slot 6 is refused, as are a null header buffer and a null length pointer, each with -1.
  EXPECT_EQ(__p2p_ext_protocol_pack(6, 0, header.data(), &len), -1);
  EXPECT_EQ(__p2p_ext_protocol_pack(0, 0, nullptr, &len), -1);
  EXPECT_EQ(__p2p_ext_protocol_pack(0, 0, header.data(), nullptr), -1);
}

TEST_F(MediaServiceTest, SendingRoutinesRefuseBadInput) {
  ASSERT_EQ(start_media_service(), 0);
  // A zero size would make every frame too large, so the largest RTP frame size must be known
  // before the size limits are tested.
  const uint32_t max = zubo_ipc_rtp_max_frame_size();
  ASSERT_NE(max, 0u);
  Bytes big(max + 1, 0);
  // With big[3] set, big begins 00 00 00 01, so the oversized buffer starts like an H.264 start
  // code.
  big[3] = 1;
  const uint8_t frame[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
  struct Row {
    const char* name;
    int rc;
    int want;
  };
  PlaybackVideoFrame video{MEDIA_CODEC_VIDEO_H264, 1, const_cast<uint8_t*>(frame), sizeof frame, 0, 1000};
  PlaybackAudioFrame audio{MEDIA_CODEC_AUDIO_PCM, 8000, 16, 0, big.data(), 320, 0, 1000};
  PlaybackVideoFrame h265 = video;
  h265.codec = MEDIA_CODEC_VIDEO_H265;
  // All calls run in the order listed while the vector is built, before any result is checked; bad
  // arguments give -2, a free slot or absent playback gives -1, and a push with nobody watching or
  // listening returns 0.
  const std::vector<Row> rows = {
      {"H.264 without data", __p2p_pack_h264_rtp_and_send(nullptr, 8, 0), -2},
      {"H.264 slot 6 of 6", __p2p_pack_h264_rtp_and_send(frame, 8, 6), -2},
      {"H.264 frame above the largest", __p2p_pack_h264_rtp_and_send(big.data(), max + 1, 0), -2},
      {"H.265 without data", __p2p_pack_h265_rtp_and_send(nullptr, 8, 0), -2},
      {"PCM without data", __p2p_pack_g711_rtp_and_send(nullptr, 8, 129, 0), -2},
      {"PCM of 1331 bytes", __p2p_pack_g711_rtp_and_send(big.data(), 1331, 129, 0), -2},
      {"AAC slot 6", __p2p_pack_aac_rtp_and_send(big.data(), 8, 6), -2},
      {"write on channel 3", __p2p_send_rtp_data(0, 3), -2},
      {"write for slot 6", __p2p_send_rtp_data(6, 1), -2},
      {"write for a slot without session", __p2p_send_rtp_data(0, 1), 0},
      {"live push without frame", zubo_ipc_live_send_video_frame(nullptr), -2},
      {"live push of H.265", zubo_ipc_live_send_video_frame(&h265), -2},
      {"live push with nobody watching", zubo_ipc_live_send_video_frame(&video), 0},
      {"live audio push without frame", zubo_ipc_live_send_audio_frame(nullptr), -2},
      {"live audio push with nobody listening", zubo_ipc_live_send_audio_frame(&audio), 0},
      {"playback push for slot 6", zubo_ipc_playback_send_video_frame(6, &video), -2},
      {"playback push without frame", zubo_ipc_playback_send_video_frame(0, nullptr), -2},
      {"playback push to a free slot", zubo_ipc_playback_send_video_frame(0, &video), -1},
      {"playback audio to a free slot", zubo_ipc_playback_send_audio_frame(0, &audio), -1},
      {"playback audio without frame", zubo_ipc_playback_send_audio_frame(0, nullptr), -2},
      {"finish for slot 6", zubo_ipc_playback_send_finish(6), -2},
      {"finish of a free slot", zubo_ipc_playback_send_finish(0), 0},
      {"download data without record", zubo_ipc_4_app_download_data(0, nullptr, frame), -2},
      {"download status for slot 6", zubo_ipc_4_app_download_status(6, 100), -2},
      {"download status of a free slot", zubo_ipc_4_app_download_status(0, 100), -1},
      {"fragment end without fragment", zubo_ipc_playback_send_fragment_end(0, nullptr), -2},
  };
  for (const Row& row : rows) EXPECT_EQ(row.rc, row.want) << row.name;
  // The earlier finish for free slot 0 returned 0 and must not have moved the slot out of
  // P2P_SLOT_FREE.
  EXPECT_EQ(p2p_slots()[0].state.load(), P2P_SLOT_FREE) << "finish leaves a free slot free";
}

// No fixture starts the media service here, so the four pushes and the download status answer -1,
// whereas finish checks the slot table first and answers -2.
TEST(SendingBeforeInit, PushesNeedTheService) {
  const uint8_t frame[] = {0, 0, 0, 1, 0x65, 1};
  PlaybackVideoFrame video{MEDIA_CODEC_VIDEO_H264, 1, const_cast<uint8_t*>(frame), sizeof frame, 0, 1000};
  PlaybackAudioFrame audio{MEDIA_CODEC_AUDIO_PCM, 8000, 16, 0, const_cast<uint8_t*>(frame), sizeof frame, 0, 1000};
  EXPECT_EQ(zubo_ipc_playback_send_video_frame(0, &video), -1);
  EXPECT_EQ(zubo_ipc_playback_send_audio_frame(0, &audio), -1);
  EXPECT_EQ(zubo_ipc_live_send_video_frame(&video), -1);
  EXPECT_EQ(zubo_ipc_live_send_audio_frame(&audio), -1);
  EXPECT_EQ(zubo_ipc_4_app_download_status(0, 100), -1);
  EXPECT_EQ(zubo_ipc_playback_send_finish(0), -2);  // no slot table yet
}

// Codes 128 to 137 map onto 100 to 109 and codes outside that range, such as 127 or 140, fall back
// to 101; sample index 9 gives 0, data-bits index 2 gives 16 like index 1, and channel value 2
// gives 0 like value 0.
TEST(TalkBackMaps, ReceivedCodesBecomeTheApplicationsValues) {
  struct Row {
    uint32_t (*map)(uint32_t);
    uint32_t in, out;
  };
  const Row rows[] = {
      {__p2p_audio_codec_trans2, 128, 100},   {__p2p_audio_codec_trans2, 133, 105},   {__p2p_audio_codec_trans2, 137, 109},
      {__p2p_audio_codec_trans2, 127, 101},   {__p2p_audio_codec_trans2, 140, 101},   {__p2p_audio_sample_trans2, 0, 8000},
      {__p2p_audio_sample_trans2, 1, 11000},  {__p2p_audio_sample_trans2, 4, 22000},  {__p2p_audio_sample_trans2, 7, 44000},
      {__p2p_audio_sample_trans2, 8, 48000},  {__p2p_audio_sample_trans2, 9, 0},      {__p2p_audio_databits_trans2, 0, 8},
      {__p2p_audio_databits_trans2, 1, 16},   {__p2p_audio_databits_trans2, 2, 16},   {__p2p_audio_channel_trans2, 0, 0},
      {__p2p_audio_channel_trans2, 1, 1},     {__p2p_audio_channel_trans2, 2, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(r.map(r.in), r.out) << "input " << r.in;
}

// The first packet of a talk-back sets the base; later ones may run at most 5 s
// ahead of the time since it (the difference taken unsigned).
TEST(TalkBackTiming, PacketsTooFarAheadOrBehindAreOverdue) {
  // Resetting the packet count makes the first row the base packet; the count then grows only for
  // packets that are not overdue.
  ipc_p2p_transfer_t* svc = p2p_transfer();
  svc->talk_pkt_cnt = 0;
  struct Row {
    uint32_t now, stamp;
    bool overdue;
    uint32_t count;
  };
  // Traced: row two has 100 ticks elapsed against a 6000 stamp lead, 5900 ahead, which is past
  // 5000; row three is 3900 ahead and counts; in row five, now wraps to 0xBB8, elapsed is still
  // 3000 and the lead is exactly 5000, while row six is one over.
  const Row rows[] = {
      {0xFFFFF000u, 50000, false, 1},          // the base, just before the clock wraps
      {0xFFFFF000u + 100, 56000, true, 1},    // 6 s ahead
      {0xFFFFF000u + 100, 54000, false, 2},   // 4 s ahead
      {0xFFFFF000u + 100, 49999, true, 2},    // before the first
      {0xFFFFF000u + 3000, 58000, false, 3},  // 8 s after 3 s: within 5 s, across the wrap
      {0xFFFFF000u + 3000, 58001, true, 3},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(__p2p_speak_overdue(1, rows[i].now, rows[i].stamp), rows[i].overdue) << "row " << i;
    EXPECT_EQ(svc->talk_pkt_cnt.load(), rows[i].count) << "row " << i;
  }
}

}  // namespace
}  // namespace p2p_media_test
