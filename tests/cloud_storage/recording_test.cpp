// Full-time recording: slices at the stub decode frame-exact, the notices, key
// updates, order changes and upload faults.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/cloud_storage/cloud_rec_fixture.h"
#include "tests/support/wait.h"
#include "zubo_base/uni_time.h"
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
      const auto first_video = std::find_if(s.records.begin(), s.records.end(),
                                            [](const Record& r) { return r.type != 3; });
      EXPECT_TRUE(first_video != s.records.end() && first_video->type == 1u) << "video begins with an I frame";
      if (k > 0) {
        EXPECT_EQ(s.records.front().type, 1u) << "a cut slice begins with its I frame";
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

  // Records the whole source from its start, then pauses and waits for the stop
  // notices of that many groups.
  void record_source(size_t groups) {
    start_feeding();
    ASSERT_EQ(init_recording(), 0);
    wait_fed();
    zubo_ipc_cloud_storage_pause();
    ASSERT_TRUE(wait_uploads("notify_stop", groups));
  }

  static std::vector<std::vector<Slice>> by_group(const std::vector<Slice>& all) {
    std::vector<std::vector<Slice>> out;
    for (const Slice& s : all) {
      if (out.empty() || out.back().front().group != s.group) out.emplace_back();
      out.back().push_back(s);
    }
    return out;
  }

  // Every group a start notice opened has had its stop notice.
  bool all_groups_stopped() {
    std::set<long long> started;
    std::set<long long> stopped;
    for (const auto& n : uploads("notify_start")) started.insert(number(n.get(), "startTime"));
    for (const auto& n : uploads("notify_stop")) stopped.insert(number(n.get(), "startTime"));
    return !started.empty() && std::includes(stopped.begin(), stopped.end(), started.begin(), started.end());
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
  // The stream starts once the recording has: a start slowed by a loaded machine
  // costs none of the frames counted below.
  start_feeding(0, true);
  ASSERT_EQ(init_recording(), 0);
  EXPECT_EQ(zubo_ipc_cloud_storage_get_store_type(), 0);
  ASSERT_TRUE(wait_uploads("notify_start", 1));
  release_feeding();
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


// ---- Start-notice answers, in-process ----

TEST(CloudStartAnswer, KeysAreTakenOnlyWhenWholeAndNotTooLong) {
  const std::string k64(64, 'q');
  struct Case {
    const char* what;
    std::string answer;
    int result;
    std::string key;  // what the key slot holds afterwards
  };
  const Case cases[] = {
      {"no needUpdate", R"({"x":1})", -803, "old-key-16-chars"},
      {"needUpdate not a boolean", R"({"needUpdate":1})", -803, "old-key-16-chars"},
      {"no update", R"({"needUpdate":false,"encryptKey":"AAAAAAAAAAAAAAAA"})", 0, "old-key-16-chars"},
      {"update without key", R"({"needUpdate":true})", -803, "old-key-16-chars"},
      {"key not a text", R"({"needUpdate":true,"encryptKey":12})", -803, "old-key-16-chars"},
      {"key of 15", R"({"needUpdate":true,"encryptKey":"123456789012345"})", -803, "old-key-16-chars"},
      {"key of 16", R"({"needUpdate":true,"encryptKey":"1234567890123456"})", -2001, "1234567890123456"},
      {"key of 64: its first 16", R"({"needUpdate":true,"encryptKey":")" + k64 + "\"}", -2001, k64.substr(0, 16)},
      {"key of 65", R"({"needUpdate":true,"encryptKey":")" + k64 + "x\"}", -803, "old-key-16-chars"},
  };
  for (const Case& c : cases) {
    char key[17] = "old-key-16-chars";
    zubo_test::Json answer(cJSON_Parse(c.answer.c_str()));
    int end_id = 0;
    EXPECT_EQ(cloud_storage_parse_start_answer(answer.get(), key, &end_id), c.result) << c.what;
    EXPECT_EQ(std::string(key), c.key) << c.what;
  }
}

// ---- Keys online ----

constexpr char kNewKey[] = "Nw3kQ8zT1uV5xY7a";

