// The application's DP table behind the DP engine on a device online on a test
// broker: cloud commands reach the handlers on the message thread, and their
// echoes go back through the camera SDK's report (its recording double, forwarded
// to the engine as the camera SDK does: one DP, force-send 1) to MQTT, where the
// acknowledgement confirms them, and to the LAN clients (tools/phone).
#include <set>

#include "tests/dp_engine/dp_engine_fixture.h"
#include "tests/dp_handler/dp_fixture.h"
#include "tests/support/lines.h"
#include "tests/support/punctual.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/uni_time.h"

namespace {

constexpr char kUnlockDoor1Frame[] = "02 1d 10 10 10 10 10 10 10 15 a2 03";

// The DPs of the application's table used here: those the commands below use and
// those of the report at online.
constexpr char kAppSchema[] = R"([
 {"id":104,"mode":"rw","property":{"type":"bool"}},
 {"id":105,"mode":"rw","property":{"type":"bool"}},
 {"id":106,"mode":"rw","property":{"type":"enum","range":["0","1","2"]}},
 {"id":110,"mode":"rw","property":{"type":"value","min":0,"max":100000}},
 {"id":134,"mode":"rw","property":{"type":"bool"}},
 {"id":150,"mode":"rw","property":{"type":"bool"}},
 {"id":151,"mode":"rw","property":{"type":"enum","range":["0","1","2"]}},
 {"id":168,"mode":"rw","property":{"type":"bool"}},
 {"id":170,"mode":"rw","property":{"type":"bool"}},
 {"id":174,"mode":"rw","property":{"type":"bool"}},
 {"id":190,"mode":"rw","property":{"type":"enum","range":["0","1","2","3"]}},
 {"id":231,"mode":"rw","property":{"type":"string","maxlen":255}},
 {"id":239,"mode":"ro","property":{"type":"enum","range":["0","1"]}},
 {"id":240,"mode":"ro","property":{"type":"enum","range":["0","1"]}},
 {"id":241,"mode":"rw","property":{"type":"bool"}},
 {"id":242,"mode":"rw","property":{"type":"bool"}}])";

// Device log lines; never destroyed (threads may still log at exit).
zubo_test::Lines& g_log = *new zubo_test::Lines;

struct DpAppTest : DpHandlerTest, dp_test::DpCloud {
  void SetUp() override {
    ASSERT_TRUE(zubo_test::enter_process_netns());
    DpHandlerTest::SetUp();
    GwCntl* gw = get_gw_cntl();
    ASSERT_EQ(CreateMutexAndInit(&gw->mutex), 0);
    ASSERT_EQ(CreateMutexAndInit(&gw->dev_mutex), 0);
    gw->dev_map = hashmap_create(GW_DEV_MAP_BUCKETS, nullptr, nullptr);
    ASSERT_EQ(cmmod_init(), 0);
    bring_up(kAppSchema);
    if (HasFatalFailure()) return;
    gw->cbs.dp_cmd_cb = IPC_APP_dp_cmd_cb;
    gw->cbs.dp_query_cb = IPC_APP_dp_query_cb;
    ipc_double::rec().forwardDps = dev_report_dp_json_async;
    start_dp_cloud();
  }

  void TearDown() override {
    stop_dp_cloud();
    shut_down();
    DpHandlerTest::TearDown();
  }

  void Cloud(const char* json) {
    ASSERT_EQ(send_gw_dev_cmd(DP_CMD_MQTT, cJSON_Parse(json)), 0);
    drain();
  }
};

TEST_F(DpAppTest, Door1UnlocksFromTheCloudAndTheEchoIsConfirmed) {
  OpenBus();
  // The test cloud's command frame (protocol 5) through the broker to the device.
  ASSERT_EQ(cloud_publish(zubo_test::kIn, 5, R"({"dps":{"241":true}})"), 0);
  ASSERT_TRUE(dp_test::wait_for([] { return !Reports(241).empty(); }));
  drain();
  EXPECT_EQ(BusFrames(), (Strings{kUnlockDoor1Frame}));
  EXPECT_EQ(Reports(241), (Strings{"bool 241 1"}));
  ASSERT_TRUE(dp_test::wait_dp_publications(1));
  const auto pubs = dp_test::dp_publications();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].qos, 1);
  EXPECT_EQ(dp_test::member_of(pubs[0].text, "dps"), R"({"241":true})");
  ASSERT_TRUE(dp_test::wait_for([] { return pv(241) == PV_STAT_CONFIRMED; }));
}

