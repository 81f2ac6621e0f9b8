// Provisioning another device: the multicast groups the unit sends, captured
// on a veth pair in a network namespace of the test and decoded by tools/air,
// and fed back as 802.11 frames into the unit's own sniffer framework.
#include <cjson/cJSON.h>

#include <array>
#include <set>

#include "tests/support/child_process.h"
#include "tests/support/netns.h"
#include "tests/support/tree_paths.h"
#include "tests/wf_nw_cfg/air_fixture.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/thing_config.h"

namespace air_test {
namespace {

class SenderTest : public AirTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zubo_test::enter_new_netns());
    int status = 0;
    zubo_test::command_output(
        "ip link add wfa type veth peer name wfb && ip addr add 192.0.2.1/24 dev wfa && ip link set wfa up && "
        "ip link set wfb up && ip route add 224.0.0.0/4 dev wfa",
        &status);
    ASSERT_EQ(status, 0);
    AirTest::SetUp();
  }
  void TearDown() override {
    thing_config_stop();
    AirTest::TearDown();
  }

  static cJSON* result(zubo_test::ChildProcess& c, int ms) {
    const std::string line = c.read_line(ms);
    return cJSON_Parse(line.c_str());
  }

  static std::string text(const cJSON* json, const char* name) {
    const cJSON* item = cJSON_GetObjectItem(json, name);
    if (!cJSON_IsString(item)) return "<none>";
    std::string hex = item->valuestring;
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  }
};

// tools/air capturing on the far end of the veth pair.
std::unique_ptr<zubo_test::ChildProcess> start_capture(std::vector<std::string> extra) {
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(ZUBO_SOURCE_DIR) + "/tools/air/air.py", "capture",
                                   "--iface", "wfb"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto child = std::make_unique<zubo_test::ChildProcess>(argv);
  EXPECT_EQ(child->read_line(10000), "ready");
  return child;
}

cJSON* mqtt51(const char* stat, const char* token, int timeout) {
  cJSON* root = cJSON_CreateObject();
  cJSON* data = cJSON_AddObjectToObject(root, "data");
  cJSON_AddStringToObject(data, "stat", stat);
  if (token != nullptr) cJSON_AddStringToObject(data, "token", token);
  if (timeout >= 0) cJSON_AddNumberToObject(data, "timeout", timeout);
  return root;
}

// The cloud's start hands the network the unit is on (gw_wsm) and its token
// over; a second start while sending changes nothing; its stop ends sending.
TEST_F(SenderTest, CloudStartSendsTheUnitsNetworkAndStopEndsIt) {
  GwWsm& wsm = get_gw_cntl()->gw_wsm;
  std::strcpy(wsm.ssid, "Home \"Net\"\\1");
  std::strcpy(wsm.passwd, "p\xC3\xA4ss word 123456");
  auto cap = start_capture({"--seconds", "20"});
  cJSON* start = mqtt51("start", "AYAbCd1234k9Z2xy", 60);
  EXPECT_EQ(thing_config_mqc_handle(start), 0);
  cJSON_Delete(start);
  EXPECT_EQ(thing_config_start("Other", "otherpass", "EUx", 60), 0);  // already sending
  cJSON* json = result(*cap, 20000);
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(text(json, "ssid"), wsm.ssid);
  EXPECT_EQ(text(json, "passwd"), wsm.passwd);
  EXPECT_EQ(text(json, "token"), "AYAbCd1234k9Z2xy");
  cJSON_Delete(json);

  cJSON* stop = mqtt51("stop", nullptr, -1);
  EXPECT_EQ(thing_config_mqc_handle(stop), 0);
  cJSON_Delete(stop);
  auto after = start_capture({"--seconds", "1"});
  json = result(*after, 10000);
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(json, "groups")->valueint, 0);
  cJSON_Delete(json);
}

// Inputs the sender refuses, and cloud messages it ignores: nothing is sent.
TEST_F(SenderTest, RefusedInputsSendNothing) {
  std::strcpy(get_gw_cntl()->gw_wsm.ssid, "HomeNet");
  const std::string ssid33(33, 's');
  const std::string passwd48(48, 'p');
  const std::string token17(17, 't');
  struct Case {
    const char* name;
    const char* ssid;
    const char* passwd;
    const char* token;
  };
  const Case cases[] = {
      {"NoSsid", nullptr, "pw", "tok"},        {"EmptySsid", "", "pw", "tok"},
      {"Ssid33", ssid33.c_str(), "pw", "tok"}, {"Password48", "Net", passwd48.c_str(), "tok"},
      {"NoToken", "Net", "pw", nullptr},       {"Token17", "Net", "pw", token17.c_str()},
  };
  auto cap = start_capture({"--seconds", "1.5"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thing_config_start(c.ssid, c.passwd, c.token, 30), -2);
  }
  for (cJSON* msg : {mqtt51("start", nullptr, 30), mqtt51("start", "AYtok", -1), mqtt51("pause", "AYtok", 30)}) {
    EXPECT_EQ(thing_config_mqc_handle(msg), 0);
    cJSON_Delete(msg);
  }
  cJSON* json = result(*cap, 10000);
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(json, "groups")->valueint, 0);
  cJSON_Delete(json);
}

