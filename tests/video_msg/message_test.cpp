// Video messages of a device online on mosquitto with the test cloud and its
// storage stub, recorded from ring buffers fed in real time: the event message on
// DP 185, the picture and the clip as the cloud keeps them, read back by the test
// cloud's own clip reader, ffprobe and ffmpeg; the cloud's doorbell-status messages.
#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/Control/DoorbellMessage.h"
#include "tests/ipc_notify/notify_fixture.h"
#include "tests/support/command.h"
#include "tests/support/text_io.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "tests/video_msg/feed.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_ipc_sdk/video_msg/video_msg.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"
#include "zubo_ipc_sdk/zubo_ipc_notify.h"

namespace vmsg_test {
namespace {

using zubo_test::Json;
using zubo_test::member_text;
using zubo_test::wait_for;

constexpr char kIvHex[] = "5e81c4a7f02d9b36a1c8e4f07b2d5930";
constexpr int kMessageMs = 60000;  // a message of up to 10 s and its uploads

struct Frame {
  uint32_t type = 0;
  uint32_t size = 0;   // as recorded (ciphertext for I and audio frames)
  uint32_t plain = 0;  // after decryption
  uint64_t pts = 0;
};

// A clip as the test cloud's reader gives it back.
struct Clip {
  bool ok = false;
  size_t bytes = 0;
  std::map<std::string, long long> head;
  std::string iv;
  std::vector<Frame> frames;
  std::string video;  // decrypted frames of each kind, in order
  std::string audio;

  std::vector<Frame> of(bool video_frames) const {
    std::vector<Frame> out;
    for (const Frame& f : frames) {
      if ((f.type == E_AUDIO_FRAME) != video_frames) out.push_back(f);
    }
    return out;
  }
};

struct File {
  std::string object;
  std::string key;
};

// The event message of DP 185.
struct Event {
  std::string cmd, type, with;
  std::vector<File> files;
};

bool lower_hex16(const std::string& key) {
  return key.size() == 16 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class VideoMsgOnline : public notify_test::NotifyTest {
 protected:
  void SetUp() override {
    NotifyTest::SetUp();
    if (HasFatalFailure()) return;
    // Pictures, audio and media clips allowed.
    provider_ = use("s3", ",\"msgType\":7");
    picture_ = zubo_test::file_text(media_file("picture.jpg"));
    ASSERT_GT(picture_.size(), 1000u);
    ASSERT_TRUE(feed_.start());
    // A key frame is in the ring before any message starts.
    ASSERT_TRUE(wait_for([&] { return feed_.ticks() > 30; }));
  }
  void TearDown() override {
    zubo_ipc_video_msg_uninit();
    feed_.stop();
    NotifyTest::TearDown();
  }

  int start() { return zubo_ipc_doorbell_record_start(picture_.data(), static_cast<int>(picture_.size())); }

  // The next DP report, which must be an event message.
  Event next_event(int ms = kMessageMs) {
    Event e;
    const notify_test::Report r = next_report(ms);
    EXPECT_EQ(r.dp, NOTIFY_DP_EVENT) << r.value;
    const Json msg(cJSON_Parse(r.value.c_str()));
    if (!msg) return e;
    e.cmd = member_text(msg.get(), "cmd");
    e.type = member_text(msg.get(), "type");
    e.with = member_text(msg.get(), "with");
    const cJSON* file = nullptr;
    cJSON_ArrayForEach(file, cJSON_GetObjectItemCaseSensitive(msg.get(), "files")) {
      e.files.push_back({cJSON_GetArrayItem(file, 0)->valuestring, cJSON_GetArrayItem(file, 1)->valuestring});
    }
    return e;
  }

  // The clip object read by tools/testcloud/clip.py with the key the message lists.
  Clip clip(const File& file) {
    Clip c;
    const std::string blob = object(provider_.key_prefix + file.object);
    c.bytes = blob.size();
    const std::string in = broker_dir + "/clip.bin";
    const std::string video = broker_dir + "/clip.h264";
    const std::string audio = broker_dir + "/clip.pcm";
    std::ofstream(in, std::ios::binary) << blob;
    int status = -1;
    const std::string out = zubo_test::command_output("/usr/bin/python3 " + std::string(ZUBO_SOURCE_DIR) +
                                                          "/tools/testcloud/clip.py --key " + file.key + " --video " +
                                                          video + " --audio " + audio + " < " + in,
                                                      &status);
    const Json parsed(cJSON_Parse(out.c_str()));
    if (status != 0 || !parsed) return c;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(parsed.get(), "head")) {
      if (cJSON_IsNumber(item)) c.head[item->string] = static_cast<long long>(item->valuedouble);
    }
    c.iv = member_text(cJSON_GetObjectItemCaseSensitive(parsed.get(), "head"), "iv");
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(parsed.get(), "frames")) {
      const auto num = [&](const char* name) {
        return static_cast<uint64_t>(cJSON_GetObjectItemCaseSensitive(item, name)->valuedouble);
      };
      c.frames.push_back({static_cast<uint32_t>(num("type")), static_cast<uint32_t>(num("size")),
                          static_cast<uint32_t>(num("plain")), num("pts")});
    }
    c.video = zubo_test::file_text(video);
    c.audio = zubo_test::file_text(audio);
    c.ok = true;
    return c;
  }

