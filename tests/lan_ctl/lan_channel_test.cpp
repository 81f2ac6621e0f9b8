// The LAN channel across two namespaces with tools/phone as the app: the beacon,
// commands and their answers under the work state's key, DP reports, camera
// signalling, bad input, client limits and idle closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/lan_ctl/lan_world.h"
#include "tests/support/wait.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_base/share_data.h"
#include "zubo_iot_sdk/smart_frame.h"
#include "zubo_iot_sdk/wf_nw_cfg.h"

namespace lan_test {
namespace {

using zubo_test::Json;

// A plain LanTest; each test calls start() itself, sometimes after changing the work state or
// `settings`.
class LanChannelTest : public LanTest {};

TEST_F(LanChannelTest, BeaconDescribesTheDeviceByWorkState) {
  set_gw_wsm_stat(GW_REGISTERED);
  start();
  auto rx = listen(2, 10);
  Json first = parse(rx->read_line(10000));
  ASSERT_TRUE(first);
  EXPECT_EQ(str(first.get(), "from"), kDevIp);
  EXPECT_TRUE(flag(first.get(), "crc_ok"));
  EXPECT_EQ(str(first.get(), "ip"), kDevIp);
  EXPECT_EQ(str(first.get(), "gwId"), kDevId);
  // While the work state is GW_REGISTERED the beacon's "active" is 0; after GW_ACTIVATED it is 2.
  EXPECT_EQ(num(first.get(), "active"), 0);
  EXPECT_EQ(num(first.get(), "ablilty"), 0);
  EXPECT_TRUE(flag(first.get(), "encrypt"));
  EXPECT_TRUE(flag(first.get(), "token"));
  EXPECT_EQ(str(first.get(), "productKey"), kProductKey);
  EXPECT_EQ(str(first.get(), "version"), "3.3");
  set_gw_wsm_stat(GW_ACTIVATED);
  // The next beacon may have been built before the change: wait for one with 2.
  Json later;
  // At most three beacons are read, since one built before the state change still shows 0.
  for (int i = 0; i < 3; ++i) {
    auto rx2 = listen(1, 10);
    later = parse(rx2->read_line(10000));
    if (later && num(later.get(), "active") == 2) break;
  }
  ASSERT_TRUE(later);
  EXPECT_EQ(num(later.get(), "active"), 2);
}

TEST_F(LanChannelTest, BeaconPeriodAndPause) {
  start();
  auto rx = listen(3, 10);
  std::vector<double> at;
  for (int i = 0; i < 3; ++i) {
    Json b = parse(rx->read_line(10000));
    ASSERT_TRUE(b);
    at.push_back(num(b.get(), "at"));
  }
  // Beacons follow the period (400 ms here), never faster.
  EXPECT_GE(at[1] - at[0], 0.3);
  EXPECT_GE(at[2] - at[1], 0.3);
  // A raised pause flag silences the next tick only: around the moment it is
  // raised, exactly one gap of two periods.
  auto rx2 = listen(8, 15);
  const Json first_after_listen = parse(rx2->read_line(10000));
  ASSERT_TRUE(first_after_listen);
  std::vector<double> around = {num(first_after_listen.get(), "at")};
  // Wall-clock seconds just before the flag is raised, compared with each beacon's "at" stamp.
  const double raised =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  __lpc_set_bc_pause(1);
  int after_raise = 0;
  while (after_raise < 4) {
    Json b = parse(rx2->read_line(10000));
    ASSERT_TRUE(b);
    const double t = num(b.get(), "at");
    // Each beacon stamped before the raise replaces the one kept, so `around` ends up holding the
    // last one before and the four after.
    if (t < raised) {
      around.assign(1, t);  // the last one before
    } else {
      around.push_back(t);
      ++after_raise;
    }
  }
  ASSERT_EQ(around.size(), 5u);
  int long_gaps = 0;
  // With a 400 ms period a skipped tick leaves about 0.8 s between beacons; 0.7 s allows for
  // jitter. Exactly one such gap means exactly one tick stayed silent.
  for (size_t i = 1; i < around.size(); ++i) long_gaps += around[i] - around[i - 1] >= 0.7 ? 1 : 0;
  EXPECT_EQ(long_gaps, 1);
}

TEST_F(LanChannelTest, HeartbeatAnsweredWithSequenceZero) {
  start();
  auto p = phone();
  ASSERT_TRUE(p->ok(R"({"op":"connect"})"));
  // The request's sequence number varies, while the answer's is expected to stay zero.
  for (int seq : {0, 77, 123456}) EXPECT_TRUE(heartbeat_answered(*p, "a", seq)) << seq;
}

TEST_F(LanChannelTest, DpCommandReachesTheDpEngine) {
  start();
  auto p = phone();
  ASSERT_TRUE(p->ok(R"({"op":"connect"})"));
  ASSERT_TRUE(p->ok(R"({"op":"send","type":7,"seq":5,"cmd":{"devId":"6c1234567890abcdefgh","dps":{"1":true}},"t":)" +
                    now_t() + "}"));
  const Answer a = recv(*p);
  EXPECT_EQ(a.type, 7);
  EXPECT_EQ(a.seq, 5);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.text, "");
  // The engine hands it to the application as a LAN command (source 0).
  EXPECT_EQ(app_commands(1), (std::vector<std::string>{"0 - 1:1"}));
  // Type 13 takes the same path.
  ASSERT_TRUE(p->ok(R"({"op":"send","type":13,"seq":6,"cmd":{"dps":{"2":false}},"t":)" + now_t() + "}"));
  const Answer b = recv(*p);
  EXPECT_EQ(b.type, 13);
  EXPECT_EQ(b.rc, 0);
  EXPECT_EQ(app_commands(2), (std::vector<std::string>{"0 - 1:1", "0 - 2:0"}));
}

// One request and its answer, or none (type 9: the next frame is the heartbeat's).
struct AnswerCase {
  const char* name;
  // Spliced into the phone's send request, for example `"type":10,"seq":3,"json":{}`.
  std::string frame;  // the send request's frame members
  // The expected answer type. 9 means no answer at all: the next frame received must be the
  // heartbeat's.
  int type;
  int rc;
  std::string text;
};

// Cases run in order on one connection, so an answer never becomes due to the wrong request.
void expect_answers(Phone& p, const std::vector<AnswerCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(p.ok(R"({"op":"send",)" + c.frame + "}"));
    // To prove that a request went unanswered, a heartbeat is sent and its answer must be the next
    // frame.
    if (c.type == 9) {
      ASSERT_TRUE(heartbeat_answered(p));
      continue;
    }
    const Answer a = recv(p);
    EXPECT_EQ(a.type, c.type);
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_EQ(a.text, c.text);
  }
}

