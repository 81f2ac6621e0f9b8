// Playback and download through the phone: pushed playback frames decode with the
// clip's picture count and carry the playback request id; a fragment's end and
// finish answer the playback request, finish refuses later pushes; a live start
// pauses playback; command 11 answers, the downloaded frames arrive in 1250-byte
// chunks behind their 32-byte headers, a failed buffer check is answered {0, 0, 2}.
// A recording the recorder made on the card is listed by the day query and plays,
// also after another phone queried another day.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "p2p/src/zubo_rtc.h"
#include "tests/ipc_p2p_media/media_service.h"
#include "tests/support/lines.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_h264_rtp.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_playback.h"

// The library's buffer check as this test executable links it (--wrap, see
// CMakeLists.txt): it fails for channel g_failCheckChannel while that is set.
std::atomic<int> g_failCheckChannel{-1};
extern "C" int __real__Z25zubo_p2p_rtc_check_bufferiiPiS_(int handle, int channel, int* sendExcess, int* recvExcess);
extern "C" int __wrap__Z25zubo_p2p_rtc_check_bufferiiPiS_(int handle, int channel, int* sendExcess, int* recvExcess) {
  if (channel == g_failCheckChannel.load()) return RTC_ERR_NO_SESSION;
  return __real__Z25zubo_p2p_rtc_check_bufferiiPiS_(handle, channel, sendExcess, recvExcess);
}

namespace p2p_media_test {
namespace {

using p2p_test::int_of;
using p2p_test::words_of;
using zubo_test::wait_for;

Bytes from_hex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

uint32_t le32(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; }
uint64_t le64(const Bytes& b, size_t at) { return le32(b, at) | uint64_t(le32(b, at + 4)) << 32; }

TEST_F(MediaServiceTest, PlaybackFramesReachThePhoneUntilFinish) {
  ASSERT_EQ(start_media_service(), 0);
  auto phone = logged_in_phone();
  ASSERT_TRUE(wait_for([&] { return alive() == 1; }));
  zubo_test::Json a = phone->cmd(7, 0, 800, {0, 0, 1797100000, 1797100060, 1797100010});
  ASSERT_TRUE(a);
  EXPECT_EQ(words_of(a.get()), (std::vector<uint32_t>{0, 1}));
  ASSERT_TRUE(wait_for([] { return p2p_test::events().count("ev 10 0,1797100000,1797100060,1797100010") == 1; }));
  a = phone->cmd(7, 0, 801, {0, 4});  // playback audio on
  ASSERT_TRUE(a);
  ASSERT_TRUE(wait_for([] { return p2p_test::events().count("ev 14 0") == 1; }));

  // 50 pictures of the sub stream from an IDR, time stamps in ms, pts 0.
  const uint64_t t0 = 1797100010000ull;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(push_playback_picture(i, t0), 0) << "picture " << i;
  }
  // PCM blocks: 1330 bytes go, 1331 are refused; codec 100 is sent as PCM too.
  Bytes pcm(1331, 0x5A);
  struct AudioRow {
    uint32_t codec, size;
    int rc;
  };
  const AudioRow rows[] = {{MEDIA_CODEC_AUDIO_PCM, 1330, 0}, {MEDIA_CODEC_AUDIO_PCM, 1331, -2}, {100, 320, 0},
                           {MEDIA_CODEC_AUDIO_G711U, 160, 0}, {102, 160, -1}};
  for (const AudioRow& r : rows) {
    PlaybackAudioFrame f{r.codec, 8000, 16, 0, pcm.data(), r.size, 0, t0};
    EXPECT_EQ(zubo_ipc_playback_send_audio_frame(0, &f), r.rc) << "codec " << r.codec << " size " << r.size;
  }
  const zubo_test::Json media = take_media(*phone, 15, "pb.h264", "", 50);
  ASSERT_TRUE(media);
  EXPECT_EQ(decode_errors(path("pb.h264")), "");
  EXPECT_EQ(frame_md5_count(path("pb.h264")), 50);
  const cJSON* frames = cJSON_GetObjectItemCaseSensitive(media.get(), "frames");
  ASSERT_EQ(cJSON_GetArraySize(frames), 50);
  for (int i = 0; i < 50; ++i) {
    const cJSON* f = cJSON_GetArrayItem(frames, i);
    EXPECT_EQ(int_of(f, "req"), 800);
    EXPECT_EQ(static_cast<uint64_t>(cJSON_GetObjectItemCaseSensitive(f, "ms")->valuedouble), t0 + 40ull * i);
  }
  std::vector<int> audioLens, audioPts;
  const cJSON* h = nullptr;
  cJSON_ArrayForEach(h, cJSON_GetObjectItemCaseSensitive(media.get(), "audio")) {
    audioLens.push_back(int_of(h, "len"));
    audioPts.push_back(int_of(h, "pt"));
    EXPECT_EQ(int_of(h, "req"), 801);
  }
  EXPECT_EQ(audioLens, (std::vector<int>{1330, 320, 160}));
  EXPECT_EQ(audioPts, (std::vector<int>{99, 99, 0}));

