// ICE agent pieces that need no network: candidate lines both ways, candidate and
// pair priorities, the server list, remote candidates and their limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "p2p/src/ice/zubo_ice.h"
#include "p2p/src/ice/zubo_ice_internal.h"
#include "tests/p2p_stun/stun_test_util.h"
#include "tests/support/uv_udp_peer.h"

using stun_test::addr;
using stun_test::print;

namespace {

// One row of the table below: a candidate line, the return code expected from the parser, and,
// only when that code is 0, the printed address, priority and type. In these rows host and prflx
// lines both read as type 0, srflx as 1 and relay as 3.
struct LineCase {
  const char* line;
  int rc;
  const char* address;  // "[addr]:port" when parsed
  uint32_t priority;
  int type;
};

// The rows fix the limits: a foundation of 32 characters passes and 33 fails, priority covers the
// full 32-bit range (4294967295 passes, 4294967296 and negatives fail), and the port must be 1 to
// 65535. Only component 1 over UDP with a numeric address is accepted.
TEST(IceCandidateLine, ParsesOrRefusesEachLine) {
  const std::string f32(32, 'f');
  const std::string f33(33, 'f');
  // Lines with a foundation just at and just over the length limit, built here because the literal
  // would be unreadable.
  const std::string l32 = "a=candidate:" + f32 + " 1 UDP 7 192.0.2.1 9 typ host";
  const std::string l33 = "a=candidate:" + f33 + " 1 UDP 7 192.0.2.1 9 typ host";
  const LineCase cases[] = {
      {"a=candidate:1 1 UDP 2130706431 192.0.2.1 5000 typ host\r\n", 0, "192.0.2.1:5000", 2130706431, 0},
      {"a=candidate:ab 1 udp 1694498815 198.51.100.2 6000 typ srflx raddr 0.0.0.0 rport 0", 0, "198.51.100.2:6000",
       1694498815, 1},
      {"a=candidate:x 1 UDP 16777215 203.0.113.9 49152 typ relay", 0, "203.0.113.9:49152", 16777215, 3},
      {"a=candidate:x 1 UDP 5 2001:db8::7 1234 typ host", 0, "[2001:db8::7]:1234", 5, 0},
      {"a=candidate:x 1 UDP 5 192.0.2.1 1234 typ prflx", 0, "192.0.2.1:1234", 5, 0},
      {"a=candidate:x 1 UDP 4294967295 192.0.2.1 65535 typ host", 0, "192.0.2.1:65535", 4294967295u, 0},
      {l32.c_str(), 0, "192.0.2.1:9", 7, 0},
      {l33.c_str(), -1, nullptr, 0, 0},                                                    // foundation too long
      {"a=candidate:1 2 UDP 2130706431 192.0.2.1 5000 typ host", -1, nullptr, 0, 0},       // component 2
      {"a=candidate:1 1 TCP 2130706431 192.0.2.1 5000 typ host", -1, nullptr, 0, 0},       // TCP
      {"a=candidate:1 1 UDP 2130706431 abcd.local 5000 typ host", -1, nullptr, 0, 0},      // mDNS name
      {"a=candidate:1 1 UDP 2130706431 peer.example 5000 typ host", -1, nullptr, 0, 0},    // host name
      {"a=candidate:1 1 UDP 2130706431 192.0.2.300 5000 typ host", -1, nullptr, 0, 0},     // bad literal
      {"a=candidate:1 1 UDP 4294967296 192.0.2.1 5000 typ host", -1, nullptr, 0, 0},       // priority overflow
      {"a=candidate:1 1 UDP -5 192.0.2.1 5000 typ host", -1, nullptr, 0, 0},               // negative priority
      {"a=candidate:1 1 UDP 2130706431 192.0.2.1 0 typ host", -1, nullptr, 0, 0},          // port 0
      {"a=candidate:1 1 UDP 2130706431 192.0.2.1 65536 typ host", -1, nullptr, 0, 0},      // port too big
      {"a=candidate:1 1 UDP 2130706431 192.0.2.1 5000 host", -1, nullptr, 0, 0},           // no "typ"
      {"a=candidate:1 1 UDP 2130706431 192.0.2.1 5000 typ", -1, nullptr, 0, 0},            // no type
      {"a=candidate:1 1 UDP 2130706431 192.0.2.1 5000 typ hostsrflxrelayxyz", -1, nullptr, 0, 0},  // type > 15
      {"candidate:1 1 UDP 2130706431 192.0.2.1 5000 typ host", -1, nullptr, 0, 0},         // no "a=" prefix
      {"", -1, nullptr, 0, 0},
  };
  // SCOPED_TRACE prints the line of a failing row. Each row is parsed into a fresh zeroed result.
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    ice_cand_line_t out{};
    ASSERT_EQ(zubo_p2p_ice_parse_candidate_line(c.line, &out), c.rc);
    // A refused line is checked only for its return code; its result fields are not compared.
    if (c.rc != 0) continue;
    EXPECT_EQ(print(out.addr), c.address);
    EXPECT_EQ(out.priority, c.priority);
    EXPECT_EQ(out.type, c.type);
    EXPECT_EQ(out.component, 1);
  }
}

