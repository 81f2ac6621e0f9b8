// The viewer page's own MQTT client and the cloud's relay, against a plain RTC
// session of the P2P library (tools/p2pcall listening as the device): the page's
// offer reaches the device as a protocol 302 frame, the device's answer and
// candidates come back to the page, and the page decodes the video and hears the
// audio over the namespace's one outside address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "tests/webrtc_view/view_lab.h"

namespace {

using view_lab::number_at;
using view_lab::text_at;

class PageRelay : public zubo_test::OnlineDeviceTest {
 protected:
  void SetUp() override {
    ws_port = view_lab::kWsPort;
    zubo_test::OnlineDeviceTest::SetUp();
    if (HasFatalFailure()) return;
    lab_.open(this);
  }
  view_lab::Lab lab_;
  std::string dir() const { return broker_dir; }
};

TEST_F(PageRelay, PageWatchesAPlainSessionThroughTheRelay) {
  const std::string ff = "ffmpeg -nostdin -loglevel error -y ";
  const std::string video = dir() + "/video.h264";
  const std::string audio = dir() + "/audio.ulaw";
  const std::string mic = dir() + "/mic.wav";
  ASSERT_EQ(std::system((ff + "-f lavfi -i testsrc2=size=640x360:rate=25 -t 12 -c:v libx264 -profile:v baseline "
                              "-preset veryfast -pix_fmt yuv420p -g 50 -keyint_min 50 -sc_threshold 0 "
                              "-bsf:v h264_mp4toannexb -f h264 " + video).c_str()), 0);
  ASSERT_EQ(std::system((ff + "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 12 -ac 1 -ar 8000 -f mulaw " +
                         audio).c_str()), 0);
  ASSERT_EQ(std::system((ff + "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 20 -ac 1 " + mic).c_str()), 0);
  zubo_test::ChildProcess device({ZUBO_BINARY_DIR + "/bin/p2pcall", "--id", iot_test::kDevId, "--broker",
                                  "127.0.0.1:" + std::to_string(MQC_PLAIN_PORT), "--key", zubo_test::kFrameKey,
                                  "--user", iot_test::kDevId, "--pass", passwd, "--listen", "--video", video,
                                  "--audio", audio, "--save-audio", dir() + "/talk.ulaw"},
                                 dir() + "/p2pcall.log");
  std::string line;
  ASSERT_TRUE(zubo_test::wait_for([&] {
    return device.next_line(&line, 100) == zubo_test::ChildProcess::Line::kRead && line == "ready";
  }, 30000));
  view_lab::Page page(mic, dir() + "/page.log");
  ASSERT_TRUE(page.ready());
  std::string error;
  ASSERT_NE(page.call("viewerConnect", view_lab::connect_arg(), &error), nullptr) << error;
  ASSERT_NE(page.call("viewerStart", view_lab::start_arg("plain1"), &error), nullptr) << error;
  zubo_test::Json stats;
  ASSERT_TRUE(zubo_test::wait_for([&] {
    stats = page.call("viewerSummary", R"("plain1")", &error);
    return stats && number_at(stats.get(), {"video", "framesDecoded"}, 0) >= 50 &&
           number_at(stats.get(), {"audioIn", "packetsReceived"}, 0) > 0;
  }, 60000)) << error << " " << view_lab::printed(stats.get()) << "\n"
              << view_lab::printed(cloud_->take_log().get());
  EXPECT_EQ(number_at(stats.get(), {"video", "frameWidth"}), 640);
  EXPECT_EQ(text_at(stats.get(), {"audioIn", "mimeType"}), "audio/PCMU");
  EXPECT_EQ(text_at(stats.get(), {"candidatePair", "local"}), view_lab::kHostIp);
  EXPECT_GT(number_at(stats.get(), {"audioOut", "packetsSent"}, 0), 0);
  // The relay carried the offer in and the answer out.
  const zubo_test::Json log = cloud_->take_log();
  int offers = 0, answers = 0;
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, log.get()) {
    if (text_at(e, {"type"}) != "relay") continue;
    offers += text_at(e, {"direction"}) == "in" && text_at(e, {"kind"}) == "offer";
    answers += text_at(e, {"direction"}) == "out" && text_at(e, {"kind"}) == "answer";
  }
  EXPECT_EQ(offers, 1);
  EXPECT_EQ(answers, 1);
  ASSERT_NE(page.call("viewerClose", R"("plain1")"), nullptr);
}

}  // namespace
