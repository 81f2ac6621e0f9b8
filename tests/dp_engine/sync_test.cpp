// Failed reports and the DP sync: the network down, an unacknowledged report, an
// old acknowledgement after a newer failure, packs of unconfirmed values, the
// synchronous reports' results and the records' references. Acknowledgements are
// held by stopping the broker (SIGSTOP); a publication fails at once when every
// QoS-1 slot of the session is taken.
#include "tests/dp_engine/dp_engine_fixture.h"

#include <mutex>

#include "zubo_adapter/uni_log.h"

namespace dp_test {
namespace {

constexpr int kNoAck = -926;

TEST_F(DpEngineTest, NetworkDownThenSentByTheSync) {
  lan_connect();  // a LAN client: the DP sync still goes to MQTT only
  network(false, false);
  EXPECT_EQ(sf_obj_dp_report_async(nullptr, R"({"2":7})", 0), SF_ERR_NET_INVALID);
  EXPECT_EQ(pv(2), PV_STAT_LOCAL);
  EXPECT_TRUE(dp_publications().empty());
  network(true, true);  // the reconnect starts the DP sync
  ASSERT_TRUE(wait_dp_publications(1));
  EXPECT_EQ(published_dps()[0], R"({"2":7})");
  ASSERT_TRUE(wait_for([] { return pv(2) == PV_STAT_CONFIRMED; }));
  // A synchronous report goes to both: the first the LAN client gets.
  const uint8_t b = 7;
  EXPECT_EQ(dev_report_dp_raw_sync(nullptr, 6, &b, 1, 5, 0), 0);
  settle();
  EXPECT_EQ(dp_publications().size(), 2u);
  EXPECT_EQ(member_of(lan_report(), "dps"), R"({"6":"Bw=="})");
  EXPECT_EQ(lan_report("a", 500), "<none>");
}

TEST_F(DpEngineTest, UnacknowledgedReportIsResentAfterReconnect) {
  hold_acks();
  ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"3":"x"})", 0), 0);
  EXPECT_EQ(pv(3), PV_STAT_REPORTING);
  // The connection drops with the report unacknowledged; the broker still holds
  // the connection, so no reconnect (and no sync) yet.
  mqc_close();
  ASSERT_TRUE(wait_for([] { return pv(3) == PV_STAT_LOCAL; }));
  EXPECT_FALSE(mqc_get_alive());
  // The broker reads again: the dropped connection's report reaches the cloud,
  // the session reconnects and the DP sync sends the value again.
  release_acks();
  ASSERT_TRUE(wait_dp_publications(2));
  ASSERT_TRUE(wait_for([] { return pv(3) == PV_STAT_CONFIRMED; }));
  settle();
  EXPECT_EQ(published_dps(), (std::vector<std::string>{R"({"3":"x"})", R"({"3":"x"})"}));
}

TEST_F(DpEngineTest, OldSuccessAfterNewerFailureLeavesTheNewValueUnconfirmed) {
  sf_set_dp_sync_interval_ms(3600 * 1000);  // no re-send during the test
  hold_acks();
  ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"2":1})", 0), 0);
  fill_ack_slots();
  // The newer value fails (sent, but no slot awaits its acknowledgement) while
  // the older one waits.
  EXPECT_EQ(sf_obj_dp_report_async(nullptr, R"({"2":2})", 0), -1);
  EXPECT_EQ(pv(2), PV_STAT_LOCAL);
  EXPECT_EQ(release_acks(), 2u);  // the older one is acknowledged now
  EXPECT_EQ(published_dps(), (std::vector<std::string>{R"({"2":1})", R"({"2":2})"}));
  EXPECT_EQ(pv(2), PV_STAT_LOCAL);
  // A success for the value that stands does confirm it.
  ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"2":3})", 0), 0);
  ASSERT_TRUE(wait_for([] { return pv(2) == PV_STAT_CONFIRMED; }));
}

