// The device control record: network status codes and their fold, the "router" log
// sequence, connection events, extended status, address queries and small accessors.
// The MQTT link the status reads is the real cloud connection to a mosquitto in the
// test's own network namespace.
#include "zubo_iot_sdk/gw_cntl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <fstream>
#include <memory>

#include "tests/mqtt_client/mqtt_peers.h"
#include "tests/support/netns.h"
#include "tests/support/p2p_password.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/sys_timer.h"
#include "zubo_iot_sdk/gw_nw_stat.h"
#include "zubo_iot_sdk/mqc_app.h"

namespace {

// The radio as the WiFi hooks report it.
struct Radio {
  static inline WfWorkMode mode = WWM_STATION;
  static inline int station = 0;
  static inline int rc = 0;  // result of every hook
  // Each hook that reads Radio returns rc, so setting rc makes the IP, work-mode, RSSI and station
  // queries fail together.
  static inline int8_t rssi = -55;
};

// Positional initialiser, so the order must follow WfHooks; the hooks not used here return -1
// without touching their arguments.
const WfHooks kRadioHooks = {
    [](ApInfo**, uint32_t*) { return -1; },
    [](const char*, ApInfo**) { return -1; },
    [](ApInfo*) { return -1; },
    [](uint8_t) { return -1; },
    [](uint8_t*) { return -1; },
    [](bool, SnifferCallback) { return -1; },
    [](int wf, NwIp* ip) {
      // Writes a fixed address for the station interface, so gw_get_ip can be checked against it.
      std::strcpy(ip->ip, wf == WF_STATION ? "192.168.1.20" : "?");
      return Radio::rc;
    },
    [](int, NwMac*) { return -1; },
    [](int, const NwMac*) { return -1; },
    [](WfWorkMode) { return -1; },
    [](WfWorkMode* m) { *m = Radio::mode; return Radio::rc; },
    [](const char*, const char*) { return -1; },
    [] { return -1; },
    [](int8_t* r) { *r = Radio::rssi; return Radio::rc; },
    [](int* s) { *s = Radio::station; return Radio::rc; },
    [](const WfApCfg*) { return -1; },
    [] { return -1; },
    [](const char*) { return -1; },
};

std::vector<std::string> g_lines;
// The status values passed to nw_stat_cb, in order.
std::vector<int> g_events;

// The cloud connection of the MQTT layer over the plain port to a broker that takes
// anyone: online and offline by starting and stopping the broker.
class CloudLink {
 public:
  CloudLink() {
    EXPECT_EQ(system_timer_init(), 0);
    EXPECT_EQ(cmmod_init(), 0);
    unw_init_dns_cache();
    g_mqtt_timing.resp_timeout_ms = 2000;
    g_mqtt_timing.backoff_base_ms = 50;
    g_mqtt_timing.backoff_rand_ms = 100;
    g_mqtt_timing.backoff_step_ms = 10;
    g_mqtt_timing.retry_pause_ms = 50;
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "allow_anonymous true\npersistence false\nlog_dest none\nlistener " << MQC_PLAIN_PORT << " 127.0.0.1\n";
    if (getuid() == 0) conf << "user root\n";
  }

