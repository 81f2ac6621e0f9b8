// The region bootstrap in a network namespace of its own, with the test cloud on
// the build's fixed bootstrap ports: the region picks the port, the answer
// fills gw_ai, failures leave it alone, and -948 falls back to the defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/iot_cloud/cloud_fixture.h"
#include "tests/support/netns.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/iot_endpoint.h"

namespace iot_test {
namespace {

// The five region codes the test cloud gets a listener for. Each listener is named by its region
// and bound to the port of that region's bootstrap URL, so the listener a request reaches shows
// which region's URL the device used.
const char* const kRegions[] = {"AY", "AZ", "EU", "UE", "WE"};

std::string port_of(const std::string& url) {
  const size_t colon = url.find(':', url.find("//"));
  return url.substr(colon + 1, url.find('/', colon) - colon - 1);
}

// Each test starts with a cloud that listens on every region's bootstrap port plus an API port,
// and with a dynamic configuration that the answers carry.
class BootstrapTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // A namespace of its own gives the test its own loopback and port space, so the fixed
    // bootstrap ports the build uses can be bound whatever else the host runs.
    ASSERT_TRUE(zubo_test::enter_new_netns());
    // Port 0 lets the system choose the API port; the tests read it back with cloud_->port("api").
    std::vector<std::string> args = {"--listen", "api=0"};
    for (const char* r : kRegions) {
      args.push_back("--listen");
      args.push_back(std::string(r) + "=" + port_of(iot_region_bootstrap_url(r)));
    }
    // The extra text is added to the cloud's setup: a time zone and a summer-time table, which the
    // answers carry into gw_ai.time_z and gw_ai.s_time_z.
    start(args, ",\"dynamic_config\":{\"config\":{\"stdTimeZone\":\"-03:30\",\"dstIntervals\":[[1700000000,"
                "1710000000]]},\"ackId\":\"ack-1\"}");
  }

  // The one API entry of the log.
  zubo_test::Json one_entry() {
    // Expects exactly one API entry per call. It returns a deep copy (cJSON_Duplicate with recurse
    // set) because the entries point into log, which is released at the end of this scope.
    zubo_test::Json log = cloud_->take_log();
    const auto entries = api_entries(log.get());
    EXPECT_EQ(entries.size(), 1u);
    if (entries.size() != 1) return nullptr;
    return zubo_test::Json(cJSON_Duplicate(entries[0], 1));
  }
};