TEST_F(LanChannelTest, CommandAnswersTable) {
  start();
  // Gives DP 1 a value, so "query all" can answer `{"dps":{"1":true}}`.
  give_dp1_a_value();
  // A sub-device whose DPs hold no value yet.
  DevIf sub{};
  set_text(sub.id, "sub0000001");
  set_text(sub.s_id, "s2");
  sub.bind = 1;
  // The sub-device is bound with schema 2 but holds no values, so querying all of it reports "json
  // obj data unvalid".
  ASSERT_EQ(__gw_lc_bind_device(&sub, schema_of(2).c_str()), 0);
  auto p = phone();
  ASSERT_TRUE(p->ok(R"({"op":"connect"})"));
  // The device's own values (a sub-device's would carry its "cid").
  const std::string all = R"({"dps":{"1":true}})";
  expect_answers(*p, {
      {"query all", R"("type":10,"seq":3,"json":{})", 10, 0, all},
      {"query all (16)", R"("type":16,"seq":4,"json":{"cid":"6c1234567890abcdefgh"})", 16, 0, all},
      {"query unknown device", R"("type":10,"seq":5,"json":{"cid":"nope"})", 10, 1, "devid not found"},
      {"query, cid not a string", R"("type":10,"seq":5,"json":{"cid":7})", 10, 1, "data format error"},
      {"query, nothing to report", R"("type":10,"seq":6,"json":{"cid":"sub0000001"})", 10, 1,
       "json obj data unvalid"},
      {"query one dp", R"("type":18,"seq":7,"json":{"dpId":[1,2]})", 18, 0, ""},
      {"query one dp of a sub-device", R"("type":18,"seq":8,"json":{"cid":["sub0000001"],"dpId":[2]})", 18, 0, ""},
      {"query one dp, ids not numbers", R"("type":18,"seq":8,"json":{"dpId":["a"]})", 18, 1, "data format error"},
      {"token missing", R"("type":12,"seq":9,"json":{"tok":"x"})", 12, 1, "data format error"},
      {"permit join", R"("type":14,"seq":10,"json":{"type":1,"time":60})", 14, 0, ""},
      {"permit join without time", R"("type":14,"seq":10,"json":{"type":1})", 14, 1, "data format error"},
      {"wifi", R"("type":15,"seq":11,"json":{"ssid":"NewNet","passwd":"pw123456"})", 15, 0, ""},
      {"wifi, ssid not a string", R"("type":15,"seq":12,"json":{"ssid":1})", 15, 1, "data format error"},
      {"dp command not json", R"("type":7,"seq":13,"plainhex":"00")", 7, 1, "parse data error"},
      {"dp command without dps", R"("type":7,"seq":14,"cmd":{"x":1})", 7, 1, "data format error"},
  });
  // The DP queries reached the application through the engine.
  EXPECT_TRUE(zubo_test::wait_for([] { return AppSeen::dp_queries().size() == 2; }));
  // Only the two well-formed type 18 queries arrive, the device's with ids 1 and 2 and the
  // sub-device's with 2. The one with string ids was refused first.
  EXPECT_EQ(AppSeen::dp_queries(), (std::vector<std::string>{std::string(kDevId) + " 1,2", "sub0000001 2"}));
  // The network connect is posted after the record changed.
  ASSERT_TRUE(zubo_test::wait_for([] { return net_conn_posts.load() == 1; }));
  // The in-memory WiFi record already holds the new SSID; `stored` reads the saved "gw_wsm"
  // record.
  EXPECT_STREQ(gw->gw_wsm.ssid, "NewNet");
  EXPECT_NE(stored("gw_wsm").find("\"ssid\":\"TmV3TmV0\""), std::string::npos);  // Base64 of NewNet
}

