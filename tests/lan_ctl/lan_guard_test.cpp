// What a LAN client without the local key can do: it receives no reports, the
// unit's own reports and query answers sent back as commands run nothing,
// captured commands run once, commands without "t" never, and it holds no
// client place past the grace nor against the app.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/lan_ctl/lan_world.h"
#include "tests/support/wait.h"
#include "zubo_iot_sdk/lpc_replay.h"

namespace lan_test {
namespace {

using zubo_test::Json;
using Strings = std::vector<std::string>;

class LanGuardTest : public LanTest {};

bool connect(Phone& p, const std::string& conn) { return p.ok(R"({"op":"connect","conn":")" + conn + "\"}"); }

// The payloads of the next count DP reports on from, sent back on conn as type-type frames.
bool reflect(Phone& p, const std::string& from, const std::string& conn, int count, int type) {
  const Json r = p.req(R"({"op":"reflect","from":")" + from + R"(","conn":")" + conn + R"(","count":)" +
                           std::to_string(count) + R"(,"type":)" + std::to_string(type) + R"(,"timeout":30})",
                       40000);
  return r && flag(r.get(), "ok");
}

// Whether any frame arrives on conn within a second.
bool anything_within_a_second(Phone& p, const std::string& conn) {
  const Json r = p.req(R"({"op":"recv","conn":")" + conn + R"(","timeout":1})");
  return r && flag(r.get(), "ok");
}

// A command of the app on "app", the DP reported back; a keyless client that
// beats gets no report, and the report sent back as a command (type 7 or 13)
// is refused: the application sees each command once.
TEST_F(LanGuardTest, ReflectedReportsRunNothing) {
  AppSeen::get().echo = true;
  start();
  auto p = phone();
  ASSERT_TRUE(connect(*p, "app"));
  ASSERT_TRUE(connect(*p, "x"));
  ASSERT_TRUE(heartbeat_answered(*p, "x"));
  int dp = 0;
  for (int type : {7, 13}) {
    SCOPED_TRACE(type);
    ++dp;
    ASSERT_TRUE(p->ok(R"({"op":"send","conn":"app","type":7,"seq":1,"cmd":{"dps":{")" + std::to_string(dp) +
                      R"(":true}},"t":)" + now_t() + "}"));
    ASSERT_TRUE(reflect(*p, "app", "x", 1, type));
    const Answer a = recv(*p, "x");
    EXPECT_EQ(a.type, type);
    EXPECT_EQ(a.rc, 1);
    EXPECT_EQ(a.text, "data format error");
  }
  // The last command is handled after everything before it.
  ASSERT_TRUE(p->ok(R"({"op":"send","conn":"app","type":7,"seq":2,"cmd":{"dps":{"3":false}},"t":)" + now_t() + "}"));
  EXPECT_EQ(app_commands(3), (Strings{"0 - 1:1", "0 - 2:1", "0 - 3:0"}));
  EXPECT_FALSE(anything_within_a_second(*p, "x"));
}

// The app's own session (tools/phone control: connect, one command, what
// follows until the first report) gets its answer and the report, as before.
TEST_F(LanGuardTest, TheAppsControlSessionGetsItsReport) {
  AppSeen::get().echo = true;
  start();
  zubo_test::ChildProcess control(phone_argv(phone_ns, {"control", "--host", kDevIp, "--local-key", kLocalKey, "--json",
                                                        R"({"dps":{"1":true}})", "--wait", "20", "--reports", "1"}));
  Strings seen;
  for (std::string line = control.read_line(25000); !line.empty(); line = control.read_line(25000)) {
    const Json r = parse(line);
    ASSERT_TRUE(r && flag(r.get(), "ok")) << line;
    const std::string plain = str(r.get(), "plain");
    seen.push_back(std::to_string(static_cast<int>(num(r.get(), "type"))) + " " +
                   std::to_string(static_cast<int>(num(r.get(), "rc"))) + " " +
                   (plain.find(R"("dps":{"1":true})") != std::string::npos ? "dp1" : "-"));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (Strings{"7 0 -", "8 0 dp1"}));
  EXPECT_EQ(app_commands(1), (Strings{"0 - 1:1"}));
}

