// STUN sessions over UDP on loopback: retransmission timing and time-out, the
// response cache and its authentication, challenges, matching rules, indications
// and destruction from inside a callback.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "p2p/src/stun/zubo_stun_session.h"
#include "tests/p2p_stun/stun_test_util.h"
#include "tests/support/uv_udp_peer.h"

using namespace stun_test;
using zubo_test::run_until;
using zubo_test::UdpPeer;

namespace {


// Zero-filled first, then filled from the libuv address.
p2p_sockaddr_t to_p2p(const sockaddr_in& a) {
  p2p_sockaddr_t p{};
  zubo_p2p_sockaddr_from_native(&p, reinterpret_cast<const sockaddr*>(&a));
  return p;
}

// One session on its own UDP socket, recording what happens to it.
struct Endpoint {
  // Created before the session; its handler passes each datagram to the session with this Endpoint
  // as token.
  std::unique_ptr<UdpPeer> udp;
  stun_session_t* sess = nullptr;
  std::string user = "alice";
  std::string password = "secret";
  int cred_type = ZUBO_P2P_STUN_AUTH_SHORT_TERM;
  // Loop time of each on_send_msg call, retransmissions included.
  std::vector<double> send_ms;
  std::vector<std::vector<uint8_t>> sent;
  // Only the 12-byte transaction ids are kept.
  std::vector<std::vector<uint8_t>> requests;  // requests seen by on_rx_request
  std::vector<int> completions;
  // Each entry is "realm|nonce", split again by the credential callback.
  std::vector<std::string> challenges;
  std::vector<uint16_t> indications;
  // Runs inside on_rx_request, so it can respond or destroy the session there.
  std::function<void(Endpoint&, const stun_msg_t*, const p2p_sockaddr_t*)> answer;
  // Runs inside on_request_complete, after the status and time are recorded.
  std::function<void(Endpoint&)> after_complete;
  // Return of the latest on_rx_pkt, which shows rejections such as 401 that reach no callback.
  int last_rx_rc = 0;
  double completed_ms = 0;

  uv_loop_t* loop;

  // Times are the loop's clock, against which the session's timers run.
  double now_ms() const { return static_cast<double>(uv_now(loop)); }

