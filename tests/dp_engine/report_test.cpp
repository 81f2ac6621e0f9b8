// DP reports: verification by filter, changed-only sending, forced reports, flow
// control, the report JSON and the typed front ends.
#include "tests/dp_engine/dp_engine_fixture.h"
#include "zubo_adapter/uni_thread.h"

namespace dp_test {
namespace {

// The cases run in order against one engine, so each depends on the values left by the ones
// before. "same value again" sends nothing only because the previous case confirmed DP 1 as true.
struct ReportCase {
  const char* what;
  const char* dps;
  int force;
  int ret;
  const char* sent;  // the published "dps"; null: nothing published
};

TEST_F(DpEngineTest, ObjectReportsAreVerifiedAndChangedOnly) {
  // Refusals implied by the cases: DP 1 takes only true or false, DP 2 stops at 100, and a
  // 9-character string is too long for DP 3. Enum DP 4 takes only known names.
  const ReportCase cases[] = {
      {"bool as 1 refused", R"({"1":1})", 0, 0, nullptr},
      {"bool", R"({"1":true})", 0, 0, R"({"1":true})"},
      {"same value again", R"({"1":true})", 0, 0, nullptr},
      {"same value forced", R"({"1":true})", 1, 0, R"({"1":true})"},
      {"changed value", R"({"1":false})", 0, 0, R"({"1":false})"},
      {"out of range dropped, the other sent", R"({"2":101,"3":"ok"})", 0, 0, R"({"3":"ok"})"},
      {"value in range", R"({"2":100})", 0, 0, R"({"2":100})"},
      {"direct trigger sends the same value", R"({"8":3})", 0, 0, R"({"8":3})"},
      {"direct trigger again", R"({"8":3})", 0, 0, R"({"8":3})"},
      {"write-only refused", R"({"7":true})", 0, 0, nullptr},
      {"raw in an object report refused", R"({"6":"AQID"})", 0, 0, nullptr},
      {"file refused", R"({"10":"x"})", 0, 0, nullptr},
      {"unknown id skipped", R"({"77":1,"5":9})", 0, 0, R"({"5":9})"},
      {"enum by name", R"({"4":"low"})", 0, 0, R"({"4":"low"})"},
      {"enum unknown", R"({"4":"max"})", 0, 0, nullptr},
      {"string too long", R"({"3":"123456789"})", 0, 0, nullptr},
      {"not JSON", R"({"1":)", 0, SF_ERR_JSON, nullptr},
  };
  for (const ReportCase& c : cases) {
    const size_t before = dp_publications().size();
    // A refused value still returns 0; only unparsable JSON returns SF_ERR_JSON. settle() lets the
    // asynchronous send finish before publications are read.
    EXPECT_EQ(sf_obj_dp_report_async(nullptr, c.dps, c.force), c.ret) << c.what;
    settle();
    const auto pubs = dp_publications();
    if (c.sent == nullptr) {
      EXPECT_EQ(pubs.size(), before) << c.what;
      continue;
    }
    // ASSERT, so pubs.back() is read only when exactly one publication was added.
    ASSERT_EQ(pubs.size(), before + 1) << c.what;
    EXPECT_EQ(pubs.back().qos, 1);
    EXPECT_EQ(member_of(pubs.back().text, "dps"), c.sent) << c.what;
    EXPECT_EQ(member_of(pubs.back().text, "cid"), "<none>") << c.what;  // the device itself
  }
  // After the whole sequence, DP 1 (last sent as false) is confirmed.
  EXPECT_EQ(pv(1), PV_STAT_CONFIRMED);
}

TEST_F(DpEngineTest, ReportOfAnUnknownOrUnboundDevice) {
  DevIf unbound = dev("loose", "s1");
  // A device added by __gw_lc_bind_device alone is expected as SF_ERR_DEV_NOT_BOUND, while an
  // unknown cid gives SF_ERR_DEV_NOT_FOUND.
  ASSERT_EQ(__gw_lc_bind_device(&unbound, kSchema), 0);
  EXPECT_EQ(sf_obj_dp_report_async("nosuch", R"({"1":true})", 0), SF_ERR_DEV_NOT_FOUND);
  EXPECT_EQ(sf_obj_dp_report_async("loose", R"({"1":true})", 0), SF_ERR_DEV_NOT_BOUND);
  EXPECT_EQ(sf_obj_dp_report_async(nullptr, nullptr, 0), -2);
  EXPECT_TRUE(dp_publications().empty());
}

TEST_F(DpEngineTest, SubDeviceReportNamesItsId) {
  // The cid holds a quote, so the published JSON must escape it as "sub\"1".
  ASSERT_EQ(bind("sub\"1", R"([{"id":1,"mode":"rw","property":{"type":"bool"}}])"), 0);
  ASSERT_EQ(sf_obj_dp_report_async("sub\"1", R"({"1":true})", 0), 0);
  ASSERT_TRUE(wait_dp_publications(1));
  EXPECT_EQ(member_of(dp_publications()[0].text, "cid"), R"("sub\"1")");
  settle();
  EXPECT_EQ(pv(1, "sub\"1"), PV_STAT_CONFIRMED);
  EXPECT_EQ(pv(1), PV_STAT_UNKNOWN);  // the device's own DP 1 untouched
}

TEST_F(DpEngineTest, FlowControlSuppressesTheFourthReportInTheWindow) {
  // As used here: DP 2, a 60 s window, three reports. The fourth change of DP 2 is held back,
  // while DP 1 in the same call is sent.
  set_flow(2, 60, 3);
  for (int v = 1; v <= 3; ++v) confirm(R"({"2":)" + std::to_string(v) + "}");
  EXPECT_EQ(dp_publications().size(), 3u);
  EXPECT_EQ(sf_obj_dp_report_async(nullptr, R"({"2":4,"1":true})", 0), 0);
  settle();
  auto pubs = published_dps();
  ASSERT_EQ(pubs.size(), 4u);
  EXPECT_EQ(pubs.back(), R"({"1":true})");  // DP 2 held back, DP 1 not
  // 61000 ms moves the clock just past the 60 s window, so DP 2 = 4 is sent again.
  uni_system_set_clock_offset_ms(61000);
  EXPECT_EQ(sf_obj_dp_report_async(nullptr, R"({"2":4})", 0), 0);
  settle();
  pubs = published_dps();
  ASSERT_EQ(pubs.size(), 5u);
  EXPECT_EQ(pubs.back(), R"({"2":4})");
}

// The string with a quote, a backslash and a newline must parse back unchanged. Enum index 2 comes
// out as the name "high" and bitmap 0x81 as the number 129.
TEST_F(DpEngineTest, TypedReportsAreComposedAsJson) {
  const char* tricky = "a\"b\\c\n";
  const DpObject objs[] = {
      {1, PROP_BOOL, {.dp_bool = 1}, 0},           {2, PROP_VALUE, {.dp_value = 42}, 0},
      {3, PROP_STR, {.dp_str = tricky}, 0},         {4, PROP_ENUM, {.dp_enum = 2}, 0},
      {5, PROP_BITMAP, {.dp_bitmap = 0x81}, 0},
  };
  ASSERT_EQ(dev_report_dp_json_async(nullptr, objs, 5, 1), 0);
  ASSERT_TRUE(wait_dp_publications(1));
  const std::string text = dp_publications()[0].text;
  cJSON* root = cJSON_Parse(text.c_str());
  ASSERT_NE(root, nullptr) << text;
  const cJSON* dps = cJSON_GetObjectItemCaseSensitive(root, "dps");
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(dps, "1")));
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(dps, "2")->valueint, 42);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(dps, "3")->valuestring, tricky);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(dps, "4")->valuestring, "high");
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(dps, "5")->valueint, 0x81);
  cJSON_Delete(root);
}

