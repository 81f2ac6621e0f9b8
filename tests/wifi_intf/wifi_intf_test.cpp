/*
 * Tests the adapter that passes Wi-Fi calls on to a registered hook table. The fake hooks log each
 * call as a line of text in FakeRadio::calls, and the tests compare that log with the expected
 * sequence. Bad arguments are expected to return -2 before any hook is reached, and calls made
 * with no hooks return -1. Scans made in sniffer or low-power mode switch the radio mode and then
 * restore it. The bare test expects that no hooks have been registered yet. It therefore relies on
 * running before any WifiIntfTest, because the fixture registers hooks and never removes them.
 */
#include "zubo_adapter/wifi_intf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// A fake application: records every hook call as text.
struct FakeRadio {
  // Hook calls in the order they were made. SetUp clears the log after registering, so each test
  // starts with an empty log.
  static inline std::vector<std::string> calls;
  // What the get_mode hook reports. The set_mode hook updates it, so a mode the adapter sets is
  // what it reads back. It is static and carries over between tests, so each test that depends on
  // it sets it first.
  static inline WfWorkMode mode = WWM_STATION;
  // Return value of the sniffer hook. A test sets it to -1 to make enabling the sniffer fail.
  static inline int sniffer_rc = 0;

  static void log(const std::string& call) { calls.push_back(call); }
};

// Two distinct callbacks, so the log can show which one the adapter passed to the sniffer hook.
void frame_a(const uint8_t*, uint16_t) {}
void frame_b(const uint8_t*, uint16_t) {}

// Turns a callback pointer into a label for the log: "a", "b", "null", or "?" for any other
// pointer.
std::string cb_name(SnifferCallback cb) {
  if (cb == frame_a) return "a";
  if (cb == frame_b) return "b";
  return cb == nullptr ? "null" : "?";
}

// The one AP that both scan hooks hand back. Tests check that the adapter returns this exact
// pointer.
ApInfo g_ap{};

// Positional initialisation, so the lambdas must follow the field order of WfHooks. The fakes
// report fixed values: channel 6, RSSI 70 and station status 6.
const WfHooks kFakeHooks = {
    [](ApInfo** aps, uint32_t* num) { FakeRadio::log("all_scan"); *aps = &g_ap; *num = 1; return 0; },
    [](const char* ssid, ApInfo** ap) { FakeRadio::log(std::string("scan ") + ssid); *ap = &g_ap; return 0; },
    [](ApInfo*) { FakeRadio::log("release"); return 0; },
    [](uint8_t chan) { FakeRadio::log("channel " + std::to_string(chan)); return 0; },
    [](uint8_t* chan) { FakeRadio::log("get_channel"); *chan = 6; return 0; },
    [](bool en, SnifferCallback cb) {
      // The log shows both the direction and the callback, for example "sniffer off a".
      FakeRadio::log(std::string("sniffer ") + (en ? "on " : "off ") + cb_name(cb));
      return FakeRadio::sniffer_rc;
    },
    [](int, NwIp*) { FakeRadio::log("get_ip"); return 0; },
    [](int, NwMac*) { FakeRadio::log("get_mac"); return 0; },
    [](int, const NwMac*) { FakeRadio::log("set_mac"); return 0; },
    [](WfWorkMode m) { FakeRadio::log("mode " + std::to_string(m)); FakeRadio::mode = m; return 0; },
    [](WfWorkMode* m) { FakeRadio::log("get_mode"); *m = FakeRadio::mode; return 0; },
    [](const char* ssid, const char*) { FakeRadio::log(std::string("connect ") + ssid); return 0; },
    [] { FakeRadio::log("disconnect"); return 0; },
    [](int8_t* rssi) { FakeRadio::log("rssi"); *rssi = 70; return 0; },
    [](int* stat) { FakeRadio::log("status"); *stat = 6; return 0; },
    [](const WfApCfg*) { FakeRadio::log("ap_start"); return 0; },
    [] { FakeRadio::log("ap_stop"); return 0; },
    [](const char* code) { FakeRadio::log(std::string("country ") + code); return 0; },
};

struct WifiIntfTest : ::testing::Test {
  void SetUp() override {
    wf_register_hooks(&kFakeHooks);
    FakeRadio::calls.clear();
  }
};

