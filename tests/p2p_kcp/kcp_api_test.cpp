// The engine's other entry points: copying send with fragments and stream mode,
// reassembling receive, whole-buffer receive, settings, engine log, debug traces,
// and the pacing sampler's windowed maximum.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>

#include "platform/board_root.h"
#include "tests/p2p_kcp/kcp_pair.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace kcp_test;

PairConfig plain() {
  PairConfig cfg;
  cfg.cipher = false;
  return cfg;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + 5);
  return s;
}

TEST(KcpCopying, MessagesSplitIntoFragmentsAreReassembled) {
  struct Row {
    size_t size;
    int fragments;
  };
  for (const Row r : {Row{1, 1}, Row{1376, 1}, Row{1377, 2}, Row{5000, 4}}) {
    Pair p(plain());
    const std::string msg = pattern(r.size);
    ASSERT_EQ(ikcp_send(p.side[0].kcp, msg.data(), static_cast<int>(msg.size())), 0);
    EXPECT_EQ(ikcp_waitsnd(p.side[0].kcp), r.fragments);
    p.run(100);
    std::string out(8000, '\0');
    EXPECT_EQ(ikcp_peeksize(p.side[1].kcp), static_cast<int>(r.size));
    EXPECT_EQ(ikcp_recv(p.side[1].kcp, out.data(), -8000), static_cast<int>(r.size)) << "peek leaves it";
    EXPECT_EQ(ikcp_recv(p.side[1].kcp, out.data(), static_cast<int>(r.size) - 1), -3);
    ASSERT_EQ(ikcp_recv(p.side[1].kcp, out.data(), 8000), static_cast<int>(r.size));
    EXPECT_EQ(out.substr(0, r.size), msg);
    EXPECT_EQ(ikcp_recv(p.side[1].kcp, out.data(), 8000), -1);
  }
}

TEST(KcpCopying, IncompleteMessageAndTooManyFragmentsAreRefused) {
  Pair p(plain());
  p.script = [](int from, const std::string& d) {
    Fate f;
    f.drop = from == 0 && ikcp_peek_cmd(d.data()) == IKCP_CMD_PUSH && ikcp_peek_sn(d.data()) == 2;
    return f;
  };
  const std::string msg = pattern(4000);  // three fragments; the last never arrives
  ASSERT_EQ(ikcp_send(p.side[0].kcp, msg.data(), 4000), 0);
  p.run(60);
  std::string out(8000, '\0');
  EXPECT_EQ(ikcp_peeksize(p.side[1].kcp), -1);
  EXPECT_EQ(ikcp_recv(p.side[1].kcp, out.data(), 8000), -2);
  const std::string huge(200 * 1376, 'h');
  EXPECT_EQ(ikcp_send(p.side[0].kcp, huge.data(), 199 * 1376), 0);
  EXPECT_EQ(ikcp_send(p.side[0].kcp, huge.data(), 199 * 1376 + 1), -2);
}

TEST(KcpCopying, StreamModeTopsUpTheLastSegmentAndRefusesBuffers) {
  Pair p(plain());
  ikcp_cb* k = p.side[0].kcp;
  k->stream = 1;
  ASSERT_EQ(ikcp_send(k, "abc", 3), 0);
  ASSERT_EQ(ikcp_send(k, "defg", 4), 0);
  EXPECT_EQ(ikcp_waitsnd(k), 1);
  const std::string big = pattern(1376 * 2);
  ASSERT_EQ(ikcp_send(k, big.data(), static_cast<int>(big.size())), 0);
  EXPECT_EQ(ikcp_waitsnd(k), 3);  // 7 + 1369 topped up, then 1376 and 7
  EXPECT_EQ(p.write(0, "x"), -1);
  p.run(100);
  std::string got;
  std::string out(2000, '\0');
  for (int n; (n = ikcp_recv(p.side[1].kcp, out.data(), 2000)) > 0;) got += out.substr(0, static_cast<size_t>(n));
  EXPECT_EQ(got, "abcdefg" + big);
}

TEST(KcpBuffers, WholeBufferReceiveHandsOutThePayload) {
  Pair p;
  p.write(0, "first message");
  p.write(0, "second");
  p.run(100);
  EXPECT_EQ(p.read(1, 3), "fir");
  zubo_p2p_mbuf* b = ikcp_recv_mbuf(p.side[1].kcp);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), static_cast<size_t>(b->len)), "st message");
  zubo_p2p_mbuf_free(b);
  b = ikcp_recv_mbuf(p.side[1].kcp);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), static_cast<size_t>(b->len)), "second");
  zubo_p2p_mbuf_free(b);
  EXPECT_EQ(ikcp_recv_mbuf(p.side[1].kcp), nullptr);
  EXPECT_EQ(ikcp_wait_rcv_bytes(p.side[1].kcp), 0u);
}