// Round trip: each type is written with its own candidate priority, checked for the
// CRLF-terminated type word, then parsed back. The prflx row is written with the word "host" and
// so reads back as host.
TEST(IceCandidateLine, WrittenLinesReadBack) {
  const struct {
    int type;
    const char* ip;
    const char* word;
    int read_type;
  } cases[] = {
      {ZUBO_P2P_ICE_CAND_HOST, "192.0.2.1", "host", ZUBO_P2P_ICE_CAND_HOST},
      {ZUBO_P2P_ICE_CAND_SRFLX, "198.51.100.4", "srflx", ZUBO_P2P_ICE_CAND_SRFLX},
      {ZUBO_P2P_ICE_CAND_RELAYED, "2001:db8::1", "relay", ZUBO_P2P_ICE_CAND_RELAYED},
      {ZUBO_P2P_ICE_CAND_PRFLX, "192.0.2.9", "host", ZUBO_P2P_ICE_CAND_HOST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const p2p_sockaddr_t a = addr(c.ip, 40000);
    const uint32_t prio = zubo_p2p_ice_candidate_priority(c.type);
    char line[1024];
    // The writer returns 0 and fills the buffer with a complete line, which the parser below must
    // accept unchanged.
    ASSERT_EQ(ice_candidate_to_sdp(c.type, prio, &a, line, sizeof line), 0);
    EXPECT_NE(std::strstr(line, (std::string(" typ ") + c.word + "\r\n").c_str()), nullptr) << line;
    ice_cand_line_t out{};
    ASSERT_EQ(zubo_p2p_ice_parse_candidate_line(line, &out), 0) << line;
    EXPECT_EQ(print(out.addr), print(a));
    EXPECT_EQ(out.priority, prio);
    EXPECT_EQ(out.type, c.read_type);
  }
  // An all-zero address has no family, so writing it is refused rather than producing a line.
  p2p_sockaddr_t none{};
  char line[64];
  EXPECT_EQ(ice_candidate_to_sdp(0, 1, &none, line, sizeof line), ZUBO_P2P_EINVALIDOP);
  const p2p_sockaddr_t a = addr("192.0.2.1", 1);
  // Twenty bytes cannot hold the line, and the writer returns an error instead of a truncated
  // line.
  EXPECT_EQ(ice_candidate_to_sdp(0, 1, &a, line, 20), ZUBO_P2P_EINVALIDOP);  // does not fit
}

TEST(IcePriority, CandidateAndPairPriorities) {
  // Each value is 2^24 times the type preference, plus 2^8 times 65535, plus 255 for component 1.
  // For host, 126·16777216 + 16776960 + 255 = 2130706431. Prflx uses 110, srflx 100 and relay 0,
  // which gives 16777215.
  EXPECT_EQ(zubo_p2p_ice_candidate_priority(ZUBO_P2P_ICE_CAND_HOST), 2130706431u);
  EXPECT_EQ(zubo_p2p_ice_candidate_priority(ZUBO_P2P_ICE_CAND_PRFLX), 1862270975u);
  EXPECT_EQ(zubo_p2p_ice_candidate_priority(ZUBO_P2P_ICE_CAND_SRFLX), 1694498815u);
  EXPECT_EQ(zubo_p2p_ice_candidate_priority(ZUBO_P2P_ICE_CAND_RELAYED), 16777215u);
  // G the controlling side's priority: 2^32 min + 2 max + (G > D).
  EXPECT_EQ(ice_pair_priority(ZUBO_P2P_ICE_ROLE_CONTROLLING, 2, 1), 4294967301ull);
  // Local 1 controlling with remote 2 gives 2^32·1 + 2·2 + 0 = 4294967300. The line above has the
  // sides swapped, so G > D adds 1 (…301). The controlled case below sees the same pair from the
  // other end.
  EXPECT_EQ(ice_pair_priority(ZUBO_P2P_ICE_ROLE_CONTROLLING, 1, 2), 4294967300ull);
  EXPECT_EQ(ice_pair_priority(ZUBO_P2P_ICE_ROLE_CONTROLLED, 1, 2), 4294967301ull);
  EXPECT_EQ(ice_pair_priority(ZUBO_P2P_ICE_ROLE_CONTROLLING, 7, 7), (7ull << 32) + 14);
  // No overflow at the top of the range.
  EXPECT_EQ(ice_pair_priority(ZUBO_P2P_ICE_ROLE_CONTROLLING, 0xFFFFFFFF, 0xFFFFFFFF),
            0xFFFFFFFF00000000ull + 2 * 0xFFFFFFFFull);
  // Both ends of a pair compute the same number.
  const uint32_t p[] = {2130706431u, 1862270975u, 1694498815u, 16777215u};
  // The second argument is the agent's own priority and the third the peer's. Swapping both the
  // role and the arguments must give the same number, so both agents order their checks alike.
  for (uint32_t a : p) {
    for (uint32_t b : p) {
      EXPECT_EQ(ice_pair_priority(ZUBO_P2P_ICE_ROLE_CONTROLLING, a, b), ice_pair_priority(ZUBO_P2P_ICE_ROLE_CONTROLLED, b, a));
    }
  }
}

// Each test owns a libuv loop. TearDown destroys the agent, then drains the loop so its close
// callbacks run. uv_loop_close returns 0 only when no handle is left open, which catches an agent
// that leaks handles.
class IceAgent : public testing::Test {
 protected:
  void SetUp() override { uv_loop_init(&loop_); }
  void TearDown() override {
    if (ice_ != nullptr) zubo_p2p_ice_destroy(ice_);
    zubo_test::drain_loop(&loop_);
    EXPECT_EQ(uv_loop_close(&loop_), 0);
  }
  // Fixed local credentials and a nomination wait of 200. The server list is copied with snprintf,
  // so a list too long for the field is cut short instead of overrunning it.
  int create(const char* servers, int role = ZUBO_P2P_ICE_ROLE_CONTROLLING) {
    ice_config_t cfg{};
    cfg.role = role;
    cfg.loop = &loop_;
    std::strcpy(cfg.local_ufrag, "abcd");
    std::strcpy(cfg.local_pwd, "0123456789abcdefghijklmn");
    cfg.nomination_wait = 200;
    std::snprintf(cfg.ice_servers, sizeof cfg.ice_servers, "%s", servers);
    return zubo_p2p_ice_create(&cfg, &ice_);
  }
  uv_loop_t loop_{};
  ice_session_t* ice_ = nullptr;
};

// A JSON object and unparsable text are both refused with ZUBO_P2P_ENOMEM, and ice_ stays null. A
// null config gives ZUBO_P2P_EINVAL.
TEST_F(IceAgent, CreateNeedsAJsonArray) {
  EXPECT_EQ(create("{\"urls\":\"stun:192.0.2.1:3478\"}"), ZUBO_P2P_ENOMEM);
  EXPECT_EQ(ice_, nullptr);
  EXPECT_EQ(create("not json"), ZUBO_P2P_ENOMEM);
  EXPECT_EQ(zubo_p2p_ice_create(nullptr, &ice_), ZUBO_P2P_EINVAL);
  ASSERT_EQ(create("[]"), 0);
  // The tie-breaker is checked only in shape: its high 32 bits are all ones and bit 31 is clear.
  const uint64_t t = ice_->tie_breaker;
  EXPECT_EQ(t >> 32, 0xFFFFFFFFull);
  EXPECT_EQ(t & 0x80000000ull, 0ull);
}

// Thirteen entries go in and four come out, in order. These are dropped: TURN without credentials,
// transport=tcp in either case, urls given as an array, a bare string entry, and an unknown
// scheme. A missing port becomes 3478, and the IPv6 host is stored without brackets.
TEST_F(IceAgent, ServerListKeepsUsableEntriesInOrder) {
  ASSERT_EQ(create(R"([
      {"urls": "stun:192.0.2.1:3478"},
      {"urls": "turn:192.0.2.2:3479", "username": "u", "credential": "c"},
      {"urls": "turn:192.0.2.3:3479"},
      {"urls": "turn:192.0.2.4:3479?transport=tcp", "username": "u", "credential": "c"},
      {"urls": "stun:192.0.2.5:3478?transport=TCP"},
      {"urls": "stun:[2001:db8::5]:3480"},
      {"urls": "stun:192.0.2.6"},
      {"urls": ["stun:192.0.2.7:1"]},
      "stun:192.0.2.8:1",
      {"urls": "nat:192.0.2.9:3478"},
      {"urls": "nat:192.0.2.10:3479"},
      {"urls": "nat:192.0.2.11:3480"},
      {"urls": "http:192.0.2.12:1"}
  ])"),
            0);
  struct Want {
    int kind;
    const char* host;
    int port;
  };
  const Want want[] = {{ZUBO_P2P_ICE_SERVER_STUN, "192.0.2.1", 3478},
                       {ZUBO_P2P_ICE_SERVER_TURN, "192.0.2.2", 3479},
                       {ZUBO_P2P_ICE_SERVER_STUN, "2001:db8::5", 3480},
                       {ZUBO_P2P_ICE_SERVER_STUN, "192.0.2.6", 3478}};
  ASSERT_EQ(ice_->servers.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(ice_->servers[i]->kind, want[i].kind) << i;
    EXPECT_STREQ(ice_->servers[i]->host.str, want[i].host) << i;
    EXPECT_EQ(ice_->servers[i]->port, want[i].port) << i;
  }
  // Only the TURN entry that was kept carries the username.
  EXPECT_STREQ(ice_->servers[1]->username.str, "u");
  // Three nat: entries are given but only the first two are kept, outside the server list.
  ASSERT_EQ(ice_->nat_server_count, 2);
  EXPECT_STREQ(ice_->nat_server[0].host, "192.0.2.9");
  EXPECT_EQ(ice_->nat_server[1].port, 3479);
}

