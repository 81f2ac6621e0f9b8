// Two library relay sessions, or one and the stand-in's client, exchanging
// KCP-shaped datagrams through the relay stand-in over TCP and UDP.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "relay_harness.h"
#include "relay_peer.h"

using namespace relay_test;

namespace {

// Each direction sends exactly this many datagrams, and check_received treats 0 to kCount-1 as the
// only valid datagram numbers.
constexpr int kCount = 20000;
// This caps the datagrams in flight per direction. A sender pauses once its sent count minus the
// peer's received count reaches 48; for example, with sent_a at 48 and b holding 0, a sends
// nothing until b receives more.
constexpr int kWindow = 48;

// Datagram i, shaped like a KCP output unit: 44-1420 bytes, the conversation id
// (a channel number, little-endian) and command 81 first, its number where the
// segment's sequence number lies (offset 12), then bytes that depend on it.
std::string datagram(int dir, int i) {
  // The seed depends only on the direction and the index, so datagram(dir, i) always rebuilds the
  // same bytes, and check_received uses that to get the expected copy. For example, dir 1 and i 2
  // give seed 1000005.
  std::mt19937 gen(static_cast<unsigned>(dir * 1000003 + i));
  // gen() % 1377 adds 0 to 1376 to 44, so the length lies between 44 and 1420 inclusive.
  const size_t len = 44 + gen() % (1420 - 44 + 1);
  std::string d(len, '\0');
  // Bytes 1 to 3 stay zero, so the little-endian channel number is i % 5, which cycles from 0 to
  // 4. Byte 5 holds the direction, so the two directions differ at the same index.
  d[0] = static_cast<char>(i % 5);
  d[4] = 81;
  d[5] = static_cast<char>(dir);
  std::memcpy(d.data() + 12, &i, sizeof i);
  for (size_t k = 16; k < len; ++k) d[k] = static_cast<char>(gen());
  return d;
}

// Reads back the int that datagram() copied to offset 12, in host byte order. Anything shorter
// than 16 bytes gives -1, which check_received rejects as out of range.
int number_of(const std::string& d) {
  int i = -1;
  if (d.size() >= 16) std::memcpy(&i, d.data() + 12, sizeof i);
  return i;
}

struct Case {
  Transport transport;
  int first_callee;  // callee flag of the first session; the second takes the other
};

// The name is the transport name plus _callee_first or _caller_first, and gtest appends it to each
// instantiated test name.
std::string case_name(const testing::TestParamInfo<Case>& p) {
  return std::string(name(p.param.transport)) + (p.param.first_callee ? "_callee_first" : "_caller_first");
}

class RelayDataPath : public testing::TestWithParam<Case> {
 protected:
  std::string url(const RelayServer& srv) const {
    const Transport t = GetParam().transport;
    return std::string(name(t)) + "4:127.0.0.1:" + std::to_string(t == Transport::Tcp ? srv.tcp_port() : srv.udp_port());
  }
};

// Checks what arrived: every datagram intact, in order over TCP.
void check_received(const std::vector<std::string>& got, int dir, Transport t) {
  // An ASSERT here returns from check_received only, so the calling test goes on to its next line.
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  // Together with the exact count checked above, a rejected duplicate proves that every number
  // arrived exactly once.
  std::vector<bool> seen(kCount, false);
  int out_of_order = 0;
  for (size_t k = 0; k < got.size(); ++k) {
    const int i = number_of(got[k]);
    ASSERT_TRUE(i >= 0 && i < kCount) << "datagram " << k;
    ASSERT_FALSE(seen[static_cast<size_t>(i)]) << "duplicate " << i;
    seen[static_cast<size_t>(i)] = true;
    ASSERT_EQ(got[k], datagram(dir, i)) << "datagram " << i << " changed";
    // This counts the positions where the arrival index differs from the datagram number. Only TCP
    // must have none, so UDP may reorder but may not lose, duplicate or alter a datagram.
    out_of_order += static_cast<int>(k) != i;
  }
  if (t == Transport::Tcp) {
    EXPECT_EQ(out_of_order, 0);
  }
}

TEST_P(RelayDataPath, TwoSessionsExchangeTwentyThousandDatagramsEachWay) {
  const Transport t = GetParam().transport;
  const std::string token = make_token({"placeholder"});
  RelayServer srv(write_token_file(token), {}, t == Transport::Tcp, t == Transport::Udp);
  ASSERT_TRUE(srv.tcp_port() || srv.udp_port());
  const std::string tok = make_token({url(srv)});
  Harness h;
  auto a = h.open(t, tok, GetParam().first_callee, "device-a", "phone-b");
  // The second session takes the opposite callee flag and the swapped id and peer.
  auto b = h.open(t, tok, !GetParam().first_callee, "phone-b", "device-a");
  ASSERT_EQ(a->create_result, 0);
  ASSERT_EQ(b->create_result, 0);
  ASSERT_TRUE(h.run_until([&] { return a->state() == 1 && b->state() == 1; }, 15000))
      << "a " << a->state() << " b " << b->state();
  int sent_a = 0, sent_b = 0;
  ASSERT_TRUE(h.run_until(
      [&] {
        // run_until calls this lambda repeatedly, so each pass refills both windows as the peer's
        // received count grows.
        while (sent_a < kCount && sent_a - static_cast<int>(b->received.size()) < kWindow) {
          EXPECT_GE(a->send(datagram(0, sent_a++)), 0);
        }
        while (sent_b < kCount && sent_b - static_cast<int>(a->received.size()) < kWindow) {
          EXPECT_GE(b->send(datagram(1, sent_b++)), 0);
        }
        return b->received.size() == kCount && a->received.size() == kCount;
      },
      120000))
      << "a got " << a->received.size() << ", b got " << b->received.size();
  // b receives a's datagrams, which were built with dir 0, and a receives b's, built with dir 1.
  check_received(b->received, 0, t);
  check_received(a->received, 1, t);
  // The state history must be just the one change to 1, with no failure or repeat during the
  // transfer.
  EXPECT_EQ(a->states, std::vector<int>{1});
  EXPECT_EQ(b->states, std::vector<int>{1});
  a->destroy();
  b->destroy();
}

TEST_P(RelayDataPath, SessionAndTheStandInClientExchangeDatagrams) {
  const Transport t = GetParam().transport;
  const std::string file = write_token_file(make_token({"placeholder"}));
  RelayServer srv(file, {}, t == Transport::Tcp, t == Transport::Udp);
  const std::string hostport =
      "127.0.0.1:" + std::to_string(t == Transport::Tcp ? srv.tcp_port() : srv.udp_port());
  // The stand-in's client is the other peer and echoes every datagram.
  RelayProcess client({"client", "--token", file, std::string("--") + name(t), hostport, "--id", "phone-b",
                       "--peer", "device-a", "--client-type", GetParam().first_callee ? "1" : "0"});
  // The session opens only after the client has printed its "connected" line.
  ASSERT_FALSE(client.wait_line("connected").empty());
  Harness h;
  // The session gets the same first_callee value that was passed as the client's --client-type.
  auto a = h.open(t, make_token({url(srv)}), GetParam().first_callee, "device-a", "phone-b");
  ASSERT_TRUE(h.run_until([&] { return a->state() == 1; }, 15000));
  int sent = 0;
  ASSERT_TRUE(h.run_until(
      [&] {
        while (sent < kCount && sent - static_cast<int>(a->received.size()) < kWindow) {
          EXPECT_GE(a->send(datagram(0, sent++)), 0);
        }
        return a->received.size() == kCount;
      },
      120000))
      << "echoes " << a->received.size();
  // Because the client echoes, a must get back its own dir 0 datagrams.
  check_received(a->received, 0, t);
  a->destroy();
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayDataPath,
                         testing::Values(Case{Transport::Tcp, 1}, Case{Transport::Tcp, 0}, Case{Transport::Udp, 1},
                                         Case{Transport::Udp, 0}),
                         case_name);

}  // namespace