// The unit's answer to a query ({"dps":{...}}, DP 1 true, no "t"), captured and
// sent back as a DP command (type 7 or 13), runs nothing at once nor once the
// window passed, and no command without "t" runs; the app's commands do.
TEST_F(LanGuardTest, QueryAnswerSentBackRunsNothing) {
  start();
  give_dp1_a_value();
  auto p = phone();
  ASSERT_TRUE(connect(*p, "app"));
  ASSERT_TRUE(p->ok(R"({"op":"send","conn":"app","type":10,"seq":1,"json":{}})"));
  const Json captured = p->req(R"({"op":"capture","conn":"app","of":10})");
  ASSERT_TRUE(captured && flag(captured.get(), "ok"));
  const std::string answer = str(captured.get(), "hex");
  ASSERT_TRUE(p->ok(R"({"op":"send","conn":"app","type":7,"seq":2,"cmd":{"dps":{"3":true}}})"));
  EXPECT_EQ(recv(*p, "app").rc, 0);
  ASSERT_TRUE(connect(*p, "x"));
  const uint32_t now = uni_time_get_posix();
  const std::string sent_back = R"("plainhex":")" + answer + R"(")";
  const std::string without_t = R"("cmdtext":"{\"dps\":{\"2\":true}}")";
  const struct {
    const char* name;
    uint32_t clock;
    int type;
    const std::string& frame;
  } cases[] = {
      {"answer as 7 at once", now, 7, sent_back},
      {"answer as 13 at once", now, 13, sent_back},
      {"command without t", now, 7, without_t},
      {"answer as 7 after the window", now + 301, 7, sent_back},
      {"answer as 13 after the window", now + 301, 13, sent_back},
      {"command without t after the window", now + 301, 13, without_t},
  };
  int seq = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uni_time_set_posix(c.clock, TIME_SRC_TM);
    ASSERT_TRUE(p->ok(R"({"op":"send","conn":"x","type":)" + std::to_string(c.type) + R"(,"seq":)" +
                      std::to_string(++seq) + "," + c.frame + "}"));
    const Answer a = recv(*p, "x");
    EXPECT_EQ(a.type, c.type);
    EXPECT_EQ(a.seq, seq);
    EXPECT_EQ(a.rc, 1);
    EXPECT_EQ(a.text, "data format error");
  }
  // The app's command on the clock as it now stands, handled after everything before it.
  ASSERT_TRUE(p->ok(R"({"op":"send","conn":"app","type":13,"seq":3,"cmd":{"dps":{"2":false}},"t":)" + now_t() + "}"));
  EXPECT_EQ(recv(*p, "app").rc, 0);
  EXPECT_EQ(app_commands(2), (Strings{"0 - 3:1", "0 - 2:0"}));
}

// More reports sent back than the guard keeps commands: a captured command
// is still refused afterwards.
TEST_F(LanGuardTest, ReflectionsCannotFlushTheGuard) {
  start();
  auto p = phone();
  ASSERT_TRUE(connect(*p, "app"));
  ASSERT_TRUE(connect(*p, "x"));
  const Json built = p->req(R"({"op":"build","conn":"app","type":7,"seq":5,"cmd":{"dps":{"1":true}},"t":)" + now_t() +
                            "}");
  ASSERT_TRUE(built && flag(built.get(), "ok"));
  const std::string captured = str(built.get(), "hex");
  ASSERT_TRUE(p->ok(R"({"op":"raw","conn":"app","hex":")" + captured + R"("})"));
  ASSERT_EQ(recv(*p, "app").rc, 0);
  const int n = static_cast<int>(LpcReplayGuard::kMaxTaken) + 8;
  for (int i = 0; i < n; ++i) {
    ShareData* sd = post_report(R"({"dps":{"2":true},"cid":"sub)" + std::to_string(i) + "\"}");
    ASSERT_NE(sd, nullptr) << i;
    ShareDataRelease(sd);
  }
  ASSERT_TRUE(reflect(*p, "app", "x", n, 7));
  ASSERT_TRUE(connect(*p, "y"));
  ASSERT_TRUE(p->ok(R"({"op":"raw","conn":"y","hex":")" + captured + R"("})"));
  EXPECT_EQ(recv(*p, "y").rc, 1);
  ASSERT_TRUE(p->ok(R"({"op":"send","conn":"app","type":7,"seq":6,"cmd":{"dps":{"3":true}},"t":)" + now_t() + "}"));
  EXPECT_EQ(app_commands(2), (Strings{"0 - 1:1", "0 - 3:1"}));
}

