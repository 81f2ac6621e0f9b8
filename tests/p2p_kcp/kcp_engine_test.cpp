// Engine behaviour on the deterministic pair: the cases of the channel's design
// and the rules that keep a stream from stalling or corrupting memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "tests/p2p_kcp/kcp_pair.h"

namespace {

using namespace kcp_test;

constexpr uint32_t kConv = 7;

ikcp_header push(uint32_t sn, uint32_t len, uint32_t una = 0, uint16_t wnd = 200, uint32_t ts = 0) {
  return {kConv, IKCP_CMD_PUSH, 0, wnd, ts, sn, una, len};
}
ikcp_header ack(uint32_t sn, uint32_t una, uint16_t wnd = 200, uint32_t ts = 0) {
  return {kConv, IKCP_CMD_ACK, 0, wnd, ts, sn, una, 0};
}

// Every header side s has sent with the given command, with its send time.
std::vector<std::pair<uint32_t, ikcp_header>> sent_cmd(const Side& sd, uint8_t cmd) {
  std::vector<std::pair<uint32_t, ikcp_header>> out;
  for (const Datagram& d : sd.sent)
    for (const ikcp_header& h : headers_of(d.bytes))
      if (h.cmd == cmd) out.push_back({d.time, h});
  return out;
}

// Whether an ACK from s covers sn (selectively or cumulatively).
bool acked(const Side& sd, uint32_t sn) {
  for (const auto& [t, h] : sent_cmd(sd, IKCP_CMD_ACK))
    if (h.sn == sn || ikcp_timediff(h.una, sn) > 0) return true;
  for (const auto& [t, h] : sent_cmd(sd, IKCP_CMD_PUSH))
    if (ikcp_timediff(h.una, sn) > 0) return true;
  return false;
}

// Reads whole messages from side s into out until none is ready.
void drain(Pair& p, int s, std::vector<std::string>* out) {
  for (std::string m = p.read(s); !m.empty(); m = p.read(s)) out->push_back(m);
}

// Runs until side 1 has read count messages or limit ms passed; the messages.
std::vector<std::string> transfer(Pair& p, uint32_t count, uint32_t limit = 60000) {
  std::vector<std::string> got;
  for (uint32_t t = 0; t < limit && got.size() < count; t += 5) {
    p.run(5);
    drain(p, 1, &got);
  }
  return got;
}

void expect_in_order(const std::vector<std::string>& got, uint32_t count) {
  ASSERT_EQ(got.size(), count);
  for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(check_message(got[i]), static_cast<long>(i)) << "message " << i;
}

// ---- the receive window -----------------------------------------------------

TEST(KcpWindow, PushAtTheWindowEdgeIsDroppedUnacknowledgedAndBelowItIsKept) {
  struct Row {
    uint32_t sn;
    bool kept;
  };
  for (const Row r : {Row{31, true}, Row{32, false}, Row{33, false}, Row{0, true}}) {
    PairConfig cfg;
    cfg.rcv_wnd = 32;
    cfg.cipher = false;
    Pair p(cfg);
    p.detach_peer();
    p.run(1);
    p.inject(0, segment(push(r.sn, 5), "hello"));
    EXPECT_EQ(p.side[0].kcp->nrcv_buf + p.side[0].kcp->nrcv_que.load(), r.kept ? 1u : 0u) << "sn " << r.sn;
    p.run(300);
    EXPECT_EQ(acked(p.side[0], r.sn), r.kept) << "sn " << r.sn;
  }
}

TEST(KcpWindow, HundredMessagesWrittenBeforeAnyExchangeReachASmallWindow) {
  PairConfig cfg;
  cfg.rcv_wnd = 32;  // the sender starts believing 200
  Pair p(cfg);
  bool lost = false;  // the first sending of sn 0 is lost, so 32..99 lie beyond the window
  p.script = [&](int from, const std::string& d) {
    Fate f;
    f.drop = from == 0 && !lost && ikcp_peek_cmd(d.data()) == IKCP_CMD_PUSH && ikcp_peek_sn(d.data()) == 0;
    lost = lost || f.drop;
    return f;
  };
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(p.write(0, make_message(i, 1000)), 0);
  expect_in_order(transfer(p, 100), 100);
}

TEST(KcpWindow, DryReceiveBudgetDropsUnacknowledgedAndTheStreamCompletes) {
  PairConfig cfg;
  cfg.rcv_buffer = 3 * 1600;
  cfg.rcv_wnd = 32;
  Pair p(cfg);
  for (uint32_t i = 0; i < 20; ++i) ASSERT_EQ(p.write(0, make_message(i, 900)), 0);
  p.run(500);  // nobody reads: three stored, the rest refused
  EXPECT_EQ(p.side[1].kcp->nrcv_que.load() + p.side[1].kcp->nrcv_buf, 3u);
  EXPECT_LE(p.side[0].kcp->snd_una, 3u);
  std::vector<std::string> got;
  for (uint32_t t = 0; t < 60000 && got.size() < 20; t += 5) {
    p.run(5);
    std::string m = p.read(1);
    if (!m.empty()) got.push_back(m);
  }
  expect_in_order(got, 20);
}

TEST(KcpWindow, WindowProbesBackOffFrom500To2000) {
  PairConfig cfg;
  Pair p(cfg);
  p.detach_peer();
  p.run(1);
  p.inject(0, segment({kConv, IKCP_CMD_WINS, 0, 0, 0, 0, 0, 0}));  // the peer's window is full
  p.run(12000);
  const auto wasks = sent_cmd(p.side[0], IKCP_CMD_WASK);
  ASSERT_GE(wasks.size(), 7u);
  EXPECT_LE(wasks[0].first, 1u + cfg.interval) << "the first probe goes at once";
  const uint32_t gaps[] = {500, 750, 1125, 1687, 2000, 2000};
  for (size_t i = 0; i < 6; ++i) {
    const uint32_t gap = wasks[i + 1].first - wasks[i].first;
    EXPECT_GE(gap, gaps[i]) << "gap " << i;
    EXPECT_LT(gap, gaps[i] + cfg.interval) << "gap " << i;
  }
}

TEST(KcpWindow, ProbeIsAnsweredWithTheFreeWindow) {
  PairConfig cfg;
  cfg.rcv_wnd = 40;
  cfg.cipher = false;
  Pair p(cfg);
  p.detach_peer();
  p.run(1);
  // One datagram of several segments: two PUSHes and a probe.
  const std::string dgram = segment(push(0, 2), "ab") + segment(push(1, 3), "cde") +
                            segment({kConv, IKCP_CMD_WASK, 0, 10, 0, 0, 0, 0});
  EXPECT_EQ(p.inject(0, dgram), 1);
  p.run(20);
  const auto wins = sent_cmd(p.side[0], IKCP_CMD_WINS);
  ASSERT_EQ(wins.size(), 1u);
  EXPECT_EQ(wins[0].second.wnd, 38);
  EXPECT_EQ(wins[0].second.una, 2u);
  EXPECT_EQ(p.read(0), "ab");
  EXPECT_EQ(p.read(0), "cde");
}

// ---- acknowledgements -------------------------------------------------------

TEST(KcpAck, AckOfSevenResendsFiveAndSixAtOnce) {
  PairConfig cfg;
  Pair p(cfg);
  p.detach_peer();
  for (uint32_t i = 0; i < 8; ++i) p.write(0, make_message(i, 100));
  p.run(1);
  ASSERT_EQ(sent_cmd(p.side[0], IKCP_CMD_PUSH).size(), 8u);
  p.side[0].sent.clear();
  p.inject(0, segment(ack(7, 5)));  // 0..4 arrived, 5 and 6 did not
  std::vector<uint32_t> resent;
  for (const auto& [t, h] : sent_cmd(p.side[0], IKCP_CMD_PUSH)) resent.push_back(h.sn);
  EXPECT_EQ(resent, (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(p.side[0].kcp->snd_una, 5u);
  EXPECT_EQ(p.side[0].kcp->nsnd_buf.load(), 2u);
  p.side[0].sent.clear();
  p.inject(0, segment(ack(7, 5)));  // a repeat: 5 and 6 were sent twice already
  EXPECT_TRUE(sent_cmd(p.side[0], IKCP_CMD_PUSH).empty());
}

TEST(KcpAck, SegmentsFiftyMsApartAreAcknowledgedTogetherAfter100Ms) {
  struct Row {
    uint32_t first, second;  // sns; 1 and 2 arrive with 0 missing
  };
  for (const Row r : {Row{0, 1}, Row{1, 2}}) {
    PairConfig cfg;
    cfg.cipher = false;
    Pair p(cfg);
    p.detach_peer();
    p.run(1);
    const uint32_t t0 = p.now;
    p.inject(0, segment(push(r.first, 1), "a"));
    p.run(50);
    p.inject(0, segment(push(r.second, 1), "b"));
    p.run(200);
    std::vector<const Datagram*> acks;
    for (const Datagram& d : p.side[0].sent) acks.push_back(&d);
    ASSERT_EQ(acks.size(), 1u) << "row " << r.first;
    EXPECT_GT(acks[0]->time - t0, 100u);
    EXPECT_LE(acks[0]->time - t0, 100u + 1 + cfg.interval);
    std::set<uint32_t> covered;
    for (const ikcp_header& h : headers_of(acks[0]->bytes)) {
      EXPECT_EQ(h.cmd, IKCP_CMD_ACK);
      covered.insert(h.sn);
      for (uint32_t s = 0; ikcp_timediff(h.una, s) > 0; ++s) covered.insert(s);
    }
    EXPECT_TRUE(covered.count(r.first) && covered.count(r.second)) << "row " << r.first;
  }
}

TEST(KcpAck, DuplicatesBelowRcvNxtGiveOneUnaAck) {
  PairConfig cfg;
  cfg.cipher = false;
  Pair p(cfg);
  p.detach_peer();
  p.run(1);
  for (uint32_t sn = 0; sn < 5; ++sn) p.inject(0, segment(push(sn, 1), "x"));
  p.run(300);
  p.side[0].sent.clear();
  const uint32_t t0 = p.now;
  for (int i = 0; i < 40; ++i) {
    p.inject(0, segment(push(2, 1, 0, 200, 77), "x"));
    p.run(2);
  }
  p.run(300);
  const auto acks = sent_cmd(p.side[0], IKCP_CMD_ACK);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].second.sn, 4u);
  EXPECT_EQ(acks[0].second.una, 5u);
  EXPECT_EQ(acks[0].second.ts, 77u);
  EXPECT_GT(acks[0].first - t0, 100u);
  EXPECT_LE(acks[0].first - t0, 100u + 1 + cfg.interval);
  EXPECT_EQ(p.side[0].kcp->ackcount, 0u);
}

// A session holds back resends of data a reliable transport already carried, and
// an unacknowledged segment is then only acknowledged by a una the peer sends on
// its own: a held-back resend told the peer nothing, so the una-ack still goes.
TEST(KcpAck, UnaAckStillGoesWhenTheOutputRefusedTheResendBeforeIt) {
  PairConfig cfg;
  cfg.cipher = false;
  Pair p(cfg);
  p.detach_peer();
  p.write(0, "own data");
  p.run(1);
  ASSERT_EQ(sent_cmd(p.side[0], IKCP_CMD_PUSH).size(), 1u);
  std::vector<uint32_t> refused;  // times of refused resends
  p.script = [&](int, const std::string& dgram) {
    Fate f;
    f.refuse = headers_of(dgram)[0].cmd == IKCP_CMD_PUSH;
    if (f.refuse) refused.push_back(p.now);
    return f;
  };
  p.run(250);
  ASSERT_TRUE(refused.empty()) << "the first resend comes 300 ms after the send";
  const uint32_t arrived = p.now;
  p.inject(0, segment(push(0, 1), "x"));  // in order: its una-ack is due 100 ms later
  p.run(300);
  ASSERT_FALSE(refused.empty());
  EXPECT_LT(refused[0] - arrived, 100u) << "the resend came before the una-ack was due";
  EXPECT_TRUE(acked(p.side[0], 0));
}

TEST(KcpAck, ReplayedDatagramsKeepTheAcklistBounded) {
  PairConfig cfg;
  cfg.rcv_wnd = 32;
  Pair p(cfg);
  bool hold_first = true;
  std::vector<std::string> recorded;
  p.script = [&](int from, const std::string& d) {
    Fate f;
    if (from != 0 || ikcp_peek_cmd(d.data()) != IKCP_CMD_PUSH) return f;
    if (ikcp_peek_sn(d.data()) == 0) {
      f.drop = hold_first;
    } else {
      recorded.push_back(d);
    }
    return f;
  };
  for (uint32_t i = 0; i < 32; ++i) p.write(0, make_message(i, 200));
  p.run(100);  // 1..31 wait in the receive buffer for 0
  ASSERT_EQ(p.side[1].kcp->nrcv_buf, 31u);
  ikcp_cb* k = p.side[1].kcp;
  auto replay = [&] {
    uint32_t most = 0;
    for (int i = 0; i < 100000; ++i) {
      const std::string& d = recorded[static_cast<size_t>(i) % recorded.size()];
      ikcp_input(k, d.data(), static_cast<long>(d.size()), p.now);
      most = std::max(most, k->ackcount);
    }
    return most;
  };
  EXPECT_LT(replay(), 2 * 32u) << "repeats of stored segments";
  EXPECT_LE(k->ackblock, 64u);
  hold_first = false;
  expect_in_order(transfer(p, 32), 32);
  p.run(200);  // the acknowledgements of the first replay go out
  ASSERT_EQ(k->ackcount, 0u);
  EXPECT_EQ(replay(), 0u) << "segments below rcv_nxt only make the una-ack";
  EXPECT_EQ(k->una_ack_pending, 1);
  EXPECT_LE(k->ackblock, 64u);
}

// ---- round-trip estimate ----------------------------------------------------

TEST(KcpRtt, NoUpdateWhileSndUnaWasTenOrLess) {
  struct Row {
    uint32_t acked_before;  // segments acknowledged before the measured input
    bool updates;
  };
  for (const Row r : {Row{0, false}, Row{10, false}, Row{11, true}}) {
    PairConfig cfg;
    Pair p(cfg);
    p.detach_peer();
    for (uint32_t i = 0; i < 20; ++i) p.write(0, make_message(i, 50));
    p.run(1);
    if (r.acked_before) p.inject(0, segment(ack(r.acked_before - 1, r.acked_before)));
    ASSERT_EQ(p.side[0].kcp->snd_una, r.acked_before);
    const int srtt = p.side[0].kcp->rx_srtt;
    p.run(40);
    p.inject(0, segment(ack(r.acked_before, r.acked_before + 1)));
    EXPECT_EQ(p.side[0].kcp->rx_srtt != srtt, r.updates) << "acked " << r.acked_before;
  }
}

TEST(KcpRtt, EstimatorFollowsItsSamples) {
  PairConfig cfg;
  Pair p(cfg);
  p.detach_peer();
  for (uint32_t i = 0; i < 20; ++i) p.write(0, make_message(i, 50));
  p.run(1);  // all sent at t = 1
  p.inject(0, segment(ack(10, 11)));
  ikcp_cb* k = p.side[0].kcp;
  struct Row {
    uint32_t wait;   // ms before the next input
    ikcp_header in;  // ts 0 in an ACK means "now - 10" (an out-of-order sample of 10)
    int srtt, rttval, rto;
  };
  const Row rows[] = {
      {40, ack(11, 12), 40, 80, 120},  // first sample: 40
      {20, ack(12, 13), 42, 80, 122},  // 60: delta +20
      {0, ack(50, 13), 38, 81, 119},   // 10 (out of order, nothing removed): delta -32
  };
  for (const Row& r : rows) {
    p.run(r.wait);
    ikcp_header h = r.in;
    if (h.una == k->snd_una) h.ts = p.now - 10;
    p.inject(0, segment(h));
    EXPECT_EQ(k->rx_srtt, r.srtt) << "ack " << r.in.sn;
    EXPECT_EQ(k->rx_rttval, r.rttval) << "ack " << r.in.sn;
    EXPECT_EQ(k->rx_rto, r.rto) << "ack " << r.in.sn;
  }
}

// ---- reading ----------------------------------------------------------------

TEST(KcpRead, SmallBufferReadsASegmentInParts) {
  PairConfig cfg;
  Pair p(cfg);
  const std::string msg = make_message(0, 250);
  p.write(0, msg);
  p.run(100);
  std::vector<std::string> parts;
  for (std::string s = p.read(1, 100); !s.empty(); s = p.read(1, 100)) parts.push_back(s);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].size(), 100u);
  EXPECT_EQ(parts[1].size(), 100u);
  EXPECT_EQ(parts[2].size(), 50u);
  EXPECT_EQ(parts[0] + parts[1] + parts[2], msg);
  EXPECT_EQ(ikcp_wait_rcv_bytes(p.side[1].kcp), 0u);
}

