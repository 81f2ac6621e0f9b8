// Two ICE agents in one process, in a network namespace of the test's own with one
// address (10.9.0.1) and a small STUN responder: host pairs, role conflicts,
// nomination only by the controlling side, late credentials, keepalive loss, a
// TCP-only server list and answers from a wrong source.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "p2p/src/ice/zubo_ice.h"
#include "p2p/src/ice/zubo_ice_internal.h"
#include "tests/p2p_stun/stun_test_util.h"
#include "tests/support/coturn.h"
#include "tests/support/netns.h"
#include "tests/support/uv_udp_peer.h"

using namespace stun_test;
using zubo_test::run_until;
using zubo_test::UdpPeer;

namespace {

// The one address added to loopback in the test's namespace. Every agent, peer and server binds to
// it.
constexpr const char* kIp = "10.9.0.1";

// Per-agent record, attached as the agent's user data. It holds the local candidate lines, how
// often gathering ended, the states in order and the payloads received. With forward set,
// candidate lines are passed on to the peer.
struct Side {
  ice_session_t* ice = nullptr;
  Side* peer = nullptr;
  bool forward = true;  // hand candidate lines to the peer
  std::vector<std::string> lines;
  int gathered = 0;
  std::vector<int> states;
  std::vector<std::string> data;
};

Side* side_of(ice_session_t* ice) { return static_cast<Side*>(zubo_p2p_ice_get_user_data(ice)); }

// An empty text means gathering ended. It is still forwarded, and for the peer it becomes the end
// of remote candidates.
void on_candidate(ice_session_t* ice, int status, const char* text) {
  Side* s = side_of(ice);
  ASSERT_EQ(status, 0);
  if (text[0] == 0) {
    ++s->gathered;
  } else {
    s->lines.emplace_back(text);
  }
  if (s->forward && s->peer != nullptr && s->peer->ice != nullptr) {
    EXPECT_EQ(zubo_p2p_ice_add_remote_candidate(s->peer->ice, text), 0) << text;
  }
}

void on_state(ice_session_t* ice, int state) { side_of(ice)->states.push_back(state); }

void on_data(ice_session_t* ice, const uint8_t* data, size_t len, const p2p_sockaddr_t*) {
  side_of(ice)->data.emplace_back(reinterpret_cast<const char*>(data), len);
}

// Binding success with XOR-MAPPED-ADDRESS = the source; key: MESSAGE-INTEGRITY and
// FINGERPRINT with that password.
std::vector<uint8_t> binding_answer(const uint8_t* d, size_t n, const sockaddr_in& from, const char* key) {
  // Anything that does not decode, or is not a Binding request, yields an empty vector, and
  // callers then send nothing.
  stun_msg_t* req = nullptr;
  if (zubo_p2p_stun_msg_decode(d, n, 0, &req, nullptr, nullptr) != 0) return {};
  MsgPtr owned(req);
  if (req->type != ZUBO_P2P_STUN_BINDING_REQUEST) return {};
  stun_msg_t* resp = nullptr;
  zubo_p2p_stun_msg_create_response(req, 0, nullptr, &resp);
  MsgPtr r(resp);
  p2p_sockaddr_t src{};
  zubo_p2p_sockaddr_from_native(&src, reinterpret_cast<const sockaddr*>(&from));
  zubo_p2p_stun_msg_add_sockaddr_attr(resp, ZUBO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &src);
  zubo_p2p_str_t k{};
  if (key != nullptr) {
    k = cstr(key);
    zubo_p2p_stun_msg_add_msgint_attr(resp);
    zubo_p2p_stun_msg_add_uint_attr(resp, ZUBO_P2P_STUN_ATTR_FINGERPRINT, 0);
  }
  std::vector<uint8_t> out(1500);
  // len goes in as the buffer's capacity and comes back as the encoded length, hence the resize.
  unsigned len = 1500;
  if (zubo_p2p_stun_msg_encode(resp, out.data(), &len, 0, key != nullptr ? &k : nullptr) != 0) return {};
  out.resize(len);
  return out;
}

class IcePair : public testing::Test {
 protected:
  // The new namespace gives the test a private loopback. The STUN responder on kIp answers without
  // integrity, and servers_ names it as the only STUN server.
  void SetUp() override {
    ASSERT_TRUE(zubo_test::enter_new_netns());
    ASSERT_EQ(std::system("ip addr add 10.9.0.1/24 dev lo"), 0);
    uv_loop_init(&loop_);
    stun_ = std::make_unique<UdpPeer>(
        &loop_,
        [this](const uint8_t* d, size_t n, const sockaddr_in& from) {
          auto out = binding_answer(d, n, from, nullptr);
          if (!out.empty()) stun_->send(out, from);
        },
        kIp);
    servers_ = "[{\"urls\": \"stun:" + std::string(kIp) + ":" + std::to_string(stun_->port()) + "\"}]";
    a_.peer = &b_;
    b_.peer = &a_;
  }

