// The framework around the decoders: channels from the scan and from beacons,
// hopping, the lock on the sender's channel and station, the duplicate filter,
// the progress timeout with its rescan, and stopping while frames flow.
#include <algorithm>
#include <set>

#include "tests/wf_nw_cfg/air_fixture.h"

namespace air_test {
namespace {

const Creds kPhone{"HomeNet", "secret123", "AYAbCd1234k9Z2"};
constexpr uint8_t kPhoneBssidLast = 0x01;  // tools/air's default BSSID 02:00:00:00:0a:01

using FrameworkTest = AirTest;

// The channels tuned from index from on, once at least n were.
std::vector<int> tuned_window(size_t from, size_t n) {
  EXPECT_TRUE(zubo_test::wait_for([&] { return tuned().size() >= from + n; }, 10000));
  auto t = tuned();
  if (t.size() < from + n) return t;
  return std::vector<int>(t.begin() + static_cast<long>(from), t.begin() + static_cast<long>(from + n));
}

TEST_F(FrameworkTest, ScanGivesTheHopOrderOfFirstAppearance) {
  struct Case {
    const char* name;
    std::vector<ApInfo> aps;
    std::vector<int> hops;
  };
  ApInfo zero_bssid = ap(3, 0);
  std::memset(zero_bssid.bssid, 0, 6);
  const Case c{"6,1,6,11 with unusable records",
               {ap(6, 1), ap(1, 2), ap(6, 3), ap(0, 4), zero_bssid, ap(15, 5), ap(11, 6)},
               {6, 1, 11, 6, 1, 11, 6}};
  radio().aps = c.aps;
  wf_nw_wifi_switch_signal_channel_time_set(20);
  ASSERT_EQ(wf_nw_cfg_start(on_finish), 0);
  EXPECT_EQ(tuned_window(0, c.hops.size()), c.hops);
}

TEST_F(FrameworkTest, FailedScanHopsOverAllFourteenChannels) {
  wf_nw_wifi_switch_signal_channel_time_set(10);
  ASSERT_EQ(wf_nw_cfg_start(on_finish), 0);
  EXPECT_EQ(tuned_window(0, 15), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 1}));
}

// Beacons of access points the scan missed add their channel once; a scanned
// access point only moves; beacons on channels outside 1..14 are refused.
TEST_F(FrameworkTest, BeaconsAddTheirChannelOnce) {
  radio().aps = {ap(6, 1)};
  const std::string beacons = "--raw 1 --cycles 0 --beacons";
  auto beacon = [&](uint8_t channel, const char* bssid) {
    return air_frames("bclen", kPhone,
                      std::string(beacons) + " --channel " + std::to_string(channel) + " --bssid " + bssid)[0];
  };
  wf_nw_wifi_switch_signal_channel_time_set(20);
  ASSERT_EQ(wf_nw_cfg_start(on_finish), 0);
  hear({beacon(3, "02:00:00:00:0b:01"), beacon(3, "02:00:00:00:0b:01"), beacon(3, "02:00:00:00:0b:02"),
        beacon(15, "02:00:00:00:0b:03"), beacon(0, "02:00:00:00:0b:04"), beacon(9, "02:00:00:00:0a:01")});
  ASSERT_TRUE(queue_drained());
  const size_t from = tuned().size();
  const auto window = tuned_window(from, 8);
  EXPECT_EQ(std::set<int>(window.begin(), window.end()), (std::set<int>{3, 6}));
}

// A decoder locks on the channel it heard the phone on; the access point of
// the phone's BSSID is known from the scan on another channel, which wins.
TEST_F(FrameworkTest, LockTunesToTheAccessPointsChannelAndStopsHopping) {
  radio().aps = {ap(1, 0x77), ap(11, kPhoneBssidLast)};
  wf_nw_wifi_switch_signal_channel_time_set(60000);
  ASSERT_EQ(wf_nw_cfg_start(on_finish), 0);
  hear(air_frames("airkiss", kPhone, "--cycles 2"));
  ASSERT_TRUE(zubo_test::wait_for([] { return !finish_calls().empty(); }, 10000));
  EXPECT_EQ(tuned(), (std::vector<int>{1, 11}));
}

// After a lock on one phone, another phone's frames are dropped: the second
// phone's whole stream gives nothing, the first phone's gives its credentials.
TEST_F(FrameworkTest, LockFiltersOtherStations) {
  const Creds other{"Elsewhere", "otherpass", ""};
  for (const char* method : {"airkiss", "bclen", "ez"}) {
    SCOPED_TRACE(method);
    finishes().calls.clear();
    wf_nw_wifi_switch_signal_channel_time_set(60000);
    ASSERT_EQ(wf_nw_cfg_start(on_finish), 0);
    const auto ours = air_frames(method, kPhone, "--cycles 2");
    const size_t lead = std::string(method) == "ez" ? 3 : 8;  // header groups, guides
    hear(std::vector<Frame>(ours.begin(), ours.begin() + static_cast<long>(lead)));
    hear(air_frames(method, other, "--cycles 3 --phone 02:aa:bb:cc:dd:02"));
    ASSERT_TRUE(queue_drained());
    EXPECT_TRUE(finish_calls().empty());
    hear(ours);
    ASSERT_TRUE(zubo_test::wait_for([] { return !finish_calls().empty(); }, 10000));
    EXPECT_EQ(std::string(finish_calls()[0].result.ssid), kPhone.ssid);
    wf_nw_cfg_stop();
    forget_air();
  }
}

