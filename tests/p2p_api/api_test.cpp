// The library's calls: result codes, buffers, closing, the local id reset, the
// caller side's token checks and the options as the connection log shows them.
#include <thread>

#include "tests/p2p_api/device_fixture.h"

namespace {

using p2p_api_test::Device;
using p2p_api_test::json_path;
using zubo_test::wait_for;

using Api = Device;

// Before initialisation only the version and ability calls answer; every other call returns -1.
// Quiet logging keeps the refusals out of the output.
TEST(ApiUninitialised, EveryCallButTheVersionSaysNotInitialised) {
  zubo_p2p_log_set_quiet(1);
  EXPECT_EQ(zubo_p2p_rtc_get_version(), 0xf4030301u);
  EXPECT_EQ(zubo_p2p_rtc_get_ability(), 3);
  char buf[16];
  int len = sizeof(buf);
  rtc_session_info_t info{};
  rtc_frame_t frame{};
  // Every call runs while the array is built; the loop then only checks the codes.
  const std::pair<const char*, int> calls[] = {
      {"set_signaling", zubo_p2p_rtc_set_signaling(nullptr, "{}", 2)},
      {"set_signaling_v2", zubo_p2p_rtc_set_signaling_v2(nullptr, "{}", 2, "u")},
      {"get_signaling_user_string", zubo_p2p_rtc_get_signaling_user_string(nullptr, "{}", 2, buf, sizeof(buf))},
      {"listen", zubo_p2p_rtc_listen()},
      {"listen_break", zubo_p2p_rtc_listen_break()},
      {"connect", zubo_p2p_rtc_connect("p", "{}", 2, "t", {0, 1000})},
      {"connect_break", zubo_p2p_rtc_connect_break()},
      {"close", zubo_p2p_rtc_close(1, 0)},
      {"get_session_info", zubo_p2p_rtc_get_session_info(1, &info)},
      {"check_session", zubo_p2p_rtc_check_session(1)},
      {"reset_local_id", zubo_p2p_rtc_reset_local_id("x")},
      {"set_remote_online", zubo_p2p_rtc_set_remote_online("p")},
      {"send_data", zubo_p2p_rtc_send_data(1, 0, "x", 1, 0)},
      {"recv_data", zubo_p2p_rtc_recv_data(1, 0, buf, &len, 0)},
      {"check_buffer", zubo_p2p_rtc_check_buffer(1, 0, nullptr, nullptr)},
      {"get_send_queue_len", zubo_p2p_rtc_get_send_queue_len(1, 0)},
      {"send_ctrl_data", zubo_p2p_rtc_send_ctrl_data(1, "x", 1, 0)},
      {"recv_ctrl_data", zubo_p2p_rtc_recv_ctrl_data(1, buf, &len, 0)},
      {"send_frame", zubo_p2p_rtc_send_frame(1, &frame)},
      {"recv_frame", zubo_p2p_rtc_recv_frame(1, &frame)},
  };
  for (const auto& [name, rc] : calls) EXPECT_EQ(rc, -1) << name;
}

// open_session gives the first handle, 1, in a connecting KCP session. The cases show the codes:
// -5 for a channel outside 0 to 3, and -11 for an unknown handle or a frame call on a KCP session.
// They also show -3 for nothing to read in time, and a byte count for accepted writes.
TEST_F(Api, ResultCodesOfTheDataCalls) {
  open_session("s1");
  char buf[64];
  uint8_t audio[8] = {};
  rtc_frame_t frame{audio, sizeof(audio), sizeof(audio), 0, 0, 0};
  rtc_frame_t empty{nullptr, 0, 0, 0, 0, 0};
  int send_excess = -1;
  int recv_excess = -1;
  struct Case {
    const char* name;
    std::function<int()> call;
    int want;
  };
  // Reading a frame into an empty buffer returns 0 even for the unknown handle 77, so that check
  // comes before the handle lookup.
  const Case cases[] = {
      {"send on the control channel's index", [] { return zubo_p2p_rtc_send_data(1, 4, "x", 1, 0); }, -5},
      {"send on channel -1", [] { return zubo_p2p_rtc_send_data(1, -1, "x", 1, 0); }, -5},
      {"recv on channel 9", [&] { int l = sizeof(buf); return zubo_p2p_rtc_recv_data(1, 9, buf, &l, 0); }, -5},
      {"check buffer of channel 4", [] { return zubo_p2p_rtc_check_buffer(1, 4, nullptr, nullptr); }, -5},
      {"queue length of channel 5", [] { return zubo_p2p_rtc_get_send_queue_len(1, 5); }, -5},
      {"frame on a KCP session", [&] { return zubo_p2p_rtc_send_frame(1, &frame); }, -11},
      {"frame read on a KCP session", [&] { return zubo_p2p_rtc_recv_frame(1, &frame); }, -11},
      {"frame read without a buffer", [&] { return zubo_p2p_rtc_recv_frame(77, &empty); }, 0},
      {"send to an unknown handle", [] { return zubo_p2p_rtc_send_data(77, 0, "x", 1, 0); }, -11},
      {"recv from an unknown handle", [&] { int l = sizeof(buf); return zubo_p2p_rtc_recv_data(77, 0, buf, &l, 0); }, -11},
      {"info of an unknown handle", [] { rtc_session_info_t i{}; return zubo_p2p_rtc_get_session_info(77, &i); }, -11},
      {"check of an unknown handle", [] { return zubo_p2p_rtc_check_session(77); }, -11},
      {"negative handle", [] { return zubo_p2p_rtc_check_session(-1); }, -11},
      {"check of a connecting session", [] { return zubo_p2p_rtc_check_session(1); }, 0},
      {"nothing to read, no wait", [&] { int l = sizeof(buf); return zubo_p2p_rtc_recv_data(1, 0, buf, &l, 0); }, -3},
      {"nothing to read within 50 ms", [&] { int l = sizeof(buf); return zubo_p2p_rtc_recv_data(1, 2, buf, &l, 50); }, -3},
      {"write before streaming waits in KCP", [] { return zubo_p2p_rtc_send_data(1, 0, "hello", 5, 0); }, 5},
      {"control channel write", [] { return zubo_p2p_rtc_send_ctrl_data(1, "ctl", 3, 0); }, 3},
      {"buffer levels", [&] { return zubo_p2p_rtc_check_buffer(1, 0, &send_excess, &recv_excess); }, 0},
      {"segments waiting", [] { return zubo_p2p_rtc_get_send_queue_len(1, 0); }, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.want) << c.name;
  EXPECT_EQ(send_excess, 0);
  EXPECT_EQ(recv_excess, 0);
  // The log shows the refused channel against the channel count, 4/4.
  EXPECT_NE(log_text().find("rtc 1 send: invalid channel number: 4/4\n"), std::string::npos);

  // After close, the check first turns to -13 (closed) or straight to -11. It ends at -11 once the
  // worker has freed the session.
  ASSERT_EQ(zubo_p2p_rtc_close(1, 0), 0);
  ASSERT_TRUE(wait_for([] { return zubo_p2p_rtc_check_session(1) != 0; }, 10000));
  // Closed, then gone once the worker frees it.
  const int after_close = zubo_p2p_rtc_check_session(1);
  EXPECT_TRUE(after_close == -13 || after_close == -11) << after_close;
  ASSERT_TRUE(wait_for([] { return zubo_p2p_rtc_check_session(1) == -11; }, 10000));
}

// 400000 bytes split into 308 pieces of at most 1300 bytes, each charged 1600, so 492800 held and
// 172800 over 320000. Twelve more pieces bring the hold to 320 x 1600 = 512000, after which even a
// 100 ms wait accepts nothing.
TEST_F(Api, BufferLevelsCountHeldBuffersBeyond320000) {
  open_session("s1");
  // Channel 1 holds 512000 bytes: 308 pieces of at most 1300 bytes are 492800 charged.
  std::vector<char> data(400000, 'v');
  ASSERT_EQ(zubo_p2p_rtc_send_data(1, 1, data.data(), static_cast<int>(data.size()), 0), 400000);
  int send_excess = -1;
  int recv_excess = -1;
  ASSERT_EQ(zubo_p2p_rtc_check_buffer(1, 1, &send_excess, &recv_excess), 0);
  EXPECT_EQ(send_excess, 308 * 1600 - 320000);
  EXPECT_EQ(recv_excess, 0);
  // Either output pointer may be null.
  EXPECT_EQ(zubo_p2p_rtc_check_buffer(1, 1, nullptr, &recv_excess), 0) << "outputs are optional";
  // The rest of the buffer takes 12 more pieces; then nothing without waiting.
  EXPECT_EQ(zubo_p2p_rtc_send_data(1, 1, data.data(), static_cast<int>(data.size()), 0), 12 * 1300);
  EXPECT_EQ(zubo_p2p_rtc_send_data(1, 1, data.data(), 10, 0), -3);
  EXPECT_EQ(zubo_p2p_rtc_send_data(1, 1, data.data(), 10, 100), -3);
  EXPECT_EQ(zubo_p2p_rtc_get_send_queue_len(1, 1), 320);
}

// The reader waits on channel 2 and the writer on channel 3, both without limit. Close wakes both:
// the reader gets -13 and the writer gets the 320 x 1300 bytes that fitted. The second close with
// reason 8 changes nothing, so the log keeps 7 and one disconnect goes out.
TEST_F(Api, CloseEndsEveryWaitAndKeepsTheFirstReason) {
  open_session("s1");
  std::atomic<int> reader{1};
  std::atomic<int> writer{1};
  std::vector<char> big(700000, 'w');
  std::thread r([&] {
    char buf[64];
    int len = sizeof(buf);
    reader = zubo_p2p_rtc_recv_data(1, 2, buf, &len, -1);
  });
  std::thread w([&] { writer = zubo_p2p_rtc_send_data(1, 3, big.data(), static_cast<int>(big.size()), -1); });
  usleep(200000);
  ASSERT_EQ(zubo_p2p_rtc_close(1, 7), 0);
  ASSERT_EQ(zubo_p2p_rtc_close(1, 8), 0);
  r.join();
  w.join();
  EXPECT_EQ(reader.load(), -13);
  EXPECT_EQ(writer.load(), 320 * 1300) << "what fitted before the close";
  ASSERT_TRUE(wait_for([&] { return !connection_log("s1").empty(); }, 10000));
  const std::string log = connection_log("s1");
  EXPECT_NE(log.find(R"("close_reason":4)"), std::string::npos);
  EXPECT_NE(log.find(R"("close_reason_local":7)"), std::string::npos);
  ASSERT_EQ(out_of("disconnect", "s1").size(), 1u);
  EXPECT_EQ(json_path(out_of("disconnect", "s1")[0].text, "msg", "close_reason_local"), "7");
}

// listen blocks, so after 100 ms the result is still 0. listen_break makes that listen return -16.
TEST_F(Api, ListenBreakEndsOneListen) {
  std::atomic<int> got{0};
  std::thread l([&] { got = zubo_p2p_rtc_listen(); });
  usleep(100000);
  EXPECT_EQ(got.load(), 0);
  ASSERT_EQ(zubo_p2p_rtc_listen_break(), 0);
  l.join();
  EXPECT_EQ(got.load(), -16);
}

// Resetting to dev2 closes both sessions with reason 11, sent from dev1, and frees them. The new
// id's offer is injected again on each poll until an answer appears. An offer to the old id is
// refused and logged, and the next handle is 3 because 1 and 2 were used.
TEST_F(Api, ResetClosesSessionsAndThenAnswersToTheNewId) {
  open_session("s1");
  open_session("s2");
  ASSERT_EQ(zubo_p2p_rtc_reset_local_id("dev2"), 0);
  ASSERT_TRUE(wait_for([&] { return out_of("disconnect").size() == 2; }, 10000));
  for (const auto& d : out_of("disconnect")) {
    EXPECT_EQ(json_path(d.text, "msg", "close_reason"), "11");
    EXPECT_EQ(json_path(d.text, "header", "from"), "dev1") << "the old id until the sessions are gone";
  }
  // Reset closes them without the embedding program: both are freed.
  ASSERT_TRUE(wait_for([&] { return count_in_log("destroy rtc session 1") == 1; }, 10000));
  ASSERT_TRUE(wait_for([&] { return count_in_log("destroy rtc session 2") == 1; }, 10000));
  EXPECT_EQ(zubo_p2p_rtc_check_session(1), -11);
  // Keeps the offer's msg object and closing brace so it can follow a header addressed to dev2.
  const std::string body = offer("x").substr(offer("x").find(R"("msg":)") + 6);
  const std::string to_new = R"({"header":{"from":"phone","to":"dev2","sessionid":"n2","type":"offer"},"msg":)" + body;
  ASSERT_TRUE(wait_for(
      [&] {
        inject(to_new);
        return !out_of("answer", "n2").empty();
      },
      10000));
  EXPECT_EQ(json_path(out_of("answer", "n2")[0].text, "header", "from"), "dev2");
  inject(offer("o1"));  // to the old id: not for this device any more
  ASSERT_TRUE(wait_for([&] { return count_in_log("invalid signaling: invalid local id") >= 1; }, 10000));
  EXPECT_TRUE(out_of("answer", "o1").empty());
  // The handles handed out go on counting.
  rtc_session_info_t info{};
  EXPECT_EQ(zubo_p2p_rtc_get_session_info(3, &info), 0);
  EXPECT_STREQ(info.session_id, "n2");
}

// Every malformed token returns -5 and writes one log line, as the count after the loop checks.
TEST_F(Api, ConnectRefusesUnusableTokens) {
  struct Case {
    const char* name;
    std::string token;
  };
  const Case cases[] = {
      {"not json", "token"},
      {"an array", "[]"},
      {"session not an object", R"({"session":"x","ices":[]})"},
      {"no uid", R"({"session":{"devId":"d","sessionId":"s","iceUfrag":"u","icePassword":"p","aesKey":"00112233445566778899aabbccddeeff"}})"},
      {"no devId", R"({"session":{"uid":"u","sessionId":"s","iceUfrag":"u","icePassword":"p","aesKey":"00112233445566778899aabbccddeeff"}})"},
      {"key not hex", R"({"session":{"uid":"u","devId":"d","sessionId":"s","iceUfrag":"u","icePassword":"p","aesKey":"0011223344556677889900112233445g"}})"},
      {"key too short", R"({"session":{"uid":"u","devId":"d","sessionId":"s","iceUfrag":"u","icePassword":"p","aesKey":"0011"}})"},
      {"number for a string", R"({"session":{"uid":"u","devId":"d","sessionId":5,"iceUfrag":"u","icePassword":"p","aesKey":"00112233445566778899aabbccddeeff"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zubo_p2p_rtc_connect("phone", c.token.data(), static_cast<int>(c.token.size()), "t", {0, 1000}), -5)
        << c.name;
  }
  EXPECT_EQ(count_in_log("connect failed: invalid token"), std::size(cases));
}

// Neither connect gets an answer, so each returns -3. It takes at least the session's connect
// limit: 1000 ms when 10 ms is given with a generated session, and 1500 ms for the given one. The
// given upper-case AES key appears lower-cased in the offer's SDP.
TEST_F(Api, ConnectWithoutAnAnswerGivesUpAfterItsLimit) {
  struct Case {
    const char* name;
    std::string token;
    int timeout_ms;
    int limit_ms;  // connect limit of the session
  };
  const std::string relay = R"("tcpRelay":)" + tcp_token();
  const Case cases[] = {
      {"generated session", "{" + relay + "}", 10, 1000},
      {"given session", R"({"session":{"uid":"u","devId":"d","sessionId":"given-1","iceUfrag":"uf01","icePassword":"pw0123456789012345678901","aesKey":"00112233445566778899AABBCCDDEEFF"},)" + relay + "}", 1500, 1500},
  };
  for (const Case& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zubo_p2p_rtc_connect("phone", c.token.data(), static_cast<int>(c.token.size()), "tr", {0, c.timeout_ms}), -3)
        << c.name;
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, c.limit_ms) << c.name;
  }
  const auto offers = out_of("offer");
  ASSERT_GE(offers.size(), 4u) << "each offer goes on the LAN and the MQTT path";
  const std::string generated = json_path(offers[0].text, "header", "sessionid");
  EXPECT_EQ(generated.size(), 32u);
  // The cast keeps isalnum away from negative char values.
  EXPECT_TRUE(std::all_of(generated.begin(), generated.end(), [](char ch) { return isalnum(static_cast<unsigned char>(ch)); }));
  EXPECT_EQ(json_path(offers.back().text, "header", "sessionid"), "given-1");
  EXPECT_NE(offers.back().text.find("a=aes-key:00112233445566778899aabbccddeeff"), std::string::npos);
  ASSERT_TRUE(wait_for([&] { return !connection_log("given-1").empty(); }, 10000));
  EXPECT_NE(connection_log(generated).find(R"("connect_limit_time_ms":1000)"), std::string::npos);
  EXPECT_NE(connection_log("given-1").find(R"("connect_limit_time_ms":1500)"), std::string::npos);
  EXPECT_NE(connection_log("given-1").find(R"("role":"caller")"), std::string::npos);
  // A command that makes no session (no server in the token) fails at once.
  const std::string none = R"({"session":{"uid":"u","devId":"d","sessionId":"none-1","iceUfrag":"uf01","icePassword":"pw0123456789012345678901","aesKey":"00112233445566778899aabbccddeeff"}})";
  // With no server in the token, connect fails well inside the 30 s it was given.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(zubo_p2p_rtc_connect("phone", none.data(), static_cast<int>(none.size()), "tr", {0, 30000}), -3);
  const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(took, 10000.0);
}

// Options the clamps change, as the connection log shows them.
class ClampedApi : public Device {
 protected:
  // Values out of range: 20 channels, 5000 sessions, 100 kbps, zero send buffers, one 900000 send
  // buffer and a -1 receive buffer. The log below shows each after clamping.
  rtc_options_t& options() override {
    rtc_options_t& o = Device::options();
    o.max_channel_number = 20;
    o.max_session_number = 5000;
    o.video_bitrate_kbps = 100;
    for (int n = 0; n < 8; ++n) {
      o.max_send_buffer_size[n] = n == 2 ? 900000 : 0;
      o.max_recv_buffer_size[n] = n == 5 ? -1 : 700000;
    }
    return o;
  }
};

TEST_F(ClampedApi, TheConnectionLogShowsTheClampedOptions) {
  open_session("c1");
  ASSERT_EQ(zubo_p2p_rtc_close(1, 0), 0);
  ASSERT_TRUE(wait_for([&] { return !connection_log("c1").empty(); }, 10000));
  cJSON* log = cJSON_Parse(connection_log("c1").c_str());
  const cJSON* open = cJSON_GetObjectItem(log, "open");
  EXPECT_EQ(cJSON_GetObjectItem(open, "max_channel_number")->valueint, 8);
  EXPECT_EQ(cJSON_GetObjectItem(open, "max_session_number")->valueint, 1024);
  EXPECT_EQ(cJSON_GetObjectItem(open, "video_bitrate_kbps")->valueint, 600);
  EXPECT_EQ(cJSON_GetObjectItem(open, "connect_limit_time_ms")->valueint, 15000);
  // Zero send sizes take the per-channel defaults of 512000 for channels 1 and 3 and 51200 for the
  // rest. 900000 comes down to 819200, -1 for receiving becomes 51200, and 700000 stays.
  const int want_send[8] = {51200, 512000, 819200, 512000, 51200, 51200, 51200, 51200};
  const int want_recv[8] = {700000, 700000, 700000, 700000, 700000, 51200, 700000, 700000};
  const cJSON* send = cJSON_GetObjectItem(open, "max_send_buffer_size");
  const cJSON* recv = cJSON_GetObjectItem(open, "max_recv_buffer_size");
  ASSERT_EQ(cJSON_GetArraySize(send), 8);
  for (int n = 0; n < 8; ++n) {
    EXPECT_EQ(cJSON_GetArrayItem(send, n)->valueint, want_send[n]) << n;
    EXPECT_EQ(cJSON_GetArrayItem(recv, n)->valueint, want_recv[n]) << n;
  }
  // Eight data channels and the control channel.
  const cJSON* info = cJSON_GetObjectItem(cJSON_GetObjectItem(log, "close"), "channel_info");
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(info, "write_bytes")), 9);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(info, "first_data_time_ms")), 9);
  EXPECT_STREQ(cJSON_GetObjectItem(log, "role")->valuestring, "callee");
  EXPECT_STREQ(cJSON_GetObjectItem(log, "connection_type")->valuestring, "kcp");
  // The parsed log is owned here and freed once the checks are done.
  cJSON_Delete(log);
}

}  // namespace

