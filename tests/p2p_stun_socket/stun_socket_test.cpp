// STUN binding socket against a crafted responder on loopback: which answers give
// the mapped address, which datagrams go to the owner, server names, NAT64 sends,
// local addresses and closing from the status callback.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/src/stun/zubo_stun_socket.h"
#include "p2p/src/zubo_misc.h"
#include "tests/p2p_stun/stun_test_util.h"
#include "tests/support/uv_udp_peer.h"

using namespace stun_test;
using zubo_test::run_until;
using zubo_test::UdpPeer;

namespace {

// Collects what the socket reports through its callbacks and is reached from them as the socket's
// user data. With close_on_status set, on_status closes the socket and clears sock, so TearDown
// does not close it a second time.
struct Owner {
  stun_sock_t* sock = nullptr;
  std::vector<int> status;
  std::vector<std::string> data;
  bool close_on_status = false;
};

// A success (or error) response to the request bytes with the attributes of fill.
std::vector<uint8_t> answer(const std::vector<uint8_t>& request, int code, const std::function<void(stun_msg_t*)>& fill,
                            int flip_id_byte = -1) {
  // The request is decoded so that the response is built from its own transaction id. The MsgPtr
  // wrappers own both messages until the function returns.
  stun_msg_t* req = nullptr;
  EXPECT_EQ(zubo_p2p_stun_msg_decode(request.data(), request.size(), 0, &req, nullptr, nullptr), 0);
  MsgPtr owned(req);
  // XOR with 0xFF changes the byte whatever its value, so the answer carries an id that differs
  // from the request's in exactly that byte.
  if (flip_id_byte >= 0) req->tsx_id[flip_id_byte] ^= 0xFF;
  stun_msg_t* resp = nullptr;
  // A code of 0 yields a success response, and a non-zero code such as 400 yields an error
  // response with that code, as the test cases expect.
  EXPECT_EQ(zubo_p2p_stun_msg_create_response(req, code, nullptr, &resp), 0);
  MsgPtr r(resp);
  if (fill) fill(resp);
  std::vector<uint8_t> out(1500);
  // len enters as the buffer's capacity and comes back as the encoded size, which resize then
  // trims the buffer to.
  unsigned len = 1500;
  EXPECT_EQ(zubo_p2p_stun_msg_encode(resp, out.data(), &len, 0, nullptr), 0);
  out.resize(len);
  return out;
}

void xor_mapped(stun_msg_t* m) {
  p2p_sockaddr_t a = addr("198.51.100.7", 4242);
  zubo_p2p_stun_msg_add_sockaddr_attr(m, ZUBO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &a);
}

// Each test gets its own libuv loop, an optional responder (server_), an optional foreign sender
// (other_) and the socket under test in owner_.
class StunSocket : public testing::Test {
 protected:
  void SetUp() override { uv_loop_init(&loop_); }
  void TearDown() override {
    // When the socket was closed inside its own status callback, sock is already null here.
    if (owner_.sock != nullptr) zubo_p2p_stun_sock_close(owner_.sock);
    server_.reset();
    other_.reset();
    // Draining after every close lets the close callbacks run, so uv_loop_close returns 0 only
    // when no handle is left open.
    zubo_test::drain_loop(&loop_);
    EXPECT_EQ(uv_loop_close(&loop_), 0);
  }

  // A responder that records requests and answers each with respond (if set).
  void start_server(const char* ip = "127.0.0.1") {
    // The callback can use server_ although it is assigned only after construction, because
    // datagrams arrive while the loop runs, and that happens later.
    server_ = std::make_unique<UdpPeer>(
        &loop_,
        [this](const uint8_t* d, size_t n, const sockaddr_in& from) {
          requests_.emplace_back(d, d + n);
          // from_ keeps the socket's address as the responder saw it, so tests can reply to it by
          // hand.
          from_ = from;
          // With respond_ unset, the responder only records requests and stays silent.
          if (respond_) server_->send(respond_(requests_.back()), from);
        },
        ip);
  }

  void create(const char* bind_ip, const char* server, int port) {
    stun_sock_cfg_t cfg;
    zubo_p2p_stun_sock_config_init(&cfg);
    cfg.loop = &loop_;
    // Port 0 lets the system choose a free port.
    cfg.bind_addr = addr(bind_ip, 0);
    std::snprintf(cfg.server, sizeof cfg.server, "%s", server);
    cfg.port = port;
    // The callbacks capture nothing and find the Owner through the user data. Setting the user
    // data right after create works because no callback fires inside create.
    cfg.on_status = [](stun_sock_t* s, int status) {
      auto* o = static_cast<Owner*>(zubo_p2p_stun_sock_get_user_data(s));
      o->status.push_back(status);
      if (o->close_on_status) {
        zubo_p2p_stun_sock_close(s);
        o->sock = nullptr;
      }
    };
    // Every datagram that the socket does not take as its binding answer arrives here, copied into
    // a string.
    cfg.on_rx_data = [](stun_sock_t* s, const uint8_t* d, size_t n, const p2p_sockaddr_t*) {
      static_cast<Owner*>(zubo_p2p_stun_sock_get_user_data(s))->data.emplace_back(reinterpret_cast<const char*>(d), n);
    };
    ASSERT_EQ(zubo_p2p_stun_sock_create(&cfg, &owner_.sock), 0);
    zubo_p2p_stun_sock_set_user_data(owner_.sock, &owner_);
  }

