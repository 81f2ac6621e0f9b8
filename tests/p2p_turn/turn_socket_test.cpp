// TURN socket against coturn on loopback (turnutils_peer as the far end), through
// an in-test UDP relay that logs what passes, and against an aioice-based stand-in
// for answers coturn never gives. The binding socket's mapped address from coturn.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "p2p/src/stun/zubo_stun_socket.h"
#include "p2p/src/turn/zubo_turn_socket.h"
#include "tests/p2p_stun/stun_test_util.h"
#include "tests/support/coturn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_paths.h"
#include "tests/support/uv_udp_peer.h"

using namespace stun_test;
using zubo_test::ChildProcess;
using zubo_test::Coturn;
using zubo_test::CoturnOptions;
using zubo_test::run_until;
using zubo_test::UdpPeer;

namespace {

// Builds an IPv4 address for the relay and UdpPeer sends, ignoring what uv_ip4_addr returns.
sockaddr_in v4(const std::string& ip, int port) {
  sockaddr_in a{};
  uv_ip4_addr(ip.c_str(), port, &a);
  return a;
}

// One message seen by the relay.
struct Seen {
  bool to_server;
  uint16_t type;
  // These defaults are also the values that Relay::log stores when the attribute is absent.
  int error;     // ERROR-CODE, 0 without
  int lifetime;  // LIFETIME, -1 without
  int peers;     // XOR-PEER-ADDRESS count
};

// Forwards datagrams between the TURN socket and the server, logging their types.
class Relay {
 public:
  // front_ faces the TURN socket, which takes the relay's port as its server, and back_ faces the
  // real server. Replies from the server go to the last client address seen by front_.
  Relay(uv_loop_t* loop, const sockaddr_in& server) : server_(server) {
    front_ = std::make_unique<UdpPeer>(loop, [this](const uint8_t* d, size_t n, const sockaddr_in& from) {
      client_ = from;
      log(d, n, true);
      back_->send(d, n, server_);
    });
    back_ = std::make_unique<UdpPeer>(loop, [this](const uint8_t* d, size_t n, const sockaddr_in&) {
      log(d, n, false);
      front_->send(d, n, client_);
    });
  }
  int port() const { return front_->port(); }
  const sockaddr_in& client() const { return client_; }
  std::vector<Seen> seen;
  // Each match adds a bool, which counts as 1.
  int count(uint16_t type, bool to_server = true) const {
    int n = 0;
    for (const Seen& s : seen) n += s.type == type && s.to_server == to_server;
    return n;
  }

 private:
  // A datagram that fails to decode as STUN is not logged, but the callers still forward it,
  // because forwarding does not depend on log.
  void log(const uint8_t* d, size_t n, bool to_server) {
    stun_msg_t* m = nullptr;
    if (zubo_p2p_stun_msg_decode(d, n, 0, &m, nullptr, nullptr) != 0) return;
    MsgPtr owned(m);
    Seen s{to_server, m->type, 0, -1, 0};
    if (const auto* e = attr_as<stun_errcode_attr_t>(m, ZUBO_P2P_STUN_ATTR_ERROR_CODE)) s.error = e->err_code;
    if (const auto* l = attr_as<stun_uint_attr_t>(m, ZUBO_P2P_STUN_ATTR_LIFETIME)) s.lifetime = static_cast<int>(l->value);
    // Every XOR-PEER-ADDRESS instance is counted, so a CreatePermission that lists two peers shows
    // 2.
    for (unsigned i = 0; i < m->attr_count; ++i) s.peers += m->attr[i]->type == ZUBO_P2P_STUN_ATTR_XOR_PEER_ADDR;
    seen.push_back(s);
  }
  sockaddr_in server_;
  sockaddr_in client_{};
  std::unique_ptr<UdpPeer> front_, back_;
};

struct TurnOwner {
  turn_sock_t* sock = nullptr;
  std::vector<int> states;
  std::vector<std::string> data;
  // Holds the printed source address for each entry of data, at the same index.
  std::vector<std::string> from;
  bool close_on_state = false;
};

class TurnSocket : public testing::Test {
 protected:
  void SetUp() override { uv_loop_init(&loop_); }
  void TearDown() override {
    if (owner_.sock != nullptr) zubo_p2p_turn_sock_close(owner_.sock);
    relay_.reset();
    foreign_.reset();
    zubo_test::drain_loop(&loop_);
    EXPECT_EQ(uv_loop_close(&loop_), 0);
  }