namespace {

class RelayReading : public testing::TestWithParam<Transport> {};

// Paused reading holds datagrams back; resumed, they all arrive.
TEST_P(RelayReading, PauseHoldsDatagramsAndResumeDeliversThem) {
  const Transport t = GetParam();
  const bool tcp = t == Transport::Tcp;
  RelayServer srv(write_token_file(make_token({"x"})), {}, tcp, !tcp);
  const std::string tok = make_token({std::string(name(t)) + "4:127.0.0.1:" +
                                      std::to_string(tcp ? srv.tcp_port() : srv.udp_port())});
  Harness h;
  auto a = h.open(t, tok, 1, "device-a", "phone-b");
  auto b = h.open(t, tok, 0, "phone-b", "device-a");
  // Both lambdas pick the TCP or UDP call by transport and cast the endpoint's opaque session
  // pointer.
  const auto pause = [&](Endpoint& e) {
    return tcp ? zubo_p2p_tcp_session_pause_read(static_cast<tcp_session_t*>(e.session))
               : zubo_p2p_udp_session_pause_read(static_cast<udp_session_t*>(e.session));
  };
  const auto resume = [&](Endpoint& e) {
    return tcp ? zubo_p2p_tcp_session_resume_read(static_cast<tcp_session_t*>(e.session))
               : zubo_p2p_udp_session_resume_read(static_cast<udp_session_t*>(e.session));
  };
  EXPECT_EQ(pause(*b), -1) << "no selected socket yet";
  ASSERT_TRUE(h.run_until([&] { return a->state() == 1 && b->state() == 1; }, 10000));
  // Once b is paused, five datagrams are sent and the harness runs 300 ms. Nothing may reach b in
  // that time.
  ASSERT_EQ(pause(*b), 0);
  for (int i = 0; i < 5; ++i) ASSERT_GE(a->send(datagram(0, i)), 0);
  h.run_for(300);
  EXPECT_TRUE(b->received.empty());
  ASSERT_EQ(resume(*b), 0);
  ASSERT_TRUE(h.run_until([&] { return b->received.size() == 5; }, 5000));
  // The order is checked here for UDP too, because only five datagrams are sent.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b->received[static_cast<size_t>(i)], datagram(0, i));
  if (tcp) {
    // Over TCP the test also waits until a's pending write bytes drain to zero.
    ASSERT_TRUE(h.run_until(
        [&] { return zubo_p2p_tcp_session_pending_write_bytes(static_cast<tcp_session_t*>(a->session)) == 0; }, 5000));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayReading, testing::Values(Transport::Tcp, Transport::Udp),
                         [](const testing::TestParamInfo<Transport>& p) { return std::string(name(p.param)); });

}  // namespace
