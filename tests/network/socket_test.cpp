/*
 * Tests the unw_ socket wrappers against real loopback sockets: how errno is turned into codes,
 * how negative descriptors are refused, how address text is parsed, and that options, TCP streams
 * and UDP datagrams reach the kernel. Some tests use only the wrappers, each creating and closing
 * its own sockets. ConnectedPair builds its connection with the plain POSIX helpers instead and
 * drives the peer directly, so only the wrapper under test sits on the receiving side. Timings
 * come from a steady clock through ms_since.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/network/loopback.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_network.h"

namespace {

using Clock = std::chrono::steady_clock;
using zubo_test::connect_to;
using zubo_test::Listener;
using zubo_test::local_port;
using zubo_test::ms_since;

constexpr uint32_t kLoopback = 0x7F000001;

// EAGAIN and EWOULDBLOCK both expect -4, so the rows pass whether or not the platform gives the
// two the same errno.
TEST(SocketTest, ErrnoTranslatesByTheFirstMatchingRow) {
  struct Case {
    int err;
    int code;
  } cases[] = {{EINTR, -2},        {EBADF, -3},       {EAGAIN, -4},     {EWOULDBLOCK, -4},
               {EPIPE, -11},       {ENOTSOCK, -13},   {ECONNRESET, -20}, {ETIMEDOUT, -24},
               {ECONNREFUSED, -25}, {EHOSTUNREACH, -27}, {ENOMEM, -28},  {EMSGSIZE, -29},
               {EIO, -105},        {EINPROGRESS, -215}};
  for (const Case& c : cases) {
    errno = c.err;
    EXPECT_EQ(unw_get_errno(), c.code) << "errno " << c.err;
  }
}

TEST(SocketTest, GuardedWrappersRefuseNegativeDescriptors) {
  char buf[4] = {};
  const std::vector<std::pair<const char*, std::function<int(int)>>> calls = {
      {"send", [&](int fd) { return unw_send(fd, buf, 4); }},
      {"recv", [&](int fd) { return unw_recv(fd, buf, 4); }},
      {"recv_nowait", [&](int fd) { return unw_recv_nowait(fd, buf, 4); }},
      {"bind", [](int fd) { return unw_bind(fd, kLoopback, 0); }},
      {"listen", [](int fd) { return unw_listen(fd, 1); }},
      {"accept", [](int fd) { return unw_accept(fd, nullptr, nullptr); }},
      {"set_block", [](int fd) { return unw_set_block(fd, 1); }},
      {"set_timeout", [](int fd) { return unw_set_timeout(fd, 100, 1); }},
      {"set_bufsize", [](int fd) { return unw_set_bufsize(fd, 4096, 0); }},
      {"set_reuse", [](int fd) { return unw_set_reuse(fd); }},
      {"disable_nagle", [](int fd) { return unw_disable_nagle(fd); }},
      {"set_broadcast", [](int fd) { return unw_set_broadcast(fd); }},
      {"set_keepalive", [](int fd) { return unw_set_keepalive(fd, 1, 30, 5, 3); }},
      {"set_cloexec", [](int fd) { return unw_set_cloexec(fd); }},
  };
  // The expected code is -3000 plus the descriptor: -1 gives -3001 and -5 gives -3005.
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(-1), -3001) << name;
    EXPECT_EQ(call(-5), -3005) << name;
  }
  // Calls with no descriptor to check still refuse bad input: no fd sets with a zero count, a null
  // address text, or a negative descriptor for unw_is_nonblock_again.
  EXPECT_EQ(unw_select(0, nullptr, nullptr, nullptr, 10), -3000);
  EXPECT_EQ(unw_socket_bind(3, nullptr), -3000);
  EXPECT_EQ(unw_is_nonblock_again(-1), -1);
}

TEST(SocketTest, AddressTexts) {
  struct Case {
    const char* text;
    uint32_t addr;
  } cases[] = {{"127.0.0.1", kLoopback},    {"192.0.2.10", 0xC000020A}, {"0.0.0.0", 0},
               {"256.1.1.1", 0xFFFFFFFF}, {"host", 0xFFFFFFFF},     {nullptr, 0xFFFFFFFF}};
  for (const Case& c : cases) EXPECT_EQ(unw_str2addr(c.text), c.addr) << (c.text ? c.text : "null");
}

// With a last argument of 0, unw_set_bufsize changes SO_RCVBUF and leaves SO_SNDBUF as it was.
// unw_is_nonblock_again reports 1 only when errno is EAGAIN on a non-blocking socket. A negative
// keepalive interval is refused with -1.
TEST(SocketTest, OptionsReachTheSocket) {
  const int fd = unw_socket_create(0);
  ASSERT_GE(fd, 0);
  int snd_before = 0;
  socklen_t len = sizeof(int);
  getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd_before, &len);
  ASSERT_EQ(unw_set_bufsize(fd, 8192, 0), 0);
  int rcv = 0;
  int snd = 0;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
  getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len);
  EXPECT_EQ(rcv, 2 * 8192);  // the kernel doubles the request
  EXPECT_EQ(snd, snd_before);
  ASSERT_EQ(unw_set_block(fd, 0), 0);
  errno = EAGAIN;
  EXPECT_EQ(unw_is_nonblock_again(fd), 1);
  ASSERT_EQ(unw_set_block(fd, 1), 0);
  errno = EAGAIN;
  EXPECT_EQ(unw_is_nonblock_again(fd), 0);
  EXPECT_EQ(unw_set_keepalive(fd, 1, 30, 5, 3), 0);
  EXPECT_EQ(unw_set_keepalive(fd, 1, -1, 5, 3), -1);
  EXPECT_EQ(unw_socket_bind(fd, "127.0.0.1"), 0);
  EXPECT_EQ(unw_socket_bind(fd, "not an address"), -1);
  unw_close(fd);
}

// Binding port 0 lets the kernel pick a free port, which local_port then reads back. unw_accept
// returns the peer's address and port in host order.
TEST(SocketTest, AcceptReportsThePeerAndDataFlows) {
  const int lfd = unw_socket_create(0);
  ASSERT_EQ(unw_set_reuse(lfd), 0);
  ASSERT_EQ(unw_bind(lfd, kLoopback, 0), 0);
  ASSERT_EQ(unw_listen(lfd, 4), 0);
  const int cfd = unw_socket_create(0);
  ASSERT_EQ(unw_connect(cfd, kLoopback, local_port(lfd)), 0);
  uint32_t addr = 0;
  uint16_t port = 0;
  const int afd = unw_accept(lfd, &addr, &port);
  ASSERT_GE(afd, 0);
  EXPECT_EQ(addr, kLoopback);
  EXPECT_EQ(port, local_port(cfd));
  char buf[8] = {};
  EXPECT_EQ(unw_recv_nowait(afd, buf, sizeof(buf)), -1);  // a blocking socket with nothing there
  EXPECT_EQ(unw_get_errno(), UNW_EAGAIN);
  EXPECT_EQ(unw_send(cfd, "ping", 4), 4);
  EXPECT_EQ(unw_recv(afd, buf, sizeof(buf)), 4);
  EXPECT_STREQ(buf, "ping");
  EXPECT_EQ(unw_send(cfd, "pong", 4), 4);
  // unw_recv_nowait does not wait for data, so the check polls until all 4 bytes have arrived.
  ASSERT_TRUE(zubo_test::wait_for([&] { return unw_recv_nowait(afd, buf, sizeof(buf)) == 4; }));
  EXPECT_STREQ(buf, "pong");
  for (int fd : {afd, cfd, lfd}) unw_close(fd);
}

TEST(SocketTest, DatagramsCarryTheSenderAddress) {
  // Argument 1 makes UDP sockets, each bound to its own kernel-chosen loopback port.
  const int a = unw_socket_create(1);
  const int b = unw_socket_create(1);
  ASSERT_EQ(unw_bind(a, kLoopback, 0), 0);
  ASSERT_EQ(unw_bind(b, kLoopback, 0), 0);
  const uint16_t a_port = local_port(a);
  const uint16_t b_port = local_port(b);
  ASSERT_EQ(unw_send_to(b, "hello", 5, kLoopback, a_port), 5);
  char buf[16] = {};
  uint32_t from = 0;
  uint16_t from_port = 0;
  ASSERT_EQ(unw_recv_from(a, buf, sizeof(buf), &from, &from_port), 5);
  EXPECT_EQ(from, kLoopback);
  EXPECT_EQ(from_port, b_port);
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(a, &rd);
  // The last argument is a timeout. A result of 0 means no descriptor became readable, so exactly
  // one datagram was queued.
  EXPECT_EQ(unw_select(a + 1, &rd, nullptr, nullptr, 20), 0);  // nothing more
  unw_close(a);
  unw_close(b);
}

// SetUp connects a blocking socket to the Listener, then accepts the queued connection as the
// peer. Tests that close the peer set it to -1 so TearDown does not close it twice.
struct ConnectedPair : ::testing::Test {
  Listener listener;
  int fd = -1;     // ours
  int peer = -1;   // the sending side
  void SetUp() override {
    fd = connect_to(listener.port);
    peer = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
  }
  void TearDown() override {
    close(fd);
    if (peer >= 0) close(peer);
  }
};

// The pieces arrive 30 ms apart, so the first call must gather "ab", "cde" and "fgh" to reach 8
// bytes. The second call gets only "ij" before the close and returns -2.
TEST_F(ConnectedPair, CollectsPiecesThenFailsWhenThePeerCloses) {
  std::thread sender([this] {
    for (const char* piece : {"ab", "cde", "fgh", "ij"}) {
      send(peer, piece, strlen(piece), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    close(peer);
    peer = -1;
  });
  char buf[16] = {};
  EXPECT_EQ(unw_recv_nd_size(fd, buf, sizeof(buf), 8), 8);
  EXPECT_EQ(std::string(buf, 8), "abcdefgh");
  EXPECT_EQ(unw_recv_nd_size(fd, buf, sizeof(buf), 4), -2);  // 2 bytes, then closed
  sender.join();
}

TEST_F(ConnectedPair, SendToAClosedPeerFailsWithoutKillingTheProcess) {
  signal(SIGPIPE, SIG_DFL);  // a raised SIGPIPE would end this test's process
  close(peer);
  peer = -1;
  // The first send may still be taken; the peer's reset then fails the next one.
  int ret = 0;
  // Up to 50 tries, 5 ms apart, give the reset time to arrive. The loop ends at the first negative
  // result.
  for (int i = 0; i < 50 && ret >= 0; ++i) {
    ret = unw_send(fd, "data", 4);
    if (ret >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ret, -1);
  const int code = unw_get_errno();
  EXPECT_TRUE(code == -11 || code == -20) << code;  // EPIPE or ECONNRESET
}

// A null buffer, or a count larger than the buffer, gives -1. A count of 0 returns 0 at once.
TEST_F(ConnectedPair, RefusesShortBuffersAndZeroCounts) {
  char buf[4] = {};
  EXPECT_EQ(unw_recv_nd_size(fd, nullptr, 8, 4), -1);
  EXPECT_EQ(unw_recv_nd_size(fd, buf, 4, 5), -1);
  EXPECT_EQ(unw_recv_nd_size(fd, buf, 4, 0), 0);
}

// Only 1 of the 4 bytes ever comes, so the call ends at the 200 ms receive timeout. The bounds
// allow 10 ms of early wake-up and generous lateness.
TEST_F(ConnectedPair, GivesUpAtTheReceiveTimeout) {
  ASSERT_EQ(unw_set_timeout(fd, 200, 0), 0);
  ASSERT_EQ(unw_set_block(fd, 0), 0);  // non-blocking sockets too
  send(peer, "x", 1, 0);
  char buf[8] = {};
  const auto start = Clock::now();
  EXPECT_EQ(unw_recv_nd_size(fd, buf, sizeof(buf), 4), -2);
  EXPECT_GE(ms_since(start), 190);
  EXPECT_LT(ms_since(start), 1000);
}

}  // namespace