// Three clients without the key that beat hold the places only for the grace;
// the app takes the place of the oldest.
TEST_F(LanGuardTest, KeylessHoldersMakeRoomForTheApp) {
  settings.auth_grace_ms = 1500;
  start();
  auto holders = phone();
  for (const char* h : {"h1", "h2", "h3"}) ASSERT_TRUE(connect(*holders, h));
  ASSERT_TRUE(zubo_test::wait_for([] { return __get_lpc_socket_num() == 3; }));
  auto app = phone();
  const auto t0 = std::chrono::steady_clock::now();
  bool in = false;
  while (!in && zubo_test::ms_since(t0) < 8000) {
    for (const char* h : {"h1", "h2", "h3"}) holders->ok(R"({"op":"send","type":9,"conn":")" + std::string(h) + "\"}");
    in = connect(*app, "a") && keyed(*app);
    if (!in) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(in);
  EXPECT_LT(zubo_test::ms_since(t0), 4000);
  const Json closed = holders->req(R"({"op":"closed","conn":"h1","timeout":2})");
  EXPECT_TRUE(closed && flag(closed.get(), "closed"));
  // The others go at the end of the grace, beats or not.
  for (const char* h : {"h2", "h3"}) {
    const Json gone = holders->req(R"({"op":"closed","conn":")" + std::string(h) + R"(","timeout":3})");
    EXPECT_TRUE(gone && flag(gone.get(), "closed")) << h;
  }
  // The app, once keyed, stays past the grace on its heartbeats.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(heartbeat_answered(*app)) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// Three keyless clients hold every place: the unit still sends its beacon, so a
// phone can find it and take a place from them.
TEST_F(LanGuardTest, KeylessHoldersDoNotSilenceTheBeacon) {
  start();
  auto holders = phone();
  ASSERT_TRUE(holders->post(R"({"op":"hold","count":3,"seconds":10,"gap_ms":10})"));
  ASSERT_TRUE(zubo_test::wait_for([] { return __get_lpc_socket_num() == 3; }));
  auto rx = listen(2, 3);
  EXPECT_TRUE(parse(rx->read_line(4000)));
  EXPECT_TRUE(parse(rx->read_line(4000)));
}

// Three keyless clients that connect again as soon as the unit closes them hold
// every place: on each try the app still gets in, and gets its command's report,
// within 2 s, and once keyed it is not closed for them.
TEST_F(LanGuardTest, ReconnectingKeylessClientsLeaveTheAppRoom) {
  AppSeen::get().echo = true;
  start();
  auto holders = phone();
  ASSERT_TRUE(holders->post(R"({"op":"hold","count":3,"seconds":60,"gap_ms":10})"));
  auto app = phone();
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(zubo_test::wait_for([] { return __get_lpc_socket_num() == 3; }));
    const auto t0 = std::chrono::steady_clock::now();
    bool in = false;
    while (!in && zubo_test::ms_since(t0) < 2000) {
      in = connect(*app, "a") && keyed(*app);
      if (!in) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(in);
    const bool value = attempt % 2 == 0;
    ASSERT_TRUE(app->ok(R"({"op":"send","type":7,"seq":2,"cmd":{"dps":{"1":)" + std::string(value ? "true" : "false") +
                        "}}}"));
    // The answer and the report may cross on the way.
    bool answered = false;
    bool reported = false;
    while (!(answered && reported) && zubo_test::ms_since(t0) < 2000) {
      const Json r = app->req(R"({"op":"recv","timeout":1})");
      ASSERT_TRUE(r && flag(r.get(), "ok"));
      const int type = static_cast<int>(num(r.get(), "type"));
      answered = answered || (type == 7 && num(r.get(), "rc") == 0);
      reported = reported || (type == 8 && str(r.get(), "plain").find(std::string(R"("1":)") +
                                                                       (value ? "true" : "false")) != std::string::npos);
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(reported);
    EXPECT_LT(zubo_test::ms_since(t0), 2000);
    // Past the time a keyless newcomer holds its place against others: still served.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(heartbeat_answered(*app));
    ASSERT_TRUE(app->ok(R"({"op":"close"})"));
  }
}

// A command's "t" of any number is compared safely; only one near the clock runs.
TEST_F(LanGuardTest, CommandTimesOutOfRangeRefused) {
  start();
  auto p = phone();
  ASSERT_TRUE(connect(*p, "a"));
  const struct {
    std::string t;
    int rc;
  } cases[] = {
      {"1e300", 1},
      {"-1e300", 1},
      {"1e999", 1},  // infinity
      {"-1e999", 1},
      {"-9223372036854775808", 1},
      {"9223372036854775807", 1},
      {"18446744073709551616", 1},
      {"\\\"now\\\"", 1},
      {now_t(), 0},
  };
  int seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    ASSERT_TRUE(p->ok(R"({"op":"send","type":7,"seq":)" + std::to_string(++seq) +
                      R"(,"cmdtext":"{\"dps\":{\"1\":true},\"t\":)" + c.t + R"(}"})"));
    const Answer a = recv(*p);
    EXPECT_EQ(a.seq, seq);
    EXPECT_EQ(a.rc, c.rc);
  }
  EXPECT_EQ(app_commands(1), (Strings{"0 - 1:1"}));
}

}  // namespace
}  // namespace lan_test
