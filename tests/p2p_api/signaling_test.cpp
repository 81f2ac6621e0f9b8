// Incoming signalling of the device: routing by "to", repeats, candidates, refused
// offers and the answers on every path the peer used.
#include <set>

#include "tests/p2p_api/device_fixture.h"

namespace {

using p2p_api_test::Device;
using p2p_api_test::json_path;
using zubo_test::wait_for;

using Signaling = Device;

// Each case waits until its own log line appears exactly once more, so the refusals are counted
// one at a time.
TEST_F(Signaling, MessagesNotForThisDeviceOrSessionChangeNothing) {
  open_session("s1");
  struct Case {
    const char* name;
    std::string text;
    const char* log;
  };
  // The "no msg" text is written out in full because message() always adds a msg field.
  const Case cases[] = {
      {"offer to another id", message("s9", "offer", "{}", "phone", "dev2"), "invalid signaling: invalid local id\n"},
      {"candidate to another id", message("s1", "candidate", R"({"candidate":""})", "phone", "dev2"),
       "invalid signaling: invalid local id\n"},
      {"answer for an unknown pair", message("s1", "answer", R"({"sdp":"v=0"})", "someone"),
       "can not find rtc session\n"},
      {"no msg", R"({"header":{"from":"phone","to":"dev1","sessionid":"s1","type":"candidate"}})",
       "invalid signaling: invalid json, no msg field\n"},
      {"offer without tokens", message("s8", "offer", R"({"sdp":"v=0"})"),
       "invalid signaling: invalid json, no token field\n"},
      {"candidate not a string", message("s1", "candidate", R"({"candidate":5})"),
       "invalid signaling: type: candidate\n"},
  };
  for (const Case& c : cases) {
    const size_t before = count_in_log(c.log);
    // Only s1 was opened before these, so its one answer must be the only answer sent.
    inject(c.text);
    EXPECT_TRUE(wait_for([&] { return count_in_log(c.log) == before + 1; }, 10000)) << c.name;
  }
  // None of them made a session or changed the first one.
  EXPECT_EQ(out_of("answer").size(), 1u);
  EXPECT_EQ(out_of("disconnect").size(), 0u);
  rtc_session_info_t info{};
  EXPECT_EQ(zubo_p2p_rtc_get_session_info(1, &info), 0);
  // Session 1 still exists, and id 2 is unknown and returns -11, so no refused case opened a
  // session.
  EXPECT_EQ(zubo_p2p_rtc_get_session_info(2, &info), -11);
}

TEST_F(Signaling, TheSameCandidateTwiceIsAppliedOnce) {
  // The stun token goes in msg beside tcp_token, so the session also takes host candidates.
  inject(offer("s1", "", "00112233445566778899aabbccddeeff", R"(,"token":[{"urls":"stun:127.0.0.1:9"}])"));
  ASSERT_TRUE(wait_for([&] { return !out_of("answer", "s1").empty(); }, 10000));
  const std::string cand =
      message("s1", "candidate", R"({"candidate":"a=candidate:1 1 UDP 2130706431 10.9.0.7 5000 typ host"})");
  inject(cand);
  inject(cand);
  // The same text over another path is the same message.
  std::string lan = cand;
  // Eighteen is the length of "type":"candidate", so this adds a lan path and leaves the text
  // otherwise the same.
  lan.replace(lan.find(R"("type":"candidate")"), 18, R"("type":"candidate","path":"lan")");
  inject(lan);
  inject(message("s1", "candidate", R"({"candidate":"a=candidate:2 1 UDP 2130706431 10.9.0.8 5000 typ host"})"));
  // All four copies reach processing; the log shows which ones were added.
  ASSERT_TRUE(wait_for([&] { return count_in_log("process signaling candidate") == 4; }, 10000));
  // Candidate 2 is sent last, so once it is added the three copies of candidate 1 have all been
  // handled.
  ASSERT_TRUE(wait_for([&] { return count_in_log("add remote cand: a=candidate:2 ") == 1; }, 10000)) << log_text();
  EXPECT_EQ(count_in_log("add remote cand: a=candidate:1 "), 1u);
}

TEST_F(Signaling, ARepeatedOfferResendsTheAnswerOnce) {
  open_session("s1");
  // The first repeat resends an answer that matches the first one byte for byte.
  inject(offer("s1"));
  ASSERT_TRUE(wait_for([&] { return out_of("answer", "s1").size() == 2; }, 10000));
  EXPECT_EQ(out_of("answer", "s1")[0].text, out_of("answer", "s1")[1].text);
  inject(offer("s1"));  // within 500 ms of the last resend: nothing
  // A count of 2 means the first repeat logged this line too, even though it resent the answer.
  ASSERT_TRUE(wait_for([&] { return count_in_log("got repeated offer, drop") == 2; }, 10000));
  usleep(300000);
  EXPECT_EQ(out_of("answer", "s1").size(), 2u);
  // 300 plus 400 is 700, past the 500 window, so the next repeat resends again.
  usleep(400000);
  inject(offer("s1"));
  EXPECT_TRUE(wait_for([&] { return out_of("answer", "s1").size() == 3; }, 10000));
}

// A refusal for a wrong "to" must not mark the session id as seen, or the corrected offer would be
// dropped as a repeat.
TEST_F(Signaling, AnOfferToAnotherIdCanBeSentAgainToThisOne) {
  // As after a reset of the local id: the phone's first offer still names the
  // old id, its resend the new one.
  const struct {
    const char* sid;
    const char* to;
  } cases[] = {{"r1", "dev0"}, {"r2", "dev1-old"}, {"r3", ""}};
  for (const auto& c : cases) {
    const size_t before = count_in_log("invalid signaling: invalid local id\n");
    inject(message(c.sid, "offer", "{}", "phone", c.to));
    ASSERT_TRUE(wait_for([&] { return count_in_log("invalid signaling: invalid local id\n") == before + 1; }, 10000))
        << c.sid;
    inject(offer(c.sid));
    EXPECT_TRUE(wait_for([&] { return out_of("answer", c.sid).size() == 1; }, 10000)) << c.sid;
  }
  EXPECT_EQ(count_in_log("got repeated offer, drop"), 0u);
}

TEST_F(Signaling, AnswersGoOnEveryPathTheOfferCameBy) {
  struct Case {
    const char* sid;
    std::vector<std::string> paths;  // of the offer's copies
    std::vector<std::string> callbacks;
  };
  // An offer on the "http" path is answered on mqtt; only lan has its own callback.
  const Case cases[] = {
      {"p1", {"mqtt"}, {"mqtt"}},
      {"p2", {"lan"}, {"lan"}},
      {"p3", {"lan", "mqtt"}, {"lan", "mqtt"}},
      {"p4", {"http"}, {"mqtt"}},
  };
  for (const Case& c : cases) {
    for (const std::string& p : c.paths) inject(offer(c.sid, R"(,"path":")" + p + "\""));
    ASSERT_TRUE(wait_for([&] { return out_of("answer", c.sid).size() >= c.callbacks.size(); }, 10000)) << c.sid;
    // The pause lets a resend caused by a second copy arrive before the callbacks are compared.
    usleep(200000);
    // A second copy of the offer may also resend the answer: the paths used count.
    std::set<std::string> got;
    for (const auto& o : out_of("answer", c.sid)) got.insert(o.callback);
    EXPECT_EQ(got, std::set<std::string>(c.callbacks.begin(), c.callbacks.end())) << c.sid;
    for (const auto& o : out_of("answer", c.sid)) {
      EXPECT_EQ(o.to, "phone");
      // The answer's header names the path it went out on: "lan" for the lan callback, otherwise
      // "mqtt".
      EXPECT_EQ(json_path(o.text, "header", "path"), o.callback == "lan" ? "lan" : "mqtt");
      EXPECT_EQ(json_path(o.text, "header", "from"), "dev1");
    }
  }
}