  // extra is passed to coturn as further options. The echo peer listens on the UDP port returned
  // by free_udp_port_pair.
  void start_coturn(std::vector<std::string> extra = {}) {
    CoturnOptions o;
    o.extra = std::move(extra);
    coturn_ = std::make_unique<Coturn>(o);
    ASSERT_TRUE(coturn_->wait_ready()) << "turnserver did not answer";
    peer_port_ = zubo_test::free_udp_port_pair();
    peer_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"turnutils_peer", "-L", "127.0.0.1", "-p", std::to_string(peer_port_)});
    // The peer echoes whatever reaches it, a probe included.
    ASSERT_TRUE(zubo_test::stun_server_answers("127.0.0.1", peer_port_)) << "turnutils_peer did not echo";
  }

  turn_sock_cfg_t config(int port, const char* password = "secret", const char* server = "127.0.0.1") {
    turn_sock_cfg_t cfg;
    zubo_p2p_turn_sock_config_init(&cfg);
    cfg.loop = &loop_;
    cfg.bind_addr = addr("127.0.0.1", 0);
    std::snprintf(cfg.server, sizeof cfg.server, "%s", server);
    cfg.port = port;
    std::snprintf(cfg.username, sizeof cfg.username, "alice");
    std::snprintf(cfg.password, sizeof cfg.password, "%s", password);
    cfg.on_state = [](turn_sock_t* s, int status) {
      auto* o = static_cast<TurnOwner*>(zubo_p2p_turn_sock_get_user_data(s));
      o->states.push_back(status);
      if (o->close_on_state) {
        zubo_p2p_turn_sock_close(s);
        o->sock = nullptr;
      }
    };
    cfg.on_rx_data = [](turn_sock_t* s, const uint8_t* d, size_t n, const p2p_sockaddr_t* peer) {
      auto* o = static_cast<TurnOwner*>(zubo_p2p_turn_sock_get_user_data(s));
      o->data.emplace_back(reinterpret_cast<const char*>(d), n);
      // The socket's peer pointer is dereferenced without a check, so a delivery without a peer
      // would fail here.
      o->from.push_back(print(*peer));
    };
    return cfg;
  }

  void create(const turn_sock_cfg_t& cfg) {
    ASSERT_EQ(zubo_p2p_turn_sock_create(&cfg, &owner_.sock), 0);
    zubo_p2p_turn_sock_set_user_data(owner_.sock, &owner_);
  }

  bool allocated(int ms = 10000) {
    // True only when exactly one state has been reported and it is 0. A failure followed by
    // success, or the reverse, counts as false.
    return run_until(&loop_, [&] { return !owner_.states.empty(); }, ms) && owner_.states == std::vector<int>{0};
  }

  // Sends text to the echo peer through the relay and waits for it to come back.
  bool echo(const std::string& text, int ms = 5000) {
    const size_t before = owner_.data.size();
    const p2p_sockaddr_t peer = addr("127.0.0.1", peer_port_);
    // What send returns is ignored, so a refused send shows up as the wait timing out.
    zubo_p2p_turn_sock_send(owner_.sock, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &peer);
    // The echo has to be new, carry the same text and appear to come from the peer's own address
    // as the relay reports it.
    return run_until(&loop_, [&] { return owner_.data.size() > before; }, ms) && owner_.data.back() == text &&
           owner_.from.back() == print(peer);
  }

  void permit_peer() {
    const p2p_sockaddr_t peer = addr("127.0.0.1", peer_port_);
    ASSERT_EQ(zubo_p2p_turn_sock_create_permission(owner_.sock, 1, &peer), 0);
  }

  uv_loop_t loop_;
  std::unique_ptr<Coturn> coturn_;
  std::unique_ptr<ChildProcess> peer_;
  int peer_port_ = 0;
  TurnOwner owner_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<UdpPeer> foreign_;
};

