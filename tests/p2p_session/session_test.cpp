// Whole sessions: this process is the device (the library listening), a p2pcall
// process is the phone (the library's caller side); signalling runs over a TCP
// line link served here, transports over ICE in a namespace of its own and the
// relay stand-in on loopback.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_rtc.h"
#include "tests/p2p_relay/relay_harness.h"
#include "tests/p2p_relay/relay_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/coturn.h"
#include "tests/support/hex.h"
#include "tests/support/netns.h"
#include "tests/support/text_io.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"

namespace {

using zubo_test::wait_for;
using zubo_test::to_hex;

constexpr int kChannels = 4;

// What the device's library sent and logged.
struct DeviceCalls {
  std::mutex mutex;
  std::vector<std::string> out;  // signalling texts, every path
  std::vector<std::string> in;   // signalling texts from the phone
  std::vector<std::string> logs;
  int link = -1;
  bool hold_in = false;  // the phone's texts are kept but not handed to the device
};
DeviceCalls g_dev;

int dev_signaling(const char*, const char* text, int length) {
  std::lock_guard lock(g_dev.mutex);
  g_dev.out.emplace_back(text, static_cast<size_t>(length));
  if (g_dev.link < 0) return -1;
  std::string line(text, static_cast<size_t>(length));
  line.push_back('\n');
  send(g_dev.link, line.data(), line.size(), MSG_NOSIGNAL);
  return 0;
}

int dev_log(const char* text, int length) {
  std::lock_guard lock(g_dev.mutex);
  g_dev.logs.emplace_back(text, static_cast<size_t>(length));
  return 0;
}

// The parsed header member of a signalling text ("" when missing).
std::string header_of(const std::string& text, const char* name) {
  cJSON* root = cJSON_Parse(text.c_str());
  const char* v = cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(root, "header"), name));
  std::string out = v != nullptr ? v : "";
  cJSON_Delete(root);
  return out;
}

