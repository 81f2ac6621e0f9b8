// AP-mode provisioning: tools/phone sends the credentials to UDP 6669 across the
// namespaces; bad datagrams keep the listener running; acceptance ends it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tests/lan_ctl/lan_world.h"
#include "tests/support/wait.h"

namespace lan_test {
namespace {

using zubo_test::Json;

struct Got {
  std::string ssid, passwd, token;
};
std::mutex g_lock;
std::vector<Got> g_got;
std::atomic<int> g_result{0};      // what the finish callback answers
std::atomic<bool> g_stop_in_cb{false};

int finish(const char* ssid, const char* passwd, const char* token) {
  {
    std::lock_guard lock(g_lock);
    g_got.push_back({ssid, passwd != nullptr ? passwd : "<null>", token});
  }
  const int rc = g_result.load();
  // The device core stops the listener from here once it took the credentials.
  if (rc == 0 && g_stop_in_cb.load()) lan_ap_nw_cfg_stop();
  return rc;
}

size_t got_count() {
  std::lock_guard lock(g_lock);
  return g_got.size();
}

// Whether UDP 6669 is free in the device's namespace.
bool port_free() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(LAN_AP_PORT);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

void send_raw(const std::vector<uint8_t>& bytes) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(LAN_AP_PORT);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
}

// A plain (type 1) datagram with L as given and n payload bytes of JSON padding.
std::vector<uint8_t> datagram(uint32_t l, size_t total) {
  std::vector<uint8_t> b(total, 0x20);
  const uint8_t head[] = {0, 0, 0x55, 0xAA, 0, 0, 0, 0, 0, 0, 0, 1};
  std::copy(head, head + 12, b.begin());
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(l >> (24 - 8 * i));
  return b;
}

class LanApTest : public LanTest {
 protected:
  void SetUp() override {
    LanTest::SetUp();
    if (HasFatalFailure()) return;
    g_got.clear();
    g_result.store(0);
    g_stop_in_cb.store(false);
  }
  // tools/phone ap ARGS from the phone's namespace.
  bool phone_ap(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"ap", "--host", kDevIp};
    a.insert(a.end(), args.begin(), args.end());
    zubo_test::ChildProcess p(phone_argv(phone_ns, a));
    const Json r = parse(p.read_line(10000));
    return r && flag(r.get(), "ok");
  }
};

TEST_F(LanApTest, CredentialsReachTheFinishCallback) {
  ASSERT_EQ(lan_ap_nw_cfg_start(finish), 0);
  g_result.store(-1);  // refused: the listener keeps going
  const struct {
    const char* name;
    std::vector<std::string> args;
    Got want;
  } cases[] = {
      {"type 20", {"--ssid", "HomeNet", "--passwd", "pw-1234", "--token", "AYAbCd1234k9Z2"},
       {"HomeNet", "pw-1234", "AYAbCd1234k9Z2"}},
      {"type 1", {"--plain", "--ssid", "Cafe \"1\"", "--passwd", "x", "--token", "EUxyz"}, {"Cafe \"1\"", "x", "EUxyz"}},
      {"no password", {"--ssid", "Open", "--token", "AY1"}, {"Open", "<null>", "AY1"}},
      {"empty password", {"--ssid", "Open", "--passwd", "", "--token", "AY1"}, {"Open", "<null>", "AY1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = got_count();
    ASSERT_TRUE(phone_ap(c.args));
    ASSERT_TRUE(zubo_test::wait_for([&] { return got_count() == before + 1; }));
    std::lock_guard lock(g_lock);
    EXPECT_EQ(g_got.back().ssid, c.want.ssid);
    EXPECT_EQ(g_got.back().passwd, c.want.passwd);
    EXPECT_EQ(g_got.back().token, c.want.token);
  }
  EXPECT_FALSE(port_free());
  lan_ap_nw_cfg_stop();
  EXPECT_TRUE(port_free());
}

TEST_F(LanApTest, BadDatagramsKeepItListeningAcceptanceEndsIt) {
  g_stop_in_cb.store(true);
  ASSERT_EQ(lan_ap_nw_cfg_start(finish), 0);
  EXPECT_EQ(lan_ap_nw_cfg_start(finish), 0);  // already running: the first stays
  {
    // Under another AP key: undecryptable.
    zubo_test::ChildProcess wrong(phone_argv(phone_ns, {"--ap-const", "0000000000000000", "ap", "--host", kDevIp,
                                                        "--ssid", "Evil", "--token", "T"}));
    ASSERT_TRUE(parse(wrong.read_line(10000)));
  }
  ASSERT_TRUE(phone_ap({"--ssid", "NoToken", "--no-token"}));
  ASSERT_TRUE(phone_ap({"--plain", "--ssid", "NoToken", "--no-token"}));
  const std::vector<std::vector<uint8_t>> ignored = {
      datagram(8, 23),                  // short
      datagram(300, 256),               // L beyond the datagram
      datagram(241, 256),               // L + 16 one beyond
      datagram(7, 24),                  // L below 8
      datagram(0xFFFFFFF0, 64),
      std::vector<uint8_t>(400, 0x55),  // oversized garbage
  };
  for (const auto& d : ignored) send_raw(d);
  // Datagrams are handled in order: when this one arrives the others were seen.
  ASSERT_TRUE(phone_ap({"--ssid", "Good", "--passwd", "pw", "--token", "AY1"}));
  ASSERT_TRUE(zubo_test::wait_for([] { return got_count() == 1; }));
  {
    std::lock_guard lock(g_lock);
    EXPECT_EQ(g_got[0].ssid, "Good");
  }
  // Acceptance (and the stop from the callback) ended the listener.
  EXPECT_TRUE(zubo_test::wait_for(port_free));
  ASSERT_TRUE(phone_ap({"--ssid", "Late", "--token", "AY2"}));
  EXPECT_FALSE(zubo_test::wait_for([] { return got_count() > 1; }, 300));
  // A new start listens again.
  ASSERT_EQ(lan_ap_nw_cfg_start(finish), 0);
  ASSERT_TRUE(phone_ap({"--ssid", "Again", "--token", "AY3"}));
  EXPECT_TRUE(zubo_test::wait_for([] { return got_count() == 2; }));
}

TEST_F(LanApTest, StopFromAnotherThreadWhileIdle) {
  ASSERT_EQ(lan_ap_nw_cfg_start(finish), 0);
  EXPECT_FALSE(port_free());
  lan_ap_nw_cfg_stop();
  EXPECT_TRUE(port_free());
  lan_ap_nw_cfg_stop();  // none runs
  EXPECT_EQ(lan_ap_nw_cfg_start(nullptr), UNI_MALLOC_FAILED);
}

}  // namespace
}  // namespace lan_test