  // ffprobe's count of the pictures of a clip's video ("" when it fails).
  std::string probe_frames() {
    int status = -1;
    std::string out = zubo_test::command_output(
        "ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
            broker_dir + "/clip.h264",
        &status);
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    return status == 0 ? out : "";
  }
  // ffmpeg's complaints when decoding the clip's video (empty for a clean stream).
  std::string decode_errors() {
    int status = -1;
    const std::string out = zubo_test::command_output(
        "ffmpeg -hide_banner -v error -f h264 -i " + broker_dir + "/clip.h264 -f null - 2>&1", &status);
    return status == 0 ? out : "exit " + std::to_string(status) + ": " + out;
  }

  // The clip's frames of one kind hold exactly what the feed appended with their
  // pts, one frame interval apart; video starts at a key frame.
  void expect_runs_from_feed(const Clip& c, bool video) {
    const std::vector<Frame> frames = c.of(video);
    ASSERT_FALSE(frames.empty());
    std::string expected;
    for (size_t i = 0; i < frames.size(); ++i) {
      expected += video ? feed_.video(frames[i].pts) : feed_.audio(frames[i].pts);
      if (i > 0) {
        EXPECT_EQ(frames[i].pts, frames[i - 1].pts + kFrameUs) << "frame " << i;
      }
      if (frames[i].type == E_VIDEO_PB_FRAME) {
        EXPECT_EQ(frames[i].size, frames[i].plain);
      } else {
        EXPECT_EQ(frames[i].size, (frames[i].plain / 16 + 1) * 16);  // PKCS#7 ciphertext
      }
    }
    EXPECT_EQ(video ? c.video : c.audio, expected);
    if (video) {
      EXPECT_EQ(frames[0].type, E_VIDEO_I_FRAME);
      EXPECT_TRUE(feed_.key(frames[0].pts));
    }
  }