TEST_F(TurnSocket, AllocatesAfterTheChallengeAndRelaysEchoes) {
  start_coturn();
  relay_ = std::make_unique<Relay>(&loop_, v4("127.0.0.1", coturn_->port()));
  create(config(relay_->port()));
  p2p_sockaddr_t relayed;
  // Before an allocation exists, the relayed address is reported as ZUBO_P2P_ENOMEM.
  EXPECT_EQ(zubo_p2p_turn_sock_get_relayed_addr(owner_.sock, &relayed), ZUBO_P2P_ENOMEM);
  ASSERT_TRUE(allocated());
  ASSERT_EQ(zubo_p2p_turn_sock_get_relayed_addr(owner_.sock, &relayed), 0);
  // rfind at position 0 returns 0 only when the printed address starts with that prefix.
  EXPECT_EQ(print(relayed).rfind("127.0.0.1:", 0), 0u);
  // The first Allocate went without credentials, the second after coturn's 401.
  ASSERT_GE(relay_->count(ZUBO_P2P_STUN_ALLOCATE_REQUEST), 2);
  EXPECT_EQ(relay_->seen[0].type, ZUBO_P2P_STUN_ALLOCATE_REQUEST);
  EXPECT_GE(relay_->count(0x0113, false), 1) << "coturn's 401 to the Allocate without credentials";
  permit_peer();
  // The 1000-byte text checks that a larger datagram passes through the relay intact.
  for (const std::string& text : std::vector<std::string>{"hello", "relayed datagram two", std::string(1000, 'x')}) {
    EXPECT_TRUE(echo(text)) << text;
  }
  EXPECT_EQ(owner_.states, std::vector<int>{0});

  // A Data indication from anyone but the server is dropped; from the server it is data.
  uint8_t id[12] = {7};
  stun_msg_t* m = nullptr;
  ASSERT_EQ(zubo_p2p_stun_msg_create(ZUBO_P2P_STUN_DATA_INDICATION, ZUBO_P2P_STUN_MAGIC, id, &m), 0);
  MsgPtr ind(m);
  const p2p_sockaddr_t peer = addr("127.0.0.1", peer_port_);
  zubo_p2p_stun_msg_add_sockaddr_attr(m, ZUBO_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, &peer);
  zubo_p2p_stun_msg_add_binary_attr(m, ZUBO_P2P_STUN_ATTR_DATA, reinterpret_cast<const uint8_t*>("forged"), 6);
  uint8_t buf[200];
  unsigned len = sizeof buf;
  ASSERT_EQ(zubo_p2p_stun_msg_encode(m, buf, &len, 0, nullptr), 0);
  foreign_ = std::make_unique<UdpPeer>(&loop_, nullptr);
  // foreign_ sends straight to the socket's own address, bypassing the relay. The socket takes the
  // relay's address as its server, so this source is not the server.
  foreign_->send(buf, len, relay_->client());
  // The three echoes already account for three entries, so a fourth would be the forged payload.
  EXPECT_FALSE(run_until(&loop_, [&] { return owner_.data.size() > 3; }, 500));
}

TEST_F(TurnSocket, WrongPasswordFailsOnce) {
  start_coturn();
  create(config(coturn_->port(), "wrong"));
  ASSERT_TRUE(run_until(&loop_, [&] { return !owner_.states.empty(); }, 10000));
  // The extra 500 ms shows whether a second failure or a retry is reported. Exactly one FAILED
  // state is expected.
  run_until(&loop_, [] { return false; }, 500);
  EXPECT_EQ(owner_.states, std::vector<int>{ZUBO_P2P_TURN_STATE_FAILED});
  p2p_sockaddr_t relayed;
  EXPECT_EQ(zubo_p2p_turn_sock_get_relayed_addr(owner_.sock, &relayed), ZUBO_P2P_ENOMEM);
}