TEST_F(DpEngineTest, ManyUnconfirmedStringsArriveInPacks) {
  std::string schema = "[";
  for (int i = 1; i <= 40; ++i) {
    schema += (i > 1 ? "," : "") + dp_obj(i, R"({"type":"string","maxlen":20})");
  }
  ASSERT_EQ(bind("strs", schema + "]"), 0);
  network(false, false);
  std::string dps = "{";
  for (int i = 1; i <= 40; ++i) dps += (i > 1 ? "," : "") + ("\"" + std::to_string(i) + "\":\"" + std::string(20, 'a' + i % 26) + "\"");
  dps += "}";
  ASSERT_EQ(sf_obj_dp_report_async("strs", (dps).c_str(), 0), SF_ERR_NET_INVALID);
  network(true, true);  // the reconnect starts the DP sync
  ASSERT_TRUE(wait_for([] {
    for (int i = 1; i <= 40; ++i) {
      if (pv(static_cast<uint8_t>(i), "strs") != PV_STAT_CONFIRMED) return false;
    }
    return true;
  }));
  settle();
  const auto pubs = dp_publications();
  EXPECT_GE(pubs.size(), 4u);
  int members = 0;
  for (const auto& p : pubs) {
    cJSON* root = cJSON_Parse(p.text.c_str());
    ASSERT_NE(root, nullptr);
    const int n = cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(root, "dps"));
    EXPECT_LE(n, 10) << p.text;  // 30 estimated characters a DP, 300 a pack
    EXPECT_LT(p.text.size(), 400u);
    members += n;
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(root, "cid")->valuestring, "strs");
    cJSON_Delete(root);
  }
  EXPECT_EQ(members, 40);
}

TEST_F(DpEngineTest, SyncReportsReturnTheAcknowledgedResult) {
  const uint8_t bytes[] = {0x00, 0xFF, 0x10};
  const DpObject stat{9, PROP_VALUE, {.dp_value = 77}, 1700000000};
  const struct {
    const char* what;
    std::function<int()> call;
    int ack;
    uint8_t dp;
    uint8_t pv_after;
  } cases[] = {
      {"raw acked", [&] { return dev_report_dp_raw_sync(nullptr, 6, bytes, 3, 5, 0); }, 0, 6, PV_STAT_CONFIRMED},
      {"raw not acked, no retrans", [&] { return dev_report_dp_raw_sync(nullptr, 6, bytes, 3, 5, 0); }, kNoAck, 6,
       PV_STAT_UNKNOWN},
      {"raw not acked, retrans",
       [&] { return dev_report_dp_raw_sync_with_time(nullptr, 6, bytes, 3, 5, 1, R"({"6":1700000000})"); }, kNoAck,
       6, PV_STAT_LOCAL},
      {"stat acked", [&] { return dev_report_dp_stat_sync(nullptr, &stat, 1, 5, 0); }, 0, 9, PV_STAT_CONFIRMED},
      {"stat not acked, retrans", [&] { return dev_report_dp_stat_sync(nullptr, &stat, 1, 5, 1); }, kNoAck, 9,
       PV_STAT_LOCAL},
  };
  for (const auto& c : cases) {
    const size_t before = dp_publications().size();
    if (c.ack != 0) hold_acks();  // the acknowledgement times out
    EXPECT_EQ(c.call(), c.ack) << c.what;
    const uint8_t pv_now = pv(c.dp);
    if (c.ack != 0) {
      EXPECT_EQ(release_acks(), 1u) << c.what;
    } else {
      settle();
    }
    ASSERT_EQ(dp_publications().size(), before + 1) << c.what;
    EXPECT_EQ(pv_now, c.pv_after) << c.what;
    EXPECT_EQ(pv(c.dp), c.pv_after) << c.what;  // the late acknowledgement changes nothing
  }
  const auto pubs = dp_publications();
  EXPECT_EQ(member_of(pubs[0].text, "dps"), R"({"6":"AP8Q"})");
  EXPECT_EQ(member_of(pubs[2].text, "t"), R"({"6":1700000000})");
  EXPECT_EQ(member_of(pubs[3].text, "dps"), R"({"9":77})");
  EXPECT_EQ(member_of(pubs[3].text, "t"), R"({"9":1700000000})");
}

// Raw values can carry signed addresses: the log names their DP and size only.
TEST_F(DpEngineTest, RawValuesStayOutOfTheLog) {
  const std::string value = "https://bucket.example/pic.jpg?token=SECRET0123";
  static std::mutex lock;
  static std::string out;
  uni_log_set_level(LOG_LEVEL_DEBUG);
  uni_log_set_usr_output([](const char* line, FILE*) {
    std::lock_guard hold(lock);
    out += line;
  });
  EXPECT_EQ(dev_report_dp_raw_sync(nullptr, 6, reinterpret_cast<const uint8_t*>(value.data()),
                                   static_cast<uint32_t>(value.size()), 5, 0),
            0);
  settle();
  uni_log_set_usr_output(nullptr);
  std::lock_guard hold(lock);
  const auto pubs = dp_publications();
  ASSERT_EQ(pubs.size(), 1u);
  const std::string sent = member_of(pubs[0].text, "dps");  // {"6":"<base64>"}
  ASSERT_GT(sent.size(), 20u);
  EXPECT_EQ(out.find(sent.substr(6, sent.size() - 8)), std::string::npos) << out;
  EXPECT_NE(out.find("Send Raw: dp 6, " + std::to_string(value.size()) + " bytes"), std::string::npos) << out;
}

