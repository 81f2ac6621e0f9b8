// WebRTC camera sessions without a browser: session slots and their threads, the
// speaker's one owner, the events the application sees, and the control messages
// the cloud sends as protocol 312 with their answers on the sender's module topic.
// The sessions' RTC handles are unknown to the (idle) P2P library: a session runs
// until it first sends a frame, which then fails and ends it.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/lines.h"
#include "tests/support/online_device.h"
#include "tests/support/ring_feed.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_webrtc.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

namespace {

using zubo_test::Lines;
using zubo_test::wait_for;

Lines& g_log = *new Lines;
Lines& g_events = *new Lines;  // "EVENT WORD0[ WORD1]" as raised
std::atomic<int> g_speaker_answer{0};  // the application's answer to speaker start and stop

int on_event(p2p_transfer_event_e event, void* args) {
  const auto* words = static_cast<const uint32_t*>(args);
  std::string line = std::to_string(event) + " " + std::to_string(words[0]);
  if (event == TRANS_LIVE_VIDEO_STOP || event == TRANS_LIVE_VIDEO_START) line += " " + std::to_string(words[1]);
  g_events.add(line);
  return event == TRANS_SPEAKER_START || event == TRANS_SPEAKER_STOP ? g_speaker_answer.load() : 0;
}

void on_talk(TalkAudioFrame*, int) {}

int in_use() {
  int n = -1;
  EXPECT_EQ(zubo_ipc_webrtc_alive_cnt(&n), 0);
  return n;
}

class WebrtcSessions : public zubo_test::OnlineDeviceTest {
 protected:
  void SetUp() override {
    zubo_test::OnlineDeviceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(uni_log_create_manage(LOG_LEVEL_DEBUG, 1024, [](const char*) {}), 0);
    ASSERT_EQ(uni_log_set_level(LOG_LEVEL_DEBUG), 0);
    ASSERT_EQ(uni_log_set_usr_output([](const char* line, FILE*) { g_log.add(line); }), 0);
    g_speaker_answer = 0;
    g_events.clear();
    // Empty streams: the sessions wait for frames.
    ASSERT_EQ(zubo_test::ring_channel(E_CHANNEL_VIDEO, 1024, 25, 2), 0);
    ASSERT_EQ(zubo_test::ring_channel(E_CHANNEL_VIDEO_SUB, 512, 25, 2), 0);
    ASSERT_EQ(zubo_test::ring_channel(E_CHANNEL_AUDIO, 64, 50, 2), 0);
    IpcMediaInfo media{};
    media.audio_codec[E_CHANNEL_AUDIO] = MEDIA_CODEC_AUDIO_PCM;
    media.audio_sample[E_CHANNEL_AUDIO] = 8000;
    ASSERT_EQ(zubo_ipc_webrtc_audio_init(on_talk, on_event, &media), 0);
  }
  void TearDown() override {
    zubo_ipc_webrtc_stop();
    EXPECT_TRUE(wait_for([] { return in_use() == 0; }));
    g_ipc_webrtc.hooks = ipc_webrtc_hooks_t{};  // the process's later cases start without a case's hooks
    zubo_test::OnlineDeviceTest::TearDown();
  }

  // Starts a session and waits until its thread has asked for the speaker and
  // entered its loop (its first video read follows the speaker request).
  void start(int handle, const char* sid) {
    const size_t looping = g_log.count("get second video, channel(");
    ASSERT_EQ(zubo_ipc_webrtc_create_session(handle, sid), 0);
    ASSERT_TRUE(wait_for([&] { return g_log.count("get second video, channel(") > looping; }));
  }

  static const ipc_webrtc_session_t& slot(const char* sid) {
    const int ch = __webRtc_sessionId_2_channel(sid);
    EXPECT_GE(ch, 0) << sid;
    return g_ipc_webrtc.sessions[ch < 0 ? 0 : ch];
  }
};

// One control message as the cloud sends it.
std::string control(const std::string& type, const std::string& sid, int value, const std::string& tid,
                    bool with_moto = true, const std::string& mode = "webrtc") {
  return R"({"header":{"type":")" + type + R"(","from":"app-1","to":"dev-1","sessionId":")" + sid +
         (with_moto ? R"(","moto_id":"moto7")" : R"(")") + R"(,"tid":")" + tid + R"(","sub_dev_id":"sub9"},)" +
         R"("msg":{"mode":")" + mode + R"(","cmdValue":)" + std::to_string(value) + "}}";
}

