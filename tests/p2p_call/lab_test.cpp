// Calls across namespaces dev, phone and srv: the transports raced over clean and
// lossy links, one transport or all of them blocked while the call streams.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/p2p_call/call_peers.h"
#include "tests/support/wait.h"

namespace {

using p2p_call::LabCall;
using p2p_call::LinkSpec;
using p2p_call::Party;
using p2p_call::Transports;

// Streams the whole file through rdbuf() into a string. A file that cannot be opened yields an
// empty string, so the find() checks on it fail as assertions and do not throw.
std::string text_of(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

const LinkSpec kClean{};
// The lossy link passes loss, delay, jitter and reorder arguments with a fixed seed, so every run
// sees the same pattern.
const LinkSpec kLossy{true, {"--loss", "2", "--delay", "20", "--jitter", "5", "--reorder", "2", "--seed", "7"}, 0};
const LinkSpec kRandomLoss{false, {}, 2};

// One parameterized race: a name that also serves as the test name, the transports offered, the
// link, the byte count of each stream, and the transport expected to win.
struct RaceRow {
  const char* name;
  Transports offered;
  LinkSpec link;
  long long bytes;
  const char* winner;  // the transport that carries the data
};

// Lets gtest print a row by its name instead of dumping the struct's bytes.
void PrintTo(const RaceRow& r, std::ostream* os) { *os << r.name; }

class LabRace : public LabCall, public ::testing::WithParamInterface<RaceRow> {};

TEST_P(LabRace, StreamsBothWaysIntactOverTheTransportThatWins) {
  const RaceRow& r = GetParam();
  ASSERT_TRUE(build(r.link));
  ASSERT_TRUE(start_servers(false, r.offered));
  ASSERT_TRUE(start_capture());
  // Each party sends n bytes on channels 1 and 3 and expects n bytes back on both, so four streams
  // cross the call.
  const std::string n = std::to_string(r.bytes);
  Party dev = start_device({"--send", "1:" + n, "--send", "3:" + n, "--expect", "1:" + n, "--expect", "3:" + n});
  // The phone is held until release() is called, which happens only after both sides' sums have
  // been read.
  Party phone = start_phone({"--send", "1:" + n, "--send", "3:" + n, "--expect", "1:" + n, "--expect", "3:" + n,
                             "--hold-until-line"});
  // The line is "connect " followed by a number. substr(8) skips those eight characters, and a
  // positive value means the call connected; a failed call reports -3, as
  // NoTransportFailsTheCallOnBothSides shows.
  const std::string connected = phone.line("connect ");
  ASSERT_NE(connected, "");
  ASSERT_GT(std::stoi(connected.substr(8)), 0) << connected;
  // Each side must print four sums: sent and recv for channels 1 and 3.
  const auto phone_sums = phone.sums(4, 300000);
  const auto dev_sums = dev.sums(4, 300000);
  phone.release();
  ASSERT_EQ(phone_sums.size(), 4u);
  ASSERT_EQ(dev_sums.size(), 4u);
  // Cross-checks the hashes: what one side received on a channel must equal what the other side
  // sent on it, in both directions.
  for (const char* ch : {"1", "3"}) {
    EXPECT_EQ(dev_sums.at(std::string("recv ") + ch), phone_sums.at(std::string("sent ") + ch)) << ch;
    EXPECT_EQ(phone_sums.at(std::string("recv ") + ch), dev_sums.at(std::string("sent ") + ch)) << ch;
  }
  // The connection log names the winner's connect time.
  const std::string log = dev.line(R"(log {"type":"connection")");
  ASSERT_NE(log, "");
  // The +4 skips the "log " prefix. cJSON returns NULL for a failed parse or a missing member, so
  // an absent winner leaves at null and cJSON_IsNumber fails instead of crashing.
  cJSON* root = cJSON_Parse(log.c_str() + 4);
  const cJSON* winner = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "handshake"), r.winner);
  const cJSON* at = cJSON_GetObjectItem(winner, "connected");
  EXPECT_TRUE(cJSON_IsNumber(at) && at->valuedouble >= 0) << log.substr(0, 3000);
  cJSON_Delete(root);
  EXPECT_NE(dev.line("done"), "");
  EXPECT_NE(phone.line("done"), "");
  const std::string dev_log = text_of(dir_ + "/dev1.err");
  // dev1.err must name the winning transport as the one carrying data, as in " on tcp data".
  EXPECT_NE(dev_log.find(std::string(" on ") + r.winner + " data"), std::string::npos) << r.name;
  EXPECT_NE(dev_log.find("transport update"), std::string::npos);
  // Each broker message must carry an empty error list, and the message type is printed on
  // failure.
  for (const auto& m : broker_messages()) EXPECT_EQ(m.errors, "[]") << m.type;
  const p2p_call::Verdict v = verify_datagrams();
  ASSERT_TRUE(v.parsed) << v.text.substr(0, 2000);
  EXPECT_EQ(v.bad, 0) << v.text.substr(0, 2000);
  // No IV may repeat across the captured datagrams.
  EXPECT_EQ(v.iv_repeats, 0);
  if (std::string(r.winner) == "ice") {
    // Over ICE the datagrams cross srv: each direction decrypts to what was hashed.
    EXPECT_TRUE(v.has_stream("1", r.bytes, phone_sums.at("sent 1"))) << v.summary;
    EXPECT_TRUE(v.has_stream("3", r.bytes, dev_sums.at("sent 3"))) << v.summary;
  }
}

