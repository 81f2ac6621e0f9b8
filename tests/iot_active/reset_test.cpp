// Reset and unbinding: a local unactivate of an online device tells the cloud,
// a cloud unregister does not; the next provisioning method by start mode.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/iot_active/device_harness.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_reset.h"

namespace iot_test {
namespace {

// The camera's P2P password report that precedes the first MQTT connect.
constexpr char kPasswordReport[] = "zubo.device.ipc.password.update 1.0";

zubo_test::Json online_then(DeviceWorld& world, const std::string& then, std::unique_ptr<PowerOn>* out) {
  PowerOnArgs args;
  args.token = kTokenText;
  args.then = then;
  auto dev = world.power_on(args);
  // Activated: the calls of coming online are done. The reset starts from the
  // first "nw 7", which can follow at once, so the calls are dropped before it.
  EXPECT_TRUE(dev->wait_line("status 3", 30000)) << dev->all();
  world.take_api_calls();
  EXPECT_TRUE(dev->wait_line("nw 7", 30000)) << dev->all();
  // The camera's reset hook emptied its three records (one zero byte each).
  EXPECT_TRUE(dev->wait_line("p2p records 1 1 1", 10000)) << dev->all();
  dev->drain(500);
  dev->stop();
  *out = std::move(dev);
  return world.records();
}

TEST(ResetTest, LocalUnactivateOnlineTellsTheCloud) {
  DeviceWorld world;
  ASSERT_TRUE(world.ready());
  std::unique_ptr<PowerOn> dev;
  const zubo_test::Json rec = online_then(world, "unactive", &dev);
  // status 0 before the reset type 2.
  const auto lines = dev->lines();
  const auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  EXPECT_LT(at("status 0"), at("reset 2"));
  EXPECT_LT(at("reset 2"), static_cast<long>(lines.size()));
  EXPECT_TRUE(dev->with_prefix("reset 0").empty() && dev->with_prefix("reset 3").empty());
  std::vector<zubo_test::Json> entries;
  const auto calls = world.take_api_calls(&entries, false);
  // The camera's P2P password reaches the cloud before the first MQTT connect.
  ASSERT_EQ(calls, (std::vector<std::string>{kPasswordReport, "zubo.device.reset 4.0"}));
  EXPECT_EQ(std::string(cJSON_GetObjectItemCaseSensitive(entries[1].get(), "key")->valuestring), "secret");
  EXPECT_EQ(std::string(cJSON_GetObjectItemCaseSensitive(entries[1].get(), "sign")->valuestring), "ok");
  ASSERT_TRUE(rec);
  EXPECT_EQ(record_field(rec.get(), "gw_wsm", "stat"), "1");
  EXPECT_EQ(record_field(rec.get(), "gw_wsm", "token"), "");
  EXPECT_EQ(record_field(rec.get(), "gw_wsm", "ssid"), "");
  EXPECT_EQ(record_field(rec.get(), "gw_wsm", "passwd"), "");
  // Start mode 0 restarts with AP config.
  EXPECT_EQ(record_field(rec.get(), "gw_wsm", "nc_tp"), "2");
}

TEST(ResetTest, CloudUnregisterWithoutCloudCall) {
  DeviceWorld world;
  ASSERT_TRUE(world.ready());
  std::unique_ptr<PowerOn> dev;
  const zubo_test::Json rec = online_then(world, "unregister_cloud", &dev);
  EXPECT_TRUE(dev->wait_line("STEP sub 0", 0));
  EXPECT_EQ(dev->with_prefix("reset "), std::vector<std::string>{"reset 3"});
  EXPECT_EQ(world.take_api_calls(nullptr, false), std::vector<std::string>{kPasswordReport});
  ASSERT_TRUE(rec);
  EXPECT_EQ(record_field(rec.get(), "gw_wsm", "stat"), "0");
  EXPECT_EQ(record_field(rec.get(), "gw_wsm", "token"), "");
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(rec.get(), "ddi")), 0);
}

// The next method by start mode and the method running at the reset.
TEST(ResetTest, NextMethodByStartModeAndCurrent) {
  struct Case {
    uint8_t start_mode, nc_tp, next;
  };
  const Case cases[] = {
      {0, 1, 2}, {0, 2, 2}, {0, 6, 2},  // AP config always
      {1, 1, 1}, {1, 2, 1}, {1, 6, 1},  // smart config always
      {2, 1, 2}, {2, 2, 1}, {2, 6, 2},  // alternates; provisioned goes to AP
      {3, 1, 2}, {3, 2, 1}, {3, 6, 1},  // alternates; provisioned goes to smart
      {7, 2, 1},                        // outside the table: smart
  };
  GwCntl* gw = get_gw_cntl();
  for (const uint8_t cfg_type : {0, 1, 3}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("cfg " + std::to_string(cfg_type) + " start mode " + std::to_string(c.start_mode) + " nc_tp " +
                   std::to_string(c.nc_tp));
      gw->cfg_type = cfg_type;
      gw->start_mode = c.start_mode;
      gw->gw_wsm.nc_tp = c.nc_tp;
      gw->gw_wsm.md = 1;
      ASSERT_EQ(__wf_reset(gw_reset_selector(c.start_mode), false), 0);
      EXPECT_EQ(gw->gw_wsm.nc_tp, c.next);
      EXPECT_EQ(gw->gw_wsm.md, 1);  // untouched
    }
  }
  gw->cfg_type = 4;
  EXPECT_EQ(__wf_reset(0, false), -1);
}

TEST(ResetTest, CustomModeOnlyApOrSmartFirst) {
  GwCntl* gw = get_gw_cntl();
  for (const int mode : {-1, 0, 1, 4}) {
    gw->start_mode = 9;
    EXPECT_EQ(iot_wf_gw_unactive_custom_mode(mode), -1) << mode;
    EXPECT_EQ(gw->start_mode, 9) << mode;
  }
  // Accepted modes set the start mode before the unactivate is posted.
  iot_wf_gw_unactive_custom_mode(2);
  EXPECT_EQ(gw->start_mode, 0);
  iot_wf_gw_unactive_custom_mode(3);
  EXPECT_EQ(gw->start_mode, 1);
}

}  // namespace
}  // namespace iot_test
