// The door camera's WebRTC sessions in a browser: the device SDK in this process
// (online, P2P transfer service started, a fake application feeding the ring
// buffer at 25 fps and playing talk-back into a buffer), headless Chromium with a
// 440 Hz microphone, signalling through the test cloud's relay.
#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <mbedtls/md.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/lines.h"
#include "tests/support/tone.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "tests/webrtc_view/view_lab.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_webrtc.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

namespace {

using view_lab::number_at;
using view_lab::printed;
using view_lab::text_at;
using zubo_test::Json;
using zubo_test::wait_for;

zubo_test::Lines& g_events = *new zubo_test::Lines;  // "N W0[ W1]"
zubo_test::Lines& g_log = *new zubo_test::Lines;     // the device log (threads log until the process ends)
std::mutex g_talk_lock;
std::vector<int16_t>& g_talk = *new std::vector<int16_t>;  // the speaker stand-in: talk-back as PCM

int on_event(p2p_transfer_event_e event, void* args) {
  const auto* w = static_cast<const uint32_t*>(args);
  std::string line = std::to_string(event) + " " + std::to_string(w[0]);
  if (event == TRANS_LIVE_VIDEO_START || event == TRANS_LIVE_VIDEO_STOP) line += " " + std::to_string(w[1]);
  g_events.add(line);
  return 0;
}

void on_talk(TalkAudioFrame* frame, int) {
  std::vector<int16_t> pcm(frame->size);
  uint32_t bytes = 0;
  if (zubo_g711_decode(1, frame->data, frame->size, reinterpret_cast<uint8_t*>(pcm.data()), &bytes) != 0) return;
  std::lock_guard lock(g_talk_lock);
  g_talk.insert(g_talk.end(), pcm.begin(), pcm.begin() + bytes / 2);
}

class WebrtcView : public view_lab::CameraTest {
 protected:
  void SetUp() override {
    // What an earlier case of the process saw and heard.
    g_events.clear();
    g_log.clear();
    {
      std::lock_guard lock(g_talk_lock);
      g_talk.clear();
    }
    talk = on_talk;
    event = on_event;
    log_output = [](const char* line, FILE*) { g_log.add(line); };
    view_lab::CameraTest::SetUp();
  }
  void TearDown() override {
    if (HasFailure()) {
      std::ofstream out(std::string(ZUBO_BINARY_DIR) + "/webrtc_view_failed.log");
      for (const std::string& l : g_log.snapshot()) out << l << "\n";
    }
    view_lab::CameraTest::TearDown();
  }

  // A control's answer: resCode, or -99 for none.
  int control(const std::string& sid, const std::string& type, int value, const std::string& tid,
              const std::string& extra = R"(,"moto":"moto7")") {
    const Json got = page()->call("viewerControl", R"({"sid":")" + sid + R"(","type":")" + type + R"(","value":)" +
                                                       std::to_string(value) + R"(,"tid":")" + tid + "\"" + extra +
                                                       R"(,"wait":3000})");
    return got && !cJSON_IsNull(got.get()) ? static_cast<int>(number_at(got.get(), {"msg", "resCode"}, -98)) : -99;
  }
};

// The live picture at 25 fps with the camera's audio; a screenshot is kept.
TEST_F(WebrtcView, Live) {
  Json stats = watch("live1");
  ASSERT_NE(stats, nullptr);
  const double decoded = number_at(stats.get(), {"video", "framesDecoded"}, 0);
  const auto start = std::chrono::steady_clock::now();
  const uint64_t fed = feeder_->frames();
  ASSERT_TRUE(wait_for([&] { return zubo_test::ms_since(start) > 4000; }, 10000));
  stats = summary("live1");
  const double seconds = zubo_test::ms_since(start) / 1000;
  const double rate = (number_at(stats.get(), {"video", "framesDecoded"}, 0) - decoded) / seconds;
  const double fed_rate = static_cast<double>(feeder_->frames() - fed) / seconds;
  const double first_frame_ms = number_at(stats.get(), {"offerToFirstFrameMs"});
  EXPECT_GE(first_frame_ms, 0);
  EXPECT_LT(first_frame_ms, 10000);
  // Connected before the first picture, which the session's key-frame start brings
  // well within one GOP (2 s).
  const double connected_ms = number_at(stats.get(), {"offerToConnectedMs"});
  EXPECT_GT(connected_ms, 0);
  EXPECT_LE(connected_ms, first_frame_ms);
  EXPECT_LT(first_frame_ms - connected_ms, 1000.0 * view_lab::kGop / view_lab::kFps);
  EXPECT_GT(rate, 0.9 * fed_rate) << printed(stats.get());
  EXPECT_GT(rate, 20) << printed(stats.get());
  EXPECT_EQ(number_at(stats.get(), {"video", "frameWidth"}), 640);
  EXPECT_EQ(number_at(stats.get(), {"video", "frameHeight"}), 360);
  EXPECT_GT(number_at(stats.get(), {"audioIn", "packetsReceived"}, 0), 0);
  EXPECT_EQ(text_at(stats.get(), {"audioIn", "mimeType"}), "audio/PCMU");
  EXPECT_EQ(text_at(stats.get(), {"candidatePair", "local"}), view_lab::kHostIp);
  const Json picture = page()->call("viewerPicture", R"("live1")");
  EXPECT_EQ(number_at(picture.get(), {"width"}), 640);
  EXPECT_GE(number_at(picture.get(), {"colours"}, 0), 8) << printed(picture.get());  // the test scene, not blank
  const std::string shot = std::string(ZUBO_BINARY_DIR) + "/webrtc_view_live.png";
  EXPECT_NE(page()->call("screenshot", "\"" + shot + "\""), nullptr);
  EXPECT_GT(zubo_test::file_text(shot).size(), 1000u);
  EXPECT_EQ(g_events.count("0 10 2"), 1u);  // video start
}