  // Brings the connection to the state asked for; the radio is a connected station
  // while it connects.
  void set_online(bool online) {
    // Nothing is done when the link is already in the state asked for.
    if (online == mqc_get_alive()) return;
    if (!online) {
      // Destroying the child stops the broker, and the wait then lasts until the MQTT layer
      // notices the loss.
      broker_.reset();
      ASSERT_TRUE(zubo_test::wait_for([] { return !mqc_get_alive(); }, 20000));
      return;
    }
    broker_ = std::make_unique<mqtt_test::Child>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"}, false);
    ASSERT_TRUE(zubo_test::wait_for([] { return mqtt_test::port_open(MQC_PLAIN_PORT); }));
    GwCntl* gw = get_gw_cntl();
    // Saves the extended status, nc_tp and radio state, then sets a connected station with a
    // normal status so the connect can proceed, and restores them once the link is alive.
    const uint8_t ext = get_gw_ext_stat();
    const uint8_t nc_tp = get_gw_nc_tp();
    const WfWorkMode mode = Radio::mode;
    const int station = Radio::station;
    set_gw_ext_stat(EXT_STAT_NORMAL);
    set_gw_nc_tp(6);
    Radio::mode = WWM_STATION;
    Radio::station = WF_STATION_GOT_IP;
    // Identity, key, broker address, activation and the P2P password are set and the MQTT app
    // started only once; later calls just restart the broker and wait for the reconnect.
    if (!started_) {
      std::strcpy(gw->gw_if.id, "6c0gwcntl00001");
      std::strcpy(gw->gw_ai.key, "0123456789abcdef");
      std::strcpy(gw->gw_ai.mq_url, "127.0.0.1");
      set_gw_wsm_stat(GW_ACTIVATED);
      // The camera's P2P password is stored: the connect permission needs no cloud.
      ASSERT_EQ(zubo_test::store_p2p_password_in_temp_root("gw_cntl_db"), 0);
      ASSERT_EQ(mqc_app_init(0), 0);
      started_ = true;
    }
    ASSERT_TRUE(zubo_test::wait_for([] { return mqc_get_alive(); }, 20000));
    set_gw_ext_stat(ext);
    set_gw_nc_tp(nc_tp);
    Radio::mode = mode;
    Radio::station = station;
  }

 private:
  // Initialised before the constructor body runs, which writes mosquitto.conf into this directory.
  std::string dir_ = mqtt_test::temp_dir();
  std::unique_ptr<mqtt_test::Child> broker_;
  bool started_ = false;
};

struct GwCntlTest : ::testing::Test {
  GwCntl* gw = get_gw_cntl();

  void SetUp() override {
    // Each test gets its own network namespace, so the broker's port and the loopback are private
    // to it.
    ASSERT_TRUE(zubo_test::enter_new_netns());
    // Every log line is kept, and router_sequences() searches them.
    ASSERT_EQ(uni_log_create_manage(LOG_LEVEL_TRACE, 1024, [](const char* l) { g_lines.emplace_back(l); }), 0);
    ASSERT_EQ(CreateMutexAndInit(&gw->mutex), 0);
    wf_register_hooks(&kRadioHooks);
  }

