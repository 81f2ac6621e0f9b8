// A gateway session from the cloud's request to its stop: what reaches the
// gateway decodes, runs on from a key frame and is merged by presentation time;
// the application sees the streaming events; the key is fetched again for a new
// key MD5; secrets never reach the log; the gateway skills describe the streams.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/ipc_streamer/streamer_fixture.h"
#include "tests/support/command.h"
#include "tests/support/text_io.h"
#include "tests/support/tone.h"
#include "tests/support/wait.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace streamer_test {
namespace {

using zubo_test::wait_for;

int secret_fetches(zubo_test::TestCloud& cloud) {
  const zubo_test::Json log = cloud.take_log();
  int n = 0;
  for (const cJSON* e : iot_test::api_entries(log.get())) {
    n += iot_test::text_member(e, "api") == "zubo.device.ipc.storage.secret.get";
  }
  return n;
}

TEST_F(StreamerTest, SessionFromARequestDecodesAndEnds) {
  EXPECT_EQ(sessions(), 0u);
  request(kSession, TSTREAMER_STREAM_AUDIO | TSTREAMER_STREAM_MAIN | TSTREAMER_STREAM_SUB);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_START, 1));
  EXPECT_EQ(sessions(), 1u);
  ASSERT_TRUE(wait_frames(7, 100, 30000));
  stop(kSession);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_STOP, 1));
  EXPECT_TRUE(wait_for([&] { return sessions() == 0; }));
  EXPECT_EQ(app().event_list(), (std::vector<int>{TRANS_STREAMING_VIDEO_START, TRANS_STREAMING_VIDEO_STOP}));
  EXPECT_EQ(gw_->authed(), 1);
  EXPECT_EQ(gw_->connections(), 1);
  EXPECT_EQ(gw_->errors(), std::vector<std::string>{});

  const struct {
    int stream;
    const char* file;
    const char* size;
  } kVideo[] = {{2, "stream2.h264", "1280,720"}, {4, "stream4.h264", "640,360"}};
  for (const auto& v : kVideo) {
    SCOPED_TRACE(v.file);
    const std::string path = out_file(v.file);
    EXPECT_EQ(zubo_test::command_output("ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                                        "-of csv=p=0 '" + path + "'"),
              std::string(v.size) + "\n");
    int status = -1;
    EXPECT_EQ(zubo_test::command_output("ffmpeg -v error -f h264 -i '" + path + "' -f null - 2>&1", &status), "");
    EXPECT_EQ(status, 0);
  }

  // Each stream runs on without a gap from its first frame, a key frame for video.
  const std::vector<Seen> frames = seen(gw_->frames());
  std::map<int, std::vector<Seen>> by_stream;
  for (const Seen& f : frames) by_stream[f.stream].push_back(f);
  ASSERT_EQ(by_stream.size(), 3u);
  for (const auto& [stream, list] : by_stream) {
    SCOPED_TRACE(stream);
    EXPECT_EQ(list.front().type, stream == 1 ? 3 : 1);
    for (size_t i = 1; i < list.size(); ++i) {
      ASSERT_EQ(list[i].seq, list[i - 1].seq + 1) << i;
      ASSERT_EQ(list[i].pts, list[i - 1].pts + kFrameUs) << i;
    }
  }
  // Once the video backlog from the key frame is sent, the streams are merged
  // by presentation time within one frame interval.
  const uint64_t settled = by_stream[1].front().pts + 1000000;
  uint64_t newest = 0;
  size_t checked = 0;
  for (const Seen& f : frames) {
    if (f.pts < settled) continue;
    EXPECT_GE(f.pts + kFrameUs, newest) << "stream " << f.stream << " seq " << f.seq;
    newest = std::max(newest, f.pts);
    ++checked;
  }
  EXPECT_GT(checked, 100u);

  const std::string pcm = zubo_test::file_text(out_file("audio.pcm"));
  EXPECT_EQ(pcm.size(), by_stream[1].size() * 640);
  const std::vector<int16_t> samples = zubo_test::pcm16({reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size()});
  const double at_sine = zubo_test::tone_power(samples, kSineHz);
  for (double other : {500.0, 1500.0, 2500.0}) {
    EXPECT_GT(at_sine, 1000 * zubo_test::tone_power(samples, other)) << other;
  }
}

