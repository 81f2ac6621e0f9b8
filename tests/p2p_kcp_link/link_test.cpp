// tools/kcpcat in two network namespaces joined by tools/linkemu: 5 MB each way
// arrive intact over delay, jitter, loss, duplication, reordering and a rate limit.
#include <gtest/gtest.h>

#include <string>

#include "tests/p2p_kcp_link/link_rig.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_paths.h"

namespace {

using zubo_test::LinkRig;

// Built kcpcat binary, run on both sides of the link.
const std::string kKcpcat = std::string(ZUBO_BINARY_DIR) + "/bin/kcpcat";

struct LinkRow {
  // Passed verbatim as linkemu's --loss argument and compared as text at the end.
  const char* loss;
};

void PrintTo(const LinkRow& r, std::ostream* os) { *os << "loss " << r.loss << " %"; }

class KcpOverLink : public ::testing::TestWithParam<LinkRow> {};

TEST_P(KcpOverLink, FiveMegabytesEachWayArriveIntact) {
  LinkRig rig;
  // open fails without root or namespace support, so the test is skipped rather than failed.
  if (!rig.open()) GTEST_SKIP() << "needs root for namespaces and TUN devices";
  const zubo_test::ScratchDir scratch("kcp_link");
  ASSERT_TRUE(rig.start_link({"--delay", "20", "--jitter", "5", "--loss", GetParam().loss, "--dup", "1", "--reorder",
                              "5", "--rate", "20", "--seed", "7"},
                             scratch.file("linkemu")))
      << zubo_test::file_text(scratch.file("linkemu"));
  const std::string bytes = "5000000";
  const pid_t b = rig.spawn('B', {kKcpcat, "--listen", "10.77.0.2:7000", "--bytes", bytes, "--timeout", "100"},
                            scratch.file("b"));
  const pid_t a = rig.spawn('A', {kKcpcat, "--connect", "10.77.0.2:7000", "--bytes", bytes, "--timeout", "100"},
                            scratch.file("a"));
  // Waits for A, then B, before stopping linkemu, so its counters cover the whole transfer.
  const int rc_a = LinkRig::finish(a);
  const int rc_b = LinkRig::finish(b);
  const std::string link = rig.stop_link();
  const std::string out_a = zubo_test::file_text(scratch.file("a")), out_b = zubo_test::file_text(scratch.file("b"));
  EXPECT_EQ(rc_a, 0) << out_a;
  EXPECT_EQ(rc_b, 0) << out_b;
  for (const std::string* out : {&out_a, &out_b}) {
    EXPECT_NE(out->find("received: " + bytes + " bytes"), std::string::npos) << *out;
    EXPECT_NE(out->find("result: ok"), std::string::npos) << *out;
  }
  // The link did what it was asked: it duplicated, reordered and (when asked) lost packets.
  EXPECT_NE(link.find("duplicated"), std::string::npos) << link;
  // A zero count shows as the word followed by 0 and a space, so these finds confirm nonzero
  // duplication and reordering.
  EXPECT_EQ(link.find("duplicated 0 "), std::string::npos) << link;
  EXPECT_EQ(link.find("reordered 0 "), std::string::npos) << link;
  // With loss 0 no packet need be lost, so this check runs only for the lossy rows.
  if (std::string(GetParam().loss) != "0") {
    EXPECT_EQ(link.find(" lost 0 "), std::string::npos) << link;
  }
  // Prints all three outputs so transfer results and link counters appear in the test log even on
  // success.
  printf("%s\n%s\n%s\n", out_a.c_str(), out_b.c_str(), link.c_str());
}

INSTANTIATE_TEST_SUITE_P(Loss, KcpOverLink, ::testing::Values(LinkRow{"0"}, LinkRow{"1"}, LinkRow{"5"}),
                         [](const auto& info) { return std::string("loss_") + info.param.loss; });

}  // namespace