// A number in the "msg" member of a signalling text (-1 when missing).
int msg_number(const std::string& text, const char* name) {
  cJSON* root = cJSON_Parse(text.c_str());
  const cJSON* v = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "msg"), name);
  const int out = cJSON_IsNumber(v) ? v->valueint : -1;
  cJSON_Delete(root);
  return out;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zubo_test::enter_new_netns());
    ASSERT_EQ(std::system("ip addr add 10.9.0.1/24 dev lo"), 0);
    log_ = tmpfile();
    zubo_p2p_log_set_quiet(1);
    zubo_p2p_log_set_file(log_);
    // The line link the phone's signalling arrives on.
    hub_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(hub_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    getsockname(hub_, reinterpret_cast<sockaddr*>(&sa), &len);
    hub_port_ = ntohs(sa.sin_port);
    ASSERT_EQ(listen(hub_, 1), 0);

    rtc_options_t opt{};
    snprintf(opt.local_id, sizeof(opt.local_id), "dev1");
    opt.signaling = dev_signaling;
    opt.lan_signaling = dev_signaling;
    opt.log = dev_log;
    opt.max_channel_number = kChannels;
    opt.max_session_number = max_sessions_;
    ASSERT_EQ(zubo_p2p_rtc_init(&opt), 0);
    zubo_p2p_log_set_level(ZUBO_P2P_LOG_INFO);
  }
  void TearDown() override {
    phone_.reset();
    if (listener_.joinable()) {
      zubo_p2p_rtc_listen_break();
      listener_.join();
    }
    EXPECT_EQ(zubo_p2p_rtc_deinit(), 0);
    if (reader_.joinable()) {
      shutdown(g_dev.link, SHUT_RDWR);
      reader_.join();
    }
    if (g_dev.link >= 0) close(g_dev.link);
    g_dev.link = -1;
    close(hub_);
    zubo_p2p_log_set_file(nullptr);
    fclose(log_);
  }

  // Starts the phone with the token and takes its signalling link.
  void start_phone(const std::string& token, const std::vector<std::string>& extra) {
    token_file_ = relay_test::write_token_file(token);
    std::vector<std::string> argv = {std::string(ZUBO_BINARY_DIR) + "/bin/p2pcall", "--id", "phone1", "--lan",
                                     "127.0.0.1:" + std::to_string(hub_port_), "--connect", "dev1", "--token",
                                     token_file_, "--channels", std::to_string(kChannels)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    phone_ = std::make_unique<zubo_test::ChildProcess>(argv, phone_log_);
    const int fd = accept4(hub_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
      std::lock_guard lock(g_dev.mutex);
      g_dev.link = fd;
    }
    reader_ = std::thread([fd] {
      zubo_test::read_lines(fd, [](const std::string& line) {
        {
          std::lock_guard lock(g_dev.mutex);
          g_dev.in.push_back(line);
          if (g_dev.hold_in) return;
        }
        zubo_p2p_rtc_set_signaling(nullptr, line.data(), static_cast<int>(line.size()));
      });
    });
    ASSERT_EQ(phone_line("ready", 60000), "ready");
  }
  // The phone's next line starting with prefix.
  std::string phone_line(const std::string& prefix, int ms = 90000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      // One read for the whole time left: a line is never cut by a slice's end.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      const std::string l = phone_->read_line(static_cast<int>(std::max<int64_t>(left.count(), 1)));
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return "";
  }
  void listen_in_background() {
    listener_ = std::thread([this] { accepted_ = zubo_p2p_rtc_listen(); });
  }
  std::vector<std::string> device_out(const std::string& type, bool incoming = false) {
    std::lock_guard lock(g_dev.mutex);
    std::vector<std::string> out;
    for (const auto& t : incoming ? g_dev.in : g_dev.out) {
      if (header_of(t, "type") == type) out.push_back(t);
    }
    return out;
  }
  std::string connection_log() {
    std::lock_guard lock(g_dev.mutex);
    for (const auto& l : g_dev.logs) {
      if (l.find(R"("type":"connection")") != std::string::npos) return l;
    }
    return "";
  }
  std::string log_text() { return zubo_test::file_text(log_); }

  std::string relay_token(bool tcp, bool udp, relay_test::RelayServer* server) {
    std::vector<std::string> urls;
    if (tcp) urls.push_back("tcp4:127.0.0.1:" + std::to_string(server->tcp_port()));
    if (udp) urls.push_back("udp4:127.0.0.1:" + std::to_string(server->udp_port()));
    return relay_test::make_token(urls, "relay-sid-1");
  }

  FILE* log_ = nullptr;
  int hub_ = -1;
  int hub_port_ = 0;
  uint32_t max_sessions_ = 6;
  std::unique_ptr<zubo_test::ChildProcess> phone_;
  std::string phone_log_ = "/dev/null";
  std::string token_file_;
  std::thread reader_;
  std::thread listener_;
  std::atomic<int> accepted_{0};
};

// Sends the fixed stream of a channel (the one p2pcall also sends) and returns
// its SHA-256.
std::string send_stream(int handle, int channel, size_t bytes) {
  std::mt19937 gen(static_cast<unsigned>(channel) + 1);
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  std::vector<uint8_t> data(32768);
  size_t left = bytes;
  while (left > 0) {
    const size_t n = std::min(left, data.size());
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(gen());
    EVP_DigestUpdate(sha, data.data(), n);
    size_t at = 0;
    while (at < n) {
      const int rc = zubo_p2p_rtc_send_data(handle, channel, reinterpret_cast<char*>(data.data()) + at,
                                            static_cast<int>(n - at), -1);
      if (rc < 0) {
        EVP_MD_CTX_free(sha);
        return "send failed " + std::to_string(rc);
      }
      at += static_cast<size_t>(rc);
    }
    left -= n;
  }
  uint8_t d[32];
  unsigned dlen = 0;
  EVP_DigestFinal_ex(sha, d, &dlen);
  EVP_MD_CTX_free(sha);
  return to_hex(d, dlen);
}