  // The callbacks are captureless lambdas, so each finds its Endpoint through the session's user
  // data, set right after create.
  Endpoint(uv_loop_t* l, int fingerprint = 1) : loop(l) {
    udp = std::make_unique<UdpPeer>(loop, [this](const uint8_t* d, size_t n, const sockaddr_in& from) {
      p2p_sockaddr_t src = to_p2p(from);
      last_rx_rc = zubo_p2p_stun_session_on_rx_pkt(sess, this, d, n, nullptr, &src);
    });
    stun_session_cfg_t cfg;
    zubo_p2p_stun_session_config_init(&cfg);
    cfg.loop = loop;
    cfg.fingerprint = fingerprint;
    // Records the time and bytes, then sends to the IPv4 part of dst.
    cfg.on_send_msg = [](stun_session_t* s, void*, const uint8_t* pkt, size_t len, const p2p_sockaddr_t* dst) {
      auto* self = static_cast<Endpoint*>(zubo_p2p_stun_session_get_user_data(s));
      self->send_ms.push_back(self->now_ms());
      self->sent.emplace_back(pkt, pkt + len);
      self->udp->send(pkt, len, dst->addr.ipv4);
      return 0;
    };
    cfg.on_rx_request = [](stun_session_t* s, void*, const stun_msg_t* msg, const p2p_sockaddr_t* src) {
      auto* self = static_cast<Endpoint*>(zubo_p2p_stun_session_get_user_data(s));
      self->requests.emplace_back(msg->tsx_id, msg->tsx_id + 12);
      if (self->answer) self->answer(*self, msg, src);
      return 0;
    };
    // after_complete may destroy the session, so it runs last.
    cfg.on_request_complete = [](stun_session_t* s, void*, stun_request_t*, int status, const stun_msg_t*,
                                 const p2p_sockaddr_t*) {
      auto* self = static_cast<Endpoint*>(zubo_p2p_stun_session_get_user_data(s));
      self->completions.push_back(status);
      self->completed_ms = self->now_ms();
      if (self->after_complete) self->after_complete(*self);
    };
    cfg.on_rx_indication = [](stun_session_t* s, void*, const stun_msg_t* msg, const p2p_sockaddr_t*) {
      static_cast<Endpoint*>(zubo_p2p_stun_session_get_user_data(s))->indications.push_back(msg->type);
      return 0;
    };
    EXPECT_EQ(zubo_p2p_stun_session_create(&cfg, &sess), 0);
    zubo_p2p_stun_session_set_user_data(sess, this);
    // Short term: the password bytes are the key. Long term before any challenge: a zeroed
    // credential with only its type, which sends the request with no USERNAME or
    // MESSAGE-INTEGRITY. After a challenge: realm and nonce come from the last challenge and the
    // key is derived from them.
    stun_session_cred_t cred{this,
                             [](void* ud, int, int, const zubo_p2p_str_t*, stun_auth_cred_t* out) {
                               auto* self = static_cast<Endpoint*>(ud);
                               out->type = static_cast<uint32_t>(self->cred_type);
                               std::snprintf(out->username, sizeof out->username, "%s", self->user.c_str());
                               if (self->cred_type == ZUBO_P2P_STUN_AUTH_LONG_TERM) {
                                 if (self->challenges.empty()) {
                                   // Also wipes the username written just above.
                                   std::memset(out, 0, sizeof *out);
                                   out->type = ZUBO_P2P_STUN_AUTH_LONG_TERM;
                                   return 0;
                                 }
                                 const std::string& c = self->challenges.back();
                                 // Realm is the text before the first '|'; the nonce is everything
                                 // after it.
                                 const std::string realm = c.substr(0, c.find('|'));
                                 std::snprintf(out->realm, sizeof out->realm, "%s", realm.c_str());
                                 std::snprintf(out->nonce, sizeof out->nonce, "%s", c.substr(c.find('|') + 1).c_str());
                                 zubo_p2p_stun_create_long_term_key(out->key, self->user.c_str(), realm.c_str(),
                                                                    self->password.c_str());
                                 out->key_len = 16;
                                 return 0;
                               }
                               std::memcpy(out->key, self->password.data(), self->password.size());
                               out->key_len = static_cast<uint32_t>(self->password.size());
                               return 0;
                             },
                             [](void* ud, const char* realm, int rl, const char* nonce, int nl) {
                               static_cast<Endpoint*>(ud)->challenges.push_back(std::string(realm, rl) + "|" +
                                                                                std::string(nonce, nl));
                             }};
    zubo_p2p_stun_session_set_credential(sess, &cred);
  }
  // Tests that destroy the session inside a callback set sess to null, so it is not destroyed
  // twice.
  ~Endpoint() {
    if (sess != nullptr) zubo_p2p_stun_session_destroy(sess);
  }
  p2p_sockaddr_t addr() const { return to_p2p(udp->addr()); }
};

// A crafted response to the request bytes: class by code, attributes added by fill,
// integrity with key when given, FINGERPRINT last.
std::vector<uint8_t> craft_response(const std::vector<uint8_t>& request, int code,
                                    const std::function<void(stun_msg_t*)>& fill, const char* key,
                                    uint32_t magic = ZUBO_P2P_STUN_MAGIC) {
  stun_msg_t* req = nullptr;
  // Flags 0: the request is decoded without the packet checks used elsewhere.
  EXPECT_EQ(zubo_p2p_stun_msg_decode(request.data(), request.size(), 0, &req, nullptr, nullptr), 0);
  MsgPtr owned(req);
  // Set before the response is created from the request; the "foreign magic" case depends on it.
  req->magic = magic;
  stun_msg_t* resp = nullptr;
  EXPECT_EQ(zubo_p2p_stun_msg_create_response(req, code, nullptr, &resp), 0);
  MsgPtr r(resp);
  if (fill) fill(resp);
  // MESSAGE-INTEGRITY only when a key is given; FINGERPRINT is always added after it.
  if (key != nullptr) zubo_p2p_stun_msg_add_msgint_attr(resp);
  zubo_p2p_stun_msg_add_uint_attr(resp, ZUBO_P2P_STUN_ATTR_FINGERPRINT, 0);
  std::vector<uint8_t> out(1500);
  unsigned len = 1500;
  // With no key, encode gets nullptr rather than an empty string.
  zubo_p2p_str_t k = key != nullptr ? cstr(key) : zubo_p2p_str_t{};
  EXPECT_EQ(zubo_p2p_stun_msg_encode(resp, out.data(), &len, 0, key != nullptr ? &k : nullptr), 0);
  out.resize(len);
  return out;
}

class StunSession : public testing::Test {
 protected:
  void SetUp() override { uv_loop_init(&loop_); }
  // Endpoints and peers go first so their handles are closed; after draining, uv_loop_close must
  // report nothing left open.
  void TearDown() override {
    client_.reset();
    server_.reset();
    raw_.reset();
    zubo_test::drain_loop(&loop_);
    EXPECT_EQ(uv_loop_close(&loop_), 0);
  }
  // req_ owns the request; a second call frees the previous one. PRIORITY 77 gives it an attribute
  // placed before those the session adds.
  stun_request_t* binding_to(const p2p_sockaddr_t& dst) {
    req_.reset(zubo_p2p_stun_request_new(ZUBO_P2P_STUN_BINDING_REQUEST, &dst));
    zubo_p2p_stun_msg_add_uint_attr(&req_->msg, ZUBO_P2P_STUN_ATTR_PRIORITY, 77);
    return req_.get();
  }
  struct ReqFree {
    void operator()(stun_request_t* r) const { zubo_p2p_stun_request_free(r); }
  };

