// The gateway's commands during a session: the stream mask, the speaker with
// talk-back audio, the end of the session; a stop of another session changes
// nothing.
#include <gtest/gtest.h>

#include "tests/ipc_streamer/streamer_fixture.h"
#include "tests/support/wait.h"

namespace streamer_test {
namespace {

using zubo_test::wait_for;

std::string speaker(const std::string& session, int status) {
  return R"({"cmd":"command","id":6,"payload":{"sessionId":")" + session + R"(","status":)" +
         std::to_string(status) + R"(,"audioCodec":{"codecType":105,"sample":8000,"dateBit":16,"channels":1}}})";
}

TEST_F(StreamerTest, StreamMaskDropsAndRestartsAStream) {
  request(kSession, 7);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_START, 1));
  ASSERT_TRUE(wait_frames(7, 25));
  ASSERT_TRUE(gw_->ok(R"({"cmd":"command","id":5,"payload":{"streamType":3}})"));
  // Once the change took (a frame interval later at most), no sub frame follows.
  ASSERT_TRUE(wait_frames(3, 25));
  const size_t sub = frame_count(4);
  ASSERT_TRUE(wait_frames(3, 50));
  EXPECT_EQ(frame_count(4), sub);
  // Added back, the sub stream starts again at its newest key frame and runs on.
  const size_t logged = seen(gw_->frames()).size();
  ASSERT_TRUE(gw_->ok(R"({"cmd":"command","id":5,"payload":{"streamType":7}})"));
  ASSERT_TRUE(wait_frames(4, 40));
  std::vector<Seen> again;
  for (const Seen& f : seen(gw_->frames(logged))) {
    if (f.stream == 4) again.push_back(f);
  }
  ASSERT_GE(again.size(), 40u);
  EXPECT_EQ(again.front().type, 1);
  for (size_t i = 1; i < again.size(); ++i) EXPECT_EQ(again[i].seq, again[i - 1].seq + 1) << i;
  EXPECT_EQ(gw_->errors(), std::vector<std::string>{});
}

TEST_F(StreamerTest, SpeakerTalkBackAndEnd) {
  request(kSession, 7);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_START, 1));
  // Another session's speaker command is refused; this session's switches on.
  ASSERT_TRUE(gw_->ok(speaker("sess-other", 1)));
  ASSERT_TRUE(gw_->ok(speaker(kSession, 1)));
  ASSERT_TRUE(wait_event_count(TRANS_SPEAKER_START, 1));
  EXPECT_EQ(event_count(TRANS_SPEAKER_START), 1u);
  EXPECT_GT(log_.count("sessionId error"), 0u);

  // Talk-back: byte-exact with the speaker command's description; one with a
  // bad HMAC never arrives.
  const struct {
    const char* base64;
    bool bad_hmac;
    std::string plain;
  } kTalk[] = {
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", false, std::string("\0\1\2\3\4\5\6\7\10\11\12\13\14\15\16\17\20\21\22\23\24\25\26\27\30\31\32\33\34\35\36\37 ", 33)},
      {"YmFkLWhtYWMtZnJhbWU=", true, ""},
      {"c2Vjb25kIGdvb2QgZnJhbWUgb2YgdGFsay1iYWNr", false, "second good frame of talk-back"},
  };
  std::vector<std::string> expected;
  for (const auto& t : kTalk) {
    ASSERT_TRUE(gw_->ok(std::string(R"({"cmd":"talk","data":")") + t.base64 + R"(","bad_hmac":)" +
                        (t.bad_hmac ? "true" : "false") + "}"));
    if (!t.bad_hmac) expected.push_back(t.plain);
  }
  ASSERT_TRUE(wait_for([&] { return app().talk_count() == expected.size(); }));
  EXPECT_GT(log_.count("Signature error!"), 0u);
  {
    std::lock_guard g(app().lock);
    for (size_t i = 0; i < expected.size(); ++i) {
      const TalkRecord& r = app().talk[i];
      EXPECT_EQ(r.data, expected[i]);
      EXPECT_EQ(r.codec, 105u);
      EXPECT_EQ(r.rate, 8000u);
      EXPECT_EQ(r.bits, 16u);
      EXPECT_EQ(r.channels, 1u);
      EXPECT_EQ(r.context, 3);
    }
  }
  ASSERT_TRUE(gw_->ok(speaker(kSession, 0)));
  ASSERT_TRUE(wait_event_count(TRANS_SPEAKER_STOP, 1));

  // The cloud stops another session: nothing changes.
  stop("sess-other");
  EXPECT_GT(log_.count("receive invalid stop, ignore: sess-other"), 0u);
  ASSERT_TRUE(wait_frames(7, 25));
  EXPECT_EQ(sessions(), 1u);

  // The gateway's bare end command (36 bytes) ends the session for good.
  ASSERT_TRUE(gw_->ok(R"({"cmd":"command","id":4,"bare":true})"));
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_STOP, 1));
  EXPECT_TRUE(wait_for([&] { return sessions() == 0; }));
  EXPECT_EQ(gw_->connections(), 1);
  EXPECT_EQ(app().event_list(), (std::vector<int>{TRANS_STREAMING_VIDEO_START, TRANS_SPEAKER_START, TRANS_SPEAKER_STOP,
                                                  TRANS_STREAMING_VIDEO_STOP}));
  EXPECT_EQ(gw_->errors(), std::vector<std::string>{});
}