// The answer the device must publish to it, byte for byte.
std::string answer(const std::string& type, const std::string& sid, const std::string& tid, int res) {
  return R"({"header":{"from":"dev-1","to":"app-1","type":")" + type + R"(","sessionid":")" + sid +
         R"(","sub_dev_id":"sub9","moto_id":"moto7","tid":")" + tid + R"("},"msg":{"resCode":)" + std::to_string(res) +
         "}}";
}

// The controls of two running sessions, in order: answers byte for byte, the
// flags they set and the speaker events they raise. Messages that must not be
// answered are followed by one that must, so a stray answer shows.
TEST_F(WebrtcSessions, ControlMessages) {
  go_online();
  cloud_subscribe({"/av/moto/+/d/" + std::string(iot_test::kDevId)});
  start(11, "sa");
  start(12, "sb");
  EXPECT_EQ(g_events.snapshot(), (std::vector<std::string>{"16 2"}));  // only the first takes the speaker
  EXPECT_EQ(slot("sb").speaker.load(), 0);
  g_events.clear();
  struct Step {
    std::string msg;
    std::string reply;  // "" expects no answer
    std::vector<std::string> events;
  };
  const Step kSteps[] = {
      {control("resolution", "sa", 0, "t1"), answer("resolution", "sa", "t1", 0), {}},
      {control("resolution", "sa", 0, "t2"), answer("resolution", "sa", "t2", 0), {}},
      {control("speaker", "sa", 1, "t3"), answer("speaker", "sa", "t3", 0), {}},  // already its own
      {control("speaker", "sb", 1, "t4"), answer("speaker", "sb", "t4", -1), {}},
      {control("speaker", "sa", 0, "t5"), answer("speaker", "sa", "t5", 0), {"17 2"}},
      {control("speaker", "sb", 1, "t6"), answer("speaker", "sb", "t6", 0), {"16 2"}},
      {control("speaker", "sa", 1, "t7"), answer("speaker", "sa", "t7", -1), {}},
      {control("speaker", "sa", 0, "t8"), answer("speaker", "sa", "t8", -1), {}},  // not the owner
      {control("speaker", "zz", 1, "t9"), answer("speaker", "zz", "t9", -1), {}},
      {control("resolution", "", 1, "t10"), answer("resolution", "", "t10", -1), {}},
      {control("mic", "sa", 1, "t11"), answer("mic", "sa", "t11", 0), {}},
      {control("video", "sa", 1, "t12"), answer("video", "sa", "t12", 0), {}},
      {control("zoom", "sa", 3, "t13"), answer("zoom", "sa", "t13", 0), {}},
      {control("speaker", "sb", 0, "t14", false), "", {}},
      {control("speaker", "sb", 0, "t15", true, "webrtc2"), "", {}},
      {R"({"header":{"type":"mic","from":"a","to":"b","sessionId":"sa","moto_id":"moto7","tid":"t","sub_dev_id":"s"}})", "",
       {}},
      {R"({"header":{"type":"mic","from":"a","to":"b","sessionId":"sa","moto_id":"moto7","tid":"t","sub_dev_id":"s"},)"
       R"("msg":{"mode":"webrtc","cmdValue":"1"}})",
       "", {}},
      {control("resolution", "sa", 257, "t16"), answer("resolution", "sa", "t16", 0), {}},  // its low byte: 1
  };
  const struct {
    int after_step;  // index into kSteps
    uint8_t channel, mic, video;
  } kFlags[] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {10, 0, 1, 0}, {11, 0, 1, 1}, {17, 1, 1, 1}};
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const Step& s = kSteps[i];
    SCOPED_TRACE(s.msg);
    g_events.clear();
    ASSERT_EQ(cloud_publish(zubo_test::kIn, 312, s.msg), 0);
    if (!s.reply.empty()) {
      const zubo_test::SeenMsg seen = next_seen();
      EXPECT_EQ(seen.topic, "/av/moto/moto7/d/" + std::string(iot_test::kDevId));
      EXPECT_EQ(seen.protocol, "312");
      EXPECT_EQ(seen.data, s.reply);
    }
    EXPECT_EQ(g_events.snapshot(), s.events);
    for (const auto& f : kFlags) {
      if (f.after_step != static_cast<int>(i)) continue;
      EXPECT_EQ(slot("sa").video_channel.load(), f.channel);
      EXPECT_EQ(slot("sa").mic.load(), f.mic);
      EXPECT_EQ(slot("sa").video.load(), f.video);
    }
  }
  EXPECT_EQ(g_log.count("no module recv the msg"), 1u);  // the "webrtc2" one
  EXPECT_EQ(next_seen(300).topic, "");  // nothing answered the unanswered ones later
}

