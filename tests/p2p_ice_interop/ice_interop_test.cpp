// Our ICE agent (tools/icecli) against aioice, an independent ICE agent, through
// the namespaces of ice_lab.h: host, server-reflexive and relayed pairs, the NAT
// type, roles and role conflicts, late credentials, TCP-only server lists, the
// pair held on keepalives and consent checks, and the loss of the nominated path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/p2p_ice_interop/ice_lab.h"
#include "tests/support/text_io.h"

using namespace ice_lab;

namespace {

// The coturn sessions whose allocation a refresh with lifetime 0 released.
std::set<std::string> released_allocations(const std::string& coturn_log) {
  std::set<std::string> sessions;
  std::istringstream lines(coturn_log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("session ");
    if (at == std::string::npos || line.find(": refreshed,") == std::string::npos ||
        line.find("lifetime=0") == std::string::npos)
      continue;
    sessions.insert(line.substr(at + 8, line.find(':', at) - at - 8));
  }
  return sessions;
}

constexpr int kConnectMs = 20000;
constexpr const char* kDatagrams = "1000";
// A keepalive goes out 5 s after the last; its transaction gives up after 21.7 s.
constexpr double kLossDetectMs = 5000 + 21700 + 4000;
// aioice gives up after six failed consent checks 4 to 6 s apart.
constexpr int kPeerGivesUpMs = 60000;

std::string addr_ip(const std::string& text) { return text.substr(0, text.rfind(':')); }

long long number(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// An nftables table that drops what matches on one hook.
std::string drop_ruleset(const std::string& hook, const std::string& match) {
  return "table ip loss_" + hook + " {\n  chain c {\n    type filter hook " + hook + " priority -10; policy accept;\n    " +
         match + " drop\n  }\n}\n";
}

class IceInterop : public testing::Test {
 protected:
  // Both agents connected, each naming the other's end of one pair.
  void expect_connected() {
    ASSERT_NE(link_.wait_event(kOurs, "state ", kConnectMs), nullptr) << link_.log(kOurs);
    ASSERT_NE(link_.wait_event(kPeer, "state ", kConnectMs), nullptr) << link_.log(kPeer);
    ASSERT_EQ(link_.find(kOurs, "state ")->line, "state 1") << link_.log(kOurs);
    ASSERT_EQ(link_.find(kPeer, "state ")->line, "state 1") << link_.log(kPeer);
    ASSERT_NE(link_.wait_event(kOurs, "info ", 1000), nullptr);
    ASSERT_NE(link_.wait_event(kPeer, "info ", 1000), nullptr);
  }
  // The datagrams of the sending side all came back through the other.
  void expect_data(Side sender) {
    const Event* e = link_.wait_event(sender, "data ", 30000);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->line, std::string("data ") + kDatagrams + " ok");
  }
  // The nominated path goes at `at`: both sides fail, ours in time.
  void expect_loss_detected(Clock::time_point at) {
    const Event* ours = link_.wait_event(kOurs, "state -1", static_cast<int>(kLossDetectMs) + 5000);
    ASSERT_NE(ours, nullptr) << "our agent kept the lost pair";
    EXPECT_LE(ms_between(at, ours->at), kLossDetectMs);
    EXPECT_NE(link_.log(kOurs).find("keepalive failed"), std::string::npos);
    EXPECT_NE(link_.wait_event(kPeer, "state -1", kPeerGivesUpMs), nullptr) << "aioice kept the lost pair";
  }

  IceLink link_;
};

const std::vector<std::string> kOurSender = {"--role", "controlling", "--send", kDatagrams, "--size", "1400"};
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Dev and peer on one link: the host pair; it then stays up on our keepalives and
// aioice's consent checks.
TEST_F(IceInterop, HostPairConnectsCarriesDataAndHolds) {
  auto lab = Lab::flat("zih");
  ASSERT_TRUE(lab->ready());
  link_.start_peer(lab->peer(), {"--role", "controlled", "--stun", std::string(kFlatPeerIp) + ":3478", "--echo"});
  link_.start_ours(lab->dev(), with(kOurSender, {"--servers", Lab::servers({{"stun", kFlatPeerIp}})}));
  expect_connected();
  EXPECT_EQ(link_.info(kOurs, "kind"), "1");
  EXPECT_EQ(addr_ip(link_.info(kOurs, "local")), kDevIp);
  EXPECT_EQ(addr_ip(link_.info(kOurs, "remote")), kFlatPeerIp);
  EXPECT_EQ(link_.info(kPeer, "local"), link_.info(kOurs, "remote"));
  EXPECT_EQ(link_.info(kPeer, "remote"), link_.info(kOurs, "local"));
  expect_data(kOurs);

  // 35 s: seven keepalives of ours, six or more consent checks of aioice's.
  const std::string before = link_.log(kOurs);
  EXPECT_FALSE(link_.pump_until([&] { return link_.find(kOurs, "state -1") || link_.find(kPeer, "state -1"); }, 35000));
  const std::string after = link_.log(kOurs).substr(before.size());
  EXPECT_GE(count_of(after, "perform connectivity check"), 6) << after;
  // Every keepalive answered (the last may still be in flight).
  EXPECT_GE(count_of(after, "complete with status 0,"), count_of(after, "perform connectivity check") - 1) << after;
  EXPECT_EQ(count_of(after, "complete with status "), count_of(after, "complete with status 0,")) << after;
  EXPECT_GE(count_of(after, "on stun session rx request"), 5) << after;
}

// Both behind NATs of endpoint-independent mapping: a direct pair between the two
// mapped addresses, learnt from the checks; then the path between the NATs drops.
TEST_F(IceInterop, ServerReflexivePairThroughTwoNatsThenPathLoss) {
  auto lab = Lab::nated("zis", 2, 2);
  ASSERT_TRUE(lab->ready());
  const std::string stun = std::string(kServer1) + ":3478";
  link_.start_peer(lab->peer(), {"--role", "controlled", "--stun", stun, "--echo"});
  link_.start_ours(lab->dev(), with(kOurSender, {"--servers", Lab::servers({{"stun", kServer1}})}));
  expect_connected();
  EXPECT_EQ(link_.info(kOurs, "kind"), "1");
  EXPECT_EQ(addr_ip(link_.info(kOurs, "local")), kNatAOut);
  EXPECT_EQ(addr_ip(link_.info(kOurs, "remote")), kNatBOut);
  EXPECT_EQ(addr_ip(link_.info(kPeer, "remote")), kNatAOut);
  EXPECT_NE(link_.info(kOurs, "direct"), "0");
  expect_data(kOurs);

  ASSERT_TRUE(lab->netns().nft(lab->core(), drop_ruleset("forward", std::string("ip saddr . ip daddr { ") + kNatAOut +
                                                                         " . " + kNatBOut + ", " + kNatBOut + " . " +
                                                                         kNatAOut + " }")));
  expect_loss_detected(Clock::now());
}

// Both behind symmetric NATs with TURN servers: a relayed pair, nominated after
// the wait; the allocation not used is given up; then coturn goes.
TEST_F(IceInterop, RelayedPairThroughSymmetricNatsThenServerLoss) {
  auto lab = Lab::nated("zir", 9, 9);
  ASSERT_TRUE(lab->ready());
  link_.start_peer(lab->peer(), {"--role", "controlled", "--stun", std::string(kServer1) + ":3478", "--turn",
                                 std::string(kServer1) + ":3478", "--turn-user",
                                 "alice", "--turn-pass", "secret", "--echo"});
  link_.start_ours(lab->dev(), with(kOurSender, {"--servers", Lab::servers({{"turn", kServer1}, {"turn", kServer2}})}));
  expect_connected();
  EXPECT_EQ(link_.info(kOurs, "kind"), "2");
  EXPECT_EQ(addr_ip(link_.info(kOurs, "local")), kServer1);
  EXPECT_EQ(link_.info(kOurs, "direct"), "0");
  const long long relayed = number(link_.info(kOurs, "relayed"));
  const long long connected = number(link_.info(kOurs, "connected"));
  EXPECT_GT(relayed, 0);
  EXPECT_GE(connected - relayed, 200) << "nominated before the nomination wait";
  for (const std::string& line : link_.agent(kOurs).candidates) EXPECT_NE(line.find(" typ relay"), std::string::npos);
  expect_data(kOurs);
  // coturn saw one of our two allocations refreshed with lifetime 0 (aioice keeps its own);
  // a refresh resent while its answer was on the way names the same allocation.
  const auto released = [&] { return released_allocations(zubo_test::file_text(lab->coturn()->log_path())); };
  link_.pump_until([&] { return !released().empty(); }, 5000);
  EXPECT_EQ(released().size(), 1u) << zubo_test::file_text(lab->coturn()->log_path());

  lab->stop_coturn();
  expect_loss_detected(Clock::now());
}

// Two NAT servers behind a NAT of address-dependent mapping and filtering.
TEST_F(IceInterop, NatTypeOfTheBox) {
  auto lab = Lab::nated("zit", 5, 1);
  ASSERT_TRUE(lab->ready());
  link_.start_ours(lab->dev(), {"--role", "controlling", "--servers",
                                Lab::servers({{"nat", kServer1}, {"nat", kServer2}, {"stun", kServer1}})});
  const Event* v6 = link_.wait_event(kOurs, "nat 10 ", 5000);
  ASSERT_NE(v6, nullptr);
  EXPECT_EQ(v6->line, "nat 10 -4");  // no IPv6 address in the namespace
  const Event* v4 = link_.wait_event(kOurs, "nat 2 ", 40000);
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(v4->line, "nat 2 5");
}

// aioice controlling (it nominates with USE-CANDIDATE on every check), ours
// controlled: connected on aioice's nomination; aioice sends, ours echoes.
TEST_F(IceInterop, ControlledAgentFollowsThePeersNomination) {
  auto lab = Lab::flat("zic");
  ASSERT_TRUE(lab->ready());
  link_.start_peer(lab->peer(), {"--role", "controlling", "--send", kDatagrams, "--size", "1400"});
  link_.start_ours(lab->dev(), {"--role", "controlled", "--echo", "--servers", Lab::servers({{"stun", kFlatPeerIp}})});
  expect_connected();
  // Direct; undetermined (0) when aioice's check came before its candidate line.
  EXPECT_NE(link_.info(kOurs, "kind"), "2");
  EXPECT_EQ(link_.info(kPeer, "role"), "controlling");
  EXPECT_EQ(link_.info(kPeer, "local"), link_.info(kOurs, "remote"));
  EXPECT_EQ(link_.info(kPeer, "remote"), link_.info(kOurs, "local"));
  EXPECT_EQ(link_.log(kOurs).find("try nominate"), std::string::npos) << "a controlled agent nominated";
  expect_data(kPeer);
}

// Both controlling: aioice's tie-breaker above ours makes ours switch on a 487;
// below, aioice gives way. Either way one pair connects.
TEST_F(IceInterop, RoleConflictSettlesOnTheTieBreaker) {
  const struct {
    const char* tie_breaker;
    bool ours_switch;
  } cases[] = {{"18446744073709551615", true}, {"0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tie_breaker);
    IceLink link;
    auto lab = Lab::flat(c.ours_switch ? "zir1" : "zir0");
    ASSERT_TRUE(lab->ready());
    link.start_peer(lab->peer(), {"--role", "controlling", "--tie-breaker", c.tie_breaker, "--echo"});
    link.start_ours(lab->dev(), with(kOurSender, {"--servers", Lab::servers({{"stun", kFlatPeerIp}})}));
    ASSERT_NE(link.wait_event(kOurs, "info ", kConnectMs), nullptr) << link.log(kOurs);
    ASSERT_NE(link.wait_event(kPeer, "info ", kConnectMs), nullptr) << link.log(kPeer);
    EXPECT_EQ(link.info(kPeer, "role"), c.ours_switch ? "controlling" : "controlled");
    EXPECT_EQ(link.log(kOurs).find("role conflict, try again") != std::string::npos, c.ours_switch);
    EXPECT_EQ(link.info(kPeer, "remote"), link.info(kOurs, "local"));
    const Event* data = link.wait_event(kOurs, "data ", 30000);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->line, std::string("data ") + kDatagrams + " ok");
  }
}

// aioice's checks reach ours before it knows aioice's credentials: they are
// answered, and the pair is checked once the credentials come.
TEST_F(IceInterop, ChecksBeforeOurRemoteCredentials) {
  auto lab = Lab::flat("zil");
  ASSERT_TRUE(lab->ready());
  link_.hold_credentials_to_ours(true);
  link_.start_peer(lab->peer(), {"--role", "controlled", "--echo"});
  link_.start_ours(lab->dev(), with(kOurSender, {"--servers", Lab::servers({{"stun", kFlatPeerIp}})}));
  ASSERT_TRUE(link_.pump_until([&] { return link_.log(kOurs).find("on stun session rx request") != std::string::npos; },
                               kConnectMs))
      << link_.log(kOurs);
  EXPECT_EQ(link_.log(kOurs).find("perform connectivity check"), std::string::npos) << "checked without a password";
  EXPECT_EQ(link_.find(kOurs, "state "), nullptr);
  link_.hold_credentials_to_ours(false);
  expect_connected();
  expect_data(kOurs);
}

// Every URL over TCP: gathering ends at once with no candidate; the agent fails
// once aioice's end of candidates comes, or after 30 s without it.
TEST_F(IceInterop, TcpOnlyServersFail) {
  for (const bool end_of_candidates : {true, false}) {
    SCOPED_TRACE(end_of_candidates ? "end of candidates" : "no end of candidates");
    IceLink link;
    auto lab = Lab::flat(end_of_candidates ? "zie" : "zin");
    ASSERT_TRUE(lab->ready());
    if (end_of_candidates) link.start_peer(lab->peer(), {"--role", "controlled"});
    const auto start = Clock::now();
    link.start_ours(lab->dev(), {"--role", "controlling", "--servers",
                                 Lab::servers({{"stun", kFlatPeerIp}, {"turn", kFlatPeerIp}}, "?transport=tcp")});
    ASSERT_TRUE(link.pump_until([&] { return link.agent(kOurs).gathered; }, 5000));
    EXPECT_TRUE(link.agent(kOurs).candidates.empty());
    if (end_of_candidates) {
      ASSERT_TRUE(link.pump_until([&] { return link.agent(kPeer).gathered; }, 10000));
    }
    const Event* failed = link.wait_event(kOurs, "state ", 40000);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->line, "state -1");
    const double took = ms_between(start, failed->at);
    if (end_of_candidates) {
      EXPECT_LT(took, 20000);
    } else {
      EXPECT_GE(took, 30000);
    }
  }
}

// The host pair's path drops: both agents give up.
TEST_F(IceInterop, HostPathLoss) {
  auto lab = Lab::flat("zid");
  ASSERT_TRUE(lab->ready());
  link_.start_peer(lab->peer(), {"--role", "controlled", "--echo"});
  link_.start_ours(lab->dev(), with(kOurSender, {"--servers", Lab::servers({{"stun", kFlatPeerIp}})}));
  expect_connected();
  expect_data(kOurs);
  ASSERT_TRUE(lab->netns().nft(lab->dev(), drop_ruleset("input", std::string("ip saddr ") + kFlatPeerIp) +
                                               drop_ruleset("output", std::string("ip daddr ") + kFlatPeerIp)));
  expect_loss_detected(Clock::now());
}

}  // namespace