// The browser's 440 Hz microphone plays on the speaker stand-in; speaker start at
// the beginning, stop and then video stop at the end.
TEST_F(WebrtcView, TalkBack) {
  ASSERT_NE(watch("talk1"), nullptr);
  EXPECT_EQ(g_events.count("16 2"), 1u);
  ASSERT_TRUE(wait_for([] {
    std::lock_guard lock(g_talk_lock);
    return g_talk.size() >= 16000;
  }, 30000));
  std::vector<int16_t> heard;
  {
    std::lock_guard lock(g_talk_lock);
    heard.assign(g_talk.end() - 8000, g_talk.end());
  }
  EXPECT_NEAR(zubo_test::peak_hz(heard, 100, 2000), 440, 20);
  g_events.clear();
  ASSERT_NE(page()->call("viewerClose", R"("talk1")"), nullptr);
  ASSERT_TRUE(wait_for([] { return g_events.count("1 10 2") == 1; }, 30000));
  EXPECT_EQ(g_events.snapshot(), (std::vector<std::string>{"17 2", "1 10 2"}));
}

// Controls with their answers; the resolution switch shows in the browser.
TEST_F(WebrtcView, Controls) {
  ASSERT_NE(watch("c1"), nullptr);
  ASSERT_NE(watch("c2"), nullptr);
  const struct {
    std::string sid, type;
    int value;
    std::string extra;
    int res;  // -99: no answer
  } kRows[] = {
      {"c1", "resolution", 0, R"(,"moto":"moto7")", 0},
      {"c1", "resolution", 0, R"(,"moto":"moto7")", 0},
      {"c1", "speaker", 0, R"(,"moto":"moto7")", 0},
      {"c1", "speaker", 1, R"(,"moto":"moto7")", 0},
      {"c2", "speaker", 1, R"(,"moto":"moto7")", -1},
      {"nobody", "speaker", 1, R"(,"moto":"moto7")", -1},
      {"", "resolution", 1, R"(,"moto":"moto7")", -1},
      {"c1", "mic", 1, R"(,"moto":"moto7")", 0},
      {"c1", "video", 1, R"(,"moto":"moto7")", 0},
      {"c1", "speaker", 0, "", -99},
      {"c1", "speaker", 0, R"(,"moto":"moto7","mode":"webrtc2")", -99},
  };
  int n = 0;
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.type + " " + r.sid + " " + std::to_string(r.value) + r.extra);
    EXPECT_EQ(control(r.sid, r.type, r.value, "t" + std::to_string(++n), r.extra), r.res);
  }
  Json stats;
  EXPECT_TRUE(wait_for([&] {
    stats = summary("c1");
    return number_at(stats.get(), {"video", "frameWidth"}) == 1280;
  }, 20000)) << printed(stats.get());
  EXPECT_EQ(number_at(stats.get(), {"video", "frameHeight"}), 720);
  const int c1 = __webRtc_sessionId_2_channel("c1");
  ASSERT_GE(c1, 0);
  EXPECT_EQ(g_ipc_webrtc.sessions[c1].mic.load(), 1);
  EXPECT_EQ(g_ipc_webrtc.sessions[c1].video.load(), 1);
  // The second session gets the speaker once the first has ended.
  ASSERT_NE(page()->call("viewerClose", R"("c1")"), nullptr);
  ASSERT_TRUE(wait_for([] { return g_events.count("1 10 2") == 1; }, 30000));
  EXPECT_EQ(control("c2", "speaker", 1, "t-after"), 0);
}