TEST_F(Signaling, ModuleIdSendsThroughTheModuleConnection) {
  // With a moto_id the answer goes through the moto callback, addressed to that id instead of the
  // peer.
  inject(offer("m1", R"(,"moto_id":"moto-7","trace_id":"tr-9","sub_dev_id":"cam2")"));
  ASSERT_TRUE(wait_for([&] { return !out_of("answer", "m1").empty(); }, 10000));
  const auto a = out_of("answer", "m1")[0];
  EXPECT_EQ(a.callback, "moto");
  EXPECT_EQ(a.to, "moto-7");
  for (const char* k : {"trace_id", "sub_dev_id", "moto_id"}) {
    // Each of the three header fields must match in the answer and in an offer built the same way.
    EXPECT_EQ(json_path(a.text, "header", k), json_path(offer("m1", R"(,"moto_id":"moto-7","trace_id":"tr-9","sub_dev_id":"cam2")"), "header", k)) << k;
  }
  rtc_session_info_t info{};
  ASSERT_EQ(zubo_p2p_rtc_get_session_info(1, &info), 0);
  EXPECT_STREQ(info.trace_id, "tr-9");
  EXPECT_STREQ(info.sub_dev_id, "cam2");
}

TEST_F(Signaling, DisconnectWhileConnectingEndsTheSessionWithReasonFive) {
  open_session("s1");
  // The peer says reason 4, but a session ended while connecting is reported to it as reason 5.
  inject(message("s1", "disconnect", R"({"close_reason_local":0,"close_reason":4})"));
  ASSERT_TRUE(wait_for([&] { return !out_of("disconnect", "s1").empty(); }, 10000));
  EXPECT_EQ(json_path(out_of("disconnect", "s1")[0].text, "msg", "close_reason"), "5");
  // Failed before streaming: a listener gets the failed record and closes it.
  std::thread listener([] { zubo_p2p_rtc_listen(); });
  ASSERT_TRUE(wait_for([&] { return count_in_log("accept failed session") == 1; }, 10000));
  zubo_p2p_rtc_listen_break();
  listener.join();
  ASSERT_TRUE(wait_for([&] { return !connection_log("s1").empty(); }, 10000));
  EXPECT_NE(connection_log("s1").find(R"("close_reason":5)"), std::string::npos);
}