TEST_F(TurnSocket, TimersRefreshPermitKeepAliveAndCloseReleasesOnce) {
  start_coturn();
  relay_ = std::make_unique<Relay>(&loop_, v4("127.0.0.1", coturn_->port()));
  turn_sock_cfg_t cfg = config(relay_->port());
  // At these intervals, the 1000 ms run below is expected to show at least one Refresh and at
  // least two keepalive Send indications.
  cfg.refresh_interval = 900;
  cfg.permission_interval = 700;
  cfg.keepalive_interval = 300;
  create(cfg);
  ASSERT_TRUE(allocated());
  // No peer yet: the permission timer sends nothing.
  run_until(&loop_, [] { return false; }, 1000);
  EXPECT_EQ(relay_->count(ZUBO_P2P_STUN_CREATE_PERM_REQUEST), 0);
  EXPECT_GE(relay_->count(ZUBO_P2P_STUN_REFRESH_REQUEST), 1);
  EXPECT_GE(relay_->count(ZUBO_P2P_STUN_SEND_INDICATION), 2);
  // A new peer is permitted at once; listing it again adds nothing but sends again.
  permit_peer();
  // Permitting the same peer again should send a second CreatePermission but not add the peer
  // twice, which the per-message peer count of 1 checks.
  permit_peer();
  // (A loaded machine can delay the loop; the permission timer may add a third.)
  ASSERT_TRUE(run_until(&loop_, [&] { return relay_->count(ZUBO_P2P_STUN_CREATE_PERM_REQUEST) >= 2; }, 3000));
  for (const Seen& s : relay_->seen) {
    if (s.type == ZUBO_P2P_STUN_CREATE_PERM_REQUEST) {
      EXPECT_EQ(s.peers, 1);
    }
  }
  run_until(&loop_, [] { return false; }, 1600);
  // Another 1600 ms at a permission interval of 700 should bring the total of CreatePermissions to
  // at least four.
  EXPECT_GE(relay_->count(ZUBO_P2P_STUN_CREATE_PERM_REQUEST), 4);
  EXPECT_TRUE(echo("still relayed"));
  EXPECT_EQ(owner_.states, std::vector<int>{0});
  for (const Seen& s : relay_->seen) {
    if (s.type == ZUBO_P2P_STUN_CREATE_PERM_REQUEST) {
      EXPECT_GT(s.peers, 0) << "never an empty CreatePermission";
    }
    if (!s.to_server && s.type != 0x0113) {
      // Both STUN class bits set marks an error response. The only error the server may send is
      // the Allocate error (0x0113) that belongs to the challenge.
      EXPECT_NE(s.type & 0x0110, 0x0110) << "error " << s.error;
    }
  }

  // Closing: one Refresh with LIFETIME 0 and nothing after it (what was in flight
  // before has reached the relay first).
  run_until(&loop_, [] { return false; }, 50);
  const size_t before = relay_->seen.size();
  zubo_p2p_turn_sock_close(owner_.sock);
  owner_.sock = nullptr;
  // The 1500 ms run gives any stray Refresh, permission or keepalive the time to appear after
  // closing.
  run_until(&loop_, [] { return false; }, 1500);
  std::vector<Seen> after;
  for (size_t i = before; i < relay_->seen.size(); ++i) {
    if (relay_->seen[i].to_server) after.push_back(relay_->seen[i]);
  }
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].type, ZUBO_P2P_STUN_REFRESH_REQUEST);
  EXPECT_EQ(after[0].lifetime, 0);
}

TEST_F(TurnSocket, StaleNonceIsAnsweredAndDataFlowsOn) {
  // coturn's --stale-nonce=3 makes its nonce stale during the run, so the socket has to answer 438
  // errors again with the new nonce.
  start_coturn({"--stale-nonce=3"});
  relay_ = std::make_unique<Relay>(&loop_, v4("127.0.0.1", coturn_->port()));
  turn_sock_cfg_t cfg = config(relay_->port());
  cfg.refresh_interval = 1000;
  cfg.permission_interval = 1500;
  create(cfg);
  ASSERT_TRUE(allocated());
  permit_peer();
  // Sixteen echoes 500 ms apart span several nonce lifetimes and several refresh and permission
  // timers.
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(echo("tick " + std::to_string(i))) << i;
    run_until(&loop_, [] { return false; }, 500);
  }
  int stale = 0;
  // This counts the server's 438 answers. At least one must have happened while the state stayed
  // {0}.
  for (const Seen& s : relay_->seen) stale += !s.to_server && s.error == 438;
  EXPECT_GE(stale, 1) << "coturn's nonce went stale during the run";
  EXPECT_EQ(owner_.states, std::vector<int>{0});
}

TEST_F(TurnSocket, ShortGrantedLifetimeStillRelaysWithDefaultIntervals) {
  // The granted lifetime is limited to 6 via --max-allocate-lifetime, so staying idle for 20 s
  // keeps the allocation only if the socket refreshes within that lifetime.
  start_coturn({"--max-allocate-lifetime=6"});
  create(config(coturn_->port()));
  ASSERT_TRUE(allocated());
  permit_peer();
  ASSERT_TRUE(echo("first"));
  run_until(&loop_, [] { return false; }, 20000);
  EXPECT_TRUE(echo("after twenty seconds"));
  EXPECT_EQ(owner_.states, std::vector<int>{0});
}

