// Our answers to live offers of headless Chromium and aiortc, applied by them.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "tests/p2p_sdp/sdp_fixture.h"
#include "tests/support/command.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;

// A real certificate's SHA-256 fingerprint in SDP form ("sha-256 AB:CD:...").
std::string real_fingerprint(const std::string& dir) {
  // openssl writes a P-256 self-signed certificate into dir, then prints its SHA-256 fingerprint
  // as a label, "=", and colon-separated hex.
  const std::string out = zubo_test::command_output(
      "cd " + dir +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=door -days 1"
      " -keyout key.pem -out cert.pem 2>/dev/null && openssl x509 -in cert.pem -noout -fingerprint -sha256");
  const auto eq = out.find('=');
  // No "=" means openssl failed. The empty result is then caught by the length assert in the test.
  if (eq == std::string::npos) return "";
  std::string hex = out.substr(eq + 1);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return "sha-256 " + hex;
}

// peer names the script's peer, and data adds --data to its command line.
struct PeerRow {
  const char* peer;
  bool data;
};

struct Codec {
  std::string mime;
  int pt;
  std::string fmtp;
};

// Collects the codecs of every transceiver whose kind matches. direction ends as the direction of
// the last matching transceiver. The code reads each codec's mimeType, payloadType and sdpFmtpLine
// without checking that they are present.
std::vector<Codec> codecs_of(const cJSON* transceivers, const char* kind, std::string* direction) {
  std::vector<Codec> out;
  const cJSON* t = nullptr;
  cJSON_ArrayForEach(t, transceivers) {
    const cJSON* k = cJSON_GetObjectItem(t, "kind");
    if (!cJSON_IsString(k) || std::string(k->valuestring) != kind) continue;
    const cJSON* dir = cJSON_GetObjectItem(t, "direction");
    if (direction != nullptr && cJSON_IsString(dir)) *direction = dir->valuestring;
    const cJSON* c = nullptr;
    cJSON_ArrayForEach(c, cJSON_GetObjectItem(t, "codecs")) {
      out.push_back({cJSON_GetObjectItem(c, "mimeType")->valuestring,
                     static_cast<int>(cJSON_GetObjectItem(c, "payloadType")->valuedouble),
                     cJSON_GetObjectItem(c, "sdpFmtpLine")->valuestring});
    }
  }
  return out;
}

class SdpPeers : public ::testing::TestWithParam<PeerRow> {};