TEST_F(BootstrapTest, EachRegionToItsPort) {
  struct Case {
    const char* region;
    const char* listener;
  };
  // "XX" is no known region and is expected on the AZ listener, matching
  // iot_region_bootstrap_url("XX") == iot_region_bootstrap_url("AZ").
  const Case cases[] = {{"AY", "AY"}, {"AZ", "AZ"}, {"EU", "EU"}, {"UE", "UE"}, {"WE", "WE"}, {"XX", "AZ"}};
  // Before activation the device asks zubo.device.config.get 4.1, keyed by "auth", with its uuid
  // and the token plus region in "other". Once activated it asks zubo.device.region.config.get 1.0
  // with its devId.
  for (const bool activated : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.region) + (activated ? " activated" : " not activated"));
      GwCntl* gw = get_gw_cntl();
      strcpy(gw->gw_wsm.region, c.region);
      set_gw_wsm_stat(activated ? GW_ACTIVATED : GW_REGISTERED);
      // Clearing h_url and setting the time fields to "old" makes every field the answer writes
      // visible.
      memset(gw->gw_ai.h_url, 0, sizeof(gw->gw_ai.h_url));
      strcpy(gw->gw_ai.time_z, "old");
      strcpy(gw->gw_ai.s_time_z, "old");
      ASSERT_EQ(http_gw_get_cloud_url(), 0);
      const zubo_test::Json e = one_entry();
      ASSERT_TRUE(e);
      EXPECT_EQ(text_member(e.get(), "listener"), c.listener);
      EXPECT_EQ(text_member(e.get(), "sign"), "ok");
      const cJSON* params = cJSON_GetObjectItemCaseSensitive(e.get(), "params");
      if (activated) {
        EXPECT_EQ(text_member(e.get(), "api"), "zubo.device.region.config.get");
        EXPECT_EQ(text_member(e.get(), "version"), "1.0");
        EXPECT_EQ(text_member(params, "devId"), kDevId);
        EXPECT_EQ(body_without_t(e.get()), std::string("{\"region\":\"") + c.region + "\",\"env\":\"prod\"}");
      } else {
        EXPECT_EQ(text_member(e.get(), "api"), "zubo.device.config.get");
        EXPECT_EQ(text_member(e.get(), "version"), "4.1");
        EXPECT_EQ(text_member(e.get(), "key"), "auth");
        EXPECT_EQ(text_member(params, "uuid"), kUuid);
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(params, "devId"), nullptr);
        EXPECT_EQ(text_member(params, "other"),
                  std::string("{\"token\":\"") + kToken + "\",\"region\":\"" + c.region + "\"}");
        EXPECT_EQ(body_without_t(e.get()), "{}");
      }
      const GwAi& ai = gw->gw_ai;
      // The test cloud hands out its own address with the API port.
      const std::string api = "https://127.0.0.1:" + std::to_string(cloud_->port("api")) + "/d.json";
      EXPECT_EQ(std::string(ai.h_url), api);
      EXPECT_EQ(std::string(ai.hs_url), api);
      EXPECT_EQ(std::string(ai.hs_psk), api);
      EXPECT_STREQ(ai.mqs_url, "127.0.0.1");
      EXPECT_STREQ(ai.mq_url, "127.0.0.1");
      EXPECT_STREQ(ai.mqm_url, "127.0.0.1");
      EXPECT_STREQ(ai.time_z, "-03:30");
      // The summer-time table is taken only before activation.
      EXPECT_STREQ(ai.s_time_z, activated ? "old" : "[[1700000000,1710000000]]");
    }
  }
}

// An answer without one of the six endpoints, or with one too long for its
// field, leaves gw_ai as it was.
TEST_F(BootstrapTest, IncompleteAnswerChangesNothing) {
  const std::string long_url = "https://localhost/" + std::string(120, 'x');
  const std::string results[] = {
      "{\"httpUrl\":\"a\",\"httpsUrl\":\"b\",\"httpsPSKUrl\":\"c\",\"mqttsUrl\":\"d\",\"mqttUrl\":\"e\"}",
      "{\"httpUrl\":\"a\",\"httpsUrl\":\"b\",\"httpsPSKUrl\":\"c\",\"mqttsUrl\":\"d\",\"mqttUrl\":\"e\","
      "\"mediaMqttUrl\":7}",
      "{\"httpUrl\":\"" + long_url + "\",\"httpsUrl\":\"b\",\"httpsPSKUrl\":\"c\",\"mqttsUrl\":\"d\","
      "\"mqttUrl\":\"e\",\"mediaMqttUrl\":\"f\",\"stdTimeZone\":\"+01:00\"}",
      "[]",
  };
  for (const bool activated : {false, true}) {
    for (const std::string& result : results) {
      SCOPED_TRACE(result);
      set_gw_wsm_stat(activated ? GW_ACTIVATED : GW_UNREGISTERED);
      const char* api = activated ? "zubo.device.region.config.get" : "zubo.device.config.get";
      // The fault command has the cloud answer this API once with the given result in place of its
      // usual one.
      ASSERT_TRUE(cloud_->ok(std::string("{\"cmd\":\"fault\",\"api\":\"") + api +
                             "\",\"kind\":\"result\",\"count\":1,\"result\":" + result + "}"));
      // The snapshot is taken by value, and memcmp compares every byte of GwAi, so even a partial
      // write before the refusal would be caught.
      const GwAi before = get_gw_cntl()->gw_ai;
      EXPECT_EQ(http_gw_get_cloud_url(), -2);
      EXPECT_EQ(memcmp(&before, &get_gw_cntl()->gw_ai, sizeof(GwAi)), 0);
    }
  }
}