// The window the engine advertises counts only room whose block is free again: a
// segment it admits while another thread reads is stored, never refused for want
// of a block (over a relay that lost nothing the peer does not send it again).
TEST(KcpRead, SegmentTheFreedWindowAdmitsIsStoredWhileAnotherThreadReads) {
  struct Row {
    const char* name;
    std::function<int(ikcp_cb*, char*)> read;
  };
  const Row rows[] = {{"ikcp_recv_mbufwithdata", [](ikcp_cb* k, char* b) { return ikcp_recv_mbufwithdata(k, b, 1600); }},
                      {"ikcp_recv", [](ikcp_cb* k, char* b) { return ikcp_recv(k, b, 1600); }}};
  constexpr uint32_t kWnd = 4, kRounds = 20000;
  constexpr auto kBudget = std::chrono::seconds(3);  // fewer rounds on a loaded machine
  for (const Row& r : rows) {
    PairConfig cfg;
    cfg.rcv_buffer = kWnd * 1600;  // a block for each place in the window, no more
    cfg.rcv_wnd = kWnd;
    cfg.cipher = false;
    Pair p(cfg);
    p.detach_peer();
    p.run(1);
    ikcp_cb* k = p.side[0].kcp;
    for (uint32_t sn = 0; sn < kWnd; ++sn) p.inject(0, segment(push(sn, 5), "hello"));
    ASSERT_EQ(ikcp_get_nrcv_que(k), static_cast<int>(kWnd)) << r.name;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      char buf[1600];
      while (!stop) {
        if (r.read(k, buf) <= 0) std::this_thread::yield();
      }
    });
    const auto end = std::chrono::steady_clock::now() + kBudget;
    uint32_t sn = kWnd;
    bool refused = false;
    for (; sn < kWnd + kRounds && std::chrono::steady_clock::now() < end; ++sn) {
      while (ikcp_get_nrcv_que(k) >= static_cast<int>(kWnd)) std::this_thread::yield();
      p.inject(0, segment(push(sn, 5), "hello"));
      refused = k->rcv_nxt != sn + 1;
      if (refused) break;
    }
    stop = true;
    reader.join();
    EXPECT_FALSE(refused) << r.name << ": segment " << sn << " refused";
  }
}