// The phone app on the LAN, in a namespace of its own joined by veth: a DP
// command (type 7, LAN codec under the local key) opens door 1, and every LAN
// client gets the unlock DP's report (type 8).
TEST_F(DpAppTest, Door1UnlocksFromTheLanAndEveryClientGetsTheReport) {
  lan_connect(3, true);
  OpenBus();
  const std::string t = std::to_string(uni_time_get_posix());
  const zubo_test::Json sent =
      lan_phone().req(R"({"op":"send","conn":"b","type":7,"seq":21,"cmd":{"dps":{"241":true}},"t":)" + t + "}");
  ASSERT_TRUE(sent && lan_test::flag(sent.get(), "ok"));
  // The sender's answer and the report reach it in either order.
  zubo_test::Json answer = lan_phone().req(R"({"op":"recv","conn":"b","timeout":5})");
  ASSERT_TRUE(answer && lan_test::flag(answer.get(), "ok"));
  const bool report_first = lan_test::num(answer.get(), "type") == 8;
  if (report_first) {
    EXPECT_EQ(dp_test::member_of(lan_test::str(answer.get(), "plain"), "dps"), R"({"241":true})");
    answer = lan_phone().req(R"({"op":"recv","conn":"b","timeout":5})");
    ASSERT_TRUE(answer && lan_test::flag(answer.get(), "ok"));
  }
  EXPECT_EQ(lan_test::num(answer.get(), "type"), 7);
  EXPECT_EQ(lan_test::num(answer.get(), "seq"), 21);
  EXPECT_EQ(lan_test::num(answer.get(), "rc"), 0);
  for (const char* conn : {"a", "b", "c"}) {
    if (report_first && std::string(conn) == "b") continue;
    SCOPED_TRACE(conn);
    EXPECT_EQ(dp_test::member_of(lan_report(conn), "dps"), R"({"241":true})");
  }
  drain();
  EXPECT_EQ(BusFrames(), (Strings{kUnlockDoor1Frame}));
  EXPECT_EQ(Reports(241), (Strings{"bool 241 1"}));
  // The cloud gets the report too.
  ASSERT_TRUE(dp_test::wait_dp_publications(1));
  EXPECT_EQ(dp_test::member_of(dp_test::dp_publications()[0].text, "dps"), R"({"241":true})");
}

TEST_F(DpAppTest, EchoDpsReturnWhatTheCloudSent) {
  const struct {
    const char* cmd;
    const char* echo;
  } cases[] = {
      {R"({"dps":{"174":true}})", R"({"174":true})"},
      {R"({"dps":{"190":"2"}})", R"({"190":"2"})"},
      {R"({"dps":{"174":false}})", R"({"174":false})"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    Cloud(c.cmd);
    ASSERT_TRUE(dp_test::wait_dp_publications(++n)) << c.cmd;
    EXPECT_EQ(dp_test::member_of(dp_test::dp_publications().back().text, "dps"), c.echo) << c.cmd;
  }
  // A DP the device's schema lacks never reaches the table.
  OpenBus();
  Cloud(R"({"dps":{"148":true}})");
  EXPECT_TRUE(Reports(148).empty());
  EXPECT_TRUE(BusFrames().empty());
}

// At online the application reports its 13 DPs back to back, more than the
// session's eight QoS-1 slots, on a link whose acknowledgements take 200 ms:
// every one reaches the cloud at once, none waits for the DP sync, and the
// session refuses none.
TEST_F(DpAppTest, OnlineReportReachesTheCloudAtOnce) {
  uni_log_set_usr_output([](const char* line, FILE*) { g_log.add(line); });
  const auto start = std::chrono::steady_clock::now();
  hold_acks();
  // The 200 ms count from the hold, on a thread the machine's load cannot hold back.
  const auto release = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  std::thread link([this, release] {
    std::this_thread::sleep_until(release);
    kill(broker->pid, SIGCONT);
  });
  zubo_test::make_punctual(link);
  IPC_APP_upload_all_status();
  link.join();
  ASSERT_EQ(Reports().size(), 13u);
  EXPECT_TRUE(dp_test::wait_dp_publications(13, 1000));
  EXPECT_LT(zubo_test::ms_since(start), 1000);
  std::multiset<std::string> ids;
  for (const auto& pub : dp_test::dp_publications()) {
    const zubo_test::Json dps(cJSON_Parse(dp_test::member_of(pub.text, "dps").c_str()));
    for (const cJSON* dp = dps ? dps->child : nullptr; dp != nullptr; dp = dp->next) ids.insert(dp->string);
  }
  EXPECT_EQ(ids, (std::multiset<std::string>{"104", "106", "110", "134", "150", "151", "168", "170", "231", "239",
                                             "240", "241", "242"}));
  EXPECT_EQ(g_log.count("mqmde"), 0u);
}

TEST_F(DpAppTest, QueryIsAnsweredByTheTable) {
  cJSON* ids = cJSON_Parse("[105]");
  ASSERT_EQ(sf_respone_obj_dp_query(nullptr, ids), 0);
  cJSON_Delete(ids);
  ASSERT_TRUE(dp_test::wait_dp_publications(1));
  EXPECT_EQ(Reports(105).size(), 1u);
  EXPECT_EQ(dp_test::member_of(dp_test::dp_publications()[0].text, "dps").substr(0, 7), R"({"105":)");
}

}  // namespace
