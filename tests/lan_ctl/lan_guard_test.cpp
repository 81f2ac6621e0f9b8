// What a LAN client without the local key can do: it receives no reports, the
// unit's own reports sent back as commands run nothing, captured commands run
// once (with or without "t"), and it holds no client place past the grace.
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

// A command without "t" (the codec's plaintext without it) runs once within the window.
TEST_F(LanGuardTest, CommandWithoutTimeRunsOnce) {
  start();
  auto p = phone();
  ASSERT_TRUE(connect(*p, "a"));
  const Json built = p->req(R"({"op":"build","type":7,"seq":3,"cmdtext":"{\"dps\":{\"2\":true}}"})");
  ASSERT_TRUE(built && flag(built.get(), "ok"));
  const std::string raw = R"({"op":"raw","hex":")" + str(built.get(), "hex") + R"("})";
  for (int rc : {0, 1}) {
    ASSERT_TRUE(p->ok(raw));
    EXPECT_EQ(recv(*p).rc, rc);
  }
  ASSERT_TRUE(p->ok(R"({"op":"send","type":7,"seq":4,"cmd":{"dps":{"3":true}},"t":)" + now_t() + "}"));
  EXPECT_EQ(recv(*p).rc, 0);
  EXPECT_EQ(app_commands(2), (Strings{"0 - 2:1", "0 - 3:1"}));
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

// Three clients without the key that beat hold the places only for the grace.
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
  // The app, once keyed, stays past the grace on its heartbeats.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(heartbeat_answered(*app)) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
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
