// Provisioning hand-off: the binding token's parts, credentials given while a
// method runs, the endpoints each method leads to, and the soft-AP name.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "tests/iot_active/device_harness.h"
#include "tests/support/wait.h"
#include "zubo_adapter/wifi_intf.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/sys_timer.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_nw_cfg.h"

namespace iot_test {
namespace {

std::atomic<int> g_net_conn{0};

// The message thread, with the network-connect messages counted in g_net_conn.
void count_net_connects() {
  ASSERT_EQ(system_timer_init(), 0);
  ASSERT_EQ(cmmod_init(), 0);
  GwCntl* gw = get_gw_cntl();
  ASSERT_EQ(cmmod_get_free_msgid(&gw->msg_net_conn), 0);
  ASSERT_EQ(cmmod_reg_msgcb(gw->msg_net_conn, [](MsgData*) { ++g_net_conn; }), 0);
}

TEST(ProvisioningTest, TokenParts) {
  ASSERT_NO_FATAL_FAILURE(count_net_connects());
  GwCntl* gw = get_gw_cntl();
  struct Case {
    const char* text;
    int ret;
    const char* region;
    const char* token;
    const char* reg_key;
  };
  const Case cases[] = {
      {"AYAbCd1234k9Z2", 0, "AY", "AbCd1234", "k9Z2"},
      {"EUxyz", 0, "EU", "xyz", ""},
      {"AZ12345678abcdXY", 0, "AZ", "12345678", "abcd"},  // 16: the last two are not read
      {"AYAbCd1234k9Z2abc", -1, nullptr, nullptr, nullptr},  // 17
      {"AYAb&d1234k9Z2", -1, nullptr, nullptr, nullptr},      // goes unencoded into the query
      {"AY Cd1234k9Z2", -1, nullptr, nullptr, nullptr},
  };
  int posted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    strcpy(gw->gw_wsm.region, "QQ");
    strcpy(gw->gw_wsm.token, "old");
    strcpy(gw->gw_wsm.reg_key, "old");
    EXPECT_EQ(gw_user_token_bind(c.text), c.ret);
    if (c.ret == 0) {
      ++posted;
      EXPECT_STREQ(gw->gw_wsm.region, c.region);
      EXPECT_STREQ(gw->gw_wsm.token, c.token);
      EXPECT_STREQ(gw->gw_wsm.reg_key, c.reg_key);
    } else {
      EXPECT_STREQ(gw->gw_wsm.region, "QQ");
      EXPECT_STREQ(gw->gw_wsm.token, "old");
    }
    EXPECT_TRUE(zubo_test::wait_for([&] { return g_net_conn.load() == posted; }));
  }
  EXPECT_EQ(gw_user_token_bind(nullptr), -2);
  // Nothing more was posted by the refused ones.
  EXPECT_FALSE(zubo_test::wait_for([&] { return g_net_conn.load() != posted; }, 200));
}

// Credentials given directly fit their fields whole or are refused with nothing
// stored and no connect.
TEST(ProvisioningTest, UserCredentialsOverTheirFieldsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(count_net_connects());
  static WfHooks hooks{};
  hooks.wk_mode_get = [](WfWorkMode* mode) {
    *mode = WWM_STATION;
    return 0;
  };
  wf_register_hooks(&hooks);
  GwCntl* gw = get_gw_cntl();
  struct Case {
    size_t ssid;
    size_t passwd;
    int ret;
  };
  const Case cases[] = {
      {32, 64, 0}, {32, 0, 0}, {1, 8, 0}, {33, 8, -2}, {1, 65, -2}, {33, 65, -2}, {300, 8, -2}, {1, 300, -2},
  };
  int posted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ssid) + " " + std::to_string(c.passwd));
    const std::string ssid(c.ssid, 's');
    const std::string passwd(c.passwd, 'p');
    strcpy(gw->gw_wsm.ssid, "old-ssid");
    strcpy(gw->gw_wsm.passwd, "old-passwd");
    set_gw_nc_tp(0);
    EXPECT_EQ(gw_wifi_user_cfg(ssid.c_str(), passwd.c_str(), kTokenText), c.ret);
    if (c.ret == 0) {
      ++posted;
      EXPECT_EQ(gw->gw_wsm.ssid, ssid);
      EXPECT_EQ(gw->gw_wsm.passwd, passwd);
      EXPECT_EQ(get_gw_nc_tp(), 6);
    } else {
      EXPECT_STREQ(gw->gw_wsm.ssid, "old-ssid");
      EXPECT_STREQ(gw->gw_wsm.passwd, "old-passwd");
      EXPECT_EQ(get_gw_nc_tp(), 0);
    }
    EXPECT_TRUE(zubo_test::wait_for([&] { return g_net_conn.load() == posted; }));
  }
  EXPECT_FALSE(zubo_test::wait_for([&] { return g_net_conn.load() != posted; }, 200));
  wf_register_hooks(nullptr);
}

