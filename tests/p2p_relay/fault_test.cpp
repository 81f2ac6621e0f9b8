// Relay sessions against a misbehaving relay stand-in: one row per fault switch
// with its socket and session outcome; the race of several servers; secrets
// kept out of the log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "relay_harness.h"
#include "relay_peer.h"

using namespace relay_test;

namespace {

constexpr uint32_t kLimit = 1500;
constexpr uint32_t kBeat = 200;
// A Connects row runs two of these periods to show the connection holds, and a ConnectsThenFails
// row waits up to three for the failure.
constexpr uint32_t kSilence = 1000;

enum class Outcome {
  Connects,          // connected and stays so across several silences
  FailsAtLimit,      // no socket completes: the session fails after the limit
  ConnectsThenFails  // connected, then the selected socket fails the session
};

struct Row {
  const char* fault;
  Transport transport;
  Outcome outcome;
  const char* socket_log;  // a socket state change the row must show
};

std::string row_name(const testing::TestParamInfo<Row>& p) {
  std::string n = std::string(name(p.param.transport)) + "_" + p.param.fault;
  // gtest names allow only letters, digits and underscores, so a fault such as bad-unit-sig
  // becomes bad_unit_sig.
  for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
}

std::string url_of(Transport t, const RelayServer& srv, const std::string& host = "127.0.0.1") {
  // The host defaults to loopback, and the port is taken from the server's listener for that
  // transport.
  return std::string(name(t)) + "4:" + host + ":" + std::to_string(t == Transport::Tcp ? srv.tcp_port() : srv.udp_port());
}

class RelayFault : public testing::TestWithParam<Row> {};

TEST_P(RelayFault, EndsAsListed) {
  const Row& row = GetParam();
  const Transport t = row.transport;
  Timing timing(kLimit, kBeat, kSilence);
  LogCapture log;
  const std::string token_file = write_token_file(make_token({"x"}));
  RelayServer srv(token_file, {row.fault}, t == Transport::Tcp, t == Transport::Udp,
                  {"--heartbeat", std::to_string(kBeat)});
  ASSERT_TRUE(srv.tcp_port() || srv.udp_port());
  Harness h;
  auto e = h.open(t, make_token({url_of(t, srv)}), 1, "device-a", "phone-b");
  ASSERT_EQ(e->create_result, 0);
  const uint64_t start = now_ms();
  // The wait lasts until the state leaves 0, allowing the limit plus 3000 ms.
  ASSERT_TRUE(h.run_until([&] { return e->state() != 0; }, kLimit + 3000)) << "no outcome";
  switch (row.outcome) {
    case Outcome::Connects:
      EXPECT_EQ(e->state(), 1);
      h.run_for(static_cast<int>(kSilence * 2));
      EXPECT_EQ(e->states, std::vector<int>{1}) << "the connection did not hold";
      EXPECT_TRUE(e->received.empty()) << "early or stray bytes reached the session";
      break;
    case Outcome::FailsAtLimit:
      EXPECT_EQ(e->states, std::vector<int>{-1});
      // start is taken before the wait, and 50 ms of slack is allowed. With kLimit at 1500, the
      // failure must come no sooner than 1450 ms.
      EXPECT_GE(e->state_at_ms - start, kLimit - 50);
      h.run_for(600);  // the socket's own step limit started a little later
      break;
    case Outcome::ConnectsThenFails:
      EXPECT_EQ(e->state(), 1);
      // The wait lasts until a second state arrives after the first 1, and it must be the failure,
      // -1.
      ASSERT_TRUE(h.run_until([&] { return e->states.size() == 2; }, static_cast<int>(kSilence * 3)));
      EXPECT_EQ(e->states, (std::vector<int>{1, -1}));
      break;
  }
  // Every row, whatever its outcome, must show its socket log substring.
  EXPECT_NE(log.text().find(row.socket_log), std::string::npos) << row.socket_log;
  e->destroy();
}

// The same fault can end differently by transport. For example, status-1000 logs "session
// occupied" over TCP but only "REQUEST -> FAILED" over UDP.
const Row kRows[] = {
    {"bad-unit-sig", Transport::Tcp, Outcome::Connects, "ACK -> STREAM"},
    {"bad-unit-sig", Transport::Udp, Outcome::Connects, "ACK -> STREAM"},
    {"truncated-attr", Transport::Tcp, Outcome::Connects, "ACK -> STREAM"},
    {"truncated-attr", Transport::Udp, Outcome::Connects, "ACK -> STREAM"},
    {"no-sig", Transport::Tcp, Outcome::FailsAtLimit, "REQUEST -> FAILED"},
    {"no-sig", Transport::Udp, Outcome::FailsAtLimit, "REQUEST -> FAILED"},
    {"wrong-proof", Transport::Tcp, Outcome::FailsAtLimit, "REQUEST -> FAILED"},
    {"wrong-proof", Transport::Udp, Outcome::FailsAtLimit, "REQUEST -> FAILED"},
    {"upper-proof", Transport::Tcp, Outcome::FailsAtLimit, "REQUEST -> FAILED"},
    {"upper-proof", Transport::Udp, Outcome::FailsAtLimit, "REQUEST -> FAILED"},
    {"status-400", Transport::Tcp, Outcome::FailsAtLimit, "Bad Request 400"},
    {"status-1000", Transport::Tcp, Outcome::FailsAtLimit, "session occupied"},
    {"status-1001", Transport::Tcp, Outcome::FailsAtLimit, "session not exist"},
    {"status-1000", Transport::Udp, Outcome::FailsAtLimit, "REQUEST -> FAILED"},
    {"no-status", Transport::Tcp, Outcome::Connects, "ACK -> STREAM"},
    {"no-status", Transport::Udp, Outcome::Connects, "ACK -> STREAM"},
    {"dup-response", Transport::Tcp, Outcome::Connects, "skip duplicated handshake pkt"},
    {"dup-response", Transport::Udp, Outcome::Connects, "skip duplicated handshake pkt"},
    {"complete-first", Transport::Tcp, Outcome::FailsAtLimit, "skip duplicated handshake pkt"},
    {"complete-first", Transport::Udp, Outcome::FailsAtLimit, "skip duplicated handshake pkt"},
    {"method-done", Transport::Tcp, Outcome::FailsAtLimit, "ACK -> FAILED"},
    {"method-done", Transport::Udp, Outcome::FailsAtLimit, "ACK -> FAILED"},
    {"split", Transport::Tcp, Outcome::Connects, "ACK -> STREAM"},
    {"coalesce", Transport::Tcp, Outcome::Connects, "ACK -> STREAM"},
    {"oversized", Transport::Tcp, Outcome::ConnectsThenFails, "STREAM -> FAILED"},
    {"short-datagram", Transport::Udp, Outcome::Connects, "invalid udp header [4B]"},
    {"other-port", Transport::Udp, Outcome::Connects, "ACK -> STREAM"},
    {"other-addr", Transport::Udp, Outcome::FailsAtLimit, "datagram from another address ignored"},
    {"silence", Transport::Tcp, Outcome::ConnectsThenFails, "STREAM -> FAILED"},
    {"silence", Transport::Udp, Outcome::ConnectsThenFails, "STREAM -> FAILED"},
    {"early-data", Transport::Tcp, Outcome::Connects, "data unit before the handshake completed dropped"},
    {"early-data", Transport::Udp, Outcome::Connects, "data before the handshake completed dropped"},
    {"late-handshake", Transport::Tcp, Outcome::Connects, "handshake unit in state STREAM dropped"},
    {"late-handshake", Transport::Udp, Outcome::Connects, "handshake unit in state STREAM dropped"},
    {"mute", Transport::Tcp, Outcome::FailsAtLimit, "REQUEST -> FAILED"},
    {"mute", Transport::Udp, Outcome::FailsAtLimit, "REQUEST -> FAILED"},
};

INSTANTIATE_TEST_SUITE_P(Switches, RelayFault, testing::ValuesIn(kRows), row_name);

// A listening socket whose accept queue is full: connects to it hang.
struct HangingListener {
  int fd = -1;
  std::vector<int> fillers;
  int port = 0;
  HangingListener() {
    // Binding to port 0 lets the kernel choose the port, which getsockname then reads back into a.
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // With a backlog of 0, the two nonblocking connects below, which are never accepted, fill the
    // accept queue.
    listen(fd, 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    for (int i = 0; i < 2; ++i) {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
  }
  ~HangingListener() {
    // The filler sockets close before the listener.
    for (int c : fillers) close(c);
    close(fd);
  }
};

class RelayRace : public testing::TestWithParam<Transport> {};

TEST_P(RelayRace, FirstToStreamWinsAndLosersAreDestroyedMidway) {
  const Transport t = GetParam();
  // This race gets a 3000 ms limit instead of kLimit, leaving room for the slow server's 300 ms
  // delay.
  Timing timing(3000, kBeat, kSilence);
  LogCapture log;
  const std::string token_file = write_token_file(make_token({"x"}));
  const bool tcp = t == Transport::Tcp;
  RelayServer slow(token_file, {}, tcp, !tcp, {"--delay", "300", "--heartbeat", std::to_string(kBeat)});
  RelayServer mute(token_file, {"mute"}, tcp, !tcp);
  HangingListener hanging;
  const int refused = closed_tcp_port();
  // The candidates are a mute server, a closed port that refuses connections, the slow server and,
  // for TCP only, the hanging listener. Only the slow server can complete.
  std::vector<std::string> urls = {url_of(t, mute), std::string(name(t)) + "4:127.0.0.1:" + std::to_string(refused),
                                   url_of(t, slow)};
  if (tcp) urls.push_back("tcp4:127.0.0.1:" + std::to_string(hanging.port));
  Harness h;
  auto e = h.open(t, make_token(urls), 0, "phone-b", "device-a");
  ASSERT_TRUE(h.run_until([&] { return e->state() != 0; }, 5000));
  EXPECT_EQ(e->states, std::vector<int>{1});
  relay_info_t info;
  ASSERT_EQ(e->info(&info), 0);
  const std::string winner = "127.0.0.1:" + std::to_string(tcp ? slow.tcp_port() : slow.udp_port());
  EXPECT_EQ(std::string(info.selected_server), winner);
  // After the race, only the winning socket remains in the info.
  ASSERT_EQ(info.sockets.size(), 1u) << "losers still listed";
  EXPECT_EQ(std::string(info.sockets[0].server), winner);
  // The winner's timestamps must run in order: connect, then response, then complete.
  EXPECT_GE(info.sockets[0].complete_time, info.sockets[0].response_time);
  EXPECT_GE(info.sockets[0].response_time, info.sockets[0].connect_time);
  // The mute server's socket was destroyed while waiting for its response.
  EXPECT_FALSE(mute.process().wait_line("request ", 5000).empty());
  EXPECT_NE(log.text().find("sock destroy"), std::string::npos);
  // Statuses and data of destroyed losers never reach the session.
  h.run_for(500);
  EXPECT_EQ(e->states, std::vector<int>{1});
  e->destroy();
}

TEST_P(RelayRace, DestroyedWhileEverySocketIsMidway) {
  const Transport t = GetParam();
  const std::string token_file = write_token_file(make_token({"x"}));
  const bool tcp = t == Transport::Tcp;
  RelayServer slow(token_file, {}, tcp, !tcp, {"--delay", "300"});
  HangingListener hanging;
  // Two sockets point at the same slow server, so its log reaching two "request " lines means both
  // requests are pending behind the 300 ms delay.
  std::vector<std::string> urls = {url_of(t, slow), url_of(t, slow)};
  if (tcp) urls.push_back("tcp4:127.0.0.1:" + std::to_string(hanging.port));
  Harness h;
  auto e = h.open(t, make_token(urls), 1, "device-a", "phone-b");
  ASSERT_TRUE(h.run_until([&] { return slow.process().count_lines("request ") >= 2; }, 3000));
  e->destroy();  // connects and resolutions in flight, responses pending
  // Destroying the session mid-race must report no state at all.
  EXPECT_TRUE(e->states.empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayRace, testing::Values(Transport::Tcp, Transport::Udp),
                         [](const testing::TestParamInfo<Transport>& p) { return std::string(name(p.param)); });

class RelaySecrets : public testing::TestWithParam<Transport> {};

TEST_P(RelaySecrets, NoLogLineHoldsTheCredentialAKeyOrTheToken) {
  const Transport t = GetParam();
  const std::string credential = "Cr3d-0f-the-relay-TOKEN-xyz";
  // The token file and the session token carry the same session id, user and credential.
  const std::string token_file = write_token_file(make_token({"x"}, "relay-session-1", "relay-user", credential));
  RelayServer srv(token_file, {}, t == Transport::Tcp, t == Transport::Udp);
  const std::string token = make_token({url_of(t, srv)}, "relay-session-1", "relay-user", credential);
  std::string text;
  {
    LogCapture log;
    Harness h;
    auto a = h.open(t, token, 1, "device-a", "phone-b");
    auto b = h.open(t, token, 0, "phone-b", "device-a");
    ASSERT_TRUE(h.run_until([&] { return a->state() == 1 && b->state() == 1; }, 10000));
    // Byte 4 is 81, the same command byte that datagram() writes, followed by 100 bytes of 1.
    ASSERT_GE(a->send(std::string("\1\0\0\0\x51", 5) + std::string(100, '\1')), 0);
    ASSERT_TRUE(h.run_until([&] { return !b->received.empty(); }, 5000));
    a->destroy();
    b->destroy();
    text = log.text();
  }
  // This check proves that trace lines were captured. Without it, the absence checks below would
  // pass on an empty log.
  ASSERT_NE(text.find("state change: ACK -> STREAM"), std::string::npos) << "nothing logged at TRACE";
  // The forbidden strings are the whole credential, its first 16 bytes, those bytes in hex, the
  // full token and the quoted credential key name.
  const std::string tlv_key = credential.substr(0, 16);
  const std::string key_hex = to_hex(reinterpret_cast<const uint8_t*>(tlv_key.data()), tlv_key.size());
  for (const std::string& secret : {credential, tlv_key, key_hex, token, std::string("\"credential\"")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "log holds " << secret;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, RelaySecrets, testing::Values(Transport::Tcp, Transport::Udp),
                         [](const testing::TestParamInfo<Transport>& p) { return std::string(name(p.param)); });

}  // namespace