// A request with a new key MD5: the key is fetched once and the gateway decrypts
// every frame under the new key.
TEST_F(StreamerTest, NewKeyMd5FetchesTheKeyOnce) {
  const std::string next = "n3wK3yn3wK3yn3wK";
  ASSERT_TRUE(cloud_->ok("{\"cmd\":\"device\",\"device\":" +
                         iot_test::device_json(",\"encrypt_key\":\"" + next + "\"") + "}"));
  ASSERT_TRUE(gw_->ok(R"({"cmd":"session","media_key":")" + next + "\"}"));
  secret_fetches(*cloud_);
  request(kSession, TSTREAMER_STREAM_AUDIO | TSTREAMER_STREAM_SUB, kUser, -1, md5_hex(next));
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_START, 1));
  ASSERT_TRUE(wait_frames(5, 25));
  EXPECT_EQ(gw_->errors(), std::vector<std::string>{});
  EXPECT_EQ(secret_fetches(*cloud_), 1);
  // The same MD5 again: no fetch.
  stop(kSession);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_STOP, 1));
  ASSERT_TRUE(gw_->ok(R"({"cmd":"session","session":"sess-0002"})"));
  request("sess-0002", TSTREAMER_STREAM_SUB, kUser, -1, md5_hex(next));
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_START, 2));
  EXPECT_EQ(secret_fetches(*cloud_), 0);
}

// At the most detailed log level a whole session with talk-back leaves no key,
// password, random, signature, key MD5 or payload in the log.
TEST_F(StreamerTest, TraceLogHoldsNoSecret) {
  request(kSession, 7);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_START, 1));
  ASSERT_TRUE(gw_->ok(std::string(R"({"cmd":"command","id":6,"payload":{"sessionId":")") + kSession +
                      R"(","status":1,"audioCodec":{"codecType":105,"sample":8000,"dateBit":16,"channels":1}}})"));
  const std::string talk = "TALKBACK-PAYLOAD-MARKER";
  ASSERT_TRUE(gw_->ok(R"({"cmd":"talk","data":"VEFMS0JBQ0stUEFZTE9BRC1NQVJLRVI="})"));
  ASSERT_TRUE(wait_for([] { return app().talk_count() == 1; }));
  ASSERT_TRUE(wait_frames(7, 25));
  const zubo_test::Json state = gw_->command(R"({"cmd":"state"})");
  std::vector<std::string> secrets = {zubo_test::kFrameKey, kPassword, kMediaKey, md5_hex(kMediaKey), talk,
                                      "authorization"};
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(state.get(), "secrets")) secrets.push_back(item->valuestring);
  ASSERT_EQ(secrets.size(), 10u);  // device and gateway randoms, both signatures
  stop(kSession);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_STOP, 1));
  EXPECT_GT(log_.count("check server sign PASS"), 0u);  // the trace was on
  for (const std::string& s : secrets) EXPECT_EQ(log_.count(s), 0u) << s;
}

TEST_F(StreamerTest, SkillsDescribeTheGatewayStreams) {
  ASSERT_EQ(streamer_->ops.FillCloudGwSkills(), 0);
  cloud_->take_log();
  ASSERT_EQ(zubo_ipc_upload_skills(), 0);
  const zubo_test::Json dev = cloud_->command(std::string(R"({"cmd":"get_device","dev_id":")") + iot_test::kDevId + "\"}");
  const cJSON* uploads = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(dev.get(), "device"), "uploads");
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(uploads, "skill");
  ASSERT_EQ(cJSON_GetArraySize(list), 1);
  const cJSON* skill = cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(list, 0), "skill");
  EXPECT_EQ(zubo_test::member_text(skill, "cloudGW"), "1");
  EXPECT_EQ(zubo_test::member_text(skill, "videos"),
            R"([{"streamType":2,"codecType":2,"sampleRate":90000,"profileId":"","width":1280,"height":720},)"
            R"({"streamType":4,"codecType":2,"sampleRate":90000,"profileId":"","width":640,"height":360}])");
  EXPECT_EQ(zubo_test::member_text(skill, "audios"), R"([{"codecType":101,"sampleRate":8000,"dataBit":16,"channels":1}])");
}

}  // namespace
}  // namespace streamer_test
