// A browser watches the device: headless Chromium offers a WebRTC session over the
// broker to tools/p2pcall (the device's library, listening), which sends H.264 video
// and PCMU audio and saves what the browser's microphone sends back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/p2p_webviewer/viewer_lab.h"
#include "tests/support/command.h"
#include "tests/support/tone.h"
#include "zubo_base/json_owned.h"

namespace {

using viewer_lab::at;
using viewer_lab::number_at;
using viewer_lab::text_at;

// Frames of the file from its first key frame on, as ffprobe decodes it.
int frames_from_first_key(const std::string& video) {
  const std::string flags = zubo_test::command_output(
      "ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 " + video);
  std::vector<int> keys;
  for (char c : flags) {
    if (c == '0' || c == '1') keys.push_back(c - '0');
  }
  const auto first = std::find(keys.begin(), keys.end(), 1);
  return static_cast<int>(keys.end() - first);
}

// Bytes of the file's first key frame, as ffprobe reads its packets (0 when none).
long long first_key_bytes(const std::string& video) {
  std::istringstream lines(zubo_test::command_output(
      "ffprobe -v error -select_streams v:0 -show_entries packet=size,flags -of csv=p=0 " + video));
  for (std::string line; std::getline(lines, line);) {
    const size_t comma = line.find(',');
    if (comma != std::string::npos && line.find('K', comma) != std::string::npos) return std::stoll(line);
  }
  return 0;
}

// The negotiated codecs (mime types) of the browser's video transceiver.
std::vector<std::string> video_codecs(const cJSON* result) {
  std::vector<std::string> out;
  const cJSON* t = nullptr;
  cJSON_ArrayForEach(t, at(result, {"answer"})) {
    if (text_at(t, {"kind"}) != "video") continue;
    const cJSON* c = nullptr;
    cJSON_ArrayForEach(c, at(t, {"codecs"})) out.push_back(text_at(c, {"mimeType"}));
  }
  return out;
}

class WebViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lab_.ready()) << "namespaces, mosquitto or coturn did not come up";
    ASSERT_TRUE(lab_.make_media(&media_));
    frames_ = frames_from_first_key(media_.video);
    ASSERT_GE(frames_, 200);
    lab_.start_device({"--video", media_.video, "--audio", media_.audio, "--save-audio", saved_audio(),
                       "--audio-frames", audio_frames()});
    ASSERT_EQ(lab_.device_line("ready", 30000), "ready") << lab_.device_log();
  }

  // The browser's session with the device until S seconds after its first decoded frame.
  Json watch(std::vector<std::string> extra) {
    extra.insert(extra.end(), {"--mic", media_.mic, "--seconds", "13", "--timeout", "90"});
    Json r(lab_.run_viewer(extra, 150000));
    EXPECT_NE(r, nullptr) << lab_.viewer_log();
    if (r == nullptr) return r;
    EXPECT_TRUE(cJSON_IsTrue(at(r.get(), {"ok"}))) << text_at(r.get(), {"error"}) << "\n" << lab_.viewer_log();
    EXPECT_TRUE(cJSON_IsTrue(at(r.get(), {"answered"})));
    return r;
  }

  // The page's video counters and the device's last report, for failure messages.
  static std::string evidence(const cJSON* result) {
    std::string out;
    for (const cJSON* v : {at(result, {"stats", "video"}), last_report(result)}) {
      char* text = v != nullptr ? cJSON_PrintUnformatted(v) : nullptr;
      out += text != nullptr ? std::string(text) + "\n" : "(none)\n";
      cJSON_free(text);
    }
    return out;
  }

  // "report" info the device sent last (null when none came).
  static const cJSON* last_report(const cJSON* result) {
    const cJSON* reports = at(result, {"reports"});
    const int n = cJSON_GetArraySize(reports);
    return n > 0 ? cJSON_GetArrayItem(reports, n - 1) : nullptr;
  }

  std::string saved_audio() const { return lab_.dir() + "/mic.ulaw"; }
  std::string audio_frames() const { return lab_.dir() + "/mic.frames"; }

  viewer_lab::Lab lab_;
  viewer_lab::Media media_;
  int frames_ = 0;
};

