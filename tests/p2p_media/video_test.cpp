// H.264 from the device to aiortc: what the peer decodes is the source, picture for
// picture (MD5 of each decoded picture against ffmpeg's framemd5 of the source), from
// the first key frame on; frames queued before streaming are cut to the last 2 s.
#include <cstdlib>

#include "tests/p2p_media/media_fixture.h"
#include "tests/p2p_media/source.h"

namespace {

using media_test::MediaCall;
using media_test::PeerOptions;
using media_test::decoded;
using media_test::make_source;
using media_test::run_start;
using media_test::Source;

constexpr int kFrameUs = media_test::kFrameUs;

// Member names of an object, in order.
std::vector<std::string> keys(const cJSON* obj) {
  std::vector<std::string> out;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, obj) out.emplace_back(item->string);
  return out;
}

const std::vector<std::string> kOutKeys = {"frame_write_cnt",         "frame_write_drop_cnt",
                                           "frame_send_drop_cnt",     "frame_send_buf_delay_ms",
                                           "frame_send_pacing_delay_ms", "frame_write_bytes",
                                           "frame_send_bytes",        "frame_first_ms"};
const std::vector<std::string> kVideoExtra = {
    "rtp_send_cnt",                       "rtp_lost_cnt",
    "rtp_nack_success_cnt",               "rtp_nack_failed_not_found_cnt",
    "rtp_nack_failed_time_limited_cnt",   "rtp_nack_failed_budget_limited_cnt",
    "rtp_nack_rtt_ms",                    "rtp_nack_rtt_total_ms"};
const std::vector<std::string> kInKeys = {"frame_read_cnt", "frame_recv_cnt", "frame_read_bytes", "frame_recv_bytes",
                                          "frame_first_ms"};

int push(int handle, const h264_units::Unit& u, int index) {
  rtc_frame_t f{};
  f.data = reinterpret_cast<uint8_t*>(const_cast<char*>(u.bytes.data()));
  f.length = static_cast<int32_t>(u.bytes.size());
  f.pts = static_cast<uint64_t>(index) * kFrameUs;
  f.timestamp = f.pts / 1000;
  f.type = u.key ? 2 : 1;
  return zubo_p2p_rtc_send_frame(handle, &f);
}