TEST_F(CloudRecording, NewKeyOnNeedUpdateAndAfterARestart) {
  register_device("alltime");
  make_source(30, 25);
  ASSERT_FALSE(HasFatalFailure());
  start_feeding();
  ASSERT_EQ(init_recording(), 0);
  ASSERT_TRUE(wait_slices(2));
  // The cloud hands out a new key from the next group on.
  register_device("alltime", kNewKey);
  zubo_ipc_cloud_storage_pause();
  ASSERT_TRUE(wait_uploads("notify_stop", 1));
  const uint32_t first_group = slice_objects().begin()->first.first;
  zubo_ipc_cloud_storage_resume();
  ASSERT_TRUE(wait_for([&] {
    size_t n = 0;
    for (const auto& [id, name] : slice_objects()) n += id.first != first_group ? 1 : 0;
    return n >= 2;
  }, 30000));
  zubo_ipc_cloud_storage_pause();
  ASSERT_TRUE(wait_uploads("notify_stop", 2));
  const auto starts = uploads("notify_start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(member_text(starts[0].get(), "enKeyMd5"), md5_hex(kMediaKey));
  EXPECT_EQ(member_text(starts[1].get(), "enKeyMd5"), md5_hex(kNewKey));
  // Earlier frames under the first key, later ones under the new one.
  for (const Slice& s : slices(kMediaKey)) {
    if (s.group != first_group) continue;
    for (const Record& r : s.records) EXPECT_TRUE(r.decrypted);
  }
  size_t under_new = 0;
  for (const Slice& s : slices(kNewKey)) {
    if (s.group == first_group) continue;
    for (const Record& r : s.records) {
      EXPECT_TRUE(r.decrypted);
      under_new += r.type == 1 ? 1 : 0;
    }
  }
  EXPECT_GE(under_new, 3u);
  // A restart reads the stored key: its first notice carries the new MD5.
  zubo_ipc_cloud_storage_uninit();
  register_device("alltime", kNewKey);
  ASSERT_EQ(init_recording(), 0);
  ASSERT_TRUE(wait_uploads("notify_start", 1));
  EXPECT_EQ(member_text(uploads("notify_start")[0].get(), "enKeyMd5"), md5_hex(kNewKey));
  // The trace-level log never held a key.
  EXPECT_GT(log_.count("write buf:"), 0u);
  EXPECT_EQ(log_.count(kMediaKey), 0u);
  EXPECT_EQ(log_.count(kNewKey), 0u);
}

TEST_F(CloudRecording, RefusedKeysKeepTheOldKey) {
  register_device("alltime");
  make_source(40, 25);
  ASSERT_FALSE(HasFatalFailure());
  start_feeding();
  ASSERT_EQ(init_recording(), 0);
  ASSERT_TRUE(wait_slices(1));
  struct Case {
    const char* what;
    std::string key;
    const char* logged;
  };
  const Case cases[] = {{"15 characters", std::string(15, 'a'), "fail to get value for key encryptKey"},
                        {"65 characters", std::string(65, 'b'), "invalid key value for key encryptKey"}};
  // Whether the cloud was told of the end of the last group it was told of.
  const auto last_group_closed = [&] {
    const auto starts = uploads("notify_start");
    if (starts.empty()) return false;
    const long long group = number(starts.back().get(), "startTime");
    const auto stops = uploads("notify_stop");
    return std::any_of(stops.begin(), stops.end(),
                       [&](const zubo_test::Json& s) { return number(s.get(), "startTime") == group; });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The recorder also ends and starts groups on its own (a first slice that fills
    // the buffer while it catches up ends its group). The refused answer is set once
    // the pause has ended the last group: a start meeting it opens none, and a pause
    // after that would have no group to end. The recorder takes the pause on its
    // next pass (a group start it is making reaches the cloud first); only then is
    // the last group the cloud knows its last.
    const size_t paused_passes = log_.count("enable 0, type");
    zubo_ipc_cloud_storage_pause();
    ASSERT_TRUE(wait_for([&] { return log_.count("enable 0, type") > paused_passes; }));
    ASSERT_TRUE(wait_for(last_group_closed));
    ASSERT_TRUE(cloud_->ok("{\"cmd\":\"device\",\"device\":" +
                           iot_test::device_json(R"(,"encrypt_key":")" + std::string(kPicKey) +
                                                 R"(","notify_start":{"needUpdate":true,"encryptKey":")" + c.key +
                                                 R"("},"storage":{"MediaStor":)" +
                                                 [&] {
                                                   std::string j = provider_.json;
                                                   j.replace(j.find("\"normal\""), 8, "\"alltime\"");
                                                   return j;
                                                 }() + "}") +
                           "}"));
    const size_t refused = log_.count(c.logged);
    zubo_ipc_cloud_storage_resume();
    ASSERT_TRUE(wait_for([&] { return log_.count(c.logged) > refused; }));
    // The cloud answers plainly again: the device still holds the old key.
    const auto before = slice_objects();
    register_device("alltime");
    ASSERT_TRUE(wait_uploads("notify_start", 1));
    EXPECT_EQ(member_text(uploads("notify_start")[0].get(), "enKeyMd5"), md5_hex(kMediaKey));
    ASSERT_TRUE(wait_for([&] { return slice_objects().size() > before.size(); }, 20000));
    for (const Slice& s : slices(kMediaKey)) {
      for (const Record& r : s.records) EXPECT_TRUE(r.decrypted);
    }
  }
}

// ---- Orders ----

TEST_F(CloudRecording, ExpiredOrderWaitsAnHourBeforeTheNextFetch) {
  register_device("alltime");
  ASSERT_TRUE(cloud_->ok(
      R"({"cmd":"fault","api":"zubo.device.storage.config.get","kind":"error","errorCode":"ORDER_EXPIRED","count":1})"));
  ASSERT_EQ(init_recording(), 0);
  EXPECT_EQ(zubo_ipc_cloud_storage_get_store_type(), 2);
  EXPECT_EQ(take_api_calls("zubo.device.storage.config.get"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(take_api_calls("zubo.device.storage.config.get"), 0) << "no fetch within the hour";
  EXPECT_TRUE(uploads("notify_start").empty());
  advance_s(3600);
  ASSERT_TRUE(wait_for([] { return zubo_ipc_cloud_storage_get_store_type() == 0; }));
  EXPECT_TRUE(wait_uploads("notify_start", 1)) << "recording starts with the order";
}

TEST_F(CloudRecording, AbortStopsRecordingAndEndsEvents) {
  register_device("alltime");
  make_source(20, 25);
  ASSERT_FALSE(HasFatalFailure());
  start_feeding();
  ASSERT_EQ(init_recording(), 0);
  ASSERT_TRUE(wait_slices(1));
  const uint32_t now = uni_time_get_posix();
  ASSERT_GT(__add_event_to_list(0, now, now + 300, nullptr), 0);
  // The order is gone at the cloud too.
  ASSERT_TRUE(cloud_->ok(
      R"({"cmd":"fault","api":"zubo.device.storage.config.get","kind":"error","errorCode":"ORDER_EXPIRED","count":50})"));
  publish(300, R"({"action":"abort"})");
  ASSERT_TRUE(wait_for([] { return zubo_ipc_cloud_storage_get_store_type() == 2; }));
  ASSERT_TRUE(wait_for([] { return __no_event_exist() == 1; }));
  ASSERT_TRUE(wait_uploads("report_event", 1));
  EXPECT_EQ(number(uploads("report_event")[0].get(), "eventType"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const size_t kept = slice_objects().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  EXPECT_EQ(slice_objects().size(), kept) << "no more slices";
}

TEST_F(CloudRecording, SameModeKeepsGoingAndANewModeLeavesTheMqttThreadFree) {
  register_device("alltime");
  ASSERT_EQ(init_recording(), 0);
  take_api_calls("zubo.device.storage.config.get");
  publish(300, R"({"action":"store","storeMode":"alltime"})");
  ASSERT_TRUE(wait_for([this] { return log_.count("keep going") == 1; }));
  EXPECT_EQ(take_api_calls("zubo.device.storage.config.get"), 0);

  register_device("event");
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"fault","api":"zubo.device.storage.config.get","kind":"delay","seconds":6,"count":1})"));
  publish(300, R"({"action":"store","storeMode":"event"})");
  publish(5, R"({"dps":{"1":true}})");
  ASSERT_TRUE(wait_for([this] { return log_.count("Rev DP Cmd") == 1; }, 5000)) << "the DP command is not held up";
  EXPECT_EQ(zubo_ipc_cloud_storage_get_store_type(), 0) << "the fetch is still under way";
  ASSERT_TRUE(wait_for([] { return zubo_ipc_cloud_storage_get_store_type() == 1; }));
  EXPECT_EQ(take_api_calls("zubo.device.storage.config.get"), 1);
}

// ---- Faults ----

TEST_F(CloudRecording, FailedSliceUploadLosesThatSliceAndStartsANewGroup) {
  register_device("alltime");
  make_source(16, 25);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"fault","storage":")" + std::string(kMediaDir) +
                         R"(","kind":"http_status","status":500,"count":1,"after":1})"));
  ASSERT_NO_FATAL_FAILURE(record_source(2));
  const auto groups = by_group(slices());
  ASSERT_EQ(groups.size(), 2u);
  ASSERT_EQ(groups[0].size(), 1u) << "the second slice was lost";
  const GroupCheck first = check_group(groups[0]);
  const GroupCheck second = check_group(groups[1]);
  EXPECT_GT(second.first_pts, first.last_pts + 2 * kFrameUs) << "the lost slice's frames are missing";
  const auto stops = uploads("notify_stop");
  EXPECT_EQ(number(stops[0].get(), "startTime"), groups[0][0].group);
  EXPECT_EQ(number(stops[0].get(), "endTime"), first.last_second) << "the last good end";
  EXPECT_EQ(number(stops[1].get(), "startTime"), groups[1][0].group);
}

TEST_F(CloudRecording, FailedStartNoticeIsTriedAgainAfterThreeSeconds) {
  register_device("alltime");
  make_source(12, 25);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(cloud_->ok(
      R"({"cmd":"fault","api":"zubo.device.ipc.media.storage.notify.upload.start","kind":"http_status","count":1})"));
  start_feeding();
  const uint32_t t0 = uni_time_get_posix();
  ASSERT_EQ(init_recording(), 0);
  ASSERT_TRUE(wait_slices(1));
  const auto starts = uploads("notify_start");
  ASSERT_GE(starts.size(), 1u);
  EXPECT_GE(number(starts[0].get(), "startTime"), t0 + 3);
  EXPECT_EQ(log_.count("fail to notify cloud start, ret -803"), 1u);
  for (const auto& [id, name] : slice_objects()) EXPECT_GE(id.first, t0 + 3);
}

// ---- Cuts ----

TEST_F(CloudRecording, GopLongerThanTheSliceCutsAtTheNextIFrame) {
  register_device("alltime");
  // Frames read at start-up may be a GOP older than the group: its first slice can
  // hold two GOPs, which a 300 kbit/s stream leaves room for.
  make_source(18, 100, 300);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(record_source(1));
  const auto groups = by_group(slices());
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_GE(groups[0].size(), 3u);
  check_group(groups[0]);
  for (size_t k = 1; k + 1 < groups[0].size(); ++k) {
    const Slice& s = groups[0][k];
    size_t key_frames = 0;
    for (const Record& r : s.records) key_frames += r.type == 1 ? 1 : 0;
    EXPECT_EQ(key_frames, 1u) << "a whole GOP per slice";
    EXPECT_GE(groups[0][k + 1].offset - s.offset, 3u);
  }
}

TEST_F(CloudRecording, FullBufferUploadsEarlyAndTheStreamStillDecodes) {
  register_device("alltime");
  make_source(40, 25);
  ASSERT_FALSE(HasFatalFailure());
  start_feeding();
  ASSERT_EQ(init_recording(100), 0);  // a light description: a small slice buffer
  // Fed until the buffer has filled twice and the recorder has taken an I frame
  // after that, so the group the second refusal opened holds video. The recorder
  // uploads in its own thread: on a loaded machine one slow upload leaves it
  // seconds of the stream behind what was fed.
  ASSERT_TRUE(wait_for(
      [this] {
        const int first_refusal = log_.first("memory insufficient to buffer data");
        if (first_refusal < 0) return false;
        const int refusal = log_.first("memory insufficient to buffer data", first_refusal + 1);
        if (refusal < 0) return false;
        const int key = log_.first("upload frame type 1,", refusal + 1);
        return key >= 0 && log_.first("upload frame done", key + 1) >= 0;
      },
      60000));
  stop_feeding();
  zubo_ipc_cloud_storage_pause();
  // A group's last slice goes out before its stop notice.
  ASSERT_TRUE(wait_for([this] { return all_groups_stopped(); }, 60000));
  const auto groups = by_group(slices());
  ASSERT_GE(groups.size(), 2u);
  // A group opened by a refusal at or after the last I frame fed drops its P frames
  // while it waits for an I frame that never comes: only audio, only at the end.
  size_t last_key = fed_.load();
  while (last_key > 0 && !video_[last_key - 1].key) --last_key;
  ASSERT_GT(last_key, 0u);
  const uint64_t last_key_pts = (last_key - 1) * kFrameUs;
  uint64_t last = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto& g = groups[i];
    const bool has_video = std::any_of(g.begin(), g.end(), [](const Slice& s) {
      return std::any_of(s.records.begin(), s.records.end(), [](const Record& r) { return r.type != 3; });
    });
    if (!has_video && i + 1 == groups.size()) {
      for (const Slice& s : g) {
        for (const Record& r : s.records) EXPECT_GE(r.pts, last_key_pts) << "audio-only tail from the last I frame";
      }
      continue;
    }
    const GroupCheck c = check_group(g);
    EXPECT_GT(c.video, 0u);
    if (last != 0) {
      EXPECT_GT(c.first_pts, last) << "no frame twice";
    }
    last = c.last_pts;
  }
}