  // A fragment's end is answered on the playback request with sub-command 6.
  const TransferFragment fragment{1797100000, 1797100060};
  ASSERT_EQ(zubo_ipc_playback_send_fragment_end(0, &fragment), 0);
  a = phone->answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(int_of(a.get(), "req"), 800);
  EXPECT_EQ(int_of(a.get(), "sub"), 6);
  EXPECT_EQ(words_of(a.get()), (std::vector<uint32_t>{0, 6, 1797100000, 1797100060, 0}));

  // Finish: the playback request is answered {slot, 3}; later pushes get -6.
  ASSERT_EQ(zubo_ipc_playback_send_finish(0), 0);
  a = phone->answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(int_of(a.get(), "req"), 800);
  EXPECT_EQ(int_of(a.get(), "cmd"), 7);
  EXPECT_EQ(words_of(a.get()), (std::vector<uint32_t>{0, 3}));
  const h264_units::Unit& u = sub_[0];
  PlaybackVideoFrame f{MEDIA_CODEC_VIDEO_H264, 1, reinterpret_cast<uint8_t*>(const_cast<char*>(u.bytes.data())),
                       static_cast<uint32_t>(u.bytes.size()), 0, t0};
  EXPECT_EQ(zubo_ipc_playback_send_video_frame(0, &f), -6);
  EXPECT_EQ(zubo_ipc_playback_send_fragment_end(0, &fragment), -2)
      << "no playback after finish";