  bool got_status(int ms = 3000) {
    return run_until(&loop_, [&] { return !owner_.status.empty(); }, ms);
  }

  uv_loop_t loop_;
  Owner owner_;
  std::unique_ptr<UdpPeer> server_, other_;
  std::vector<std::vector<uint8_t>> requests_;
  sockaddr_in from_{};
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> respond_;
};

struct AnswerCase {
  const char* name;
  int code;
  std::function<void(stun_msg_t*)> fill;
  int status;
  const char* mapped;
};

class StunSocketAnswers : public StunSocket, public testing::WithParamInterface<AnswerCase> {};

TEST_P(StunSocketAnswers, GiveTheBindingResult) {
  start_server();
  // GetParam is static in gtest's WithParamInterface, so a lambda that captures nothing can call
  // it.
  respond_ = [](const std::vector<uint8_t>& req) { return answer(req, GetParam().code, GetParam().fill); };
  create("127.0.0.1", "127.0.0.1", server_->port());
  ASSERT_TRUE(got_status());
  // The extra 100 ms gives a second status the time to show up, so the next check proves that
  // exactly one was reported.
  run_until(&loop_, [] { return false; }, 100);
  EXPECT_EQ(owner_.status, std::vector<int>{GetParam().status});
  p2p_sockaddr_t mapped, local;
  // The call succeeds even in the failure cases, and only cases that name a mapped address compare
  // it.
  ASSERT_EQ(zubo_p2p_stun_sock_get_mapped_addr(owner_.sock, &mapped, &local), 0);
  if (GetParam().mapped != nullptr) {
    EXPECT_EQ(print(mapped), GetParam().mapped);
  }
  // The request carried SOFTWARE and FINGERPRINT, and no credentials.
  ASSERT_FALSE(requests_.empty());
  stun_msg_t* m = nullptr;
  ASSERT_EQ(zubo_p2p_stun_msg_decode(requests_[0].data(), requests_[0].size(), 3, &m, nullptr, nullptr), 0);
  MsgPtr owned(m);
  EXPECT_NE(zubo_p2p_stun_msg_find_attr(m, ZUBO_P2P_STUN_ATTR_SOFTWARE, 0), nullptr);
  EXPECT_NE(zubo_p2p_stun_msg_find_attr(m, ZUBO_P2P_STUN_ATTR_FINGERPRINT, 0), nullptr);
  EXPECT_EQ(zubo_p2p_stun_msg_find_attr(m, ZUBO_P2P_STUN_ATTR_USERNAME, 0), nullptr);
}

// The cases are XOR-MAPPED-ADDRESS, a plain MAPPED-ADDRESS used as a fallback, a success answer
// with no address (ESTUNNOMAPPEDADDR), and a 400 error that is reported as status 400 itself. The
// case name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, StunSocketAnswers,
    testing::Values(AnswerCase{"xor_mapped", 0, xor_mapped, 0, "198.51.100.7:4242"},
                    AnswerCase{"only_mapped_address", 0,
                               [](stun_msg_t* m) {
                                 p2p_sockaddr_t a = addr("203.0.113.9", 999);
                                 zubo_p2p_stun_msg_add_sockaddr_attr(m, ZUBO_P2P_STUN_ATTR_MAPPED_ADDR, 0, &a);
                               },
                               0, "203.0.113.9:999"},
                    AnswerCase{"no_mapped_address", 0, nullptr, ZUBO_P2P_ESTUNNOMAPPEDADDR, nullptr},
                    AnswerCase{"error_400", 400, nullptr, 400, nullptr}),
    [](const testing::TestParamInfo<AnswerCase>& i) { return i.param.name; });

TEST_F(StunSocket, OnlyItsOwnResponseFromItsServerReachesTheSession) {
  start_server();
  create("127.0.0.1", "127.0.0.1", server_->port());
  ASSERT_TRUE(run_until(&loop_, [&] { return !requests_.empty(); }, 2000));
  // The request is copied because requests_ may grow with retransmissions while the loop runs,
  // which would leave a reference dangling.
  const std::vector<uint8_t> req = requests_[0];
  // Another socket's id (byte 9 differs), from the server.
  server_->send(answer(req, 0, xor_mapped, 9), from_);
  // The right answer from a foreign source.
  other_ = std::make_unique<UdpPeer>(&loop_, nullptr);
  // other_ sends from a port of its own, so this answer does not come from the server's address.
  other_->send(answer(req, 0, xor_mapped), from_);
  // Not STUN at all.
  const uint8_t rtp[12] = {0x80, 0x60, 0, 1};
  other_->send(rtp, sizeof rtp, from_);
  // All three wrong datagrams have to be handed to on_rx_data and not taken as the binding result.
  ASSERT_TRUE(run_until(&loop_, [&] { return owner_.data.size() == 3; }, 2000));
  EXPECT_TRUE(owner_.status.empty());
  // The server's own answer reaches the session.
  server_->send(answer(req, 0, xor_mapped), from_);
  ASSERT_TRUE(got_status());
  EXPECT_EQ(owner_.status, std::vector<int>{0});
  // The valid answer is consumed as STUN and does not also count as data.
  EXPECT_EQ(owner_.data.size(), 3u);
  // The same answer again changes nothing: one status per mapped address.
  server_->send(answer(req, 0, xor_mapped), from_);
  run_until(&loop_, [] { return false; }, 200);
  EXPECT_EQ(owner_.status.size(), 1u);
}