// A region API that is not online: the region's bootstrap endpoint and default
// MQTT host; every other failure is returned with gw_ai unchanged.
TEST_F(BootstrapTest, FallbackAndFailures) {
  struct Case {
    const char* region;
    const char* error;
    int ret;
    const char* mqtt;  // the expected mqs_url; null: unchanged
  };
  // Only API_OR_API_VERSION_WRONG falls back: 0 is returned, hs_url becomes the region's bootstrap
  // URL, mqs_url becomes its MQTT host, and h_url is kept. WE and XX both take AZ's host. Other
  // error codes come back as -927 or -946.
  const Case cases[] = {
      {"AY", "API_OR_API_VERSION_WRONG", 0, iot_region_mqtt_host("AY")},
      {"EU", "API_OR_API_VERSION_WRONG", 0, iot_region_mqtt_host("EU")},
      {"WE", "API_OR_API_VERSION_WRONG", 0, iot_region_mqtt_host("AZ")},
      {"XX", "API_OR_API_VERSION_WRONG", 0, iot_region_mqtt_host("AZ")},
      {"AY", "GATEWAY_NOT_EXISTS", -927, nullptr},
      {"AY", "DEV_ID_ILLEGAL", -946, nullptr},
  };
  // The expected values rest on these table equalities between regions.
  EXPECT_STREQ(iot_region_mqtt_host("UE"), iot_region_mqtt_host("AZ"));
  EXPECT_STREQ(iot_region_bootstrap_url("XX"), iot_region_bootstrap_url("AZ"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.region) + " " + c.error);
    GwCntl* gw = get_gw_cntl();
    // Activated, so the call made is zubo.device.region.config.get, which is the API the fault
    // targets.
    set_gw_wsm_stat(GW_ACTIVATED);
    strcpy(gw->gw_wsm.region, c.region);
    // Distinct old values show which of the three fields the fallback overwrites.
    strcpy(gw->gw_ai.hs_url, "https://old/");
    strcpy(gw->gw_ai.mqs_url, "old-mqtt");
    strcpy(gw->gw_ai.h_url, "http://old/");
    ASSERT_TRUE(cloud_->ok(std::string("{\"cmd\":\"fault\",\"api\":\"zubo.device.region.config.get\",\"kind\":"
                                       "\"error\",\"count\":1,\"errorCode\":\"") + c.error + "\"}"));
    const GwAi before = gw->gw_ai;
    EXPECT_EQ(http_gw_get_cloud_url(), c.ret);
    if (c.mqtt != nullptr) {
      EXPECT_STREQ(gw->gw_ai.hs_url, iot_region_bootstrap_url(c.region));
      EXPECT_STREQ(gw->gw_ai.mqs_url, c.mqtt);
      EXPECT_STREQ(gw->gw_ai.h_url, "http://old/");
    } else {
      EXPECT_EQ(memcmp(&before, &gw->gw_ai, sizeof(GwAi)), 0);
    }
  }
}

// Runs without the cloud: the defaults come from the AY tables with a +08:00 zone, and hs_url is
// left as it was.
TEST(DefaultEndpoints, FixedRegion) {
  GwAi& ai = get_gw_cntl()->gw_ai;
  strcpy(ai.hs_url, "https://kept/");
  EXPECT_EQ(http_gw_set_default_url(), 0);
  EXPECT_STREQ(ai.h_url, iot_region_bootstrap_url("AY"));
  EXPECT_STREQ(ai.mq_url, iot_region_mqtt_host("AY"));
  EXPECT_STREQ(ai.time_z, "+08:00");
  EXPECT_STREQ(ai.hs_url, "https://kept/");
}

}  // namespace
}  // namespace iot_test
