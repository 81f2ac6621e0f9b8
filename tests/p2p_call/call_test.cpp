// Whole calls between two p2pcall processes, the device listening and the phone
// calling, with their signalling on mosquitto as the device's cloud connection
// carries it (and on a LAN line link when asked). tools/phone/rtc_verify.py checks
// every message on the broker and every captured datagram on its own.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/mqtt_client/mqtt_peers.h"
#include "tests/p2p_call/call_peers.h"
#include "tests/support/child_process.h"
#include "tests/support/coturn.h"
#include "tests/support/netns.h"
#include "tests/support/wait.h"

namespace {

using p2p_call::Call;
using p2p_call::Party;
using p2p_call::Verdict;

struct PathCase {
  const char* name;
  bool lan;  // a LAN line link beside the broker
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class Paths : public Call, public ::testing::WithParamInterface<PathCase> {};

TEST_P(Paths, OfferAndAnswerCrossTheBrokerAndDataArrivesIntact) {
  const PathCase& c = GetParam();
  ASSERT_TRUE(start_servers(c.lan));
  constexpr long long kBytes = 2 * 1024 * 1024;
  const std::string n = std::to_string(kBytes);
  ASSERT_TRUE(start_capture());
  Party dev = start_device({"--send", "3:" + n, "--expect", "1:" + n});
  Party phone = start_phone({"--send", "1:" + n, "--expect", "3:" + n, "--hold-until-line"});
  const std::string connected = phone.line("connect ");
  ASSERT_NE(connected, "");
  ASSERT_GT(std::stoi(connected.substr(8)), 0) << connected;
  const auto phone_sums = phone.sums(2);
  const auto dev_sums = dev.sums(2);
  phone.release();
  ASSERT_EQ(phone_sums.size(), 2u);
  ASSERT_EQ(dev_sums.size(), 2u);
  EXPECT_EQ(dev_sums.at("recv 1"), phone_sums.at("sent 1"));
  EXPECT_EQ(phone_sums.at("recv 3"), dev_sums.at("sent 3"));
  EXPECT_NE(phone.line("done"), "");
  EXPECT_NE(dev.line("done"), "");

  // Every message on the broker is well formed; the offer went in, the answer out.
  const auto seen = broker_messages();
  for (const auto& m : seen) EXPECT_EQ(m.errors, "[]") << m.topic << " " << m.type << " " << m.errors;
  // A repeated offer (the phone's resend, or its LAN copy) may bring the answer again.
  EXPECT_GE(count(seen, "in", "offer"), 1u);
  EXPECT_GE(count(seen, "out", "answer"), 1u);
  EXPECT_GE(count(seen, "in", "candidate"), 1u);
  EXPECT_GE(count(seen, "out", "candidate"), 1u);
  // With a LAN link the offer came both ways. The device answers on the path of the
  // copy that came first, and on the other one only when the second copy still
  // finds the session connecting (which paths answer is the in-process tests' part).
  EXPECT_EQ(lan_lines("phone1", "offer").empty(), !c.lan);
  if (!c.lan) {
    EXPECT_TRUE(lan_lines("dev1", "answer").empty());
  }

  // The datagrams decrypt to what each side hashed.
  const Verdict v = verify_datagrams();
  ASSERT_TRUE(v.parsed) << v.text;
  EXPECT_EQ(v.bad, 0) << v.text.substr(0, 2000);
  EXPECT_EQ(v.iv_repeats, 0);
  EXPECT_TRUE(v.has_stream("1", kBytes, phone_sums.at("sent 1"))) << v.summary;
  EXPECT_TRUE(v.has_stream("3", kBytes, dev_sums.at("sent 3"))) << v.summary;
}

INSTANTIATE_TEST_SUITE_P(Signalling, Paths,
                         ::testing::Values(PathCase{"broker", false}, PathCase{"broker_and_lan", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Call, AWriteOf2600BytesTravelsAsTwo1328BytePieces) {
  ASSERT_TRUE(start_servers(false));
  ASSERT_TRUE(start_capture());
  Party dev = start_device({"--expect", "0:2600"});
  Party phone = start_phone({"--send", "0:2600", "--hold", "500"});
  ASSERT_GT(std::stoi(phone.line("connect ").substr(8)), 0);
  const auto phone_sums = phone.sums(1);
  const auto dev_sums = dev.sums(1);
  ASSERT_EQ(dev_sums.at("recv 0"), phone_sums.at("sent 0"));
  EXPECT_NE(phone.line("done"), "");
  const Verdict v = verify_datagrams();
  ASSERT_TRUE(v.parsed) << v.text;
  EXPECT_EQ(v.bad, 0);
  const cJSON* ch = v.stream("0", 2600, phone_sums.at("sent 0"));
  ASSERT_NE(ch, nullptr) << v.summary;
  const cJSON* sizes = cJSON_GetObjectItem(ch, "sizes");
  ASSERT_EQ(cJSON_GetArraySize(sizes), 2) << v.summary;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(cJSON_GetArrayItem(sizes, i)->valueint, 1328) << v.summary;
}

TEST_F(Call, ALostAnswerIsSentAgainWhenTheOfferIsResent) {
  // LAN only: the caller's first offer goes out twice (LAN and MQTT path, both on
  // the line link); every answer is lost until a resent offer comes by.
  lan_drop_type_ = "answer";
  lan_until_type_ = "offer";
  lan_until_count_ = 3;
  ASSERT_TRUE(start_servers(true, {}, false));
  Party dev = start_device({"--expect", "1:100000"});
  Party phone = start_phone({"--send", "1:100000", "--hold", "300"});
  const std::string connected = phone.line("connect ");
  ASSERT_NE(connected, "");
  ASSERT_GT(std::stoi(connected.substr(8)), 0) << connected;
  const auto phone_sums = phone.sums(1);
  const auto dev_sums = dev.sums(1);
  ASSERT_EQ(dev_sums.size(), 1u);
  EXPECT_EQ(dev_sums.at("recv 1"), phone_sums.at("sent 1"));
  EXPECT_GE(lan_lines("phone1", "offer").size(), 3u) << "the phone resent its offer";
  EXPECT_GE(lan_lines("dev1", "answer").size(), 2u) << "the device answered the resent offer";
}

// Reads n bytes from fd within ms.
bool read_within(int fd, char* out, size_t n, int ms) {
  for (size_t at = 0; at < n;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    const ssize_t r = recv(fd, out + at, n - at, 0);
    if (r <= 0) return false;
    at += static_cast<size_t>(r);
  }
  return true;
}

TEST_F(Call, BridgedAnswersCrossTheBridgeAtOnce) {
  // Requests and answers on channel 0 over the phone's bridge, the device echoing
  // each request of two pieces as two writes: every answer arrives whole at once.
  // The bridge once held a write behind an unacknowledged one (a unit's data behind
  // its head, the second answer unit behind the first) until the peer's delayed
  // acknowledgement came, 40 ms and more.
  ASSERT_TRUE(start_servers(false));
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  Party dev = start_device({"--echo"});
  Party phone = start_phone({"--bridge", "127.0.0.1:" + std::to_string(ntohs(sa.sin_port))});
  const std::string connected = phone.line("connect ");
  ASSERT_NE(connected, "");
  ASSERT_GT(std::stoi(connected.substr(8)), 0) << connected;
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 15000), 1);
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  ASSERT_GE(fd, 0);

  constexpr int kExchanges = 15;
  constexpr uint32_t kSize = 2600;  // two pieces of 1300 bytes
  std::vector<double> spans;        // ms from an answer's first byte to its last
  for (int i = 0; i < kExchanges; ++i) {
    const std::string data(kSize, static_cast<char>('a' + i));
    std::string unit(5, '\0');
    memcpy(unit.data() + 1, &kSize, 4);
    unit += data;
    ASSERT_EQ(send(fd, unit.data(), unit.size(), MSG_NOSIGNAL), static_cast<ssize_t>(unit.size()));
    std::string back;
    std::chrono::steady_clock::time_point first;
    while (back.size() < kSize) {
      char head[5];
      ASSERT_TRUE(read_within(fd, head, 5, 10000)) << "exchange " << i;
      if (back.empty()) first = std::chrono::steady_clock::now();
      uint32_t n = 0;
      memcpy(&n, head + 1, 4);
      ASSERT_EQ(head[0], 0);
      ASSERT_LE(n, kSize - back.size());
      std::string body(n, '\0');
      ASSERT_TRUE(read_within(fd, body.data(), n, 10000)) << "exchange " << i;
      back += body;
    }
    spans.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count());
    ASSERT_EQ(back, data) << "exchange " << i;
  }
  close(fd);  // the phone ends the session
  EXPECT_NE(phone.line("done"), "");
  std::sort(spans.begin(), spans.end());
  EXPECT_LT(spans[kExchanges / 2], 20.0) << "median ms from an answer's first byte to its last";
}

}  // namespace