TEST(ProvisioningTest, CredentialsStopRunningSnifferBeforeConnect) {
  DeviceWorld world;
  ASSERT_TRUE(world.ready());
  PowerOnArgs args;
  args.token = kTokenText;
  args.start_mode = 1;  // smart config first
  auto dev = world.power_on(args);
  ASSERT_TRUE(dev->wait_line("nw 7", 30000)) << dev->all();
  const auto& l = dev->lines();
  const auto at = [&](const std::string& s) { return std::find(l.begin(), l.end(), s) - l.begin(); };
  EXPECT_LT(at("wifi sniffer 1"), at("wifi sniffer 0"));
  EXPECT_LT(at("wifi sniffer 0"), at("wifi connect standin-ap"));
  EXPECT_LT(at("wifi connect standin-ap"), static_cast<long>(l.size()));
}

// AirKiss provisioning takes the fixed default endpoints, so activation is the
// first cloud call; a token from the app asks the region bootstrap first.
TEST(ProvisioningTest, EndpointsByMethod) {
  struct Case {
    const char* name;
    bool airkiss;
    std::vector<std::string> first_calls;
    bool lan_server;  // the LAN channel's normal mode (the AirKiss mode has no TCP server)
  };
  const Case cases[] = {
      {"AirKiss", true, {"zubo.device.active 4.1"}, false},
      {"AppToken", false, {"zubo.device.config.get 4.1", "zubo.device.active 4.1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceWorld world;
    ASSERT_TRUE(world.ready());
    PowerOnArgs args;
    args.start_mode = 1;  // smart config first
    args.airkiss = c.airkiss;
    if (!c.airkiss) args.token = kTokenText;
    auto dev = world.power_on(args);
    std::vector<std::string> calls;
    const bool activated = zubo_test::wait_for(
        [&] {
          for (std::string& a : world.take_api_calls()) calls.push_back(std::move(a));
          return std::find(calls.begin(), calls.end(), "zubo.device.active 4.1") != calls.end();
        },
        30000);
    ASSERT_TRUE(activated) << dev->all();
    calls.resize(std::min(calls.size(), c.first_calls.size()));
    EXPECT_EQ(calls, c.first_calls);
    EXPECT_EQ(lan_heartbeat_answered(c.lan_server ? 5000 : 1500), c.lan_server) << dev->all();
  }
}

// After AirKiss provisioning the activation reply must carry the WeChat ids,
// which are stored with the activation record; a reply without them is a
// failed activation, retried. A token from the app takes no ids.
TEST(ProvisioningTest, WeChatIdsTakenAfterAirKiss) {
  constexpr char kIds[] = "\"wx_app_id\":\"wxa0123456789abcdef0123456789abc\",\"wx_dev_id\":\"gh_door_unit_0042\"";
  struct Case {
    const char* name;
    bool airkiss;
    bool ids_late;  // the first replies lack the ids
    const char* app_id;
    const char* dev_id;
  };
  const Case cases[] = {
      {"AirKiss", true, false, "wxa0123456789abcdef0123456789abc", "gh_door_unit_0042"},
      {"AirKissIdsLate", true, true, "wxa0123456789abcdef0123456789abc", "gh_door_unit_0042"},
      {"AppToken", false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceWorld world;
    ASSERT_TRUE(world.ready());
    // Any token: AirKiss binds with its own.
    ASSERT_TRUE(world.register_device(c.ids_late ? "\"tokens\":[]" : std::string("\"tokens\":[],") + kIds));
    PowerOnArgs args;
    args.start_mode = 1;  // smart config first
    args.airkiss = c.airkiss;
    if (!c.airkiss) args.token = kTokenText;
    auto dev = world.power_on(args);
    if (c.ids_late) {
      int actives = 0;
      const bool retried = zubo_test::wait_for(
          [&] {
            for (const std::string& a : world.take_api_calls()) actives += a == "zubo.device.active 4.1";
            return actives >= 2;
          },
          30000);
      ASSERT_TRUE(retried) << dev->all();
      ASSERT_TRUE(world.register_device(std::string("\"tokens\":[],") + kIds));
    }
    // Activated: the record is stored (AirKiss devices then go to the fixed default
    // endpoints, which no broker here answers, so "online" is not waited for).
    ASSERT_TRUE(dev->wait_line("status 3", 30000)) << dev->all();
    dev->stop();
    const zubo_test::Json rec = world.records();
    ASSERT_TRUE(rec);
    EXPECT_EQ(record_field(rec.get(), "gw_ai", "key"), kSecKey);
    EXPECT_EQ(record_field(rec.get(), "gw_ai", "wx_app_id"), c.app_id);
    EXPECT_EQ(record_field(rec.get(), "gw_ai", "wx_uuid"), c.dev_id);
  }
}

TEST(ProvisioningTest, SoftApNames) {
  struct Case {
    const char* ssid;
    const char* passwd;
    const char* line;
  };
  const Case cases[] = {
      {nullptr, nullptr, "wifi ap Varnelio-0A1B 0"},
      {"DoorCam", nullptr, "wifi ap DoorCam-0A1B 0"},
      {"DoorCam", "ap-secret-1", "wifi ap DoorCam-0A1B 3"},
  };
  DeviceWorld world;
  ASSERT_TRUE(world.ready());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    PowerOnArgs args;
    args.ap_ssid = c.ssid;
    args.ap_passwd = c.passwd;
    auto dev = world.power_on(args);
    EXPECT_TRUE(dev->wait_line(c.line, 10000)) << dev->all();
    EXPECT_TRUE(zubo_test::wait_for(ap_listener_bound, 5000));
  }
}

}  // namespace
}  // namespace iot_test