// ---- the packet-process hook ----------------------------------------------

TEST(KcpHook, FailedSegmentIsNotAcknowledgedAndArrivesIntactLater) {
  struct Row {
    int result;  // what the hook answers for message 3
  };
  for (const Row r : {Row{-1}, Row{-2}, Row{901}}) {
    PairConfig cfg;
    Pair p(cfg);
    p.side[1].hook = {3, 1, r.result, 0};
    for (uint32_t i = 0; i < 6; ++i) p.write(0, make_message(i, 900));
    p.run(60);  // delivered once, hook failed on 3
    ASSERT_EQ(p.side[1].hook.fail_times, 0) << r.result;
    EXPECT_FALSE(acked(p.side[1], 3)) << r.result;
    EXPECT_EQ(p.side[1].kcp->rcv_nxt, 3u) << r.result;
    expect_in_order(transfer(p, 6), 6);
  }
}

// ---- malformed datagrams ----------------------------------------------------

TEST(KcpMalformed, BadSegmentAfterGoodOnesKeepsTheirEffect) {
  struct Row {
    std::string bad;
    int want;
  };
  const Row rows[] = {
      {segment({kConv + 1, IKCP_CMD_PUSH, 0, 200, 0, 1, 0, 1}, "z"), -1},
      {segment(push(1, 1000), "short"), -2},
      {segment({kConv, 99, 0, 200, 0, 1, 0, 0}), -3},
      {segment(push(1, 1501), std::string(1501, 'q')), -1},
      {std::string(23, '\0'), 1},
  };
  for (const Row& r : rows) {
    PairConfig cfg;
    cfg.cipher = false;
    Pair p(cfg);
    p.detach_peer();
    p.run(1);
    EXPECT_EQ(p.inject(0, segment(push(0, 4), "good") + r.bad), r.want);
    EXPECT_EQ(p.read(0), "good");
    EXPECT_EQ(p.side[0].kcp->rcv_nxt, 1u);
    EXPECT_EQ(p.side[0].kcp->nrcv_buf, 0u) << "nothing of the bad segment is stored";
    p.run(300);
    EXPECT_TRUE(acked(p.side[0], 0));
    EXPECT_FALSE(acked(p.side[0], 1));
  }
}