// In the transport triple, the first flag is ICE, the second the TCP relay and the third the UDP
// relay. Clean rows stream 20 << 20 = 20 MiB; lossy rows stream 4 << 20 = 4 MiB. With all three
// offered, ICE must win.
INSTANTIATE_TEST_SUITE_P(
    Links, LabRace,
    ::testing::Values(RaceRow{"ice_clean", {true, false, false}, kClean, 20 << 20, "ice"},
                      RaceRow{"tcp_relay_clean", {false, true, false}, kClean, 20 << 20, "tcp"},
                      RaceRow{"udp_relay_clean", {false, false, true}, kClean, 20 << 20, "udp"},
                      RaceRow{"all_clean", {true, true, true}, kClean, 20 << 20, "ice"},
                      RaceRow{"ice_lossy_link", {true, false, false}, kLossy, 4 << 20, "ice"},
                      RaceRow{"tcp_relay_lossy_link", {false, true, false}, kLossy, 4 << 20, "tcp"},
                      RaceRow{"udp_relay_random_loss", {false, false, true}, kRandomLoss, 4 << 20, "udp"}),
    [](const auto& info) { return std::string(info.param.name); });

// The device drops its UDP to and from the phone: ICE cannot work, or stops.
const char kBlockIce[] =
    "table ip zcall_block {\n"
    "  chain in { type filter hook input priority -20; policy accept; ip saddr 10.78.0.2 meta l4proto udp drop; }\n"
    "  chain out { type filter hook output priority -20; policy accept; ip daddr 10.78.0.2 meta l4proto udp drop; }\n"
    "}\n";
// Counts the device's UDP to the phone (ICE's share of the stream).
const char kCountIce[] =
    "table ip zcall_count {\n"
    "  chain out { type filter hook output priority -30; policy accept; ip daddr 10.78.0.2 meta l4proto udp counter; }\n"
    "}\n";

TEST_F(LabCall, NoTransportFailsTheCallOnBothSides) {
  ASSERT_TRUE(build(kClean));
  // The UDP block goes in before the servers start, so ICE can never connect, and it is the only
  // transport offered.
  ASSERT_TRUE(dev_nft(kBlockIce));
  ASSERT_TRUE(start_servers(false, {true, false, false}));
  Party dev = start_device({});
  Party phone = start_phone({"--timeout", "3000"});
  // With no route, the phone gives up after its 3000 timeout and reports -3.
  EXPECT_EQ(phone.line("connect "), "connect -3");
  const auto seen = broker_messages();
  // phone_reason stays -1 if no incoming disconnect is seen, which fails the check below.
  int phone_reason = -1;
  for (const auto& m : seen) {
    EXPECT_EQ(m.errors, "[]") << m.type;
    if (m.dir == "in" && m.type == "disconnect") phone_reason = m.close_reason;
  }
  EXPECT_EQ(phone_reason, 10) << "the caller's reason";
  // The device's listener gets the failed session's record and closes it.
  ASSERT_TRUE(zubo_test::wait_for([&] { return text_of(dir_ + "/dev1.err").find("accept failed session") !=
                                               std::string::npos; }, 30000));
}