// At the limit a new offer takes the place of a session not connected yet: the
// oldest one whose peer sent no candidate, else the oldest; that one is told
// reason 12. (Connected sessions keep their places: the transfer service's tests.)
TEST_F(Signaling, AnOfferBeyondTheLimitClosesTheOldestPendingSession) {
  // Six sessions fill max_session_number.
  for (int i = 1; i <= 6; ++i) open_session("s" + std::to_string(i));
  auto candidate_for = [&](const std::string& sid) {
    inject(message(sid, "candidate", R"({"candidate":"a=candidate:1 1 UDP 2130706431 10.9.0.7 5000 typ host"})"));
  };
  struct Row {
    std::vector<std::string> candidates;  // sent before the offer
    const char* offer;
    const char* closed;
  };
  // Row one: s1 has a candidate, so the oldest session without one is s2. Row two: s1 and s3 to s7
  // all have candidates, so the oldest of them, s1, is closed.
  const Row rows[] = {{{"s1"}, "s7", "s2"}, {{"s3", "s4", "s5", "s6", "s7"}, "s8", "s1"}};
  size_t candidates = 0, closed_so_far = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.offer);
    for (const std::string& sid : row.candidates) candidate_for(sid);
    candidates += row.candidates.size();
    // Waits for the running total (1, then 6) so the candidates are handled before the new offer
    // arrives.
    ASSERT_TRUE(wait_for([&] { return count_in_log("process signaling candidate") == candidates; }, 10000));
    open_session(row.offer);
    ASSERT_TRUE(wait_for([&] { return !out_of("disconnect", row.closed).empty(); }, 10000));
    const auto closed = out_of("disconnect", row.closed)[0];
    EXPECT_EQ(json_path(closed.text, "msg", "close_reason"), "12");
    EXPECT_EQ(closed.to, "phone");
    // The total grows by one per row, so each offer closes only one session.
    EXPECT_EQ(out_of("disconnect").size(), ++closed_so_far);  // no other
  }
}

TEST_F(Signaling, LargeOfferIsServed) {
  // Twelve KB of attributes the description ignores.
  std::string padding;
  while (padding.size() < 12000) padding += R"(,"x)" + std::to_string(padding.size()) + R"(":"0123456789abcdef0123456789")";
  const std::string text = offer("big", "", "00112233445566778899aabbccddeeff", padding);
  ASSERT_GT(text.size(), 12000u);
  inject(text);
  EXPECT_TRUE(wait_for([&] { return out_of("answer", "big").size() == 1; }, 10000));
}

TEST_F(Signaling, OfferWithoutAUsableKeyFailsAtOnce) {
  // The keys are empty, too short, not hex, and two characters too long; only 32 hex characters
  // are usable here.
  for (const std::string key : {"", "0011", "zz112233445566778899aabbccddeeff", "00112233445566778899aabbccddeeff00"}) {
    // The ids come out as "k0", "k400", "k32zz" and "k3400", so no key repeats another's session
    // id.
    const std::string sid = "k" + std::to_string(key.size()) + key.substr(0, 2);
    inject(offer(sid, "", key));
    ASSERT_TRUE(wait_for([&] { return !out_of("disconnect", sid).empty(); }, 10000)) << key;
    EXPECT_TRUE(out_of("answer", sid).empty()) << key;
  }
  EXPECT_EQ(count_in_log("init mbedtls failed"), 4u);
}

TEST_F(Signaling, HeaderTextsTooLongForTheirFieldsRefuseTheOffer) {
  // Seventy characters is too long for the session id field; the peer gets close reason 0.
  const std::string long_sid(70, 's');
  inject(offer(long_sid));
  ASSERT_TRUE(wait_for([&] { return !out_of("disconnect", long_sid).empty(); }, 10000));
  EXPECT_EQ(json_path(out_of("disconnect", long_sid)[0].text, "msg", "close_reason"), "0");
  EXPECT_EQ(count_in_log("offer field too long"), 1u);
}

