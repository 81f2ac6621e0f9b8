// The device core's connection monitor, fired by hand (nothing starts its timer):
// a station that has no cloud connection counts as disconnected only while no LAN
// client is connected; the 61st counted firing reconnects the station.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "tests/lan_ctl/lan_world.h"
#include "tests/support/wait.h"
#include "zubo_iot_sdk/gw_active.h"
#include "zubo_iot_sdk/gw_nw_stat.h"

namespace lan_test {
namespace {

std::atomic<int> g_mode{WWM_STATION};
std::atomic<int> g_reconnects{0};

// The LAN device's WiFi with a settable mode; station connects are counted.
WfHooks monitor_wifi() {
  WfHooks h = kWifi;
  h.wk_mode_get = [](WfWorkMode* mode) {
    *mode = static_cast<WfWorkMode>(g_mode.load());
    return 0;
  };
  h.station_disconnect = [] { return 0; };
  h.station_connect = [](const char*, const char*) {
    ++g_reconnects;
    return 0;
  };
  return h;
}
const WfHooks kMonitorWifi = monitor_wifi();

using ConnectMonitorTest = LanTest;

TEST_F(ConnectMonitorTest, StationWithoutCloudCountsOnlyWithoutLanClients) {
  wf_register_hooks(&kMonitorWifi);
  set_gw_nc_tp(6);
  snprintf(gw->gw_wsm.ssid, sizeof gw->gw_wsm.ssid, "home");
  settings.idle_ms = 60000;
  start();
  const struct {
    int mode;
    int station;
    int clients;
    uint8_t status;
    bool reconnects;
  } kRows[] = {
      {WWM_STATION, 0, 0, STAT_STA_DISC, true},
      {WWM_STATIONAP, 0, 0, STAT_AP_STA_DISC, true},
      {WWM_STATION, WF_STATION_GOT_IP, 0, STAT_STA_CONN, true},
      {WWM_STATIONAP, WF_STATION_GOT_IP, 0, STAT_AP_STA_CONN, true},
      {WWM_STATION, WF_STATION_GOT_IP, 1, STAT_STA_CONN, false},
      {WWM_STATIONAP, WF_STATION_GOT_IP, 1, STAT_AP_STA_CONN, false},
      {WWM_STATION, 0, 1, STAT_STA_DISC, true},
      {WWM_STATIONAP, 0, 1, STAT_AP_STA_DISC, true},
  };
  auto p = phone();
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::Message() << "status " << int{row.status} << ", LAN clients " << row.clients);
    if (row.clients > lan_get_valid_client_num()) {
      ASSERT_TRUE(p->ok(R"({"op":"connect","conn":"a"})"));
      ASSERT_TRUE(zubo_test::wait_for([] { return lan_get_valid_client_num() == 1; }));
    }
    g_mode = row.mode;
    station_stat = row.station;
    uint8_t status = 0;
    ASSERT_EQ(get_wf_gw_nw_status(&status), 0);
    ASSERT_EQ(status, row.status);
    const int before = g_reconnects.load();
    for (int i = 0; i < 60; ++i) __gw_connect_monitor__cb(nullptr);
    EXPECT_EQ(g_reconnects.load(), before);
    __gw_connect_monitor__cb(nullptr);
    EXPECT_EQ(g_reconnects.load() - before, row.reconnects ? 1 : 0);
  }
}

}  // namespace
}  // namespace lan_test