  // Agents are destroyed before the UDP peers. Draining lets every close callback run, so
  // uv_loop_close can return 0.
  void TearDown() override {
    for (Side* s : {&a_, &b_}) {
      if (s->ice != nullptr) zubo_p2p_ice_destroy(s->ice);
    }
    stun_.reset();
    peer1_.reset();
    peer2_.reset();
    zubo_test::drain_loop(&loop_);
    EXPECT_EQ(uv_loop_close(&loop_), 0);
  }

  // The password is derived from the ufrag, so a side's key is known from its ufrag alone; for
  // "aaaa" it is "aaaa-password-0123456789".
  void make(Side* s, int role, const char* ufrag, const std::string& servers) {
    ice_config_t cfg{};
    cfg.on_candidate = on_candidate;
    cfg.on_state = on_state;
    cfg.on_data = on_data;
    cfg.role = role;
    cfg.loop = &loop_;
    std::snprintf(cfg.local_ufrag, sizeof cfg.local_ufrag, "%s", ufrag);
    std::snprintf(cfg.local_pwd, sizeof cfg.local_pwd, "%s-password-0123456789", ufrag);
    cfg.nomination_wait = 200;
    std::snprintf(cfg.ice_servers, sizeof cfg.ice_servers, "%s", servers.c_str());
    ASSERT_EQ(zubo_p2p_ice_create(&cfg, &s->ice), 0);
    zubo_p2p_ice_set_user_data(s->ice, s);
  }

  static void give_credentials(Side* to, const Side* from) {
    zubo_p2p_ice_set_remote_credentials(to->ice, from->ice->cfg.local_ufrag, from->ice->cfg.local_pwd);
  }

  // When creds_to_b is false, B never learns A's password until the test gives it later.
  void make_pair(int role_a, int role_b, bool creds_to_b = true) {
    make(&a_, role_a, "aaaa", servers_);
    make(&b_, role_b, "bbbb", servers_);
    give_credentials(&a_, &b_);
    if (creds_to_b) give_credentials(&b_, &a_);
  }

  // Connected means the first state reported was 1. A later failure (-1) is appended after it.
  bool connected(const Side& s) const { return !s.states.empty() && s.states.front() == 1; }

  // count datagrams of 1 to 1400 bytes each way, all received intact.
  void exchange(int count) {
    // Sizes run 1 + i·389 mod 1400: 1, 390, 779, 1168, then 157 at i = 4. The first byte carries
    // i. Every twenty sends the test waits for delivery, so queues stay short. Order and content
    // are compared at the end.
    std::vector<std::string> sent_a;
    std::vector<std::string> sent_b;
    for (int i = 0; i < count; ++i) {
      const size_t size = 1 + (static_cast<size_t>(i) * 389) % 1400;
      std::string pa(size, static_cast<char>('a' + i % 26));
      std::string pb(size, static_cast<char>('A' + i % 26));
      pa[0] = static_cast<char>(i);
      pb[0] = static_cast<char>(i);
      ASSERT_EQ(zubo_p2p_ice_send(a_.ice, reinterpret_cast<const uint8_t*>(pa.data()), pa.size()), 0);
      ASSERT_EQ(zubo_p2p_ice_send(b_.ice, reinterpret_cast<const uint8_t*>(pb.data()), pb.size()), 0);
      sent_a.push_back(pa);
      sent_b.push_back(pb);
      if (i % 20 == 19) {
        ASSERT_TRUE(run_until(&loop_, [&] { return b_.data.size() == sent_a.size() && a_.data.size() == sent_b.size(); }, 10000));
      }
    }
    ASSERT_TRUE(run_until(&loop_, [&] { return b_.data.size() == sent_a.size() && a_.data.size() == sent_b.size(); }, 10000));
    EXPECT_EQ(b_.data, sent_a);
    EXPECT_EQ(a_.data, sent_b);
  }