// Null arguments give EINVAL. Refused lines return -1 and store nothing. A second line for an
// address already known replaces that entry in place: its type, priority and foundation come from
// the newer line, and the count stays 1. An empty line marks the end of the peer's candidates.
TEST_F(IceAgent, RemoteCandidatesAddUpdateAndRefuse) {
  ASSERT_EQ(create("[]"), 0);
  EXPECT_EQ(zubo_p2p_ice_add_remote_candidate(nullptr, "x"), ZUBO_P2P_EINVAL);
  EXPECT_EQ(zubo_p2p_ice_add_remote_candidate(ice_, nullptr), ZUBO_P2P_EINVAL);
  const char* refused[] = {"a=candidate:1 2 UDP 2130706431 192.0.2.1 5000 typ host",
                           "a=candidate:1 1 TCP 2130706431 192.0.2.1 5000 typ host",
                           "a=candidate:1 1 UDP 2130706431 x.local 5000 typ host"};
  for (const char* line : refused) EXPECT_EQ(zubo_p2p_ice_add_remote_candidate(ice_, line), -1) << line;
  EXPECT_EQ(ice_->remote.count, 0u);

  ASSERT_EQ(zubo_p2p_ice_add_remote_candidate(ice_, "a=candidate:f1 1 UDP 100 192.0.2.1 5000 typ host"), 0);
  ASSERT_EQ(zubo_p2p_ice_add_remote_candidate(ice_, "a=candidate:f2 1 UDP 200 192.0.2.1 5000 typ srflx"), 0);
  ASSERT_EQ(ice_->remote.count, 1u);
  const ice_candidate_t* c = ice_->remote.list[0];
  EXPECT_EQ(c->type, ZUBO_P2P_ICE_CAND_SRFLX);
  EXPECT_EQ(c->priority, 200u);
  EXPECT_STREQ(c->foundation, "f2");
  EXPECT_FALSE(ice_->remote_done);
  EXPECT_EQ(zubo_p2p_ice_add_remote_candidate(ice_, ""), 0);
  EXPECT_TRUE(ice_->remote_done);
}