namespace {

using p2p_api_test::Device;
using p2p_api_test::json_path;
using zubo_test::wait_for;

// A UDP port that takes STUN requests and never answers: the ICE agent keeps trying.
int silent_udp(int* fd) {
  *fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the system pick a free port; getsockname reads it back, turned to host
  // order on return.
  bind(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(*fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

using Caller = Device;

// The silent STUN port keeps ICE from completing, so the caller keeps resending until its 7500 ms
// end with -3. Polls every 5 ms note when each MQTT copy appears, with 100 ms of slack below each
// mark.
TEST_F(Caller, ResendsItsOfferAt1500And3000And6000MsUntilAnswered) {
  int fd = -1;
  const int port = silent_udp(&fd);
  const std::string token =
      R"({"session":{"uid":"u","devId":"d","sessionId":"rs-1","iceUfrag":"uf01","icePassword":"pw0123456789012345678901","aesKey":"00112233445566778899aabbccddeeff"},"ices":[{"urls":"stun:127.0.0.1:)" +
      std::to_string(port) + R"("}]})";
  std::atomic<int> rc{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::thread caller([&] { rc = zubo_p2p_rtc_connect("phone", token.data(), static_cast<int>(token.size()), "t", {0, 7500}); });
  auto mqtt_offers = [] {
    std::vector<p2p_api_test::Out> r;
    for (const auto& o : Device::out_of("offer", "rs-1")) {
      if (o.callback == "mqtt") r.push_back(o);
    }
    return r;
  };
  std::vector<double> at;  // ms after the call when each MQTT copy was seen
  while (at.size() < 4 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(7)) {
    if (mqtt_offers().size() > at.size()) {
      at.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    usleep(5000);
  }
  ASSERT_EQ(at.size(), 4u) << "first sending and resends at 1.5, 3 and 6 s";
  EXPECT_GE(at[1] - at[0], 1400.0);
  EXPECT_GE(at[2] - at[0], 2900.0);
  EXPECT_GE(at[3] - at[0], 5900.0);
  // The first sending also went on the LAN path; resends only over MQTT.
  size_t lan = 0;
  for (const auto& o : out_of("offer", "rs-1")) lan += o.callback == "lan" ? 1 : 0;
  EXPECT_EQ(lan, 1u);
  caller.join();
  EXPECT_EQ(rc.load(), -3);
  close(fd);
}

// Three offers are the first sending on the LAN and MQTT paths plus the 1.5 s resend. After the
// answer the count must stay the same through the 3 s and 6 s marks, which join waits past because
// connect runs until 6500 ms.
TEST_F(Caller, AnAnswerStopsTheResending) {
  int fd = -1;
  const int port = silent_udp(&fd);
  const std::string token =
      R"({"session":{"uid":"u","devId":"d","sessionId":"rs-2","iceUfrag":"uf01","icePassword":"pw0123456789012345678901","aesKey":"00112233445566778899aabbccddeeff"},"ices":[{"urls":"stun:127.0.0.1:)" +
      std::to_string(port) + R"("}]})";
  std::thread caller([&] { zubo_p2p_rtc_connect("phone", token.data(), static_cast<int>(token.size()), "t", {0, 6500}); });
  ASSERT_TRUE(wait_for([] { return Device::out_of("offer", "rs-2").size() == 3; }, 5000)) << "one resend";
  // The answer carries the peer's ICE credentials.
  cJSON* sdp = cJSON_CreateString(p2p_api_test::kcp_offer_sdp("00112233445566778899aabbccddeeff").c_str());
  char* sdp_text = cJSON_PrintUnformatted(sdp);
  inject(R"({"header":{"from":"phone","to":"dev1","sessionid":"rs-2","type":"answer"},"msg":{"sdp":)" +
         std::string(sdp_text) + "}}");
  cJSON_free(sdp_text);
  cJSON_Delete(sdp);
  ASSERT_TRUE(wait_for([&] { return count_in_log("process signaling answer") == 1; }, 5000));
  const size_t after_answer = out_of("offer", "rs-2").size();
  caller.join();  // past the 3 s and 6 s marks
  EXPECT_EQ(out_of("offer", "rs-2").size(), after_answer);
  close(fd);
}

}  // namespace
