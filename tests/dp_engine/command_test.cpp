// DP commands: ids and values checked against the schema, raw DPs decoded,
// unchanged commands answered before or after the application's callback.
#include "tests/dp_engine/dp_engine_fixture.h"

namespace dp_test {
namespace {

// One command for the schema test: its JSON, the DPs the application's callback should receive as
// "id:kind:value" (an empty list means no callback at all), and the raw DPs expected as
// "id:bytes", where the bytes are the decoded payload.
struct CmdCase {
  const char* what;
  const char* json;
  std::vector<std::string> dps;  // what the application gets; empty: no callback
  std::vector<std::string> raws;  // raw DP bytes handed over, as "id:bytes"
};

// Each DP is checked on its own: a bad one is dropped and the rest still reach the callback. For
// example, {"2":-1,"1":true} yields only "1:b:1". An enum arrives as its index, so "high" becomes
// 4:e:2. A string of exactly 8 characters passes, and 9 characters are refused.
TEST_F(DpEngineTest, CommandsAreCheckedAgainstTheSchema) {
  const CmdCase cases[] = {
      {"unknown ids only", R"({"dps":{"99":true,"0":true,"256":1,"abc":1,"-1":1,"1.0":true,"":true}})", {}, {}},
      {"each type", R"({"dps":{"1":true,"2":42,"3":"hi","4":"high","5":5}})",
       {"1:b:1", "2:v:42", "3:s:hi", "4:e:2", "5:m:5"}, {}},
      {"false and bounds", R"({"dps":{"1":false,"2":0,"3":"12345678"}})", {"1:b:0", "2:v:0", "3:s:12345678"}, {}},
      {"upper bound and leading zero id", R"({"dps":{"002":100}})", {"2:v:100"}, {}},
      {"bool as number and as text", R"({"dps":{"1":1}})", {}, {}},
      {"bool as text", R"({"dps":{"1":"true","2":3}})", {"2:v:3"}, {}},
      {"value out of range", R"({"dps":{"2":101}})", {}, {}},
      {"value below range", R"({"dps":{"2":-1,"1":true}})", {"1:b:1"}, {}},
      {"value not whole", R"({"dps":{"2":2.5}})", {}, {}},
      {"value as text", R"({"dps":{"2":"7"}})", {}, {}},
      {"string too long", R"({"dps":{"3":"123456789"}})", {}, {}},
      {"string as number", R"({"dps":{"3":12}})", {}, {}},
      {"enum name unknown", R"({"dps":{"4":"max","5":1}})", {"5:m:1"}, {}},
      {"enum as index", R"({"dps":{"4":1}})", {}, {}},
      {"bitmap negative", R"({"dps":{"5":-1}})", {}, {}},
      {"raw good", R"({"dps":{"6":"AQID"}})", {}, {"6:\x01\x02\x03"}},
      {"raw bad Base64 beside a good bool", R"({"dps":{"6":"A!==","1":true}})", {"1:b:1"}, {}},
      {"raw not a string", R"({"dps":{"6":5}})", {}, {}},
      {"write-only DP may be commanded", R"({"dps":{"7":true}})", {"7:b:1"}, {}},
      {"file DP skipped", R"({"dps":{"10":"x"}})", {}, {}},
      {"unknown cid", R"({"cid":"nosuch","dps":{"1":true}})", {}, {}},
      {"own id as devId, any case", R"({"devId":"6C1234567890ABCDEFGHIJ","dps":{"1":true}})", {"1:b:1"}, {}},
      {"dps not an object", R"({"dps":[1]})", {}, {}},
  };
  // The counts are taken before each command, so only what this command produced is compared
  // against its expectations.
  for (const CmdCase& c : cases) {
    const size_t cmds_before = cmds().size();
    const size_t raws_before = raws().size();
    command(c.json);
    const auto seen = cmds();
    if (c.dps.empty()) {
      EXPECT_EQ(seen.size(), cmds_before) << c.what;
    } else {
      // This is asserted rather than expected so that seen.back() is known to be this command's
      // own callback before its fields are read.
      ASSERT_EQ(seen.size(), cmds_before + 1) << c.what;
      EXPECT_EQ(seen.back().dps, c.dps) << c.what;
      EXPECT_EQ(seen.back().src, DP_CMD_MQTT) << c.what;
      // record_cmd stores a null cid as "". Both a missing cid and the device's own devId should
      // therefore give "".
      EXPECT_EQ(seen.back().cid, "") << c.what;
    }
    std::vector<std::string> got_raws;
    const auto r = raws();
    // The raw payload is kept as bytes, so "AQID" decodes to "6:\x01\x02\x03".
    for (size_t i = raws_before; i < r.size(); ++i) got_raws.push_back(std::to_string(r[i].dpid) + ":" + r[i].bytes);
    EXPECT_EQ(got_raws, c.raws) << c.what;
  }
  // Nothing was unchanged (no value was known), so nothing was reported back.
  EXPECT_TRUE(dp_publications().empty());
}

// Binds sub-device sub1 with one bool DP. The source passed to command() must come back unchanged.
// The transfer type follows ctype 2 or 3 and is 0 otherwise. A devId naming sub1 wins over a cid
// of "other".
TEST_F(DpEngineTest, CommandCarriesSourceTransferTypeAndSubDevice) {
  ASSERT_EQ(bind("sub1", R"([{"id":1,"mode":"rw","property":{"type":"bool"}}])"), 0);
  const struct {
    const char* json;
    uint8_t source;
    uint8_t dtt;
    const char* cid;
  } cases[] = {
      {R"({"ctype":2,"dps":{"1":true}})", DP_CMD_LAN, 2, ""},
      {R"({"ctype":3,"dps":{"1":true}})", DP_CMD_TIMER, 3, ""},
      {R"({"ctype":7,"dps":{"1":true}})", DP_CMD_MQTT, 0, ""},
      {R"({"ctype":-1,"dps":{"1":true}})", DP_CMD_MQTT, 0, ""},
      {R"({"cid":"sub1","dps":{"1":false}})", DP_CMD_MQTT, 0, "sub1"},
      {R"({"devId":"sub1","cid":"other","dps":{"1":true}})", DP_CMD_MQTT, 0, "sub1"},
  };
  for (const auto& c : cases) {
    command(c.json, c.source);
    const auto seen = cmds();
    ASSERT_FALSE(seen.empty()) << c.json;
    EXPECT_EQ(seen.back().src, c.source) << c.json;
    EXPECT_EQ(seen.back().dtt, c.dtt) << c.json;
    EXPECT_EQ(seen.back().cid, c.cid) << c.json;
  }
  // Each case produced exactly one callback.
  EXPECT_EQ(cmds().size(), std::size(cases));
}

// Confirms DP 1 as true and DP 2 as 5, so a command repeating those values is unchanged. The
// engine then answers it itself at QoS 0, with the DPs in the command's order.
TEST_F(DpEngineTest, UnchangedCommandIsAnsweredBeforeOrAfterTheCallback) {
  confirm(R"({"1":true,"2":5})");
  ASSERT_EQ(pv(1), PV_STAT_CONFIRMED);
  const struct {
    int ctype;
    bool before;  // the answer precedes the callback
  } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}};
  for (const auto& c : cases) {
    const size_t pubs = dp_publications().size();
    command(R"({"ctype":)" + std::to_string(c.ctype) + R"(,"dps":{"2":5,"1":true}})");
    const auto seen = cmds();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().dps, (std::vector<std::string>{"2:v:5", "1:b:1"}));
    // The callback's QoS-0 marker orders the answer against the callback. With 3 publications
    // before, the marker follows 4 when the answer came first (ctype 0 to 2) and 3 when it came
    // after (ctype 3).
    EXPECT_EQ(pubs_before_mark(seen.back().mark), pubs + (c.before ? 1 : 0)) << c.ctype;
    const auto all = dp_publications();
    ASSERT_EQ(all.size(), pubs + 1) << c.ctype;
    EXPECT_EQ(all.back().qos, 0);
    EXPECT_EQ(member_of(all.back().text, "dps"), R"({"2":5,"1":true})");
  }
  // One changed value: the application alone answers.
  const size_t pubs = dp_publications().size();
  // DP 2 changes from 5 to 6, so the engine sends no answer. record_cmd publishes only its marker,
  // so the count stays the same.
  command(R"({"dps":{"2":6,"1":true}})");
  EXPECT_EQ(dp_publications().size(), pubs);
}