TEST_F(IceAgent, RelayLineUpgradesItsMappedPeerReflexiveCandidate) {
  ASSERT_EQ(create("[]"), 0);
  // A check that arrived on a dual-stack socket from the peer's relayed address.
  auto* prflx = new ice_candidate_t{};
  prflx->type = ZUBO_P2P_ICE_CAND_PRFLX;
  prflx->status = ZUBO_P2P_ICE_CAND_READY;
  prflx->priority = 1862270975u;
  prflx->addr = addr("::ffff:cb00:7107", 50000);
  // A copy of the prflx entry with only the address changed, so any change to it could come only
  // from a wrong address match.
  auto* other = new ice_candidate_t{*prflx};
  other->addr = addr("::ffff:cb00:7108", 50000);
  ice_->remote.list = {prflx, other};
  ice_->remote.count = 2;
  ASSERT_EQ(zubo_p2p_ice_add_remote_candidate(ice_, "a=candidate:rf 1 UDP 16777000 203.0.113.7 50000 typ relay"), 0);
  EXPECT_EQ(prflx->type, ZUBO_P2P_ICE_CAND_RELAYED);
  EXPECT_EQ(prflx->priority, 16777000u);
  EXPECT_STREQ(prflx->foundation, "rf");
  EXPECT_EQ(other->type, ZUBO_P2P_ICE_CAND_PRFLX);
  // The relay line is still added as an entry of its own, so the count grows from 2 to 3 while the
  // mapped entry is rewritten in place.
  EXPECT_EQ(ice_->remote.count, 3u);
}