  oss_test::Provider provider_;
  std::string picture_;
  Feed feed_;
};

TEST_F(VideoMsgOnline, AMessageDecryptsAndDecodesAtTheCloud) {
  const IpcMediaInfo media = media_info(1024);
  ASSERT_EQ(zubo_ipc_video_msg_init(&media, VIDEO_MSG_AUDIO_VIDEO, 10), 0);
  // The doorbell-storage skill is uploaded on.
  cloud_->take_log();
  ASSERT_EQ(zubo_ipc_upload_skills(), 0);
  Json log = cloud_->take_log();
  int skills = 0;
  for (cJSON* e : iot_test::api_entries(log.get())) {
    if (iot_test::text_member(e, "api") != "zubo.device.skill.update") continue;
    ++skills;
    const Json skill(cJSON_Parse(iot_test::text_member(cJSON_GetObjectItemCaseSensitive(e, "body"), "skill").c_str()));
    EXPECT_EQ(member_text(skill.get(), "doorbellStorage"), "1");
  }
  EXPECT_EQ(skills, 1);

  const uint64_t pressed_pts = feed_.ticks() * kFrameUs;
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_EQ(start(), 0);
  const Event e = next_event();
  EXPECT_GE(zubo_test::ms_since(pressed), 10000.0);  // the message's full length
  EXPECT_EQ(e.cmd, "ipc_leave_msg");
  EXPECT_EQ(e.type, "image");
  EXPECT_EQ(e.with, "resources");
  ASSERT_EQ(e.files.size(), 2u);
  EXPECT_TRUE(e.files[0].object.ends_with(".jpeg")) << e.files[0].object;
  EXPECT_TRUE(e.files[1].object.ends_with(".media")) << e.files[1].object;
  EXPECT_EQ(decrypt(object(provider_.key_prefix + e.files[0].object), e.files[0].key), picture_);
  EXPECT_TRUE(lower_hex16(e.files[1].key)) << e.files[1].key;

  const Clip c = clip(e.files[1]);
  ASSERT_TRUE(c.ok);
  const std::vector<Frame> video = c.of(true);
  const std::map<std::string, long long> head = {
      {"version", 1},       {"video_codec", MEDIA_CODEC_VIDEO_H264},
      {"fps", 25},          {"width", 1280},
      {"height", 720},      {"video_frames", static_cast<long long>(video.size())},
      {"audio_codec", 101}, {"sample_bits", 16},
      {"channel", 0},       {"sample_rate", 8000}};
  EXPECT_EQ(c.head, head);
  EXPECT_EQ(c.iv, kIvHex);
  EXPECT_LE(c.bytes, 1617792u);
  expect_runs_from_feed(c, true);
  expect_runs_from_feed(c, false);
  // From the newest key frame when the recording thread took the message (it polls
  // every 100 ms) for the message's 10 s: at most 10 s of recording past that.
  constexpr uint64_t kTaken = 500000;  // the thread's poll, with room for a loaded machine
  EXPECT_LE(video.front().pts, pressed_pts + kTaken);
  EXPECT_GE(video.front().pts + 1000000, pressed_pts);
  EXPECT_LE(video.back().pts, pressed_pts + kTaken + 10 * 1000000);
  EXPECT_GE(video.back().pts, pressed_pts + 9 * 1000000);
  EXPECT_EQ(probe_frames(), std::to_string(video.size()));
  EXPECT_EQ(decode_errors(), "");
}

TEST_F(VideoMsgOnline, AMotionMessageIsNamedForItsEvent) {
  const IpcMediaInfo media = media_info(1024);
  ASSERT_EQ(zubo_ipc_video_msg_init(&media, VIDEO_MSG_VIDEO_ONLY, 1), 0);
  ASSERT_EQ(zubo_ipc_leave_motion_msg(picture_.data(), static_cast<int>(picture_.size())), 0);
  const Event e = next_event();
  EXPECT_EQ(e.cmd, "ipc_motion");
  EXPECT_EQ(e.type, "image");
  ASSERT_EQ(e.files.size(), 2u);
  EXPECT_EQ(decrypt(object(provider_.key_prefix + e.files[0].object), e.files[0].key), picture_);
  const Clip c = clip(e.files[1]);
  ASSERT_TRUE(c.ok);
  EXPECT_TRUE(c.of(false).empty());  // video only
  expect_runs_from_feed(c, true);
}

TEST_F(VideoMsgOnline, AnAudioMessageCarriesThePcmAlone) {
  const IpcMediaInfo media = media_info(1024);
  ASSERT_EQ(zubo_ipc_video_msg_init(&media, VIDEO_MSG_AUDIO_ONLY, 2), 0);
  ASSERT_EQ(zubo_ipc_doorbell_record_start(nullptr, 0), 0);
  const Event e = next_event();
  EXPECT_EQ(e.cmd, "ipc_leave_msg");
  EXPECT_EQ(e.type, "audio");
  EXPECT_EQ(e.with, "resources");
  ASSERT_EQ(e.files.size(), 1u);
  EXPECT_TRUE(e.files[0].object.ends_with(".pcm")) << e.files[0].object;
  const Clip c = clip(e.files[0]);
  ASSERT_TRUE(c.ok);
  const std::map<std::string, long long> head = {
      {"version", 1},       {"video_codec", 0},  {"fps", 0},     {"width", 0},          {"height", 0},
      {"video_frames", 0},  {"audio_codec", 101}, {"sample_bits", 16}, {"channel", 0}, {"sample_rate", 8000}};
  EXPECT_EQ(c.head, head);
  EXPECT_EQ(c.iv, kIvHex);
  EXPECT_TRUE(c.of(true).empty());
  expect_runs_from_feed(c, false);
  // Two seconds of 40 ms frames, the last one arriving at the end.
  EXPECT_GE(c.of(false).size(), 45u);
  EXPECT_LE(c.of(false).size(), 60u);
}

TEST_F(VideoMsgOnline, AFullBufferEndsTheClipEarly) {
  // Declared at 64 kbit/s, fed at 1 Mbit/s: 90112 bytes fill within a second.
  const IpcMediaInfo media = media_info(64);
  ASSERT_EQ(zubo_ipc_video_msg_init(&media, VIDEO_MSG_VIDEO_ONLY, 10), 0);
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_EQ(start(), 0);
  const Event e = next_event();
  EXPECT_LT(zubo_test::ms_since(pressed), 10000.0);
  ASSERT_EQ(e.files.size(), 2u);
  const Clip c = clip(e.files[1]);
  ASSERT_TRUE(c.ok);
  // Ended by the next frame, which did not fit with its header and padding.
  EXPECT_LT(c.bytes, 90112u);
  EXPECT_GE(c.bytes + feed_.video(c.of(true).back().pts + kFrameUs).size() + 40, 90112u);
  EXPECT_TRUE(c.of(false).empty());
  EXPECT_EQ(c.head.at("video_frames"), static_cast<long long>(c.of(true).size()));
  expect_runs_from_feed(c, true);
  EXPECT_EQ(probe_frames(), std::to_string(c.of(true).size()));
  EXPECT_EQ(decode_errors(), "");
  EXPECT_EQ(log_.count("memory insufficient to buffer data["), 1u);
  EXPECT_EQ(log_.count("STOP because of timeout"), 0u);
}

TEST_F(VideoMsgOnline, BackToBackMessagesRepeatNoFrame) {
  const IpcMediaInfo media = media_info(1024);
  ASSERT_EQ(zubo_ipc_video_msg_init(&media, VIDEO_MSG_AUDIO_VIDEO, 2), 0);
  std::vector<Clip> clips;
  for (int i = 0; i < 3; ++i) {
    // Started as soon as the previous message was handed over.
    ASSERT_TRUE(wait_for([&] { return start() == 0; }, kMessageMs));
    const Event e = next_event();
    ASSERT_EQ(e.files.size(), 2u);
    clips.push_back(clip(e.files[1]));
    ASSERT_TRUE(clips.back().ok);
    expect_runs_from_feed(clips.back(), true);
    expect_runs_from_feed(clips.back(), false);
  }
  for (size_t i = 1; i < clips.size(); ++i) {
    for (bool video : {true, false}) {
      SCOPED_TRACE(std::to_string(i) + (video ? " video" : " audio"));
      const auto before = clips[i - 1].of(video);
      const auto after = clips[i].of(video);
      ASSERT_FALSE(before.empty());
      ASSERT_FALSE(after.empty());
      EXPECT_GT(after.front().pts, before.back().pts);
    }
  }
}

TEST_F(VideoMsgOnline, EachMessageHasAKeyOfItsOwn) {
  // 256 bytes of clip buffer: every message ends at its first frame with the head alone.
  const IpcMediaInfo media = media_info(1);
  ASSERT_EQ(zubo_ipc_video_msg_init(&media, VIDEO_MSG_VIDEO_ONLY, 1), 0);
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(wait_for([&] { return start() == 0; }, kMessageMs));
    const Event e = next_event();
    ASSERT_EQ(e.files.size(), 2u);
    EXPECT_TRUE(lower_hex16(e.files[1].key)) << e.files[1].key;
    keys.insert(e.files[1].key);
    if (i == 0) {
      const Clip c = clip(e.files[1]);
      ASSERT_TRUE(c.ok);
      EXPECT_EQ(c.bytes, VIDEO_MSG_HEAD_LEN);
      EXPECT_EQ(c.head.at("video_frames"), 0);
    }
  }
  EXPECT_EQ(keys.size(), 50u);
}