TEST_F(TurnSocket, ClosedFromItsOwnCallback) {
  start_coturn();
  owner_.close_on_state = true;
  create(config(coturn_->port()));
  ASSERT_TRUE(run_until(&loop_, [&] { return !owner_.states.empty(); }, 10000));
  // Closing from inside on_state must work, and the callback clears sock so that TearDown skips
  // the close.
  EXPECT_EQ(owner_.sock, nullptr);
  run_until(&loop_, [] { return false; }, 200);
  EXPECT_EQ(owner_.states, std::vector<int>{0});
}

TEST_F(TurnSocket, HostNameIsNeverSentToAndFailsOnTheNextTurn) {
  // foreign_ only supplies a port that exists, since the host name is never resolved or sent to.
  foreign_ = std::make_unique<UdpPeer>(&loop_, nullptr);
  create(config(foreign_->port(), "secret", "turn.example.net"));
  // The failure has to arrive on a later loop turn and not from inside create.
  EXPECT_TRUE(owner_.states.empty()) << "not from inside create";
  ASSERT_TRUE(run_until(&loop_, [&] { return !owner_.states.empty(); }, 1000));
  EXPECT_EQ(owner_.states, std::vector<int>{ZUBO_P2P_TURN_STATE_FAILED});
}

struct ResponderCase {
  const char* mode;
  int state;
};

class TurnSocketStandIn : public TurnSocket, public testing::WithParamInterface<ResponderCase> {};

TEST_P(TurnSocketStandIn, AnswersAsExpected) {
  // The responder writes its log into a scratch directory, and the log is read once the process
  // has stopped.
  const zubo_test::ScratchDir scratch("turn_responder");
  const std::string log = scratch.file("responder.log");
  ChildProcess responder({"/usr/bin/python3", std::string(ZUBO_SOURCE_DIR) + "/tests/p2p_turn/turn_responder.py",
                          GetParam().mode, "alice", "secret"},
                         log);
  const std::string port = responder.read_line();
  ASSERT_FALSE(port.empty());
  create(config(std::stoi(port)));
  ASSERT_TRUE(run_until(&loop_, [&] { return !owner_.states.empty(); }, 10000));
  // longrealm is expected to allocate (0) and norelay to fail.
  EXPECT_EQ(owner_.states, std::vector<int>{GetParam().state});
  responder.stop();
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // The stand-in checked our digest over the whole 60-byte realm and 100-byte nonce.
  EXPECT_NE(text.str().find("authenticated request: yes"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("authenticated request: no"), std::string::npos) << text.str();
}

INSTANTIATE_TEST_SUITE_P(Modes, TurnSocketStandIn,
                         testing::Values(ResponderCase{"longrealm", 0},
                                         ResponderCase{"norelay", ZUBO_P2P_TURN_STATE_FAILED}),
                         [](const testing::TestParamInfo<ResponderCase>& i) { return i.param.mode; });

TEST_F(TurnSocket, BindingSocketLearnsItsMappedAddressFromCoturn) {
  start_coturn();
  // The Result on the stack serves as the socket's user data, so the socket is closed at the end
  // of the test while Result still exists.
  struct Result {
    std::vector<int> status;
  } result;
  stun_sock_cfg_t cfg;
  zubo_p2p_stun_sock_config_init(&cfg);
  cfg.loop = &loop_;
  cfg.bind_addr = addr("127.0.0.1", 0);
  std::snprintf(cfg.server, sizeof cfg.server, "127.0.0.1");
  cfg.port = coturn_->port();
  cfg.on_status = [](stun_sock_t* s, int status) {
    static_cast<Result*>(zubo_p2p_stun_sock_get_user_data(s))->status.push_back(status);
  };
  stun_sock_t* sock = nullptr;
  ASSERT_EQ(zubo_p2p_stun_sock_create(&cfg, &sock), 0);
  zubo_p2p_stun_sock_set_user_data(sock, &result);
  ASSERT_TRUE(run_until(&loop_, [&] { return !result.status.empty(); }, 10000));
  EXPECT_EQ(result.status, std::vector<int>{0});
  p2p_sockaddr_t mapped, local;
  ASSERT_EQ(zubo_p2p_stun_sock_get_mapped_addr(sock, &mapped, &local), 0);
  // On loopback no NAT rewrites the source, so coturn reports the socket's own bound address.
  EXPECT_EQ(print(mapped), print(local)) << "no NAT on loopback";
  zubo_p2p_stun_sock_close(sock);
}

}  // namespace