std::string recv_stream(int handle, int channel, size_t bytes) {
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  std::vector<char> buf(32768);
  size_t got = 0;
  while (got < bytes) {
    int len = static_cast<int>(buf.size());
    const int rc = zubo_p2p_rtc_recv_data(handle, channel, buf.data(), &len, 30000);
    if (rc != 0) {
      EVP_MD_CTX_free(sha);
      return "recv failed " + std::to_string(rc) + " after " + std::to_string(got);
    }
    EVP_DigestUpdate(sha, buf.data(), static_cast<size_t>(len));
    got += static_cast<size_t>(len);
  }
  uint8_t d[32];
  unsigned dlen = 0;
  EVP_DigestFinal_ex(sha, d, &dlen);
  EVP_MD_CTX_free(sha);
  return to_hex(d, dlen);
}

const char kSessionPart[] =
    R"("session":{"uid":"u1","devId":"dev1","sessionId":"call-1","iceUfrag":"Ph0n","icePassword":"phonePassword0123456789x","aesKey":"00112233445566778899aabbccddeeff"})";

struct RaceCase {
  const char* name;
  bool ice, tcp, udp;
  const char* transport;  // which weight is 100 once streaming ("ice", "udp", "tcp")
};

class Race : public Session, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(Race, StreamsBothWaysOverTheTransportThatWins) {
  const RaceCase& c = GetParam();
  std::string token_file = relay_test::write_token_file(relay_test::make_token({}, "relay-sid-1"));
  std::unique_ptr<relay_test::RelayServer> relay;
  std::string token = std::string("{") + kSessionPart;
  std::unique_ptr<zubo_test::Coturn> stun;
  if (c.ice) {
    // Host and server-reflexive candidates come from the STUN server's socket.
    zubo_test::CoturnOptions o;
    o.listen_ips = {"10.9.0.1"};
    o.relay_ip = "10.9.0.1";
    stun = std::make_unique<zubo_test::Coturn>(o);
    ASSERT_TRUE(stun->wait_ready());
    token += R"(,"ices":[{"urls":"stun:10.9.0.1:)" + std::to_string(stun->port()) + R"("}])";
  }
  if (c.tcp || c.udp) {
    // The stand-in knows the token by its session id and user name.
    relay = std::make_unique<relay_test::RelayServer>(token_file, std::vector<std::string>{}, true, true);
    ASSERT_GT(relay->tcp_port(), 0);
    const std::string rt = relay_token(c.tcp, c.udp, relay.get());
    if (c.tcp) token += R"(,"tcpRelay":)" + rt;
    if (c.udp) token += R"(,"udpRelay":)" + rt;
  }
  token += "}";
  constexpr size_t kBytes = 20 * 1024 * 1024;
  const std::string n = std::to_string(kBytes);
  listen_in_background();
  start_phone(token, {"--send", "1:" + n, "--send", "3:" + n, "--expect", "1:" + n, "--expect", "3:" + n,
                      "--timeout", "15000", "--hold", "300"});
  const std::string connected = phone_line("connect ");
  ASSERT_NE(connected, "") << c.name;
  ASSERT_GT(std::stoi(connected.substr(8)), 0) << connected << "\n" << log_text();
  ASSERT_TRUE(wait_for([&] { return accepted_.load() != 0; }, 20000));
  const int h = accepted_;
  ASSERT_GT(h, 0);
  rtc_session_info_t info{};
  ASSERT_EQ(zubo_p2p_rtc_get_session_info(h, &info), 0);
  EXPECT_STREQ(info.session_id, "call-1");
  EXPECT_EQ(info.webrtc, 0);
  std::string sent[4], got[4];
  std::vector<std::thread> io;
  for (int ch : {1, 3}) {
    io.emplace_back([&, ch] { sent[ch] = send_stream(h, ch, kBytes); });
    io.emplace_back([&, ch] { got[ch] = recv_stream(h, ch, kBytes); });
  }
  for (auto& t : io) t.join();
  // The phone's four transfer results, among its other lines (its library's log
  // records come whenever its log thread gets to them); a failed send's line is
  // that channel's result.
  std::map<int, std::string> phone_sent, phone_got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (phone_sent.size() + phone_got.size() < 4 && std::chrono::steady_clock::now() < end) {
    const std::string l = phone_line("", 1000);
    if (l.rfind("sent ", 0) == 0) phone_sent[l[5] - '0'] = l.substr(l.rfind(' ') + 1);
    else if (l.rfind("send ", 0) == 0) phone_sent[l[5] - '0'] = l;
    else if (l.rfind("recv ", 0) == 0) phone_got[l[5] - '0'] = l.substr(l.rfind(' ') + 1);
  }
  for (int ch : {1, 3}) {
    EXPECT_EQ(got[ch], phone_sent[ch]) << "phone to device, channel " << ch;
    EXPECT_EQ(phone_got[ch], sent[ch]) << "device to phone, channel " << ch;
  }
  // The phone closes: the device's session fails with the peer's reason.
  ASSERT_NE(phone_line("closed"), "");
  char buf[16];
  int len = sizeof(buf);
  EXPECT_EQ(zubo_p2p_rtc_recv_data(h, 0, buf, &len, 20000), -13);
  EXPECT_EQ(zubo_p2p_rtc_close(h, 0), 0);
  ASSERT_TRUE(wait_for([&] { return !connection_log().empty(); }, 10000));
  const std::string log = connection_log();
  EXPECT_NE(log.find(R"("close_reason":5)"), std::string::npos) << log;
  const std::string update = log_text();
  const std::string weight = std::string("rtc ") + std::to_string(h) + " transport update";
  EXPECT_NE(update.find(weight), std::string::npos);
  // Every credential of the tokens is masked in the log.
  EXPECT_EQ(log.find("s3cret-credential-of-relay"), std::string::npos);
  EXPECT_NE(log.find(R"("write_bytes":[0,)" + std::to_string(kBytes) + ",0," + std::to_string(kBytes)),
            std::string::npos)
      << log;
  const char* word = c.transport;
  const std::string statuses = log_text();
  EXPECT_NE(statuses.find(std::string("on ") + word + " data"), std::string::npos) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Transports, Race,
                         ::testing::Values(RaceCase{"ice", true, false, false, "ice"},
                                           RaceCase{"tcp", false, true, false, "tcp"},
                                           RaceCase{"udp", false, false, true, "udp"},
                                           RaceCase{"all", true, true, true, "ice"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, NoTransportFailsBothSides) {
  // A relay URL nothing listens on: every transport of the session fails.
  const std::string rt = relay_test::make_token({"tcp4:127.0.0.1:" + std::to_string(relay_test::closed_tcp_port())});
  const std::string token = std::string("{") + kSessionPart + R"(,"tcpRelay":)" + rt + "}";
  start_phone(token, {"--timeout", "3000"});
  EXPECT_EQ(phone_line("connect "), "connect -3");
  ASSERT_TRUE(wait_for([&] { return !device_out("disconnect", true).empty(); }, 20000));
  EXPECT_EQ(msg_number(device_out("disconnect", true)[0], "close_reason"), 10) << "the caller's reason";
  // The device's session ends too: by its own failure or the caller's word.
  ASSERT_TRUE(wait_for([&] { return !device_out("disconnect").empty(); }, 20000));
  const int reason = msg_number(device_out("disconnect")[0], "close_reason");
  EXPECT_TRUE(reason == 10 || reason == 5) << reason;
  // The failed callee session is reported to a listener, which closes it.
  listen_in_background();
  ASSERT_TRUE(wait_for([&] { return log_text().find("accept failed session\n") != std::string::npos; }, 10000));
  ASSERT_TRUE(wait_for([&] { return log_text().find("destroy rtc session 1\n") != std::string::npos; }, 10000));
}

}  // namespace

namespace {

TEST_F(Session, DeinitWhileStreamingFreesEverything) {
  std::string token_file = relay_test::write_token_file(relay_test::make_token({}, "relay-sid-1"));
  relay_test::RelayServer relay(token_file, {}, true, false);
  ASSERT_GT(relay.tcp_port(), 0);
  const std::string rt = relay_token(true, false, &relay);
  const std::string token = std::string("{") + kSessionPart + R"(,"tcpRelay":)" + rt + "}";
  listen_in_background();
  start_phone(token, {"--send", "1:200000000", "--expect", "3:200000000", "--timeout", "15000"});
  ASSERT_NE(phone_line("connect "), "");
  ASSERT_TRUE(wait_for([&] { return accepted_.load() != 0; }, 20000));
  const int h = accepted_;
  ASSERT_GT(h, 0);
  // Some data each way, then the device goes away with the session still streaming.
  std::vector<char> buf(65536);
  size_t got = 0;
  while (got < 2000000) {
    int len = static_cast<int>(buf.size());
    ASSERT_EQ(zubo_p2p_rtc_recv_data(h, 1, buf.data(), &len, 20000), 0);
    got += static_cast<size_t>(len);
  }
  ASSERT_GT(zubo_p2p_rtc_send_data(h, 3, buf.data(), static_cast<int>(buf.size()), 1000), 0);
  listener_.join();
  EXPECT_EQ(zubo_p2p_rtc_deinit(), 0);
  EXPECT_EQ(zubo_p2p_rtc_check_session(h), -1);
  EXPECT_NE(log_text().find("destroy rtc session " + std::to_string(h) + "\n"), std::string::npos);
  // The library comes back clean.
  rtc_options_t opt{};
  snprintf(opt.local_id, sizeof(opt.local_id), "dev1");
  opt.max_channel_number = kChannels;
  ASSERT_EQ(zubo_p2p_rtc_init(&opt), 0);
  EXPECT_EQ(zubo_p2p_rtc_check_session(h), -11);
}

}  // namespace

namespace {

TEST_F(Session, LosingTheLastTransportEndsTheStreamWithReasonSix) {
  std::string token_file = relay_test::write_token_file(relay_test::make_token({}, "relay-sid-1"));
  auto relay = std::make_unique<relay_test::RelayServer>(token_file, std::vector<std::string>{}, true, false);
  ASSERT_GT(relay->tcp_port(), 0);
  const std::string token =
      std::string("{") + kSessionPart + R"(,"tcpRelay":)" + relay_token(true, false, relay.get()) + "}";
  listen_in_background();
  start_phone(token, {"--expect", "1:100000000", "--timeout", "15000"});
  ASSERT_NE(phone_line("connect "), "");
  ASSERT_TRUE(wait_for([&] { return accepted_.load() != 0; }, 20000));
  const int h = accepted_;
  ASSERT_GT(h, 0);
  std::vector<char> data(65536, 'd');
  ASSERT_GT(zubo_p2p_rtc_send_data(h, 1, data.data(), static_cast<int>(data.size()), 5000), 0);
  // The phone loses the same relay and says "disconnect"; on a loaded machine that
  // can reach the device before its own loss does, so it is held back.
  {
    std::lock_guard lock(g_dev.mutex);
    g_dev.hold_in = true;
  }
  relay.reset();  // the relay server goes away: the only transport fails
  int rc = 0;
  // A send times out while the window is full; only the session's end stops the loop.
  for (int i = 0; i < 400 && (rc >= 0 || rc == RTC_ERR_TIMEOUT); ++i)
    rc = zubo_p2p_rtc_send_data(h, 1, data.data(), static_cast<int>(data.size()), 50);
  EXPECT_EQ(rc, -13);
  EXPECT_EQ(zubo_p2p_rtc_check_session(h), -13);
  ASSERT_TRUE(wait_for([&] { return !device_out("disconnect").empty(); }, 10000));
  EXPECT_EQ(msg_number(device_out("disconnect")[0], "close_reason"), 6);
  EXPECT_NE(log_text().find("rtc " + std::to_string(h) + " keepalive failed\n"), std::string::npos);
  zubo_p2p_rtc_close(h, 0);
}

}  // namespace