// A session that ends with the speaker on switches it off.
TEST_F(StreamerTest, EndWithTheSpeakerOnStopsIt) {
  request(kSession, 1);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_START, 1));
  ASSERT_TRUE(gw_->ok(speaker(kSession, 1)));
  ASSERT_TRUE(wait_event_count(TRANS_SPEAKER_START, 1));
  stop(kSession);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_STOP, 1));
  EXPECT_EQ(app().event_list(), (std::vector<int>{TRANS_STREAMING_VIDEO_START, TRANS_SPEAKER_START, TRANS_SPEAKER_STOP,
                                                  TRANS_STREAMING_VIDEO_STOP}));
}

}  // namespace
}  // namespace streamer_test

namespace streamer_test {
namespace {

// The exported entry points: pause ends a session and refuses requests until
// resumed; start only reports; stop ends a session; a message goes to the
// requester's module topic.
TEST_F(StreamerTest, EntryPoints) {
  EXPECT_EQ(streamer_->ops.StartStreaming(), 0);
  EXPECT_GT(log_.count("null mqtt message"), 0u);
  request(kSession, 7);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_START, 1));
  EXPECT_EQ(streamer_->ops.StartStreaming(), TSTREAMER_ERR_BUSY);

  cloud_subscribe({"/av/moto/+/d/" + std::string(iot_test::kDevId)});
  EXPECT_EQ(streamer_->ops.SendMqttMessage(R"({"msg":{"mode":"wg","n":1}})"), 0);
  const zubo_test::SeenMsg seen = next_seen();
  EXPECT_EQ(seen.topic, "/av/moto/gw-1/d/" + std::string(iot_test::kDevId));
  EXPECT_EQ(seen.protocol, "312");
  EXPECT_EQ(seen.data, R"({"msg":{"mode":"wg","n":1}})");
  EXPECT_EQ(streamer_->ops.SendMqttMessage(nullptr), -2);

  EXPECT_EQ(streamer_->ops.PauseStreaming(), 0);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_STOP, 1));
  EXPECT_TRUE(wait_for([&] { return sessions() == 0; }));
  request("sess-paused", 7);
  EXPECT_GT(log_.count("streamer is paused!"), 0u);
  EXPECT_EQ(streamer_->ops.ResumeStreaming(), 0);
  EXPECT_EQ(sessions(), 0u);
  EXPECT_EQ(gw_->connections(), 1);

  request(kSession, 7);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_START, 2));
  EXPECT_EQ(streamer_->ops.StopStreaming(), 0);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_STOP, 2));
  EXPECT_TRUE(wait_for([&] { return sessions() == 0; }));
  EXPECT_EQ(gw_->connections(), 2);
  EXPECT_EQ(GetStreamingSessionNum(nullptr), -2);
}

// The debugging host "local" without a file set up in the build connects nowhere.
TEST_F(StreamerTest, LocalHostWithoutAFileConnectsNowhere) {
  const std::string data = R"({"header":{"type":"start","sessionId":"s-local"},"msg":{"mode":"wg","username":"u",)"
                           R"("password":"p","streamType":7,"port":1,"host":"local"}})";
  ASSERT_EQ(cloud_publish(zubo_test::kIn, 312, data), 0);
  ASSERT_TRUE(wait_for([&] { return log_.count("fail to open (no local file set)") > 0; }));
  EXPECT_TRUE(wait_for([&] { return sessions() == 0; }));
  EXPECT_EQ(gw_->connections(), 0);
  EXPECT_EQ(app().event_list(), std::vector<int>{});
}

}  // namespace
}  // namespace streamer_test