// No fixture is used here, so no hooks are registered. Every call returns -1, including calls
// whose arguments are valid.
TEST(WifiIntfBareTest, WithoutHooksEveryCallFails) {
  uint8_t chan = 0;
  EXPECT_EQ(wf_get_cur_channel(&chan), -1);
  EXPECT_EQ(wf_wk_mode_set(WWM_STATION), -1);
  ApInfo* ap = nullptr;
  EXPECT_EQ(wf_assign_ap_scan("home", &ap), -1);
}

// Each entry passes a null output or a null SSID. A -2 result together with an empty log shows
// that the check runs before the hook is called.
TEST_F(WifiIntfTest, NullOutputsAreRefusedBeforeTheHook) {
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"all_ap_scan", [] { uint32_t n; return wf_all_ap_scan(nullptr, &n); }},
      {"assign_ap_scan", [] { return wf_assign_ap_scan("x", nullptr); }},
      {"assign_ap_scan ssid", [] { ApInfo* ap; return wf_assign_ap_scan(nullptr, &ap); }},
      {"release_ap", [] { return wf_release_ap(nullptr); }},
      {"get_cur_channel", [] { return wf_get_cur_channel(nullptr); }},
      {"get_ip", [] { return wf_get_ip(WF_STATION, nullptr); }},
      {"get_mac", [] { return wf_get_mac(WF_STATION, nullptr); }},
      {"set_mac", [] { return wf_set_mac(WF_STATION, nullptr); }},
      {"wk_mode_get", [] { return wf_wk_mode_get(nullptr); }},
      {"rssi", [] { return wf_station_get_conn_ap_rssi(nullptr); }},
      {"status", [] { return wf_station_stat_get(nullptr); }},
      {"ap_start", [] { return wf_ap_start(nullptr); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), -2) << name;
  EXPECT_TRUE(FakeRadio::calls.empty());
}

// Channel 11 is set, but the read returns the fake's 6. This shows the read goes to the hook and
// not to a value the adapter kept.
TEST_F(WifiIntfTest, PassThroughCallsReachTheirHooks) {
  uint8_t chan = 0;
  EXPECT_EQ(wf_set_cur_channel(11), 0);
  EXPECT_EQ(wf_get_cur_channel(&chan), 0);
  EXPECT_EQ(chan, 6);
  int stat = 0;
  EXPECT_EQ(wf_station_stat_get(&stat), 0);
  EXPECT_EQ(stat, 6);
  EXPECT_EQ(wf_station_disconnect(), 0);
  EXPECT_EQ(wf_ap_stop(), 0);
  EXPECT_EQ(FakeRadio::calls,
            (std::vector<std::string>{"channel 11", "get_channel", "status", "disconnect", "ap_stop"}));
}

// The refused enable keeps frame_a remembered, so the scan pauses and resumes with "a". Modes are
// logged as numbers: the scan runs in mode 2, and then the sniffer mode (1) is restored before the
// sniffer is turned back on.
TEST_F(WifiIntfTest, ScanWhileSniffingPausesAndResumesTheSniffer) {
  FakeRadio::mode = WWM_SNIFFER;
  ASSERT_EQ(wf_sniffer_set(true, frame_a), 0);
  FakeRadio::sniffer_rc = -1;
  EXPECT_EQ(wf_sniffer_set(true, frame_b), -1);  // refused: frame_a stays remembered
  FakeRadio::sniffer_rc = 0;
  FakeRadio::calls.clear();
  ApInfo* ap = nullptr;
  ASSERT_EQ(wf_assign_ap_scan("home", &ap), 0);
  EXPECT_EQ(ap, &g_ap);
  EXPECT_EQ(FakeRadio::calls,
            (std::vector<std::string>{"get_mode", "sniffer off a", "mode 2", "scan home", "mode 1",
                                      "sniffer on a"}));
}

