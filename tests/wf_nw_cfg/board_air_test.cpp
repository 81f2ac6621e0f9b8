// The whole road on the simulated board: the application's WiFi hooks scan
// and tune the radio, its capture thread reads the board's capture socket, and
// tools/air sends the phone's frames into that socket only while the radio is
// tuned to the phone's channel. The unit has to hop there and lock.
#include "src/Control/WifiHooks.h"
#include "tests/net_manager/net_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/tree_paths.h"
#include "tests/wf_nw_cfg/air_fixture.h"

namespace air_test {
namespace {

// Pairs the name given to tools/air's --method with the finish type the application must report
// for that method.
struct BoardAirCase {
  const char* method;
  int type;
};

// Makes gtest name a parameter by its method string alone.
void PrintTo(const BoardAirCase& c, std::ostream* os) { *os << c.method; }

class BoardAirTest : public NetTest, public ::testing::WithParamInterface<BoardAirCase> {
 protected:
  // Base fixture first, then logging, timer and cmmod, each of which must return 0; the hooks go
  // in last, so the later wf_nw_cfg_start scans and tunes through gWifiHooks.
  void SetUp() override {
    NetTest::SetUp();
    uni_log_create_manage(LOG_LEVEL_ERR, 1024, nullptr);
    ASSERT_EQ(system_timer_init(), 0);
    ASSERT_EQ(cmmod_init(), 0);
    wf_register_hooks(&gWifiHooks);
  }
  // Configuration is stopped while the hooks are still registered, so the stop path still has the
  // radio hooks it calls.
  void TearDown() override {
    wf_nw_cfg_stop();
    wf_register_hooks(nullptr);
    NetTest::TearDown();
  }
};

TEST_P(BoardAirTest, HopsToThePhonesChannelLocksAndDecodes) {
  const BoardAirCase& c = GetParam();
  // The scripted scan lists channels 1, 11 and 6 in that order; HomeNet, the phone's network, is
  // cell 2 on channel 11, so the unit must hop past channel 1 to find the sender.
  sim_script_command("iwlist wlan0 scan",
                     ScanCell(1, "02:00:00:00:0B:01", 1, "70/100", "ESSID:\"Neighbour\"") +
                         ScanCell(2, "02:00:00:00:0A:01", 11, "60/100", "ESSID:\"HomeNet\"") +
                         ScanCell(3, "02:00:00:00:0B:02", 6, "50/100", "ESSID:\"Cafe\""),
                     0);
  // The password holds non-ASCII bytes, so the lengths and bytes checked below prove nothing is
  // cut at a multibyte character.
  const Creds creds{"HomeNet", "b\xC3\xA4r-secret", "AYAbCd1234k9Z2"};
  const std::string stop_file = root + "/air.stop";
  // The sender only transmits on channel 11, in both directions with CCMP overhead and noise. It
  // gives up after 60 s or as soon as the stop file appears.
  zubo_test::ChildProcess air({"/usr/bin/python3",
                               std::string(ZUBO_SOURCE_DIR) + "/tools/air/air.py",
                               "send",
                               "--method",
                               c.method,
                               "--ssid-hex",
                               to_hex(creds.ssid),
                               "--passwd-hex",
                               to_hex(creds.passwd),
                               "--token-hex",
                               to_hex(creds.token),
                               "--board",
                               root,
                               "--channel",
                               "11",
                               "--cycles",
                               "4",
                               "--both-directions",
                               "--ccmp",
                               "--noise",
                               "0.2",
                               "--rate",
                               "400",
                               "--seconds",
                               "60",
                               "--stop-file",
                               stop_file});
  // A 150 ms dwell per channel makes the hop from channel 1 to 11 happen early in the run.
  wf_nw_wifi_switch_signal_channel_time_set(150);
  ASSERT_EQ(wf_nw_cfg_start(on_finish), 0);
  // The 60000 ms wait matches the sender's --seconds 60.
  const bool done = zubo_test::wait_for([] { return !finish_calls().empty(); }, 60000);
  // The stop file is written before the ASSERT, so the sender is told to quit even when the wait
  // failed and the test returns early.
  std::ofstream(stop_file) << "stop";
  ASSERT_TRUE(done);
  const Finish f = finish_calls()[0];
  EXPECT_EQ(f.type, c.type);
  EXPECT_EQ(std::string(f.result.ssid, f.result.s_len), creds.ssid);
  EXPECT_EQ(std::string(f.result.passwd, f.result.p_len), creds.passwd);
  // Hopping went 1, 11, 6 in scan order; the lock left the radio on 11.
  const auto tunes = ran_of({"iwconfig wlan0 channel 1", "iwconfig wlan0 channel 6", "iwconfig wlan0 channel 11"});
  // At least two tunes must exist before tunes[1] is read.
  ASSERT_GE(tunes.size(), 2u);
  EXPECT_EQ(tunes[0], "iwconfig wlan0 channel 1");
  EXPECT_EQ(tunes[1], "iwconfig wlan0 channel 11");
  EXPECT_EQ(tunes.back(), "iwconfig wlan0 channel 11");
  // The capture only sees the phone's frames in monitor mode.
  EXPECT_TRUE(ran("iwconfig wlan0 mode Monitor"));
}

// One instance per method, each named after its method string.
INSTANTIATE_TEST_SUITE_P(Methods, BoardAirTest,
                         ::testing::Values(BoardAirCase{"ez", WF_NW_CFG_EZ}, BoardAirCase{"bclen", WF_NW_CFG_BC_LEN},
                                           BoardAirCase{"airkiss", WF_NW_CFG_AIRKISS}),
                         [](const auto& info) { return std::string(info.param.method); });

}  // namespace
}  // namespace air_test