TEST_F(LabCall, IceBlockedMidStreamWithTcpUpLosesNothing) {
  ASSERT_TRUE(build(kClean));
  // The counter table goes in before the call, so its count covers only this call's UDP toward the
  // phone.
  ASSERT_TRUE(dev_nft(kCountIce));
  ASSERT_TRUE(start_servers(false, {true, true, false}));
  // 40 << 20 = 40 MiB per direction, enough that the stream is still running when ICE is blocked.
  const std::string n = std::to_string(40 << 20);
  Party dev = start_device({"--send", "1:" + n, "--expect", "3:" + n});
  Party phone = start_phone({"--send", "3:" + n, "--expect", "1:" + n, "--hold-until-line"});
  ASSERT_GT(std::stoi(phone.line("connect ").substr(8)), 0);
  // Some megabytes over ICE, then ICE goes dark.
  ASSERT_TRUE(zubo_test::wait_for([&] { return dev_counted("zcall_count") > (4 << 20); }, 60000));
  ASSERT_TRUE(dev_nft(kBlockIce));
  const auto phone_sums = phone.sums(2, 300000);
  const auto dev_sums = dev.sums(2, 300000);
  phone.release();
  ASSERT_EQ(phone_sums.size(), 2u);
  ASSERT_EQ(dev_sums.size(), 2u);
  // Only one stream runs each way, so two sums per side, and both hashes must match.
  EXPECT_EQ(phone_sums.at("recv 1"), dev_sums.at("sent 1"));
  EXPECT_EQ(dev_sums.at("recv 3"), phone_sums.at("sent 3"));
  const std::string dev_log = text_of(dir_ + "/dev1.err");
  EXPECT_NE(dev_log.find(" on ice data"), std::string::npos);
  EXPECT_NE(dev_log.find("keepalive failed"), std::string::npos) << "ICE noticed the loss";
}

TEST_F(LabCall, EveryTransportBlockedMidStreamEndsTheCallWithReasonSix) {
  ASSERT_TRUE(build(kClean));
  ASSERT_TRUE(dev_nft(kCountIce));
  ASSERT_TRUE(start_servers(false, {true, true, false}));
  // 1 << 30 = 1 GiB, which the call cannot finish before the block cuts it.
  const std::string n = std::to_string(1 << 30);
  Party dev = start_device({"--send", "1:" + n});
  Party phone = start_phone({"--expect", "1:" + n});
  ASSERT_GT(std::stoi(phone.line("connect ").substr(8)), 0);
  ASSERT_TRUE(zubo_test::wait_for([&] { return dev_counted("zcall_count") > (2 << 20); }, 60000));
  // Nothing leaves the device but its broker connection.
  ASSERT_TRUE(dev_nft("table ip zcall_all {\n"
                      "  chain out { type filter hook output priority -20; policy accept; oifname \"lo\" accept;\n"
                      "    tcp dport " + std::to_string(broker_->port) + " accept; drop; }\n}\n"));
  // The side that notices first ends with reason 6; the other with 6 or the
  // peer's word (5).
  std::vector<int> reasons;
  for (const auto& m : broker_messages(120)) {
    if (m.type == "disconnect") reasons.push_back(m.close_reason);
  }
  // There must be exactly two disconnects, taken in the order broker_messages returns them; the
  // first must carry 6.
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_EQ(reasons[0], 6);
  EXPECT_TRUE(reasons[1] == 6 || reasons[1] == 5) << reasons[1];
  EXPECT_NE(text_of(dir_ + "/dev1.err").find("keepalive failed"), std::string::npos);
}

}  // namespace