TEST(KcpMalformed, ShortOrForeignDatagramsAreRefused) {
  Pair p;
  p.detach_peer();
  EXPECT_EQ(p.inject(0, ""), -1);
  EXPECT_EQ(p.inject(0, std::string(23, '\x51')), -1);
  EXPECT_EQ(p.inject(0, segment({8, IKCP_CMD_ACK, 0, 1, 0, 0, 0, 0})), -1);
}

TEST(KcpMalformed, OversizedPushIsDroppedUnacknowledged) {
  struct Row {
    uint32_t len;
    bool kept;
  };
  for (const Row r : {Row{1500, true}, Row{1501, false}, Row{4000, false}}) {
    PairConfig cfg;
    cfg.cipher = false;
    Pair p(cfg);
    p.detach_peer();
    p.run(1);
    p.inject(0, segment(push(0, r.len), std::string(r.len, 'p')));
    p.run(300);
    EXPECT_EQ(p.read(0).size(), r.kept ? r.len : 0u) << r.len;
    EXPECT_EQ(acked(p.side[0], 0), r.kept) << r.len;
  }
}

// ---- whole streams ------------------------------------------------------------

TEST(KcpStream, LossDuplicationAndReorderDeliverEverythingInOrder) {
  struct Row {
    uint32_t start;  // clock and sequence numbers start here
    int loss_pct, dup_pct, reorder_pct;
  };
  const Row rows[] = {
      {0, 0, 0, 0},
      {0, 10, 5, 10},
      {0, 30, 0, 0},
      {0xFFFFFC00u, 10, 5, 20},  // both clock and sn cross 2^32
  };
  for (const Row& r : rows) {
    PairConfig cfg;
    cfg.start_time = r.start;
    cfg.rcv_wnd = 64;
    cfg.snd_wnd = 64;
    Pair p(cfg);
    const uint32_t sn0 = r.start == 0 ? 0 : 0xFFFFFFF0u;
    p.side[0].kcp->snd_una = p.side[0].kcp->snd_nxt = sn0;
    p.side[1].kcp->rcv_nxt = sn0;
    uint32_t seed = 12345;
    auto rnd = [&seed] {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % 100;
    };
    p.script = [&](int, const std::string&) {
      Fate f;
      f.drop = static_cast<int>(rnd()) < r.loss_pct;
      f.copies = static_cast<int>(rnd()) < r.dup_pct ? 2 : 1;
      f.delay = static_cast<int>(rnd()) < r.reorder_pct ? 45 : 20;
      return f;
    };
    for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(p.write(0, make_message(i, 1 + (i * 97) % 1300)), 0);
    std::vector<std::string> got = transfer(p, 300, 600000);
    ASSERT_EQ(got.size(), 300u) << "start " << r.start << " loss " << r.loss_pct;
    for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(check_message(got[i]), static_cast<long>(i));
    for (int t = 0; t < 60000 && ikcp_waitsnd(p.side[0].kcp) > 0; t += 5) p.run(5);
    EXPECT_EQ(p.side[0].kcp->snd_una, sn0 + 300);
    EXPECT_EQ(ikcp_wait_snd_bytes(p.side[0].kcp), 0u);
  }
}

TEST(KcpStream, ReleaseReturnsEveryBlock) {
  PairConfig cfg;
  cfg.snd_buffer = 50 * 1600;
  auto* p = new Pair(cfg);
  for (uint32_t i = 0; i < 40; ++i) p->write(0, make_message(i, 500));
  p->run(30);  // some in flight, some stored on the far side, none read
  EXPECT_LT(zubo_p2p_mbuf_queue_room(p->side[0].sndq), 50 * 1600);
  EXPECT_LT(zubo_p2p_mbuf_queue_room(p->side[1].rcvq), 512 * 1600);
  ikcp_release(p->side[0].kcp);
  ikcp_release(p->side[1].kcp);
  p->side[0].kcp = p->side[1].kcp = nullptr;
  EXPECT_EQ(zubo_p2p_mbuf_queue_room(p->side[0].sndq), 50 * 1600);
  EXPECT_EQ(zubo_p2p_mbuf_queue_room(p->side[1].rcvq), 512 * 1600);
  delete p;  // destroying the allocator stops the process if a block is still out
}

}  // namespace