TEST(KcpSettings, SettersKeepTheirRanges) {
  Pair p;
  ikcp_cb* k = p.side[0].kcp;
  struct Row {
    int nodelay, interval, resend, nc;
    uint32_t want_nodelay, want_interval;
    int want_minrto, want_resend, want_nc;
  };
  const Row rows[] = {
      {1, 5, 2, 0, 1, 10, 30, 2, 0},      {0, 9000, 20, 1, 0, 5000, 100, 20, 1},
      {-1, -1, -1, -1, 0, 5000, 100, 20, 1}, {2, 40, 0, 1, 2, 40, 30, 0, 1},
  };
  for (const Row& r : rows) {
    ikcp_nodelay(k, r.nodelay, r.interval, r.resend, r.nc);
    EXPECT_EQ(k->nodelay, r.want_nodelay);
    EXPECT_EQ(k->interval, r.want_interval);
    EXPECT_EQ(k->rx_minrto, r.want_minrto);
    EXPECT_EQ(k->fastresend, r.want_resend);
    EXPECT_EQ(k->nocwnd, r.want_nc);
  }
  ikcp_wndsize(k, 64, 0);
  EXPECT_EQ(k->snd_wnd, 64u);
  EXPECT_EQ(k->rcv_wnd, 200u) << "0 leaves the window alone";
  EXPECT_EQ(ikcp_setmtu(k, 49), -1);
  EXPECT_EQ(ikcp_setmtu(k, 50), 0);
  EXPECT_EQ(k->mss, 26u);
  ikcp_interval(k, 1);
  EXPECT_EQ(k->interval, 10u);
}

TEST(KcpLog, EventsReachWritelogOnlyWithTheirMask) {
  static std::vector<std::string> lines;
  Pair p(plain());
  p.detach_peer();
  ikcp_cb* k = p.side[0].kcp;
  ikcp_setwritelog(k, [](const char* log, ikcp_cb*, void*) { lines.push_back(log); });
  p.run(1);
  p.inject(0, segment({7, IKCP_CMD_PUSH, 0, 200, 0, 0, 0, 2}, "ab"));
  EXPECT_TRUE(lines.empty());
  ikcp_setlogmask(k, IKCP_LOG_INPUT);
  p.inject(0, segment({7, IKCP_CMD_PUSH, 0, 200, 0, 1, 0, 2}, "cd"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[RI] 26 bytes");
  for (const std::string& l : lines) EXPECT_EQ(l.find("[RI] [DATA]"), std::string::npos) << "mask 0x10 is off";
}

TEST(KcpTrace, DebugConversationWritesCsvRowsUnderTheBoardRoot) {
  const zubo_test::ScratchDir scratch("kcp_trace");
  const std::string root = scratch.file("board");
  plat_set_board_root(root);
  ASSERT_TRUE(std::filesystem::create_directories(root + "/mnt/sdcard"));
  PairConfig cfg = plain();
  Pair p(cfg);
  p.detach_peer();
  for (Side& s : p.side) s.kcp->conv = 0xFFFFFFFFu;
  p.run(1);
  const auto late = segment({0xFFFFFFFFu, IKCP_CMD_PUSH, 0, 200, 0, 0, 0, 1}, "z");
  p.inject(0, late);
  p.inject(0, late);  // now below rcv_nxt: a late drop
  std::string found;
  DIR* d = opendir((root + "/mnt/sdcard").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d))
    if (std::string(e->d_name).rfind("ikcp_invxmit.", 0) == 0) found = e->d_name;
  closedir(d);
  ASSERT_FALSE(found.empty());
  std::ifstream f(root + "/mnt/sdcard/" + found);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str(), "no, late, advance\n0, 1, 0\n");
}

TEST(KcpPacing, WindowedMaximumForgetsOldPeaks) {
  ikcp_minmax m{};
  struct Row {
    uint32_t t;
    int64_t v, want;
  };
  const Row rows[] = {{0, 10, 10}, {10, 5, 10}, {20, 20, 20}, {60, 8, 20}, {121, 7, 8}, {200, 6, 7}, {400, 2, 2}};
  for (const Row& r : rows) EXPECT_EQ(ikcp_minmax_running_max(&m, 100, r.t, r.v), r.want) << "t " << r.t;
}

TEST(KcpPacing, RateFollowsTheDeliveredSegments) {
  Pair p;
  ikcp_cb* k = p.side[0].kcp;
  EXPECT_EQ(ikcp_pacing_rate(k), 800);
  k->rx_rto = 100;
  k->current = 1;
  for (int step = 0; step < 5000; ++step) {  // one segment acknowledged per ms
    k->current += 1;
    k->snd_una += 1;
    ikcp_pacing_sample(k);
  }
  EXPECT_GE(k->pacing->samples, 5);
  // About 990 a second for one segment a ms, times the gain of the cycle (0.75 .. 1.25).
  EXPECT_GE(ikcp_pacing_rate(k), 990 * 192 / 256 - 2);
  EXPECT_LE(ikcp_pacing_rate(k), 990 * 320 / 256 + 2);
}

}  // namespace