TEST_F(Signaling, NoSignallingBodyOrCredentialInTheLog) {
  open_session("s1");
  // A local close with reason 9 shows in the record as close_reason 4 with close_reason_local 9.
  ASSERT_EQ(zubo_p2p_rtc_close(1, 9), 0);
  ASSERT_TRUE(wait_for([&] { return !connection_log("s1").empty(); }, 10000));
  const std::string text = log_text();
  EXPECT_EQ(text.find("relay-secret-cred"), std::string::npos);
  EXPECT_EQ(text.find("a=aes-key"), std::string::npos);
  EXPECT_EQ(text.find("00112233445566778899aabbccddeeff"), std::string::npos);
  const std::string conn = connection_log("s1");
  EXPECT_EQ(conn.find("relay-secret-cred"), std::string::npos);
  // The relay credential appears in the record only masked.
  EXPECT_NE(conn.find(R"("credential":"***")"), std::string::npos);
  EXPECT_NE(conn.find(R"("close_reason":4)"), std::string::npos);
  EXPECT_NE(conn.find(R"("close_reason_local":9)"), std::string::npos);
}

}  // namespace

namespace {

using p2p_api_test::Device;
using p2p_api_test::json_path;
using zubo_test::wait_for;

// Globals for the same reason as the shared record: the auth callback captures nothing.
std::mutex g_auth_mutex;
std::vector<std::string> g_auth_calls;

// Browser-style offers are checked by the auth callback: "good" passes.
class WebrtcOffers : public Device {
 protected:
  // Adds the auth callback to the base options; it accepts only the text "good".
  rtc_options_t& options() override {
    rtc_options_t& o = Device::options();
    o.auth = [](const char* local_id, int local_len, const char* auth, int auth_len) {
      std::lock_guard lock(g_auth_mutex);
      g_auth_calls.push_back(std::string(local_id, static_cast<size_t>(local_len)) + "|" +
                             std::string(auth, static_cast<size_t>(auth_len)));
      return std::string(auth, static_cast<size_t>(auth_len)) == "good" ? 0 : -1;
    };
    return o;
  }
};

TEST_F(WebrtcOffers, AuthDecidesAndTheSessionInfoSaysWebrtc) {
  const std::string extra = R"(,"mode":"webrtc","stream_type":2,"auth":")";
  // The key is empty, yet a webrtc offer is not refused for it; only the auth text decides.
  inject(offer("w1", "", "", extra + "bad\""));
  ASSERT_TRUE(wait_for([&] { return !out_of("disconnect", "w1").empty(); }, 10000));
  // A failed auth gives close reason 7 and no answer.
  EXPECT_EQ(json_path(out_of("disconnect", "w1")[0].text, "msg", "close_reason"), "7");
  EXPECT_TRUE(out_of("answer", "w1").empty());
  ASSERT_TRUE(wait_for([&] { return !connection_log("w1").empty(); }, 10000));
  EXPECT_NE(connection_log("w1").find(R"("connection_type":"webrtc")"), std::string::npos);
  EXPECT_EQ(count_in_log("rtc session 1 auth failed(w1)"), 1u);

  inject(offer("w2", "", "", extra + "good\""));
  ASSERT_TRUE(wait_for([&] { return !out_of("answer", "w2").empty(); }, 10000));
  EXPECT_EQ(count_in_log("rtc session 2 auth success"), 1u);
  {
    std::lock_guard lock(g_auth_mutex);
    // Auth is called once per offer with the local id and the auth text, in arrival order.
    EXPECT_EQ(g_auth_calls, (std::vector<std::string>{"dev1|bad", "dev1|good"}));
  }
  rtc_session_info_t info{};
  // The refused offer still took session id 1, so the accepted one is session 2.
  ASSERT_EQ(zubo_p2p_rtc_get_session_info(2, &info), 0);
  EXPECT_EQ(info.webrtc, 1);
  EXPECT_EQ(info.stream_type, 2);
  EXPECT_STREQ(info.audio_codec, "PCMU");
  EXPECT_EQ(info.video_clock, 90000);
  char buf[8];
  int len = sizeof(buf);
  // Stream calls on a webrtc session return -11.
  EXPECT_EQ(zubo_p2p_rtc_send_data(2, 0, "x", 1, 0), -11);
  EXPECT_EQ(zubo_p2p_rtc_recv_data(2, 0, buf, &len, 0), -11);
  EXPECT_EQ(zubo_p2p_rtc_check_buffer(2, 0, nullptr, nullptr), -11);
  ASSERT_EQ(zubo_p2p_rtc_close(2, 0), 0);
  ASSERT_TRUE(wait_for([&] { return !out_of("disconnect", "w2").empty(); }, 10000));
  // A local close with reason 0 also tells the peer reason 4.
  EXPECT_EQ(json_path(out_of("disconnect", "w2")[0].text, "msg", "close_reason"), "4");
}

}  // namespace
