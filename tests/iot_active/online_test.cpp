// Power-on to online through the facade: a fresh device given a token activates
// and reaches status 7; a restart on that store comes online without activating.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "tests/iot_active/device_harness.h"

namespace iot_test {
namespace {

class OnlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_unique<DeviceWorld>();
    ASSERT_TRUE(world_->ready());
  }
  std::unique_ptr<DeviceWorld> world_;
};

TEST_F(OnlineTest, FreshDeviceWithTokenThenRestart) {
  {
    PowerOnArgs args;
    args.token = kTokenText;
    auto dev = world_->power_on(args);
    ASSERT_TRUE(dev->wait_line("nw 7", 30000)) << dev->all();
    // The chain in order: stored activation (1), online (3), the broker's CONNACK.
    const auto status = dev->with_prefix("status ");
    EXPECT_EQ(status, (std::vector<std::string>{"status 2", "status 1", "status 3"})) << dev->all();
    EXPECT_TRUE(dev->wait_line("nw 11", 1000));
    // The LAN channel runs in its normal mode.
    EXPECT_TRUE(lan_heartbeat_answered(5000));
    EXPECT_TRUE(dev->wait_line("wifi connect standin-ap", 1000));
    std::vector<zubo_test::Json> entries;
    const auto calls = world_->take_api_calls(&entries, false);
    // The camera's P2P password is made and reported before the first MQTT connect.
    ASSERT_EQ(calls, (std::vector<std::string>{"zubo.device.config.get 4.1", "zubo.device.active 4.1",
                                               "zubo.device.ipc.password.update 1.0"}));
    const cJSON* active = entries[1].get();
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(active, "sign")->valuestring, "ok");
    const cJSON* body = cJSON_GetObjectItemCaseSensitive(active, "body");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(body, "token")->valuestring, kToken);
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(body, "productKey")->valuestring, kProductKey);
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(body, "softVer")->valuestring, "1.2.0");
    // The schedule service, started at activation, fetches at its first check.
    const std::string fetch = "zubo.device.timer.count 4.0";
    std::vector<std::string> later;
    for (int i = 0; i < 300 && std::find(later.begin(), later.end(), fetch) == later.end(); ++i) {
      usleep(100000);
      for (const std::string& c : world_->take_api_calls()) later.push_back(c);
    }
    EXPECT_NE(std::find(later.begin(), later.end(), fetch), later.end()) << dev->all();
    dev->stop();
    const zubo_test::Json rec = world_->records();
    ASSERT_TRUE(rec);
    const struct {
      const char* record;
      const char* field;
      std::string want;
    } fields[] = {
        {"gw_wsm", "stat", "2"},          {"gw_wsm", "token", kToken},       {"gw_wsm", "region", "AY"},
        {"gw_wsm", "reg_key", "k9Z2"},    {"gw_wsm", "ssid", "standin-ap"}, {"gw_di", "id", kDevId},
        {"gw_di", "s_id", "000000001"},   {"gw_ai", "key", kSecKey},        {"gw_ai", "lckey", kLocalKey},
        {"gw_ai", "mq_url", "localhost"},
    };
    for (const auto& f : fields) {
      EXPECT_EQ(record_field(rec.get(), f.record, f.field), f.want) << f.record << "." << f.field;
    }
    const cJSON* schema = cJSON_GetObjectItemCaseSensitive(rec.get(), "schema");
    EXPECT_EQ(cJSON_GetArraySize(schema), 1);
  }
  {
    auto dev = world_->power_on();
    ASSERT_TRUE(dev->wait_line("nw 7", 15000)) << dev->all();
    EXPECT_TRUE(dev->with_prefix("status 2").empty());
    EXPECT_TRUE(dev->with_prefix("status 1").empty());
    // Stored endpoints and password: no bootstrap, no activation, no password report.
    EXPECT_TRUE(world_->take_api_calls(nullptr, false).empty());
  }
}

}  // namespace
}  // namespace iot_test

namespace iot_test {
namespace {

// At the most verbose level no key, password or token reaches the log.
TEST(OnlineLogTest, NoSecretsAtLevelFive) {
  DeviceWorld world;
  ASSERT_TRUE(world.ready());
  PowerOnArgs args;
  args.token = kTokenText;
  args.log_level = 5;
  auto dev = world.power_on(args);
  ASSERT_TRUE(dev->wait_line("nw 7", 30000)) << dev->all();
  dev->drain(500);
  const auto logs = dev->with_prefix("[");
  ASSERT_GT(logs.size(), 100u);
  const std::string mqtt_pw = "61035123906e58e0";
  for (const std::string& secret : {std::string(kToken), std::string("standin-pw"), std::string(kSecKey),
                                    std::string(kLocalKey), std::string(kAuthKey), mqtt_pw, std::string("k9Z2")}) {
    for (const std::string& l : logs) EXPECT_EQ(l.find(secret), std::string::npos) << secret << " in: " << l;
  }
}

}  // namespace
}  // namespace iot_test