  // Counts the log lines containing "seq: 11", the marker of a router-loss sequence.
  int router_sequences() const {
    int n = 0;
    for (const auto& l : g_lines) n += l.find("seq: 11") != std::string::npos;
    return n;
  }
};

struct StatusCase {
  uint8_t ext_stat;
  WfWorkMode mode;
  uint8_t nc_tp;
  int station;
  bool online;
  // The value expected from get_wf_gw_nw_status, while fold is the value expected from
  // get_gw_nw_stat.
  uint8_t code;
  int fold;
};

// Holds only while nothing has written the record: a zero record reads as status 2 and fold 1, and
// a null out-pointer returns -2.
TEST(GwCntlBareTest, BeforeInitEverythingIsZero) {
  GwCntl zero{};
  EXPECT_EQ(std::memcmp(get_gw_cntl(), &zero, sizeof zero), 0);
  uint8_t stat = 0xFF;
  EXPECT_EQ(get_wf_gw_nw_status(&stat), 0);
  EXPECT_EQ(stat, 2);
  EXPECT_EQ(get_gw_nw_stat(), 1);
  EXPECT_EQ(get_gw_ext_stat(), 0);
  EXPECT_EQ(get_wf_gw_nw_status(nullptr), -2);
}

TEST_F(GwCntlTest, StatusTable) {
  CloudLink link;
  // In this table, codes 0, 1 and 5 fold to 0; codes 2, 3, 4 and 6 fold to 1; and codes 7 through
  // 10 and 13 fold to 2. For example, a normal station with nc_tp 3 and station 2 while offline
  // gives 5, with station 6 it gives 6, and online with nc_tp 2 it gives 7.
  const StatusCase cases[] = {
      {EXT_STAT_INVALID, WWM_STATION, 6, 6, true, 2, 1},
      {EXT_STAT_RETRY_OVER, WWM_STATION, 6, 6, false, 9, 2},
      {EXT_STAT_BOUND, WWM_LOWPOWER, 0, 0, false, 13, 2},
      {EXT_STAT_NORMAL, WWM_LOWPOWER, 6, 6, true, 0, 0},
      {EXT_STAT_NORMAL, WWM_STATION, 0, 6, true, 0, 0},
      {EXT_STAT_NORMAL, WWM_STATION, 1, 6, true, 1, 0},
      {EXT_STAT_NORMAL, WWM_SNIFFER, 6, 6, true, 1, 0},
      {EXT_STAT_NORMAL, WWM_SOFTAP, 2, 6, true, 2, 1},
      {EXT_STAT_NORMAL, WWM_STATIONAP, 2, 6, true, 2, 1},
      {EXT_STAT_NORMAL, WWM_SOFTAP, 4, 6, true, 3, 1},
      {EXT_STAT_NORMAL, WWM_STATIONAP, 4, 0, false, 3, 1},
      {EXT_STAT_NORMAL, WWM_STATIONAP, 4, 6, false, 4, 1},
      {EXT_STAT_NORMAL, WWM_STATIONAP, 4, 6, true, 8, 2},
      {EXT_STAT_NORMAL, WWM_STATION, 3, 2, false, 5, 0},
      {EXT_STAT_NORMAL, WWM_STATION, 3, 6, false, 6, 1},
      {EXT_STAT_NORMAL, WWM_STATION, 2, 6, true, 7, 2},
      {EXT_STAT_P2P_PWD_FAIL, WWM_STATION, 6, 6, false, 10, 2},
      {EXT_STAT_P2P_PWD_FAIL, WWM_STATION, 6, 6, true, 7, 2},
      {EXT_STAT_UPGRADING, WWM_STATION, 6, 6, true, 7, 2},
  };
  for (const StatusCase& c : cases) {
    // Done first because set_online restores the previous extended status, nc_tp and radio state
    // when it returns, so the case's values are set after it.
    link.set_online(c.online);
    set_gw_ext_stat(c.ext_stat);
    set_gw_nc_tp(c.nc_tp);
    Radio::mode = c.mode;
    Radio::station = c.station;
    uint8_t stat = 0xFF;
    const std::string what = "ext " + std::to_string(c.ext_stat) + " mode " + std::to_string(c.mode) + " nc_tp " +
                             std::to_string(c.nc_tp) + " station " + std::to_string(c.station) + " online " +
                             std::to_string(c.online);
    EXPECT_EQ(get_wf_gw_nw_status(&stat), 0) << what;
    EXPECT_EQ(stat, c.code) << what;
    EXPECT_EQ(get_gw_nw_stat(), c.fold) << what;
  }
}

TEST_F(GwCntlTest, WifiFailureIsReturnedAndFoldsToNoNetwork) {
  set_gw_ext_stat(EXT_STAT_NORMAL);
  set_gw_nc_tp(6);
  Radio::rc = -7;
  uint8_t stat = 0;
  // A failing radio hook's code is passed through as the status result and folds to 0.
  EXPECT_EQ(get_wf_gw_nw_status(&stat), -7);
  EXPECT_EQ(get_gw_nw_stat(), 0);
  NwIp ip{};
  EXPECT_EQ(gw_get_ip(&ip), -7);
  // Radio is static and outlives the test, so rc is put back for the tests that follow.
  Radio::rc = 0;
}

TEST_F(GwCntlTest, LosingTheRouterAfterBeingOnlineRecordsOneSequence) {
  CloudLink link;
  link.set_online(true);
  set_gw_ext_stat(EXT_STAT_NORMAL);
  set_gw_nc_tp(6);
  Radio::mode = WWM_STATION;
  Radio::station = 6;
  uint8_t stat = 0;
  ASSERT_EQ(get_wf_gw_nw_status(&stat), 0);
  // Online as a connected station gives 7, and losing the station then gives 5 and logs one
  // sequence.
  ASSERT_EQ(stat, 7);
  Radio::station = 0;
  ASSERT_EQ(get_wf_gw_nw_status(&stat), 0);
  ASSERT_EQ(stat, 5);
  EXPECT_EQ(router_sequences(), 1);
  ASSERT_EQ(get_wf_gw_nw_status(&stat), 0);
  EXPECT_EQ(router_sequences(), 1);  // already offline
  // Connected but not online (6) and then lost: not a drop from online.
  Radio::station = 6;
  // The station is still connected but the link goes offline, so the loss that follows starts from
  // 6 rather than from online.
  link.set_online(false);
  ASSERT_EQ(get_wf_gw_nw_status(&stat), 0);
  Radio::station = 0;
  ASSERT_EQ(get_wf_gw_nw_status(&stat), 0);
  EXPECT_EQ(router_sequences(), 1);
}

TEST_F(GwCntlTest, MqttConnectionEvents) {
  // Returns 0 even when no callback is set.
  EXPECT_EQ(gw_mqtt_conn_notify(1), 0);  // no callback: nothing to tell
  gw->nw_stat_cb = [](int s) { g_events.push_back(s); };
  EXPECT_EQ(gw_mqtt_conn_notify(1), 0);
  EXPECT_EQ(gw_mqtt_conn_notify(0), 0);
  // Connected (1) is reported as 11 and disconnected (0) as 12.
  EXPECT_EQ(g_events, (std::vector<int>{11, 12}));
}

TEST_F(GwCntlTest, ExtendedStatusUnderItsMutex) {
  EXPECT_EQ(set_gw_ext_stat(EXT_STAT_BOUND), 0);
  EXPECT_EQ(get_gw_ext_stat(), EXT_STAT_BOUND);
  EXPECT_EQ(gw->ext_stat, EXT_STAT_BOUND);
}

TEST_F(GwCntlTest, AddressAndSignalQueries) {
  set_gw_ext_stat(EXT_STAT_NORMAL);
  set_gw_nc_tp(6);
  Radio::station = 6;
  NwIp ip{};
  // A null out-pointer returns -2 before any hook is called.
  EXPECT_EQ(gw_get_ip(nullptr), -2);
  ASSERT_EQ(gw_get_ip(&ip), 0);
  EXPECT_STREQ(ip.ip, "192.168.1.20");
  int8_t rssi = 1;
  EXPECT_EQ(gw_get_rssi(nullptr), -2);
  ASSERT_EQ(gw_get_rssi(&rssi), 0);
  EXPECT_EQ(rssi, -55);
  Radio::rc = -3;
  // The RSSI hook's error code is returned as it stands.
  EXPECT_EQ(gw_get_rssi(&rssi), -3);
  Radio::rc = 0;
}

TEST_F(GwCntlTest, FirmwareTypeConversionsBothWays) {
  const uint8_t sdk[] = {0, 1, 2, 3, 4};
  // Pairs by index: SDK type i maps to cloud[i], and the conversion back returns sdk[i].
  const uint8_t cloud[] = {0, 9, 3, 4, 1};
  for (int i = 0; i < 5; ++i) {
    uint8_t out = 0xFF;
    ASSERT_EQ(gw_get_cloud_fw_tp(sdk[i], &out), 0);
    EXPECT_EQ(out, cloud[i]);
    ASSERT_EQ(gw_get_local_fw_tp(cloud[i], &out), 0);
    EXPECT_EQ(out, sdk[i]);
  }
  uint8_t out = 0xAB;
  // An unknown type on either side returns -2 and leaves out unchanged.
  EXPECT_EQ(gw_get_cloud_fw_tp(5, &out), -2);
  EXPECT_EQ(gw_get_local_fw_tp(2, &out), -2);
  EXPECT_EQ(out, 0xAB);
  EXPECT_EQ(sizeof tp_chg, 10u);
}

TEST_F(GwCntlTest, LocalKeyCrcAndMarkers) {
  std::strcpy(gw->gw_ai.lckey, "123456789");
  uint32_t crc = 0;
  ASSERT_EQ(get_local_key_crc(&crc), 0);
  EXPECT_EQ(crc, 0xCBF43926u);  // the CRC-32 check value
  std::memset(gw->gw_ai.lckey, 'k', sizeof gw->gw_ai.lckey);  // no NUL: bounded by the field
  // Only the return code is checked: the read must stay within the field even with no terminating
  // NUL.
  ASSERT_EQ(get_local_key_crc(&crc), 0);
  int marker = 0;
  EXPECT_EQ(get_fk_marker(), nullptr);
  set_fk_marker(&marker);
  EXPECT_EQ(get_fk_marker(), &marker);
  gw->gw_if.abi = 2;
  // The accessor returns the abi field of gw_if.
  EXPECT_EQ(get_gw_abi(), 2);
  set_gw_wsm_stat(GW_ACTIVATED);
  EXPECT_EQ(gw->gw_wsm.stat, GW_ACTIVATED);
}

}  // namespace