  uv_loop_t loop_;
  std::unique_ptr<Endpoint> client_, server_;
  std::unique_ptr<UdpPeer> raw_;
  std::unique_ptr<stun_request_t, ReqFree> req_;
  std::vector<std::vector<uint8_t>> raw_rx_;
  sockaddr_in raw_from_{};
};

TEST_F(StunSession, SilentServerGetsTwelveSendsThenTimeout) {
  client_ = std::make_unique<Endpoint>(&loop_);
  // A null handler leaves incoming data unanswered, so every retransmission runs.
  raw_ = std::make_unique<UdpPeer>(&loop_, nullptr);
  // Refreshes the cached loop clock so the first send time is current.
  uv_update_time(&loop_);
  ASSERT_EQ(zubo_p2p_stun_session_send_request(client_->sess, nullptr, binding_to(to_p2p(raw_->addr()))), 0);
  ASSERT_TRUE(run_until(&loop_, [&] { return !client_->completions.empty(); }, 30000));
  EXPECT_EQ(client_->completions, std::vector<int>{ZUBO_P2P_ESTUNTIMEDOUT});
  // The gaps double from 20 ms (20, 40, ..., 2560) and then stay at 5000; completion is expected
  // 1600 ms after the twelfth send, i.e. 20100 + 1600 = 21700.
  const double expected[] = {0, 20, 60, 140, 300, 620, 1260, 2540, 5100, 10100, 15100, 20100};
  ASSERT_EQ(client_->send_ms.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    // Timers never fire early; how late they fire depends on the machine's load.
    EXPECT_GE(client_->send_ms[i] - client_->send_ms[0], expected[i]) << "send " << i;
    EXPECT_LE(client_->send_ms[i] - client_->send_ms[0], expected[i] + 1000) << "send " << i;
    EXPECT_EQ(client_->sent[i], client_->sent[0]) << "retransmissions repeat the same bytes";
  }
  EXPECT_GE(client_->completed_ms - client_->send_ms[0], 21700);
  EXPECT_LE(client_->completed_ms - client_->send_ms[0], 21700 + 1500);
}

TEST_F(StunSession, ResponseCachedForThreeSecondsOnlyForAuthenticRepeats) {
  client_ = std::make_unique<Endpoint>(&loop_);
  server_ = std::make_unique<Endpoint>(&loop_);
  server_->answer = [](Endpoint& self, const stun_msg_t* msg, const p2p_sockaddr_t* src) {
    stun_request_t* tmpl = zubo_p2p_stun_request_new(0, nullptr);
    zubo_p2p_stun_msg_add_sockaddr_attr(&tmpl->msg, ZUBO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, src);
    // The template carries XOR-MAPPED-ADDRESS set to the sender; it is freed once respond returns.
    EXPECT_EQ(zubo_p2p_stun_session_respond(self.sess, &self, msg, 0, nullptr, tmpl, src), 0);
    zubo_p2p_stun_request_free(tmpl);
  };
  ASSERT_EQ(zubo_p2p_stun_session_send_request(client_->sess, nullptr, binding_to(server_->addr())), 0);
  ASSERT_TRUE(run_until(&loop_, [&] { return !client_->completions.empty(); }, 2000));
  EXPECT_EQ(client_->completions, std::vector<int>{0});
  ASSERT_EQ(server_->requests.size(), 1u);
  // A slow first answer lets the 20 ms retransmission arrive too: it gets the cached bytes.
  ASSERT_GE(server_->sent.size(), 1u);
  // The exact bytes of the client's first transmission, replayed from a separate socket.
  const std::vector<uint8_t> request = client_->sent.at(0);

  // A repeat within 3 s: the same response bytes, the owner not told.
  raw_ = std::make_unique<UdpPeer>(&loop_, [&](const uint8_t* d, size_t n, const sockaddr_in&) {
    raw_rx_.emplace_back(d, d + n);
  });
  const auto server_addr = server_->udp->addr();
  raw_->send(request, server_addr);
  ASSERT_TRUE(run_until(&loop_, [&] { return raw_rx_.size() == 1; }, 2000));
  // Same bytes as the server's first response, so the answer came from the cache.
  EXPECT_EQ(raw_rx_[0], server_->sent[0]);
  EXPECT_EQ(server_->requests.size(), 1u);

  // The same id with a broken digest: no cached answer, nothing passed up.
  std::vector<uint8_t> forged = request;
  // Byte 27 = 20 header + 4 attribute header + 3, the last byte of PRIORITY's value: 77 becomes
  // 76.
  forged[27] ^= 1;  // the PRIORITY value, first after the header
  std::vector<uint8_t> refp = forged;
  // Keep the fingerprint right so that only the digest is wrong.
  const uint32_t crc = zubo_p2p_crc32_calc(refp.data(), refp.size() - 8) ^ 0x5354554E;
  for (int i = 0; i < 4; ++i) refp[refp.size() - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  raw_->send(refp, server_addr);
  // The wait result is ignored; the rc check below reports the outcome.
  run_until(&loop_, [&] { return server_->last_rx_rc != 0; }, 1000);
  EXPECT_EQ(server_->last_rx_rc, 401);
  EXPECT_EQ(raw_rx_.size(), 1u);
  EXPECT_EQ(server_->requests.size(), 1u);

  // After 3 s the repeat is a new request again.
  run_until(&loop_, [] { return false; }, 3100);
  raw_->send(request, server_addr);
  ASSERT_TRUE(run_until(&loop_, [&] { return server_->requests.size() == 2; }, 2000));
  ASSERT_TRUE(run_until(&loop_, [&] { return raw_rx_.size() == 2; }, 2000));
}

// The raw peer stands in for the server and sends crafted responses back to the client's address.
TEST_F(StunSession, MatchingRulesForResponses) {
  client_ = std::make_unique<Endpoint>(&loop_);
  std::vector<std::vector<uint8_t>> requests;
  raw_ = std::make_unique<UdpPeer>(&loop_, [&](const uint8_t* d, size_t n, const sockaddr_in& from) {
    requests.emplace_back(d, d + n);
    raw_from_ = from;
  });
  ASSERT_EQ(zubo_p2p_stun_session_send_request(client_->sess, nullptr, binding_to(to_p2p(raw_->addr()))), 0);
  ASSERT_TRUE(run_until(&loop_, [&] { return !requests.empty(); }, 1000));
  const auto mapped = [](stun_msg_t* m) {
    p2p_sockaddr_t a = addr("192.0.2.1", 32853);
    zubo_p2p_stun_msg_add_sockaddr_attr(m, ZUBO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &a);
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int rc;
  };
  // Each response below must be dropped; 401 marks a failed digest, and 0 marks a message dropped
  // without error.
  const Case ignored[] = {
      {"provisional ERROR-CODE 180", craft_response(requests[0], 180, nullptr, "secret"), 0},
      {"foreign magic", craft_response(requests[0], 0, mapped, "secret", 0x01020304), 0},
      {"wrong key", craft_response(requests[0], 0, mapped, "secreT"), 401},
      {"no integrity", craft_response(requests[0], 0, mapped, nullptr), 401},
  };
  for (const Case& c : ignored) {
    const size_t sends = requests.size();
    raw_->send(c.bytes, raw_from_);
    // A further retransmission proves the request is still pending.
    ASSERT_TRUE(run_until(&loop_, [&] { return requests.size() > sends; }, 3000)) << c.name;
    EXPECT_TRUE(client_->completions.empty()) << c.name << ": the request goes on";
    EXPECT_EQ(client_->last_rx_rc, c.rc) << c.name;
  }
  raw_->send(craft_response(requests[0], 0, mapped, "secret"), raw_from_);
  ASSERT_TRUE(run_until(&loop_, [&] { return !client_->completions.empty(); }, 2000));
  EXPECT_EQ(client_->completions, std::vector<int>{0});
  // Every request carried SOFTWARE, USERNAME, MESSAGE-INTEGRITY and FINGERPRINT last.
  stun_msg_t* m = nullptr;
  // Five attributes: PRIORITY from binding_to, then the four added by the session.
  ASSERT_EQ(zubo_p2p_stun_msg_decode(requests[0].data(), requests[0].size(), 3, &m, nullptr, nullptr), 0);
  MsgPtr owned(m);
  ASSERT_EQ(m->attr_count, 5);
  EXPECT_EQ(m->attr[0]->type, ZUBO_P2P_STUN_ATTR_PRIORITY);
  EXPECT_EQ(m->attr[1]->type, ZUBO_P2P_STUN_ATTR_SOFTWARE);
  EXPECT_EQ(m->attr[2]->type, ZUBO_P2P_STUN_ATTR_USERNAME);
  EXPECT_EQ(m->attr[3]->type, ZUBO_P2P_STUN_ATTR_MESSAGE_INTEGRITY);
  EXPECT_EQ(m->attr[4]->type, ZUBO_P2P_STUN_ATTR_FINGERPRINT);
}

TEST_F(StunSession, LongTermChallengeAnsweredOnce) {
  client_ = std::make_unique<Endpoint>(&loop_);
  client_->cred_type = ZUBO_P2P_STUN_AUTH_LONG_TERM;
  std::vector<std::vector<uint8_t>> requests;
  // Answers each new transaction with a 401 carrying REALM and NONCE and skips retransmissions by
  // comparing header bytes 8 to 19 with the last stored request.
  raw_ = std::make_unique<UdpPeer>(&loop_, [&](const uint8_t* d, size_t n, const sockaddr_in& from) {
    std::vector<uint8_t> req(d, d + n);
    if (!requests.empty() && std::memcmp(requests.back().data() + 8, d + 8, 12) == 0) return;  // a retransmission
    requests.push_back(req);
    const std::string nonce = requests.size() == 1 ? "nonce-one" : "nonce-two";
    raw_->send(craft_response(req, 401,
                              [&](stun_msg_t* m) {
                                zubo_p2p_str_t realm = cstr("zubo.test"), n2 = cstr(nonce.c_str());
                                zubo_p2p_stun_msg_add_string_attr(m, ZUBO_P2P_STUN_ATTR_REALM, &realm);
                                zubo_p2p_stun_msg_add_string_attr(m, ZUBO_P2P_STUN_ATTR_NONCE, &n2);
                              },
                              nullptr),
               from);
  });
  stun_request_t* req = binding_to(to_p2p(raw_->addr()));
  // The Binding template is changed to an Allocate request before sending.
  req->msg.type = ZUBO_P2P_STUN_ALLOCATE_REQUEST;
  ASSERT_EQ(zubo_p2p_stun_session_send_request(client_->sess, nullptr, req), 0);
  ASSERT_TRUE(run_until(&loop_, [&] { return !client_->completions.empty(); }, 3000));
  // The client retries once with nonce-one; the second 401 completes the request with that status,
  // and the challenge callback fires only once.
  EXPECT_EQ(client_->completions, std::vector<int>{401});
  EXPECT_EQ(client_->challenges, std::vector<std::string>{"zubo.test|nonce-one"});
  ASSERT_EQ(requests.size(), 2u);
  stun_msg_t* first = nullptr;
  stun_msg_t* second = nullptr;
  ASSERT_EQ(zubo_p2p_stun_msg_decode(requests[0].data(), requests[0].size(), 3, &first, nullptr, nullptr), 0);
  ASSERT_EQ(zubo_p2p_stun_msg_decode(requests[1].data(), requests[1].size(), 3, &second, nullptr, nullptr), 0);
  MsgPtr o1(first), o2(second);
  // The first attempt went out with the zeroed pre-challenge credential.
  EXPECT_EQ(zubo_p2p_stun_msg_find_attr(first, ZUBO_P2P_STUN_ATTR_USERNAME, 0), nullptr);
  EXPECT_EQ(zubo_p2p_stun_msg_find_attr(first, ZUBO_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 0), nullptr);
  EXPECT_NE(std::memcmp(first->tsx_id, second->tsx_id, 12), 0);
  // The retry uses a new transaction id and writes it back into the caller's template.
  EXPECT_EQ(std::memcmp(req->msg.tsx_id, second->tsx_id, 12), 0) << "the template names its transaction";
  const auto* nonce = attr_as<stun_string_attr_t>(second, ZUBO_P2P_STUN_ATTR_NONCE);
  ASSERT_NE(nonce, nullptr);
  EXPECT_EQ(std::string(nonce->value.str, nonce->value.len), "nonce-one");
  uint8_t key[16];
  zubo_p2p_stun_create_long_term_key(key, "alice", "zubo.test", "secret");
  zubo_p2p_str_t user = cstr("alice");
  // Verified with a key derived here independently of the session.
  EXPECT_EQ(zubo_p2p_stun_authenticate_request(requests[1].data(), requests[1].size(), second, &user, key, 16), 0);
}

TEST_F(StunSession, IndicationsAndMalformedRequests) {
  client_ = std::make_unique<Endpoint>(&loop_);
  server_ = std::make_unique<Endpoint>(&loop_);
  // Created with the method only; send_indication sets the indication class, as checked below.
  std::unique_ptr<stun_request_t, ReqFree> ind(zubo_p2p_stun_request_new(ZUBO_P2P_STUN_SEND_METHOD, nullptr));
  ind->dst = server_->addr();
  const uint8_t data[3] = {1, 2, 3};
  zubo_p2p_stun_msg_add_binary_attr(&ind->msg, ZUBO_P2P_STUN_ATTR_DATA, data, 3);
  ASSERT_EQ(zubo_p2p_stun_session_send_indication(client_->sess, nullptr, ind.get()), 0);
  EXPECT_EQ(ind->msg.type, ZUBO_P2P_STUN_SEND_INDICATION);
  ASSERT_TRUE(run_until(&loop_, [&] { return !server_->indications.empty(); }, 2000));
  EXPECT_EQ(server_->indications[0], ZUBO_P2P_STUN_SEND_INDICATION);
  EXPECT_EQ(zubo_p2p_stun_msg_check(client_->sent[0].data(), client_->sent[0].size(), 1), 0);
  // 0x80 is the high byte of FINGERPRINT's attribute type, 8 bytes from the end.
  EXPECT_EQ(client_->sent[0][client_->sent[0].size() - 8], 0x80) << "FINGERPRINT last";

  // A request with a comprehension-required unknown attribute gets a 420 response.
  std::vector<std::vector<uint8_t>> back;
  raw_ = std::make_unique<UdpPeer>(&loop_, [&](const uint8_t* d, size_t n, const sockaddr_in&) { back.emplace_back(d, d + n); });
  const std::vector<uint8_t> bad = from_hex("000100082112a442 0102030405060708090a0b0c 0026000400000000");
  raw_->send(bad, server_->udp->addr());
  ASSERT_TRUE(run_until(&loop_, [&] { return !back.empty(); }, 2000));
  stun_msg_t* resp = nullptr;
  ASSERT_EQ(zubo_p2p_stun_msg_decode(back[0].data(), back[0].size(), 3, &resp, nullptr, nullptr), 0);
  MsgPtr owned(resp);
  EXPECT_EQ(resp->type, ZUBO_P2P_STUN_BINDING_ERROR_RESPONSE);
  EXPECT_EQ(attr_as<stun_errcode_attr_t>(resp, ZUBO_P2P_STUN_ATTR_ERROR_CODE)->err_code, 420);
  // The 420 is sent by the session itself; on_rx_request is never called.
  EXPECT_TRUE(server_->requests.empty());
}

TEST_F(StunSession, DestroyedFromInsideItsCallbacks) {
  client_ = std::make_unique<Endpoint>(&loop_);
  server_ = std::make_unique<Endpoint>(&loop_);
  // The server's owner drops its session while answering; the client's while completing.
  server_->answer = [](Endpoint& self, const stun_msg_t* msg, const p2p_sockaddr_t* src) {
    zubo_p2p_stun_session_respond(self.sess, &self, msg, 0, nullptr, nullptr, src);
    zubo_p2p_stun_session_destroy(self.sess);
    self.sess = nullptr;
  };
  client_->after_complete = [](Endpoint& self) {
    zubo_p2p_stun_session_destroy(self.sess);
    self.sess = nullptr;
  };
  // A second pending request is freed with the session, without a callback.
  std::unique_ptr<stun_request_t, ReqFree> other(zubo_p2p_stun_request_new(ZUBO_P2P_STUN_BINDING_REQUEST, nullptr));
  raw_ = std::make_unique<UdpPeer>(&loop_, nullptr);
  other->dst = to_p2p(raw_->addr());
  // Sent to a silent peer, so it is still pending when the session is destroyed.
  ASSERT_EQ(zubo_p2p_stun_session_send_request(client_->sess, nullptr, other.get()), 0);
  ASSERT_EQ(zubo_p2p_stun_session_send_request(client_->sess, nullptr, binding_to(server_->addr())), 0);
  ASSERT_TRUE(run_until(&loop_, [&] { return client_->sess == nullptr; }, 2000));
  EXPECT_EQ(server_->sess, nullptr);
  EXPECT_EQ(client_->completions, std::vector<int>{0});
  // Waits another 100 ms to show that no late callback follows destruction.
  run_until(&loop_, [] { return false; }, 100);
  EXPECT_EQ(client_->completions.size(), 1u);
}

TEST_F(StunSession, CancelAndArguments) {
  client_ = std::make_unique<Endpoint>(&loop_);
  raw_ = std::make_unique<UdpPeer>(&loop_, nullptr);
  stun_request_t* req = binding_to(to_p2p(raw_->addr()));
  ASSERT_EQ(zubo_p2p_stun_session_send_request(client_->sess, nullptr, req), 0);
  EXPECT_EQ(zubo_p2p_stun_session_cancel_request(client_->sess, req), 0);
  // The request was already removed, so a second cancel finds nothing.
  EXPECT_EQ(zubo_p2p_stun_session_cancel_request(client_->sess, req), ZUBO_P2P_EINVAL);
  run_until(&loop_, [] { return false; }, 200);
  EXPECT_EQ(client_->send_ms.size(), 1u) << "no retransmission after cancel";
  EXPECT_TRUE(client_->completions.empty());
  // Null arguments are rejected before any work is done.
  EXPECT_EQ(zubo_p2p_stun_session_send_request(nullptr, nullptr, req), ZUBO_P2P_EINVAL);
  EXPECT_EQ(zubo_p2p_stun_session_config_init(nullptr), ZUBO_P2P_EINVAL);
  stun_session_t* s = nullptr;
  EXPECT_EQ(zubo_p2p_stun_session_create(nullptr, &s), ZUBO_P2P_EINVAL);
}

}  // namespace
