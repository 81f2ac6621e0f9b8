// NAT detector on loopback against a crafted classic STUN responder (two server
// addresses, the first also on port + 1): the decisions that need no NAT box.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "p2p/src/nat/zubo_nat_detector.h"
#include "tests/p2p_stun/stun_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/uv_udp_peer.h"

using namespace stun_test;
using zubo_test::run_until;
using zubo_test::UdpPeer;

namespace {

struct Behaviour {
  bool port_plus_one_silent = false;  // mapping test 3 unanswered
  bool drop_change_ip = false;        // CHANGE-REQUEST 6 (test A) unanswered
  bool drop_change_port = false;      // CHANGE-REQUEST 2 (test B) unanswered
};

// Answers classic Binding requests with MAPPED-ADDRESS = the source, from the same
// address (CHANGE-REQUEST is never honoured, only used to drop).
class Responder {
 public:
  Responder(uv_loop_t* loop, Behaviour b) : b_(b) {
    for (int attempt = 0; attempt < 20 && socks_.size() < 3; ++attempt) {
      socks_.clear();
      port_ = zubo_test::free_udp_port_pair();
      add(loop, "127.0.0.1", port_, false);
      add(loop, "127.0.0.1", port_ + 1, b_.port_plus_one_silent);
      add(loop, "127.0.0.2", port_, false);
      for (auto& s : socks_) {
        if (!s->bound()) socks_.clear();
      }
    }
  }
  int port() const { return port_; }
  // Counts every datagram received on any socket, answered or not.
  int requests = 0;

 private:
  void add(uv_loop_t* loop, const char* ip, int port, bool silent) {
    socks_.push_back(std::make_unique<UdpPeer>(loop, nullptr, ip, port));
    UdpPeer* mine = socks_.back().get();
    mine->set_recv([this, silent, mine](const uint8_t* d, size_t n, const sockaddr_in& from) {
      ++requests;
      if (!silent) answer_from(mine, d, n, from);
    });
  }
  void answer_from(UdpPeer* sock, const uint8_t* d, size_t n, const sockaddr_in& from) {
    stun_msg_t* req = nullptr;
    if (zubo_p2p_stun_msg_decode(d, n, 0, &req, nullptr, nullptr) != 0) return;
    MsgPtr owned(req);
    // CHANGE-REQUEST only decides whether to drop; any answer still comes from the receiving
    // socket, which is what makes the ignored-request case report 1.
    if (const auto* c = attr_as<stun_uint_attr_t>(req, ZUBO_P2P_STUN_ATTR_CHANGE_REQUEST)) {
      if ((c->value == 6 && b_.drop_change_ip) || (c->value == 2 && b_.drop_change_port)) return;
    }
    stun_msg_t* resp = nullptr;
    if (zubo_p2p_stun_msg_create_response(req, 0, nullptr, &resp) != 0) return;
    MsgPtr r(resp);
    p2p_sockaddr_t src{};
    zubo_p2p_sockaddr_from_native(&src, reinterpret_cast<const sockaddr*>(&from));
    zubo_p2p_stun_msg_add_sockaddr_attr(resp, ZUBO_P2P_STUN_ATTR_MAPPED_ADDR, 0, &src);
    uint8_t buf[512];
    unsigned len = sizeof buf;
    if (zubo_p2p_stun_msg_encode(resp, buf, &len, 0, nullptr) == 0) sock->send(buf, len, from);
  }
  Behaviour b_;
  int port_ = 0;
  std::vector<std::unique_ptr<UdpPeer>> socks_;
};

// Every on_result call is recorded so a test can check the result came exactly once.
struct Result {
  nat_detector_t* det = nullptr;
  std::vector<std::pair<int, int>> reports;  // family, type
  bool destroy_in_callback = false;
};

// Both servers share the responder's one port, and the local address gets port 0. The user data is
// set right after create, before the caller runs the loop.
nat_detector_t* start(uv_loop_t* loop, Result* result, const char* s1, const char* s2, int port, const char* local) {
  nat_detector_cfg_t cfg{};
  cfg.loop = loop;
  std::snprintf(cfg.server1, sizeof cfg.server1, "%s", s1);
  std::snprintf(cfg.server2, sizeof cfg.server2, "%s", s2);
  cfg.port1 = port;
  cfg.port2 = port;
  cfg.local_addr = addr(local, 0);
  cfg.on_result = [](nat_detector_t* d, int family, int type) {
    auto* r = static_cast<Result*>(zubo_p2p_nat_detector_get_user_data(d));
    r->reports.emplace_back(family, type);
    // det is cleared so TearDown does not destroy the detector a second time.
    if (r->destroy_in_callback) {
      zubo_p2p_nat_detector_destroy(d);
      r->det = nullptr;
    }
  };
  nat_detector_t* det = nullptr;
  EXPECT_EQ(zubo_p2p_nat_detector_create(&cfg, &det), 0);
  zubo_p2p_nat_detector_set_user_data(det, result);
  result->det = det;
  return det;
}

struct Case {
  const char* name;
  Behaviour behaviour;
  int type;
};

class NatDetector : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { uv_loop_init(&loop_); }
  // The detector is destroyed before the responder's sockets, and the loop is drained so close
  // callbacks run; only then does uv_loop_close return 0.
  void TearDown() override {
    if (result_.det != nullptr) zubo_p2p_nat_detector_destroy(result_.det);
    responder_.reset();
    zubo_test::drain_loop(&loop_);
    EXPECT_EQ(uv_loop_close(&loop_), 0);
  }
  uv_loop_t loop_;
  Result result_;
  std::unique_ptr<Responder> responder_;
};