// Seventy distinct ports are offered. The first 64 are accepted, every later one returns
// ZUBO_P2P_ENOMEM, and the count stays capped at 64.
TEST_F(IceAgent, AtMostSixtyFourRemoteCandidates) {
  ASSERT_EQ(create("[]"), 0);
  for (int i = 0; i < 70; ++i) {
    const std::string line = "a=candidate:1 1 UDP 5 192.0.2.1 " + std::to_string(1000 + i) + " typ host";
    EXPECT_EQ(zubo_p2p_ice_add_remote_candidate(ice_, line.c_str()), i < 64 ? 0 : ZUBO_P2P_ENOMEM) << i;
  }
  EXPECT_EQ(ice_->remote.count, 64u);
}

TEST_F(IceAgent, SendAndArgumentsBeforeConnecting) {
  ASSERT_EQ(create("[]"), 0);
  const uint8_t b[4] = {1, 2, 3, 4};
  // Nothing is nominated yet, so sending fails with EINVAL even on a valid agent.
  EXPECT_EQ(zubo_p2p_ice_send(ice_, b, sizeof b), ZUBO_P2P_EINVAL);
  EXPECT_EQ(zubo_p2p_ice_send(nullptr, b, sizeof b), ZUBO_P2P_EINVAL);
  EXPECT_EQ(zubo_p2p_ice_set_remote_credentials(ice_, nullptr, "p"), ZUBO_P2P_EINVAL);
  EXPECT_EQ(zubo_p2p_ice_set_user_data(nullptr, this), ZUBO_P2P_EINVAL);
  EXPECT_EQ(zubo_p2p_ice_set_user_data(ice_, this), 0);
  EXPECT_EQ(zubo_p2p_ice_get_user_data(ice_), this);
  ice_info_t info{};
  EXPECT_EQ(zubo_p2p_ice_get_info(ice_, &info), 0);
  EXPECT_EQ(info.connected_time, 0u);
}

}  // namespace