// Without the DP engine and without the device's own record: a DP command the
// engine cannot take is not answered; queries of the device find none.
class LanBareTest : public LanTest {
  // Both overrides turn off fixture parts, so the core runs without the DP engine and without the
  // device's own record.
  bool with_engine() const override { return false; }
  bool with_self() const override { return false; }
};

TEST_F(LanBareTest, EngineOrDeviceMissing) {
  start();
  auto p = phone();
  ASSERT_TRUE(p->ok(R"({"op":"connect"})"));
  expect_answers(*p, {
      {"dp command the engine cannot take", R"("type":7,"seq":15,"cmd":{"dps":{"1":true}})", 9, 0, ""},
      {"query one dp of the device", R"("type":18,"seq":16,"json":{"dpId":[1]})", 18, 1, "query dp failed"},
      {"query all of the device", R"("type":10,"seq":17,"json":{})", 10, 1, "devid not found"},
  });
  // The unanswered DP command never reached the application either.
  EXPECT_TRUE(AppSeen::commands().empty());
}

TEST_F(LanChannelTest, KeysFollowActivation) {
  set_gw_wsm_stat(GW_REGISTERED);
  start();
  auto p = phone();
  ASSERT_TRUE(p->ok(R"({"op":"connect"})"));
  // Before activation: the pre-activation key. A local-key payload is refused.
  ASSERT_TRUE(p->ok(R"({"op":"send","type":12,"seq":1,"json":{"token":"AYAbCd1234k9Z2"}})"));
  ASSERT_TRUE(p->ok(R"({"op":"key","preact":true})"));
  Answer a = recv(*p);
  EXPECT_EQ(a.rc, 1);
  EXPECT_EQ(a.text, "parse data error");
  // The same request under the pre-activation key is accepted.
  ASSERT_TRUE(p->ok(R"({"op":"send","type":12,"seq":2,"json":{"token":"AYAbCd1234k9Z2"}})"));
  a = recv(*p);
  EXPECT_EQ(a.type, 12);
  EXPECT_EQ(a.seq, 2);
  EXPECT_EQ(a.rc, 0);
  ASSERT_TRUE(zubo_test::wait_for([] { return net_conn_posts.load() == 1; }));
  // The token "AYAbCd1234k9Z2" is split: its first two characters "AY" become the region and the
  // next eight, "AbCd1234", the token.
  EXPECT_STREQ(gw->gw_wsm.token, "AbCd1234");
  EXPECT_STREQ(gw->gw_wsm.region, "AY");
  // Not activated: new WiFi credentials are refused by the device core.
  ASSERT_TRUE(p->ok(R"({"op":"send","type":15,"seq":3,"json":{"ssid":"X"}})"));
  a = recv(*p);
  EXPECT_EQ(a.rc, 1);
  EXPECT_EQ(a.text, "inner process failed");
  // Activated: the local key; the pre-activation key no longer opens anything.
  set_gw_wsm_stat(GW_ACTIVATED);
  // Still sent under the pre-activation key after activation; its refusal is read under the new
  // local key.
  ASSERT_TRUE(p->ok(R"({"op":"send","type":15,"seq":4,"json":{"ssid":"Y"}})"));
  ASSERT_TRUE(p->ok(R"({"op":"key","local":"fedcba9876543210"})"));
  a = recv(*p);
  EXPECT_EQ(a.rc, 1);
  EXPECT_EQ(a.text, "parse data error");
  // Under the local key the WiFi change goes through and a second network connect is posted.
  ASSERT_TRUE(p->ok(R"({"op":"send","type":15,"seq":5,"json":{"ssid":"Y"}})"));
  a = recv(*p);
  EXPECT_EQ(a.rc, 0);
  ASSERT_TRUE(zubo_test::wait_for([] { return net_conn_posts.load() == 2; }));
  EXPECT_STREQ(gw->gw_wsm.ssid, "Y");
}

