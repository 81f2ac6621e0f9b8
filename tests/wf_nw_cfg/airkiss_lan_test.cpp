// AirKiss on the LAN, in a network namespace of the test with a veth pair:
// the finish notices and the discovery packet as broadcasts crossing the pair,
// and the responder that waits for the app's start message.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/support/wait.h"
#include "zubo_iot_sdk/wf_nw_cfg.h"

namespace {

class AirkissLanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zubo_test::enter_new_netns());
    int status = 0;
    zubo_test::command_output(
        "ip link add wfa type veth peer name wfb && ip addr add 192.0.2.1/24 dev wfa && "
        "ip addr add 192.0.2.2/24 dev wfb && ip link set wfa up && ip link set wfb up && ip route add default dev wfa "
        "&& "
        "sysctl -qw net.ipv4.conf.wfb.accept_local=1 net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.wfb.rp_filter=0",
        &status);
    ASSERT_EQ(status, 0);
  }
};

// A socket receiving on a port only what crossed the pair into wfb.
int listener(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "wfb", 4);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Datagrams arriving within ms of each other.
std::vector<std::vector<uint8_t>> receive_all(int fd, int ms) {
  std::vector<std::vector<uint8_t>> out;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, ms) > 0) {
    uint8_t buf[2048];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) break;
    out.emplace_back(buf, buf + n);
  }
  return out;
}

TEST_F(AirkissLanTest, FinishNoticeIsTheRandomByteTenTimes) {
  const int fd = listener(AK_LAN_NOTICE_PORT);
  ASSERT_EQ(ak_lan_nwc_fin_inform(0x5A), 0);
  const auto got = receive_all(fd, 1000);
  close(fd);
  ASSERT_EQ(got.size(), 10u);
  for (const auto& d : got) EXPECT_EQ(d, (std::vector<uint8_t>{0x5A}));
}

// The length field is the whole packet, whatever the lengths of type and id;
// the packet is built once.
TEST_F(AirkissLanTest, DiscoveryPacketCarriesItsOwnLength) {
  EXPECT_EQ(ak_lan_disc_pack_send(), -2);  // nothing built yet
  const std::string type = "gh_" + std::string(200, 'a');
  const std::string id = "dev\"id\\1";
  ASSERT_EQ(ak_lan_disc_pack_init(type.c_str(), id.c_str()), 0);
  ASSERT_EQ(ak_lan_disc_pack_init("other", "other"), 0);
  const int fd = listener(AK_LAN_DISC_PORT);
  ASSERT_EQ(ak_lan_disc_pack_send(), 0);
  const auto got = receive_all(fd, 1000);
  close(fd);
  ASSERT_EQ(got.size(), 1u);
  const auto& p = got[0];
  ASSERT_GT(p.size(), 16u);
  const std::vector<uint8_t> head(p.begin(), p.begin() + 10);
  EXPECT_EQ(head, (std::vector<uint8_t>{0xFD, 0x01, 0xFE, 0xFC, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(static_cast<size_t>(p[10] << 8 | p[11]), p.size());
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.begin() + 16), (std::vector<uint8_t>{0x00, 0x00, 0x10, 0x02}));
  const std::string json(p.begin() + 16, p.end());
  EXPECT_EQ(json, "{\"deviceInfo\":{\"deviceType\":\"" + type + "\",\"deviceId\":\"dev\\\"id\\\\1\"}}");
}

// The responder ignores datagrams without the prefix or with another command,
// and ends at the app's start message (command 1 or 2).
TEST_F(AirkissLanTest, ResponderWaitsForTheAppsStartMessage) {
  auto message = [](std::vector<uint8_t> prefix, uint8_t cmd) {
    std::vector<uint8_t> m = prefix;
    m.resize(12, 0);
    m.insert(m.end(), {0, 0, 0, cmd});
    m.resize(40, 0x20);
    return m;
  };
  const std::vector<uint8_t> ok_prefix = {0xFD, 0x01, 0xFE, 0xFC};
  for (const uint8_t good_cmd : {1, 2}) {
    SCOPED_TRACE(good_cmd);
    std::thread responder(ak_lan_rev_active_task, nullptr);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(AK_LAN_DISC_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::vector<std::vector<uint8_t>> ignored = {
        message({0xFD, 0x01, 0xFE, 0xFD}, 1), message(ok_prefix, 3), message(ok_prefix, 0), {0xFD, 0x01, 0xFE, 0xFC}};
    // Once the responder holds the port, a plain bind to it fails.
    ASSERT_TRUE(zubo_test::wait_for([&] {
      const int probe = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(AK_LAN_DISC_PORT);
      const bool taken = bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0;
      close(probe);
      return taken;
    }));
    ASSERT_TRUE(zubo_test::wait_for([] { return ak_lan_get_airlink_stat() == 0; }));
    for (const auto& m : ignored) sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // A datagram taken as the start message would end the responder at once.
    EXPECT_FALSE(zubo_test::wait_for([] { return ak_lan_get_airlink_stat() != 0; }, 300));
    const auto start = message(ok_prefix, good_cmd);
    EXPECT_TRUE(zubo_test::wait_for([&] {
      sendto(fd, start.data(), start.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      return ak_lan_get_airlink_stat() == 1;
    }));
    responder.join();
    close(fd);
  }
}

}  // namespace