TEST_F(MediaCall, AiortcDecodesTheSourceFromTheFirstKeyFrame) {
  const Source src = make_source(7);
  ASSERT_EQ(src.units.size(), 175u);
  ASSERT_EQ(src.md5.size(), src.units.size());
  ASSERT_TRUE(src.units[25].key && !src.units[3].key);
  start_device();
  listen_in_background();
  PeerOptions p;
  p.media_s = 13;
  p.tone_hz = 1000;
  offer(p);
  ASSERT_TRUE(zubo_test::wait_for([&] { return accepted_.load() != 0; }, 60000)) << log_text();
  const int handle = accepted_.load();
  ASSERT_GT(handle, 0) << log_text();
  // The stream starts in the middle of a group: pictures before the next key frame
  // are taken (their length comes back) but never sent.
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 3; i < src.units.size(); ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(kFrameUs * (i - 3)));
    ASSERT_EQ(push(handle, src.units[i], static_cast<int>(i)), static_cast<int>(src.units[i].bytes.size())) << i;
  }
  cJSON* r = peer_result();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(r, "width")->valueint, 640) << cJSON_PrintUnformatted(r);
  cJSON_Delete(r);
  const std::vector<std::string> got = decoded(dir_);
  // From the first key frame, consecutive source pictures, nearly all of them.
  EXPECT_EQ(run_start(got, src.md5), 25) << got.size() << " decoded";
  const size_t sent = src.units.size() - 25;
  EXPECT_GE(got.size(), sent * 95 / 100) << got.size() << " of " << sent;

  // Reports every 5 s with the full set of keys; they count only the frames from the
  // key frame on.
  ASSERT_TRUE(zubo_test::wait_for([&] { return device_out("report").size() >= 2; }, 15000));
  std::vector<std::chrono::steady_clock::time_point> at;
  const std::vector<std::string> reports = device_out("report", &at);
  ASSERT_GE(reports.size(), 2u);
  const double gap = std::chrono::duration<double, std::milli>(at[1] - at[0]).count();
  EXPECT_GE(gap, 4900);
  EXPECT_LE(gap, 6000);
  cJSON* rep = cJSON_Parse(reports.back().c_str());
  cJSON* msg = cJSON_GetObjectItem(rep, "msg");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(msg, "type")), "zubo_sdk_webrtc");
  cJSON* info = cJSON_GetObjectItem(msg, "info");
  EXPECT_EQ(keys(info), (std::vector<std::string>{"out", "in", "misc"}));
  cJSON* out = cJSON_GetObjectItem(info, "out");
  cJSON* in = cJSON_GetObjectItem(info, "in");
  EXPECT_EQ(keys(cJSON_GetObjectItem(out, "audio")), kOutKeys);
  std::vector<std::string> video_keys = kOutKeys;
  video_keys.insert(video_keys.end(), kVideoExtra.begin(), kVideoExtra.end());
  EXPECT_EQ(keys(cJSON_GetObjectItem(out, "video")), video_keys);
  EXPECT_EQ(keys(cJSON_GetObjectItem(in, "audio")), kInKeys);
  EXPECT_TRUE(keys(cJSON_GetObjectItem(in, "video")).empty());
  EXPECT_EQ(keys(cJSON_GetObjectItem(info, "misc")), (std::vector<std::string>{"connection_time_ms"}));
  // The peer's tone arrived; nothing read it, so the 100 entries of the list are all
  // that was taken.
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(in, "audio"), "frame_recv_cnt")->valueint, 100);
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(in, "audio"), "frame_read_cnt")->valueint, 0);
  cJSON* video = cJSON_GetObjectItem(out, "video");
  ASSERT_NE(video, nullptr) << reports.back();
  EXPECT_LE(cJSON_GetObjectItem(video, "frame_write_cnt")->valueint, static_cast<int>(sent));
  EXPECT_GT(cJSON_GetObjectItem(video, "frame_write_cnt")->valueint, 0);
  EXPECT_GT(cJSON_GetObjectItem(video, "rtp_send_cnt")->valueint, cJSON_GetObjectItem(video, "frame_write_cnt")->valueint);
  cJSON_Delete(rep);
  EXPECT_EQ(zubo_p2p_rtc_close(handle, 0), 0);
}

TEST_F(MediaCall, FramesQueuedBeforeStreamingArriveAsTheLastTwoSeconds) {
  const Source src = make_source(3);
  ASSERT_EQ(src.units.size(), 75u);
  ASSERT_EQ(src.md5.size(), src.units.size());
  start_device();
  listen_in_background();
  PeerOptions p;
  p.media_s = 4;
  offer(p);
  // The first session of the process has handle 1; it takes frames from creation on.
  ASSERT_TRUE(zubo_test::wait_for([] { return zubo_p2p_rtc_check_session(1) == 0; }, 30000)) << log_text();
  ASSERT_EQ(accepted_.load(), 0) << "already streaming";
  for (size_t i = 0; i < src.units.size(); ++i) {
    ASSERT_EQ(push(1, src.units[i], static_cast<int>(i)), static_cast<int>(src.units[i].bytes.size())) << i;
  }
  ASSERT_TRUE(zubo_test::wait_for([&] { return accepted_.load() != 0; }, 60000)) << log_text();
  ASSERT_EQ(accepted_.load(), 1) << log_text();
  cJSON* r = peer_result();
  ASSERT_NE(r, nullptr);
  cJSON_Delete(r);
  const std::vector<std::string> got = decoded(dir_);
  ASSERT_FALSE(got.empty()) << log_text();
  // A run of source pictures inside the last 2 s (from picture 25 of 75).
  const int k = run_start(got, src.md5);
  EXPECT_GE(k, 25) << got.size() << " decoded";
  EXPECT_LE(k + static_cast<int>(got.size()), 75);
  EXPECT_GE(got.size(), 40u);
  EXPECT_EQ(zubo_p2p_rtc_close(1, 0), 0);
}

}  // namespace