// A second session gets the speaker only once the first has given it back; the
// end of a holder raises speaker stop before video stop, the end of another only
// video stop.
TEST_F(WebrtcSessions, SpeakerPassesOnAtTheHoldersEnd) {
  go_online();
  cloud_subscribe({"/av/moto/+/d/" + std::string(iot_test::kDevId)});
  start(21, "first");
  start(22, "second");
  ASSERT_EQ(cloud_publish(zubo_test::kIn, 312, control("speaker", "second", 1, "a")), 0);
  EXPECT_EQ(next_seen().data, answer("speaker", "second", "a", -1));
  g_events.clear();
  g_ipc_webrtc.sessions[__webRtc_sessionId_2_channel("first")].running = 0;  // the first session ends
  ASSERT_TRUE(wait_for([] { return g_events.count("1 10 2") == 1; }));
  EXPECT_EQ(g_events.snapshot(), (std::vector<std::string>{"17 2", "1 10 2"}));
  EXPECT_EQ(g_ipc_webrtc.speaker_on.load(), 0);
  EXPECT_EQ(__webRtc_sessionId_2_channel("first"), -1);  // its id left with it
  ASSERT_EQ(cloud_publish(zubo_test::kIn, 312, control("speaker", "second", 1, "b")), 0);
  EXPECT_EQ(next_seen().data, answer("speaker", "second", "b", 0));
  g_events.clear();
  start(23, "third");  // finds the speaker taken
  g_ipc_webrtc.sessions[__webRtc_sessionId_2_channel("third")].running = 0;
  ASSERT_TRUE(wait_for([] { return g_events.count("1 10 2") == 1; }));
  EXPECT_EQ(in_use(), 1);
  EXPECT_EQ(g_events.snapshot(), (std::vector<std::string>{"1 10 2"}));
  EXPECT_EQ(g_ipc_webrtc.speaker_on.load(), 1);
}

// One speaker for the unit: while a P2P phone talks, a new session streams without
// the speaker and "speaker" 1 is refused; once the phone has stopped, it is granted.
TEST_F(WebrtcSessions, SpeakerAcrossKinds) {
  go_online();
  cloud_subscribe({"/av/moto/+/d/" + std::string(iot_test::kDevId)});
  p2p_transfer()->speaker_started = 1;  // a phone holds the speaker
  start(71, "w");
  EXPECT_EQ(slot("w").speaker.load(), 0);
  EXPECT_EQ(g_ipc_webrtc.speaker_on.load(), 0);
  EXPECT_EQ(zubo_ipc_webrtc_speaker_busy(), 0);
  ASSERT_EQ(cloud_publish(zubo_test::kIn, 312, control("speaker", "w", 1, "k1")), 0);
  EXPECT_EQ(next_seen().data, answer("speaker", "w", "k1", -1));
  EXPECT_EQ(g_events.count("16 2"), 0u);
  p2p_transfer()->speaker_started = 0;  // the phone stopped
  ASSERT_EQ(cloud_publish(zubo_test::kIn, 312, control("speaker", "w", 1, "k2")), 0);
  EXPECT_EQ(next_seen().data, answer("speaker", "w", "k2", 0));
  EXPECT_EQ(zubo_ipc_webrtc_speaker_busy(), 1);  // what a phone's speaker start now meets
  EXPECT_EQ(g_events.count("16 2"), 1u);
}

// Four sessions run at once; a fifth is refused until one ends; in private mode
// none starts and the running ones stop.
TEST_F(WebrtcSessions, FourSlotsAndPrivateMode) {
  for (int i = 0; i < IPC_WEBRTC_SESSION_MAX; ++i) start(30 + i, ("s" + std::to_string(i)).c_str());
  EXPECT_EQ(in_use(), 4);
  for (int i = 0; i < IPC_WEBRTC_SESSION_MAX; ++i) {
    EXPECT_EQ(__webRtc_sessionId_2_channel(("s" + std::to_string(i)).c_str()), i);
  }
  EXPECT_EQ(zubo_ipc_webrtc_create_session(40, "s4"), -1);
  EXPECT_EQ(__webRtc_sessionId_2_channel("s4"), -1);
  g_ipc_webrtc.sessions[2].running = 0;
  ASSERT_TRUE(wait_for([] { return in_use() == 3; }));
  start(41, "s5");
  EXPECT_EQ(__webRtc_sessionId_2_channel("s5"), 2);  // the freed slot
  g_events.clear();
  EXPECT_EQ(zubo_ipc_webrtc_set_private_mode(1), 0);
  ASSERT_TRUE(wait_for([] { return g_events.count("1 10 2") == 4; }));
  EXPECT_EQ(in_use(), 0);
  EXPECT_EQ(g_events.count("1 10 2"), 4u);
  EXPECT_EQ(g_events.count("17 2"), 1u);  // s0 held the speaker
  EXPECT_EQ(zubo_ipc_webrtc_create_session(42, "s6"), -1);
  EXPECT_EQ(g_log.count("end___,id: 42, in private mode!"), 1u);
  EXPECT_EQ(zubo_ipc_webrtc_set_private_mode(0), 0);
  start(43, "s7");
  EXPECT_EQ(in_use(), 1);
  int* none = nullptr;
  EXPECT_EQ(zubo_ipc_webrtc_alive_cnt(none), -2);
}