TEST_F(VideoMsgOnline, AFailedUploadLeavesTheServiceReadyForTheNext) {
  const IpcMediaInfo media = media_info(1024);
  ASSERT_EQ(zubo_ipc_video_msg_init(&media, VIDEO_MSG_AUDIO_VIDEO, 1), 0);
  // Every try of both contents of the first message fails.
  ASSERT_TRUE(fault(R"({"cmd":"fault","storage":"/detect","kind":"http_status","status":500,"count":6})"));
  ASSERT_EQ(start(), 0);
  ASSERT_TRUE(wait_for([&] { return start() == 0; }, kMessageMs));
  const Event e = next_event();
  EXPECT_EQ(e.cmd, "ipc_leave_msg");
  ASSERT_EQ(e.files.size(), 2u);
  EXPECT_EQ(decrypt(object(provider_.key_prefix + e.files[0].object), e.files[0].key), picture_);
  const Clip c = clip(e.files[1]);
  ASSERT_TRUE(c.ok);
  expect_runs_from_feed(c, true);
  const notify_test::NotifyTest::Calls calls = take_calls();
  EXPECT_EQ(calls.puts, 8);
  EXPECT_EQ(calls.stored, 2);
  // The failed message reported nothing.
  ASSERT_EQ(mqc_prot_data_rept_qos0(71, "{}"), 0);
  EXPECT_EQ(next_out().protocol, "71");
}

