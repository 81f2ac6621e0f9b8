// DTLS-SRTP with aiortc (OpenSSL as the DTLS server): keys agreed, and every way
// the peer can fail the negotiation ends the session with its close reason.
#include "p2p/src/zubo_rtc_media.h"
#include "tests/p2p_media/media_fixture.h"
#include "tests/p2p_relay/relay_harness.h"
#include "tests/p2p_relay/relay_peer.h"
#include "tests/support/tree_paths.h"

namespace {

using media_test::MediaCall;
using media_test::PeerOptions;

TEST_F(MediaCall, HandshakeWithAiortcReachesStreamAndSrtpFlows) {
  start_device();
  listen_in_background();
  PeerOptions p;
  p.media_s = 3;
  p.tone_hz = 1000;
  offer(p);
  ASSERT_TRUE(zubo_test::wait_for([&] { return accepted_.load() != 0; }, 60000)) << log_text();
  const int handle = accepted_.load();
  ASSERT_GT(handle, 0) << log_text();
  // The peer's audio arrives decrypted: 160-byte PCMU frames.
  uint8_t buf[400];
  int frames = 0;
  uint64_t last_pts = 0;
  ASSERT_TRUE(zubo_test::wait_for(
      [&] {
        rtc_frame_t f{buf, sizeof(buf), 0, 0, 0, -1};
        const int n = zubo_p2p_rtc_recv_frame(handle, &f);
        if (n > 0) {
          EXPECT_EQ(n, 160);
          EXPECT_EQ(f.type, 0);
          // 160 samples at 8 kHz apart, in ms.
          if (frames > 0) {
            EXPECT_EQ(f.pts - last_pts, 20u);
          }
          EXPECT_EQ(f.timestamp, f.pts);
          last_pts = f.pts;
          ++frames;
        }
        return frames >= 25;
      },
      30000))
      << log_text();
  cJSON* r = peer_result();
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(r, "dtls")), "connected") << cJSON_Print(r);
  cJSON_Delete(r);
  const std::string log = log_text();
  EXPECT_NE(log.find("on dtls verify cert success"), std::string::npos);
  EXPECT_EQ(log.find("srtp unprotect failed"), std::string::npos) << log;
  EXPECT_EQ(zubo_p2p_rtc_close(handle, 0), 0);
}

struct FailureRow {
  const char* name;
  const char* fault;   // peer misbehaviour ("" none)
  int auth_result;     // device's auth callback
  int reason;          // close reason in the device's "disconnect"
};

class Failures : public MediaCall, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(Failures, SessionEndsWithItsCloseReason) {
  const FailureRow& row = GetParam();
  media_test::g_device.auth_result = row.auth_result;
  rtc_dtls_set_limit_ms(3000);
  start_device();
  listen_in_background();
  PeerOptions p;
  p.media_s = 1;
  p.fault = row.fault;
  offer(p);
  ASSERT_TRUE(zubo_test::wait_for([&] { return !device_out("disconnect").empty(); }, 60000))
      << row.name << log_text();
  EXPECT_EQ(media_test::msg_number(device_out("disconnect").front(), "close_reason"), row.reason)
      << row.name << "\n" << log_text();
  // The listener never got the failed session.
  EXPECT_EQ(accepted_.load(), 0) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Aiortc, Failures,
    ::testing::Values(FailureRow{"other_certificate", "other-cert", 0, 9},
                      FailureRow{"fingerprint_cut_to_20", "cut-fingerprint", 0, 9},
                      FailureRow{"sha1_of_right_certificate", "sha1", 0, 9},
                      FailureRow{"chain_with_named_certificate_second", "chain", 0, 9},
                      FailureRow{"no_use_srtp", "no-srtp", 0, 2},
                      FailureRow{"ice_up_no_dtls", "no-dtls", 0, 2},
                      FailureRow{"auth_refused", "", -1, 7}),
    [](const ::testing::TestParamInfo<FailureRow>& i) { return std::string(i.param.name); });

// A WebRTC offer with only a UDP relay: the relay connects (the stand-in's client is the
// phone's end), but DTLS records travel only over ICE, so the negotiation runs out.
TEST_F(MediaCall, RelayOnlyOfferRunsOutOfNegotiationTime) {
  const std::string token = relay_test::make_token({}, "relay-sid-1");
  const std::string token_file = relay_test::write_token_file(token);
  relay_test::RelayServer relay(token_file, {}, false, true);
  ASSERT_GT(relay.udp_port(), 0);
  const std::string hostport = "127.0.0.1:" + std::to_string(relay.udp_port());
  relay_test::RelayProcess phone({"client", "--token", token_file, "--udp", hostport, "--id", "phone1", "--peer",
                                  "dev1", "--client-type", "0"});
  rtc_dtls_set_limit_ms(3000);
  start_device();
  listen_in_background();
  send_offer(zubo_test::file_text(ZUBO_SOURCE_DIR + "/tests/p2p_sdp/fixtures/aiortc_audio_video.sdp"), "webrtc",
             relay_test::make_token({"udp4:" + hostport}, "relay-sid-1"));
  ASSERT_TRUE(zubo_test::wait_for([&] { return !device_out("disconnect").empty(); }, 60000)) << log_text();
  const std::string log = log_text();
  EXPECT_NE(log.find("state change: P2P_CONNECT -> DTLS_SRTP_KEY_NEGO"), std::string::npos) << log;
  EXPECT_EQ(media_test::msg_number(device_out("disconnect").front(), "close_reason"), 2) << log;
  EXPECT_EQ(accepted_.load(), 0);
}

}  // namespace