TEST_F(CloudRecording, LocalMidnightStartsOneNewGroup) {
  register_device("alltime");
  make_source(22, 25);
  ASSERT_FALSE(HasFatalFailure());
  // The device's clock at second 45 of a minute, its zone making that 23:59:45.
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  now += (45 + 60 - now % 60) % 60;
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"set","clock":)" + std::to_string(now) + "}"));  // the cloud's answers set it
  ASSERT_EQ(uni_time_set_posix(now, TIME_SRC_TM), 0);
  int zone = ((86400 - 15) - static_cast<int>(now % 86400) + 2 * 86400) % 86400;
  if (zone > 14 * 3600) zone -= 86400;
  char text[16];
  snprintf(text, sizeof text, "%c%02d:%02d", zone < 0 ? '-' : '+', std::abs(zone) / 3600, std::abs(zone) % 3600 / 60);
  ASSERT_EQ(uni_set_time_zone(text), 0) << text;
  struct Restore {  // the zone is the process's: a later case's clock is UTC again
    ~Restore() { uni_set_time_zone("+00:00"); }
  } restore;
  const uint32_t midnight = now + 15;
  ASSERT_NO_FATAL_FAILURE(record_source(2));
  const auto groups = by_group(slices());
  ASSERT_EQ(groups.size(), 2u) << "one new group at midnight, none at the later I frames of minute 0";
  EXPECT_LT(groups[0][0].group, midnight);
  EXPECT_GE(groups[1][0].group, midnight);
  EXPECT_LE(groups[1][0].group, midnight + 3);
  const GroupCheck before = check_group(groups[0]);
  const GroupCheck after = check_group(groups[1]);
  EXPECT_EQ(after.first_pts, before.last_pts + kFrameUs) << "nothing lost at the change";
}

TEST_F(CloudRecording, AudioOffTakesNoAudioInFullTime) {
  register_device("alltime");
  make_source(12, 25);
  ASSERT_FALSE(HasFatalFailure());
  start_feeding();
  ASSERT_EQ(init_recording(), 0);
  zubo_ipc_cloud_storage_set_audio_stat(0);
  const uint64_t off_ms = uni_time_get_posix_ms();
  wait_fed();
  zubo_ipc_cloud_storage_pause();
  ASSERT_TRUE(wait_uploads("notify_stop", 1));
  size_t video_after = 0;
  for (const Slice& s : slices()) {
    for (const Record& r : s.records) {
      if (r.timestamp < off_ms + 1000) continue;
      EXPECT_NE(r.type, 3u) << "no audio frame taken while audio is off";
      video_after += r.type != 3 ? 1 : 0;
    }
  }
  EXPECT_GE(video_after, 150u);
}

}  // namespace
}  // namespace cloudrec_test