TEST_F(DpEngineTest, SyncReportFailsAtOnceWhenNothingIsSent) {
  network(false, false);
  const uint8_t b = 1;
  EXPECT_EQ(dev_report_dp_raw_sync(nullptr, 6, &b, 1, 5, 0), SF_ERR_NET_INVALID);
  network(true, true);
  EXPECT_EQ(dev_report_dp_raw_sync(nullptr, 1, &b, 1, 5, 0), 0);  // an object DP: nothing to send
  EXPECT_EQ(dev_report_dp_raw_sync(nullptr, 99, &b, 1, 5, 0), SF_ERR_DP_NOT_FOUND);  // no such DP
  hold_acks();
  fill_ack_slots();
  EXPECT_EQ(dev_report_dp_raw_sync(nullptr, 6, &b, 1, 5, 0), -1);  // sent, but no slot awaits its PUBACK
  EXPECT_EQ(release_acks(), 1u);
  EXPECT_EQ(published_dps(), std::vector<std::string>{R"({"6":"AQ=="})"});
}

// Every record reference is released, whether the LAN takes it or not (the
// sanitizer build finds what is left): half the reports without a LAN client,
// half with one.
TEST_F(DpEngineTest, ThousandReportsWithAndWithoutALanClient) {
  set_flow(1, 60, 2000);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"1":true})", 1), 0);
    // The session has a few QoS-1 slots: the next report once this one is acknowledged.
    ASSERT_TRUE(wait_for([] { return pv(1) == PV_STAT_CONFIRMED; }));
    if (i == 500) lan_connect();
  }
  hold_acks();
  fill_ack_slots();
  EXPECT_EQ(sf_obj_dp_report_async(nullptr, R"({"1":true})", 1), -1);  // sent unwatched: a failure
  EXPECT_EQ(pv(1), PV_STAT_LOCAL);
  // The DP sync sends the value that failed once the broker reads again.
  release_acks();
  ASSERT_TRUE(wait_for([] { return pv(1) == PV_STAT_CONFIRMED; }));
  settle();
  EXPECT_EQ(dp_publications().size(), 1002u);
  // The LAN got the reports after it connected and the one MQTT refused, not
  // the DP sync's.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(member_of(lan_report(), "dps"), R"({"1":true})") << i;
  EXPECT_EQ(lan_report("a", 500), "<none>");
}

TEST_F(DpEngineTest, LocalPackForTheLanQueryHoldsConfirmedValues) {
  confirm(R"({"1":true,"2":3})");
  network(false, false);
  ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"4":"mid","9":5})", 0), SF_ERR_NET_INVALID);
  DevHandle gw_dev = get_gw_dev_cntl();
  ASSERT_TRUE(gw_dev);
  bool all = false;
  char* sync_pack = __sf_pack_local_obj_data(gw_dev.get(), SF_DP_SYNC_PACK_MAX, false, &all, true);
  ASSERT_NE(sync_pack, nullptr);
  EXPECT_STREQ(sync_pack, R"({"4":"mid"})");  // statistics DP 9 left out
  EXPECT_TRUE(all);
  Free(sync_pack);
  char* lan_pack = __sf_pack_local_obj_data(gw_dev.get(), UINT32_MAX, true, &all, true);
  ASSERT_NE(lan_pack, nullptr);
  EXPECT_EQ(member_of(lan_pack, "dps"), R"({"1":true,"2":3,"4":"mid"})");
  Free(lan_pack);
  network(true, true);
  confirm(R"({"4":"mid"})");
  EXPECT_EQ(__sf_pack_local_obj_data(gw_dev.get(), SF_DP_SYNC_PACK_MAX, false, &all, true), nullptr);
  // All confirmed: the phone's query of all DPs over the LAN still gets them.
  lan_connect();
  ASSERT_TRUE(lan_phone().ok(R"({"op":"send","type":10,"seq":4,"json":{}})"));
  const zubo_test::Json answer = lan_phone().req(R"({"op":"recv","timeout":5})");
  ASSERT_TRUE(answer && lan_test::flag(answer.get(), "ok"));
  EXPECT_EQ(lan_test::num(answer.get(), "type"), 10);
  EXPECT_EQ(lan_test::num(answer.get(), "rc"), 0);
  EXPECT_EQ(member_of(lan_test::str(answer.get(), "text"), "dps"), R"({"1":true,"2":3,"4":"mid"})");
}

}  // namespace
}  // namespace dp_test