TEST_F(LanChannelTest, UpgradingRefusesCommands) {
  start();
  // Set after start(), so the running channel sees the state change.
  set_gw_ext_stat(EXT_STAT_UPGRADING);
  auto p = phone();
  ASSERT_TRUE(p->ok(R"({"op":"connect"})"));
  ASSERT_TRUE(p->ok(R"({"op":"send","type":7,"seq":31,"cmd":{"dps":{"1":true}}})"));
  const Answer a = recv(*p);
  EXPECT_EQ(a.type, 7);
  EXPECT_EQ(a.seq, 31);
  EXPECT_EQ(a.rc, 1);
  EXPECT_EQ(a.text, "device is upgrading...");
  // Once the upgrade is over the next command is the first the application gets.
  set_gw_ext_stat(EXT_STAT_NORMAL);
  ASSERT_TRUE(p->ok(R"({"op":"send","type":7,"seq":32,"cmd":{"dps":{"2":true}}})"));
  EXPECT_EQ(recv(*p).rc, 0);
  // Only the command sent after the upgrade reached the application; the refused one left no
  // trace.
  EXPECT_EQ(app_commands(1), (std::vector<std::string>{"0 - 2:1"}));
}

TEST_F(LanChannelTest, ReplayedAndStaleCommandsRefused) {
  start();
  auto p = phone();
  ASSERT_TRUE(p->ok(R"({"op":"connect"})"));
  const std::string t = now_t();
  // "build" only encodes the frame, giving its hex bytes so they can be sent twice unchanged.
  const Json built = p->req(R"({"op":"build","type":7,"seq":8,"cmd":{"dps":{"1":true}},"t":)" + t + "}");
  ASSERT_TRUE(built && flag(built.get(), "ok"));
  // Replays the exact bytes, sequence number and time stamp included.
  const std::string raw = R"({"op":"raw","hex":")" + str(built.get(), "hex") + R"("})";
  const struct {
    const char* name;
    std::string send;
    int rc;
  } steps[] = {
      {"first", raw, 0},
      {"captured and replayed", raw, 1},
      {"ten minutes old", R"({"op":"send","type":7,"seq":9,"cmd":{"dps":{"1":true}},"t":)" + now_t(-600) + "}", 1},
      {"an hour ahead", R"({"op":"send","type":7,"seq":9,"cmd":{"dps":{"1":true}},"t":)" + now_t(3600) + "}", 1},
      {"same command, new time", R"({"op":"send","type":7,"seq":10,"cmd":{"dps":{"1":true}},"t":)" + now_t(1) + "}",
       0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(p->ok(s.send));
    const Answer a = recv(*p);
    EXPECT_EQ(a.rc, s.rc);
    // Each refused frame is answered with "data format error"; each accepted one with empty text.
    EXPECT_EQ(a.text, s.rc == 1 ? "data format error" : "");
  }
  // A last command, handled after every one taken before it.
  ASSERT_TRUE(p->ok(R"({"op":"send","type":7,"seq":11,"cmd":{"dps":{"3":true}},"t":)" + now_t(2) + "}"));
  EXPECT_EQ(recv(*p).rc, 0);
  // DP 1 arrives twice, from "first" and "same command, new time", then DP 3. The replay and both
  // stale commands never reached the application, and the order is kept.
  EXPECT_EQ(app_commands(3), (std::vector<std::string>{"0 - 1:1", "0 - 1:1", "0 - 3:1"}));
}

// Each bad input is followed by a heartbeat, which must be answered.
TEST_F(LanChannelTest, BadInputLeavesTheChannelServing) {
  settings.idle_ms = 30000;  // slow senders below stay within it
  start();
  give_dp1_a_value();  // the query below is answered
  auto p = phone();
  auto other = phone();
  ASSERT_TRUE(p->ok(R"({"op":"connect"})"));
  ASSERT_TRUE(other->ok(R"({"op":"connect"})"));
  // Both stay past the grace of clients without the key.
  ASSERT_TRUE(keyed(*p));
  ASSERT_TRUE(keyed(*other));
  // Encodes a frame through the phone without sending it, returning its hex, or an empty string if
  // building failed.
  auto hex_of = [&](const std::string& frame) {
    const Json b = p->req(R"({"op":"build",)" + frame + "}");
    return b ? str(b.get(), "hex") : std::string();
  };
  const std::string query = hex_of(R"("type":10,"seq":2,"json":{})");
  // The payload is 4079 - 8 = 4071 bytes (two hex digits each), giving the 4095-byte frame of the
  // case below. One byte more makes the 4096-byte frame.
  const std::string big = hex_of(R"("type":32,"seq":3,"plainhex":")" + std::string(2 * (4079 - 8), 'a') + "\"");
  const std::string too_big = hex_of(R"("type":32,"seq":3,"plainhex":")" + std::string(2 * (4080 - 8), 'a') + "\"");
  const struct {
    const char* name;
    std::string req;
    // An empty list means the input must be dropped without an answer.
    std::vector<int> answers;  // frame types answered before the heartbeat
  } cases[] = {
      {"L 0", R"({"op":"send","type":9,"L":0})", {}},
      {"L 4", R"({"op":"send","type":9,"L":4})", {}},
      {"L 7", R"({"op":"send","type":9,"L":7})", {}},
      {"L 4080", R"({"op":"send","type":9,"L":4080})", {}},
      {"L 0xFFFFFFF0", R"({"op":"send","type":9,"L":4294967280})", {}},
      {"total 4095 split", R"({"op":"raw","hex":")" + big + R"(","chunks":[512,512,1000],"gap_ms":20})", {32}},
      {"total 4096 split", R"({"op":"raw","hex":")" + too_big + R"(","chunks":[512,512,1000],"gap_ms":20})", {}},
      {"bad suffix then a good frame in one read",
       R"({"op":"raw","hex":")" + hex_of(R"("type":10,"seq":2,"json":{},"suffix":"bad")") + query + R"("})", {10}},
      {"garbage before a prefix", R"({"op":"raw","hex":"0102000055ff00)" + query + R"("})", {10}},
      {"two frames in one read", R"({"op":"raw","hex":")" + query + query + R"("})", {10, 10}},
      {"wrong CRC is processed", R"({"op":"send","type":10,"seq":2,"json":{},"crc":"bad"})", {10}},
      {"partial cipher block", R"({"op":"send","type":10,"seq":2,"plainhex":"0011223344"})", {10}},
      {"unknown type", R"({"op":"send","type":77,"seq":2,"json":{}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(p->ok(c.req));
    // Every frame answered before the heartbeat must come in the listed order.
    for (int type : c.answers) EXPECT_EQ(recv(*p).type, type);
    EXPECT_TRUE(heartbeat_answered(*p));
  }
  // A frame byte by byte (2 s) while the other client is answered on time.
  ASSERT_TRUE(p->post(R"({"op":"raw","hex":")" + query + R"(","chunks":)" + [] {
    std::string c = "[";
    for (int i = 0; i < 40; ++i) c += i ? ",1" : "1";
    return c + "]";
  }() + R"(,"gap_ms":50})"));
  // Gives the slow send time to get under way before the other client is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(heartbeat_answered(*other, "a"));
  // The other client is answered within a second, so the slow sender does not hold up the others.
  EXPECT_LT(zubo_test::ms_since(t0), 1000);
  // Collects the result of the posted slow send.
  const Json sent = p->reply();
  EXPECT_TRUE(sent && flag(sent.get(), "ok"));
  // The frame sent byte by byte is still reassembled and answered.
  EXPECT_EQ(recv(*p).type, 10);
}

