// Full-time recording: slices at the stub decode frame-exact, the notices, key
// updates, order changes and upload faults.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "tests/cloud_storage/cloud_rec_fixture.h"
#include "tests/support/wait.h"
#include "zubo_ipc_sdk/cloud_storage/cloud_storage.h"

namespace cloudrec_test {
namespace {

using zubo_test::member_text;
using zubo_test::wait_for;

constexpr uint64_t kFrameUs = 40000;

// What a group's slices hold, checked against the source.
struct GroupCheck {
  size_t video = 0;
  size_t key_frames = 0;
  size_t audio = 0;
  uint64_t first_pts = 0;
  uint64_t last_pts = 0;
  uint64_t first_audio_pts = UINT64_MAX;
  uint64_t last_audio_pts = 0;
  size_t audio_bytes = 0;
  uint32_t last_second = 0;
};

class CloudRecording : public CloudRecTest {
 protected:
  // Checks one group's slices against the source; the frames must run on with no
  // gap or repeat and every slice must begin with an I frame whose offset its name
  // carries.
  GroupCheck check_group(const std::vector<Slice>& group) {
    GroupCheck c;
    std::string annexb;
    std::string expected;
    uint64_t next_video = UINT64_MAX;
    uint64_t next_audio = UINT64_MAX;
    for (size_t k = 0; k < group.size(); ++k) {
      const Slice& s = group[k];
      SCOPED_TRACE("slice " + std::to_string(s.group) + "_" + std::to_string(s.offset));
      if (k == 0) {
        EXPECT_EQ(s.offset, 0u);
      }
      EXPECT_FALSE(s.records.empty());
      if (s.records.empty()) continue;
      EXPECT_EQ(s.records.front().type, 1u) << "a slice begins with an I frame";
      if (k > 0) {
        EXPECT_EQ(s.offset, s.records.front().timestamp / 1000 - s.group);
      }
      for (const Record& r : s.records) {
        EXPECT_TRUE(r.decrypted);
        c.last_second = std::max(c.last_second, static_cast<uint32_t>(r.timestamp / 1000));
        const size_t index = r.pts / kFrameUs;
        if (r.type == 3) {
          if (next_audio != UINT64_MAX) {
            EXPECT_EQ(r.pts, next_audio);
          }
          next_audio = r.pts + kFrameUs;
          c.first_audio_pts = std::min(c.first_audio_pts, r.pts);
          c.last_audio_pts = r.pts;
          c.audio_bytes += r.data.size();
          EXPECT_EQ(r.data, pcm_.substr(index * kAudioChunk, kAudioChunk)) << "audio " << index;
          ++c.audio;
          continue;
        }
        if (next_video == UINT64_MAX) c.first_pts = r.pts;
        if (next_video != UINT64_MAX) {
          EXPECT_EQ(r.pts, next_video) << "video runs on";
        }
        next_video = r.pts + kFrameUs;
        c.last_pts = r.pts;
        EXPECT_LT(index, video_.size());
        if (index >= video_.size()) continue;
        EXPECT_EQ(r.type, video_[index].key ? 1u : 0u);
        EXPECT_EQ(r.data, video_[index].bytes) << "frame " << index;
        annexb += r.data;
        expected += video_[index].bytes;
        ++c.video;
        c.key_frames += video_[index].key ? 1 : 0;
      }
    }
    const Decoded got = decode(annexb);
    const Decoded want = decode(expected);
    EXPECT_EQ(got.frames, static_cast<int>(c.video));
    EXPECT_EQ(got.key_frames, static_cast<int>(c.key_frames));
    EXPECT_FALSE(got.framemd5.empty());
    EXPECT_EQ(got.framemd5, want.framemd5);
    return c;
  }

  static std::vector<std::vector<Slice>> by_group(const std::vector<Slice>& all) {
    std::vector<std::vector<Slice>> out;
    for (const Slice& s : all) {
      if (out.empty() || out.back().front().group != s.group) out.emplace_back();
      out.back().push_back(s);
    }
    return out;
  }

  static long long number(const cJSON* obj, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsNumber(item) ? static_cast<long long>(item->valuedouble) : -1;
  }
};

TEST_F(CloudRecording, FullTimeGroupDecodesFrameExactAtTheCloud) {
  register_device("alltime");
  make_source(10, 25);
  ASSERT_FALSE(HasFatalFailure());
  start_feeding();
  ASSERT_EQ(init_recording(), 0);
  EXPECT_EQ(zubo_ipc_cloud_storage_get_store_type(), 0);
  wait_fed();
  zubo_ipc_cloud_storage_pause();  // the rest goes out, then the stop notice
  ASSERT_TRUE(wait_uploads("notify_stop", 1));

  const std::vector<Slice> all = slices();
  const auto groups = by_group(all);
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_GE(groups[0].size(), 3u) << "3 s slices of a 10 s stream";
  const GroupCheck c = check_group(groups[0]);
  EXPECT_GE(c.video, 150u);
  // The audio samples fill the time the audio records span, up to the video's end.
  ASSERT_GT(c.audio, 0u);
  EXPECT_EQ(c.audio_bytes / 2, (c.last_audio_pts - c.first_audio_pts + kFrameUs) * 8000 / 1000000);
  EXPECT_NEAR(static_cast<double>(c.last_audio_pts), static_cast<double>(c.last_pts), 3.0 * kFrameUs);
  EXPECT_LE(c.first_audio_pts, c.first_pts + 25 * kFrameUs) << "audio from the first second on";

  // First notice without a key, the second with the MD5 of the key it handed out.
  const auto starts = uploads("notify_start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(member_text(starts[0].get(), "enKeyMd5"), "0000");
  EXPECT_EQ(member_text(starts[1].get(), "enKeyMd5"), md5_hex(kMediaKey));
  for (const auto& s : starts) {
    EXPECT_EQ(number(s.get(), "startTime"), groups[0][0].group);
    EXPECT_EQ(number(s.get(), "mtu"), 3);
    zubo_test::Json info(cJSON_Parse(member_text(s.get(), "payloadInfo").c_str()));
    zubo_test::Json want(cJSON_Parse(
        R"({"v":1,"vType":"2","vFps":25,"vWide":640,"vHigh":360,"aType":"101","aSampling":8000,"aBitwide":16,"aChannels":0})"));
    EXPECT_TRUE(cJSON_Compare(info.get(), want.get(), true)) << member_text(s.get(), "payloadInfo");
  }
  const auto stops = uploads("notify_stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(number(stops[0].get(), "startTime"), groups[0][0].group);
  EXPECT_EQ(number(stops[0].get(), "endTime"), c.last_second);
}

}  // namespace
}  // namespace cloudrec_test
