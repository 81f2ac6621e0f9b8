// The NAT detector tells all nine NAT classes apart: a device namespace behind an
// nftables NAT box whose mapping and filtering behaviour each test sets, and coturn
// on two server addresses (its alternate port answers CHANGE-REQUEST).
//
//   device 192.0.2.2 --- 192.0.2.1 [NAT box] 203.0.113.254 --- 203.0.113.1/.2 coturn
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "p2p/src/nat/zubo_nat_detector.h"
#include "tests/p2p_stun/stun_test_util.h"
#include "tests/support/coturn.h"
#include "tests/support/netns.h"
#include "tests/support/tree_paths.h"
#include "tests/support/uv_udp_peer.h"

using namespace stun_test;
using zubo_test::run_until;

namespace {

struct NatClass {
  int mapping;    // 1 endpoint-independent, 2 address-dependent, 3 address-and-port-dependent
  int filtering;  // the same three for filtering
};

class NatClasses : public testing::TestWithParam<NatClass> {
 protected:
  // The TURN server runs inside a namespace the lab owns, so it is stopped before the lab is torn
  // down.
  void TearDown() override {
    coturn_.reset();
    lab_.reset();
  }
  std::unique_ptr<zubo_test::NetnsLab> lab_;
  std::unique_ptr<zubo_test::Coturn> coturn_;
};

// Builds the three namespaces with the box's rules and coturn; the device's name.
std::string build_lab(zubo_test::NetnsLab& lab, std::unique_ptr<zubo_test::Coturn>& coturn, const NatClass& c) {
  const std::string dev = lab.add("d"), box = lab.add("n"), srv = lab.add("s");
  // EXPECT rather than ASSERT, since this helper returns a value; a failed step is recorded and
  // the later checks still run.
  EXPECT_TRUE(lab.link(dev, "d0", box, "n0") && lab.link(box, "n1", srv, "s0"));
  EXPECT_TRUE(lab.addr(dev, "d0", "192.0.2.2/24") && lab.run(dev, "ip route add default via 192.0.2.1"));
  EXPECT_TRUE(lab.addr(box, "n0", "192.0.2.1/24") && lab.addr(box, "n1", "203.0.113.254/24"));
  EXPECT_TRUE(lab.addr(srv, "s0", "203.0.113.1/24") && lab.addr(srv, "s0", "203.0.113.2/24"));
  EXPECT_TRUE(lab.run(box, "sysctl -qw net.ipv4.ip_forward=1"));
  EXPECT_TRUE(lab.nft(box, zubo_test::nat_box_ruleset(c.mapping, c.filtering, "n1", "192.0.2.2", "203.0.113.254")));
  zubo_test::CoturnOptions o;
  o.netns = srv;
  // Two listening addresses give the detector its two server IPs; relaying uses the first.
  o.listen_ips = {"203.0.113.1", "203.0.113.2"};
  o.relay_ip = "203.0.113.1";
  o.port = 3478;
  coturn = std::make_unique<zubo_test::Coturn>(o);
  return dev;
}

TEST_P(NatClasses, DetectorReportsTheType) {
  lab_ = std::make_unique<zubo_test::NetnsLab>("znat");
  const std::string dev = build_lab(*lab_, coturn_, GetParam());
  // From here the process works in the device namespace, so the detector's traffic crosses the
  // box.
  ASSERT_TRUE(zubo_test::NetnsLab::enter(dev));
  ASSERT_TRUE(coturn_->wait_ready()) << "coturn not reachable through the NAT box";

  uv_loop_t loop;
  uv_loop_init(&loop);
  struct Out {
    int family = 0;
    int type = 0;
  } out;
  nat_detector_cfg_t cfg{};
  cfg.loop = &loop;
  std::snprintf(cfg.server1, sizeof cfg.server1, "203.0.113.1");
  std::snprintf(cfg.server2, sizeof cfg.server2, "203.0.113.2");
  cfg.port1 = cfg.port2 = 3478;
  cfg.local_addr = addr("0.0.0.0", 0);
  cfg.on_result = [](nat_detector_t* d, int family, int type) {
    auto* o = static_cast<Out*>(zubo_p2p_nat_detector_get_user_data(d));
    o->family = family;
    o->type = type;
  };
  nat_detector_t* det = nullptr;
  ASSERT_EQ(zubo_p2p_nat_detector_create(&cfg, &det), 0);
  zubo_p2p_nat_detector_set_user_data(det, &out);
  ASSERT_TRUE(run_until(&loop, [&] { return out.type != 0; }, 40000));
  EXPECT_EQ(out.family, ZUBO_P2P_AF_INET);
  // Classes number 1 to 9 as 3 * (mapping - 1) + filtering; for example address-dependent mapping
  // (2) with port-dependent filtering (3) gives 6.
  EXPECT_EQ(out.type, 3 * (GetParam().mapping - 1) + GetParam().filtering);
  zubo_p2p_nat_detector_destroy(det);
  zubo_test::drain_loop(&loop);
  EXPECT_EQ(uv_loop_close(&loop), 0);
}

std::string class_name(const testing::TestParamInfo<NatClass>& i) {
  // Index 0 is never used, since both fields run from 1 to 3.
  static const char* names[] = {"", "endpoint", "address", "port"};
  return std::string("mapping_") + names[i.param.mapping] + "_filtering_" + names[i.param.filtering];
}

INSTANTIATE_TEST_SUITE_P(Box, NatClasses,
                         testing::Values(NatClass{1, 1}, NatClass{1, 2}, NatClass{1, 3}, NatClass{2, 1},
                                         NatClass{2, 2}, NatClass{2, 3}, NatClass{3, 1}, NatClass{3, 2},
                                         NatClass{3, 3}),
                         class_name);

// tools/stunprobe from the device namespace: its mapped address is the box's, coturn
// relays its echo, and it names the NAT type.
TEST_F(NatClasses, StunprobeThroughTheBox) {
  lab_ = std::make_unique<zubo_test::NetnsLab>("zprb");
  const std::string dev = build_lab(*lab_, coturn_, NatClass{1, 1});
  // The server namespace's name is the device's with its last letter replaced by s; this relies on
  // add returning names that differ only in that letter.
  const std::string srv = dev.substr(0, dev.size() - 1) + "s";
  zubo_test::ChildProcess peer({"ip", "netns", "exec", srv, "turnutils_peer", "-L", "203.0.113.1", "-p", "3480"});
  const std::string probe = std::string(ZUBO_BINARY_DIR) + "/bin/stunprobe";
  // Runs stunprobe in the device namespace and returns its first output line; for turn, a second
  // line is appended after '|'.
  const auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", dev, probe};
    argv.insert(argv.end(), args.begin(), args.end());
    zubo_test::ChildProcess p(argv);
    std::string out = p.read_line(40000);
    if (args[0] == "turn") out += "|" + p.read_line(20000);
    return out;
  };
  ASSERT_TRUE(zubo_test::NetnsLab::enter(dev));
  ASSERT_TRUE(coturn_->wait_ready());
  // rfind at position 0 is a prefix test; the mapped address is the box's outside address.
  EXPECT_EQ(run({"binding", "203.0.113.1", "3478"}).rfind("mapped 203.0.113.254:", 0), 0u);
  const std::string turn = run({"turn", "203.0.113.1", "3478", "alice", "secret", "203.0.113.1", "3480", "hello"});
  EXPECT_EQ(turn.rfind("relayed 203.0.113.1:", 0), 0u) << turn;
  EXPECT_NE(turn.find("|echo hello"), std::string::npos) << turn;
  // Class {1, 1} is type 3 * 0 + 1 = 1.
  EXPECT_EQ(run({"nat", "203.0.113.1", "203.0.113.2", "3478"}), "nat type 1");
}

}  // namespace
