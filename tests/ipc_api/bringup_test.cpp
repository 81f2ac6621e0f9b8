// The camera SDK brought up through its API, each power-on a process of its own in
// the test's network namespace against the test cloud and mosquitto: start modes,
// activation through a direct-connect text, a restart on the stored activation,
// direct connect once and again after a QR-code reconnect, and a trace-level log
// that never holds the WiFi password or the token.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/iot_active/device_harness.h"
#include "tests/iot_cloud/cloud_fixture.h"
#include "tests/ipc_api/init_param.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace iot_test {
namespace {

constexpr char kPasswd[] = "standin-pw";
constexpr char kThirdPasswd[] = "third-secret";

std::string direct_text(const char* ssid, const char* passwd) {
  std::string t = std::string("{\"s\":\"") + ssid + "\",\"t\":\"" + kTokenText + "\"";
  if (passwd != nullptr) t += std::string(",\"p\":\"") + passwd + "\"";
  return t + "}";
}

// What one device process does.
struct IpcRun {
  uint32_t mode = 1;
  const char* start_token = "";
  std::string direct;  // a direct-connect text applied after the start
  void (*online)() = nullptr;  // once, on its own thread, when status 7 first arrives
  uint32_t log_level = 3;
};
IpcRun g_run;  // in the device process
std::atomic<bool> g_online_seen{false};

void run_ipc(const std::string& store, const std::string& api_url) {
  IpcSdkInitParam p = test_init_param(store);
  p.net_status_cb = [](uint8_t s) {
    emit_line("nw " + std::to_string(s));
    if (s == 7 && g_run.online != nullptr && !g_online_seen.exchange(true)) std::thread(g_run.online).detach();
  };
  p.reset_cb = [](int r) { emit_line("reset " + std::to_string(r)); };
  emit_line("STEP init " + std::to_string(zubo_ipc_init_sdk(&p)));
  // The test cloud's CA, fetched as the registered device, then a fresh record.
  fill_gw_cntl(api_url);
  emit_line("STEP ca " + std::to_string(require_cloud_cas()));
  *get_gw_cntl() = GwCntl{};
  emit_line("STEP level " + std::to_string(zubo_ipc_set_log_level(g_run.log_level, nullptr)));
  emit_line("STEP start " + std::to_string(zubo_ipc_start_sdk(g_run.mode, g_run.start_token)));
  if (!g_run.direct.empty()) {
    emit_line("STEP direct " + std::to_string(zubo_ipc_direct_connect(g_run.direct.c_str(), 0)));
  }
}

std::unique_ptr<PowerOn> power_on(DeviceWorld& world, const IpcRun& run) {
  g_run = run;  // copied into the forked device process
  PowerOnArgs args;
  args.device = run_ipc;
  return world.power_on(args);
}

long count_prefix(const std::vector<std::string>& calls, const std::string& api) {
  return std::count_if(calls.begin(), calls.end(), [&](const std::string& s) { return s.rfind(api + " ", 0) == 0; });
}

TEST(IpcBringUp, Mode1ActivatesThroughDirectConnectAndRestartsOnTheStoredActivation) {
  DeviceWorld world;
  ASSERT_TRUE(world.ready());
  IpcRun run;
  run.direct = direct_text("standin-ap", kPasswd);
  {
    auto dev = power_on(world, run);
    ASSERT_TRUE(dev->wait_line("nw 7", 60000)) << dev->all();
    EXPECT_EQ(dev->with_prefix("STEP start "), std::vector<std::string>{"STEP start 0"});
    EXPECT_EQ(dev->with_prefix("STEP direct "), std::vector<std::string>{"STEP direct 0"});
    EXPECT_EQ(dev->with_prefix("wifi connect "), std::vector<std::string>{"wifi connect standin-ap"});
    dev->stop();
  }
  EXPECT_EQ(count_prefix(world.take_api_calls(), "zubo.device.active"), 1);
  const zubo_test::Json rec = world.records();
  ASSERT_TRUE(rec);
  EXPECT_EQ(record_field(rec.get(), "gw_wsm", "stat"), "2");

  // Power on again: online on the stored activation, no activation call.
  auto again = power_on(world, IpcRun{});
  ASSERT_TRUE(again->wait_line("nw 7", 60000)) << again->all();
  const auto calls = world.take_api_calls();
  EXPECT_EQ(count_prefix(calls, "zubo.device.active"), 0);
  EXPECT_EQ(count_prefix(calls, "zubo.device.config.get"), 0);
}

// A mode outside 0..2, and mode 2 in a build without its WiFi password, are
// refused after the identity was written.
TEST(IpcBringUp, RefusedModesAfterTheIdentityWrite) {
  struct ModeCase {
    uint32_t mode;
    int result;
  };
  const ModeCase cases[] = {{3, -2}, {2, -2}, {0xFFFFFFFF, -2}};
  DeviceWorld world;
  ASSERT_TRUE(world.ready());
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.mode);
    world.wipe_store();
    IpcRun run;
    run.mode = c.mode;
    run.start_token = kTokenText;
    auto dev = power_on(world, run);
    ASSERT_TRUE(dev->wait_line("STEP start " + std::to_string(c.result), 20000)) << dev->all();
    dev->stop();
    const zubo_test::Json rec = world.records();
    ASSERT_TRUE(rec);
    EXPECT_EQ(record_field(rec.get(), "gw_bi", "uuid"), kUuid);
    EXPECT_EQ(record_field(rec.get(), "gw_bi", "auth_key"), kAuthKey);
    EXPECT_TRUE(dev->with_prefix("wifi connect ").empty()) << dev->all();
  }
}

// Once online: another text is ignored until the QR-code reconnect clears the flag.
void direct_connect_again() {
  emit_line("STEP second " + std::to_string(zubo_ipc_direct_connect(direct_text("other-ap", nullptr).c_str(), 0)));
  emit_line("STEP recon " + std::to_string(zubo_ipc_qrcode_recon_init()));
  emit_line("STEP ext " + std::to_string(get_gw_ext_stat()));
  emit_line("STEP third " + std::to_string(zubo_ipc_direct_connect(direct_text("third-ap", kThirdPasswd).c_str(), 0)));
}

TEST(IpcBringUp, DirectConnectOnceAndAgainAfterQrReconnectWithoutSecretsInTheLog) {
  DeviceWorld world;
  ASSERT_TRUE(world.ready());
  IpcRun run;
  run.direct = direct_text("standin-ap", kPasswd);
  run.online = direct_connect_again;
  run.log_level = 5;
  auto dev = power_on(world, run);
  ASSERT_TRUE(dev->wait_line("wifi connect third-ap", 60000)) << dev->all();
  dev->drain(500);
  EXPECT_EQ(dev->with_prefix("STEP second "), std::vector<std::string>{"STEP second 0"});
  EXPECT_EQ(dev->with_prefix("STEP recon "), std::vector<std::string>{"STEP recon 0"});
  EXPECT_EQ(dev->with_prefix("STEP ext "), std::vector<std::string>{"STEP ext 1"});
  EXPECT_EQ(dev->with_prefix("STEP third "), std::vector<std::string>{"STEP third 0"});
  EXPECT_EQ(dev->with_prefix("wifi connect "),
            (std::vector<std::string>{"wifi connect standin-ap", "wifi connect third-ap"}));
  // The trace-level log shows the steps but neither password nor token.
  const std::string log = dev->all();
  EXPECT_NE(log.find("Parse ssid:standin-ap"), std::string::npos);
  for (const char* secret : {kPasswd, kThirdPasswd, kTokenText, kTokenText + 2}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace iot_test