TEST_F(VideoMsgOnline, DoorbellStatusReachesTheApplication) {
  const IpcMediaInfo media = media_info(1024);
  ASSERT_EQ(zubo_ipc_video_msg_init(&media, VIDEO_MSG_AUDIO_VIDEO, 10), 0);
  DoorbellMsgState.pressed = 1;
  struct Row {
    const char* event;
    bool answered;  // published back as MQTT 308
    int32_t state;  // the application's doorbell state after it
  };
  const Row rows[] = {{"accept", true, kDoorbellTalking},
                      {"heartbeat", false, kDoorbellTalking},
                      {"stop", false, kDoorbellIdle},
                      {"acceptance", true, kDoorbellIdle}};  // "accept" by its first six characters; pressed was reset
  int step = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.event);
    const std::string data =
        std::string(R"({"type":"ac_doorbell","data":{"event":")") + r.event + R"(","ts":)" + std::to_string(++step) + "}}";
    ASSERT_EQ(cloud_publish(zubo_test::kIn, 308, data), 0);
    const std::string received = std::string("receive message from server[action:") + r.event + " ]";
    ASSERT_TRUE(wait_for([&] { return log_.count(received) == 1; }));
    ASSERT_TRUE(wait_for([&] { return DoorbellMsgState.state == r.state; }));
    // What the device published meanwhile comes before its marker.
    ASSERT_EQ(mqc_prot_data_rept_qos0(71, "{}"), 0);
    std::vector<zubo_test::SeenMsg> answers;
    for (zubo_test::SeenMsg seen = next_out(); seen.protocol != "71"; seen = next_out()) {
      ASSERT_FALSE(seen.topic.empty());
      if (seen.protocol == "308") answers.push_back(seen);
    }
    ASSERT_EQ(answers.size(), r.answered ? 1u : 0u);
    if (r.answered) {
      const Json answer(cJSON_Parse(answers[0].data.c_str()));
      const Json sent(cJSON_Parse(data.c_str()));
      EXPECT_TRUE(cJSON_Compare(answer.get(), sent.get(), 1)) << answers[0].data;
    }
  }
}

}  // namespace
}  // namespace vmsg_test