// An offer padded past 8 KB is answered; the session runs on one of the two CBC suites
// with the 80-bit SRTP profile and the browser decodes the device's video.
TEST_F(WebViewer, PaddedOfferAnsweredAndVideoDecoded) {
  const Json r = watch({"--pad-offer", "8500"});
  ASSERT_NE(r, nullptr);
  EXPECT_GT(number_at(r.get(), {"offer_bytes"}), 8192);
  const std::string cipher = text_at(r.get(), {"stats", "transport", "dtlsCipher"});
  EXPECT_TRUE(cipher == "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA" || cipher == "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA")
      << cipher;
  EXPECT_EQ(text_at(r.get(), {"stats", "transport", "srtpCipher"}), "SRTP_AES128_CM_HMAC_SHA1_80");
  EXPECT_EQ(number_at(r.get(), {"stats", "video", "frameWidth"}), 640);
  EXPECT_EQ(number_at(r.get(), {"stats", "video", "frameHeight"}), 360);
  EXPECT_GE(number_at(r.get(), {"stats", "video", "framesDecoded"}), 0.95 * frames_)
      << "of " << frames_ << "\n" << evidence(r.get());
  // The device's PCMU reaches the browser too.
  EXPECT_GT(number_at(r.get(), {"stats", "audioIn", "packetsReceived"}), 250);
}

// The browser's microphone (a 1 kHz tone) reaches the device: the frames it takes are
// 160 bytes (20 ms of PCMU) with presentation times 20 ms apart, and their mu-law
// decodes (by ffmpeg) to a tone that peaks at 1 kHz.
TEST_F(WebViewer, MicrophoneReachesTheDevice) {
  const Json r = watch({});
  ASSERT_NE(r, nullptr);
  // The viewer said "disconnect": the device ends the session and its files are complete.
  ASSERT_EQ(lab_.device_line("done", 60000), "done");
  std::vector<long long> pts;
  int wrong_size = 0;
  std::istringstream frames(viewer_lab::file_text(audio_frames()));
  for (int length = 0; frames >> length;) {
    long long at = 0;
    frames >> at;
    if (length != 160) ++wrong_size;
    pts.push_back(at);
  }
  ASSERT_GE(pts.size(), 250u) << "5 s of microphone at least";
  EXPECT_EQ(wrong_size, 0);
  int steps_of_20 = 0;
  for (size_t i = 1; i < pts.size(); ++i) steps_of_20 += pts[i] - pts[i - 1] == 20;
  EXPECT_EQ(steps_of_20, static_cast<int>(pts.size()) - 1);
  const std::string pcm = zubo_test::command_output("ffmpeg -nostdin -loglevel error -f mulaw -ar 8000 -ac 1 -i " +
                                                    saved_audio() + " -f s16le -");
  ASSERT_EQ(pcm.size(), pts.size() * 160 * 2);
  // One second from the middle.
  std::vector<int16_t> samples(8000);
  ASSERT_GE(pcm.size(), 2 * samples.size() * 2);
  std::memcpy(samples.data(), pcm.data() + pcm.size() / 2 / 2 * 2, samples.size() * 2);
  EXPECT_EQ(zubo_test::peak_hz(samples), 1000);
}

struct LossRow {
  const char* name;
  bool rtx;
};

void PrintTo(const LossRow& row, std::ostream* os) { *os << row.name; }

class WebViewerLoss : public WebViewer, public ::testing::WithParamInterface<LossRow> {};

// 3% of the device's RTP and RTCP lost on the way: the browser asks again and the
// device resends (as RTX, or the stored SRTP packet when RTX is not negotiated).
// The loss starts once the first key frame has passed: the device answers key-frame
// requests only with a log line and its answer carries no parameter sets, so a lost
// SPS or PPS of that frame leaves the browser waiting for the next key frame (2 s
// later) however well the resending works.
TEST_P(WebViewerLoss, LostPacketsResentOnNack) {
  const long long key = first_key_bytes(media_.video);
  ASSERT_GT(key, 0);
  // The frame with its packet headers, parameter sets and the audio sent beside it.
  ASSERT_TRUE(lab_.lose_device_media(3, key + key / 8 + 4000));
  std::vector<std::string> extra;
  if (!GetParam().rtx) extra.push_back("--no-rtx");
  const Json r = watch(extra);
  ASSERT_NE(r, nullptr);
  const std::vector<std::string> codecs = video_codecs(r.get());
  EXPECT_EQ(std::count(codecs.begin(), codecs.end(), "video/rtx") > 0, GetParam().rtx);
  EXPECT_GT(number_at(r.get(), {"stats", "video", "nackCount"}), 0);
  if (GetParam().rtx) {
    EXPECT_GT(number_at(r.get(), {"stats", "video", "retransmittedPacketsReceived"}), 0);
  }
  EXPECT_GE(number_at(r.get(), {"stats", "video", "framesDecoded"}), 0.90 * frames_)
      << "of " << frames_ << "\n" << evidence(r.get());
  const cJSON* report = last_report(r.get());
  ASSERT_NE(report, nullptr) << "no report from the device";
  EXPECT_GT(number_at(report, {"out", "video", "rtp_nack_success_cnt"}), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, WebViewerLoss,
                         ::testing::Values(LossRow{"rtx", true}, LossRow{"plain", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
