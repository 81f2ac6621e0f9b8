// The SDK's WiFi facade over the hook table: a scan while sniffing leaves the
// sniffer for the scan and brings it back with the same callback.
#include <gtest/gtest.h>

#include <atomic>

#include "net_fixture.h"
#include "src/Control/WifiHooks.h"
#include "zubo_adapter/wifi_intf.h"

namespace {

// Atomic because the sniffer callback bumps it while the test thread polls it.
std::atomic<int> gFramesCounted{0};

void CountFrame(const uint8_t*, uint16_t) { ++gFramesCounted; }

struct FacadeTest : NetTest {
  void SetUp() override {
    NetTest::SetUp();
    // The facade calls through the registered table, so gWifiHooks must be in place before any wf_
    // call.
    wf_register_hooks(&gWifiHooks);
  }
  void TearDown() override {
    // Sniffing stops before the hooks go, so the next test starts with no callback set.
    wf_sniffer_set(false, nullptr);
    wf_register_hooks(nullptr);
    NetTest::TearDown();
  }
};

TEST_F(FacadeTest, ScanWhileSniffingReturnsToTheSniffer) {
  sim_script_command("iwlist wlan0 scan", ScanCell(1, "02:00:00:00:00:01", 6, "50/70", "ESSID:\"Home\""), 0);
  ASSERT_EQ(wf_sniffer_set(true, CountFrame), 0);
  ASSERT_GE(sim_wait_event("packet", "wlan0 open", 1000), 0);
  // Only events from here count, so the wait below sees the capture reopened after the scan, not
  // the first open.
  size_t from = sim_event_count();
  ApInfo* ap = nullptr;
  ASSERT_EQ(wf_assign_ap_scan("Home", &ap), 0);
  ASSERT_NE(ap, nullptr);
  EXPECT_EQ(ap->channel, 6);
  WfWorkMode mode = WWM_LOWPOWER;
  ASSERT_EQ(wf_wk_mode_get(&mode), 0);
  EXPECT_EQ(mode, WWM_SNIFFER);
  ASSERT_GE(sim_wait_event("packet", "wlan0 open", 1000, from), 0);
  const uint8_t frame[] = {0, 0, 4, 0, 0x80, 0x00};
  ASSERT_EQ(sim_inject_frame("wlan0", frame, sizeof frame), 0);
  EXPECT_TRUE(eventually([] { return gFramesCounted == 1; }, 2000));
  int stat = 0;
  // A plain global that the call reports back unchanged.
  StationStatus = kStationConnected;
  ASSERT_EQ(wf_station_stat_get(&stat), 0);
  EXPECT_EQ(stat, kStationConnected);
}

}  // namespace