TEST_F(LanChannelTest, PartialCipherBlocksAnsweredParseError) {
  start();
  auto p = phone();
  ASSERT_TRUE(p->ok(R"({"op":"connect"})"));
  // The 36 hex digits are 18 bytes, more than one 16-byte block but short of two.
  ASSERT_TRUE(p->ok(R"({"op":"send","type":12,"seq":4,"plainhex":"00112233445566778899aabbccddeeff0011"})"));
  const Answer a = recv(*p);
  EXPECT_EQ(a.seq, 4);
  EXPECT_EQ(a.rc, 1);
  EXPECT_EQ(a.text, "parse data error");
}

TEST_F(LanChannelTest, HalfAFrameThenSilenceIsClosed) {
  start();
  auto p = phone();
  ASSERT_TRUE(p->ok(R"({"op":"connect"})"));
  // Twelve bytes of a frame's start, then nothing: the channel must close the connection by
  // itself.
  ASSERT_TRUE(p->ok(R"({"op":"raw","hex":"000055aa0000000100000009"})"));
  const Json r = p->req(R"({"op":"closed","timeout":10})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(flag(r.get(), "closed"));
  // The closed connection is also dropped from the channel's socket count.
  EXPECT_TRUE(zubo_test::wait_for([] { return __get_lpc_socket_num() == 0; }));
}

TEST_F(LanChannelTest, ReportsAndSignallingReachEveryClient) {
  start();
  auto p = phone();
  for (const char* conn : {"a", "b", "c"}) {
    ASSERT_TRUE(p->ok(std::string(R"({"op":"connect","conn":")") + conn + "\"}"));
  }
  // All three need their key before a report reaches them.
  for (const char* conn : {"a", "b", "c"}) ASSERT_TRUE(keyed(*p, conn)) << conn;
  ShareData* sd = post_report(R"({"devId":"6c1234567890abcdefgh","dps":{"1":true}})");
  ASSERT_NE(sd, nullptr);
  for (const char* conn : {"a", "b", "c"}) {
    SCOPED_TRACE(conn);
    const Json r = p->req(std::string(R"({"op":"recv","timeout":5,"conn":")") + conn + "\"}");
    ASSERT_TRUE(r && flag(r.get(), "ok"));
    EXPECT_EQ(num(r.get(), "type"), 8);
    EXPECT_EQ(num(r.get(), "rc"), 0);
    const std::string plain = str(r.get(), "plain");
    // `rfind` at position 0 tests for a prefix. The report's JSON is passed on with a "t" member
    // added at the end.
    EXPECT_EQ(plain.rfind(R"({"devId":"6c1234567890abcdefgh","dps":{"1":true},"t":)", 0), 0u) << plain;
  }
  // The LAN side released its reference: one is left for the other sender.
  EXPECT_TRUE(zubo_test::wait_for([&] {
    // `ref_count` is read under the share's own mutex.
    MutexGuard lock(sd->mutex);
    return sd->ref_count == 1;
  }));
  // Drops the reference the test still holds.
  ShareDataRelease(sd);

  // Camera signalling both ways.
  static std::atomic<int> got_len{0};
  static std::string got_text;
  static std::string got_id;
  ASSERT_EQ(lan_ipc_frm_register_cb([](int, const char* id, const char* data, uint32_t len) {
              got_text.assign(data, len);
              got_id = id;
              got_len.store(static_cast<int>(len));
            }),
            0);
  // Signalling sent by client "b" arrives at the callback with the device's id.
  ASSERT_TRUE(p->ok(R"({"op":"send","conn":"b","type":32,"seq":3,"text":"{\"offer\":\"sdp\"}"})"));
  ASSERT_TRUE(zubo_test::wait_for([] { return got_len.load() != 0; }));
  EXPECT_EQ(got_text, R"({"offer":"sdp"})");
  EXPECT_EQ(got_id, kDevId);
  const std::string answer = R"({"answer":"sdp2"})";
  // A camera frame from the device goes to every client, not only to "b", which sent the offer.
  EXPECT_EQ(lan_ipc_tcp_send(reinterpret_cast<const uint8_t*>(answer.data()), static_cast<uint32_t>(answer.size())),
            0);
  for (const char* conn : {"a", "b", "c"}) {
    SCOPED_TRACE(conn);
    const Answer a = recv(*p, conn);
    EXPECT_EQ(a.type, 32);
    EXPECT_EQ(a.text, answer);
  }
  // Unencrypted frames to every client.
  EXPECT_EQ(lan_data_report_cb(8, 0, reinterpret_cast<const uint8_t*>("raw"), 3), 0);
  for (const char* conn : {"a", "b", "c"}) {
    const Json r = p->req(std::string(R"({"op":"recv","timeout":5,"conn":")") + conn + "\"}");
    ASSERT_TRUE(r && flag(r.get(), "ok"));
    // The three raw bytes reach each client with their length unchanged.
    EXPECT_EQ(num(r.get(), "len"), 3);
  }
}

TEST_F(LanChannelTest, NoClientLeavesTheReportWithTheCaller) {
  start();
  const char text[] = "{}";
  // A DpReportMsg header followed by "{}" and its terminating NUL.
  uint8_t rec[sizeof(DpReportMsg) + sizeof text];
  memcpy(rec + sizeof(DpReportMsg), text, sizeof text);
  ShareData* sd = CreateShareData(rec, sizeof rec, 1, 1);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(lan_dp_sata_report(sd), LAN_NO_CLIENT);
  // With no client the report is not consumed: its reference count is unchanged and the caller
  // must release it.
  EXPECT_EQ(sd->ref_count, 1);
  ShareDataRelease(sd);
  EXPECT_EQ(lan_data_report_cb(8, 0, nullptr, 0), LAN_NO_CLIENT);
}

TEST_F(LanChannelTest, ClientLimitAndBeaconSilence) {
  settings.idle_ms = 30000;
  start();
  auto p = phone();
  for (const char* conn : {"a", "b", "c"}) {
    ASSERT_TRUE(p->ok(std::string(R"({"op":"connect","conn":")") + conn + "\"}"));
    ASSERT_TRUE(keyed(*p, conn)) << conn;
  }
  // All three count as valid before the fourth connection is tried.
  ASSERT_TRUE(zubo_test::wait_for([] { return __get_lpc_valid_socket_num() == 3; }));
  // A fourth is closed at once; the three others are unharmed.
  ASSERT_TRUE(p->ok(R"({"op":"connect","conn":"d"})"));
  const Json closed = p->req(R"({"op":"closed","conn":"d","timeout":5})");
  ASSERT_TRUE(closed);
  EXPECT_TRUE(flag(closed.get(), "closed"));
  for (const char* conn : {"a", "b", "c"}) EXPECT_TRUE(heartbeat_answered(*p, conn)) << conn;
  // Three healthy clients: no beacon for many periods.
  {
    // No beacon is heard within 4 s, many beacon periods.
    auto rx = listen(1, 2.5);
    EXPECT_EQ(rx->read_line(4000), "");
  }
  // One turns faulty: beacons again.
  ASSERT_TRUE(p->ok(R"({"op":"close","conn":"c","reset":true})"));
  auto rx = listen(1, 10);
  EXPECT_TRUE(parse(rx->read_line(10000)));
}

TEST_F(LanChannelTest, IdleClientsClosedHeartbeatsHold) {
  // The monotonic milliseconds wrap (modulo 2^32) a second into the test.
  uni_system_set_clock_offset_ms(0xFFFFFFFFull - uni_system_get_ms() - 1000);
  start();
  auto p = phone();
  ASSERT_TRUE(p->ok(R"({"op":"connect","conn":"busy"})"));
  ASSERT_TRUE(keyed(*p, "busy"));
  ASSERT_TRUE(p->ok(R"({"op":"connect","conn":"idle"})"));
  // The SDK clock moved a day either way, and the wrap, close nobody.
  const uint32_t now = uni_time_get_posix();
  // Moves the SDK's wall-clock time a day ahead; after four beats it is moved a day back.
  uni_time_set_posix(now + 86400, TIME_SRC_TM);
  // Heartbeats every 500 ms hold the busy client past twice the idle time (2 s).
  const auto start_t = std::chrono::steady_clock::now();
  int beats = 0;
  while (zubo_test::ms_since(start_t) < 4500) {
    if (beats == 4) uni_time_set_posix(now - 86400, TIME_SRC_TM);
    ASSERT_TRUE(heartbeat_answered(*p, "busy")) << beats;
    ++beats;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // After 4.5 s without traffic the unkeyed "idle" client is closed.
  const Json r = p->req(R"({"op":"closed","conn":"idle","timeout":1})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(flag(r.get(), "closed"));
  EXPECT_TRUE(heartbeat_answered(*p, "busy"));
  // Only "busy" is left.
  EXPECT_EQ(__get_lpc_socket_num(), 1);
}

// Counts entries in /proc/self/fd. The iterator's own descriptor is counted on every call, so
// counts stay comparable.
size_t open_fds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(LanChannelTest, ThousandConnectsAndResetsLeakNothing) {
  settings.idle_ms = 60000;  // "a" stays while the loop runs
  start();
  auto p = phone();
  ASSERT_TRUE(p->ok(R"({"op":"connect"})"));
  ASSERT_TRUE(keyed(*p));
  ASSERT_TRUE(heartbeat_answered(*p));
  {
    // The beacon's socket is made at the first tick: counted in the base.
    auto rx = listen(1, 10);
    ASSERT_TRUE(parse(rx->read_line(10000)));
  }
  const size_t base = open_fds();
  // Each connection is opened and then reset, a thousand times over.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(p->ok(R"({"op":"connect","conn":"x"})")) << i;
    ASSERT_TRUE(p->ok(R"({"op":"close","conn":"x","reset":true})")) << i;
  }
  EXPECT_TRUE(heartbeat_answered(*p));
  // The socket count falls back to one, the long-lived client; the fd count follows, with waiting,
  // since closing is not immediate.
  EXPECT_TRUE(zubo_test::wait_for([] { return __get_lpc_socket_num() == 1; }, 10000));
  EXPECT_TRUE(zubo_test::wait_for([&] { return open_fds() <= base; }, 10000)) << open_fds() << " > " << base;
}

// Reports, camera frames and answers from three threads arrive as whole frames.
TEST_F(LanChannelTest, ConcurrentSendersKeepFramesWhole) {
  start();
  auto p = phone();
  ASSERT_TRUE(p->ok(R"({"op":"connect"})"));
  ASSERT_TRUE(keyed(*p));
  // Each of the three senders sends this many frames.
  constexpr int kEach = 100;
  const std::string signal(1500, 's');
  const std::string report(3000, 'r');
  std::thread cam([&] {
    for (int i = 0; i < kEach; ++i) {
      lan_ipc_tcp_send(reinterpret_cast<const uint8_t*>(signal.data()), static_cast<uint32_t>(signal.size()));
    }
  });
  std::thread rep([&] {
    for (int i = 0; i < kEach; ++i) {
      lan_data_report_cb(8, 0, reinterpret_cast<const uint8_t*>(report.data()), static_cast<uint32_t>(report.size()));
    }
  });
  // A hundred heartbeats go out from the test thread while the other two threads send.
  for (int i = 0; i < kEach; ++i) ASSERT_TRUE(p->ok(R"({"op":"send","type":9,"seq":1})"));
  cam.join();
  rep.join();
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < 3 * kEach; ++i) {
    const Json r = p->req(R"({"op":"recv","timeout":10})");
    ASSERT_TRUE(r && flag(r.get(), "ok")) << i;
    // A frame cut into by another would fail its CRC or suffix check.
    ASSERT_TRUE(flag(r.get(), "crc_ok") && flag(r.get(), "suffix_ok")) << i;
    const int type = static_cast<int>(num(r.get(), "type"));
    // Frames are sorted by type: type 32 counts as signalling, type 8 as a report, anything else
    // as a heartbeat answer (which must be type 9).
    if (type == 32) {
      EXPECT_EQ(str(r.get(), "text"), signal);
      ++counts[0];
    } else if (type == 8) {
      EXPECT_EQ(num(r.get(), "len"), report.size());
      ++counts[1];
    } else {
      EXPECT_EQ(type, 9);
      ++counts[2];
    }
  }
  EXPECT_EQ(counts[0], kEach);
  EXPECT_EQ(counts[1], kEach);
  EXPECT_EQ(counts[2], kEach);
}

}  // namespace
}  // namespace lan_test