TEST_P(SdpPeers, PeerAcceptsOurAnswerToItsOffer) {
  const PeerRow row = GetParam();
  // The directory name includes the process id, so parallel test processes do not share it. It is
  // emptied first and removed by Cleanup however the test ends.
  const fs::path dir = fs::path(::testing::TempDir()) / ("sdp_peer_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  const std::string fingerprint = real_fingerprint(dir.string());
  // 8 characters of "sha-256 " plus 95 for 32 bytes written as hex pairs with 31 colons.
  ASSERT_EQ(fingerprint.size(), 8u + 95u) << fingerprint;

  std::string peer_out;
  // The script writes offer.sdp and then waits for answer.sdp, so it runs on its own thread while
  // this thread answers. It has its own timeout of 100 and a shell limit of 150.
  std::thread peer([&] {
    peer_out = zubo_test::command_output(
        std::string("timeout 150 /usr/bin/python3 ") + ZUBO_SOURCE_DIR + "/tools/webviewer/webrtc_peer.py " + std::string(row.peer) +
        " " + dir.string() + (row.data ? " --data" : "") + " --timeout 100 2>&1");
  });
  // Waits up to 120000 ms for the offer file to appear.
  const bool offered = zubo_test::wait_for([&] { return fs::exists(dir / "offer.sdp"); }, 120000);
  std::string offer = zubo_test::file_text((dir / "offer.sdp").string());
  sdp_test::Session s;
  char ufrag[9], pwd[25];
  zubo_p2p_misc_random_string(ufrag, sizeof ufrag);
  zubo_p2p_misc_random_string(pwd, sizeof pwd);
  sdp_test::fill_webrtc(&s, false, fingerprint, ufrag, pwd);
  // Without an offer, a bare "v=0" answer is still written, so the peer is not left waiting. The
  // test then fails after the join.
  const std::string answer = offered ? sdp_test::answer(&s, offer) : std::string("v=0\r\n");
  {
    // Writing to a temporary name and renaming keeps the peer from reading a half-written answer.
    std::ofstream((dir / "answer.tmp").string()) << answer;
    fs::rename(dir / "answer.tmp", dir / "answer.sdp");
  }
  // The join comes before any ASSERT, because an assert returning early would destroy a joinable
  // std::thread, which calls std::terminate.
  peer.join();
  ASSERT_TRUE(offered) << peer_out;
  ASSERT_FALSE(answer.empty());
  SCOPED_TRACE("offer:\n" + offer + "\nanswer:\n" + answer);

  // The peer writes result.json with ok, an optional error, and its transceivers with their
  // negotiated codecs.
  const std::string result = zubo_test::file_text((dir / "result.json").string());
  cJSON* root = cJSON_Parse(result.c_str());
  ASSERT_NE(root, nullptr) << result << peer_out;
  const cJSON* ok = cJSON_GetObjectItem(root, "ok");
  const cJSON* err = cJSON_GetObjectItem(root, "error");
  ASSERT_TRUE(cJSON_IsTrue(ok)) << (cJSON_IsString(err) ? err->valuestring : result);

  const cJSON* transceivers = cJSON_GetObjectItem(root, "transceivers");
  std::string audio_dir, video_dir;
  const auto audio = codecs_of(transceivers, "audio", &audio_dir);
  const auto video = codecs_of(transceivers, "video", &video_dir);
  bool pcmu = false;
  for (const auto& c : audio) pcmu |= (c.mime == "audio/PCMU" && c.pt == 0);
  EXPECT_TRUE(pcmu) << "audio negotiated to PCMU 0";

  // Whichever H264 type our side chose must have been offered with packetization-mode=1, and the
  // peer must list that type.
  const int h264 = s.local.video.negotiated.pt;
  ASSERT_STREQ(s.local.video.negotiated.name, "H264");
  const std::regex fmtp("a=fmtp:" + std::to_string(h264) + " [^\r\n]*packetization-mode=1");
  EXPECT_TRUE(std::regex_search(offer, fmtp)) << "chosen type " << h264 << " was offered with packetization-mode=1";
  bool got_h264 = false, got_rtx = false;
  for (const auto& c : video) {
    got_h264 |= (c.mime == "video/H264" && c.pt == h264);
    // The RTX entry must use our RTX type and point back with apt at the chosen H264 type.
    got_rtx |= (c.mime == "video/rtx" && c.pt == s.local.video.rtx_pt && c.fmtp == "apt=" + std::to_string(h264));
  }
  EXPECT_TRUE(got_h264);
  EXPECT_TRUE(got_rtx) << "RTX " << s.local.video.rtx_pt << " for " << h264;
  EXPECT_EQ(s.local.video.rtx_mode, 2);
  // The directions are checked only for Chromium.
  if (std::string(row.peer) == "chromium") {
    EXPECT_EQ(audio_dir, "sendrecv");
    EXPECT_EQ(video_dir, "recvonly");
  }

  // The answer repeats every offered section in order; what we do not speak is refused.
  std::vector<std::string> offer_mids, answer_mids;
  for (const auto& l : sdp_test::lines_of(offer)) {
    if (l.rfind("a=mid:", 0) == 0) offer_mids.push_back(l.substr(6));
  }
  for (const auto& l : sdp_test::lines_of(answer)) {
    if (l.rfind("a=mid:", 0) == 0) answer_mids.push_back(l.substr(6));
  }
  EXPECT_EQ(answer_mids, offer_mids);
  EXPECT_EQ(sdp_test::count_prefix(answer, "m="), sdp_test::count_prefix(offer, "m="));
  if (row.data) {
    // With a data channel offered, exactly one section is refused with port 0.
    EXPECT_EQ(sdp_test::count_prefix(answer, "m=application 0 "), 1);
    // The bundle lists only the first two offered mids, so the refused data section is left out.
    EXPECT_EQ(answer.find("a=group:BUNDLE " + offer_mids[0] + " " + offer_mids[1] + "\r\n") != std::string::npos, true);
  }
  cJSON_Delete(root);
}

INSTANTIATE_TEST_SUITE_P(Live, SdpPeers,
                         // aiortc wants ICE credentials even in a refused section, so it offers no data here.
                         ::testing::Values(PeerRow{"chromium", false}, PeerRow{"chromium", true},
                                           PeerRow{"aiortc", false}),
                         [](const auto& info) {
                           // Test names read chromium, chromium_data and aiortc.
                           return std::string(info.param.peer) + (info.param.data ? "_data" : "");
                         });

}  // namespace