TEST_F(StunSocket, HostNameOnAnIpv4BindIsNeverSentTo) {
  // Listening on every address means that a request sent to any local address would still be
  // recorded.
  start_server("0.0.0.0");
  create("127.0.0.1", "stun.example.net", server_->port());
  EXPECT_TRUE(owner_.status.empty()) << "reported on the next loop turn, not inside create";
  ASSERT_TRUE(got_status(1000));
  EXPECT_EQ(owner_.status, std::vector<int>{ZUBO_P2P_ESTUNINSERVER});
  run_until(&loop_, [] { return false; }, 200);
  EXPECT_TRUE(requests_.empty());
}

TEST_F(StunSocket, Ipv6BindResolvesTheServerAndSynthesizesIpv4Peers) {
  start_server();
  respond_ = [](const std::vector<uint8_t>& req) { return answer(req, 0, xor_mapped); };
  // A dual-stack socket; the server name resolves to an IPv4-mapped IPv6 address,
  // whose prefix then carries sends to IPv4 peers.
  create("::", "::ffff:127.0.0.1", server_->port());
  ASSERT_TRUE(got_status());
  EXPECT_EQ(owner_.status, std::vector<int>{0});
  std::vector<std::string> got;
  other_ = std::make_unique<UdpPeer>(&loop_, [&](const uint8_t* d, size_t n, const sockaddr_in&) {
    got.emplace_back(reinterpret_cast<const char*>(d), n);
  });
  const p2p_sockaddr_t peer = addr("127.0.0.1", other_->port());
  ASSERT_EQ(zubo_p2p_stun_sock_send(owner_.sock, reinterpret_cast<const uint8_t*>("via nat64"), 9, &peer), 0);
  ASSERT_TRUE(run_until(&loop_, [&] { return !got.empty(); }, 2000));
  EXPECT_EQ(got[0], "via nat64");
  p2p_sockaddr_t none{};
  // A value-initialised address is refused with ZUBO_P2P_EINVAL and not sent.
  EXPECT_EQ(zubo_p2p_stun_sock_send(owner_.sock, reinterpret_cast<const uint8_t*>("x"), 1, &none), ZUBO_P2P_EINVAL);
}

TEST_F(StunSocket, LocalAddressesOfAnUnspecifiedBind) {
  start_server();
  create("0.0.0.0", "127.0.0.1", server_->port());
  p2p_sockaddr_t addrs[4];
  // count enters as the array's capacity and comes back as the number of entries written.
  int count = 4;
  ASSERT_EQ(zubo_p2p_stun_sock_get_local_addrs(owner_.sock, addrs, &count), 0);
  EXPECT_LE(count, 4);
  int one = 1;
  p2p_sockaddr_t first;
  // With a capacity of 1, no more than one address may come back.
  ASSERT_EQ(zubo_p2p_stun_sock_get_local_addrs(owner_.sock, &first, &one), 0);
  EXPECT_LE(one, 1);
  // The loop checks nothing when the machine has no address that qualifies. Otherwise each address
  // has to be IPv4 and global and share the bound, non-zero port.
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(addrs[i].family, ZUBO_P2P_AF_INET);
    EXPECT_EQ(zubo_p2p_misc_addr_scope(zubo_p2p_sockaddr_get_addr(&addrs[i])), ZUBO_P2P_ADDR_GLOBAL) << print(addrs[i]);
    EXPECT_EQ(zubo_p2p_sockaddr_get_port(&addrs[i]), zubo_p2p_sockaddr_get_port(&addrs[0]));
    EXPECT_NE(zubo_p2p_sockaddr_get_port(&addrs[i]), 0);
  }
}

// Closing inside on_status must not crash, and it must not bring a second status.
TEST_F(StunSocket, ClosedFromItsStatusCallback) {
  start_server();
  respond_ = [](const std::vector<uint8_t>& req) { return answer(req, 0, xor_mapped); };
  owner_.close_on_status = true;
  create("127.0.0.1", "127.0.0.1", server_->port());
  ASSERT_TRUE(got_status());
  EXPECT_EQ(owner_.sock, nullptr);
  run_until(&loop_, [] { return false; }, 100);
  EXPECT_EQ(owner_.status, std::vector<int>{0});
}

}  // namespace