// Four sessions stream at once from one page (ring users 10-13); a fifth is
// closed with reason 7; in private mode none starts.
TEST_F(WebrtcView, FourSessions) {
  for (int i = 0; i < 4; ++i) ASSERT_NE(watch("q" + std::to_string(i)), nullptr) << i;
  for (int i = 0; i < 4; ++i) {
    const int ch = __webRtc_sessionId_2_channel(("q" + std::to_string(i)).c_str());
    EXPECT_EQ(ch, i);
    EXPECT_GT(g_ringBufferChannels[E_CHANNEL_VIDEO_SUB].users[IPC_WEBRTC_RING_USER + ch].seqNo, 0u);
  }
  std::string error;
  ASSERT_NE(page()->call("viewerStart", view_lab::start_arg("q4", true, "moto7"), &error), nullptr) << error;
  Json stats;
  EXPECT_TRUE(wait_for([&] {
    stats = summary("q4");
    return cJSON_IsObject(view_lab::at(stats.get(), {"disconnect"}));
  }, 30000)) << printed(stats.get());
  EXPECT_EQ(number_at(stats.get(), {"disconnect", "close_reason_local"}), 7);  // the service closed it
  for (int i = 0; i < 4; ++i) {
    const Json s = summary("q" + std::to_string(i));
    EXPECT_EQ(text_at(s.get(), {"connectionState"}), "connected") << i;
  }
  EXPECT_EQ(zubo_ipc_tranfser_secret_mode(1), 0);
  struct Leave {  // the mode is the process's: the later cases stream
    ~Leave() { EXPECT_EQ(zubo_ipc_tranfser_secret_mode(0), 0); }
  } leave;
  ASSERT_TRUE(wait_for([] {
    int n = -1;
    zubo_ipc_webrtc_alive_cnt(&n);
    return n == 0;
  }, 30000));
  ASSERT_NE(page()->call("viewerStart", view_lab::start_arg("p0", true, "moto7")), nullptr);
  EXPECT_TRUE(wait_for([&] {
    stats = summary("p0");
    return cJSON_IsObject(view_lab::at(stats.get(), {"disconnect"}));
  }, 30000)) << printed(stats.get());
  EXPECT_EQ(number_at(stats.get(), {"video", "framesDecoded"}, 0), 0);
}

// Offers whose auth is wrong (one character, 43 characters) are refused; the
// device's log never holds the auth value.
TEST_F(WebrtcView, Auth) {
  for (const char* fault : {"wrong", "short"}) {
    SCOPED_TRACE(fault);
    ASSERT_TRUE(view_lab::relay(this, fault));
    const std::string sid = std::string("a-") + fault;
    ASSERT_NE(page()->call("viewerStart", view_lab::start_arg(sid, true, "moto7")), nullptr);
    Json stats;
    EXPECT_TRUE(wait_for([&] {
      stats = summary(sid);
      return cJSON_IsObject(view_lab::at(stats.get(), {"disconnect"}));
    }, 30000)) << printed(stats.get());
    EXPECT_EQ(number_at(stats.get(), {"video", "framesDecoded"}, 0), 0);
  }
  int n = -1;
  zubo_ipc_webrtc_alive_cnt(&n);
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(view_lab::relay(this, ""));
  ASSERT_NE(watch("a-right"), nullptr);
  // The right value, as the relay computed it, appears nowhere in the device's output.
  const Json d = cloud_->command(R"({"cmd":"get_device","dev_id":")" + std::string(iot_test::kDevId) + "\"}");
  const cJSON* pws = view_lab::at(d.get(), {"device", "uploads", "p2p_password"});
  const cJSON* pw = cJSON_GetArrayItem(pws, cJSON_GetArraySize(pws) - 1);
  ASSERT_TRUE(cJSON_IsString(pw));
  const std::string key = std::string(pw->valuestring) + ":" + zubo_test::kFrameKey;
  uint8_t mac[32];
  ASSERT_EQ(mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), reinterpret_cast<const uint8_t*>(key.data()),
                            key.size(), reinterpret_cast<const uint8_t*>(iot_test::kDevId), strlen(iot_test::kDevId), mac),
            0);
  unsigned char b64[64];
  size_t len = 0;
  ASSERT_EQ(mbedtls_base64_encode(b64, sizeof b64, &len, mac, sizeof mac), 0);
  const std::string auth(reinterpret_cast<char*>(b64), len);
  ASSERT_EQ(auth.size(), 44u);
  ASSERT_GT(g_log.count("begin___, id: "), 0u);  // the capture works
  EXPECT_EQ(g_log.count(auth), 0u);
  EXPECT_EQ(g_log.count(auth.substr(1)), 0u);  // nor the spoilt ones
  EXPECT_EQ(g_log.count(auth.substr(0, 43)), 0u);
}

}  // namespace