  // A new playback, then live view: playback is paused (event 11 before event 0)
  // and refuses pushes.
  p2p_test::events().clear();
  a = phone->cmd(7, 0, 802, {0, 0, 1797100000, 1797100060, 1797100000});
  ASSERT_TRUE(wait_for([] { return p2p_test::events().count("ev 10 ") == 1; }));
  EXPECT_EQ(zubo_ipc_playback_send_video_frame(0, &f), 0);
  a = phone->cmd(6, 0, 803, {0, 0});
  ASSERT_TRUE(wait_for([] { return p2p_test::events().count("ev 0 ") == 1; }));
  const int pause = p2p_test::events().first("ev 11 0");
  ASSERT_GE(pause, 0);
  EXPECT_LT(pause, p2p_test::events().first("ev 0 "));
  EXPECT_EQ(zubo_ipc_playback_send_video_frame(0, &f), -6);
}

// The day folder "YYYYMMDD" as year, month, day.
std::vector<uint32_t> date_of(const std::string& day) {
  return {static_cast<uint32_t>(std::stoul(day.substr(0, 4))), static_cast<uint32_t>(std::stoul(day.substr(4, 2))),
          static_cast<uint32_t>(std::stoul(day.substr(6, 2)))};
}

// The one recording a day query lists for date {year, month, day}: {start, end}.
std::vector<uint32_t> listed_recording(p2p_test::Phone& phone, uint32_t slot, const std::vector<uint32_t>& date) {
  const zubo_test::Json a = phone.cmd(3, 1, 820, {4, date[0], date[1], date[2]});
  if (!a) return {};
  const std::vector<uint32_t> w = words_of(a.get());
  EXPECT_EQ(w.size(), 9u);  // slot, date, one entry {type, start, end}, 0
  if (w.size() != 9u) return {};
  EXPECT_EQ((std::vector<uint32_t>(w.begin(), w.begin() + 6)),
            (std::vector<uint32_t>{slot, date[0], date[1], date[2], 1, 0}));
  EXPECT_GE(w[7] - w[6], 1u);
  EXPECT_LE(w[7] - w[6], 3u);
  return {w[6], w[7]};
}

// A recording the door station's recorder made on the card: the day query lists
// it, and its playback reaches the phone as the clip's pictures, also when
// another phone's day query came in between (the day list is shared).
TEST_F(MediaServiceTest, RecordingOnTheCardIsListedAndPlaysToThePhone) {
  ASSERT_EQ(start_media_service(), 0);
  use_application(true);
  constexpr int kPictures = 50;  // two seconds
  const std::string day = record_on_card(kPictures);
  ASSERT_EQ(day.size(), 8u) << day;
  const std::vector<uint32_t> date = date_of(day);
  auto phone = logged_in_phone();
  ASSERT_TRUE(wait_for([&] { return alive() == 1; }));
  auto other = logged_in_phone("other");
  ASSERT_TRUE(wait_for([&] { return alive() == 2; }));

  struct Row {
    const char* name;
    bool other_queries_between;
  };
  for (const Row row : {Row{"alone", false}, Row{"another day queried between", true}}) {
    SCOPED_TRACE(row.name);
    const std::vector<uint32_t> rec = listed_recording(*phone, 0, date);
    ASSERT_EQ(rec.size(), 2u);
    if (row.other_queries_between) {
      const uint32_t empty_day = date[2] == 1 ? 2u : 1u;
      const zubo_test::Json a = other->cmd(3, 1, 830, {4, date[0], date[1], empty_day});
      ASSERT_TRUE(a);
      EXPECT_EQ(words_of(a.get()), (std::vector<uint32_t>{1, date[0], date[1], empty_day, 0, 0}));  // none
    }
    zubo_test::Json a = phone->cmd(7, 0, 821, {0, 0, rec[0], rec[1], rec[0]});
    ASSERT_TRUE(a);
    EXPECT_EQ(words_of(a.get()), (std::vector<uint32_t>{0, 1}));
    const zubo_test::Json media = take_media(*phone, 15, "card.h264", "", kPictures);
    ASSERT_TRUE(media);
    EXPECT_EQ(decode_errors(path("card.h264")), "");
    EXPECT_EQ(frame_md5_count(path("card.h264")), kPictures);
    const cJSON* frames = cJSON_GetObjectItemCaseSensitive(media.get(), "frames");
    ASSERT_EQ(cJSON_GetArraySize(frames), kPictures);
    const cJSON* f = nullptr;
    cJSON_ArrayForEach(f, frames) EXPECT_EQ(int_of(f, "req"), 821);
  }
}

TEST_F(MediaServiceTest, DownloadIsAnsweredAndSentInChunks) {
  ASSERT_EQ(start_media_service(), 0);
  auto phone = logged_in_phone();
  ASSERT_TRUE(wait_for([&] { return alive() == 1; }));
  zubo_test::Json a = phone->cmd(11, 0, 900, {0, 0, 1797100000, 1797100060});
  ASSERT_TRUE(a);
  // P2P video codec, fps, width and height of channel 0; audio codec, sample
  // index, channel, databits index; 0; done.
  EXPECT_EQ(words_of(a.get()), (std::vector<uint32_t>{0, 18, 25, 1280, 720, 129, 0, 0, 1, 0, 3}));
  EXPECT_EQ(int_of(a.get(), "len"), 44);
  EXPECT_EQ(p2p_test::events().count("ev 19 0,1797100000,1797100060"), 1u);

  struct Row {
    uint32_t size;
    int chunks;
  };
  const Row rows[] = {{2468, 2}, {2469, 3}, {1218, 1}, {1219, 2}};
  // The device log from here on; never destroyed: device threads log until the process ends.
  static zubo_test::Lines& log = *new zubo_test::Lines;
  ASSERT_EQ(uni_log_set_usr_output([](const char* line, FILE*) { log.add(line); }), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    Bytes data(row.size);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + row.size);
    const uint32_t type = 1;
    const uint64_t ms = 1797100000500ull, us = 123456789ull;
    const media_frame_header_t record{type, row.size, ms, us};
    ASSERT_EQ(zubo_ipc_4_app_download_data(0, &record, data.data()), 0);
    const std::string line = "size[" + std::to_string(row.size) + "] totol len[" + std::to_string(row.size + 32) +
                             "] spilt[" + std::to_string(row.chunks) + "]";
    EXPECT_TRUE(wait_for([&] { return log.count(line) == 1; }, 5000)) << line;
    const zubo_test::Json got = phone->request(R"({"op":"take","channel":3,"n":)" + std::to_string(row.size + 32) + "}");
    ASSERT_TRUE(got);
    const Bytes wire = from_hex(cJSON_GetObjectItemCaseSensitive(got.get(), "hex")->valuestring);
    ASSERT_EQ(wire.size(), row.size + 32);
    EXPECT_EQ(le32(wire, 0), type);
    EXPECT_EQ(le32(wire, 4), row.size);
    EXPECT_EQ(le64(wire, 8), ms);
    EXPECT_EQ(le64(wire, 16), us);
    EXPECT_EQ(le32(wire, 24), 900u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), wire.begin() + 32));
  }
  // A failed buffer check of the download channel: -1, nothing sent, and the
  // download request answered {0, 0, 2}; the next frame goes again.
  {
    const Bytes data(100, 0x42);
    const media_frame_header_t record{1, 100, 0, 0};
    g_failCheckChannel = P2P_DOWNLOAD_CHANNEL;
    EXPECT_EQ(zubo_ipc_4_app_download_data(0, &record, data.data()), -1);
    g_failCheckChannel = -1;
    a = phone->answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(int_of(a.get(), "req"), 900);
    EXPECT_EQ(int_of(a.get(), "cmd"), 11);
    EXPECT_EQ(int_of(a.get(), "sub"), 0);
    EXPECT_EQ(words_of(a.get()), (std::vector<uint32_t>{0, 0, 2}));
    const Bytes next(100, 0x43);
    ASSERT_EQ(zubo_ipc_4_app_download_data(0, &record, next.data()), 0);
    const zubo_test::Json got = phone->request(R"({"op":"take","channel":3,"n":132})");
    ASSERT_TRUE(got);
    const Bytes wire = from_hex(cJSON_GetObjectItemCaseSensitive(got.get(), "hex")->valuestring);
    ASSERT_EQ(wire.size(), 132u);
    EXPECT_EQ(le32(wire, 4), 100u);
    EXPECT_TRUE(std::equal(next.begin(), next.end(), wire.begin() + 32)) << "the refused frame was sent";
  }

  // A frame beyond the buffer less its header is refused.
  const uint32_t tooBig = zubo_ipc_rtp_max_frame_size() - 31;
  Bytes big(tooBig);
  const media_frame_header_t record{1, tooBig, 0, 0};
  EXPECT_EQ(zubo_ipc_4_app_download_data(0, &record, big.data()), -2);

  // Status 100 answers {0, 1, 3} with sub-command 1; other values send nothing.
  EXPECT_EQ(zubo_ipc_4_app_download_status(0, 5), 0);
  EXPECT_EQ(zubo_ipc_4_app_download_status(0, 100), 0);
  a = phone->answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(int_of(a.get(), "req"), 900);
  EXPECT_EQ(int_of(a.get(), "sub"), 1);
  EXPECT_EQ(words_of(a.get()), (std::vector<uint32_t>{0, 1, 3}));

  // Stop, pause, resume, cancel: events 20..23 and {p0, op, 3}.
  for (uint32_t op = 1; op <= 4; ++op) {
    a = phone->cmd(11, 0, 910 + op, {0, op});
    ASSERT_TRUE(a);
    EXPECT_EQ(words_of(a.get()), (std::vector<uint32_t>{0, op, 3}));
    EXPECT_EQ(p2p_test::events().count("ev " + std::to_string(19 + op) + " 0"), 1u);
  }
}

}  // namespace
}  // namespace p2p_media_test