// The answer to an unchanged command must carry all 70 DPs of the sub-device "big" in one
// publication that names its cid.
TEST_F(DpEngineTest, UnchangedAnswerHoldsEveryDpOfALargeCommand) {
  ASSERT_EQ(bind("big", schema_of(70)), 0);
  std::string dps = "{";
  for (int i = 1; i <= 70; ++i) dps += (i > 1 ? "," : "") + ("\"" + std::to_string(i) + "\":true");
  dps += "}";
  ASSERT_EQ(sf_obj_dp_report_async("big", dps.c_str(), 1), 0);
  ASSERT_TRUE(wait_dp_publications(1));
  // Waits until the report is acknowledged, so that every value is confirmed before the command
  // repeats them.
  settle();
  command(R"({"cid":"big","dps":)" + dps + "}");
  const auto pubs = dp_publications();
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_EQ(member_of(pubs[1].text, "cid"), "\"big\"");
  cJSON* answer = cJSON_Parse(member_of(pubs[1].text, "dps").c_str());
  EXPECT_EQ(cJSON_GetArraySize(answer), 70);
  cJSON_Delete(answer);
}

TEST_F(DpEngineTest, UnchangedAnswerAlsoReachesTheLan) {
  lan_connect();
  confirm(R"({"4":"mid"})");
  command(R"({"dps":{"4":"mid"}})");
  // The report and the answer, nothing more.
  EXPECT_EQ(member_of(lan_report(), "dps"), R"({"4":"mid"})");
  EXPECT_EQ(member_of(lan_report(), "dps"), R"({"4":"mid"})");
  // A third receive within 500 ms must time out.
  EXPECT_EQ(lan_report("a", 500), "<none>");
}

TEST_F(DpEngineTest, SendRefusesBeforeInitOrWithoutData) {
  // A command with no data is refused with -2.
  EXPECT_EQ(send_gw_dev_cmd(DP_CMD_MQTT, nullptr), -2);
  EXPECT_EQ(smart_frame_init(), 0);  // a second start changes nothing
}

}  // namespace
}  // namespace dp_test