namespace {

// Nomination by the controlling agent over a hand-made valid list.
class IceNomination : public IceAgent {
 protected:
  // Appends a ready candidate of the given type. The port is 1000 plus the list's current size, so
  // candidates in one list never share an address. The count is kept in step with the vector by
  // hand.
  ice_candidate_t* cand(ice_cand_list_t* list, int type) {
    auto* c = new ice_candidate_t{};
    c->type = type;
    c->status = ZUBO_P2P_ICE_CAND_READY;
    c->addr = addr("192.0.2.1", 1000 + static_cast<int>(list->list.size()));
    list->list.push_back(c);
    ++list->count;
    return c;
  }
  // Puts a succeeded check with the given pair priority straight into the valid list, bypassing
  // any connectivity check.
  ice_check_t* valid(ice_candidate_t* l, ice_candidate_t* r, uint64_t priority) {
    auto* v = new ice_check_t{};
    v->owner = ice_;
    v->local = l;
    v->remote = r;
    v->priority = priority;
    v->status = ZUBO_P2P_ICE_CHECK_SUCCEEDED;
    ice_->valid.push_back(v);
    return v;
  }
};

// A direct pair is nominated even when a relayed one has the higher priority (100 against 200).
// With only a relayed pair, nomination waits until 200 has passed since the first valid pair, or
// until both gathering and the remote candidates are done.
TEST_F(IceNomination, DirectFirstElseAfterTheWaitOrWhenAllIsDone) {
  struct Case {
    const char* name;
    bool with_direct;
    bool all_done;
    uint64_t waited_ms;
    int chosen;  // index into {relayed, direct}; -1 none
  };
  const Case cases[] = {
      {"direct beats a higher relayed pair", true, false, 0, 1},
      {"relayed only, within the wait", false, false, 0, -1},
      {"relayed only, wait passed", false, false, 300, 0},
      {"relayed only, everything finished", false, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(create("[]"), 0);
    ice_candidate_t* host = cand(&ice_->local, ZUBO_P2P_ICE_CAND_HOST);
    ice_check_t* pairs[2] = {valid(host, cand(&ice_->remote, ZUBO_P2P_ICE_CAND_RELAYED), 200), nullptr};
    if (c.with_direct) pairs[1] = valid(host, cand(&ice_->remote, ZUBO_P2P_ICE_CAND_HOST), 100);
    ice_->gathering_done = c.all_done;
    ice_->remote_done = c.all_done;
    ice_controlling_nominate(ice_);
    ASSERT_NE(ice_->first_valid_time, 0u);
    // Moving first_valid_time back by 300 puts the 200 wait behind the agent, so the second call
    // sees it expired.
    if (c.waited_ms != 0) {
      ice_->first_valid_time -= c.waited_ms;
      ice_controlling_nominate(ice_);
    }
    for (int i = 0; i < 2; ++i) {
      if (pairs[i] != nullptr) {
        EXPECT_EQ(pairs[i]->nominated, i == c.chosen ? 1 : 0) << i;
      }
    }
    EXPECT_EQ(ice_->nominating, c.chosen >= 0 ? 1 : 0);
    // Each row builds a fresh agent. Nulling ice_ stops both the next create and TearDown from
    // destroying it twice.
    zubo_p2p_ice_destroy(ice_);
    ice_ = nullptr;
  }
}

// Even with a direct pair and everything finished, only the controlling role nominates.
TEST_F(IceNomination, ControlledAgentNeverNominates) {
  ASSERT_EQ(create("[]", ZUBO_P2P_ICE_ROLE_CONTROLLED), 0);
  ice_candidate_t* host = cand(&ice_->local, ZUBO_P2P_ICE_CAND_HOST);
  ice_check_t* v = valid(host, cand(&ice_->remote, ZUBO_P2P_ICE_CAND_HOST), 100);
  ice_->gathering_done = ice_->remote_done = 1;
  ice_controlling_nominate(ice_);
  EXPECT_EQ(v->nominated, 0);
  EXPECT_EQ(ice_->nominating, 0);
}

}  // namespace
