// Interoperation with aioice's STUN codec: it parses and verifies what we encode,
// and we decode and verify what it encodes.
#include <gtest/gtest.h>

#include <cstdio>

#include "p2p/src/stun/zubo_stun_auth.h"
#include "tests/p2p_stun/stun_test_util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_paths.h"

using namespace stun_test;

namespace {

const std::string kPeer = std::string(ZUBO_SOURCE_DIR) + "/tests/p2p_stun/aioice_peer.py";

// Runs the peer with the arguments (stdin from a file when given); its stdout.
std::string run_peer(const std::string& args, const std::string& input = "") {
  std::string cmd = "/usr/bin/python3 " + kPeer + " " + args;
  // The scratch directory lives until the function returns, and pclose waits for the peer to exit,
  // so the input file still exists while the peer reads it.
  const zubo_test::ScratchDir scratch("stun_in");
  if (!input.empty()) {
    const std::string in_path = scratch.file("in.hex");
    FILE* f = std::fopen(in_path.c_str(), "w");
    std::fputs(input.c_str(), f);
    std::fclose(f);
    cmd += " < " + in_path;
  }
  std::string out;
  // The command runs through the shell, which is what makes the "<" redirection work; on a popen
  // failure the empty output makes the callers' checks fail.
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

const char* kKey = "f00dfeed";

TEST(StunAioice, ParsesOurRequestWithTheKey) {
  // An all-zero transaction id; the peer's first output line must echo it in hex after the method
  // name.
  uint8_t id[12] = {0};
  stun_msg_t* raw = nullptr;
  ASSERT_EQ(zubo_p2p_stun_msg_create(ZUBO_P2P_STUN_BINDING_REQUEST, ZUBO_P2P_STUN_MAGIC, id, &raw), 0);
  MsgPtr m(raw);
  zubo_p2p_str_t user = cstr("bob:alice");
  zubo_p2p_str_t software = cstr("zubo_p2p_sdk_v3.3.1");
  const uint64_t tie = 0xdeadbeefcafef00dull;
  p2p_sockaddr_t peer = addr("2001:db8::9", 5000);
  ASSERT_EQ(zubo_p2p_stun_msg_add_string_attr(m.get(), ZUBO_P2P_STUN_ATTR_SOFTWARE, &software), 0);
  ASSERT_EQ(zubo_p2p_stun_msg_add_string_attr(m.get(), ZUBO_P2P_STUN_ATTR_USERNAME, &user), 0);
  ASSERT_EQ(zubo_p2p_stun_msg_add_uint_attr(m.get(), ZUBO_P2P_STUN_ATTR_PRIORITY, 1862270975), 0);
  ASSERT_EQ(zubo_p2p_stun_msg_add_uint64_attr(m.get(), ZUBO_P2P_STUN_ATTR_ICE_CONTROLLED, &tie), 0);
  ASSERT_EQ(zubo_p2p_stun_msg_add_sockaddr_attr(m.get(), ZUBO_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, &peer), 0);
  // MESSAGE-INTEGRITY and FINGERPRINT go last, in this order, as STUN requires, so that the peer
  // can check both over the encoded bytes.
  ASSERT_EQ(zubo_p2p_stun_msg_add_msgint_attr(m.get()), 0);
  ASSERT_EQ(zubo_p2p_stun_msg_add_uint_attr(m.get(), ZUBO_P2P_STUN_ATTR_FINGERPRINT, 0), 0);
  const std::vector<uint8_t> key = from_hex(kKey);
  zubo_p2p_str_t k = bytes_key(key.data(), key.size());
  uint8_t buf[1500];
  unsigned len = sizeof buf;
  // The key given here signs the MESSAGE-INTEGRITY attribute; the peer is handed the same hex key
  // on its command line.
  ASSERT_EQ(zubo_p2p_stun_msg_encode(m.get(), buf, &len, 0, &k), 0);

  const std::string out = run_peer(std::string("parse ") + kKey, to_hex(buf, len));
  EXPECT_EQ(out.substr(0, out.find('\n')), "BINDING REQUEST " + to_hex(id, 12)) << out;
  EXPECT_NE(out.find("USERNAME=bob:alice\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PRIORITY=1862270975\n"), std::string::npos) << out;
  // The peer prints the 64-bit tie-breaker in decimal, so the expected text is the decimal form of
  // the value set above.
  EXPECT_NE(out.find("ICE-CONTROLLED=16045690984503111693\n"), std::string::npos) << out;
  EXPECT_NE(out.find("XOR-PEER-ADDRESS=('2001:db8::9', 5000)\n"), std::string::npos) << out;

  // The wrong key is caught by the other side too.
  const std::string bad = run_peer("parse 00", to_hex(buf, len));
  // Whole-output equality: the peer is expected to print only this error line when the key given
  // to it does not match the one used to encode.
  EXPECT_EQ(bad, "error: STUN message integrity does not match\n");
}

TEST(StunAioice, WeParseItsRequestWithTheKey) {
  const uint8_t id[12] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac};
  std::string hex = run_peer(std::string("make ") + kKey + " " + to_hex(id, 12));
  const std::vector<uint8_t> pkt = from_hex(hex);
  // A STUN header alone is 20 bytes, so anything this short or shorter means the peer printed
  // nothing useful; the hex is shown on failure.
  ASSERT_GT(pkt.size(), 20u) << hex;
  stun_msg_t* raw = nullptr;
  // Decoding runs with the packet checks and datagram mode on, with no key; integrity is checked
  // separately below against the raw bytes.
  ASSERT_EQ(zubo_p2p_stun_msg_decode(pkt.data(), pkt.size(), ZUBO_P2P_STUN_CHECK_PACKET | ZUBO_P2P_STUN_IS_DATAGRAM,
                                     &raw, nullptr, nullptr),
            0);
  MsgPtr m(raw);
  EXPECT_EQ(std::memcmp(m->tsx_id, id, 12), 0);
  const auto* user = attr_as<stun_string_attr_t>(m.get(), ZUBO_P2P_STUN_ATTR_USERNAME);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(std::string(user->value.str, user->value.len), "alice:bob");
  EXPECT_EQ(attr_as<stun_uint_attr_t>(m.get(), ZUBO_P2P_STUN_ATTR_PRIORITY)->value, 0x6E0001FFu);
  EXPECT_EQ(attr_as<stun_uint64_attr_t>(m.get(), ZUBO_P2P_STUN_ATTR_ICE_CONTROLLING)->value, 0x1122334455667788ull);
  EXPECT_NE(zubo_p2p_stun_msg_find_attr(m.get(), ZUBO_P2P_STUN_ATTR_USE_CANDIDATE, 0), nullptr);
  EXPECT_EQ(print(attr_as<stun_sockaddr_attr_t>(m.get(), ZUBO_P2P_STUN_ATTR_XOR_MAPPED_ADDR)->sockaddr),
            "[2001:db8::1]:40000");
  EXPECT_EQ(print(attr_as<stun_sockaddr_attr_t>(m.get(), ZUBO_P2P_STUN_ATTR_XOR_PEER_ADDR)->sockaddr),
            "192.0.2.1:32853");
  const std::vector<uint8_t> key = from_hex(kKey);
  zubo_p2p_str_t name = cstr("alice:bob");
  EXPECT_EQ(zubo_p2p_stun_authenticate_request(pkt.data(), pkt.size(), m.get(), &name, key.data(), key.size()), 0);
  // Passing only 3 of the key's bytes changes the HMAC key, so the same request now fails
  // authentication with 401.
  EXPECT_EQ(zubo_p2p_stun_authenticate_request(pkt.data(), pkt.size(), m.get(), &name, key.data(), 3), 401);
}

}  // namespace
