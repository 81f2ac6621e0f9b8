// RFC 5769 sample messages: decoded and verified, and the sample request rebuilt
// byte for byte from its attributes.
#include <gtest/gtest.h>

#include "p2p/src/stun/zubo_stun_auth.h"
#include "tests/p2p_stun/stun_test_util.h"

using namespace stun_test;

namespace {

// The sample short-term Binding request; it is both decoded and used as the exact expected output
// of the encoder below.
const char* kRequest =
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e20746573742063"
    "6c69656e74002400046e0001ff80290008932ff9b151263b36000600096576746a3a6836"
    "765920202000080014 9aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf";
const char* kIpv4Response =
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
    "002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96";
const char* kIpv6Response =
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
    "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf1"
    "1784c97c8292c275bfe3ed4180280004c8fb0b4c";
const char* kLongTermRequest =
    "000100602112a44278ad3433c6ad72c029da412e00060012e3839ee38388e383aae38383"
    "e382afe382b9000000150 01c662f2f3439396b39353464364f4c33346f4c394653547679"
    "36347341001400 0b6578616d706c652e6f726700000800 14f67024656dd64a3e02b8e071"
    "2e85c9a28ca89666";
// Short-term key for the request and for both sample responses.
const char* kShortPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// The authenticate calls take the raw packet as well as the decoded message, so both are kept
// together.
struct Decoded {
  std::vector<uint8_t> pkt;
  MsgPtr msg;
};

// EXPECT rather than ASSERT, so a failed decode returns with msg null; each caller then stops at
// ASSERT_TRUE(d.msg). The whole packet must be consumed.
Decoded decode(const char* hex) {
  Decoded d{from_hex(hex), nullptr};
  stun_msg_t* m = nullptr;
  size_t parsed = 0;
  EXPECT_EQ(zubo_p2p_stun_msg_decode(d.pkt.data(), d.pkt.size(), ZUBO_P2P_STUN_CHECK_PACKET | ZUBO_P2P_STUN_IS_DATAGRAM,
                                     &m, &parsed, nullptr),
            0);
  EXPECT_EQ(parsed, d.pkt.size());
  d.msg.reset(m);
  return d;
}

TEST(StunVectors, ShortTermRequestDecodesAndVerifies) {
  Decoded d = decode(kRequest);
  ASSERT_TRUE(d.msg);
  EXPECT_EQ(d.msg->type, ZUBO_P2P_STUN_BINDING_REQUEST);
  EXPECT_EQ(d.msg->attr_count, 6);
  // Read without a null check; the attribute count above already fixed what the sample holds.
  EXPECT_EQ(attr_as<stun_uint_attr_t>(d.msg.get(), ZUBO_P2P_STUN_ATTR_PRIORITY)->value, 0x6e0001ffu);
  EXPECT_EQ(zubo_p2p_stun_uint64_attr_get(
                attr_as<stun_uint64_attr_t>(d.msg.get(), ZUBO_P2P_STUN_ATTR_ICE_CONTROLLED)),
            0x932ff9b151263b36ull);
  const auto* user = attr_as<stun_string_attr_t>(d.msg.get(), ZUBO_P2P_STUN_ATTR_USERNAME);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(std::string(user->value.str, user->value.len), "evtj:h6vY");

  // Exactly the USERNAME carried by the sample.
  zubo_p2p_str_t name = cstr("evtj:h6vY");
  const auto* key = reinterpret_cast<const uint8_t*>(kShortPassword);
  EXPECT_EQ(zubo_p2p_stun_authenticate_request(d.pkt.data(), d.pkt.size(), d.msg.get(), &name, key,
                                               std::strlen(kShortPassword)),
            0);
  // One byte of the password wrong, or a longer expected name: 401.
  const std::string wrong = std::string(kShortPassword).replace(0, 1, "W");
  EXPECT_EQ(zubo_p2p_stun_authenticate_request(d.pkt.data(), d.pkt.size(), d.msg.get(), &name,
                                               reinterpret_cast<const uint8_t*>(wrong.data()), wrong.size()),
            401);
  // One character longer than the carried name still fails, so the name is not matched as a
  // prefix.
  zubo_p2p_str_t longer = cstr("evtj:h6vYx");
  EXPECT_EQ(zubo_p2p_stun_authenticate_request(d.pkt.data(), d.pkt.size(), d.msg.get(), &longer, key,
                                               std::strlen(kShortPassword)),
            401);
}

TEST(StunVectors, ShortTermRequestEncodesByteForByteWithBlankPadding) {
  const std::vector<uint8_t> expected = from_hex(kRequest);
  uint8_t id[12];
  // Bytes 8 to 19 of a STUN header are the transaction id; copying them lets the rebuilt message
  // match the sample's header.
  std::memcpy(id, expected.data() + 8, 12);
  stun_msg_t* raw = nullptr;
  ASSERT_EQ(zubo_p2p_stun_msg_create(ZUBO_P2P_STUN_BINDING_REQUEST, ZUBO_P2P_STUN_MAGIC, id, &raw), 0);
  MsgPtr m(raw);
  zubo_p2p_str_t software = cstr("STUN test client");
  zubo_p2p_str_t user = cstr("evtj:h6vY");
  const uint64_t tie = 0x932ff9b151263b36ull;
  // Attributes are added in the sample's order, since the comparison is byte for byte.
  ASSERT_EQ(zubo_p2p_stun_msg_add_string_attr(m.get(), ZUBO_P2P_STUN_ATTR_SOFTWARE, &software), 0);
  ASSERT_EQ(zubo_p2p_stun_msg_add_uint_attr(m.get(), ZUBO_P2P_STUN_ATTR_PRIORITY, 0x6e0001ff), 0);
  ASSERT_EQ(zubo_p2p_stun_msg_add_uint64_attr(m.get(), ZUBO_P2P_STUN_ATTR_ICE_CONTROLLED, &tie), 0);
  ASSERT_EQ(zubo_p2p_stun_msg_add_string_attr(m.get(), ZUBO_P2P_STUN_ATTR_USERNAME, &user), 0);
  // Added with no value; the exact-bytes check below relies on encode filling in the digest from
  // the key and the CRC.
  ASSERT_EQ(zubo_p2p_stun_msg_add_msgint_attr(m.get()), 0);
  ASSERT_EQ(zubo_p2p_stun_msg_add_uint_attr(m.get(), ZUBO_P2P_STUN_ATTR_FINGERPRINT, 0), 0);
  // The padding character is global; it is set to a space to match the sample's padding bytes and
  // reset before any ASSERT can leave the test, so other tests see the default.
  zubo_p2p_stun_set_padding_char(' ');
  uint8_t buf[1500];
  // In: capacity of buf; out: the encoded length used below.
  unsigned len = sizeof buf;
  zubo_p2p_str_t key = cstr(kShortPassword);
  const int rc = zubo_p2p_stun_msg_encode(m.get(), buf, &len, 0, &key);
  zubo_p2p_stun_set_padding_char(0);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(to_hex(buf, len), to_hex(expected.data(), expected.size()));
}

// name becomes the test-name suffix; mapped is the expected printed XOR-MAPPED-ADDRESS.
struct ResponseCase {
  const char* name;
  const char* hex;
  const char* mapped;
};

class StunVectorResponses : public testing::TestWithParam<ResponseCase> {};

TEST_P(StunVectorResponses, DecodeVerifyAndUnmaskTheMappedAddress) {
  Decoded d = decode(GetParam().hex);
  ASSERT_TRUE(d.msg);
  EXPECT_EQ(d.msg->type, ZUBO_P2P_STUN_BINDING_RESPONSE);
  const auto* xm = attr_as<stun_sockaddr_attr_t>(d.msg.get(), ZUBO_P2P_STUN_ATTR_XOR_MAPPED_ADDR);
  ASSERT_NE(xm, nullptr);
  // The decoded attribute already holds the unmasked address, so its printed form is compared
  // directly.
  EXPECT_EQ(print(xm->sockaddr), GetParam().mapped);
  const auto* key = reinterpret_cast<const uint8_t*>(kShortPassword);
  EXPECT_EQ(zubo_p2p_stun_authenticate_response(d.pkt.data(), d.pkt.size(), d.msg.get(), key,
                                                std::strlen(kShortPassword)),
            0);
  // A key length of 5 uses only the password's first five bytes, so the digest differs and the
  // result is 401.
  EXPECT_EQ(zubo_p2p_stun_authenticate_response(d.pkt.data(), d.pkt.size(), d.msg.get(), key, 5), 401);
  // The same bytes with one bit flipped in the mapped port fail the fingerprint.
  d.pkt[34] ^= 1;
  // The check works on the raw bytes alone, so the decoded message from before the flip is not
  // needed.
  EXPECT_EQ(zubo_p2p_stun_msg_check(d.pkt.data(), d.pkt.size(), ZUBO_P2P_STUN_IS_DATAGRAM), ZUBO_P2P_ESTUNFINGERPRINT);
}

INSTANTIATE_TEST_SUITE_P(Rfc5769, StunVectorResponses,
                         testing::Values(ResponseCase{"ipv4", kIpv4Response, "192.0.2.1:32853"},
                                         ResponseCase{"ipv6", kIpv6Response,
                                                      "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}),
                         [](const testing::TestParamInfo<ResponseCase>& i) { return i.param.name; });

TEST(StunVectors, LongTermRequestVerifiesWithTheMd5Key) {
  Decoded d = decode(kLongTermRequest);
  ASSERT_TRUE(d.msg);
  const auto* realm = attr_as<stun_string_attr_t>(d.msg.get(), ZUBO_P2P_STUN_ATTR_REALM);
  const auto* nonce = attr_as<stun_string_attr_t>(d.msg.get(), ZUBO_P2P_STUN_ATTR_NONCE);
  const auto* user = attr_as<stun_string_attr_t>(d.msg.get(), ZUBO_P2P_STUN_ATTR_USERNAME);
  ASSERT_TRUE(realm && nonce && user);
  EXPECT_EQ(std::string(realm->value.str, realm->value.len), "example.org");
  EXPECT_EQ(std::string(nonce->value.str, nonce->value.len), "f//499k954d6OL34oL9FSTvy64sA");
  // The password after SASLprep is "TheMatrIX".
  const std::string name(user->value.str, user->value.len);
  uint8_t key[16];
  // Long-term key of 16 bytes made from username, realm and password.
  zubo_p2p_stun_create_long_term_key(key, name.c_str(), "example.org", "TheMatrIX");
  zubo_p2p_str_t expected = cstr(name.c_str());
  EXPECT_EQ(zubo_p2p_stun_authenticate_request(d.pkt.data(), d.pkt.size(), d.msg.get(), &expected, key, 16), 0);
  // Same call with one letter's case changed: the key is overwritten in place and the request must
  // now fail, so the password is case-sensitive.
  zubo_p2p_stun_create_long_term_key(key, name.c_str(), "example.org", "TheMatrix");
  EXPECT_EQ(zubo_p2p_stun_authenticate_request(d.pkt.data(), d.pkt.size(), d.msg.get(), &expected, key, 16), 401);
}

}  // namespace
