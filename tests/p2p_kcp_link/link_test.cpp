// tools/kcpcat in two network namespaces joined by tools/linkemu: 5 MB each way
// arrive intact over delay, jitter, loss, duplication, reordering and a rate limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/wait.h"

namespace {

const std::string kKcpcat = std::string(ZUBO_BINARY_DIR) + "/bin/kcpcat";
const std::string kLinkemu = std::string(ZUBO_SOURCE_DIR) + "/tools/linkemu/linkemu.py";

struct Child {
  pid_t pid = -1;
  std::string out;  // file with its standard output
};

// Starts argv with its output in a file; in a network namespace of its own when asked.
Child spawn(const std::vector<std::string>& argv, const std::string& out, bool own_netns) {
  Child c;
  c.out = out;
  c.pid = fork();
  if (c.pid == 0) {
    if (own_netns && !zubo_test::enter_new_netns()) _exit(125);
    FILE* f = freopen(out.c_str(), "w", stdout);
    if (!f) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return c;
}

int finish(pid_t pid, int sig = 0) {
  if (sig) kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string netns_of(pid_t pid) {
  char buf[128] = {};
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  return readlink(path.c_str(), buf, sizeof buf - 1) > 0 ? buf : "";
}

struct LinkRow {
  const char* loss;
};

void PrintTo(const LinkRow& r, std::ostream* os) { *os << "loss " << r.loss << " %"; }

class KcpOverLink : public ::testing::TestWithParam<LinkRow> {};

TEST_P(KcpOverLink, FiveMegabytesEachWayArriveIntact) {
  if (geteuid() != 0) GTEST_SKIP() << "TUN devices need root";
  ASSERT_TRUE(zubo_test::enter_new_netns());
  const std::string dir = ::testing::TempDir();
  const std::string tag = std::to_string(getpid());
  const std::string bytes = "5000000";
  // Side B: the listener in a namespace of its own.
  Child b = spawn({kKcpcat, "--listen", "0.0.0.0:7000", "--bytes", bytes, "--timeout", "100"},
                  dir + "/kcpcat_b_" + tag, true);
  ASSERT_TRUE(zubo_test::wait_for([&] { return netns_of(b.pid) != netns_of(getpid()) && !netns_of(b.pid).empty(); }));
  Child link = spawn({"/usr/bin/python3", kLinkemu, "--ns", "/proc/" + std::to_string(getpid()) + "/ns/net", "--ns",
                      "/proc/" + std::to_string(b.pid) + "/ns/net", "--delay", "20", "--jitter", "5", "--loss",
                      GetParam().loss, "--dup", "1", "--reorder", "5", "--rate", "20", "--seed", "7"},
                     dir + "/linkemu_" + tag, false);
  ASSERT_TRUE(zubo_test::wait_for([&] { return slurp(link.out).rfind("ready", 0) == 0; }, 10000))
      << slurp(link.out);
  // Side A: this test's namespace.
  Child a = spawn({kKcpcat, "--connect", "10.77.0.2:7000", "--bytes", bytes, "--timeout", "100"},
                  dir + "/kcpcat_a_" + tag, false);
  const int rc_a = finish(a.pid);
  const int rc_b = finish(b.pid);
  EXPECT_EQ(finish(link.pid, SIGTERM), 0);
  const std::string out_a = slurp(a.out), out_b = slurp(b.out), out_link = slurp(link.out);
  EXPECT_EQ(rc_a, 0) << out_a;
  EXPECT_EQ(rc_b, 0) << out_b;
  for (const std::string* out : {&out_a, &out_b}) {
    EXPECT_NE(out->find("received: " + bytes + " bytes"), std::string::npos) << *out;
    EXPECT_NE(out->find("result: ok"), std::string::npos) << *out;
  }
  // The link did what it was asked: it carried, duplicated and reordered packets.
  EXPECT_NE(out_link.find("duplicated"), std::string::npos) << out_link;
  EXPECT_EQ(out_link.find("duplicated 0 "), std::string::npos) << out_link;
  EXPECT_EQ(out_link.find("reordered 0 "), std::string::npos) << out_link;
  if (std::string(GetParam().loss) != "0") {
    EXPECT_EQ(out_link.find(" lost 0 "), std::string::npos) << out_link;
  }
  printf("%s\n%s\n%s\n", out_a.c_str(), out_b.c_str(), out_link.c_str());
}

INSTANTIATE_TEST_SUITE_P(Loss, KcpOverLink, ::testing::Values(LinkRow{"0"}, LinkRow{"1"}, LinkRow{"5"}),
                         [](const auto& info) { return std::string("loss_") + info.param.loss; });

}  // namespace