namespace lan_test {
namespace {

// A plain LanTest for starting and stopping the channel.
class LanLifeTest : public LanTest {};

TEST_F(LanLifeTest, FirstCallDecidesTheMode) {
  const struct {
    const char* name;
    std::vector<int> calls;
    bool server;
  } cases[] = {
      {"normal", {0}, true},
      {"normal first, AirKiss later", {0, 1}, true},
      {"AirKiss first", {1, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings are applied before each case's first init call.
    lan_pro_cntl_set_settings(settings);
    // Mode 0 is the normal mode and 1 is AirKiss; only the first call's mode counts.
    for (int mode : c.calls) ASSERT_EQ(lan_pro_cntl_init(mode), 0);
    if (c.server) {
      EXPECT_TRUE(zubo_test::wait_for(server_listening));
    } else {
      // The test waits a full second and expects the server never to listen.
      EXPECT_FALSE(zubo_test::wait_for(server_listening, 1000));
    }
    EXPECT_EQ(lan_pro_cntl_exit(), 0);
    // After exit the server is not listening, whichever mode ran.
    EXPECT_FALSE(server_listening());
  }
}

// AirKiss mode: no TCP server; each tick broadcasts the provisioning's random
// byte while the station is connected; once the app's start message reached the
// responder, the device-information packet instead.
TEST_F(LanLifeTest, AirKissModeAnnouncesTheDevice) {
  // The app id and uuid come back in the device-information packet as "deviceType" and "deviceId".
  set_text(gw->gw_ai.wx_app_id, "gh_0123456789ab");
  set_text(gw->gw_ai.wx_uuid, "ak-uuid-42");
  // The random byte is what the app must receive as its notice.
  gw->gw_wsm.random = 0xA7;
  station_stat.store(0);  // not connected: nothing is announced
  start(1);
  {
    // While the station is disconnected the app hears nothing within its 2 s limit.
    zubo_test::ChildProcess quiet(phone_argv(phone_ns, {"airkiss", "--host", kDevIp, "--timeout", "2"}));
    ASSERT_TRUE(parse(quiet.read_line(10000)));  // listening
    const Json none = parse(quiet.read_line(10000));
    ASSERT_TRUE(none);
    EXPECT_EQ(str(none.get(), "error"), "no finish notice");
  }
  station_stat.store(6);
  zubo_test::ChildProcess app(phone_argv(phone_ns, {"airkiss", "--host", kDevIp, "--timeout", "20"}));
  ASSERT_TRUE(parse(app.read_line(10000)));
  const Json notice = parse(app.read_line(20000));
  ASSERT_TRUE(notice);
  // The announced notice is the random byte set above.
  EXPECT_EQ(num(notice.get(), "notice"), 0xA7);
  EXPECT_EQ(str(notice.get(), "from"), kDevIp);
  // After the app's start message, the device-information packet follows the notice.
  const Json disc = parse(app.read_line(20000));
  ASSERT_TRUE(disc);
  EXPECT_EQ(str(disc.get(), "deviceType"), "gh_0123456789ab");
  EXPECT_EQ(str(disc.get(), "deviceId"), "ak-uuid-42");
  EXPECT_TRUE(flag(disc.get(), "length_ok"));
  EXPECT_EQ(str(disc.get(), "from"), kDevIp);
  // The airlink state reads 1 once the device-information packet has gone out.
  EXPECT_EQ(ak_lan_get_airlink_stat(), 1);
  // AirKiss mode runs no TCP server.
  EXPECT_FALSE(server_listening());
}

TEST_F(LanLifeTest, ExitClosesClientsAndStartsAgain) {
  start();
  auto p = phone();
  ASSERT_TRUE(p->ok(R"({"op":"connect"})"));
  ASSERT_TRUE(heartbeat_answered(*p));
  ASSERT_EQ(lan_pro_cntl_exit(), 0);
  const Json r = p->req(R"({"op":"closed","timeout":5})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(flag(r.get(), "closed"));
  // Exit closed every client connection.
  EXPECT_EQ(__get_lpc_socket_num(), 0);
  EXPECT_EQ(lan_pro_cntl_exit(), 0);  // none runs
  // start() after exit runs a fresh channel, and the same phone connects and is served again.
  start();
  ASSERT_TRUE(p->ok(R"({"op":"connect"})"));
  EXPECT_TRUE(heartbeat_answered(*p));
}

}  // namespace
}  // namespace lan_test