// What the unit sends for another device, as 802.11 frames into the unit's
// own framework, comes out as the same credentials.
TEST_F(SenderTest, RoundTripThroughTheSnifferFramework) {
  struct Case {
    const char* ssid;
    const char* passwd;
    const char* token;
  };
  const std::string longest(47, 'k');
  const Case cases[] = {{"RoundTrip", "secret123", "AYAbCd1234k9Z2"}, {"Open", "", "EUt"}, {"L", longest.c_str(), ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ssid);
    finishes().calls.clear();
    const std::string out = testing::TempDir() + "sent_" + std::to_string(getpid()) + ".bin";
    auto cap = start_capture({"--seconds", "20", "--min-groups", "400", "--out", out});
    ASSERT_EQ(thing_config_start(c.ssid, c.passwd, c.token, 60), 0);
    cJSON* json = result(*cap, 25000);
    ASSERT_NE(json, nullptr);
    cJSON_Delete(json);
    thing_config_stop();
    const auto frames = read_frames(out);
    std::remove(out.c_str());
    ASSERT_GE(frames.size(), 400u);
    wf_nw_wifi_switch_signal_channel_time_set(60000);
    ASSERT_EQ(wf_nw_cfg_start(on_finish), 0);
    hear(frames);
    ASSERT_TRUE(zubo_test::wait_for([] { return !finish_calls().empty(); }, 10000));
    const Finish f = finish_calls()[0];
    EXPECT_EQ(f.type, WF_NW_CFG_EZ);
    EXPECT_STREQ(f.result.ssid, c.ssid);
    EXPECT_STREQ(f.result.passwd, c.passwd);
    EXPECT_STREQ(f.result.token, c.token);
    wf_nw_cfg_stop();
    forget_air();
  }
}

// The groups on the wire for "abcde" and "secret123": the SSID in 6 groups
// whose last carries 0 as x, the password as its known ciphertext.
TEST_F(SenderTest, GroupsOnTheWireMatchTheVectors) {
  const std::string out = testing::TempDir() + "vec_" + std::to_string(getpid()) + ".bin";
  auto cap = start_capture({"--seconds", "20", "--min-groups", "200", "--out", out});
  ASSERT_EQ(thing_config_start("abcde", "secret123", "AYtok", 60), 0);
  cJSON* json = result(*cap, 25000);
  ASSERT_NE(json, nullptr);
  cJSON_Delete(json);
  thing_config_stop();
  std::set<std::array<int, 3>> ssid_groups;
  std::set<std::array<int, 3>> passwd_groups;
  for (const Frame& f : read_frames(out)) {
    const std::array<int, 3> gxy = {f[16 + 3], f[16 + 4], f[16 + 5]};  // destination: address 3 to the AP
    if ((gxy[0] & 0x60) == 0x40) ssid_groups.insert(gxy);
    if ((gxy[0] & 0x60) == 0x00) passwd_groups.insert(gxy);
  }
  std::remove(out.c_str());
  EXPECT_EQ(ssid_groups, (std::set<std::array<int, 3>>{
                             {64, 5, 5}, {65, 216, 101}, {66, 133, 135}, {67, 98, 97}, {68, 100, 99}, {69, 0, 101}}));
  const uint8_t ct[16] = {0x48, 0xf2, 0x74, 0x37, 0xcd, 0xe7, 0x48, 0x67,
                          0x47, 0x48, 0xbc, 0x18, 0xc0, 0xe4, 0xb1, 0xeb};
  ASSERT_EQ(passwd_groups.size(), 11u);  // length, CRC twice, 8 pairs
  EXPECT_TRUE(passwd_groups.count({0, 16, 16}));
  for (int k = 0; k < 8; ++k) EXPECT_TRUE(passwd_groups.count({3 + k, ct[2 * k + 1], ct[2 * k]})) << k;
}

// A duration under 30 s is raised to 30 s: 3000 ticks of one datagram each,
// and the tick that passes them sends the last one.
TEST_F(SenderTest, ShortDurationRunsThirtySecondsOfTicks) {
  auto cap = start_capture({"--seconds", "100", "--min-groups", "1000000", "--idle", "3"});
  ASSERT_EQ(thing_config_start("HomeNet", "secret123", "AYtok", 10), 0);
  cJSON* json = result(*cap, 100000);
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(json, "groups")->valueint, 3001);
  cJSON_Delete(json);
}

}  // namespace
}  // namespace air_test