// Frames sent twice (same sequence number) are fed once, across the wrap of
// the 12-bit sequence number; without the filter the length patterns break.
TEST_F(FrameworkTest, DuplicateFilterFeedsEachFrameOnceAcrossTheWrap) {
  for (const char* method : {"bclen", "airkiss"}) {
    SCOPED_TRACE(method);
    finishes().calls.clear();
    wf_nw_wifi_switch_signal_channel_time_set(60000);
    ASSERT_EQ(wf_nw_cfg_start(on_finish), 0);
    hear(air_frames(method, kPhone, "--cycles 2 --retries 1.0 --seq-start 4080 --both-directions"));
    ASSERT_TRUE(zubo_test::wait_for([] { return !finish_calls().empty(); }, 10000));
    EXPECT_EQ(std::string(finish_calls()[0].result.ssid), kPhone.ssid);
    wf_nw_cfg_stop();
    forget_air();
  }
}

// Data frames with both or neither of ToDS and FromDS are not used.
TEST_F(FrameworkTest, FramesWithoutOneDirectionAreIgnored) {
  wf_nw_wifi_switch_signal_channel_time_set(60000);
  ASSERT_EQ(wf_nw_cfg_start(on_finish), 0);
  const auto frames = air_frames("airkiss", kPhone, "--cycles 2");
  for (const uint8_t ds : {0x00, 0x03}) {
    std::vector<Frame> changed = frames;
    for (Frame& f : changed) f[1] = static_cast<uint8_t>((f[1] & ~0x03) | ds);
    hear(changed);
  }
  ASSERT_TRUE(queue_drained());
  EXPECT_TRUE(finish_calls().empty());
  EXPECT_EQ(tuned().size(), 1u);  // no lock tuned the radio
  hear(frames);
  EXPECT_TRUE(zubo_test::wait_for([] { return finish_calls().size() == 1; }, 10000));
}

// A lock without progress ends in a rescan after the progress timeout; the
// decoders and the source filter start again, so another phone then decodes.
TEST_F(FrameworkTest, ProgressTimeoutRescansAndStartsAgain) {
  radio().aps = {ap(4, 0x33)};
  wf_nw_cfg_set_progress_timeout(300);
  wf_nw_wifi_switch_signal_channel_time_set(60000);
  ASSERT_EQ(wf_nw_cfg_start(on_finish), 0);
  const auto guide_only = air_frames("airkiss", kPhone, "--cycles 1");
  hear(std::vector<Frame>(guide_only.begin(), guide_only.begin() + 8));
  ASSERT_TRUE(zubo_test::wait_for([] { return radio().scans >= 2; }, 10000));
  EXPECT_TRUE(finish_calls().empty());
  const Creds other{"Elsewhere", "otherpass", ""};
  hear(air_frames("airkiss", other, "--cycles 2 --phone 02:aa:bb:cc:dd:02"));
  ASSERT_TRUE(zubo_test::wait_for([] { return !finish_calls().empty(); }, 10000));
  EXPECT_EQ(std::string(finish_calls()[0].result.ssid), other.ssid);
  // Station mode for the scan, then monitor mode, twice.
  std::lock_guard lock(radio().m);
  EXPECT_EQ(radio().modes, (std::vector<int>{WWM_STATION, WWM_SNIFFER, WWM_STATION, WWM_SNIFFER}));
}

TEST_F(FrameworkTest, HopPeriodSetBeforeStartIsUsed) {
  wf_nw_wifi_switch_signal_channel_time_set(1000);
  ASSERT_EQ(wf_nw_cfg_start(on_finish), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(tuned().size(), 1u);
  EXPECT_TRUE(zubo_test::wait_for([] { return tuned().size() >= 2; }, 5000));
}

TEST_F(FrameworkTest, HopPeriodIs400MsWhenNeverSet) {
  ASSERT_EQ(wf_nw_cfg_start(on_finish), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(tuned().size(), 1u);
  EXPECT_TRUE(zubo_test::wait_for([] { return tuned().size() >= 3; }, 5000));
}

TEST_F(FrameworkTest, StartRefusesNoCallbackAndRunsOnce) {
  EXPECT_EQ(wf_nw_cfg_start(nullptr), -2);
  ASSERT_EQ(wf_nw_cfg_start(on_finish), 0);
  EXPECT_EQ(wf_nw_cfg_start(on_finish), 0);
  EXPECT_EQ(radio().scans.load(), 1);
  wf_nw_cfg_stop();
  wf_nw_cfg_stop();
  EXPECT_FALSE(radio().on.load());
}

// Stopping waits for the capture thread, so the decoders are never freed
// under a frame; start again and stop again while all three methods flow.
TEST_F(FrameworkTest, StopWhileFramesFlow) {
  std::vector<Frame> all;
  for (const char* method : {"ez", "bclen", "airkiss"}) {
    const auto f = air_frames(method, kPhone, "--cycles 1 --noise 0.3 --both-directions");
    all.insert(all.end(), f.begin(), f.end());
  }
  hear_looped(all, 0);
  wf_nw_cfg_set_progress_timeout(50);
  wf_nw_wifi_switch_signal_channel_time_set(10);
  for (int round = 0; round < 5; ++round) {
    const uint64_t before = radio().delivered.load();
    ASSERT_EQ(wf_nw_cfg_start(on_finish), 0);
    ASSERT_TRUE(zubo_test::wait_for([&] { return radio().delivered.load() > before + 200; }, 10000));
    wf_nw_cfg_stop();
    EXPECT_FALSE(radio().on.load());
  }
}

}  // namespace
}  // namespace air_test
