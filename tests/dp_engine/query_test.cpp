// DP queries: the application's query callback once per queried device, with
// the valid DP ids of the query.
#include "tests/dp_engine/dp_engine_fixture.h"

namespace dp_test {
namespace {

// Each case gives a cid array and a DP id array to sf_respone_obj_dp_query. It expects one
// recorded query per device, each with the same kept ids.
TEST_F(DpEngineTest, QueryCallsTheApplicationOncePerDevice) {
  const struct {
    const char* what;
    const char* cids;   // null: no "cid" array
    const char* dpids;
    int ret;
    std::vector<std::string> devices;
    std::vector<int> ids;
  } cases[] = {
      {"own device", nullptr, "[1,2]", 0, {kGwId}, {1, 2}},
      {"each string cid", R"(["a",3,"b",null,"c"])", "[4]", 0, {"a", "b", "c"}, {4}},
      {"ids as numbers and texts, bad ones dropped", nullptr, R"([1,"2","0",256,"abc",3.5,"007",255])", 0, {kGwId},
       {1, 2, 7, 255}},
      {"empty id list", nullptr, "[]", 0, {kGwId}, {}},
      {"ids not an array", nullptr, R"({"1":1})", -2, {}, {}},
      {"cid not an array", R"("a")", "[1]", -2, {}, {}},
  };
  // Ids case: [1,"2","0",256,"abc",3.5,"007",255] keeps 1, 2, 7 and 255. Zero, 256, non-numeric
  // text and fractions are dropped, and "007" reads as 7.
  for (const auto& c : cases) {
    cJSON* cids = c.cids != nullptr ? cJSON_Parse(c.cids) : nullptr;
    cJSON* dpids = cJSON_Parse(c.dpids);
    // queries() accumulates over the loop, so only entries past before belong to this case.
    const size_t before = queries().size();
    EXPECT_EQ(sf_respone_obj_dp_query(cids, dpids), c.ret) << c.what;
    const auto seen = queries();
    std::vector<std::string> devices;
    for (size_t i = before; i < seen.size(); ++i) {
      devices.push_back(seen[i].cid);
      EXPECT_EQ(seen[i].ids, c.ids) << c.what;
    }
    EXPECT_EQ(devices, c.devices) << c.what;
    cJSON_Delete(cids);
    cJSON_Delete(dpids);
  }
  // With both arrays null the call fails with -2 and calls nothing.
  EXPECT_EQ(sf_respone_obj_dp_query(nullptr, nullptr), -2);
}

TEST_F(DpEngineTest, QueryWithoutTheOwnRecordFails) {
  // Without the own device's record, the query fails with -1 before the application is called.
  set_gw_wsm_stat(GW_UNREGISTERED);
  cJSON* dpids = cJSON_Parse("[1]");
  EXPECT_EQ(sf_respone_obj_dp_query(nullptr, dpids), -1);
  EXPECT_TRUE(queries().empty());
  cJSON_Delete(dpids);
}

}  // namespace
}  // namespace dp_test