TEST_F(DpEngineTest, TypedReportsRefuseWhatTheSchemaDoesNotHave) {
  const struct {
    const char* what;
    DpObject obj;
    int ret;
  } cases[] = {
      {"unknown DP", {77, PROP_BOOL, {.dp_bool = 1}, 0}, SF_ERR_DP_NOT_FOUND},
      {"type differs", {1, PROP_VALUE, {.dp_value = 1}, 0}, SF_ERR_DP_TYPE},
      {"enum index past the names", {4, PROP_ENUM, {.dp_enum = 3}, 0}, SF_ERR_ENUM_INDEX},
      {"null string", {3, PROP_STR, {.dp_str = nullptr}, 0}, -2},
  };
  // Enum index 3 is past the names, while index 2 ("high") is valid above. Every refusal publishes
  // nothing, which the final check confirms.
  for (const auto& c : cases) EXPECT_EQ(dev_report_dp_json_async(nullptr, &c.obj, 1, 0), c.ret) << c.what;
  EXPECT_EQ(dev_report_dp_json_async(nullptr, nullptr, 1, 0), -2);
  const DpObject one{1, PROP_BOOL, {.dp_bool = 1}, 0};
  // A count of 0 is refused like a null array.
  EXPECT_EQ(dev_report_dp_json_async(nullptr, &one, 0, 0), -2);
  EXPECT_TRUE(dp_publications().empty());
}

TEST_F(DpEngineTest, ReportGoesToTheLanWhenAClientIsThere) {
  // With a LAN client, the LAN gets exactly the MQTT text. A second read, waiting 500 ms, finds
  // nothing more.
  lan_connect();
  confirm(R"({"2":9})");
  EXPECT_EQ(lan_report(), dp_publications()[0].text);
  EXPECT_EQ(lan_report("a", 500), "<none>");
}

TEST_F(DpEngineTest, SerialNumbersFollowEachOther) {
  // The two direct calls take first and first + 1, so the next report's serial is first + 2.
  const uint32_t first = sf_get_serial_no();
  EXPECT_LE(first, 0xFFFFu);
  EXPECT_EQ(sf_get_serial_no(), first + 1);
  confirm(R"({"1":true})");
  EXPECT_EQ(dp_publications()[0].serial, first + 2);
}

}  // namespace
}  // namespace dp_test
