// Relay tokens: which URLs become sockets, which tokens are refused, and the
// IPv6 path in a network namespace of its own.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "p2p/src/relay/zubo_relay_token.h"
#include "relay_harness.h"
#include "relay_peer.h"

using namespace relay_test;

namespace {

// Prefix tables passed to the parser, one per transport: an IPv4 prefix, an IPv6 prefix, a name
// and a flag. The rows below show that only URLs with the matching prefixes become entries.
const relay_url_kinds_t kTcp = {"tcp4:", "tcp6:", "tcp", true};
const relay_url_kinds_t kUdp = {"udp4:", "udp6:", "udp", false};

// Formats each parsed entry as family:host:port joined by spaces, e.g. "4:h:443 6:d:80". It
// deletes each entry, since the caller owns what the parser pushes. result receives the parser's
// return code.
std::string parse(const relay_url_kinds_t& kinds, const std::string& token, int has_ipv6, int* result) {
  std::vector<relay_tp_t*> entries;
  *result = relay_token_parse(token.c_str(), &kinds, has_ipv6, nullptr, &entries);
  std::string out;
  for (relay_tp_t* tp : entries) {
    out += (out.empty() ? "" : " ") + std::string(tp->ipv6 ? "6:" : "4:") + tp->host + ":" + std::to_string(tp->port);
    delete tp;
  }
  return out;
}

TEST(RelayToken, UsableUrlsInOrder) {
  const std::string d = "relay.example";
  struct Row {
    const char* name;
    std::vector<std::string> urls;
    int has_ipv6;
    const relay_url_kinds_t* kinds;
    std::string entries;
  } rows[] = {
      {"tcp4 literal and name", {"tcp4:10.0.0.1:443", "tcp4:relay.example:80"}, 0, &kTcp,
       "4:10.0.0.1:443 4:relay.example:80"},
      {"tls only", {"tls4:10.0.0.1:443", "tls6:x:443"}, 1, &kTcp, ""},
      {"tcp6 without IPv6", {"tcp6:[2001:db8::1]:443", "tcp4:10.0.0.1:1"}, 0, &kTcp, "4:10.0.0.1:1"},
      {"tcp6 with IPv6 takes the domain", {"tcp6:whatever:8443"}, 1, &kTcp, "6:relay.example:8443"},
      {"udp prefixes only", {"tcp4:10.0.0.1:1", "udp4:10.0.0.2:2", "udp6:x:3"}, 1, &kUdp,
       "4:10.0.0.2:2 6:relay.example:3"},
      {"ports outside 1..65535 and non-decimal skipped",
       {"tcp4:10.0.0.1:0", "tcp4:10.0.0.1:65536", "tcp4:10.0.0.1:65535", "tcp4:10.0.0.1:12a", "tcp4:10.0.0.1:"}, 0,
       &kTcp, "4:10.0.0.1:65535"},
      {"no colon after the prefix, empty host, empty url", {"tcp4:10.0.0.1", "tcp4::80", ""}, 0, &kTcp, ""},
      {"unknown prefix", {"http://10.0.0.1:80", "TCP4:10.0.0.1:80"}, 0, &kTcp, ""},
  };
  // Every row expects result 0 even when no URL survives: unusable URLs are skipped rather than
  // failing the token. The IPv6 rows yield entries only with has_ipv6, and those entries take the
  // token's domain in place of the URL host.
  for (const Row& row : rows) {
    int result = -1;
    EXPECT_EQ(parse(*row.kinds, make_token(row.urls, "sid", "user", "cred", d), row.has_ipv6, &result), row.entries)
        << row.name;
    EXPECT_EQ(result, 0) << row.name;
  }
}

// Only the parser's result is checked here; the entry string is discarded. In the "not an object"
// row, u.substr(7) is the bare URL array, so the token is an array inside another array.
TEST(RelayToken, InvalidTokensAreRefused) {
  const std::string u = "\"urls\":[\"tcp4:10.0.0.1:1\"]";
  const std::string ok = ",\"domain\":\"d\",\"sessionId\":\"s\",\"username\":\"u\",\"credential\":\"c\"";
  // The lengths straddle the limits: 63 is accepted and 64 refused for sessionId, username and
  // credential; 127 is accepted and 128 refused for the domain and a URL host.
  const std::string s63(63, 's'), s64(64, 's'), h127(127, 'h'), h128(128, 'h');
  struct Row {
    const char* name;
    std::string token;
    int result;
  } rows[] = {
      {"good", "{" + u + ok + "}", 0},
      {"not JSON", "urls", RELAY_ERR_CREATE},
      {"not an object", "[" + u.substr(7) + "]", RELAY_ERR_CREATE},
      {"urls not an array", "{\"urls\":\"tcp4:10.0.0.1:1\"" + ok + "}", RELAY_ERR_CREATE},
      {"missing credential", "{" + u + ",\"domain\":\"d\",\"sessionId\":\"s\",\"username\":\"u\"}", RELAY_ERR_CREATE},
      {"empty username", "{" + u + ",\"domain\":\"d\",\"sessionId\":\"s\",\"username\":\"\",\"credential\":\"c\"}",
       RELAY_ERR_CREATE},
      {"domain a number", "{" + u + ",\"domain\":5,\"sessionId\":\"s\",\"username\":\"u\",\"credential\":\"c\"}",
       RELAY_ERR_CREATE},
      {"63-character fields", make_token({"tcp4:10.0.0.1:1"}, s63, s63, s63, h127), 0},
      {"64-character sessionId", make_token({"tcp4:10.0.0.1:1"}, s64, "u", "c"), RELAY_ERR_CREATE},
      {"64-character username", make_token({"tcp4:10.0.0.1:1"}, "s", s64, "c"), RELAY_ERR_CREATE},
      {"64-character credential", make_token({"tcp4:10.0.0.1:1"}, "s", "u", s64), RELAY_ERR_CREATE},
      {"128-character domain", make_token({"tcp4:10.0.0.1:1"}, "s", "u", "c", h128), RELAY_ERR_CREATE},
      {"128-character host", make_token({"tcp4:" + h128 + ":1"}, "s", "u", "c"), RELAY_ERR_CREATE},
  };
  for (const Row& row : rows) {
    int result = -1;
    parse(kTcp, row.token, 0, &result);
    EXPECT_EQ(result, row.result) << row.name;
  }
  // The session refuses what the parser refuses, and keeps nothing.
  Harness h;
  // The 64-character credential row is fed to both transports; the Endpoint still exists but holds
  // no session.
  for (Transport t : {Transport::Tcp, Transport::Udp}) {
    auto e = h.open(t, make_token({"tcp4:10.0.0.1:1"}, "s", "u", s64), 1, "a", "b");
    EXPECT_EQ(e->create_result, RELAY_ERR_CREATE) << name(t);
    EXPECT_EQ(e->session, nullptr);
  }
}

TEST(RelayToken, TlsOnlyTokenFailsAtTheLimit) {
  // Sets an 800 ms limit with 200 and 1000 for heartbeat and silence. Locals are destroyed in
  // reverse order, so h is torn down while the shortened timing still applies.
  Timing timing(800, 200, 1000);
  Harness h;
  // Only TLS URLs, which kTcp does not accept, so creation succeeds with nothing to connect to.
  auto e = h.open(Transport::Tcp, make_token({"tls4:127.0.0.1:443", "tls6:x:443"}), 1, "a", "b");
  ASSERT_EQ(e->create_result, 0);
  const uint64_t start = now_ms();
  // The state leaves 0 only when the limit expires, and the single expected state is -1.
  ASSERT_TRUE(h.run_until([&] { return e->state() != 0; }, 5000));
  EXPECT_EQ(e->states, std::vector<int>{-1});
  // The bound sits 50 ms under the 800 ms limit, because start is taken after open and timers are
  // not exact.
  EXPECT_GE(e->state_at_ms - start, 750u);
  relay_info_t info;
  ASSERT_EQ(e->info(&info), 0);
  EXPECT_TRUE(info.sockets.empty());
}

// Runs in a network namespace of its own with 2001:db8::1 on loopback: the
// "6" URLs connect to the token's IPv6-literal domain.
TEST(RelayToken, Ipv6UrlsUseTheDomainInANamespace) {
  // unshare needs privileges, so the test is skipped without them. The new namespace is never
  // left, so the rest of this thread runs in it.
  if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace here";
  // nodad makes the added address usable at once instead of waiting for duplicate detection.
  ASSERT_EQ(std::system("ip link set lo up && ip -6 addr add 2001:db8::1/64 dev lo nodad"), 0);
  // The server's token file carries a placeholder URL; the clients' tokens below name the real
  // port.
  const std::string file = write_token_file(make_token({"x"}));
  RelayServer srv(file, {}, true, true, {}, "2001:db8::1");
  ASSERT_NE(srv.tcp_port(), 0);
  Harness h;
  for (Transport t : {Transport::Tcp, Transport::Udp}) {
    const int port = t == Transport::Tcp ? srv.tcp_port() : srv.udp_port();
    // The URL's host is deliberately meaningless: with IPv6 the session connects to the token's
    // domain, which selected_server confirms below.
    const std::string token = make_token({std::string(name(t)) + "6:ignored:" + std::to_string(port)}, "relay-session-1",
                                         "relay-user", "s3cret-credential-of-relay", "2001:db8::1");
    // Mirrored ids and opposite callee values pair the two sessions through the same relay session
    // id.
    auto a = h.open(t, token, 1, "device-a", "phone-b");
    auto b = h.open(t, token, 0, "phone-b", "device-a");
    ASSERT_TRUE(h.run_until([&] { return a->state() == 1 && b->state() == 1; }, 10000)) << name(t);
    relay_info_t info;
    ASSERT_EQ(a->info(&info), 0);
    EXPECT_EQ(std::string(info.selected_server), "2001:db8::1:" + std::to_string(port));
    // The nine bytes include zeros, so the explicit length is needed, and the receiver must see
    // them unchanged.
    ASSERT_GE(a->send(std::string("\1\0\0\0\x51ipv6", 9)), 0);
    ASSERT_TRUE(h.run_until([&] { return !b->received.empty(); }, 5000));
    EXPECT_EQ(b->received[0], std::string("\1\0\0\0\x51ipv6", 9));
  }
}

}  // namespace
