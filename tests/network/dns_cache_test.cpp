/*
 * Tests the DNS cache behind unw_gethostbyname and the connect helper unw_connect_to_domain, which
 * looks names up through it. The suite starts the cache once per process and empties it before
 * each test. Tests observe the cache through its printed lines: each stored name is reported with
 * a position, and positions count down from 7 as entries are added. A resolver registered with
 * unw_register_gethostbyname takes over every lookup, and TearDown unregisters it so later tests
 * use the cache again.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/network/loopback.h"
#include "tests/support/new_process.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_network.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing::HasSubstr;
using testing::Not;
using zubo_test::connect_to;
using zubo_test::Listener;
using zubo_test::ms_since;

// Runs a lookup and returns what it printed.
std::string lookup(const char* name, uint32_t* addr, int* rc) {
  // The capture wraps only the lookup, so the returned text holds just the lines the lookup
  // printed.
  testing::internal::CaptureStdout();
  *rc = unw_gethostbyname(name, addr, nullptr);
  return testing::internal::GetCapturedStdout();
}

// The cache is started once for the process, by the first test; each test
// finds it empty and without a registered resolver.
struct DnsCacheTest : ::testing::Test {
  static void SetUpTestSuite() { unw_init_dns_cache(); }
  void SetUp() override { ASSERT_EQ(unw_clear_all_dns_cache(), 0); }
  void TearDown() override { unw_register_gethostbyname(nullptr); }
};

// Before and at the start, which only a new process shows.
TEST(DnsCacheBareTest, ClearsNeedTheCacheWhichStartsOnce) {
  zubo_test::expect_in_new_process([] {
    // In a fresh process, clears fail with -1 until the cache is started. A second start fails,
    // clearing a null name fails, and clearing everything then succeeds.
    EXPECT_EQ(unw_clear_dns_cache("localhost"), -1);
    EXPECT_EQ(unw_clear_all_dns_cache(), -1);
    EXPECT_EQ(unw_init_dns_cache(), 0);
    EXPECT_EQ(unw_init_dns_cache(), -1);
    EXPECT_EQ(unw_clear_dns_cache(nullptr), -1);
    EXPECT_EQ(unw_clear_all_dns_cache(), 0);
  });
}

TEST_F(DnsCacheTest, NamesMatchExactlyIgnoringCase) {
  uint32_t addr = 0;
  int rc = 0;
  EXPECT_THAT(lookup("localhost", &addr, &rc), HasSubstr("store dns info to position 7 for localhost 0x7f000001"));
  EXPECT_EQ(rc, 0);
  addr = 0;
  // A name differing only in case is found in the cache: nothing is stored, and the same address
  // comes back.
  EXPECT_THAT(lookup("LocalHost", &addr, &rc), Not(HasSubstr("store")));
  EXPECT_EQ(addr, 0x7F000001u);
  // A longer name that begins with a cached one is its own entry.
  EXPECT_THAT(lookup("127.0.0.1", &addr, &rc), HasSubstr("position 6"));
  EXPECT_THAT(lookup("127.0.0.12", &addr, &rc), HasSubstr("position 5 for 127.0.0.12 0x7f00000c"));
  EXPECT_EQ(addr, 0x7F00000Cu);
}

TEST_F(DnsCacheTest, FullCacheResolvesWithoutEvicting) {
  uint32_t addr = 0;
  int rc = 0;
  for (int i = 1; i <= 8; ++i) {
    const std::string name = "127.0.0." + std::to_string(i);
    EXPECT_THAT(lookup(name.c_str(), &addr, &rc), HasSubstr("position " + std::to_string(8 - i)));
  }
  // With every position used, a ninth name still resolves but is not stored, and the cached
  // entries stay.
  EXPECT_THAT(lookup("127.0.0.9", &addr, &rc), Not(HasSubstr("store")));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(addr, 0x7F000009u);
  EXPECT_THAT(lookup("127.0.0.1", &addr, &rc), Not(HasSubstr("store")));  // still cached
  testing::internal::CaptureStdout();
  EXPECT_EQ(unw_clear_dns_cache("127.0.0.3"), 0);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("clean dns info for 127.0.0.3"));
  EXPECT_THAT(lookup("127.0.0.9", &addr, &rc), HasSubstr("position 5 for 127.0.0.9"));
  EXPECT_EQ(unw_clear_all_dns_cache(), 0);
  EXPECT_THAT(lookup("127.0.0.9", &addr, &rc), HasSubstr("position 7"));
}

TEST_F(DnsCacheTest, FailedLookupReportsAndRereadsTheConfiguration) {
  uint32_t addr = 0;
  int rc = 0;
  const std::string out = lookup("bad name with spaces..", &addr, &rc);
  // An unresolvable name returns -3000 and prints that the resolver configuration is read again.
  EXPECT_EQ(rc, -3000);
  EXPECT_THAT(out, HasSubstr("gethostbyname error"));
  EXPECT_THAT(out, HasSubstr("call zubo_hal_net_res_init"));
}

struct FakeResolver {
  static inline std::vector<std::string> names;
  static inline void* extra = nullptr;
  // Records each name and the extra pointer it receives, and answers with a fixed address, so the
  // test sees every lookup that reaches it.
  static int resolve(const char* name, uint32_t* addr, void* x) {
    names.emplace_back(name);
    extra = x;
    *addr = 0xC0000201;
    return 0;
  }
};

TEST_F(DnsCacheTest, RegisteredResolverReplacesTheCache) {
  testing::internal::CaptureStdout();
  unw_register_gethostbyname(FakeResolver::resolve);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("register extern gethostbyname"));
  uint32_t addr = 0;
  int token = 0;
  EXPECT_EQ(unw_gethostbyname("localhost", &addr, &token), 0);
  // Both lookups reach the resolver, so nothing is cached while it is registered, and the caller's
  // third argument is passed through unchanged.
  EXPECT_EQ(unw_gethostbyname("localhost", &addr, &token), 0);
  EXPECT_EQ(addr, 0xC0000201u);
  EXPECT_EQ(FakeResolver::names, (std::vector<std::string>{"localhost", "localhost"}));
  EXPECT_EQ(FakeResolver::extra, &token);
}

struct ConnectTest : DnsCacheTest {
  UnwConn conn{0};
  void TearDown() override {
    // Closed here when a test left a socket open; tests that close it themselves set it to -1.
    if (conn.sockfd > 0) close(conn.sockfd);
    DnsCacheTest::TearDown();
  }
};

TEST_F(ConnectTest, ConnectsByAddressAndByName) {
  Listener listener(4);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(unw_connect_to_domain(&conn, host, listener.port, 0, 1000), 0) << host;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Connecting .. " + std::string(host)));
    EXPECT_THAT(out, HasSubstr("Connected .. sockfd: " + std::to_string(conn.sockfd)));
    const bool resolved = out.find("store dns info") != std::string::npos;
    // Only a name goes through the cache; a dotted address connects without a store line.
    EXPECT_EQ(resolved, std::string(host) == "localhost");
    close(conn.sockfd);
    conn.sockfd = -1;
  }
}

TEST_F(ConnectTest, RefusedConnectLeavesNoDescriptorAndForgetsTheHost) {
  uint16_t port = 0;
  {
    // The listener closes at the end of the block, so a connect to its port is refused.
    Listener gone(1);  // a port that was free a moment ago
    port = gone.port;
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(unw_connect_to_domain(&conn, "localhost", port, 0, 1000), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(conn.sockfd, -1);
  // A refused connect reports errno=111, leaves sockfd at -1 and removes the host from the cache.
  EXPECT_THAT(out, HasSubstr("tcp connect failed localhost:" + std::to_string(port) + " errno=111"));
  EXPECT_THAT(out, HasSubstr("clean dns info for localhost"));
}

TEST_F(ConnectTest, UnansweredConnectEndsAtTheSendTimeout) {
  Listener listener(0);  // never accepts: once its queue is full, further SYNs go unanswered
  std::vector<int> fillers;
  // Four non-blocking connects are made first, so the timed connect finds the listener's queue
  // full.
  for (int i = 0; i < 4; ++i) fillers.push_back(connect_to(listener.port, SOCK_NONBLOCK));
  const auto start = Clock::now();
  testing::internal::CaptureStdout();
  EXPECT_EQ(unw_connect_to_domain(&conn, "127.0.0.1", listener.port, 0, 300), -1);
  testing::internal::GetCapturedStdout();
  // The last argument, 300, bounds the wait: at least 290 ms pass, and well under 1500.
  EXPECT_GE(ms_since(start), 290);
  EXPECT_LT(ms_since(start), 1500);
  EXPECT_EQ(conn.sockfd, -1);
  for (int fd : fillers) close(fd);
}

TEST_F(ConnectTest, SocketShortageWaitsOneSecondBeforeFailing) {
  testing::internal::CaptureStdout();
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // dup(0) returns the lowest free descriptor. Setting the soft limit to it makes the next socket
  // creation fail, while descriptors already open stay usable.
  const int probe = dup(0);  // the lowest free descriptor
  close(probe);
  rlimit tight = limit;
  tight.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto start = Clock::now();
  const int rc = unw_connect_to_domain(&conn, "127.0.0.1", 9, 0, 300);
  const std::string out = testing::internal::GetCapturedStdout();
  // The limit is restored before the checks, so a failed check cannot leave the process short of
  // descriptors.
  setrlimit(RLIMIT_NOFILE, &limit);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(conn.sockfd, -1);
  // The failed socket creation is followed by a wait of about one second, so at least 990 ms pass
  // before -1 is returned.
  EXPECT_GE(ms_since(start), 990);
  EXPECT_THAT(out, HasSubstr("Unable to create socket"));
  EXPECT_THAT(out, HasSubstr("Socket creation for 127.0.0.1:9 failed"));
}

}  // namespace