// An application that refuses speaker start leaves the session streaming without
// the speaker; a start-query hook that refuses ends the session like any other.
TEST_F(WebrtcSessions, RefusedSpeakerAndRefusedStart) {
  g_speaker_answer = 5;
  start(51, "quiet");
  EXPECT_EQ(slot("quiet").speaker.load(), 0);
  EXPECT_EQ(g_ipc_webrtc.speaker_on.load(), 0);
  EXPECT_EQ(g_log.count("speak set failed! 5"), 1u);
  static std::atomic<int> stopped{0};
  ipc_webrtc_hooks_t hooks{nullptr, [](void*, int, int) { return 1; }, [](void*, int, int) { return stopped.fetch_add(1); }};
  EXPECT_EQ(zubo_ipc_webrtc_init(&hooks), 0);
  g_events.clear();
  ASSERT_EQ(zubo_ipc_webrtc_create_session(52, "refused"), 0);
  ASSERT_TRUE(wait_for([] { return g_events.count("1 10 2") == 1; }));
  EXPECT_EQ(in_use(), 1);
  EXPECT_EQ(g_log.count("no need to start webrtc server!"), 1u);
  EXPECT_EQ(stopped.load(), 1);
  EXPECT_EQ(g_events.snapshot(), (std::vector<std::string>{"1 10 2"}));
}

// What a session sends first: nothing until an SPS (audio frames and P frames wait
// unsent), then the SPS, which the unknown handle refuses, ending the session.
TEST_F(WebrtcSessions, NothingIsSentBeforeTheFirstSps) {
  start(61, "v");
  const int user = IPC_WEBRTC_RING_USER;
  const uint8_t pframe[] = {0, 0, 0, 1, 0x41, 0x9a, 0x10, 0x20};
  const uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x80, 0x40};
  const uint8_t sps[] = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
  const uint8_t pcm[640] = {};
  struct Frame {
    const uint8_t* data;
    uint32_t size;
    uint32_t type;
    bool ends;
  } kFrames[] = {
      {pcm, sizeof pcm, E_AUDIO_FRAME, false},
      {idr, sizeof idr, E_VIDEO_I_FRAME, false},  // a key frame, but no SPS
      {pframe, sizeof pframe, E_VIDEO_PB_FRAME, false},
      {pframe, 4, E_VIDEO_PB_FRAME, false},
      {sps, sizeof sps, E_VIDEO_I_FRAME, true},
  };
  uint64_t pts = 1000;
  for (const Frame& f : kFrames) {
    SCOPED_TRACE(f.size);
    const int channel = f.type == E_AUDIO_FRAME ? E_CHANNEL_AUDIO : E_CHANNEL_VIDEO_SUB;
    ASSERT_EQ(zubo_ipc_ring_buffer_append_data(channel, f.data, f.size, f.type, pts += 40000), 0);
    if (f.ends) {
      ASSERT_TRUE(wait_for([] { return in_use() == 0; }));
      EXPECT_EQ(g_log.count("send video frame failed, ret = "), 1u);
      EXPECT_EQ(g_log.count("video get sps pps info..."), 1u);
    } else if (channel != E_CHANNEL_AUDIO) {
      // The session's reader took the frame and the session still runs.
      const uint32_t seq = g_ringBufferChannels[channel].seqNo;
      ASSERT_TRUE(wait_for([&] { return g_ringBufferChannels[channel].users[user].seqNo == seq; }));
      EXPECT_EQ(in_use(), 1);
    }
  }
  EXPECT_EQ(g_log.count("send audio frame failed"), 0u);
  EXPECT_EQ(g_log.count("data len too short 4"), 1u);
}

}  // namespace