  uv_loop_t loop_{};
  std::unique_ptr<UdpPeer> stun_;
  std::unique_ptr<UdpPeer> peer1_;
  std::unique_ptr<UdpPeer> peer2_;
  std::string servers_;
  Side a_;
  Side b_;
};

TEST_F(IcePair, HostPairConnectsAndCarriesDatagrams) {
  make_pair(ZUBO_P2P_ICE_ROLE_CONTROLLING, ZUBO_P2P_ICE_ROLE_CONTROLLED);
  ASSERT_TRUE(run_until(&loop_, [&] { return connected(a_) && connected(b_); }, 15000));
  for (Side* s : {&a_, &b_}) {
    ice_info_t info{};
    ASSERT_EQ(zubo_p2p_ice_get_info(s->ice, &info), 0);
    EXPECT_EQ(info.nominated_kind, ZUBO_P2P_ICE_PAIR_DIRECT);
    EXPECT_NE(info.connected_time, 0u);
    EXPECT_NE(info.first_direct_time, 0u);
    EXPECT_EQ(std::string(info.local_addr).rfind("10.9.0.1:", 0), 0u) << info.local_addr;
    // A host line and a server-reflexive line (the same address here), gathering reported once.
    ASSERT_EQ(s->lines.size(), 2u);
    // Both lines carry the same address, the server-reflexive one as reported by the responder.
    EXPECT_NE(s->lines[0].find(" typ host\r\n"), std::string::npos);
    EXPECT_NE(s->lines[1].find(" typ srflx\r\n"), std::string::npos);
    EXPECT_TRUE(run_until(&loop_, [&] { return s->gathered == 1; }, 5000));
  }
  exchange(400);
  EXPECT_EQ(a_.states, std::vector<int>{1});
  EXPECT_EQ(b_.states, std::vector<int>{1});
}

TEST_F(IcePair, BothControllingSettleByRoleConflict) {
  make_pair(ZUBO_P2P_ICE_ROLE_CONTROLLING, ZUBO_P2P_ICE_ROLE_CONTROLLING);
  ASSERT_TRUE(run_until(&loop_, [&] { return connected(a_) && connected(b_); }, 15000));
  // The agent with the smaller tie-breaker gave way.
  const bool a_smaller = a_.ice->tie_breaker < b_.ice->tie_breaker;
  // On a role conflict the smaller tie-breaker gives way, so exactly one controlling agent
  // remains.
  EXPECT_EQ(a_.ice->cfg.role, a_smaller ? ZUBO_P2P_ICE_ROLE_CONTROLLED : ZUBO_P2P_ICE_ROLE_CONTROLLING);
  EXPECT_EQ(b_.ice->cfg.role, a_smaller ? ZUBO_P2P_ICE_ROLE_CONTROLLING : ZUBO_P2P_ICE_ROLE_CONTROLLED);
  exchange(40);
}

TEST_F(IcePair, BothControlledSettleByRoleConflict) {
  make_pair(ZUBO_P2P_ICE_ROLE_CONTROLLED, ZUBO_P2P_ICE_ROLE_CONTROLLED);
  ASSERT_TRUE(run_until(&loop_, [&] { return connected(a_) && connected(b_); }, 15000));
  // The agent with the larger tie-breaker took control.
  const bool a_larger = a_.ice->tie_breaker > b_.ice->tie_breaker;
  EXPECT_EQ(a_.ice->cfg.role, a_larger ? ZUBO_P2P_ICE_ROLE_CONTROLLING : ZUBO_P2P_ICE_ROLE_CONTROLLED);
  EXPECT_EQ(b_.ice->cfg.role, a_larger ? ZUBO_P2P_ICE_ROLE_CONTROLLED : ZUBO_P2P_ICE_ROLE_CONTROLLING);
}

// A crafted controlling peer: the controlled agent's checks succeed, but only the
// peer's USE-CANDIDATE check connects it.
TEST_F(IcePair, ControlledAgentConnectsOnlyThroughUseCandidate) {
  // A gets no forwarded lines. peer1_ plays a controlling peer "pppp" and answers A's checks with
  // integrity under its own password, so A's checks succeed.
  a_.forward = false;
  peer1_ = std::make_unique<UdpPeer>(
      &loop_,
      [this](const uint8_t* d, size_t n, const sockaddr_in& from) {
        auto out = binding_answer(d, n, from, "pppp-password-0123456789");
        if (!out.empty()) peer1_->send(out, from);
      },
      kIp);
  make(&a_, ZUBO_P2P_ICE_ROLE_CONTROLLED, "aaaa", servers_);
  zubo_p2p_ice_set_remote_credentials(a_.ice, "pppp", "pppp-password-0123456789");
  const std::string line = "a=candidate:1 1 UDP 2130706431 10.9.0.1 " + std::to_string(peer1_->port()) + " typ host";
  ASSERT_EQ(zubo_p2p_ice_add_remote_candidate(a_.ice, line.c_str()), 0);
  ASSERT_TRUE(run_until(&loop_, [&] { return !a_.ice->valid.empty(); }, 10000));
  // A second of waiting shows that a valid pair alone does not connect the controlled side.
  run_until(&loop_, [&] { return connected(a_); }, 1000);
  EXPECT_TRUE(a_.states.empty());
  EXPECT_EQ(a_.ice->nominated, nullptr);

  // The same request is sent first without USE-CANDIDATE, which must not connect within a second,
  // and then with it, which must.
  for (const bool use_candidate : {false, true}) {
    stun_msg_t* req = nullptr;
    ASSERT_EQ(zubo_p2p_stun_msg_create(ZUBO_P2P_STUN_BINDING_REQUEST, ZUBO_P2P_STUN_MAGIC, nullptr, &req), 0);
    MsgPtr owned(req);
    // USERNAME is the receiver's ufrag and then the sender's, and the request is keyed with A's
    // password.
    const zubo_p2p_str_t user = cstr("aaaa:pppp");
    const uint64_t tie = 1;
    zubo_p2p_stun_msg_add_string_attr(req, ZUBO_P2P_STUN_ATTR_USERNAME, &user);
    zubo_p2p_stun_msg_add_uint_attr(req, ZUBO_P2P_STUN_ATTR_PRIORITY, 1862270975u);
    zubo_p2p_stun_msg_add_uint64_attr(req, ZUBO_P2P_STUN_ATTR_ICE_CONTROLLING, &tie);
    if (use_candidate) zubo_p2p_stun_msg_add_empty_attr(req, ZUBO_P2P_STUN_ATTR_USE_CANDIDATE);
    zubo_p2p_stun_msg_add_msgint_attr(req);
    zubo_p2p_stun_msg_add_uint_attr(req, ZUBO_P2P_STUN_ATTR_FINGERPRINT, 0);
    const zubo_p2p_str_t key = cstr("aaaa-password-0123456789");
    std::vector<uint8_t> pkt(1500);
    unsigned len = 1500;
    ASSERT_EQ(zubo_p2p_stun_msg_encode(req, pkt.data(), &len, 0, &key), 0);
    pkt.resize(len);
    sockaddr_storage to{};
    // Aimed at A's first local candidate, the address its checks leave from.
    zubo_p2p_sockaddr_to_native(&a_.ice->local.list[0]->addr, &to);
    peer1_->send(pkt, *reinterpret_cast<const sockaddr_in*>(&to));
    const bool got = run_until(&loop_, [&] { return connected(a_); }, use_candidate ? 10000 : 1000);
    EXPECT_EQ(got, use_candidate);
  }
  EXPECT_EQ(a_.states, std::vector<int>{1});
}

// B has no password for A, so it answers A's checks but cannot send its own.
TEST_F(IcePair, ChecksBeforeTheRemotePasswordAreAnsweredAndPairedLater) {
  make_pair(ZUBO_P2P_ICE_ROLE_CONTROLLING, ZUBO_P2P_ICE_ROLE_CONTROLLED, false);
  // B answers A's checks (so A connects) but sends none of its own.
  ASSERT_TRUE(run_until(&loop_, [&] { return connected(a_); }, 15000));
  EXPECT_TRUE(b_.states.empty());
  // B still formed checks from A's candidates. They wait in WAITING until the password arrives.
  ASSERT_FALSE(b_.ice->checks.empty());
  for (const ice_check_t* c : b_.ice->checks) EXPECT_EQ(c->status, ZUBO_P2P_ICE_CHECK_WAITING);
  EXPECT_STREQ(b_.ice->remote.ufrag, "aaaa");  // learnt from the authenticated checks
  give_credentials(&b_, &a_);
  ASSERT_TRUE(run_until(&loop_, [&] { return connected(b_); }, 15000));
  exchange(20);
}

TEST_F(IcePair, LossOfThePeerFailsTheKeepalive) {
  make_pair(ZUBO_P2P_ICE_ROLE_CONTROLLING, ZUBO_P2P_ICE_ROLE_CONTROLLED);
  ASSERT_TRUE(run_until(&loop_, [&] { return connected(a_) && connected(b_); }, 15000));
  // After B is gone, A's keepalives go unanswered, and the state moves from 1 to -1. Sending then
  // fails with EINVAL.
  zubo_p2p_ice_destroy(b_.ice);
  b_.ice = nullptr;
  ASSERT_TRUE(run_until(&loop_, [&] { return a_.states.size() == 2; }, 60000));
  EXPECT_EQ(a_.states, (std::vector<int>{1, -1}));
  const uint8_t b[1] = {1};
  EXPECT_EQ(zubo_p2p_ice_send(a_.ice, b, 1), ZUBO_P2P_EINVAL);
}

// Both servers want TCP and are dropped, so gathering ends once with no line. With no remote
// candidates either, ending the remote list fails the agent.
TEST_F(IcePair, TcpOnlyServersGatherNothingAndFailAtTheEndOfCandidates) {
  const std::string tcp = "[{\"urls\": \"stun:10.9.0.1:3478?transport=tcp\"},"
                          " {\"urls\": \"turn:10.9.0.1:3478?transport=TCP\", \"username\": \"u\", \"credential\": \"c\"}]";
  a_.forward = false;
  make(&a_, ZUBO_P2P_ICE_ROLE_CONTROLLING, "aaaa", tcp);
  zubo_p2p_ice_set_remote_credentials(a_.ice, "bbbb", "bbbb-password-0123456789");
  ASSERT_TRUE(run_until(&loop_, [&] { return a_.gathered == 1; }, 5000));
  EXPECT_TRUE(a_.lines.empty());
  EXPECT_TRUE(a_.states.empty());
  ASSERT_EQ(zubo_p2p_ice_add_remote_candidate(a_.ice, ""), 0);
  ASSERT_TRUE(run_until(&loop_, [&] { return !a_.states.empty(); }, 5000));
  EXPECT_EQ(a_.states, std::vector<int>{-1});
}

// Only TURN servers: a relayed pair; the allocation of the second server is given up.
TEST_F(IcePair, RelayedPairThroughCoturn) {
  zubo_test::CoturnOptions o;
  o.listen_ips = {kIp};
  o.relay_ip = kIp;
  zubo_test::Coturn coturn(o);
  ASSERT_TRUE(coturn.wait_ready()) << "turnserver did not answer";
  const std::string url = "turn:" + std::string(kIp) + ":" + std::to_string(coturn.port());
  const std::string entry = "{\"urls\": \"" + url + "\", \"username\": \"alice\", \"credential\": \"secret\"}";
  // The same TURN entry twice gives two allocations. After nomination, the one not carrying the
  // pair must be closed.
  servers_ = "[" + entry + ", " + entry + "]";
  make_pair(ZUBO_P2P_ICE_ROLE_CONTROLLING, ZUBO_P2P_ICE_ROLE_CONTROLLED);
  ASSERT_TRUE(run_until(&loop_, [&] { return connected(a_) && connected(b_); }, 20000));
  for (Side* s : {&a_, &b_}) {
    ice_info_t info{};
    zubo_p2p_ice_get_info(s->ice, &info);
    EXPECT_EQ(info.nominated_kind, ZUBO_P2P_ICE_PAIR_RELAYED);
    EXPECT_NE(info.first_relayed_time, 0u);
    EXPECT_EQ(info.first_direct_time, 0u);
    for (const std::string& l : s->lines) EXPECT_NE(l.find(" typ relay\r\n"), std::string::npos) << l;
  }
  // One allocation carries the pair; the other is released.
  const ice_server_t* used = a_.ice->nominated->local->server;
  ASSERT_EQ(a_.ice->servers.size(), 2u);
  for (const ice_server_t* srv : a_.ice->servers) EXPECT_EQ(srv->closed, srv == used ? 0 : 1);
  exchange(100);
}

// The peer's candidate is peer1; its answers come from peer1 or from peer2. An answer
// from elsewhere proves nothing: the check stays in progress, is not sent again, and
// only the CHECK time limit ends the agent.
TEST_F(IcePair, OnlyAnAnswerFromTheCheckedAddressCounts) {
  // Two rounds reuse the fixture: answers come from the checked address, then from the silent
  // peer2_. requests counts the Binding requests peer1_ answered.
  for (const bool wrong_source : {false, true}) {
    SCOPED_TRACE(wrong_source ? "answer from another address" : "answer from the candidate");
    a_ = Side{};
    a_.forward = false;
    int requests = 0;
    peer2_ = std::make_unique<UdpPeer>(&loop_, [](const uint8_t*, size_t, const sockaddr_in&) {}, kIp);
    peer1_ = std::make_unique<UdpPeer>(
        &loop_,
        [this, wrong_source, &requests](const uint8_t* d, size_t n, const sockaddr_in& from) {
          auto out = binding_answer(d, n, from, "pppp-password-0123456789");
          if (out.empty()) return;
          ++requests;
          (wrong_source ? peer2_ : peer1_)->send(out, from);
        },
        kIp);
    make(&a_, ZUBO_P2P_ICE_ROLE_CONTROLLED, "aaaa", servers_);
    zubo_p2p_ice_set_remote_credentials(a_.ice, "pppp", "pppp-password-0123456789");
    const std::string line = "a=candidate:1 1 UDP 2130706431 10.9.0.1 " + std::to_string(peer1_->port()) + " typ host";
    ASSERT_EQ(zubo_p2p_ice_add_remote_candidate(a_.ice, line.c_str()), 0);
    ASSERT_EQ(zubo_p2p_ice_add_remote_candidate(a_.ice, ""), 0);
    // A check counts as answered once it has left WAITING and has no request outstanding.
    auto answered = [&] {
      if (a_.ice->checks.empty()) return false;
      const ice_check_t* c = a_.ice->checks.front();
      return c->status != ZUBO_P2P_ICE_CHECK_WAITING && c->req == nullptr;
    };
    ASSERT_TRUE(run_until(&loop_, answered, 10000));
    EXPECT_EQ(a_.ice->checks.front()->status,
              wrong_source ? ZUBO_P2P_ICE_CHECK_IN_PROGRESS : ZUBO_P2P_ICE_CHECK_SUCCEEDED);
    EXPECT_EQ(a_.ice->valid.size(), wrong_source ? 0u : 1u);
    // An answer from a wrong source leaves the check IN_PROGRESS with no request pending. Over 1.5
    // s it must neither be resent nor fail the agent.
    if (wrong_source) {
      const int sent = requests;
      run_until(&loop_, [&] { return !a_.states.empty() || requests != sent; }, 1500);
      EXPECT_TRUE(a_.states.empty()) << "the agent gave up before its CHECK time limit";
      EXPECT_EQ(requests, sent) << "the check was sent again";
      EXPECT_EQ(a_.ice->checks.front()->status, ZUBO_P2P_ICE_CHECK_IN_PROGRESS);
    }
    zubo_p2p_ice_destroy(a_.ice);
    a_.ice = nullptr;
  }
}

}  // namespace