TEST_P(NatDetector, ReportsTheType) {
  responder_ = std::make_unique<Responder>(&loop_, GetParam().behaviour);
  ASSERT_GT(responder_->port(), 0);
  start(&loop_, &result_, "127.0.0.1", "127.0.0.2", responder_->port(), "0.0.0.0");
  // After the first report the loop runs 500 ms more, so a second report would be caught.
  ASSERT_TRUE(run_until(&loop_, [&] { return !result_.reports.empty(); }, 30000));
  run_until(&loop_, [] { return false; }, 500);
  ASSERT_EQ(result_.reports.size(), 1u) << "reported once";
  EXPECT_EQ(result_.reports[0], std::make_pair(int{ZUBO_P2P_AF_INET}, GetParam().type));
}

// All answered, or only the port change dropped, gives 1. Only the IP change dropped gives 2, and
// both dropped gives 3. A silent port + 1 socket gives -3.
INSTANTIATE_TEST_SUITE_P(
    Responses, NatDetector,
    testing::Values(Case{"change_request_ignored_gives_filtering_1", {}, 1},
                    Case{"only_the_port_change_answered", {false, true, false}, 2},
                    Case{"no_change_answered", {false, true, true}, 3},
                    Case{"ip_change_answered_port_change_not", {false, false, true}, 1},
                    Case{"mapping_test_3_silent", {true, false, false}, -3}),
    [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

// Bound to "::", the detector works over IPv6, where the IPv4 server literals cannot be used; it
// reports family INET6 with -2 and no responder is needed.
TEST_F(NatDetector, Ipv6DetectorWithIpv4OnlyNamesCannotResolve) {
  start(&loop_, &result_, "127.0.0.1", "127.0.0.2", 3478, "::");
  ASSERT_TRUE(run_until(&loop_, [&] { return !result_.reports.empty(); }, 10000));
  EXPECT_EQ(result_.reports[0], std::make_pair(int{ZUBO_P2P_AF_INET6}, -2));
}

// Destroying the detector inside its own result callback must leave exactly one report and let the
// loop keep running.
TEST_F(NatDetector, DestroyedFromItsResultCallback) {
  responder_ = std::make_unique<Responder>(&loop_, Behaviour{});
  result_.destroy_in_callback = true;
  start(&loop_, &result_, "127.0.0.1", "127.0.0.2", responder_->port(), "0.0.0.0");
  ASSERT_TRUE(run_until(&loop_, [&] { return !result_.reports.empty(); }, 30000));
  EXPECT_EQ(result_.det, nullptr);
  run_until(&loop_, [] { return false; }, 500);
  EXPECT_EQ(result_.reports.size(), 1u);
}

}  // namespace