// Low power (logged as 0) is switched to mode 2 for the scan and then restored. Station and SoftAP
// are scanned without any mode change. In every case the fake's mode ends where it started.
TEST_F(WifiIntfTest, ScanLeavesLowPowerAndStationModeAsFound) {
  struct Case {
    WfWorkMode mode;
    std::vector<std::string> calls;
  } cases[] = {
      {WWM_LOWPOWER, {"get_mode", "mode 2", "scan net", "mode 0"}},
      {WWM_STATION, {"get_mode", "scan net"}},
      {WWM_SOFTAP, {"get_mode", "scan net"}},
  };
  for (const Case& c : cases) {
    FakeRadio::mode = c.mode;
    FakeRadio::calls.clear();
    ApInfo* ap = nullptr;
    EXPECT_EQ(wf_assign_ap_scan("net", &ap), 0);
    EXPECT_EQ(FakeRadio::calls, c.calls) << "mode " << c.mode;
    EXPECT_EQ(FakeRadio::mode, c.mode);
  }
}

// Accepted: a 32-byte SSID, passwords of 8 to 63 characters, 64 hex characters, and an empty or
// null password. An empty SSID is accepted only with no password. Refused: a null SSID, a 33-byte
// SSID, 7 or 64 characters, 64 non-hex characters, and a newline.
TEST_F(WifiIntfTest, StationCredentialsAreChecked) {
  const std::string s32(32, 's');
  const std::string p63(63, 'p');
  const std::string hex64(64, 'a');
  const std::string s33(33, 's');
  const std::string p64(64, 'p');
  const std::string g64(64, 'g');
  struct Case {
    const char* ssid;
    const char* passwd;
    int want;
  } cases[] = {
      {"home", "12345678", 0},     {s32.c_str(), p63.c_str(), 0}, {"home", hex64.c_str(), 0},
      {"home", "", 0},             {"home", nullptr, 0},          {"", "12345678", -2},
      {"", "", 0},                 {"", nullptr, 0},  // no network to join: a wired unit's binding
      {nullptr, "12345678", -2},   {s33.c_str(), "12345678", -2},
      {"home", "1234567", -2},     {"home", p64.c_str(), -2},
      {"home", g64.c_str(), -2}, {"home", "pass\nword", -2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wf_station_connect(c.ssid, c.passwd), c.want)
        << (c.ssid ? c.ssid : "null") << " / " << (c.passwd ? c.passwd : "null");
  }
  // Exactly the seven accepted cases reach the connect hook. None of the refused ones do.
  EXPECT_EQ(FakeRadio::calls.size(), 7u);
}

// The copy is cut at the buffer size, but s_len and p_len keep the full length. So a 33-byte SSID
// arrives with s_len 33, and the adapter must refuse it by length.
WfApCfg ap_cfg(const std::string& ssid, const std::string& passwd, uint8_t md) {
  WfApCfg cfg{};
  memcpy(cfg.ssid, ssid.data(), std::min<size_t>(ssid.size(), WF_SSID_MAX));
  cfg.s_len = static_cast<uint8_t>(ssid.size());
  memcpy(cfg.passwd, passwd.data(), std::min<size_t>(passwd.size(), WF_PASSWD_MAX));
  cfg.p_len = static_cast<uint8_t>(passwd.size());
  cfg.md = md;
  return cfg;
}

// WPA2 needs a longer password than "short". An empty SSID and a 33-byte SSID are refused. Only
// the two valid configurations reach the hook.
TEST_F(WifiIntfTest, SoftApAndCountryCodeAreChecked) {
  struct Case {
    WfApCfg cfg;
    int want;
  } cases[] = {
      {ap_cfg("Varnelio-1A2B", "", WF_AP_OPEN), 0},
      {ap_cfg("Varnelio-1A2B", "secret99", WF_AP_WPA2), 0},
      {ap_cfg("Varnelio-1A2B", "short", WF_AP_WPA2), -2},
      {ap_cfg("", "", WF_AP_OPEN), -2},
      {ap_cfg(std::string(33, 'x'), "", WF_AP_OPEN), -2},
  };
  for (const Case& c : cases) EXPECT_EQ(wf_ap_start(&c.cfg), c.want);
  for (const char* code : {"EU", "cn"}) EXPECT_EQ(wf_set_country_code(code), 0) << code;
  // Country codes must be exactly two letters in either case: one letter, three letters, a digit
  // and an empty code are all refused.
  for (const char* code : {"E", "EUR", "1A", ""}) EXPECT_EQ(wf_set_country_code(code), -2) << code;
  EXPECT_EQ(wf_set_country_code(nullptr), -2);
  EXPECT_EQ(FakeRadio::calls,
            (std::vector<std::string>{"ap_start", "ap_start", "country EU", "country cn"}));
}

}  // namespace
